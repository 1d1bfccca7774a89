// The public catalogue: the join of channels, streams and logos, the stream choice, the six-hour
// cache with its fallback, search and lookup, against a fake catalogue on a loopback port.

#include "source_catalog/source_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_catalog.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using source_catalog::CatalogQuery;
using source_catalog::SourceCatalogError;
using source_catalog::SourceCatalogService;
using util::Json;

// Each channel shows one rule of the join; the comment says what the catalogue makes of it.
const Json kChannels = Json::parse(R"([
  {"id": "Alpha.us", "name": "Alpha News", "network": "Alpha Group", "country": "us",
   "categories": ["news", "", "general"], "is_nsfw": false, "closed": null},
  {"id": "Bravo.uk", "name": "Bravo", "country": "UK"},
  {"id": "Charlie.fr", "name": "Charlie", "country": "FR"},
  {"id": "Delta.de", "name": "Delta", "closed": "2023-01-01"},
  {"id": "Echo.de", "name": "Echo", "closed": null},
  {"id": "Foxtrot.it", "name": "Foxtrot", "is_nsfw": true},
  {"id": "Golf.it", "name": "Golf", "is_nsfw": 0, "closed": ""},
  {"id": "Hotel.es", "name": "Hotel", "categories": ["movies"]},
  {"id": " India.pt ", "name": "", "country": " pt "},
  {"id": "", "name": "No id"},
  5, "text", null
])");
// Bravo drops out because both its streams need a referrer or a user agent, whereas Golf's blank
// values count as none. Delta is closed, Foxtrot is not for general viewing and Charlie has no
// stream here, so they drop out too. Hotel has an entry without address, a "4K" one and two equal
// 720p ones to settle the choice. An unknown channel, a null channel and an entry that is no
// object must be passed over without an error.
const Json kStreams = Json::parse(R"([
  {"channel": "Alpha.us", "url": "http://s/alpha-1080-labelled", "quality": "1080p", "label": "Geo-blocked"},
  {"channel": "Alpha.us", "url": "http://s/alpha-720", "quality": "720p", "label": null},
  {"channel": "Bravo.uk", "url": "http://s/bravo-ref", "referrer": "http://site", "quality": "1080p"},
  {"channel": "Bravo.uk", "url": "http://s/bravo-ua", "user_agent": "Box/1.0"},
  {"channel": "Delta.de", "url": "http://s/delta"},
  {"channel": "Echo.de", "url": "http://s/echo"},
  {"channel": "Foxtrot.it", "url": "http://s/foxtrot"},
  {"channel": "Golf.it", "url": "http://s/golf", "referrer": " ", "user_agent": ""},
  {"channel": "Hotel.es", "url": "", "quality": "2160p"},
  {"channel": "Hotel.es", "url": "http://s/hotel-4k", "quality": "4K"},
  {"channel": "Hotel.es", "url": "http://s/hotel-720-first", "quality": "720p"},
  {"channel": "Hotel.es", "url": "http://s/hotel-720-second", "quality": "720p"},
  {"channel": "India.pt", "url": " http://s/india "},
  {"channel": "Zulu.zz", "url": "http://s/unknown-channel"},
  {"channel": null, "url": "http://s/no-channel"},
  7
])");
// For India the first entry has no address and is skipped; the second has a space before its id,
// which must be trimmed to match, and wins over the third because it comes first.
const Json kLogos = Json::parse(R"([
  {"channel": "India.pt", "url": ""},
  {"channel": " India.pt", "url": "http://logo/india-1"},
  {"channel": "India.pt", "url": "http://logo/india-2"},
  {"channel": "Alpha.us", "url": "http://logo/alpha"}
])");

// Keeps the order of the items, so comparing the result checks the order of the catalogue as well
// as its content.
std::vector<std::string> ids_of(const std::vector<Json>& items) {
    std::vector<std::string> ids;
    for (const Json& item : items) ids.push_back(item["id"]);
    return ids;
}

