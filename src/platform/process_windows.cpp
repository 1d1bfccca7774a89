#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows_support.hpp"

namespace halvorn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still collected after the direct child exited while something it left behind
// keeps the pipes open.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};
constexpr DWORD kReadChunkBytes = 65536;
// A terminated job's processes are gone within moments; this only bounds a wait that cannot end.
constexpr DWORD kTerminationWaitMs = 10000;

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

  private:
    HANDLE handle_;
};

[[noreturn]] void throw_last_error(const std::string& what) { throw windows_error(::GetLastError(), what); }

std::string path_text(const std::filesystem::path& path) { return from_wide(path.native()); }

// The system's command interpreter: ComSpec, else cmd.exe of the system folder. Never a cmd.exe that
// happens to lie in the working directory.
std::wstring command_shell_path() {
    std::wstring value(MAX_PATH, L'\0');
    DWORD length = ::GetEnvironmentVariableW(L"ComSpec", value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        value.resize(length);
        length = ::GetEnvironmentVariableW(L"ComSpec", value.data(), static_cast<DWORD>(value.size()));
    }
    if (length > 0 && length < value.size()) {
        value.resize(length);
        return value;
    }
    std::wstring folder(MAX_PATH, L'\0');
    const UINT size = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (size == 0 || size >= folder.size()) return L"cmd.exe";
    folder.resize(size);
    return folder + L"\\cmd.exe";
}

// One output stream: the read end of a pipe opened for overlapped reads, so one thread can wait on
// both streams, the child and the deadline at once.
class OutputStream {
  public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    ~OutputStream() { cancel(); }

    // Creates the pipe; `write_end` receives the child's inheritable end.
    void open(Handle& write_end) {
        static std::atomic<unsigned long> serial{0};
        const std::wstring name = L"\\\\.\\pipe\\halvorn-guide-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(serial.fetch_add(1));
        pipe_.reset(::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kReadChunkBytes, 0, nullptr));
        if (!pipe_.valid()) throw_last_error("Cannot create a pipe");
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!write_end.valid()) throw_last_error("Cannot create a pipe");
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_.valid()) throw_last_error("Cannot create an event");
        buffer_.resize(kReadChunkBytes);
    }

    bool is_open() const { return open_; }
    HANDLE event() const { return event_.get(); }

    // Starts the next read; a pipe whose writers are all gone is closed.
    void start_read() {
        overlapped_ = {};
        overlapped_.hEvent = event_.get();
        ::ResetEvent(event_.get());
        if (::ReadFile(pipe_.get(), buffer_.data(), kReadChunkBytes, nullptr, &overlapped_) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            // A read that completed at once also signals the event.
            pending_ = true;
            return;
        }
        open_ = false;
    }

    // The read signalled by the event: its bytes go to `sink`, and the next read starts.
    void complete_read(std::string& sink) {
        DWORD count = 0;
        const BOOL done = ::GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE);
        if (!done && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
        pending_ = false;
        if (!done && ::GetLastError() != ERROR_MORE_DATA) {
            open_ = false;  // broken pipe: end of stream
            return;
        }
        sink.append(buffer_.data(), count);
        start_read();
    }

    // Abandons a read in progress; the buffer and the OVERLAPPED outlive it.
    void cancel() {
        if (!pending_) return;
        DWORD ignored = 0;
        if (::CancelIoEx(pipe_.get(), &overlapped_) || ::GetLastError() != ERROR_NOT_FOUND)
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
        pending_ = false;
    }

  private:
    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    std::vector<char> buffer_;
    bool pending_ = false;
    bool open_ = true;
};

// Inherits exactly the three standard handles, so that a child started at the same moment on
// another thread does not keep this child's pipes open (nor anything else this process holds).
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            list_ = list;
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (initialised_)
            ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    // Null when the system cannot restrict inheritance; every inheritable handle is then inherited.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

DWORD milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7fffffff));
}

