/*
 * Runs a child process on Unix systems and collects its output, exit status and time-out state.
 * run_process opens three pipes and forks; the child sets itself up and calls exec, while the
 * parent first learns from the status pipe whether that worked. The parent then polls both output
 * pipes until they close, the deadline passes or the drain period after the child's exit ends. The
 * child stays unreaped until the very end, because its process id is also the group id used for
 * signals. A guard kills and reaps it if an exception cuts the run short.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <thread>

namespace halvorn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still collected after the direct child exited while something it left behind
// keeps the pipes open.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};

}  // namespace

namespace {

// The child's exit does not wake poll(), so this bounds how late the read loop notices it.
constexpr std::chrono::milliseconds kPollSlice{50};
constexpr std::size_t kReadChunkBytes = 65536;

// What the child reports through the status pipe when it cannot start.
struct StartFailure {
    int stage = 0;  // kStageDirectory or kStageExec
    int error = 0;
};
constexpr int kStageDirectory = 1;
constexpr int kStageExec = 2;

// Sole owner of one file descriptor, with -1 for none; copying is disabled because two owners
// would close the same number twice.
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
    // Close-on-exec keeps these ends out of the started program; the copies that dup2() makes for
    // the standard streams do not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create a pipe");
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, const char* directory, int null_input, int output,
                             int error_output, int status_pipe) {
    ::setsid();
    // The signal mask survives fork and exec, so a signal blocked in the calling thread would
    // otherwise stay blocked in the program.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default
    // explicitly.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);

    StartFailure failure;
    // The directory changes before exec, so a relative program path containing a slash is resolved
    // against the new directory.
    if (directory != nullptr && ::chdir(directory) != 0) {
        failure = {kStageDirectory, errno};
    } else {
        ::dup2(null_input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(error_output, STDERR_FILENO);
        // Descriptors of this process (listening sockets, open files) must not leak into the child.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Fallback when close_range() fails: mark descriptors one by one, at most up to 65535.
            // Marking instead of closing keeps the status pipe usable if exec fails.
            long limit = ::sysconf(_SC_OPEN_MAX);
            if (limit < 0 || limit > 65536) limit = 65536;
            for (int descriptor = 3; descriptor < limit; ++descriptor)
                ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
        ::execvp(argv[0], argv);
        // execvp() returns only on failure.
        failure = {kStageExec, errno};
    }
    ssize_t ignored = ::write(status_pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// WNOWAIT leaves the child waitable, so reap() can still fetch its status. With WNOHANG, si_pid
// stays 0 while the child runs. An error other than EINTR counts as exited, so that waiting loops
// end.
bool child_has_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
}

// Blocks until the child ends and releases its id. Exit status 3 gives 3, death by SIGKILL gives
// -9, and a failed waitpid() gives -1.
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
        // A pid of 0 means already reaped; kill() with 0 would signal the caller's own process
        // group.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            reap(pid_);
        }
    }
    int reap_now() {
        int code = reap(pid_);
        // Disarms the destructor: once reaped, the id may belong to another process.
        pid_ = 0;
        return code;
    }

  private:
    pid_t pid_;
};

// Time left in whole milliseconds, held between 0 and one poll slice: 120 ms left gives 50, a
// deadline already passed gives 0. It is never negative, which poll() would take as no time limit.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSlice.count()));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "No program to run");
    }
    // Built before fork(), since allocating memory in the child is not async-signal-safe. The
    // pointers borrow the strings of argv, and the list ends with the null pointer execvp()
    // requires.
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
    // The parent must drop its own write ends, or the reads below would never see end of stream,
    // and the status read would block forever after a successful exec.
    output.write_end.reset();
    error_output.write_end.reset();
    status.write_end.reset();
    null_input.reset();

    // The status pipe closes on a successful exec; a report means the program never started.
    StartFailure failure;
    ssize_t got;
    while ((got = ::read(status.read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    // A report this small is written to the pipe in one piece, so the read yields either all of it
    // or, after a successful exec, 0 bytes.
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
    // The time-out starts counting here, after the program has started.
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> drain_until;

    pollfd watched[2] = {{output.read_end.get(), POLLIN, 0}, {error_output.read_end.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    std::vector<char> buffer(kReadChunkBytes);
    auto streams_open = [&] { return watched[0].fd >= 0 || watched[1].fd >= 0; };

    while (streams_open()) {
        // Once the exit is seen, the drain limit replaces the deadline, so a child that finished
        // in time is not reported as timed out because of a straggler.
        if (!drain_until && child_has_exited(pid)) drain_until = Clock::now() + kDrainAfterExit;
        if (drain_until) {
            if (Clock::now() >= *drain_until) break;
        } else if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        // Sleep until the earliest of the next slice, the deadline and the drain limit.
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
            // A hang-up without data also sets revents; the read then returns 0 and retires the
            // stream. poll() skips entries whose descriptor is negative.
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            ssize_t count = ::read(watched[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                watched[i].fd = -1;  // end of stream (the descriptor is closed with its pipe)
            }
        }
    }
    // A child may close both outputs and keep running, so its exit is awaited separately, still
    // under the deadline.
    while (!result.timed_out && !child_has_exited(pid)) {
        if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must come before reaping, while the unreaped leader still reserves the group id. Output read
    // before the time-out stays in the result.
    if (result.timed_out) end_process_group(pid, options.kill_grace);
    result.exit_code = guard.reap_now();
    return result;
}

ProcessResult run_shell_command(std::string_view command, const ProcessOptions& options) {
    // The command is one argument, so the shell alone interprets its quotes and spaces.
    return run_process({"/bin/sh", "-c", std::string(command)}, options);
}

void set_current_thread_name(std::string_view name) {
#if defined(__linux__)
    // Linux rejects a longer name instead of shortening it: the limit is 16 bytes with the
    // terminator.
    std::string shortened(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
#elif defined(__APPLE__)
    std::string shortened(name.substr(0, 63));
    ::pthread_setname_np(shortened.c_str());
#else
    (void)name;
#endif
}

}  // namespace halvorn::platform
