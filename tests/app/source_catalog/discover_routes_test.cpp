// Channel discovery over HTTP: the search pages, adding and removing catalogue channels in the
// playlist with their provenance in the channel library, and the refusals.

#include <gtest/gtest.h>

#include "app/channels/channel_library.hpp"
#include "fake_catalog.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

using util::Json;

// 130 channels: "Chan000.us" .. "Chan129.us", one stream each; the first ten are news.
Json numbered_channels(int count) {
    Json channels = Json::array();
    for (int i = 0; i < count; ++i) {
        // "%03d" pads the number to three digits, so no id is part of another: a search for
        // "chan001" finds Chan001.us alone, where unpadded ids would let "chan1" match Chan10 and
        // Chan100 as well.
        char id[32];
        std::snprintf(id, sizeof id, "Chan%03d.us", i);
        channels.push_back({{"id", id},
                            {"name", std::string("Channel ") + id},
                            {"country", "US"},
                            {"categories", {i < 10 ? "news" : "general"}}});
    }
    return channels;
}

Json streams_for(const Json& channels) {
    Json streams = Json::array();
    for (const Json& channel : channels) {
        streams.push_back({{"channel", channel["id"]},
                           {"url", "http://stream/" + channel["id"].get<std::string>()},
                           {"quality", "720p"}});
    }
    return streams;
}

