/*
 * Pins down how JSON files are read with a fallback and written back. A missing, unreadable or
 * malformed file yields the caller's defaults; load_json also falls back when the top level is not
 * an object, while load_json_value takes other values too. Saving depends on a sibling path ending
 * in .tmp, and a failed save must leave the old file in place. Each test that touches files works
 * in its own TempDir.
 */
#include "util/json_file.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "test_common.hpp"
#include "util/fs.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;

// Insertion order matters here, because callers compare the serialized text.
Json app_config_defaults() {
    Json defaults = Json::object();
    defaults["bind_host"] = "127.0.0.1";
    defaults["bind_port"] = 8790;
    defaults["public_base_url"] = "";
    return defaults;
}

struct FallbackCase {
    const char* name;
    const char* content;  // nullptr: no file
};

class LoadJsonFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LoadJsonFallback, GivesACopyOfTheDefaults) {
    TempDir dir;
    const auto path = dir / "app-config.json";
    // Tests the pointer, not the text, so the Empty case still creates a zero-length file and only
    // Missing creates none.
    if (GetParam().content) testing::write_file(path, GetParam().content);

    const Json loaded = load_json(path, app_config_defaults());

    // Compared as text so that key order counts too.
    EXPECT_EQ(loaded.dump(), app_config_defaults().dump());
}

// List, String, Number and Null are valid JSON and fall back only because the top level is not an
// object. The names become test name suffixes, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LoadJsonFallback,
                         ::testing::Values(FallbackCase{"Missing", nullptr}, FallbackCase{"Empty", ""},
                                           FallbackCase{"Broken", "{\"bind_port\": 1"},
                                           FallbackCase{"TrailingGarbage", "{\"bind_port\": 1} x"},
                                           FallbackCase{"List", "[{\"bind_port\": 1}]"},
                                           FallbackCase{"String", "\"bind_port\""},
                                           FallbackCase{"Number", "8080"}, FallbackCase{"Null", "null"},
                                           FallbackCase{"InvalidUtf8", "{\"bind_host\": \"\xff\"}"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LoadJson, UnreadablePathGivesTheDefaults) {
    TempDir dir;
    // A directory gives a path that exists but cannot be read as a file.
    fs::create_directory(dir / "app-config.json");
    EXPECT_EQ(load_json(dir / "app-config.json", app_config_defaults()), app_config_defaults());
}

TEST(LoadJson, FileKeysOverlayDefaultsInOrderAndExtrasAreKept) {
    TempDir dir;
    const auto path = dir / "app-config.json";
    testing::write_file(path, R"({"zeta": true, "bind_port": "70000", "extra": {"n": 1}})");

    const Json loaded = load_json(path, app_config_defaults());

    // Keys with a default keep its position, and new keys follow in file order. The string "70000"
    // replaces the number 8790 unchanged, so loading does no type or range check.
    EXPECT_EQ(
        loaded.dump(),
        R"({"bind_host":"127.0.0.1","bind_port":"70000","public_base_url":"","zeta":true,"extra":{"n":1}})");
}

TEST(LoadJson, OverlayIsTopLevelOnly) {
    TempDir dir;
    const auto path = dir / "settings.json";
    testing::write_file(path, R"({"nested": {"x": 5}})");
    const Json defaults = Json::parse(R"({"nested": {"x": 1, "y": 2}})");

    // The file's nested object replaces the default one whole, so y is gone.
    EXPECT_EQ(load_json(path, defaults), Json::parse(R"({"nested": {"x": 5}})"));
}

TEST(LoadJson, LaterDuplicateKeyWins) {
    TempDir dir;
    const auto path = dir / "settings.json";
    testing::write_file(path, R"({"bind_port": 1, "bind_port": 2})");
    EXPECT_EQ(load_json(path, app_config_defaults())["bind_port"], 2);
}

TEST(LoadJsonValue, ReadsAnyValueOrGivesTheFallback) {
    TempDir dir;
    const auto path = dir / "epg-job-history.json";
    const Json fallback = Json::array();

    EXPECT_EQ(load_json_value(path, fallback), fallback);
    testing::write_file(path, "[{\"ok\": true}, 2]");
    EXPECT_EQ(load_json_value(path, fallback), Json::parse("[{\"ok\": true}, 2]"));
    testing::write_file(path, "[1,");
    EXPECT_EQ(load_json_value(path, fallback), fallback);
}

TEST(StoredJsonText, TwoSpaceIndentAsciiEscapesAndMapOrder) {
    Json value = Json::object();
    value["name"] = "\xc3\xa9";           // é
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00.
    value["emoji"] = "\xf0\x9f\x98\x80";  // U+1F600, a surrogate pair when escaped
    value["list"] = Json::array({1, "\xc3\xbc", 2.5});
    value["empty"] = Json::object();
    value["nested"] = Json::object();
    value["nested"]["k"] = nullptr;
    // DEL is escaped like a control character, while the slash stays plain.
    value["nested"]["ctl"] = "\x01\x7f/";

    EXPECT_EQ(to_stored_json_text(value),
              "{\n"
              "  \"name\": \"\\u00e9\",\n"
              "  \"emoji\": \"\\ud83d\\ude00\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"\\u00fc\",\n"
              "    2.5\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"nested\": {\n"
              "    \"k\": null,\n"
              "    \"ctl\": \"\\u0001\\u007f/\"\n"
              "  }\n"
              "}");
}

TEST(StoredJsonText, InvalidUtf8IsReplacedNotFatal) {
    const Json value = {{"name", "a\xff"}};
    EXPECT_EQ(to_stored_json_text(value), "{\n  \"name\": \"a\\ufffd\"\n}");
}

TEST(SaveJson, WritesTheStoredTextAndReadsBack) {
    TempDir dir;
    const auto path = dir / "setup.json";
    // The stale text is longer than the new one, so writing over it without truncation would leave
    // a tail and fail the comparison.
    testing::write_file(dir / "setup.json.tmp",
                        "leftover from an interrupted write, much longer than the file");
    const Json value = Json::parse(R"({"b": "caf\u00e9", "a": [1, 2]})");

    save_json(path, value);

    EXPECT_EQ(read_file(path), to_stored_json_text(value));
    EXPECT_FALSE(fs::exists(dir / "setup.json.tmp"));
    // The null fallback cannot equal the saved object, so a failed read would show up here.
    EXPECT_EQ(load_json_value(path, nullptr).dump(), value.dump());
}

TEST(SaveJson, FailureThrowsAndLeavesThePreviousFile) {
    TempDir dir;
    const auto path = dir / "setup.json";
    save_json(path, Json{{"step", 1}});
    // A non-empty directory can neither be opened as a file nor deleted by a plain remove, so the
    // second save has to fail.
    fs::create_directories(dir / "setup.json.tmp" / "blocker");

    EXPECT_THROW(save_json(path, Json{{"step", 2}}), std::system_error);

    EXPECT_EQ(load_json(path, Json::object())["step"], 1);
}

}  // namespace
}  // namespace halvorn::util
