// Guide states corrected from the managed back end's output, read from real files: the guide index
// (identifiers, base and provider forms, display names of channels with programmes, the document's
// encoding) and the correction of each channel, direct, through its stored selection, or not at all.

#include <gtest/gtest.h>

#include <optional>

#include "extensions/jellyfin_sync_integration/generated_guide_status.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

namespace sync = extensions::jellyfin_sync_integration;
using Json = util::Json;

// Names a programme-bearing channel in several forms; "Quiet" has a channel element only.
constexpr const char* kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <programme channel=" Name.us " start="20250101000000 +0000"><title>News</title></programme>
  <programme channel="5f1a" start="20250101000000 +0000"><title>Film</title></programme>
  <programme channel="Plex/us#abc@HD" start="20250101000000 +0000"><title>Show</title></programme>
  <programme channel="Local.tv" start="20250101000000 +0000"><title>Local</title></programme>
  <channel id="Local.tv"><display-name>Local Seven HD</display-name><display-name> </display-name></channel>
  <channel id="Quiet.tv"><display-name>Quiet Channel</display-name></channel>
</tv>
)";

// Identifiers are collected from programme elements, so Quiet.tv, which has only a channel
// element, contributes neither an identifier nor a name.
TEST(GeneratedGuideIndex, HoldsEveryFormOfTheProgrammeChannelsAndTheirNames) {
    TempDir dir;
    write_file(dir / "guide.xml", kGuide);
    const sync::GeneratedGuideIndex index = sync::read_generated_guide_index(dir / "guide.xml");
    // Plex/us#abc@HD enters in three forms: as it stands, without the @HD suffix, and as the
    // provider part after the # sign, abc@HD. The provider part is not shortened further to abc.
    // The spaces around Name.us are trimmed.
    EXPECT_EQ(index.programme_ids, (std::set<std::string, std::less<>>{"Name.us", "5f1a", "Plex/us#abc@HD",
                                                                       "Plex/us#abc", "abc@HD", "Local.tv"}));
    // Names are compared in a reduced form: Local Seven HD loses its spaces and capitals and
    // becomes localsevenhd. The blank second display name adds no entry.
    EXPECT_EQ(index.programme_names, (std::set<std::string, std::less<>>{"localsevenhd"}));

    // A guide in UTF-16: the channel elements are read in the document's encoding.
    const std::string_view ascii =
        R"(<tv><channel id="t"><display-name>Tele 5</display-name></channel><programme channel="t"/></tv>)";
    // The two bytes are the little-endian UTF-16 byte order mark.
    std::string utf16 = "\xff\xfe";
    // Each ASCII character becomes its own byte followed by a zero byte. The braces append both as
    // characters; a C string would end at the zero.
    for (char c : ascii) utf16 += {c, '\0'};
    write_file(dir / "utf16.xml", utf16);
    const auto wide = sync::read_generated_guide_index(dir / "utf16.xml");
    // Here the channel element comes before its programme, while in the guide above it comes
    // after, so the index must not depend on their order.
    EXPECT_EQ(wide.programme_ids, (std::set<std::string, std::less<>>{"t"}));
    EXPECT_EQ(wide.programme_names, (std::set<std::string, std::less<>>{"tele5"}));
}

TEST(GeneratedGuideIndex, MissingOrMalformedGuideIsEmpty) {
    TempDir dir;
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing file", std::nullopt},
        {"cut off after a programme", R"(<tv><programme channel="Name.us"></programme><channel id="x">)"},
        {"mismatched end tag", R"(<tv><programme channel="Name.us"></programmes></tv>)"},
        {"two roots", R"(<tv><programme channel="Name.us"/></tv><tv/>)"},
        {"a directory", std::nullopt},
    };
    for (const auto& [label, content] : cases) {
        const auto path = dir / "guide.xml";
        // The path is shared by the cases, and remove_all clears whatever the previous one left,
        // file or directory.
        std::filesystem::remove_all(path);
        if (content) write_file(path, *content);
        // The label goes through string_view because comparing two char pointers with == would
        // compare addresses and not text.
        if (std::string_view(label) == "a directory") std::filesystem::create_directory(path);
        const auto index = sync::read_generated_guide_index(path);
        EXPECT_TRUE(index.programme_ids.empty()) << label;
        EXPECT_TRUE(index.programme_names.empty()) << label;
    }
}

