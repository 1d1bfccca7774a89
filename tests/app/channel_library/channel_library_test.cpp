// The channel library: row keys, matching across requests, provenance and history, the start-up
// import (playlist and older library file), the wrapped playlist save and its route.

#include "app/channels/channel_library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "test_server.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

using app::PlaylistChannel;
using app::channels::ChannelLibrary;
using app::channels::Provenance;
using util::Json;

PlaylistChannel row(std::string tvg_id, std::string url, std::string name, std::string channel = "") {
    return PlaylistChannel{.id = util::uuid4(),
                           .tvg_id = std::move(tvg_id),
                           .channel = std::move(channel),
                           .tvg_name = name,
                           .logo = "",
                           .group = "News",
                           .name = name,
                           .url = std::move(url)};
}

// The same rows as a later request reads them: every id made afresh.
std::vector<PlaylistChannel> reread(std::vector<PlaylistChannel> rows) {
    for (auto& r : rows) r.id = util::uuid4();
    return rows;
}

const Json* find_by(const Json& library, std::string_view key, std::string_view value) {
    for (const Json& record : library["channels"]) {
        if (record.value(std::string(key), std::string()) == value) return &record;
    }
    return nullptr;
}

std::vector<std::string> names_by_state(const Json& library, bool active) {
    std::vector<std::string> names;
    for (const Json& record : library["channels"]) {
        if (record["active"].get<bool>() == active) names.push_back(record["name"]);
    }
    return names;
}