ProcessResult run_command_line(const std::wstring& application, std::wstring command_line,
                               const std::string& program, const ProcessOptions& options) {
    const std::wstring directory = options.working_directory.native();
    if (!directory.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(options.working_directory, error)) {
            throw std::system_error(
                error ? error : std::make_error_code(std::errc::no_such_file_or_directory),
                "Cannot enter working directory " + path_text(options.working_directory));
        }
    }

    Handle output_write, error_write;
    OutputStream streams[2];
    streams[0].open(output_write);
    streams[1].open(error_write);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid()) throw_last_error("Cannot open NUL");

    // The job holds the whole tree, so a time-out ends what the child started too; closing its last
    // handle (when this function returns) ends whatever is still in it.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) throw_last_error("Cannot create a job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        throw_last_error("Cannot set up a job object");

    InheritedHandles inherited({null_input.get(), output_write.get(), error_write.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = inherited.list() != nullptr ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = error_write.get();
    startup.lpAttributeList = inherited.list();
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (inherited.list() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr,
                          nullptr, TRUE, flags, nullptr, directory.empty() ? nullptr : directory.c_str(),
                          &startup.StartupInfo, &process)) {
        throw_last_error("Cannot run " + program);
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    // Outside a job (where the system refuses one) a time-out can end only the direct child.
    const bool in_job = ::AssignProcessToJobObject(job.get(), process_handle.get()) != 0;
    auto end_tree = [&] {
        if (in_job) {
            ::TerminateJobObject(job.get(), 1);
        } else {
            ::TerminateProcess(process_handle.get(), 1);
        }
    };
    if (::ResumeThread(thread_handle.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = ::GetLastError();
        end_tree();
        throw windows_error(error, "Cannot run " + program);
    }
    // Only the child holds the write ends now: its exit (and its tree's) ends the streams.
    output_write.reset();
    error_write.reset();
    null_input.reset();

    ProcessResult result;
    result.process_id = static_cast<int>(process.dwProcessId);
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    for (auto& stream : streams) stream.start_read();
    const bool has_deadline = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> drain_until;
    auto child_exited = [&] { return ::WaitForSingleObject(process_handle.get(), 0) == WAIT_OBJECT_0; };

    while (streams[0].is_open() || streams[1].is_open()) {
        if (!drain_until && child_exited()) drain_until = Clock::now() + kDrainAfterExit;
        if (drain_until) {
            if (Clock::now() >= *drain_until) break;
        } else if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        HANDLE waited[3];
        int owners[3];
        DWORD count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].is_open()) continue;
            owners[count] = i;
            waited[count++] = streams[i].event();
        }
        // Streams first: the lowest signalled handle is reported, and a busy stream must not hide
        // the child's exit, which the top of the loop checks anyway.
        if (!drain_until) {
            owners[count] = -1;
            waited[count++] = process_handle.get();
        }
        DWORD wait = INFINITE;
        if (drain_until) {
            wait = milliseconds_until(*drain_until);
        } else if (has_deadline) {
            wait = milliseconds_until(deadline);
        }
        const DWORD signalled = ::WaitForMultipleObjects(count, waited, FALSE, wait);
        if (signalled == WAIT_FAILED) {
            const DWORD error = ::GetLastError();
            end_tree();
            throw windows_error(error, "Cannot read the output of " + program);
        }
        if (signalled < WAIT_OBJECT_0 + count) {
            const int owner = owners[signalled - WAIT_OBJECT_0];
            if (owner >= 0) streams[owner].complete_read(*sinks[owner]);
        }
    }
    while (!result.timed_out && !child_exited()) {
        const DWORD wait = has_deadline ? milliseconds_until(deadline) : INFINITE;
        if (::WaitForSingleObject(process_handle.get(), wait) == WAIT_TIMEOUT) result.timed_out = true;
    }
    if (result.timed_out) {
        end_tree();
        ::WaitForSingleObject(process_handle.get(), kTerminationWaitMs);
    }
    for (auto& stream : streams) stream.cancel();
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process_handle.get(), &exit_code);
    result.exit_code = static_cast<int>(exit_code);
    return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "No program to run");
    }
    const std::string& program = argv.front();
    std::wstring application;
    if (is_windows_batch_file(program) ||
        (is_windows_command_shell(program) && program.find_first_of("/\\:") == std::string::npos)) {
        application = command_shell_path();
    }
    return run_command_line(application, to_wide(windows_command_line(argv)), program, options);
}

ProcessResult run_shell_command(std::string_view command, const ProcessOptions& options) {
    // With /s cmd.exe drops the outer quotes and reads the command exactly as written.
    return run_command_line(command_shell_path(), L"cmd.exe /d /s /c \"" + to_wide(command) + L"\"",
                            "cmd.exe", options);
}

void set_current_thread_name(std::string_view name) {
    // Looked up at run time: the toolchain's headers do not declare it, and a system without it (older
    // Wine) simply leaves threads unnamed.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe != nullptr) describe(::GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace halvorn::platform
