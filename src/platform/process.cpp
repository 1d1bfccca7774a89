#include "platform/process.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <cctype>
#include <future>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace halvorn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still collected after the direct child exited while something it left behind
// keeps the pipes open.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};

}  // namespace

#ifndef _WIN32

namespace {

constexpr std::chrono::milliseconds kPollSlice{50};
constexpr std::size_t kReadChunkBytes = 65536;

// What the child reports through the status pipe when it cannot start.
struct StartFailure {
    int stage = 0;  // kStageDirectory or kStageExec
    int error = 0;
};
constexpr int kStageDirectory = 1;
constexpr int kStageExec = 2;

class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return descriptor_; }
    bool open() const { return descriptor_ >= 0; }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = descriptor;
    }

  private:
    int descriptor_;
};

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

void make_pipe(Pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create a pipe");
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, const char* directory, int null_input, int output,
                             int error_output, int status_pipe) {
    ::setsid();
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);

    StartFailure failure;
    if (directory != nullptr && ::chdir(directory) != 0) {
        failure = {kStageDirectory, errno};
    } else {
        ::dup2(null_input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(error_output, STDERR_FILENO);
        // Descriptors of this process (listening sockets, open files) must not leak into the child.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            long limit = ::sysconf(_SC_OPEN_MAX);
            if (limit < 0 || limit > 65536) limit = 65536;
            for (int descriptor = 3; descriptor < limit; ++descriptor)
                ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
        ::execvp(argv[0], argv);
        failure = {kStageExec, errno};
    }
    ssize_t ignored = ::write(status_pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

bool child_has_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Ends every process of the child's group: SIGTERM, then SIGKILL once the leader is gone or the
// grace period is over (also for members that outlived or ignored SIGTERM). The leader is not reaped
// here, so its id cannot be reused as a group id meanwhile.
void end_process_group(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    const auto give_up = Clock::now() + grace;
    while (!child_has_exited(pid) && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid, SIGKILL);
}

// Kills and reaps the child when the run ends by an exception.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            reap(pid_);
        }
    }
    int reap_now() {
        int code = reap(pid_);
        pid_ = 0;
        return code;
    }

  private:
    pid_t pid_;
};

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSlice.count()));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "No program to run");
    }
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const std::string directory = options.working_directory.string();

    Pipe output, error_output, status;
    make_pipe(output);
    make_pipe(error_output);
    make_pipe(status);
    Descriptor null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.open()) throw std::system_error(errno, std::generic_category(), "Cannot open /dev/null");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "Cannot start " + argv.front());
    if (pid == 0) {
        exec_child(arguments.data(), directory.empty() ? nullptr : directory.c_str(), null_input.get(),
                   output.write_end.get(), error_output.write_end.get(), status.write_end.get());
    }
    ChildGuard guard(pid);
    output.write_end.reset();
    error_output.write_end.reset();
    status.write_end.reset();
    null_input.reset();

    // The status pipe closes on a successful exec; a report means the program never started.
    StartFailure failure;
    ssize_t got;
    while ((got = ::read(status.read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        guard.reap_now();
        if (failure.stage == kStageDirectory) {
            throw std::system_error(failure.error, std::generic_category(),
                                    "Cannot enter working directory " + directory);
        }
        throw std::system_error(failure.error, std::generic_category(), "Cannot run " + argv.front());
    }

    ProcessResult result;
    result.process_id = static_cast<int>(pid);
    const bool has_deadline = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> drain_until;

    pollfd watched[2] = {{output.read_end.get(), POLLIN, 0}, {error_output.read_end.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    std::vector<char> buffer(kReadChunkBytes);
    auto streams_open = [&] { return watched[0].fd >= 0 || watched[1].fd >= 0; };

    while (streams_open()) {
        if (!drain_until && child_has_exited(pid)) drain_until = Clock::now() + kDrainAfterExit;
        if (drain_until) {
            if (Clock::now() >= *drain_until) break;
        } else if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        Clock::time_point wake = Clock::now() + kPollSlice;
        if (has_deadline) wake = std::min(wake, deadline);
        if (drain_until) wake = std::min(wake, *drain_until);
        int ready = ::poll(watched, 2, milliseconds_until(wake));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot read the output of " + argv.front());
        }
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            ssize_t count = ::read(watched[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                watched[i].fd = -1;  // end of stream (the descriptor is closed with its pipe)
            }
        }
    }
    while (!result.timed_out && !child_has_exited(pid)) {
        if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.timed_out) end_process_group(pid, options.kill_grace);
    result.exit_code = guard.reap_now();
    return result;
}

ProcessResult run_shell_command(std::string_view command, const ProcessOptions& options) {
    return run_process({"/bin/sh", "-c", std::string(command)}, options);
}

void set_current_thread_name(std::string_view name) {
#if defined(__linux__)
    std::string shortened(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
#elif defined(__APPLE__)
    std::string shortened(name.substr(0, 63));
    ::pthread_setname_np(shortened.c_str());
#else
    (void)name;
#endif
}

#else  // _WIN32

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument quoted the way the C run-time splits a command line.
std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

bool has_batch_extension(const std::string& program) {
    auto dot = program.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string extension = program.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".cmd" || extension == ".bat";
}

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!::CreatePipe(&reader, &writer, &inheritable, 0)) throw_last_error("Cannot create a pipe");
    ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    read_end = Handle(reader);
    write_end = Handle(writer);
}

ProcessResult run_command_line(std::wstring command_line, const std::string& program,
                               const ProcessOptions& options) {
    Handle output_read, output_write, error_read, error_write;
    make_pipe(output_read, output_write);
    make_pipe(error_read, error_write);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));

    // A job object holds the whole tree, so a time-out ends grandchildren too.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) throw_last_error("Cannot create a job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = error_write.get();
    PROCESS_INFORMATION process{};
    std::wstring directory = options.working_directory.wstring();
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
        throw_last_error("Cannot run " + program);
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    ::AssignProcessToJobObject(job.get(), process_handle.get());
    ::ResumeThread(thread_handle.get());
    output_write.reset();
    error_write.reset();

    ProcessResult result;
    result.process_id = static_cast<int>(process.dwProcessId);
    auto drain = [](HANDLE pipe, std::string* sink) {
        char buffer[65536];
        DWORD count = 0;
        while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
            sink->append(buffer, count);
    };
    auto output_done = std::async(std::launch::async, drain, output_read.get(), &result.standard_output);
    auto error_done = std::async(std::launch::async, drain, error_read.get(), &result.standard_error);

    DWORD wait = options.timeout.count() > 0 ? static_cast<DWORD>(options.timeout.count()) : INFINITE;
    if (::WaitForSingleObject(process_handle.get(), wait) == WAIT_TIMEOUT) {
        result.timed_out = true;
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(process_handle.get(), INFINITE);
    }
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process_handle.get(), &exit_code);
    result.exit_code = static_cast<int>(exit_code);
    // A straggler that keeps the pipes open is ended with the job (it would be when the job handle
    // closes anyway), which closes the pipes.
    const auto drain_until = Clock::now() + kDrainAfterExit;
    if (output_done.wait_until(drain_until) == std::future_status::timeout ||
        error_done.wait_until(drain_until) == std::future_status::timeout) {
        ::TerminateJobObject(job.get(), 1);
    }
    output_done.get();
    error_done.get();
    return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "No program to run");
    }
    std::wstring command_line;
    // Batch files only run inside cmd.exe.
    if (has_batch_extension(argv.front())) command_line = L"cmd.exe /d /c ";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) command_line.push_back(L' ');
        command_line += quote_argument(widen(argv[i]));
    }
    return run_command_line(std::move(command_line), argv.front(), options);
}

ProcessResult run_shell_command(std::string_view command, const ProcessOptions& options) {
    return run_command_line(L"cmd.exe /d /s /c \"" + widen(command) + L"\"", "cmd.exe", options);
}

void set_current_thread_name(std::string_view name) {
    ::SetThreadDescription(::GetCurrentThread(), widen(name).c_str());
}

#endif

}  // namespace halvorn::platform
