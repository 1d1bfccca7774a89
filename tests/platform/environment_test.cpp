/*
 * Checks that an Environment, filled from the process or from a map, tells unset from empty and
 * can be edited by name. Lookups return nullopt for a missing name, and get_non_empty treats blank
 * text the same way.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <map>
#include <string>

#include "test_common.hpp"

namespace halvorn::platform {
namespace {

using Variables = std::map<std::string, std::string>;

TEST(EnvironmentTest, CurrentSeesTheProcessVariables) {
    // The value holds an equals sign itself, so only the first one may separate name from value.
    testing::ScopedEnv set("HALVORN_TEST_VARIABLE", "a=b");
    testing::ScopedEnv unset("HALVORN_TEST_UNSET", std::nullopt);
    Environment environment = Environment::current();
    EXPECT_EQ(environment.get("HALVORN_TEST_VARIABLE"), "a=b");
    EXPECT_EQ(environment.get("HALVORN_TEST_UNSET"), std::nullopt);
}

TEST(EnvironmentTest, NonEmptyIgnoresBlankValuesButKeepsTheTextUntrimmed) {
    Environment environment(Variables{{"EMPTY", ""}, {"BLANK", " \t "}, {"PADDED", " x "}});
    EXPECT_EQ(environment.get("EMPTY"), "");
    EXPECT_EQ(environment.get_non_empty("EMPTY"), std::nullopt);
    EXPECT_EQ(environment.get_non_empty("BLANK"), std::nullopt);
    EXPECT_EQ(environment.get_non_empty("PADDED"), " x ");
    EXPECT_EQ(environment.get_non_empty("MISSING"), std::nullopt);
}

TEST(EnvironmentTest, SetAndUnsetChangeOnlyTheNamedVariable) {
    Environment environment(Variables{{"A", "1"}, {"B", "2"}});
    environment.set("A", "3");
    environment.unset("B");
    // Unsetting a name that was never there must do nothing.
    environment.unset("NEVER_SET");
    EXPECT_EQ(environment.get("A"), "3");
    EXPECT_EQ(environment.get("B"), std::nullopt);
}

#ifdef _WIN32
TEST(EnvironmentTest, WindowsValuesArriveAsUtf8UnderUpperCasedNames) {
    // Set through the W function, as Explorer passes a user's non-ASCII profile path.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"Halvorn_Test_Wide", L"C:\\Users\\J\u00f6rg\\\u03a9"));
    // Taken before the variable is removed again; the lookup below still finds it because the
    // values were copied here.
    Environment environment = Environment::current();
    ::SetEnvironmentVariableW(L"Halvorn_Test_Wide", nullptr);
    EXPECT_EQ(environment.get("HALVORN_TEST_WIDE"), "C:\\Users\\J\xc3\xb6rg\\\xce\xa9");
    // Names are upper-cased on reading but not on lookup, so the original spelling finds nothing.
    EXPECT_EQ(environment.get("Halvorn_Test_Wide"), std::nullopt);
}
#endif

}  // namespace
}  // namespace halvorn::platform
