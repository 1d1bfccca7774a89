// Guide discovery against a fake catalogue on a loopback port: the text rules, feed sources of both
// catalogue forms and of managed mappings, the identifier and name passes, ranking and the best
// choice, the six-hour cache with its fallback, and the real 2023 catalogue checked against a plain
// linear scan.

#include "guide_discovery/guide_discovery_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <tuple>

#include "fake_catalog.hpp"
#include "test_common.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

using guide_discovery::DiscoveryChannel;
using guide_discovery::DiscoveryResult;
using guide_discovery::GuideCandidate;
using guide_discovery::GuideDiscoveryError;
using guide_discovery::GuideDiscoveryService;
using guide_discovery::GuideDiscoverySettings;
using util::Json;

// Wall-clock seconds since the Unix epoch, the same unit as the cache's updated_at, so tests can
// compare with it directly or subtract an age from it.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// These pure text helpers feed both the identifier pass and the name pass, so changing a rule here
// also changes which records match in the service tests further down.
TEST(GuideDiscoveryText, IdentifiersRegionsAndContainment) {
    struct IdCase {
        const char* id;
        const char* base;
        const char* feed;
        const char* country;
    };
    // Surrounding blanks are dropped and the split is at the first @, so "A.b.UK@x@y" has the feed
    // "x@y". The base keeps its letter case while the country comes out in lower case: "Name.US"
    // stays as it is but gives "us". Without a dot, as in "Plain", there is no country.
    for (const IdCase& c : std::vector<IdCase>{{" Name.us@SD ", "Name.us", "SD", "us"},
                                               {"Name.US", "Name.US", "", "us"},
                                               {"Plain", "Plain", "", ""},
                                               {"A.b.UK@x@y", "A.b.UK", "x@y", "uk"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(guide_discovery::base_identifier(c.id), c.base);
        EXPECT_EQ(guide_discovery::identifier_feed(c.id), c.feed);
        EXPECT_EQ(guide_discovery::country_suffix(c.id), c.country);
    }

    struct RegionCase {
        const char* url;
        const char* region;
    };
    for (const RegionCase& c : std::vector<RegionCase>{{"https://h/a/us.xml.gz", "us"},
                                                       {"https://h/all.xml?x=1#f", "all"},
                                                       {"https://h/UK.XMLTV.GZ", "uk"},
                                                       {"https://h/de.xmltv", "de"},
                                                       {"https://h/fr.gz", "fr"},
                                                       {"https://h/epg.json", ""},
                                                       {"https://h.xml/", ""}}) {
        EXPECT_EQ(guide_discovery::source_region(c.url), c.region) << c.url;
    }

    auto norm = guide_discovery::normalize_text;
    // Normalising lowers the case and drops blanks, the dash and the exclamation mark, so names
    // that differ only in spelling style compare equal.
    EXPECT_EQ(norm("Cartoon Classics – TV!"), "cartoonclassicstv");
    EXPECT_TRUE(
        guide_discovery::safe_name_contains(norm("Cartoon Classics"), norm("Cartoon Classics TV Network")));
    // Containment works in both directions: the shorter text may be the wanted name or the one
    // from the record.
    EXPECT_TRUE(
        guide_discovery::safe_name_contains(norm("Cartoon Classics TV Network"), norm("Cartoon Classics")));
    // "weathernow" does occur inside the other text, but is only 10 of its 32 characters. The pair
    // is refused all the same, so a plain substring search is not enough here.
    EXPECT_FALSE(guide_discovery::safe_name_contains(norm("Weather Now"),
                                                     norm("The Local Weather Now Channel Network")));
    // The shorter text needs at least 8 characters. Equal texts are refused too, because equality
    // is scored separately and higher than containment.
    EXPECT_FALSE(guide_discovery::safe_name_contains("sevench", "sevenchannel"));  // 7 characters
    EXPECT_FALSE(guide_discovery::safe_name_contains("eightchr", "eightchr"));     // equal
    EXPECT_FALSE(guide_discovery::safe_name_contains("", "anything"));
}

TEST(GuideDiscoveryFeedSource, BothCatalogueFormsAndManagedMappings) {
    // An empty expected value means the record has no usable feed and so cannot become a candidate
    // at all.
    struct Case {
        const char* record;
        std::optional<guide_discovery::FeedSource> expected;
    };
    using FS = guide_discovery::FeedSource;
    // In the first record the number, the blank address and the json element are passed over, and
    // the fourth element wins with its address trimmed. The format word is kept in upper case even
    // when only the ending made the element usable, as with WEIRD. Without a host field the host
    // comes from the address, port included. For mappings the site is compared without blanks or
    // case, but the family is case-sensitive, and the # part is required: "Plex/us" and
    // "plex/us#abc" both give nothing.
    const std::vector<Case> cases = {
        // Newer form: the first usable element; a format word decides, else the ending does.
        {R"({"sources": [7, {"url": " "}, {"url": "https://a/x.json", "format": "json"},
             {"url": " https://feeds.example:8443/uk.xml.gz ", "format": " gz "}]})",
         FS{"https://feeds.example:8443/uk.xml.gz", "feeds.example:8443", "GZ", "direct"}},
        {R"({"sources": [{"url": "https://a/guide", "format": "xmltv", "host": "mirror"}]})",
         FS{"https://a/guide", "mirror", "XMLTV", "direct"}},
        {R"({"sources": [{"url": "https://a/guide.xml.gz"}]})",
         FS{"https://a/guide.xml.gz", "a", "GZIP", "direct"}},
        {R"({"sources": [{"url": "https://a/g.XML", "format": "weird"}]})",
         FS{"https://a/g.XML", "a", "WEIRD", "direct"}},
        // A `sources` that is not a list is ignored and the older form tried.
        {R"({"sources": {"url": "https://a/x.xml"}, "url": "https://old/us.xml", "host": "old-host"})",
         FS{"https://old/us.xml", "old-host", "XML", "direct"}},
        {R"({"url": "https://old/us.xml.gz"})", FS{"https://old/us.xml.gz", "old", "GZIP", "direct"}},
        {R"({"url": "https://old/us.json"})", std::nullopt},
        // Managed mappings on the feed host.
        {R"({"site": " I.MJH.NZ ", "site_id": " Plex/us#abc"})",
         FS{"https://i.mjh.nz/Plex/us.xml.gz", "i.mjh.nz", "GZIP", "managed_mapping"}},
        {R"({"site": "i.mjh.nz", "site_id": "SamsungTVPlus/gb_2-x#id"})",
         FS{"https://i.mjh.nz/SamsungTVPlus/gb_2-x.xml.gz", "i.mjh.nz", "GZIP", "managed_mapping"}},
        {R"({"site": "i.mjh.nz", "site_id": "plex/us#abc"})", std::nullopt},
        {R"({"site": "i.mjh.nz", "site_id": "Plex/us"})", std::nullopt},
        {R"({"site": "i.mjh.nz", "site_id": "au/Sydney/epg#x"})", std::nullopt},
        {R"({"site": "i.mjh.nz", "site_id": "Plex/u s#x"})", std::nullopt},
        {R"({"site": "other.site", "site_id": "Plex/us#abc"})", std::nullopt},
        // A direct address wins over a mapping.
        {R"({"site": "i.mjh.nz", "site_id": "Plex/us#abc", "url": "https://d/us.xml"})",
         FS{"https://d/us.xml", "d", "XML", "direct"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        auto source = guide_discovery::feed_source(Json::parse(c.record), "i.mjh.nz");
        // This has to be an ASSERT: the lines below read through both optionals, which is only
        // valid once they are known to be filled or empty together.
        ASSERT_EQ(source.has_value(), c.expected.has_value());
        if (!source) continue;
        EXPECT_EQ(source->url, c.expected->url);
        EXPECT_EQ(source->host, c.expected->host);
        EXPECT_EQ(source->format, c.expected->format);
        EXPECT_EQ(source->resolution, c.expected->resolution);
    }
}

// Each group of records shows one rule; the tests below name the channel that reads it.
const Json kGuides = Json::parse(R"([
  {"channel": "Name.us", "site": "b.site", "site_id": "1", "site_name": "Name", "lang": "en", "url": "https://b/us.xml"},
  {"channel": "Name.us@HD", "site": "a.site", "site_id": "1", "site_name": "Name HD", "lang": "en",
   "sources": [{"url": "https://a/us.xml.gz", "format": "gzip", "host": "a"}]},
  {"channel": "Solo.us@East", "site": "a.site", "site_id": "2", "site_name": "Solo East", "url": "https://a/us.xml"},
  {"channel": "Lingo.fr", "site": "s", "site_id": "1", "site_name": "Lingo", "lang": "fr", "url": "https://s/fr.xml"},
  {"channel": "Lingo.fr", "site": "s", "site_id": "2", "site_name": "Lingo", "lang": "EN", "url": "https://s/fr.xml"},
  {"channel": "Tie.us", "site": "i.mjh.nz", "site_id": "Plex/us#tie", "site_name": "Tie", "lang": "en"},
  {"channel": "Tie.us", "site": "z.site", "site_id": "9", "site_name": "Tie", "lang": "en", "url": "https://z/us.xml"},
  {"channel": "Tie.us", "site": "m.site", "site_id": "9", "site_name": "Tie", "lang": "en", "url": "https://m/us.xml"},
  {"channel": "Tie.us", "site": "m.site", "site_id": "1", "site_name": "Tie", "lang": "en", "url": "https://m/us.xml"},
  {"channel": "Feeds.us@HD", "site": "f", "site_id": "hd", "url": "https://f/x.xml"},
  {"channel": "Feeds.us", "site": "f", "site_id": "none", "url": "https://f/x.xml"},
  {"channel": "Feeds.us@sd", "site": "f", "site_id": "sd", "url": "https://f/x.xml"},
  {"channel": "Region.us", "site": "r", "site_id": "other", "url": "https://r/de.xml"},
  {"channel": "Region.us", "site": "r", "site_id": "all", "url": "https://r/all.xml"},
  {"channel": "Region.us", "site": "r", "site_id": "us", "url": "https://r/us.xml"},
  {"channel": "Twin1.us", "site": "t", "site_id": "1", "site_name": "Twin Sisters", "url": "https://t/us.xml"},
  {"channel": "Twin2.us", "site": "t", "site_id": "2", "site_name": "twin-sisters", "url": "https://t/us.xml"},
  {"channel": "Abroad.uk", "site": "w", "site_id": "1", "site_name": "Worldwide", "url": "https://w/uk.xml"},
  {"channel": "Nowhere", "site": "w", "site_id": "2", "site_name": "Worldwide", "url": "https://w/all.xml"},
  {"channel": "Big.us", "site": "c", "site_id": "1", "site_name": "Cartoon Classics TV Network", "url": "https://c/us.xml"},
  {"channel": "Short.us", "site": "c", "site_id": "2", "site_name": "Kids TV Plus", "url": "https://c/us.xml"},
  {"channel": "Net.us", "site": "n", "site_id": "1", "site_name": "Warner Media", "url": "https://n/us.xml"},
  {"channel": "NoFeed.us", "site": "x", "site_id": "1", "site_name": "No Feed"},
  "not an object", 12
])");

// GoogleTest builds a new fixture for each test, so every test starts with the full kGuides
// catalogue, no recorded requests and an empty data directory, and no cache file carries over from
// one test to the next.
class GuideDiscoveryServiceTest : public ::testing::Test {
  protected:
    GuideDiscoveryServiceTest() { catalog_.set_guides(kGuides); }
    // Each call builds a separate service over the same directory and catalogue address, so what
    // services in one test have in common is the cache file on disk.
    GuideDiscoveryService service() const {
        return GuideDiscoveryService(data_.path(), GuideDiscoverySettings{.base_url = catalog_.base_url()});
    }
    // The file name is part of what is tested: the cache test reads what the service wrote here
    // and also plants its own contents under this name.
    std::filesystem::path cache_path() const { return data_.path() / "guide-catalog-cache.json"; }

    FakeCatalog catalog_;
    TempDir data_;
};

// Folds each candidate into one string such as "a.site/1 exact_id 100", so a single vector
// comparison checks the number of candidates, their order, their strategy and their score. A
// record without site and site id shows up as "/ exact_id 100".
std::vector<std::string> strategies(const std::vector<GuideCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates)
        out.push_back(c.site + "/" + c.site_id + " " + c.match_strategy + " " +
                      std::to_string(c.match_score));
    return out;
}

TEST_F(GuideDiscoveryServiceTest, IdentifierPassRanksAndChoosesTheBest) {
    struct Case {
        DiscoveryChannel channel;
        std::vector<std::string> ranked;
        std::optional<std::string> best;  // site/site_id of the best candidate
    };
    // An identifier equal to the record's scores 100, one equal only in its base scores 99. For
    // "Name.us@HD" the a.site record is the same text and gets 100, while "Name.us" shares just
    // the base and gets 99. "Feeds.us@XX" equals no record, so all three get 99 and only the
    // requested feed SD orders them.
    const std::vector<Case> cases = {
        // The full identifier first, its base identifier next.
        {{.catalog_id = "Name.us@HD"},
         {"a.site/1 exact_id 100", "b.site/1 feed_qualified_id 99"},
         "a.site/1"},
        // Only a feed-qualified record: it is still the best.
        {{.catalog_id = "Solo.us"}, {"a.site/2 feed_qualified_id 99"}, "a.site/2"},
        // Same score and ranks but the language: en (any case) first.
        {{.catalog_id = "Lingo.fr"}, {"s/2 exact_id 100", "s/1 exact_id 100"}, "s/2"},
        // Direct before managed mapping; then site, then site id.
        {{.catalog_id = "Tie.us"},
         {"m.site/1 exact_id 100", "m.site/9 exact_id 100", "z.site/9 exact_id 100",
          "i.mjh.nz/Plex/us#tie exact_id 100"},
         "m.site/1"},
        // A requested feed: that feed (ignoring case), then no feed, then others.
        {{.catalog_id = "Feeds.us@XX", .feed = "SD"},
         {"f/sd feed_qualified_id 99", "f/none feed_qualified_id 99", "f/hd feed_qualified_id 99"},
         "f/sd"},
        // Region: the identifier's country, then "all", then others; records without a source are
        // never candidates.
        {{.catalog_id = "Region.us"},
         {"r/us exact_id 100", "r/all exact_id 100", "r/other exact_id 100"},
         "r/us"},
        {{.catalog_id = "NoFeed.us"}, {}, std::nullopt},
    };
    // All channels go through one discovery call, and the checks below pair results with cases by
    // index, so results must come back in the order of the channels.
    const auto results = service().discover([&] {
        std::vector<DiscoveryChannel> channels;
        for (const Case& c : cases) channels.push_back(c.channel);
        return channels;
    }());
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].channel.catalog_id);
        const DiscoveryResult& result = results[i];
        EXPECT_EQ(strategies(result.candidates), cases[i].ranked);
        EXPECT_EQ(result.best.has_value(), cases[i].best.has_value());
        if (result.best) {
            EXPECT_EQ(result.best->site + "/" + result.best->site_id, *cases[i].best);
        }
        // Having candidates and having a best one are separate facts. They coincide in this pass
        // because equal scores do not make it ambiguous: the four Tie.us records all score 100 and
        // the first in rank is still chosen. The name pass behaves differently.
        EXPECT_EQ(result.matched(), !cases[i].ranked.empty());
        EXPECT_EQ(result.auto_selectable(), cases[i].best.has_value());
        EXPECT_FALSE(result.ambiguous());
    }

    // The whole candidate as discovery hands it out.
    const Json best = results[0].to_json()["best"];
    // Comparing the dumped text covers all fields at once, so an added, missing or changed key
    // fails here. The record has no feed field; "HD" is taken from the suffix of its channel. The
    // format "gzip" of the record comes out as "GZIP".
    EXPECT_EQ(best.dump(), Json::parse(R"({"channel": "Name.us@HD", "requested_channel": "Name.us@HD",
        "feed": "HD", "site": "a.site", "site_id": "1", "site_name": "Name HD", "lang": "en",
        "source_url": "https://a/us.xml.gz", "source_host": "a", "source_format": "GZIP",
        "source_resolution": "direct", "match_strategy": "exact_id", "confidence": "high",
        "match_score": 100})")
                               .dump());
    // Index 3 is the Tie.us case, so this depends on the order of the table above. The mapping
    // "Plex/us#tie" ranks last and its address is built from the part before the #.
    EXPECT_EQ(results[3].candidates.back().source_url, "https://i.mjh.nz/Plex/us.xml.gz");
    EXPECT_EQ(results[3].candidates.back().source_resolution, "managed_mapping");
}

// None of the identifiers used here shares a base with a record in kGuides. That matters, because
// the name pass runs only when the identifier pass has found nothing.
TEST_F(GuideDiscoveryServiceTest, NamePassScoresNamesNetworksAndContainment) {
    struct Case {
        DiscoveryChannel channel;
        std::vector<std::string> ranked;
        bool ambiguous;
    };
    // Equal top scores block a choice even when the ranking separates the records: for Else.uk the
    // uk feed ranks before the "all" feed, yet both score 95 and the result is ambiguous. "Kids
    // TV" normalises to "kidstv", 6 characters, and so cannot match "Kids TV Plus" by containment.
    const std::vector<Case> cases = {
        // Two site names equal to the wanted name: no best.
        {{.catalog_id = "Other.us", .name = "TWIN SISTERS"},
         {"t/1 normalized_name 95", "t/2 normalized_name 95"},
         true},
        // A uk record is excluded for a us channel; a record without a suffix is not.
        {{.catalog_id = "Else.us", .name = "Worldwide"}, {"w/2 normalized_name 95"}, false},
        {{.tvg_id = "Else.uk", .name = "Worldwide"},
         {"w/1 normalized_name 95", "w/2 normalized_name 95"},
         true},
        {{.catalog_id = "Toon.us", .name = "Cartoon Classics"}, {"c/1 contained_name 90"}, false},
        // Shorter than 8 normalised characters: never by containment.
        {{.catalog_id = "Kid.us", .name = "Kids TV"}, {}, false},
        {{.catalog_id = "Wb.us", .name = "WB", .network = "Warner Media"},
         {"n/1 normalized_network 92"},
         false},
        // Without a name the identifier is the name.
        {{.catalog_id = "Nothing.us"}, {}, false},
    };
    std::vector<DiscoveryChannel> channels;
    for (const Case& c : cases) channels.push_back(c.channel);
    // It is added last so that leaving it out does not shift the results against the cases
    // compared by index below.
    channels.push_back({.name = "No identifier"});  // left out
    const auto results = service().discover(channels);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].channel.name);
        EXPECT_EQ(strategies(results[i].candidates), cases[i].ranked);
        EXPECT_EQ(results[i].ambiguous(), cases[i].ambiguous);
        // A best candidate exists exactly when something was found and the top is not ambiguous.
        EXPECT_EQ(results[i].best.has_value(), !cases[i].ranked.empty() && !cases[i].ambiguous);
    }
    // With no catalogue id, the tvg id becomes the identifier of the result. It also supplies the
    // country, which is why the uk record was allowed for this channel.
    EXPECT_EQ(results[2].channel_id, "Else.uk");
    EXPECT_EQ(results[6].name, "Nothing.us");
    const Json item = results[0].to_json();
    EXPECT_EQ(item["candidate_count"], 2);
    // An ambiguous result still lists its candidates and writes best as null, so a reader of the
    // JSON can tell "several equal matches" from "nothing found".
    EXPECT_TRUE(item["best"].is_null());
    // requested_channel is the identifier that was asked for, while channel is the one in the
    // matched record. After a name match the two differ.
    EXPECT_EQ(item["candidates"][1]["requested_channel"], "Other.us");
    EXPECT_EQ(item["candidates"][1]["channel"], "Twin2.us");

    // A blank identifier counts as none and gives an empty list rather than an error.
    EXPECT_TRUE(service().candidates("  ").empty());
    EXPECT_FALSE(service().best("Other.us", "", "Twin Sisters").has_value());
    EXPECT_EQ(service().best("Toon.us", "", "Cartoon Classics")->site_id, "1");
}