// Each test gets a new fixture, and with it a new fake catalogue whose request counts start at
// zero. The constructor fills the catalogue, SetUp signs the browser in, and the helpers then act
// as that user over HTTP or look straight into the server's data directory and channel library.
class DiscoverRoutesTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the server already holds the catalogue's address while
    // the catalogue is still empty. That works because the server fetches nothing until a request
    // needs the catalogue. The 130 numbered channels and the three below make the 133 that the
    // paging test counts.
    DiscoverRoutesTest() {
        Json channels = numbered_channels(130);
        // The lower-case country checks that countries are normalised: a search for "us" must
        // count this channel too, 130 + 1 = 131. Its "news" category likewise brings the news
        // total to 10 + 1 = 11.
        channels.push_back({{"id", "CNN.us"},
                            {"name", "CNN"},
                            {"network", "Warner"},
                            {"country", "us"},
                            {"categories", {"news", "general"}}});
        // Has no categories, so adding it shows the fallback group "Public".
        channels.push_back({{"id", "Quiet.se"}, {"name", "Quiet"}, {"country", "SE"}});
        channels.push_back({{"id", "Folder/Sub.fr"}, {"name", "Slashed"}, {"country", "FR"}});
        catalog_.set_channels(channels);
        catalog_.set_streams(streams_for(channels));
        catalog_.set_logos(Json::parse(R"([{"channel": "CNN.us", "url": "https://logo/cnn.png"}])"));
    }
    // The account has to exist before the browser can sign in with it.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // Static because it runs in the initialiser of server_, before the fixture is complete; it
    // needs nothing but the catalogue it is given. The address is passed on with a slash at its
    // end, so every fetch in these tests also checks that a base URL written that way works.
    static TestServerOptions options_for(const FakeCatalog& catalog) {
        TestServerOptions options;
        options.environment["HALVORN_CATALOG_URL"] = catalog.base_url() + "/";
        return options;
    }

    // A wrong status is recorded with the body and the test goes on. The parse is told not to
    // throw, so a body that is not JSON comes back as a discarded value and fails the caller's
    // comparisons instead of ending the test with an exception.
    Json get_json(const std::string& path, int status = 200) {
        auto response = browser_.get(path);
        EXPECT_EQ(response.status, status) << path << " " << response.body;
        return Json::parse(response.body, nullptr, false);
    }
    // Sends a request with the signed-in browser's session. The token is read from the browser at
    // each call; with_token = false leaves just that header out, so a refusal can be put down to
    // the missing token and not to a missing login.
    web::ClientResponse send(const std::string& method, const std::string& path, bool with_token = true) {
        web::ClientRequest request;
        request.method = method;
        request.url = path;
        request.headers.emplace_back("X-Requested-With", "XMLHttpRequest");
        if (with_token) request.headers.emplace_back("X-CSRF-Token", browser_.csrf_token());
        return browser_.send(request);
    }
    // The changing counterpart of get_json: goes through send with the token, records a wrong
    // status and returns the parsed body.
    Json call(const std::string& method, const std::string& path, int status) {
        auto response = send(method, path);
        EXPECT_EQ(response.status, status) << method << " " << path << " " << response.body;
        return Json::parse(response.body, nullptr, false);
    }
    // Writes the playlist file directly, past the server's save operation. A test that needs
    // library records for the seeded rows therefore runs kSaveChannels on them afterwards.
    void seed_playlist(const std::string& m3u) {
        util::atomic_write_file(server_.data_path("current.m3u"), m3u);
    }
    // This is the running server's own library object, so a test sees the records as the routes
    // left them. The reference is valid as long as server_ lives.
    const app::channels::ChannelLibrary& library() {
        return *server_.core().runtime.get(app::channels::kChannelLibraryRuntime);
    }
    // Returns a copy of the first active record whose tvg_id is exactly the given one, or nothing.
    // Removed channels are expected to give nothing here.
    std::optional<Json> record_for(std::string_view tvg_id) {
        for (const Json& record : library().active()) {
            if (record["tvg_id"] == tvg_id) return record;
        }
        return std::nullopt;
    }

    // The order of these three matters, since members are built from top to bottom: the server's
    // options need the catalogue's address, and the browser needs the server. Destruction runs the
    // other way, so the catalogue outlives the server that calls it.
    FakeCatalog catalog_;
    TestServer server_{options_for(catalog_)};
    TestBrowser browser_{server_};
};

TEST_F(DiscoverRoutesTest, PagesTheSearchResults) {
    struct Case {
        std::string query;
        int page, page_size, total, count, start, end, total_pages;
        std::string first_id;
    };
    // A page size is kept within 12 to 120, so 5 becomes 12 and 500 becomes 120, while 0 and text
    // fall back to 60. A page past the end becomes the last one: 131 matches at 60 a page make 3
    // pages, so page 999 shows rows 121 to 131, which is 11. No match at all still reports one
    // page, with start and end at 0.
    const Case cases[] = {
        {"", 1, 60, 133, 60, 1, 60, 3, "Chan000.us"},
        {"page=0", 1, 60, 133, 60, 1, 60, 3, "Chan000.us"},
        {"page=-4", 1, 60, 133, 60, 1, 60, 3, "Chan000.us"},
        {"page=2", 2, 60, 133, 60, 61, 120, 3, "Chan060.us"},
        {"page=999&country=us", 3, 60, 131, 11, 121, 131, 3, "Chan120.us"},
        {"page=999&q=chan", 3, 60, 130, 10, 121, 130, 3, "Chan120.us"},
        {"page_size=5", 1, 12, 133, 12, 1, 12, 12, "Chan000.us"},
        {"page_size=500", 1, 120, 133, 120, 1, 120, 2, "Chan000.us"},
        {"page_size=abc&page=x", 1, 60, 133, 60, 1, 60, 3, "Chan000.us"},
        {"page_size=0", 1, 60, 133, 60, 1, 60, 3, "Chan000.us"},
        {"category=news&page_size=12&page=2", 1, 12, 11, 11, 1, 11, 1, "Chan000.us"},
        {"q=cnn", 1, 60, 1, 1, 1, 1, 1, "CNN.us"},
        {"q=nothing+at+all", 1, 60, 0, 0, 0, 0, 1, ""},
    };
    for (const Case& c : cases) {
        const Json reply = get_json("/api/channels/discover?" + c.query);
        EXPECT_EQ(reply["ok"], true) << c.query;
        EXPECT_EQ(reply["provider"], "iptv-org") << c.query;
        EXPECT_EQ(reply["page"], c.page) << c.query;
        EXPECT_EQ(reply["page_size"], c.page_size) << c.query;
        EXPECT_EQ(reply["total"], c.total) << c.query;
        EXPECT_EQ(reply["count"], c.count) << c.query;
        EXPECT_EQ(reply["results"].size(), static_cast<std::size_t>(c.count)) << c.query;
        EXPECT_EQ(reply["start"], c.start) << c.query;
        EXPECT_EQ(reply["end"], c.end) << c.query;
        EXPECT_EQ(reply["total_pages"], c.total_pages) << c.query;
        // No playlist exists in this test, so nothing can count as selected.
        EXPECT_EQ(reply["selected_count"], 0) << c.query;
        // The case without matches has no first result, and indexing an empty constant array is
        // undefined.
        if (!c.first_id.empty()) {
            EXPECT_EQ(reply["results"][0]["id"], c.first_id) << c.query;
            EXPECT_EQ(reply["results"][0]["selected"], false) << c.query;
        }
    }
    // One fetch for all of it: the cache answers the rest.
    EXPECT_EQ(catalog_.requests_for("channels"), 1u);
}

TEST_F(DiscoverRoutesTest, OnlyAnExactRefreshWordForcesARefresh) {
    // This first request fills the cache and accounts for one fetch, the base for the counts
    // below.
    get_json("/api/channels/discover");
    // The counts are running totals, so the order of the cases matters. The first three words are
    // answered from the cache and leave the total at 1; each of the last three adds one fetch.
    // "TRUE" is among the refused words because the comparison respects case.
    const std::pair<const char*, std::size_t> cases[] = {
        {"refresh=TRUE", 1}, {"refresh=0", 1},   {"refresh=on", 1},
        {"refresh=1", 2},    {"refresh=yes", 3}, {"refresh=true", 4},
    };
    for (const auto& [query, fetches] : cases) {
        get_json(std::string("/api/channels/discover?") + query);
        EXPECT_EQ(catalog_.requests_for("channels"), fetches) << query;
    }
}

TEST_F(DiscoverRoutesTest, CatalogueFailureWithoutCacheIs502) {
    // One failing resource is enough, even though the channels resource still answers. With no
    // cache written yet there is nothing to fall back on.
    catalog_.fail("streams", 500);
    const Json reply = get_json("/api/channels/discover", 502);
    EXPECT_EQ(
        reply,
        Json::parse(R"({"ok": false, "error": "Unable to refresh public channel catalog: HTTP Error 500"})"));
    // Adding needs the catalogue as well, so it fails with the same status and message, and it
    // must do so before it creates a playlist.
    const Json add = call("POST", "/api/channels/discover/CNN.us", 502);
    EXPECT_EQ(add["error"], reply["error"]);
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("current.m3u")));
}