TEST(StoredSelections, IndexedByTrimmedChannelIdLaterWins) {
    TempDir dir;
    // The first and last entries both trim to One.us, so the later one replaces the earlier. The
    // string entry and the two without a usable identifier are skipped without spoiling the rest.
    write_file(dir / "epg-automation.json", R"({"managed_guide_matches": [
        {"channel_id": " One.us ", "channel": "first"},
        "not an object",
        {"channel_id": "", "channel": "no id"},
        {"channel": "no id either"},
        {"channel_id": "One.us", "channel": "second"}]})");
    const auto selections = sync::read_stored_selections(dir / "epg-automation.json");
    // Stops the test here if the count is wrong, as at() below throws when the key is absent.
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections.at("One.us")["channel"], "second");

    // In order: an empty file, broken JSON, a list where an object belongs, and a settings object
    // whose matches are not a list. Each yields no selections and no exception.
    for (const char* damaged :
         {"", "{not json", "[]", R"({"managed_guide_matches": {"channel_id": "One.us"}})"}) {
        write_file(dir / "epg-automation.json", damaged);
        EXPECT_TRUE(sync::read_stored_selections(dir / "epg-automation.json").empty()) << damaged;
    }
    EXPECT_TRUE(sync::read_stored_selections(dir / "missing.json").empty());
}

// The record this extension writes, for comparisons.
Json generated_record(std::string_view epg_id, Json candidates = Json::array()) {
    // Only the identifier and the candidates vary; the other values are fixed for a channel
    // corrected from the generated guide.
    return {{"status", "matched"},
            {"epg_id", epg_id},
            {"score", 1.0},
            {"source", "generated_guide"},
            {"reason", "Programme data present in Halvorn Guide generated XMLTV"},
            {"confidence", "generated"},
            {"candidates", std::move(candidates)}};
}

// One row of the correction table. The null pointers differ in meaning: null selections leave the
// settings file out, whereas a null status_before makes the loop build a map with the suggested
// record under the key plus an unrelated entry.
struct CorrectionCase {
    const char* label;
    const char* channel;        // one channel object
    const char* selections;     // the managed_guide_matches list, or null for no settings file
    const char* status_before;  // the guide-status map given
    const char* key;            // the channel key whose record is expected
    Json expected;              // its record afterwards; null: the map comes back unchanged
};

TEST(AugmentEpgStatus, CorrectsChannelsWithProgrammesInTheGeneratedGuide) {
    const Json suggested = {{"status", "suggested"},
                            {"epg_id", "Other.us"},
                            {"score", 0.87},
                            {"source", "suggested"},
                            {"reason", "shared terms"},
                            {"confidence", "high"},
                            {"candidates", Json::array({{{"epg_id", "Other.us"}}})},
                            {"percent", "87%"}};
    // The expected record is an overlay: the fields of a generated record replace those of the
    // suggestion, except candidates. Fields the generated record lacks survive, so percent still
    // says 87% while score becomes 1.0.
    Json suggested_after = suggested;
    const Json marked = generated_record("Name.us");
    for (const auto& [field, value] : marked.items())
        if (field != "candidates") suggested_after[field] = value;

    // The key is the tvg_id where there is one under that spelling, otherwise the name, as the
    // catalog_id and tvg-id rows show. A direct match records the channel's own identifier, so
    // Name.us@HD found through Name.us keeps its suffix. A match through a selection's identifier
    // records that one: site_id Plex/us#5f1a gives 5f1a. A match on site_name alone falls back to
    // the channel's identifier, Seven.us.
    const CorrectionCase cases[] = {
        {"base identifier found directly, epg_id is the channel's own",
         R"({"tvg_id": "Name.us@HD", "name": "N"})", nullptr, "{}", "Name.us@HD",
         generated_record("Name.us@HD")},
        {"provider identifier of the selection's site_id", R"({"catalog_id": "Five.us", "name": "Five"})",
         R"([{"channel_id": "Five.us", "channel": "Five.us", "site_id": "Plex/us#5f1a"}])", "{}", "Five",
         generated_record("5f1a")},
        {"provider identifier of a programme channel", R"({"tvg_id": "abc@HD", "channel": "3"})", nullptr,
         "{}", "abc@HD", generated_record("abc@HD")},
        {"selection found by the base identifier",
         R"({"tvg-id": "Alias.us@SD", "name": "Alias", "channel": "9"})",
         R"([{"channel_id": "Alias.us", "channel": "Local.tv"}])", "{}", "Alias",
         generated_record("Local.tv")},
        {"name without a selection counts for nothing", R"({"tvg_id": "Seven.us", "name": "Local Seven HD"})",
         nullptr, "{}", "Seven.us", nullptr},
        {"name with a selection", R"({"tvg_id": "Seven.us", "name": "Something Else"})",
         R"([{"channel_id": "Seven.us", "channel": "nope", "site_name": "Local Seven HD"}])", "{}",
         "Seven.us", generated_record("Seven.us")},
        {"a channel element without programmes gives no names",
         R"({"tvg_id": "Q.us", "name": "Quiet Channel"})",
         R"([{"channel_id": "Q.us", "channel": "Quiet.tv"}])", "{}", "Q.us", nullptr},
        {"manual stays manual", R"({"tvg_id": "Name.us"})", nullptr,
         R"({"Name.us": {"status": "manual", "epg_id": "Hand.us", "source": "manual"}})", "Name.us", nullptr},
        {"matched stays as it was", R"({"tvg_id": "Name.us"})", nullptr,
         R"({"Name.us": {"status": "matched", "epg_id": "Name.us", "source": "exact-id", "score": 1.0}})",
         "Name.us", nullptr},
        {"suggested becomes matched, keeping its other fields and candidates", R"({"tvg_id": "Name.us"})",
         nullptr, nullptr, "Name.us", suggested_after},
        {"not in the guide", R"({"tvg_id": "Absent.us", "name": "Absent"})",
         R"([{"channel_id": "Absent.us", "channel": "Gone.us", "site_id": "x#gone"}])", "{}", "Absent.us",
         nullptr},
        {"no identifier at all", R"({"name": "Name.us", "channel": "5f1a"})", nullptr, "{}", "Name.us",
         nullptr},
        {"damaged settings: no selections", R"({"catalog_id": "Five.us", "name": "Five"})", "not json", "{}",
         "Five", nullptr},
    };
    for (const CorrectionCase& test : cases) {
        SCOPED_TRACE(test.label);
        // A fresh folder for each row, so that a row without selections cannot pick up the
        // settings file of the one before.
        TempDir dir;
        const sync::GeneratedGuideFiles files{dir / "managed-epg" / "managed-guide.xml",
                                              dir / "epg-automation.json"};
        write_file(files.guide, kGuide);
        if (test.selections != nullptr) {
            const std::string selections = test.selections;
            // Text starting with a bracket is wrapped into a full settings object; other text is
            // written as it is, which lets the damaged row store something that is not JSON.
            write_file(files.automation_config,
                       selections.starts_with("[")
                           ? R"({"epg_mode": "managed", "managed_guide_matches": )" + selections + "}"
                           : selections);
        }
        // The Other entry belongs to no channel in the call and must come through unchanged.
        const Json before = test.status_before != nullptr
                                ? Json::parse(test.status_before)
                                : Json{{test.key, suggested}, {"Other", {{"status", "unmatched"}}}};
        Json expected = before;
        // With a null expectation the result must equal the input map, which also rules out a new
        // entry for the channel.
        if (!test.expected.is_null()) expected[test.key] = test.expected;
        EXPECT_EQ(sync::augment_epg_status_from_generated_guide(Json::array({Json::parse(test.channel)}),
                                                                before, files),
                  expected);
    }
}

