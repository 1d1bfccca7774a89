/*
 * Pins how the data folder is chosen from environment variables, a platform and a packaged flag,
 * and how the helpers behind such paths join, classify and expand them. The platform is an
 * argument and the variables usually come from a map, so Windows, macOS and other rules can be
 * checked on one host. The exceptions are the account lookup and the test of the running Windows
 * system, which depend on the real machine. Results are compared as plain text, so the kind and
 * number of separators matter.
 */
#include "platform/data_roots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace halvorn::platform {
namespace {

using Variables = std::map<std::string, std::string>;

struct RootCase {
    // Becomes the test's name through the generator at the end of the instantiation, so it must be
    // unique and is best kept to letters and digits, which googletest accepts in names.
    const char* label;
    PlatformKind platform;
    // Matters in the Windows rows, where it puts PROGRAMDATA ahead of the per-user folders.
    bool packaged;
    Variables variables;
    std::string expected;
};

class PlatformDataRootTest : public ::testing::TestWithParam<RootCase> {};

// On Windows the rows pin this order: PROGRAMDATA if packaged, LOCALAPPDATA, APPDATA,
// XDG_DATA_HOME, then the home folder. The other platforms skip the Windows variables, and macOS
// skips XDG_DATA_HOME too.
TEST_P(PlatformDataRootTest, FirstMatchingRuleWins) {
    const RootCase& c = GetParam();
    EXPECT_EQ(platform_data_root(Environment(c.variables), c.platform, c.packaged), c.expected);
}

// With every Windows root set, the two rows that share this map differ only in the packaged flag:
// true gives C:\ProgramData\Halvorn Guide, false gives the Local folder with Halvorn Guide\data.
const Variables kAllWindowsRoots = {{"PROGRAMDATA", "C:\\ProgramData"},
                                    {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"},
                                    {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"},
                                    {"USERPROFILE", "C:\\Users\\a"}};

INSTANTIATE_TEST_SUITE_P(
    Roots, PlatformDataRootTest,
    ::testing::Values(RootCase{"WindowsPackagedUsesProgramData", PlatformKind::kWindows, true,
                               kAllWindowsRoots, "C:\\ProgramData\\Halvorn Guide"},
                      RootCase{"WindowsPackagedWithoutProgramDataUsesLocalAppData",
                               PlatformKind::kWindows,
                               true,
                               {{"PROGRAMDATA", ""}, {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}},
                               "C:\\Users\\a\\AppData\\Local\\Halvorn Guide\\data"},
                      RootCase{"WindowsNotPackagedIgnoresProgramData", PlatformKind::kWindows, false,
                               kAllWindowsRoots, "C:\\Users\\a\\AppData\\Local\\Halvorn Guide\\data"},
                      RootCase{"WindowsOnlyAppData",
                               PlatformKind::kWindows,
                               false,
                               {{"LOCALAPPDATA", ""}, {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}},
                               "C:\\Users\\a\\AppData\\Roaming\\Halvorn Guide\\data"},
                      RootCase{"WindowsTrailingSeparatorNotDoubled",
                               PlatformKind::kWindows,
                               true,
                               {{"PROGRAMDATA", "D:\\"}},
                               "D:\\Halvorn Guide"},
                      RootCase{"WindowsNoneSetFallsToXdg",
                               PlatformKind::kWindows,
                               true,
                               {{"XDG_DATA_HOME", "C:\\xdg"}, {"USERPROFILE", "C:\\Users\\a"}},
                               "C:\\xdg\\halvorn-guide"},
                      RootCase{"WindowsNoneSetFallsToHome",
                               PlatformKind::kWindows,
                               true,
                               {{"USERPROFILE", "C:\\Users\\a"}, {"HOME", "/ignored"}},
                               "C:\\Users\\a\\.local\\share\\halvorn-guide"},
                      RootCase{"MacOsIgnoresXdg",
                               PlatformKind::kMacOs,
                               false,
                               {{"HOME", "/Users/a"}, {"XDG_DATA_HOME", "/xdg"}, {"LOCALAPPDATA", "C:\\x"}},
                               "/Users/a/Library/Application Support/Halvorn Guide/data"},
                      RootCase{"LinuxXdgSet",
                               PlatformKind::kOther,
                               false,
                               {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/xdg/"}},
                               "/xdg/halvorn-guide"},
                      RootCase{"LinuxXdgEmpty",
                               PlatformKind::kOther,
                               false,
                               {{"HOME", "/home/a"}, {"XDG_DATA_HOME", ""}},
                               "/home/a/.local/share/halvorn-guide"},
                      RootCase{"LinuxXdgBlank",
                               PlatformKind::kOther,
                               false,
                               {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "  "}},
                               "/home/a/.local/share/halvorn-guide"},
                      RootCase{
                          "LinuxXdgAbsentAndWindowsVariablesIgnored",
                          PlatformKind::kOther,
                          true,
                          {{"HOME", "/home/a/"}, {"PROGRAMDATA", "C:\\ProgramData"}, {"APPDATA", "C:\\x"}},
                          "/home/a/.local/share/halvorn-guide"}),
    [](const ::testing::TestParamInfo<RootCase>& param_info) { return std::string(param_info.param.label); });

// A separator is added only if the base lacks one. Windows accepts either slash as already present
// and leaves it as written, so C:/a/ gives C:/a/b.
TEST(JoinPlatformPathTest, UsesThePlatformSeparatorOnce) {
    EXPECT_EQ(join_platform_path(PlatformKind::kWindows, "C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(join_platform_path(PlatformKind::kWindows, "C:\\a\\", "b"), "C:\\a\\b");
    EXPECT_EQ(join_platform_path(PlatformKind::kWindows, "C:/a/", "b"), "C:/a/b");
    EXPECT_EQ(join_platform_path(PlatformKind::kOther, "/a", "b"), "/a/b");
    EXPECT_EQ(join_platform_path(PlatformKind::kOther, "/", "b"), "/b");
    // Outside Windows a backslash is an ordinary name character, so the slash is still added.
    EXPECT_EQ(join_platform_path(PlatformKind::kOther, "/a\\", "b"), "/a\\/b");
    // An empty base must not gain a separator, or the relative name b would turn into /b at the
    // root.
    EXPECT_EQ(join_platform_path(PlatformKind::kOther, "", "b"), "b");
}

TEST(IsAbsolutePlatformPathTest, KnowsDrivesOnlyOnWindows) {
    EXPECT_TRUE(is_absolute_platform_path(PlatformKind::kWindows, "C:\\data"));
    EXPECT_TRUE(is_absolute_platform_path(PlatformKind::kWindows, "d:/data"));
    // A network share has no drive letter; the leading backslashes make it absolute.
    EXPECT_TRUE(is_absolute_platform_path(PlatformKind::kWindows, "\\\\server\\share"));
    EXPECT_FALSE(is_absolute_platform_path(PlatformKind::kWindows, "data\\x"));
    // The drive must be a letter, in either case as the d:/ line shows; a digit before the colon
    // does not count.
    EXPECT_FALSE(is_absolute_platform_path(PlatformKind::kWindows, "1:\\x"));
    EXPECT_TRUE(is_absolute_platform_path(PlatformKind::kOther, "/data"));
    EXPECT_FALSE(is_absolute_platform_path(PlatformKind::kOther, "C:\\data"));
    EXPECT_FALSE(is_absolute_platform_path(PlatformKind::kOther, "\\data"));
    EXPECT_FALSE(is_absolute_platform_path(PlatformKind::kOther, ""));
}

// Both variables are set to different folders, so the result shows which one each platform reads.
// HOME serves Windows only as a fallback when USERPROFILE is missing.
TEST(HomeDirectoryTest, WindowsPrefersUserProfile) {
    Environment both(Variables{{"USERPROFILE", "C:\\Users\\a"}, {"HOME", "/home/a"}});
    EXPECT_EQ(home_directory(both, PlatformKind::kWindows), "C:\\Users\\a");
    EXPECT_EQ(home_directory(both, PlatformKind::kOther), "/home/a");
    EXPECT_EQ(home_directory(Environment(Variables{{"HOME", "C:\\h"}}), PlatformKind::kWindows), "C:\\h");
}

// An empty Environment forces the lookup past the variables. The account differs from host to
// host, so only the form of the path is checked, not its value.
TEST(HomeDirectoryTest, WithoutVariablesAsksTheAccountDatabase) {
#ifdef _WIN32
    // The profile folder of the account.
    std::string home = home_directory(Environment(), PlatformKind::kWindows);
    EXPECT_TRUE(is_absolute_platform_path(PlatformKind::kWindows, home)) << home;
#else
    std::string home = home_directory(Environment(), PlatformKind::kOther);
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
#endif
}

#ifdef _WIN32
// Expected paths are built from the machine's own variables, so the test holds for any account or
// drive.
TEST(PlatformDataRootTest, RunningWindowsSystemUsesItsOwnFolders) {
    const Environment environment = Environment::current();
    const auto local_app_data = environment.get_non_empty("LOCALAPPDATA");
    const auto program_data = environment.get_non_empty("PROGRAMDATA");
    // Has to end the test on failure, because both optionals are dereferenced below.
    ASSERT_TRUE(local_app_data && program_data) << "a Windows session sets both";
    EXPECT_EQ(platform_data_root(environment, current_platform(), false),
              *local_app_data + "\\Halvorn Guide\\data");
    EXPECT_EQ(platform_data_root(environment, current_platform(), true), *program_data + "\\Halvorn Guide");
}
#endif

// The tilde expands when it is the whole path or stands before a separator of the given platform.
// So ~other/x stays as it is, and ~\x expands on Windows only.
TEST(ExpandUserTest, ExpandsOnlyALeadingTildeBeforeASeparator) {
    // The trailing slash is there on purpose: a lone ~ must give /home/a, and ~/guide-data must
    // not get a double slash.
    Environment linux_home(Variables{{"HOME", "/home/a/"}});
    // The root folder is the exception to dropping the trailing slash: ~ stays / instead of
    // becoming empty, and ~/x gives /x, not //x.
    Environment root_home(Variables{{"HOME", "/"}});
    Environment windows_home(Variables{{"USERPROFILE", "C:\\Users\\a"}});
    struct Case {
        // Held by reference, so the environments above must outlive the table.
        const Environment& environment;
        PlatformKind platform;
        const char* path;
        const char* expected;
    } cases[] = {
        {linux_home, PlatformKind::kOther, "~", "/home/a"},
        {linux_home, PlatformKind::kOther, "~/guide-data", "/home/a/guide-data"},
        {linux_home, PlatformKind::kOther, "~other/x", "~other/x"},
        {linux_home, PlatformKind::kOther, "x/~", "x/~"},
        {linux_home, PlatformKind::kOther, "~\\x", "~\\x"},
        {root_home, PlatformKind::kOther, "~/x", "/x"},
        {root_home, PlatformKind::kOther, "~", "/"},
        {windows_home, PlatformKind::kWindows, "~\\data", "C:\\Users\\a\\data"},
        {windows_home, PlatformKind::kWindows, "~/data", "C:\\Users\\a/data"},
    };
    // The rest of the path keeps its own separators, which is why ~/data on Windows gives
    // C:\Users\a/data with mixed slashes.
    for (const Case& c : cases) {
        EXPECT_EQ(expand_user(c.environment, c.platform, c.path), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace halvorn::platform