TEST_F(GuideDiscoveryServiceTest, CacheIsReusedForSixHoursAndFallsBackWhenTheCatalogueFails) {
    // The first lookup fetches and writes the cache; the next ones read it.
    const auto service_ = service();
    // The count includes the string and the number at the end of kGuides: items are kept as the
    // catalogue sent them, and entries that are not objects are skipped only when matching.
    ASSERT_EQ(service_.items()->size(), kGuides.size());
    EXPECT_EQ(catalog_.requests_for("guides"), 1u);
    const Json cache = Json::parse(read_file(cache_path()));
    EXPECT_EQ(cache["items"], kGuides);
    // The clock is read again after the fetch, so a few seconds of difference are allowed instead
    // of asking for equality.
    EXPECT_LE(std::llabs(cache["updated_at"].get<long long>() - now_seconds()), 5);
    const auto request = catalog_.requests().front();
    EXPECT_EQ(request.header("User-Agent").value_or(""), "Halvorn-Guide/1.0-guide-discovery");
    EXPECT_EQ(request.header("Accept").value_or(""), "application/json");
    service_.discover({{.catalog_id = "Name.us"}, {.catalog_id = "Tie.us"}, {.catalog_id = "Solo.us"}});
    EXPECT_EQ(catalog_.requests_for("guides"), 1u);

    // Forced: fetched again, once per discovery however many channels it looks up.
    service_.discover({{.catalog_id = "Name.us"}, {.catalog_id = "Tie.us"}}, true);
    // Two channels were looked up but the count rose by just one, from 1 to 2: a forced refresh
    // belongs to the discovery call, not to each channel.
    EXPECT_EQ(catalog_.requests_for("guides"), 2u);

    // Older than six hours: fetched again; on failure the old cache, however old, is used.
    const Json stale = Json{{"updated_at", now_seconds() - 6 * 86400},
                            {"items", Json::parse(R"([{"channel": "Old.us", "url": "https://o/us.xml"}])")}};
    // Replacing the file under a living service must take effect at its next lookup, so the
    // service may not answer from an earlier copy in memory. Six days is far past the limit of
    // 21600 seconds.
    write_file(cache_path(), stale.dump());
    catalog_.fail("guides");
    EXPECT_EQ(strategies(service_.candidates("Old.us")), (std::vector<std::string>{"/ exact_id 100"}));
    // The failed attempt is counted as well, which shows that the old cache was used only after a
    // fetch had been tried.
    EXPECT_EQ(catalog_.requests_for("guides"), 3u);
    // Still fresh enough at five hours and a half: no fetch.
    write_file(cache_path(), Json{{"updated_at", now_seconds() - 19800}, {"items", stale["items"]}}.dump());
    EXPECT_EQ(service_.items()->size(), 1u);
    // This count is the real proof. The catalogue still fails, so a needless fetch would fall back
    // to the same file and the size check above would pass anyway. The age of 19800 seconds lies
    // below the limit of 21600.
    EXPECT_EQ(catalog_.requests_for("guides"), 3u);

    // Without a usable cache the failure reaches the caller.
    struct Failure {
        const char* cache;  // nullptr: no cache file
        std::string body;
        int status;
        std::string message;
    };
    // Each row pairs a cache that cannot be used with a different failure: an HTTP error, valid
    // JSON that is not a list, truncated JSON and an empty body. The caches fail differently too:
    // no file, items that are not a list, a list at the top level, and text that is not JSON. A
    // message ending in ": " is only a prefix, because the parser's own wording follows it.
    const std::vector<Failure> failures = {
        {nullptr, "unavailable", 503, "Unable to refresh guide catalog: HTTP Error 503"},
        {"{\"updated_at\": 1, \"items\": {}}", "{\"not\": \"a list\"}", 200,
         "Guide catalog returned an unexpected response."},
        {"[1, 2]", "[1, 2", 200, "Unable to refresh guide catalog: "},
        {"not json", "", 200, "Unable to refresh guide catalog: "},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.body);
        // The file left by the previous step has to go first. Before the first row that is the
        // cache of five and a half hours, which would answer without any fetch and hide the
        // failure.
        std::filesystem::remove(cache_path());
        if (f.cache) write_file(cache_path(), f.cache);
        catalog_.set("guides", f.body, f.status);
        try {
            service_.discover({{.catalog_id = "Name.us"}});
            // Reached only when discovery returned normally. ADD_FAILURE records this and lets the
            // remaining rows run.
            ADD_FAILURE() << "no error";
        } catch (const GuideDiscoveryError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(f.message)) << error.what();
            // For the open-ended messages some detail must follow the prefix, so an error with an
            // empty reason does not pass.
            if (f.message.ends_with(": ")) {
                EXPECT_GT(std::string(error.what()).size(), f.message.size());
            }
        }
    }
    // An unreachable catalogue names the transport failure.
    std::filesystem::remove(cache_path());
    // The cache file was just removed, so there is nothing to fall back on. Three seconds is the
    // smallest time-out the service accepts and keeps the test short should the connection hang
    // instead of being refused.
    GuideDiscoveryService unreachable(data_.path(), {.base_url = "http://127.0.0.1:1", .timeout_seconds = 3});
    EXPECT_THROW(unreachable.items(), GuideDiscoveryError);
    // A discovery of channels without identifiers needs no catalogue at all.
    EXPECT_TRUE(unreachable.discover({{.name = "No id"}}).empty());
}

TEST(GuideDiscoverySettings, TimeOutAndEnvironment) {
    TempDir data;
    // No value and zero both mean the default of 20 seconds. Other values are held between 3 and
    // 60, so 1 becomes 3, 600 becomes 60 and 45 stays.
    for (auto [given, effective] : std::vector<std::pair<std::optional<int>, int>>{
             {std::nullopt, 20}, {0, 20}, {1, 3}, {45, 45}, {600, 60}}) {
        EXPECT_EQ(GuideDiscoveryService(data.path(), {.timeout_seconds = given}).timeout_seconds(),
                  effective);
    }
    EXPECT_EQ(GuideDiscoveryService::from_environment(data.path(), platform::Environment()).feed_host(),
              "i.mjh.nz");
    // The host from the environment is trimmed and lower-cased with its port kept, in line with
    // the record's site, which is also compared without regard to blanks and case.
    EXPECT_EQ(GuideDiscoveryService::from_environment(
                  data.path(), platform::Environment(std::map<std::string, std::string>{
                                   {"HALVORN_GUIDE_FEED_HOST", " Feeds.Local:8443 "}}))
                  .feed_host(),
              "feeds.local:8443");
}

// ---------------------------------------------------------------------------------------------
// The real 2023 catalogue, and the indexed passes against a plain scan of every record.

std::string text(const Json& record, const char* key) {
    // A missing key and a value that is not a string both read as empty text, so the scan below
    // treats odd records as having no such field instead of throwing.
    auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

// The record is a pointer into the catalogue passed to sourced_records and is not owned. That Json
// must outlive the scans and must not be changed while they run.
struct SourcedRecord {
    const Json* record;
    guide_discovery::FeedSource source;
};

// The records that have a feed source, found once for all the scans below.
std::vector<SourcedRecord> sourced_records(const Json& items, std::string_view feed_host) {
    std::vector<SourcedRecord> sourced;
    for (const Json& record : items) {
        if (!record.is_object()) continue;
        if (auto source = guide_discovery::feed_source(record, feed_host))
            sourced.push_back({&record, *source});
    }
    return sourced;
}

// The passes written as the plain linear scans they stand for.
std::vector<std::tuple<std::string, std::string, std::string, int>> reference_candidates(
    const std::vector<SourcedRecord>& sourced, const DiscoveryChannel& channel) {
    using namespace guide_discovery;
    // The catalogue id goes before the tvg id, and a channel without a name is searched by its
    // identifier, as the service is expected to do.
    const std::string id = util::trim(channel.catalog_id.empty() ? channel.tvg_id : channel.catalog_id);
    const std::string name = channel.name.empty() ? id : channel.name;
    struct Found {
        const Json* record;
        FeedSource source;
        std::string strategy;
        int score;
    };
    std::vector<Found> found;
    for (const auto& [record, source] : sourced) {
        const std::string record_channel = util::trim(text(*record, "channel"));
        // Bases are compared with their letter case. A record "Name.us" and a wanted "Name.us@HD"
        // meet here through the base "Name.us", and the full texts then decide between 100 and 99.
        if (base_identifier(record_channel) != base_identifier(id)) continue;
        found.push_back({record, source, record_channel == id ? "exact_id" : "feed_qualified_id",
                         record_channel == id ? 100 : 99});
    }
    // The second scan is a fallback, not an addition: a single record with score 99 keeps all name
    // matches out.
    if (found.empty()) {
        const std::string wanted = normalize_text(name), network = normalize_text(channel.network);
        const std::string country = country_suffix(id);
        for (const auto& [record, source] : sourced) {
            const std::string record_country = country_suffix(text(*record, "channel"));
            // Countries exclude a record only when both sides name one and they differ. For
            // Else.us a record Abroad.uk is dropped, while the record "Nowhere", which has no
            // suffix, stays in.
            if (!country.empty() && !record_country.empty() && country != record_country) continue;
            const std::string site = normalize_text(text(*record, "site_name"));
            // The branches run from the highest score to the lowest, so a record is added once,
            // under its strongest reason. The checks for empty text matter because a record
            // without a site name normalises to nothing and would otherwise equal an empty name or
            // network.
            if (!wanted.empty() && wanted == site)
                found.push_back({record, source, "normalized_name", 95});
            else if (!network.empty() && network == site)
                found.push_back({record, source, "normalized_network", 92});
            else if (safe_name_contains(wanted, site))
                found.push_back({record, source, "contained_name", 90});
        }
    }
    const std::string country = country_suffix(id);
    // The sort key, where smaller is better at each position and later positions count only when
    // all earlier ones are equal. The score is negated so that 100 comes before 99.
    auto key = [&](const Found& f) {
        // An explicit feed field of the record goes before the suffix of its channel.
        std::string record_feed = util::trim(text(*f.record, "feed"));
        if (record_feed.empty()) record_feed = identifier_feed(text(*f.record, "channel"));
        int feed_rank = record_feed.empty() ? 1 : 2;
        // Only channel.feed counts as a requested feed; a suffix in the identifier does not. With
        // SD requested, "@sd" ranks 0, a record without a feed 1 and "@HD" 2. With none requested,
        // a feed named like the country takes rank 0 instead.
        if (!util::trim(channel.feed).empty()
                ? util::iequals_ascii(record_feed, util::trim(channel.feed))
                : !country.empty() && util::to_lower_ascii(record_feed) == country)
            feed_rank = 0;
        const std::string region = source_region(f.source.url);
        // Site and site id settle the remaining ties as text, not as numbers, so the id "10" sorts
        // before "9".
        return std::make_tuple(-f.score, feed_rank,
                               !country.empty() && region == country ? 0
                               : region == "all"                     ? 1
                                                                     : 2,
                               util::iequals_ascii(text(*f.record, "lang"), "en") ? 0 : 1,
                               f.source.resolution == "direct" ? 0 : 1, text(*f.record, "site"),
                               text(*f.record, "site_id"));
    };
    // Records with equal keys keep their catalogue order. The stable sort makes that order
    // definite, and the service has to produce the same one because the lists are compared
    // position by position.
    std::stable_sort(found.begin(), found.end(),
                     [&](const Found& a, const Found& b) { return key(a) < key(b); });
    std::vector<std::tuple<std::string, std::string, std::string, int>> out;
    for (const Found& f : found)
        out.emplace_back(text(*f.record, "site"), text(*f.record, "site_id"), f.strategy, f.score);
    return out;
}

TEST(GuideDiscoveryRealCatalogue, ResolvesPublishedMappingsAndMatchesAPlainScan) {
    const Json guides = Json::parse(read_data_file("iptv-org-guides-2023-12-01.json.gz"));
    // Fixes the exact data file, since the sample below is drawn by index from its size and would
    // change with any other file.
    ASSERT_EQ(guides.size(), 25804u);
    FakeCatalog catalog;
    catalog.set_guides(guides);
    TempDir data;
    const GuideDiscoveryService service(data.path(), {.base_url = catalog.base_url()});

    // A Plex mapping of the feed host resolves to its published family feed.
    auto best = service.best("24HourFreeMovies.us");
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->source_url, "https://i.mjh.nz/Plex/all.xml.gz");
    EXPECT_EQ(best->source_resolution, "managed_mapping");
    EXPECT_EQ(best->match_strategy, "exact_id");
    EXPECT_EQ(best->site_name, "24 Hour Free Movies");
    // The 2023 catalogue names no file addresses: only managed mappings are candidates.
    EXPECT_TRUE(service.candidates("Channel9.il").empty());

    // Channels made from the catalogue's own names and identifiers, some shifted to miss the
    // identifier pass, checked against the plain scan.
    std::mt19937 random(20231201);
    std::vector<DiscoveryChannel> channels;
    for (int i = 0; i < 250; ++i) {
        // The engine has a fixed seed and its raw output is reduced with %, not through a standard
        // distribution, whose results may differ between libraries. The same records are therefore
        // drawn everywhere.
        const Json& record = guides[random() % guides.size()];
        const std::string channel = text(record, "channel");
        const std::string site_name = text(record, "site_name");
        // Five shapes with 50 channels each. A letter put before the identifier breaks the
        // identifier match but leaves the country suffix, so the country rule still applies.
        switch (i % 5) {
            case 0:
                channels.push_back({.catalog_id = channel});
                break;
            case 1:
                channels.push_back({.catalog_id = "X" + channel, .name = site_name});
                break;
            case 2:
                // The added word makes the wanted name longer than the site name, which tries
                // containment with the record's text as the shorter one. This shape also uses the
                // tvg id instead of the catalogue id.
                channels.push_back({.tvg_id = "Y" + channel, .name = site_name + " Channel"});
                break;
            case 3:
                // Two thirds of the name tries the opposite direction: "24 Hour Free Movies" has
                // 19 characters, 19 * 2 / 3 is 12, and "24 Hour Free" remains.
                channels.push_back(
                    {.catalog_id = "Z.us", .name = site_name.substr(0, site_name.size() * 2 / 3)});
                break;
            default:
                // The name "n" is too short for containment, which leaves the network to match by
                // equality, and the feed HD brings the requested-feed ranking into play.
                channels.push_back(
                    {.catalog_id = "W" + channel, .name = "n", .network = site_name, .feed = "HD"});
        }
    }
    const auto results = service.discover(channels);
    // Channels without an identifier are left out of the results, so equal sizes are needed before
    // results and channels can be paired by index.
    ASSERT_EQ(results.size(), channels.size());
    // The feed host must be the service's default, or the two sides would disagree about which
    // records have a source. Finding the sources once spares 250 scans from repeating that work.
    const auto sourced = sourced_records(guides, "i.mjh.nz");
    std::size_t with_candidates = 0, by_name = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(results[i].channel_id + " / " + channels[i].name);
        std::vector<std::tuple<std::string, std::string, std::string, int>> got;
        for (const auto& c : results[i].candidates)
            got.emplace_back(c.site, c.site_id, c.match_strategy, c.match_score);
        // The whole ordered list is compared, so a wrong rank fails just like a missing,
        // additional or wrongly scored candidate.
        EXPECT_EQ(got, reference_candidates(sourced, channels[i]));
        with_candidates += got.empty() ? 0 : 1;
        // The list is sorted by score, so its first entry tells which pass produced it: the
        // identifier pass gives 99 or 100, the name pass at most 95.
        by_name += !got.empty() && std::get<3>(got.front()) < 99 ? 1 : 0;
    }
    // The sample reaches both passes.
    EXPECT_GT(with_candidates, 10u);
    // Without these lower bounds the comparison could pass on empty lists alone and prove nothing
    // about matching or ranking.
    EXPECT_GT(by_name, 5u);
}

}  // namespace
}  // namespace halvorn::testing