TEST(AugmentEpgStatus, PlaylistRowsAndGuidesThatChangeNothing) {
    TempDir dir;
    const sync::GeneratedGuideFiles files{dir / "managed-guide.xml", dir / "epg-automation.json"};
    // This row has no name, so its entry can only be found under the tvg_id. The guide holds
    // Name.us, reached by dropping @HD.
    app::PlaylistChannel named;
    named.tvg_id = "Name.us@HD";
    named.channel = "4";
    // The name matches a programme channel in the guide, but a row without an identifier must not
    // be corrected by name.
    app::PlaylistChannel without_id;
    without_id.name = "Local Seven HD";
    const std::vector<app::PlaylistChannel> rows{named, without_id};
    const Json before = {{"Local Seven HD", {{"status", "unmatched"}}}};

    // Channels with display names but no programme; then no guide at all; then a malformed one.
    write_file(files.guide, R"(<tv><channel id="Name.us"><display-name>Name</display-name></channel></tv>)");
    EXPECT_EQ(sync::augment_epg_status_from_generated_guide(rows, before, files), before);
    std::filesystem::remove(files.guide);
    EXPECT_EQ(sync::augment_epg_status_from_generated_guide(rows, before, files), before);
    write_file(files.guide, R"(<tv><programme channel="Name.us"></tv>)");
    EXPECT_EQ(sync::augment_epg_status_from_generated_guide(rows, before, files), before);
    // Not a map in: an empty map out.
    EXPECT_EQ(sync::augment_epg_status_from_generated_guide(rows, Json(), files), Json::object());

    // With programmes the identified row is marked under its key and the row without one is left.
    write_file(files.guide, kGuide);
    Json expected = before;
    // Both the key and the recorded identifier keep the @HD suffix, although the match was made on
    // the part before it.
    expected["Name.us@HD"] = generated_record("Name.us@HD");
    EXPECT_EQ(sync::augment_epg_status_from_generated_guide(rows, before, files), expected);
}

}  // namespace
}  // namespace halvorn::testing