// Whole seconds of the system clock, the unit of updated_at in the cache file. A steady clock
// would not do, as its values mean nothing outside the running system.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(SourceCatalogJoin, KeepsChannelsWithAUsableStreamAndChoosesIt) {
    auto catalog = source_catalog::build_catalog(kChannels.dump(), kStreams.dump(), kLogos.dump(), 42);
    // Five channels are left, in upstream order. Golf stays although it has is_nsfw 0 and closed
    // "", since both count as not set, just like Echo's null.
    EXPECT_EQ(ids_of(catalog->items),
              (std::vector<std::string>{"Alpha.us", "Echo.de", "Golf.it", "Hotel.es", "India.pt"}));

    // An unlabelled 720p stream wins over a labelled 1080p one; the item has exactly these keys.
    EXPECT_EQ(
        catalog->items[0].dump(),
        R"({"id":"Alpha.us","name":"Alpha News","network":"Alpha Group","country":"US",)"
        R"("categories":["news","general"],"logo":"http://logo/alpha","stream_url":"http://s/alpha-720",)"
        R"("stream_count":2,"quality":"720p","label":"","referrer":"","user_agent":"","source":"iptv-org"})");
    // 4K ranks 4, below 720p; equal ranks keep upstream order; the stream without address still counts.
    const Json& hotel = catalog->items[3];
    // The 2160p entry would rank highest, but it has no address and cannot be chosen. Of the
    // remaining ranks 4, 720 and 720 the first 720 wins.
    EXPECT_EQ(hotel["stream_url"], "http://s/hotel-720-first");
    EXPECT_EQ(hotel["stream_count"], 4);
    // Trimmed id, the id as name when there is none, the first logo with an address.
    const Json& india = catalog->items[4];
    EXPECT_EQ(india["name"], "India.pt");
    EXPECT_EQ(india["country"], "PT");
    EXPECT_EQ(india["stream_url"], "http://s/india");
    EXPECT_EQ(india["logo"], "http://logo/india-1");
    // A channel without categories gets an empty array, not null, so readers can loop over it
    // without a check.
    EXPECT_EQ(india["categories"], Json::array());

    // Without logos every item still comes, with no logo.
    auto bare = source_catalog::build_catalog(kChannels.dump(), kStreams.dump(), std::nullopt, 42);
    // The size is asserted first because the loop below would pass on an empty list without
    // checking anything.
    ASSERT_EQ(bare->items.size(), 5u);
    for (const Json& item : bare->items) EXPECT_EQ(item["logo"], "");
}

TEST(SourceCatalogJoin, QualityRankReadsTheDigits) {
    // All digits are joined into one number, wherever they stand: "1080p60" reads as 108060 and so
    // ranks above "1080p". Text without digits ranks 0. A number too large for the type becomes
    // its highest value and does not wrap round to a small one.
    const std::pair<const char*, unsigned long long> cases[] = {
        {"1080p", 1080},
        {"720p", 720},
        {"4K", 4},
        {"", 0},
        {"HD", 0},
        {"1080p60", 108060},
        {"99999999999999999999999", ~0ULL},
    };
    for (const auto& [text, rank] : cases) EXPECT_EQ(source_catalog::quality_rank(text), rank) << text;
}

TEST(SourceCatalogJoin, RefusesWhatIsNoArrayOfRecords) {
    struct Case {
        std::string channels;
        std::string message;
    };
    // Two kinds of refusal with different messages: the first two texts are valid JSON but not an
    // array, the last two cannot be parsed at all. The messages are compared by their beginning,
    // since details of the parse error follow the second one.
    const Case cases[] = {
        {"{\"channels\": []}", "Public channel catalog returned an unexpected response."},
        {"\"text\"", "Public channel catalog returned an unexpected response."},
        {"[{\"id\": \"a\"", "Unable to refresh public channel catalog: "},
        {"<html>", "Unable to refresh public channel catalog: "},
    };
    for (const Case& c : cases) {
        try {
            // The streams are a valid empty array, so the channels text is what causes the error.
            source_catalog::build_catalog(c.channels, "[]", std::nullopt, 0);
            // Reached when nothing was thrown. It records a failure without throwing, so the
            // remaining cases still run.
            ADD_FAILURE() << c.channels;
        } catch (const SourceCatalogError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message))
                << c.channels << ": " << error.what();
        }
    }
    // Invalid UTF-8 is repaired, not refused.
    auto repaired =
        source_catalog::build_catalog("[{\"id\": \"a\", \"name\": \"A\xff\"}]",
                                      "[{\"channel\": \"a\", \"url\": \"http://a\"}]", std::nullopt, 0);
    // The lone byte FF is no valid UTF-8 and becomes the replacement character U+FFFD, written
    // here as its three bytes.
    EXPECT_EQ(repaired->items.at(0)["name"], "A\xEF\xBF\xBD");
}

