// What reports say about the machine: the family identifiers and the running system's own texts.

#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace halvorn::platform {
namespace {

TEST(SystemInfo, FamilyIdentifiers) {
    EXPECT_EQ(platform_family(PlatformKind::kWindows), "win32");
    EXPECT_EQ(platform_family(PlatformKind::kMacOs), "darwin");
    EXPECT_EQ(platform_family(PlatformKind::kOther), "linux");
}

TEST(SystemInfo, RunningSystemNamesItsRelease) {
    const std::string release = os_release();
    ASSERT_FALSE(release.empty());
#ifdef _WIN32
    // The version number, as the system reports it whatever the program's manifest claims.
    EXPECT_TRUE(std::regex_match(release, std::regex(R"(\d+\.\d+\.\d+)"))) << release;
    EXPECT_TRUE(os_description().starts_with("Windows " + release)) << os_description();
    EXPECT_EQ(platform_family(current_platform()), "win32");
#else
    EXPECT_NE(os_description().find(" " + release), std::string::npos) << os_description();
#endif
}

}  // namespace
}  // namespace halvorn::platform
