#pragma once
// Child processes: an argument list or a command line through the system shell, a working
// directory, both output streams captured, and a time-out that ends the whole process tree.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::platform {

struct ProcessOptions {
    // Empty: the working directory of this process.
    std::filesystem::path working_directory;
    // Zero: no time-out.
    std::chrono::milliseconds timeout{0};
    // Unix systems: after the time-out the tree gets SIGTERM, and SIGKILL once this grace period has
    // passed. Windows has no polite signal: the job holding the tree is terminated at once.
    std::chrono::milliseconds kill_grace{2000};
};

struct ProcessResult {
    // The exit status; minus the signal number when a signal ended the child (Unix systems).
    int exit_code = 0;
    bool timed_out = false;
    // Raw bytes as the child wrote them.
    std::string standard_output;
    std::string standard_error;
    // On Unix systems also the id of the child's process group (it leads a session of its own).
    int process_id = 0;
};

// Runs `argv[0]` (looked up in PATH when it has no slash) with the rest as its arguments. Standard
// input is empty; both output streams are read at the same time, so a child that fills one pipe
// never blocks. On Unix systems the child leads a new session and process group; on Windows it and
// everything it starts run in a job object, without a console window. On time-out every process of
// that group or job is ended, not only the direct child. Throws std::system_error when the program
// cannot be started (not found, not executable, working directory missing), with an errno value as
// its code on both systems where one fits (Windows errors without one keep the system's code).
//
// Windows: the arguments are joined by windows_command_line; a `.cmd` or `.bat` file runs inside
// cmd.exe, and "cmd"/"cmd.exe" named without a folder is the system's own (ComSpec).
//
// Once the direct child has exited, output is collected until its pipes close, or for a short
// moment when a background process it left behind keeps them open; such a straggler does not hold
// up the caller (on Unix systems it is left running; on Windows it ends with the job that holds the
// tree).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs a command line through the system shell: `/bin/sh -c` on Unix systems, `cmd.exe /d /s /c` on
// Windows (ComSpec when set), which reads the command as it stands. Throws as run_process does.
ProcessResult run_shell_command(std::string_view command, const ProcessOptions& options = {});

// The one command line that hands `argv` to a Windows program: each argument quoted so that the C
// run-time splits it back unchanged; after cmd's "/c" or "/k" the rest goes verbatim, because cmd.exe
// reads it as a command of its own; a batch file becomes `cmd.exe /d /s /c "<its line>"`.
std::string windows_command_line(const std::vector<std::string>& argv);
// Whether a program name ends in ".cmd" or ".bat" (any case), or names cmd.exe itself.
bool is_windows_batch_file(std::string_view program);
bool is_windows_command_shell(std::string_view program);

// Names the calling thread for debuggers and process listings (Linux keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

}  // namespace halvorn::platform