TEST(SourceCatalogService, TimeOutIsClamped) {
    // The limits are 3 and 60 seconds: 1 becomes 3 and 61 becomes 60. Zero is treated like a
    // missing value and gives the default of 20; it is not raised to 3.
    const std::pair<std::optional<int>, int> cases[] = {{std::nullopt, 20}, {0, 20}, {1, 3}, {3, 3},
                                                        {45, 45},           {61, 60}};
    for (const auto& [given, used] : cases) {
        EXPECT_EQ(SourceCatalogService("/nonexistent", "http://x", given).timeout_seconds(), used);
    }
}

// Holds a fake catalogue with the sample resources and a temporary directory for the cache. The
// tests count the catalogue's requests to tell an answer from the cache from one that was fetched.
class SourceCatalogServiceTest : public ::testing::Test {
  protected:
    // ResourceFailures also calls this between its cases to undo the failure it has set, so it
    // must restore all three resources.
    void SetUp() override {
        catalog_.set_channels(kChannels);
        catalog_.set_streams(kStreams);
        catalog_.set_logos(kLogos);
    }
    // Builds a new service over the same directory at every call. What one call leaves for the
    // next therefore passes through the cache file, not through the object. The fixture does not
    // create the "data" directory, so the first refresh has to. Three seconds is the shortest
    // time-out the service accepts.
    SourceCatalogService service() const {
        return SourceCatalogService(dir_.path() / "data", catalog_.base_url(), 3);
    }
    // Has to match the path the service uses, as tests read, replace and remove the file behind
    // its back.
    std::filesystem::path cache() const { return dir_.path() / "data" / "source-catalog-cache.json"; }
    // A cache written `age` seconds ago holding one item.
    void write_cache(long long age) const {
        Json item = {{"id", "Cached.us"}, {"name", "Cached"}, {"stream_url", "http://cached"}};
        // The time stamp is moved back by age: write_cache(60) gives a cache one minute old, well
        // within the six hours.
        write_file(cache(), Json{{"updated_at", now_seconds() - age}, {"items", {item}}}.dump());
    }

    TempDir dir_;
    FakeCatalog catalog_;
};