TEST(ChannelFingerprint, HashesTheTrimmedFieldsInOrder) {
    struct Case {
        PlaylistChannel row;
        std::string fingerprint;
    };
    const Case cases[] = {
        {PlaylistChannel{}, "c60b1f6ce4ac96cdb68fdab9"},  // SHA-256 of three U+001F
        {PlaylistChannel{.tvg_id = "news.example", .channel = "5", .name = "News", .url = "http://a/1"},
         "25490adc8f4bb95c84b1c6c9"},
        {PlaylistChannel{
             .tvg_id = " news.example\t", .channel = " 5 ", .name = "News  ", .url = "\nhttp://a/1"},
         "25490adc8f4bb95c84b1c6c9"},
        {PlaylistChannel{.tvg_id = "Ünï"}, "ea991738308687c303926f07"},
        // Neither the guide name, the group nor the logo takes part.
        {PlaylistChannel{.tvg_name = "x", .logo = "y", .group = "z"}, "c60b1f6ce4ac96cdb68fdab9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::channels::channel_fingerprint(c.row), c.fingerprint) << c.row.tvg_id;
    }
    // Moving a value to another field changes the fingerprint.
    EXPECT_NE(app::channels::channel_fingerprint(PlaylistChannel{.tvg_id = "a"}),
              app::channels::channel_fingerprint(PlaylistChannel{.url = "a"}));

    EXPECT_EQ(app::channels::channel_key(PlaylistChannel{.id = "  abc "}), "abc");
    EXPECT_EQ(app::channels::channel_key(PlaylistChannel{.id = " "}), "legacy:c60b1f6ce4ac96cdb68fdab9");
}

class ChannelLibraryTest : public ::testing::Test {
  protected:
    TempDir dir_;
    ChannelLibrary library_{dir_.path()};
};

TEST_F(ChannelLibraryTest, DamagedFilesReadAsAnEmptyLibrary) {
    EXPECT_EQ(library_.load(), Json::parse(R"({"version": 1, "channels": []})"));
    for (const char* text : {"not json", "[]", R"({"channels": {}})", R"({"version": 1})", R"("text")"}) {
        util::atomic_write_file(library_.path(), text);
        EXPECT_EQ(library_.load(), Json::parse(R"({"version": 1, "channels": []})")) << text;
        EXPECT_TRUE(library_.active().empty()) << text;
    }
    util::atomic_write_file(library_.path(), R"({"channels": [{"name": "A"}, 7, "x"]})");
    EXPECT_EQ(library_.load()["version"], 1);
    // A record without `active` counts as active; entries that are no objects are no records.
    ASSERT_EQ(library_.active().size(), 1u);
    EXPECT_EQ(library_.summary(), Json::parse(R"({"count": 1, "by_origin": {"unknown": 1}})"));
}

TEST_F(ChannelLibraryTest, SaveKeepsUnknownKeysAndWritesTheStoredForm) {
    util::atomic_write_file(library_.path(), R"({"version": 7, "owner": {"x": 1}, "channels": []})");
    const long long before = std::time(nullptr);
    library_.reconcile({row("tv.example", "http://a/1", "Télé Ünï")});
    const std::string text = read_file(library_.path());
    const Json stored = Json::parse(text);
    EXPECT_EQ(stored["version"], 1);
    EXPECT_EQ(stored["owner"], Json::parse(R"({"x": 1})"));
    EXPECT_GE(stored["updated_at"].get<long long>(), before);
    // Two-space indentation and non-ASCII as \u escapes.
    EXPECT_NE(text.find("\n  \"owner\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"(T\u00e9l\u00e9 \u00dcn\u00ef)"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(library_.path().string() + ".tmp"));

    std::vector<std::string> keys;
    for (const auto& [key, value] : stored["channels"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"library_id", "channel_key", "channel_id", "tvg_id", "name",
                                              "tvg_name", "channel_number", "group", "logo", "stream_url",
                                              "origin", "provider", "source_id", "metadata", "active",
                                              "created_at", "updated_at"}));
}

// The library written last is kept for the next save; a file changed by anything else since (a
// restored backup, an edit by hand) is read again, however it was changed.
TEST_F(ChannelLibraryTest, AFileChangedSinceTheLastWriteIsReadAgain) {
    const std::vector<PlaylistChannel> rows = {row("a.example", "http://a", "A", "1")};
    struct Case {
        const char* how;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"replaced by a rename",
         [&](const std::string& text) { util::atomic_write_file(library_.path(), text); }},
        {"rewritten in place",
         [&](const std::string& text) {
             std::ofstream file(library_.path(), std::ios::binary | std::ios::trunc);
             file << text;
         }},
        {"removed", [&](const std::string&) { std::filesystem::remove(library_.path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove(library_.path());
        const Json written = library_.reconcile(rows);
        ASSERT_EQ(library_.load(), written);
        // Another version of the file: the record made above without its guide id and address, so
        // the row cannot claim it and a new record must follow it, and a key of its own.
        Json other = written;
        other["owner"] = "restored";
        other["channels"][0]["tvg_id"] = "";
        other["channels"][0]["stream_url"] = "";
        other["channels"][0]["channel_key"] = "other";
        const bool removed = std::string_view(c.how) == "removed";
        c.write(util::to_stored_json_text(other));
        EXPECT_EQ(library_.load(), removed ? Json::parse(R"({"version": 1, "channels": []})") : other);

        const Json next = library_.reconcile(reread(rows));
        ASSERT_EQ(next["channels"].size(), removed ? 1u : 2u);
        EXPECT_EQ(next.contains("owner"), !removed);
        EXPECT_NE(next["channels"][0]["library_id"], written["channels"][0]["library_id"]);
        EXPECT_EQ(library_.load(), next);
        EXPECT_EQ(Json::parse(read_file(library_.path())), next);
    }
}

// From one request to the next a row finds its record only through guide id and stream address.
TEST_F(ChannelLibraryTest, RecordsFollowRowsAcrossRequests) {
    const std::vector<PlaylistChannel> first = {row("a.example", "http://a", "A", "1"),
                                                row("", "http://b", "B", "2"), row("c.example", "", "C", "3"),
                                                row("d.example", "http://d", "D", "4")};
    const Json initial = library_.reconcile(first, app::channels::kOriginImportedPlaylist);
    ASSERT_EQ(initial["channels"].size(), 4u);

    // The same playlist read again, with D's stream changed.
    std::vector<PlaylistChannel> second = reread(first);
    second[3].url = "http://d2";
    const Json later = library_.reconcile(second, app::channels::kOriginManual);

    const Json& a_before = *find_by(initial, "name", "A");
    const Json& a_after = *find_by(later, "name", "A");
    for (const char* kept : {"library_id", "origin", "created_at"})
        EXPECT_EQ(a_after[kept], a_before[kept]) << kept;
    EXPECT_EQ(a_after["channel_id"], second[0].id);

    // Active records in row order first, then the history in its previous order.
    EXPECT_EQ(names_by_state(later, true), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(names_by_state(later, false), (std::vector<std::string>{"B", "C", "D"}));
    std::vector<std::string> order;
    for (const Json& record : later["channels"]) order.push_back(record["name"]);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "B", "C", "D"}));
    for (const Json& record : later["channels"]) {
        if (record["name"] != "A" && record["active"] == true) {
            EXPECT_EQ(record["origin"], "manual");
        }
    }

    // D goes away, then comes back with its old address: its very first record is active again.
    std::vector<PlaylistChannel> third = reread({second[0], second[1], second[2]});
    library_.reconcile(third);
    third.push_back(row("d.example", "http://d", "D again", "4"));
    const Json restored = library_.reconcile(reread(third));
    const Json* d = find_by(restored, "name", "D again");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ((*d)["library_id"], (*find_by(initial, "name", "D"))["library_id"]);
    EXPECT_EQ((*d)["active"], true);
    EXPECT_EQ((*d)["origin"], "imported_playlist");
}

// Two identical rows claim two records; within one request a row finds its record by its id.
TEST_F(ChannelLibraryTest, EachRecordIsClaimedOnce) {
    const std::vector<PlaylistChannel> twins = {row("x.example", "http://x", "X1"),
                                                row("x.example", "http://x", "X2")};
    const Json first = library_.reconcile(twins);
    const Json second = library_.reconcile(reread(twins));
    ASSERT_EQ(second["channels"].size(), 2u);
    EXPECT_EQ(second["channels"][0]["library_id"], first["channels"][0]["library_id"]);
    EXPECT_EQ(second["channels"][1]["library_id"], first["channels"][1]["library_id"]);

    PlaylistChannel plain = row("", "http://p", "Plain");
    library_.reconcile({plain});
    plain.name = "Plain renamed";
    const Json record = library_.register_channel(plain, Provenance{.origin = "public_catalog"});
    EXPECT_EQ(record["origin"], "public_catalog");
    EXPECT_EQ(record["name"], "Plain renamed");
    EXPECT_EQ(library_.active().size(), 1u);
}

// A row takes the earliest record, in file order, that any of the three rules matches and no
// earlier row took; a key stored as a number matches its text.
TEST_F(ChannelLibraryTest, ARowTakesTheEarliestUnclaimedRecordAnyRuleMatches) {
    Json stored = Json::parse(R"({"channels": [
        {"library_id": "L0", "channel_key": "old", "channel_id": "id-2", "tvg_id": "t", "stream_url": "u"},
        {"library_id": "L1", "channel_key": "id-1", "channel_id": "", "tvg_id": "t", "stream_url": "u"},
        {"library_id": "L2", "channel_key": 5, "channel_id": "", "tvg_id": "", "stream_url": ""}]})");
    library_.save(stored);
    auto with_id = [](PlaylistChannel r, std::string id) {
        r.id = std::move(id);
        return r;
    };
    const std::vector<PlaylistChannel> rows = {
        with_id(row("t", "u", "A"), "id-1"),  // its key names L1, but L0 comes first by tvg/url
        with_id(row("t", "u", "B"), "id-2"),  // its id names L0, taken: L1 by tvg/url
        with_id(row("", "", "C"), "5"),       // L2 by its numeric key
        with_id(row("t", "u", "D"), "id-1"),  // everything it matches is taken: a new record
    };
    const Json library = library_.reconcile(rows);
    std::vector<std::string> ids;
    for (const Json& record : library["channels"]) ids.push_back(record["library_id"]);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{"L0", "L1", "L2"}));
    EXPECT_NE(ids[3], "L0");
    EXPECT_NE(ids[3], "L1");
    EXPECT_NE(ids[3], "L2");
    EXPECT_EQ(names_by_state(library, true), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(ChannelLibraryTest, RegisterLaysMetadataOverTheOld) {
    const PlaylistChannel r = row("cnn.us", "http://cnn", "CNN");
    library_.reconcile({r});
    library_.register_channel(
        r, Provenance{.origin = "public_catalog",
                      .provider = "iptv-org",
                      .source_id = "cnn.us",
                      .metadata = Json::parse(R"({"quality": "1080p", "recovery_history": [{"at": 1}]})")});
    const Json record = library_.register_channel(
        reread({r})[0], Provenance{.origin = "public_catalog",
                                   .provider = "iptv-org",
                                   .source_id = "cnn.us",
                                   .metadata = Json::parse(R"({"quality": "720p"})")});
    EXPECT_EQ(record["metadata"], Json::parse(R"({"quality": "720p", "recovery_history": [{"at": 1}]})"));
    EXPECT_EQ(library_.active().size(), 1u);

    // No match: a new record at the end with exactly the given provenance.
    const Json added = library_.register_channel(row("new.example", "http://n", "New"),
                                                 Provenance{.origin = "manual", .metadata = Json()});
    EXPECT_EQ(added["metadata"], Json::object());
    EXPECT_EQ(library_.load()["channels"].back()["library_id"], added["library_id"]);
}

TEST_F(ChannelLibraryTest, SummaryCountsActiveRecordsByOrigin) {
    util::atomic_write_file(library_.path(), R"({"channels": [
        {"origin": "manual", "active": true}, {"origin": " ", "active": true},
        {"origin": "public_catalog", "active": false}, {"origin": "manual"}]})");
    const Json summary = library_.summary();
    EXPECT_EQ(summary.dump(), R"({"count":3,"by_origin":{"manual":2,"unknown":1}})");
}

