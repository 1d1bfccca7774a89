// Child processes on Windows, through cmd.exe: exit codes, both output streams, working directory,
// batch files in their folder, start failures, and the time-out that ends the whole job.

#include <windows.h>
// Only after windows.h, on which they build.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/windows_support.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Whether the file stops growing within a few seconds: whatever wrote to it has ended.
bool stops_growing(const fs::path& path) {
    auto before = size_or_zero(path);
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(400ms);
        const auto after = size_or_zero(path);
        if (after == before) return true;
        before = after;
    }
    return false;
}

TEST(WindowsProcess, ReportsExitCodes) {
    struct Case {
        const char* command;
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{{"exit /b 0", 0}, {"exit /b 3", 3}, {"exit 255", 255}}) {
        auto result = platform::run_shell_command(c.command);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
        EXPECT_FALSE(result.timed_out) << c.command;
    }
}

TEST(WindowsProcess, CapturesBothStreamsSeparately) {
    // A digit right before ">" would name a handle: the texts end in letters.
    auto result = platform::run_shell_command("echo to out&echo to err>&2&echo more out&exit /b 4");
    EXPECT_EQ(result.standard_output, "to out\r\nmore out\r\n");
    EXPECT_EQ(result.standard_error, "to err\r\n");
    EXPECT_EQ(result.exit_code, 4);
}

TEST(WindowsProcess, BigOutputsOnBothStreamsDoNotDeadlock) {
    // Far more than a pipe holds to standard error first: a reader that waited for standard output
    // alone would leave the child blocked on a full error pipe.
    const std::string line(78, 'e');
    auto result = platform::run_shell_command("(for /L %i in (1,1,1500) do @echo " + line +
                                                  ">&2)&(for /L %i in (1,1,1500) do @echo " +
                                                  std::string(78, 'o') + ")",
                                              {.timeout = 120s});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.standard_error.size(), 1500u * 80);
    ASSERT_EQ(result.standard_output.size(), 1500u * 80);
    EXPECT_EQ(result.standard_error.find_first_not_of("e\r\n"), std::string::npos);
    EXPECT_EQ(result.standard_output.find_first_not_of("o\r\n"), std::string::npos);
}

TEST(WindowsProcess, RunsInTheGivenWorkingDirectory) {
    TempDir directory;
    auto result =
        platform::run_shell_command("cd&echo made> marker.txt", {.working_directory = directory.path()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(
        fs::equivalent(fs::path(platform::to_wide(trimmed(result.standard_output))), directory.path()))
        << result.standard_output;
    EXPECT_TRUE(fs::exists(directory / "marker.txt"));
}

TEST(WindowsProcess, BatchScriptRunsInCmdInItsFolderWithItsArguments) {
    TempDir directory;
    const fs::path folder = directory / "my epg";
    const fs::path script = folder / "update epg.cmd";
    write_file(script, "@echo off\r\ncd\r\necho args %*\r\nexit /b 7\r\n");
    // The grabber's form: cmd.exe /d /c with the administrator's quoted command, run in its folder.
    auto result =
        platform::run_process({"cmd.exe", "/d", "/c", "\"" + platform::from_wide(script.native()) + "\""},
                              {.working_directory = folder});
    EXPECT_EQ(result.exit_code, 7) << result.standard_error;
    const std::string output = result.standard_output;
    const auto line_end = output.find("\r\n");
    ASSERT_NE(line_end, std::string::npos) << output;
    EXPECT_TRUE(fs::equivalent(fs::path(platform::to_wide(output.substr(0, line_end))), folder)) << output;
    EXPECT_EQ(output.substr(line_end + 2), "args \r\n");

    // Named as the program, a batch file still runs inside cmd.exe, its arguments quoted.
    auto direct = platform::run_process({platform::from_wide(script.native()), "--days", "a b"});
    EXPECT_EQ(direct.exit_code, 7) << direct.standard_error;
    EXPECT_NE(direct.standard_output.find("args --days \"a b\"\r\n"), std::string::npos)
        << direct.standard_output;
}

TEST(WindowsProcess, CommandLinesSplitBackIntoTheSameArguments) {
    const std::vector<std::string> argv = {"grab.exe",
                                           "plain",
                                           "",
                                           "a b",
                                           "tab\there",
                                           R"(C:\a\b\)",
                                           R"(C:\a b\)",
                                           R"(say "hi")",
                                           R"(a\"b)",
                                           R"(\\server\share\)",
                                           "caf\xc3\xa9 \xe2\x82\xac"};
    const std::wstring line = platform::to_wide(platform::windows_command_line(argv));
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(platform::from_wide(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, argv);
}

TEST(WindowsProcess, FailureToStartThrowsTheSystemError) {
    try {
        platform::run_process({"halvorn-no-such-program-7f3a"});
        FAIL() << "a missing program must throw";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(failure.what()).find("halvorn-no-such-program-7f3a"), std::string::npos);
    }
    TempDir directory;
    EXPECT_THROW(platform::run_shell_command("exit /b 0", {.working_directory = directory / "missing"}),
                 std::system_error);
    // Through the shell a missing command is cmd's own failure.
    auto result = platform::run_shell_command("halvorn-no-such-program-7f3a");
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.standard_error.empty());
}

// cmd.exe has no sleep; these scripts keep appending to a file, so a survivor shows as a file that
// still grows after the run ended.
void write_ticker(const TempDir& directory) {
    write_file(directory / "ticker.cmd", "@echo off\r\n:loop\r\necho tick>>%1\r\ngoto loop\r\n");
}

TEST(WindowsProcess, TimeOutEndsTheWholeJob) {
    TempDir directory;
    write_ticker(directory);
    write_file(directory / "tree.cmd",
               "@echo off\r\nstart \"\" /b cmd /d /c ticker.cmd background.txt\r\necho started\r\n"
               "call ticker.cmd foreground.txt\r\n");
    const auto started = std::chrono::steady_clock::now();
    auto result =
        platform::run_shell_command("tree.cmd", {.working_directory = directory.path(), .timeout = 3s});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.standard_output, "started\r\n");
    ASSERT_GT(size_or_zero(directory / "background.txt"), 0u) << "the child's own child never ran";
    ASSERT_GT(size_or_zero(directory / "foreground.txt"), 0u);
    EXPECT_TRUE(stops_growing(directory / "background.txt")) << "the child's child outlived the time-out";
    EXPECT_TRUE(stops_growing(directory / "foreground.txt"));
}

TEST(WindowsProcess, BackgroundStragglerDoesNotHoldUpACompletedCommand) {
    TempDir directory;
    write_ticker(directory);
    // The straggler inherits standard output, so the pipe stays open after cmd exits.
    auto result = platform::run_shell_command("start \"\" /b cmd /d /c ticker.cmd straggler.txt&echo done",
                                              {.working_directory = directory.path(), .timeout = 60s});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "done\r\n");
    // It ends with the job that held it.
    EXPECT_TRUE(stops_growing(directory / "straggler.txt"));
}

}  // namespace
}  // namespace halvorn::testing