TEST_F(SourceCatalogServiceTest, RefreshFetchesTheResourcesAndWritesTheCache) {
    // Taken before the refresh, so the stored time can be checked without knowing it exactly. Both
    // are whole seconds and may be equal, hence the comparison with "greater or equal" below.
    const long long before = now_seconds();
    auto items = service().refresh();
    EXPECT_EQ(items->items.size(), 5u);
    // One request each for channels, streams and logos.
    EXPECT_EQ(catalog_.request_count(), 3u);
    for (const RecordedRequest& request : catalog_.requests()) {
        EXPECT_EQ(request.header("Accept").value_or(""), "application/json");
        EXPECT_EQ(request.header("User-Agent").value_or(""), "Halvorn-Guide/1.0-source-discovery");
    }
    const std::string text = read_file(cache());
    // The time stamp comes first and the whole file is a single line, so this also fixes the order
    // of the keys and the compact form.
    EXPECT_TRUE(text.starts_with("{\"updated_at\":")) << text.substr(0, 40);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const Json stored = Json::parse(text);
    EXPECT_GE(stored["updated_at"].get<long long>(), before);
    EXPECT_EQ(stored["items"].size(), 5u);
    EXPECT_EQ(stored["items"][0], items->items[0]);
    // A successful write must leave no temporary file beside the cache.
    EXPECT_FALSE(std::filesystem::exists(cache().string() + ".tmp"));

    // Non-ASCII is stored as \u escapes.
    catalog_.set_channels(Json::parse(R"([{"id": "T.fr", "name": "Télé"}])"));
    catalog_.set_streams(Json::parse(R"([{"channel": "T.fr", "url": "http://t"}])"));
    // The cache is only moments old here, but refresh() fetches regardless of its age, so the new
    // channel gets in.
    service().refresh();
    // The raw string keeps the backslashes, so this looks for the six characters of each escape
    // and not for the letter é.
    EXPECT_NE(read_file(cache()).find(R"(T\u00e9l\u00e9)"), std::string::npos);
}

TEST_F(SourceCatalogServiceTest, CacheIsUsedForSixHoursAndAsFallback) {
    struct Case {
        const char* name;
        std::optional<long long> cache_age;  // none: no cache file
        bool network_up;
        bool force;
        std::size_t requests;
        std::optional<std::string> first_id;  // none: the call fails
    };
    // The number of requests shows how far a refresh got: a complete one makes 3, while a failure
    // at channels, the first resource, stops after 1. Forcing skips the age check but not the
    // fallback, so with the network down even a forced call is answered from the cache. With
    // neither cache nor network the call fails.
    const Case cases[] = {
        {"five hours old", 5 * 3600, true, false, 0, "Cached.us"},
        {"seven hours old, network up", 7 * 3600, true, false, 3, "Alpha.us"},
        {"seven hours old, network down", 7 * 3600, false, false, 1, "Cached.us"},
        {"fresh but forced", 60, true, true, 3, "Alpha.us"},
        {"fresh, forced, network down", 60, false, true, 1, "Cached.us"},
        {"no cache, network down", std::nullopt, false, false, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // Directory and catalogue are new for each case and hide the fixture's, so neither a cache
        // nor a request count carries over.
        TempDir dir;
        FakeCatalog catalog;
        catalog.set_channels(kChannels);
        catalog.set_streams(kStreams);
        if (!c.network_up) catalog.fail("channels");
        SourceCatalogService service(dir.path(), catalog.base_url(), 3);
        const auto cache = dir.path() / "source-catalog-cache.json";
        if (c.cache_age) {
            Json item = {{"id", "Cached.us"}, {"name", "Cached"}, {"stream_url", "http://cached"}};
            write_file(cache, Json{{"updated_at", now_seconds() - *c.cache_age}, {"items", {item}}}.dump());
        }
        // Kept to compare after the call, which must not touch the file if the fetch fails.
        const std::string cache_before = c.cache_age ? read_file(cache) : "";
        try {
            auto items = service.items(c.force);
            // Getting here means that items were returned, which is wrong for the case that
            // expects an error.
            ASSERT_TRUE(c.first_id.has_value()) << c.name;
            EXPECT_EQ(items->items.at(0)["id"], *c.first_id) << c.name;
        } catch (const SourceCatalogError& error) {
            EXPECT_FALSE(c.first_id.has_value()) << c.name;
            EXPECT_EQ(std::string(error.what()), "Unable to refresh public channel catalog: HTTP Error 503")
                << c.name;
        }
        EXPECT_EQ(catalog.request_count(), c.requests) << c.name;
        // A fallback leaves the old file as it is, byte for byte. With a new time stamp the stale
        // items would pass as fresh for another six hours and put off the next attempt.
        if (!c.network_up && c.cache_age) {
            EXPECT_EQ(read_file(cache), cache_before) << c.name;
        }
        // A failed fetch must not create a cache either; an empty one would look like a valid
        // catalogue without channels.
        if (!c.network_up && !c.cache_age) {
            EXPECT_FALSE(std::filesystem::exists(cache)) << c.name;
        }
    }
}

// Another process (or a source check) may replace the cache between two calls.
TEST_F(SourceCatalogServiceTest, ReadsTheCacheFileAtEveryCall) {
    // Nothing is cached yet, so this call fetches the five sample items and writes the cache. It
    // is the one request counted at the end.
    EXPECT_EQ(service().items()->items.size(), 5u);
    write_cache(60);
    // The replaced file is a minute old and so counts as fresh: the service has to show its
    // content and not the items fetched before.
    EXPECT_EQ(ids_of(service().items()->items), std::vector<std::string>{"Cached.us"});
    EXPECT_EQ(service().get("Cached.us").value()["stream_url"], "http://cached");
    EXPECT_EQ(catalog_.requests_for("channels"), 1u);
}

TEST_F(SourceCatalogServiceTest, DamagedCacheCountsAsNone) {
    // An empty file, text that is no JSON, the wrong outer type, items of the wrong type and
    // missing items. Each must lead to a fetch, and the file that fetch writes is overwritten with
    // the next damaged text.
    for (const char* text : {"", "not json", "[]", R"({"items": {}})", R"({"updated_at": 1})"}) {
        write_file(cache(), text);
        EXPECT_EQ(service().items()->items.size(), 5u) << text;
    }
    // A cache without a time stamp is as old as can be: refreshed when possible, used when not.
    write_file(cache(), R"({"items": [{"id": "Old.us", "stream_url": "http://old"}]})");
    // With the fetch failing, the answer can only come from the file. Its items are sound and just
    // the time stamp is missing, so it is still good enough as a fallback.
    catalog_.fail("streams");
    EXPECT_EQ(service().items()->items.at(0)["id"], "Old.us");
}

TEST_F(SourceCatalogServiceTest, ResourceFailures) {
    struct Case {
        const char* resource;
        std::string body;
        int status;
        std::optional<std::string> error;  // none: the refresh succeeds
    };
    // Channels and streams are both required, so a bad status or unexpected content in either
    // fails the refresh. Logos are optional: a 503 or an object in place of an array costs the
    // logos and nothing else.
    const Case cases[] = {
        {"channels", "down", 500, "Unable to refresh public channel catalog: HTTP Error 500"},
        {"streams", "down", 404, "Unable to refresh public channel catalog: HTTP Error 404"},
        {"streams", R"({"streams": []})", 200, "Public channel catalog returned an unexpected response."},
        {"channels", "[{", 200, "Unable to refresh public channel catalog: invalid JSON at byte "},
        {"logos", "down", 503, std::nullopt},
        {"logos", "{}", 200, std::nullopt},
    };
    for (const Case& c : cases) {
        // Restores the resource that the previous case broke; otherwise failures would add up from
        // case to case.
        SetUp();
        // A case that succeeds leaves a cache behind. It is removed so that the checks for the
        // file below speak of the current case alone.
        std::filesystem::remove(cache());
        catalog_.set(c.resource, c.body, c.status);
        try {
            auto items = service().refresh();
            EXPECT_FALSE(c.error.has_value()) << c.resource << " " << c.body;
            ASSERT_EQ(items->items.size(), 5u);
            // Alpha.us has a logo in the sample data, so the empty value shows that the logos were
            // really dropped.
            EXPECT_EQ(items->items[0]["logo"], "");
            EXPECT_TRUE(std::filesystem::exists(cache()));
        } catch (const SourceCatalogError& error) {
            ASSERT_TRUE(c.error.has_value()) << c.resource << ": " << error.what();
            EXPECT_TRUE(std::string(error.what()).starts_with(*c.error)) << error.what();
            // A refresh that fails halfway must not store what it has fetched so far.
            EXPECT_FALSE(std::filesystem::exists(cache()));
        }
    }
    // No server at all.
    SourceCatalogService unreachable(dir_.path() / "data", "http://127.0.0.1:9/api", 3);
    try {
        unreachable.refresh();
        ADD_FAILURE();
    } catch (const SourceCatalogError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Unable to refresh public channel catalog: "))
            << error.what();
    }
}

TEST_F(SourceCatalogServiceTest, SearchFiltersInCatalogueOrder) {
    // The word "news" turns up in a different place each time: in a name, in an id, in a category
    // and in upper case in a network. "Kids" has a capital letter and one name is Cyrillic, to
    // check that case is ignored for categories and beyond ASCII.
    catalog_.set_channels(Json::parse(R"([
      {"id": "CNN.us", "name": "Cable News", "country": "US", "categories": ["news"]},
      {"id": "NewsNation.us", "name": "NewsNation", "country": "us", "categories": ["news", "general"]},
      {"id": "Weather.ca", "name": "Weather Now", "network": "NEWSCORP", "country": "CA", "categories": ["weather"]},
      {"id": "Kids.ru", "name": "Детский мир", "country": "RU", "categories": ["Kids"]}
    ])"));
    catalog_.set_streams(Json::parse(
        R"([{"channel": "CNN.us", "url": "http://a"}, {"channel": "NewsNation.us", "url": "http://b"},
      {"channel": "Weather.ca", "url": "http://c"}, {"channel": "Kids.ru", "url": "http://d"}])"));
    struct Case {
        CatalogQuery query;
        std::vector<std::string> ids;
    };
    // All given filters must hold together: "news" with country CA leaves Weather.ca, which
    // matches by its network. The limit cuts the matches off in catalogue order, and a limit of 0
    // is raised to 1 and does not mean "no limit".
    const Case cases[] = {
        {{}, {"CNN.us", "NewsNation.us", "Weather.ca", "Kids.ru"}},
        {{.country = " us "}, {"CNN.us", "NewsNation.us"}},
        {{.category = "new"}, {}},  // whole categories, not parts of them
        {{.category = "NEWS"}, {"CNN.us", "NewsNation.us"}},
        {{.category = "kids"}, {"Kids.ru"}},
        {{.query = "cnn"}, {"CNN.us"}},                                  // the id takes part
        {{.query = "news"}, {"CNN.us", "NewsNation.us", "Weather.ca"}},  // categories and network too
        {{.query = "ДЕТСКИЙ"}, {"Kids.ru"}},                             // lower-cased beyond ASCII
        {{.query = "news", .country = "CA"}, {"Weather.ca"}},
        {{.query = "news", .limit = 2}, {"CNN.us", "NewsNation.us"}},
        {{.limit = 0}, {"CNN.us"}},
        {{.query = "nothing like it"}, {}},
    };
    for (const Case& c : cases) {
        // Each case uses a new service, so the single fetch counted below shows that the cache
        // file is enough to answer them all.
        EXPECT_EQ(ids_of(service().search_items(c.query)), c.ids)
            << c.query.query << "|" << c.query.country << "|" << c.query.category;
    }
    // All of that came from one fetch of the catalogue.
    EXPECT_EQ(catalog_.requests_for("channels"), 1u);
}

TEST_F(SourceCatalogServiceTest, GetFindsTheExactId) {
    EXPECT_EQ(service().get("Alpha.us").value()["name"], "Alpha News");
    // Spaces around the id are trimmed, but case still counts, as the next line shows.
    EXPECT_EQ(service().get("  Alpha.us ").value()["name"], "Alpha News");
    EXPECT_FALSE(service().get("alpha.us").has_value());
    // Bravo.uk exists upstream but was dropped by the join for lack of a usable stream, so a
    // lookup does not find it.
    EXPECT_FALSE(service().get("Bravo.uk").has_value());
    // A blank id matches nothing, although the sample channels include an entry with an empty id;
    // that entry does not get into the catalogue.
    EXPECT_FALSE(service().get(" ").has_value());
    // Lookups that find nothing do not start another fetch.
    EXPECT_EQ(catalog_.requests_for("channels"), 1u);
}

// The real streams resource, joined with generated channels of the same ids.
TEST_F(SourceCatalogServiceTest, JoinsTheRealStreamsResource) {
    const Json streams = Json::parse(read_data_file("iptv-org-streams.json.gz"));
    // The counts and addresses below belong to exactly this data file. If it is replaced, this
    // check fails first and all of them have to be worked out again.
    ASSERT_EQ(streams.size(), 15155u);
    catalog_.set_streams(streams);
    catalog_.set_channels(channels_for_streams(streams));
    catalog_.set_logos(Json::parse(R"([{"channel": "BBCOne.uk", "url": "https://logo/bbcone.png"}])"));
    auto catalog = service().refresh();
    // 8,527 channels have streams; 299 of them only streams that need a referrer or a user agent.
    EXPECT_EQ(catalog->items.size(), 8228u);

    struct Expected {
        const char* id;
        int stream_count;
        const char* url;
    };
    // The count takes in every stream of the channel, also those that cannot be chosen, while the
    // address is that of the one chosen stream.
    const Expected expected[] = {
        {"BBCOne.uk", 51, "http://92.114.85.72:8000/play/a0mp"},
        {"Russia1.ru", 145, "https://vgtrkregion-reg.cdnvideo.ru/vgtrk/arhangelsk/russia1-hd/index.m3u8"},
        {"France24.fr", 40, "https://live.france24.com/hls/live/2037222-b/F24_AR_HI_HLS/master_5000.m3u8"},
        // A labelled 1080p stream loses to the unlabelled 720p one.
        {"ABCNewsLive.us", 4, "https://jmp2.uk/plu-6508be683a0d700008c534e4.m3u8"},
    };
    for (const Expected& e : expected) {
        auto item = service().get(e.id);
        // Ends the test if the channel is missing, as the next lines dereference the item.
        ASSERT_TRUE(item) << e.id;
        EXPECT_EQ((*item)["stream_count"], e.stream_count) << e.id;
        EXPECT_EQ((*item)["stream_url"], e.url) << e.id;
    }
    EXPECT_EQ(service().get("BBCOne.uk").value()["logo"], "https://logo/bbcone.png");
    EXPECT_FALSE(service().get("12tv.es").has_value());  // every stream needs a referrer or agent
    EXPECT_EQ(service().search_items({.country = "UK", .limit = 5}).size(), 5u);
    // Every lookup and search after the refresh was answered from the cache file it wrote, even
    // with a catalogue of this size.
    EXPECT_EQ(catalog_.requests_for("streams"), 1u);
}

}  // namespace
}  // namespace halvorn::testing