// --- Through the application: start-up, the wrapped save and the route -------------------------

constexpr const char* kFiveRows = R"(#EXTM3U

#EXTINF:-1 tvg-id="one.example" tvg-chno="1",One
http://s/1
#EXTINF:-1 tvg-id="two.example" tvg-chno="2",Two
http://s/2
#EXTINF:-1 tvg-chno="3",Three
http://s/3
#EXTINF:-1 tvg-id="four.example" tvg-chno="4",Four
http://s/4
#EXTINF:-1 tvg-id="five.example" tvg-chno="5",Five
http://s/5
)";

Json library_file(const TestServer& server) {
    return Json::parse(read_file(server.data_path("channel-library.json")));
}

TEST(ChannelLibraryStartup, ImportsThePlaylistAndTheOlderLibrary) {
    constexpr const char* kLegacy = R"({"channels": [
        {"catalog_id": " two.example ", "source": "", "stream_count": null, "quality": "720p",
         "categories": ["news"], "feed": "SD"},
        {"catalog_id": "four.example", "source": "other-catalog", "stream_count": 3, "label": "Geo-blocked"},
        {"catalog_id": "missing.example", "quality": "1080p"},
        {"quality": "no id"}, "not an object"]})";
    TestServerOptions options;
    options.seed_data_dir = [](const std::filesystem::path& dir) {
        write_file(dir / "current.m3u", kFiveRows);
        write_file(dir / "managed-channel-library.json", kLegacy);
    };
    TestServer server(options);
    const Json library = library_file(server);
    ASSERT_EQ(library["channels"].size(), 5u);
    for (const Json& record : library["channels"]) EXPECT_EQ(record["active"], true);

    const Json& two = *find_by(library, "tvg_id", "two.example");
    EXPECT_EQ(two["origin"], "public_catalog");
    EXPECT_EQ(two["provider"], "iptv-org");
    EXPECT_EQ(two["source_id"], "two.example");
    EXPECT_EQ(two["metadata"],
              Json::parse(R"({"stream_count": null, "quality": "720p", "label": "", "country": "",
        "categories": ["news"], "referrer": "", "user_agent": "", "feed": "SD"})"));
    const Json& four = *find_by(library, "tvg_id", "four.example");
    EXPECT_EQ(four["provider"], "other-catalog");
    EXPECT_EQ(four["metadata"]["stream_count"], 3);
    EXPECT_EQ(four["metadata"]["categories"], Json::array());
    for (const char* plain : {"one.example", "five.example"}) {
        EXPECT_EQ((*find_by(library, "tvg_id", plain))["origin"], "imported_playlist") << plain;
    }
    EXPECT_EQ((*find_by(library, "name", "Three"))["origin"], "imported_playlist");
    EXPECT_EQ(read_file(server.data_path("managed-channel-library.json")), kLegacy);
}