TEST_F(DiscoverRoutesTest, AddAppendsARowWithThePublicProvenance) {
    // The highest number, 5, is neither in the last row nor alone: the last row has 1 and another
    // has the letter "A". The new row must get 5 + 1 = 6, so neither the last row nor the number
    // of rows decides.
    seed_playlist(
        "#EXTM3U\n\n#EXTINF:-1 tvg-chno=\"5\",Five\nhttp://five\n#EXTINF:-1 tvg-chno=\"A\",Letter\nhttp://a\n"
        "#EXTINF:-1 tvg-chno=\"1\",One\nhttp://one\n");
    const Json reply = call("POST", "/api/channels/discover/CNN.us", 200);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["created"], true);
    const Json& row = reply["channel"];
    // Collects the keys in the order they arrive, because that order is checked too. It is not
    // alphabetical, so Json has to keep the order of insertion.
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "tvg_id", "channel", "tvg_name", "logo", "group", "name",
                                              "url"}));
    EXPECT_EQ(row["tvg_id"], "CNN.us");
    EXPECT_EQ(row["channel"], "6");
    EXPECT_EQ(row["name"], "CNN");
    EXPECT_EQ(row["tvg_name"], "CNN");
    // The group is the first of the channel's categories, "news", with a capital letter.
    EXPECT_EQ(row["group"], "News");
    EXPECT_EQ(row["logo"], "https://logo/cnn.png");
    EXPECT_EQ(row["url"], "http://stream/CNN.us");
    EXPECT_EQ(reply["source"]["id"], "CNN.us");
    EXPECT_EQ(reply["source"]["stream_count"], 1);

    // Appended at the end, nothing re-sorted; the old file was backed up.
    const auto rows = server_.core().load_current();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "Five");
    EXPECT_EQ(rows[3].tvg_id, "CNN.us");
    EXPECT_FALSE(std::filesystem::is_empty(server_.data_path("backups")));

    const auto record = record_for("CNN.us");
    // Stops the test here if there is no record, since the lines below dereference it.
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["origin"], "public_catalog");
    EXPECT_EQ((*record)["provider"], "iptv-org");
    EXPECT_EQ((*record)["source_id"], "CNN.us");
    // The country is the normalised "US", not the "us" given upstream, and fields the stream lacks
    // are stored as empty strings and not left out.
    EXPECT_EQ((*record)["metadata"],
              Json::parse(R"({"stream_count": 1, "quality": "720p", "label": "", "country": "US",
        "categories": ["news", "general"], "network": "Warner", "referrer": "", "user_agent": ""})"));

    // The second add finds the row and adds nothing.
    const Json again = call("POST", "/api/channels/discover/CNN.us", 200);
    EXPECT_EQ(again["created"], false);
    EXPECT_EQ(server_.core().load_current().size(), 4u);

    const Json page = get_json("/api/channels/discover?q=cnn");
    EXPECT_EQ(page["results"][0]["selected"], true);
    EXPECT_EQ(page["selected_count"], 1);
    const Json managed = get_json("/api/channels/managed-library");
    EXPECT_EQ(managed["ok"], true);
    // The playlist has four rows by now, but the three seeded ones did not come from the catalogue
    // and are not counted.
    EXPECT_EQ(managed["count"], 1);
    EXPECT_EQ(managed["channels"][0]["source_id"], "CNN.us");
    EXPECT_EQ(managed["playlist_url"], "/channels.m3u");
}

