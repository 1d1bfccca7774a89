// Child processes: exit codes, both output streams, big outputs, working directory, start failures
// and the time-out that ends the whole process tree.

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "process_groups.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

TEST(Process, ReportsExitCodesAndSignals) {
    struct Case {
        const char* command;
        int exit_code;
    };
    for (const Case& test_case :
         std::vector<Case>{{"true", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -15}}) {
        auto result = platform::run_shell_command(test_case.command);
        EXPECT_EQ(result.exit_code, test_case.exit_code) << test_case.command;
        EXPECT_FALSE(result.timed_out) << test_case.command;
    }
}

TEST(Process, CapturesBothStreamsSeparately) {
    auto result =
        platform::run_shell_command("printf 'to out\\n'; printf 'to err\\n' >&2; printf 'more out'; exit 4");
    EXPECT_EQ(result.standard_output, "to out\nmore out");
    EXPECT_EQ(result.standard_error, "to err\n");
    EXPECT_EQ(result.exit_code, 4);
}

TEST(Process, ArgumentListIsNotInterpretedByAShell) {
    auto result = platform::run_process({"printf", "%s|", "a b", "$HOME;exit 9", "*"});
    EXPECT_EQ(result.standard_output, "a b|$HOME;exit 9|*|");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Process, BigOutputsOnBothStreamsDoNotDeadlock) {
    // A megabyte to standard error first: a reader that waited for standard output alone would leave
    // the child blocked on a full error pipe.
    constexpr std::size_t kMegabyte = 1048576;
    auto result = platform::run_shell_command(
        "head -c 1048576 /dev/zero | tr '\\000' e >&2; head -c 1048576 /dev/zero | tr '\\000' o",
        {.timeout = 60s});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.standard_output.size(), kMegabyte);
    ASSERT_EQ(result.standard_error.size(), kMegabyte);
    EXPECT_EQ(result.standard_output.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result.standard_error.find_first_not_of('e'), std::string::npos);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
    TempDir directory;
    auto result =
        platform::run_shell_command("pwd; echo made > marker.txt", {.working_directory = directory.path()});
    EXPECT_EQ(result.standard_output, std::filesystem::canonical(directory.path()).string() + "\n");
    EXPECT_TRUE(std::filesystem::exists(directory / "marker.txt"));
}

TEST(Process, FailureToStartThrowsTheSystemError) {
    try {
        platform::run_process({"halvorn-no-such-program-7f3a"});
        FAIL() << "a missing program must throw";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ENOENT);
        EXPECT_NE(std::string(failure.what()).find("halvorn-no-such-program-7f3a"), std::string::npos);
    }
    TempDir directory;
    EXPECT_THROW(platform::run_process({"true"}, {.working_directory = directory / "missing"}),
                 std::system_error);
    // Through the shell a missing command is the shell's own failure.
    EXPECT_EQ(platform::run_shell_command("halvorn-no-such-program-7f3a").exit_code, 127);
}

TEST(Process, TimeOutEndsTheWholeTree) {
    TempDir directory;
    struct Case {
        const char* name;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"plain.sh", "sleep 300 &\nsleep 300 &\n(sleep 300; echo never) &\necho started\nsleep 300\n"},
        // The tree ignores SIGTERM, so only the SIGKILL that follows the grace period ends it.
        {"stubborn.sh", "trap '' TERM\nsleep 300 &\nsh -c 'sleep 300' &\necho started\nsleep 300\n"},
    };
    for (const Case& test_case : cases) {
        auto script = write_script(directory / test_case.name, test_case.body);
        const auto started = std::chrono::steady_clock::now();
        auto result = platform::run_shell_command(script.string(), {.timeout = 500ms, .kill_grace = 300ms});
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(result.timed_out) << test_case.name;
        EXPECT_LT(elapsed, 30s) << test_case.name;
        EXPECT_EQ(result.standard_output, "started\n") << test_case.name;
        EXPECT_TRUE(survivors_of_group(result.process_id).empty()) << test_case.name;
    }
}

TEST(Process, BackgroundStragglerDoesNotHoldUpACompletedCommand) {
    // The straggler inherits standard output, so the pipe stays open after the shell exits.
    auto result = platform::run_shell_command("sleep 300 & echo done", {.timeout = 60s});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "done\n");
    EXPECT_FALSE(live_members_of_group(result.process_id).empty());
    ::kill(-result.process_id, SIGKILL);
    EXPECT_TRUE(survivors_of_group(result.process_id).empty());
}

}  // namespace
}  // namespace halvorn::testing