TEST(ChannelLibraryStartup, NoPlaylistWritesNoLibrary) {
    TestServer server;
    EXPECT_FALSE(std::filesystem::exists(server.data_path("channel-library.json")));
    EXPECT_TRUE(server.core().runtime.filled(app::channels::kChannelLibraryRuntime));
}

TEST(ChannelLibrarySave, NewRowsOfASaveGetTheirOrigin) {
    TestServer server;
    auto& save = server.core().operation(app::kSaveChannels);
    struct Step {
        std::vector<PlaylistChannel> rows;
        std::vector<std::string> origins;  // of the active records, in row order
    };
    const PlaylistChannel a = row("a.example", "http://a", "A");
    const PlaylistChannel b = row("b.example", "http://b", "B");
    const PlaylistChannel c = row("c.example", "http://c", "C");
    const Step steps[] = {
        {{a}, {"manual"}},                                                  // one new row: a hand edit
        {{a, b, c}, {"manual", "imported_playlist", "imported_playlist"}},  // fresh ids make three "new" keys
        {{a, b, c, row("d.example", "http://d", "D")},                      // matched records keep theirs
         {"manual", "imported_playlist", "imported_playlist", "imported_playlist"}},
    };
    for (const Step& step : steps) {
        save(reread(step.rows), app::BackupPolicy::kBackUpFirst);
        std::vector<std::string> origins;
        for (const Json& record :
             server.core().runtime.get(app::channels::kChannelLibraryRuntime)->active()) {
            origins.push_back(record["origin"]);
        }
        EXPECT_EQ(origins, step.origins) << step.rows.size();
    }
    // The core save still ran: the playlist holds the rows and the old file was backed up.
    EXPECT_EQ(server.core().load_current().size(), 4u);
    EXPECT_FALSE(std::filesystem::is_empty(server.data_path("backups")));
}