TEST_F(DiscoverRoutesTest, AddNumbersAndGroupsTheNewRow) {
    struct Case {
        std::string playlist;
        std::string id;
        std::string channel;
        std::string group;
    };
    // The new number is the highest one plus 1, and negative numbers take part: -3 gives -2.
    // Without a playlist, or with no number in it, as with "x", counting starts at 1. Chan000 is
    // one of the ten news channels and Chan050 is a general one, hence their groups.
    const Case cases[] = {
        {"", "Quiet.se", "1", "Public"},
        {"#EXTM3U\n\n#EXTINF:-1 tvg-chno=\"-3\",Minus\nhttp://m\n", "Chan000.us", "-2", "News"},
        {"#EXTM3U\n\n#EXTINF:-1 tvg-chno=\"x\",X\nhttp://x\n", "Chan050.us", "1", "General"},
    };
    for (const Case& c : cases) {
        // Each case starts from its own playlist; rows left by the case before would change the
        // number. Removing a file that does not exist is no error, so the first case passes
        // through here too.
        std::filesystem::remove(server_.data_path("current.m3u"));
        if (!c.playlist.empty()) seed_playlist(c.playlist);
        const Json reply = call("POST", "/api/channels/discover/" + c.id, 200);
        EXPECT_EQ(reply["channel"]["channel"], c.channel) << c.id;
        EXPECT_EQ(reply["channel"]["group"], c.group) << c.id;
    }
    // An id with a slash is the rest of the path.
    const Json slashed = call("POST", "/api/channels/discover/Folder/Sub.fr", 200);
    EXPECT_EQ(slashed["channel"]["tvg_id"], "Folder/Sub.fr");
}

TEST_F(DiscoverRoutesTest, AddingAnIdAlreadyInThePlaylistMarksThatRow) {
    // The spaces around the id are deliberate: the row must still be recognised as CNN.us, or the
    // add would append a second one.
    seed_playlist("#EXTM3U\n\n#EXTINF:-1 tvg-id=\" CNN.us \" tvg-chno=\"7\",My CNN\nhttp://my-own-cnn\n");
    // Saving the rows unchanged gives this one a library record of origin "manual", the state the
    // add below has to change.
    server_.core().operation(app::kSaveChannels)(server_.core().load_current(), app::BackupPolicy::kNoBackup);
    ASSERT_EQ((*record_for("CNN.us"))["origin"], "manual");
    // Taken after the save, which may itself rewrite the file, so the later comparison shows what
    // the add alone does.
    const std::string before = read_file(server_.data_path("current.m3u"));

    const Json reply = call("POST", "/api/channels/discover/CNN.us", 200);
    EXPECT_EQ(reply["created"], false);
    EXPECT_EQ(reply["channel"]["name"], "My CNN");
    EXPECT_EQ(reply["channel"]["url"], "http://my-own-cnn");
    EXPECT_EQ(read_file(server_.data_path("current.m3u")), before);
    const auto record = record_for("CNN.us");
    // Only the provenance changes. The user's own address stays in the record, and the record is
    // updated in place, so the library still holds one.
    EXPECT_EQ((*record)["origin"], "public_catalog");
    EXPECT_EQ((*record)["stream_url"], "http://my-own-cnn");
    EXPECT_EQ(library().active().size(), 1u);
}

