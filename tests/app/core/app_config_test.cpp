/*
 * Checks how a stored app-config.json becomes usable settings. The fixture keeps one config path
 * in a temporary directory, writes a text there and reads it back through load_app_config_file,
 * and the tests compare the resulting JSON with literal values or with default_app_config().
 * Together they fix the rule that a missing, broken or mistyped input falls back to a default
 * instead of failing, while a port that is a number but out of range is clamped.
 */
#include "app/core/app_config.hpp"

#include <gtest/gtest.h>

#include "test_common.hpp"

namespace halvorn::app {
namespace {
namespace fs = std::filesystem;

class AppConfigTest : public ::testing::Test {
  protected:
    // Each call replaces the same file, so a table test can run its cases one after another in one
    // temporary directory.
    util::Json load(const std::string& file_text) {
        testing::write_file(path(), file_text);
        return load_app_config_file(path());
    }
    fs::path path() const { return tmp_ / "app-config.json"; }
    testing::TempDir tmp_;
};

TEST_F(AppConfigTest, MissingFileGivesTheDefaults) {
    const util::Json expected = {
        {"bind_host", "127.0.0.1"}, {"bind_port", 8790}, {"public_base_url", ""}, {"grabber_log_path", ""}};
    EXPECT_EQ(load_app_config_file(path()), expected);
    EXPECT_EQ(default_app_config(), expected);
}

TEST_F(AppConfigTest, PortIsAWholeNumberClampedToTheValidRange) {
    // Text and numbers follow different rules. The string "12.5" is no whole number and gives the
    // default 8790, while the JSON number 12.9 is cut to 12. A value outside 1 to 65535 goes to
    // the nearer end, even when it is too large for a 64-bit integer.
    const std::pair<const char*, int> cases[] = {
        {R"("70000")", 65535},
        {R"("abc")", 8790},
        {R"("12.5")", 8790},
        {R"(" 8080 ")", 8080},
        {R"("1_000")", 1000},
        {R"("")", 8790},
        {"12.9", 12},
        {"-12.9", 1},
        {"null", 8790},
        {"-5", 1},
        {"0", 1},
        {"443", 443},
        {"65536", 65535},
        {"123456789012345678901234567890", 65535},
        {R"("-123456789012345678901234567890")", 1},
        {"1e300", 65535},
        {"[8080]", 8790},
        {R"({"port": 8080})", 8790},
    };
    for (const auto& [stored, expected] : cases) {
        // The table text is pasted in as raw JSON, so the quotes inside a case decide whether the
        // port is stored as a string or a number.
        const util::Json config = load(std::string(R"({"bind_port": )") + stored + "}");
        EXPECT_EQ(config["bind_port"], expected) << stored;
    }
}

TEST_F(AppConfigTest, ExtraKeysAreKept) {
    const util::Json config = load(R"({"bind_port": "70000", "extra": 1, "nested": {"a": [1, 2]}})");
    EXPECT_EQ(config["bind_port"], 65535);
    EXPECT_EQ(config["extra"], 1);
    EXPECT_EQ(config["nested"], util::Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(config["bind_host"], "127.0.0.1");
}

TEST_F(AppConfigTest, TextKeysAreTrimmedAndWrongTypesReadAsDefaults) {
    struct Case {
        const char* stored;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"({"public_base_url": " http://host:8790// "})", "public_base_url", "http://host:8790"},
        {R"({"public_base_url": null})", "public_base_url", ""},
        {R"({"public_base_url": 5})", "public_base_url", ""},
        {R"({"bind_host": null})", "bind_host", "127.0.0.1"},
        {R"({"bind_host": ""})", "bind_host", "127.0.0.1"},
        {R"({"bind_host": "  0.0.0.0 "})", "bind_host", "0.0.0.0"},
        {R"({"bind_host": "   "})", "bind_host", ""},
        {R"({"bind_host": 127})", "bind_host", "127.0.0.1"},
        {R"({"bind_host": ["0.0.0.0"]})", "bind_host", "127.0.0.1"},
        {R"({"grabber_log_path": " /var/log/grab.log\n"})", "grabber_log_path", "/var/log/grab.log"},
        {R"({"grabber_log_path": {"path": "x"}})", "grabber_log_path", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(load(c.stored)[c.key], c.expected) << c.stored;
}

TEST_F(AppConfigTest, NonObjectOrBrokenFilesGiveTheDefaults) {
    // The first and last texts are valid JSON but not objects; the middle two do not parse.
    for (const char* stored : {R"([{"bind_port": 80}])", R"({"bind_port": 80)", "", "\"text\""}) {
        EXPECT_EQ(load(stored), default_app_config()) << stored;
    }
}

TEST_F(AppConfigTest, LeftoverCompanionIsIgnored) {
    testing::write_file(tmp_ / "app-config.json.tmp", R"({"bind_port": 1234)");
    EXPECT_EQ(load_app_config_file(path()), default_app_config());
    EXPECT_EQ(load(R"({"bind_port": 9000})")["bind_port"], 9000);
}

}  // namespace
}  // namespace halvorn::app