// Saves from many threads at once: whoever holds the playlist lock always finds the library
// describing the playlist on disk, because a save and its reconcile form one step.
TEST(ChannelLibrarySave, ConcurrentSavesLeaveLibraryAndPlaylistInStep) {
    TestServer server;
    app::AppModule& core = server.core();
    auto& save = core.operation(app::kSaveChannels);
    const auto& library = *core.runtime.get(app::channels::kChannelLibraryRuntime);
    auto in_step = [&] {
        std::vector<std::pair<std::string, std::string>> playlist, active;
        for (const PlaylistChannel& r : core.load_current()) playlist.emplace_back(r.tvg_id, r.url);
        for (const Json& record : library.active())
            active.emplace_back(record["tvg_id"], record["stream_url"]);
        return active == playlist;
    };
    std::atomic<int> out_of_step = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                std::vector<PlaylistChannel> rows;
                for (int i = 0; i <= (t + round) % 4; ++i) {
                    rows.push_back(row("t" + std::to_string(t) + "-" + std::to_string(i) + ".example",
                                       "http://s/" + std::to_string(round), "T" + std::to_string(t)));
                }
                save(rows, app::BackupPolicy::kNoBackup);
                auto lock = core.lock_playlist();
                if (!in_step()) ++out_of_step;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(out_of_step.load(), 0);
    EXPECT_TRUE(in_step());
}

TEST(ChannelLibraryRoute, ListsTheActiveRecordsForTheAdministrator) {
    TestServerOptions options;
    options.seed_data_dir = [](const std::filesystem::path& dir) {
        write_file(dir / "current.m3u", kFiveRows);
    };
    TestServer server(options);
    server.create_account("admin", "password123");
    TestBrowser browser(server);

    auto refused = browser.get("/api/channels/library");
    EXPECT_EQ(refused.status, 302);
    EXPECT_NE(refused.header("Location").value_or("").find("/login"), std::string::npos);

    browser.sign_in("admin", "password123");
    // One row gone in a later save: its record stays in the file but leaves the reply.
    auto rows = server.core().load_current();
    rows.pop_back();
    server.core().operation(app::kSaveChannels)(rows, app::BackupPolicy::kBackUpFirst);

    auto response = browser.get("/api/channels/library");
    ASSERT_EQ(response.status, 200) << response.body;
    const Json reply = Json::parse(response.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["version"], 1);
    EXPECT_EQ(reply["count"], 4);
    EXPECT_EQ(reply["channels"].size(), 4u);
    EXPECT_EQ(reply["by_origin"], Json::parse(R"({"imported_playlist": 4})"));
    EXPECT_EQ(reply["playlist_url"], "/channels.m3u");
    // Three has no guide id, so its row found no record of its own and got a new one.
    EXPECT_EQ(library_file(server)["channels"].size(), 6u);
}

}  // namespace
}  // namespace halvorn::testing
