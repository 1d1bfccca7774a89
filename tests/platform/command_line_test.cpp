// How an argument list is written as one Windows command line: C run-time quoting for programs,
// cmd.exe's own reading after /c, and batch files inside cmd.exe. Pure text, so checked on every host;
// the Windows tests also split the lines back with the system's own parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace halvorn::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheRunTimeWouldSplitOrUnescape) {
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"grab.exe", "--days", "3"}, "grab.exe --days 3"},
        {{"C:\\Program Files\\EPG\\grab.exe", "a b"}, R"("C:\Program Files\EPG\grab.exe" "a b")"},
        {{"x.exe", ""}, R"(x.exe "")"},
        {{"x.exe", "tab\there"}, "x.exe \"tab\there\""},
        // Backslashes are literal unless a quote follows them, inside the argument or at its end.
        {{"x.exe", R"(C:\a\b\)"}, R"(x.exe C:\a\b\)"},
        {{"x.exe", R"(C:\a b\)"}, R"(x.exe "C:\a b\\")"},
        {{"x.exe", R"(say "hi")"}, R"(x.exe "say \"hi\"")"},
        {{"x.exe", R"(a\"b)"}, R"(x.exe "a\\\"b")"},
        {{"x.exe", "caf\xc3\xa9"}, "x.exe caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.expected) << c.expected;
}

TEST(WindowsCommandLine, CmdReadsWhatFollowsSlashCAsItStands) {
    // The grabber's batch path: cmd.exe /d /c <command>, quotes of the administrator's text kept.
    EXPECT_EQ(windows_command_line({"cmd.exe", "/d", "/c", R"("C:\my epg\update.cmd")"}),
              R"(cmd.exe /d /c "C:\my epg\update.cmd")");
    EXPECT_EQ(windows_command_line({"CMD", "/D", "/C", "echo", "a \"b\""}), R"(CMD /D /C echo a "b")");
    EXPECT_EQ(windows_command_line({"cmd.exe", "/k", R"(C:\x y\z.bat)"}), R"(cmd.exe /k C:\x y\z.bat)");
    // Before /c, and for any other program, arguments are quoted as usual.
    EXPECT_EQ(windows_command_line({"cmd.exe", "/d", "a b"}), R"(cmd.exe /d "a b")");
    EXPECT_EQ(windows_command_line({"mycmd.exe", "/c", "a b"}), R"(mycmd.exe /c "a b")");
}

TEST(WindowsCommandLine, BatchFilesRunInsideCmd) {
    EXPECT_EQ(windows_command_line({R"(C:\epg\update-epg.cmd)"}),
              R"(cmd.exe /d /s /c "C:\epg\update-epg.cmd")");
    EXPECT_EQ(windows_command_line({R"(C:\my epg\NIGHTLY.BAT)", "--days", "a b"}),
              R"(cmd.exe /d /s /c ""C:\my epg\NIGHTLY.BAT" --days "a b"")");
    EXPECT_TRUE(is_windows_batch_file("x.Cmd"));
    EXPECT_FALSE(is_windows_batch_file(R"(C:\scripts.cmd\grab.exe)"));
    EXPECT_TRUE(is_windows_command_shell(R"(C:\Windows\System32\cmd.exe)"));
    EXPECT_FALSE(is_windows_command_shell("cmd.exe.bak"));
}

}  // namespace
}  // namespace halvorn::platform