TEST_F(DiscoverRoutesTest, AddRefusals) {
    // An item without a stream can only come from a cache written by someone else.
    write_file(server_.data_path("source-catalog-cache.json"),
               Json{{"updated_at", 4102444800LL},
                    {"items", {{{"id", "NoStream.us"}, {"name", "X"}, {"stream_url", ""}}}}}
                   .dump());
    struct Case {
        std::string id;
        int status;
        std::string error;
    };
    // The cache written above holds NoStream.us alone. The other two ids are not found and give
    // 404, while an entry that is found but has an empty stream address gives 409.
    const Case cases[] = {
        {"Unknown.us", 404, "Channel was not found in the public catalog."},
        {"cnn.us", 404, "Channel was not found in the public catalog."},
        {"NoStream.us", 409, "This channel does not currently have a usable stream."},
    };
    for (const Case& c : cases) {
        const Json reply = call("POST", "/api/channels/discover/" + c.id, c.status);
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}})) << c.id;
    }
    // A refused add must not leave an empty playlist behind.
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("current.m3u")));

    // Without the CSRF token, and without signing in.
    EXPECT_EQ(send("POST", "/api/channels/discover/CNN.us", false).status, 400);
    // CNN.us is not in the cache of this test, so a 400 in place of a 404 shows that the token is
    // checked before the channel is looked up.
    EXPECT_EQ(send("DELETE", "/api/channels/discover/CNN.us", false).status, 400);
    // A second browser that never signs in. The JSON routes send it to the login page with a
    // redirect just as the HTML page does.
    TestBrowser stranger(server_);
    for (const char* path : {"/discover", "/api/channels/discover", "/api/channels/managed-library"}) {
        auto response = stranger.get(path);
        EXPECT_EQ(response.status, 302) << path;
        EXPECT_NE(response.header("Location").value_or("").find("/login"), std::string::npos) << path;
    }
    // The cache's time stamp lies far in the future, so it counts as fresh, and not even an
    // unknown id starts a fetch.
    EXPECT_EQ(catalog_.requests_for("channels"), 0u);
}

TEST_F(DiscoverRoutesTest, RemoveTakesOutEveryRowOfThatId) {
    seed_playlist("#EXTM3U\n\n#EXTINF:-1 tvg-id=\"Hand.us\" tvg-chno=\"1\",Hand made\nhttp://hand\n");
    // Gives the hand-made row its library record, so the refusal below concerns a channel that is
    // in the playlist and known, but not public.
    server_.core().operation(app::kSaveChannels)(server_.core().load_current(), app::BackupPolicy::kNoBackup);
    call("POST", "/api/channels/discover/Chan001.us", 200);
    // A second row of the same id, added by hand later.
    auto rows = server_.core().load_current();
    // The copy differs from the added row in number, name and address. The id is all they share,
    // so removal has to go by the id.
    rows.push_back({.tvg_id = "Chan001.us", .channel = "9", .name = "Copy", .url = "http://copy"});
    server_.core().operation(app::kSaveChannels)(rows, app::BackupPolicy::kNoBackup);

    // A hand-made row's id is no public channel; nothing changes.
    const std::string before = read_file(server_.data_path("current.m3u"));
    EXPECT_EQ(
        call("DELETE", "/api/channels/discover/Hand.us", 404),
        Json::parse(R"({"ok": false, "error": "That channel is not part of the public discovery lineup."})"));
    EXPECT_EQ(read_file(server_.data_path("current.m3u")), before);

    const Json reply = call("DELETE", "/api/channels/discover/Chan001.us", 200);
    EXPECT_EQ(reply, Json::parse(R"({"ok": true, "removed": "Chan001.us"})"));
    const auto left = server_.core().load_current();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].tvg_id, "Hand.us");
    // The record must go along with the rows; otherwise the library would list a channel that the
    // playlist no longer has.
    EXPECT_FALSE(record_for("Chan001.us"));
    EXPECT_EQ(get_json("/api/channels/discover?q=chan001")["results"][0]["selected"], false);
    // Hand.us is still in the playlist, but this list counts public channels alone.
    EXPECT_EQ(get_json("/api/channels/managed-library")["count"], 0);
    // A repeated removal finds nothing and is refused with 404, not reported as a success.
    EXPECT_EQ(call("DELETE", "/api/channels/discover/Chan001.us", 404)["ok"], false);
}

TEST_F(DiscoverRoutesTest, ServesTheDiscoveryPage) {
    auto page = browser_.get("/discover?onboarding=1");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.header("Content-Type").value_or("").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("<h1>Discover channels</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("/api/channels/discover"), std::string::npos);
    // The page has to carry the token, because adding and removing are refused with 400 without
    // it.
    EXPECT_NE(page.body.find("name=\"halvorn-csrf-token\""), std::string::npos);
    // The main navigation leads there.
    auto channels = browser_.get("/channels");
    ASSERT_EQ(channels.status, 200);
    EXPECT_NE(channels.body.find("<a href=\"/discover\">Discover</a>"), std::string::npos);
}

}  // namespace
}  // namespace halvorn::testing
