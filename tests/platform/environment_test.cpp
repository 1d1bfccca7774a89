#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_common.hpp"

namespace halvorn::platform {
namespace {

using Variables = std::map<std::string, std::string>;

TEST(EnvironmentTest, CurrentSeesTheProcessVariables) {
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
    environment.unset("NEVER_SET");
    EXPECT_EQ(environment.get("A"), "3");
    EXPECT_EQ(environment.get("B"), std::nullopt);
}

}  // namespace
}  // namespace halvorn::platform
