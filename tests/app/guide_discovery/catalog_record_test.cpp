// The cache reader that skips the JSON document: whatever it accepts must read exactly as the
// document parser reads it (the real 2023 catalogue and fixtures with escapes, surrogate pairs,
// numbers, repeated keys, missing, null and wrongly typed fields, both address forms), whatever it
// refuses goes through the document parser, and a broken cache is still no cache.

#include "guide_discovery/catalog_record.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_catalog.hpp"
#include "guide_discovery/guide_discovery_service.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using guide_discovery::CatalogRecord;
using guide_discovery::CatalogSource;
using util::Json;

// Reads the same cache text with two readers, the JSON document parser and the scanner that does
// without a document, and demands equal results. Each outcome is brought into one comparable form:
// the time stamp and one slot per list element, left empty where the element is no object, or
// nothing at all where the text is no cache. Fixtures cover accepted, deferred and broken texts,
// and the published catalogue adds real data. The remaining tests go through the discovery service
// with a fake catalogue, whose request count shows whether it was asked.
struct CacheView {
    // Stays 0 in the document view when the cache has no stamp or one that is not a number.
    long long updated_at = 0;
    std::vector<std::optional<CatalogRecord>> records;
    bool operator==(const CacheView&) const = default;
};

// The cache as the document parser reads it; none when it is no cache.
std::optional<CacheView> document_view(const std::string& text) {
    // With exceptions switched off, a syntax error yields a discarded value, which is no object
    // either, so the next check catches broken text and wrong types alike.
    const Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto items = parsed.find("items");
    if (items == parsed.end() || !items->is_array()) return std::nullopt;
    CacheView view;
    // A float stamp loses its fraction in the cast; 1.9e9 becomes 1900000000.
    if (auto stamp = parsed.find("updated_at"); stamp != parsed.end() && stamp->is_number())
        view.updated_at =
            stamp->is_number_float() ? static_cast<long long>(stamp->get<double>()) : stamp->get<long long>();
    for (const Json& element : *items) view.records.push_back(guide_discovery::catalog_record(element));
    return view;
}

// The cache as the fast reader reads it; none when it refuses the text.
std::optional<CacheView> scanned_view(const std::string& text) {
    CacheView view;
    view.updated_at = -12345;  // must be set by the reader
    // The callback gets a null pointer for an element that is no object. The record is copied, so
    // the view does not depend on how long the original lives.
    const bool read = guide_discovery::scan_catalog_cache(text, view.updated_at, [&](CatalogRecord* record) {
        view.records.push_back(record ? std::optional<CatalogRecord>(*record) : std::nullopt);
    });
    // Whatever was gathered before a refusal is dropped; a caller sees a whole view or none.
    if (!read) return std::nullopt;
    return view;
}

// Brackets around the fields make empty strings and stray spaces visible in a failure message.
std::string describe(const std::optional<CatalogRecord>& record) {
    if (!record) return "(not an object)";
    std::string out = "channel=[" + record->channel + "] feed=[" + record->feed + "] site=[" + record->site +
                      "] site_id=[" + record->site_id + "] site_name=[" + record->site_name + "] lang=[" +
                      record->lang + "] url=[" + record->url + "] host=[" + record->host + "]";
    // An empty list of sources is printed differently from no list, because has_sources tells the
    // two apart.
    if (record->has_sources) {
        out += " sources:";
        for (const CatalogSource& s : record->sources)
            out += " {" + s.url + "|" + s.format + "|" + s.host + "}";
    }
    return out;
}

TEST(GuideCatalogReader, ReadsTheRealCatalogueAsTheDocumentParserDoes) {
    // The published text as it stands, wrapped the way the cache file wraps it.
    const std::string cache =
        "{\"updated_at\":1701388800,\"items\":" + read_data_file("iptv-org-guides-2023-12-01.json.gz") + "}";
    const auto expected = document_view(cache);
    ASSERT_TRUE(expected.has_value());
    const auto scanned = scanned_view(cache);
    ASSERT_TRUE(scanned.has_value()) << "the reader refused the published catalogue";
    EXPECT_EQ(scanned->updated_at, 1701388800);
    // A reader that stops early or skips records fails here, before the loop compares them by
    // position.
    ASSERT_EQ(scanned->records.size(), 25804u);
    std::size_t feed_host = 0, differing = 0;
    for (std::size_t i = 0; i < scanned->records.size(); ++i) {
        // The order in the condition matters: differing goes up for each unequal record, while the
        // limit of five applies to the printed ones alone, so a systematic difference does not
        // flood the log.
        if (scanned->records[i] != expected->records[i] && ++differing <= 5)
            ADD_FAILURE() << "record " << i << ": " << describe(scanned->records[i])
                          << "\n  document: " << describe(expected->records[i]);
        if (scanned->records[i] && scanned->records[i]->site == "i.mjh.nz") ++feed_host;
    }
    EXPECT_EQ(differing, 0u);
    // A known number of records for one site shows that the site field was really read, which
    // agreement between the readers alone would not.
    EXPECT_EQ(feed_host, 1492u);
}

// The same discovery whether the index came from the fetched document or from the cache file.
TEST(GuideCatalogReader, DiscoveryFromTheCacheFileEqualsDiscoveryFromTheFetchedCatalogue) {
    // Parsed here as well, because the channels to look up are drawn from the catalogue's own
    // records.
    const Json guides = Json::parse(read_data_file("iptv-org-guides-2023-12-01.json.gz"));
    FakeCatalog catalog;
    catalog.set_guides(guides);
    TempDir data;
    const guide_discovery::GuideDiscoveryService service(data.path(), {.base_url = catalog.base_url()});
    std::vector<guide_discovery::DiscoveryChannel> channels;
    // Mostly records of the feed host: the only ones of this catalogue with a feed source.
    for (std::size_t i = 0; i < guides.size(); i += 7) {
        const Json& record = guides[i];
        // Of every seventh record, those of the feed host are taken, the others only where the
        // index divides by 91. Record 91 is kept in either case, record 98 only if it belongs to
        // the feed host.
        if (record.value("site", "") != "i.mjh.nz" && i % 91 != 0) continue;
        const std::string channel = record.value("channel", "");
        const std::string name = record.value("site_name", "");
        // Even indexes look up by catalogue id and feed, odd ones by an altered tvg id and a name
        // that sometimes has TV added, so both kinds of request are compared.
        if (i % 2 == 0)
            channels.push_back({.catalog_id = channel, .feed = "HD"});
        else
            channels.push_back({.tvg_id = "Q" + channel, .name = name + (i % 3 == 0 ? " TV" : "")});
    }
    auto as_json = [](const std::vector<guide_discovery::DiscoveryResult>& results) {
        Json out = Json::array();
        for (const auto& result : results) out.push_back(result.to_json());
        return out;
    };
    const Json fetched = as_json(service.discover(channels));  // fetched, indexed from the document
    // One request shows that the first run did fetch; the check after the second run builds on
    // this number.
    ASSERT_EQ(catalog.requests_for("guides"), 1u);

    // Rewritten in another layout (a new file to the service), read by the cache reader.
    const Json cache = Json::parse(read_file(service.cache_path()));
    // Indenting changes the bytes but not the data, so the results have to stay the same.
    write_file(service.cache_path(), cache.dump(2));
    const Json cached = as_json(service.discover(channels));
    EXPECT_EQ(catalog.requests_for("guides"), 1u);
    ASSERT_EQ(cached.size(), fetched.size());
    std::size_t matched = 0;
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        EXPECT_EQ(cached[i], fetched[i]) << channels[i].catalog_id << channels[i].tvg_id;
        matched += fetched[i]["matched"].get<bool>() ? 1 : 0;
    }
    // Two runs that match nothing would also agree, so a fair number of real matches is required.
    EXPECT_GT(matched, 100u);
    // The service must hand back the full elements as published, not just the fields a record
    // keeps.
    EXPECT_EQ(*service.items(), guides.get<std::vector<Json>>());
}

TEST(GuideCatalogReader, FixturesReadAsTheDocumentParserReadsThem) {
    struct Case {
        const char* name;
        std::string text;
        bool fast;  // read without the document parser
    };
    const std::vector<Case> cases = {
        {"escapes", R"({"updated_at": 5, "items": [{"channel": "A\"b\\c\/d\b\f\n\r\t.us",
            "site_name": "Caf\u00e9 \u00C9\u0000end", "site": "caf\u00E9"}]})",
         true},
        {"surrogate pairs and raw UTF-8",
         R"({"items": [{"site_name": "\ud83d\ude00 and \uD834\uDD1E", "lang": "é 😀 ü", "channel": "€.de"}]})",
         true},
        {"escaped keys",
         R"({"it\u0065ms": [{"ch\u0061nnel": "Esc.us", "\u0073ite": "s"}], "updated_\u0061t": 9})", true},
        {"missing, null and typed-wrong fields",
         R"({"items": [{"channel": null, "site": 12, "site_id": -0, "lang": true, "feed": {"a": [1, {"b": 2}]},
            "url": ["https://x/us.xml"], "host": 1.5e3, "site_name": false}, {}]})",
         true},
        {"numbers in their JSON form",
         R"({"items": [{"site": 0.1, "site_id": 12345678901234567890, "site_name": 123456789012345678901234,
            "lang": -9223372036854775809, "feed": 1E2, "host": -12.50e-1, "url": 7}]})",
         true},
        {"repeated keys: the last one counts",
         R"({"updated_at": 1, "items": [{"channel": "First.us", "channel": "Second.us", "site": "a", "site": null,
            "sources": [{"url": "https://a/x.xml", "url": "https://b/y.xml"}], "sources": 5}], "updated_at": 7})",
         true},
        {"newer form: elements that are not objects, nested extras, odd values",
         R"({"items": [{"channel": "N.us", "sources": [7, null, "s", [{"url": "no"}],
            {"url": " https://x/uk.xml.gz ", "format": "gz", "host": "h", "extra": {"deep": [[], {}, [1]]}},
            {"url": 3, "format": null}, {}]},
            {"channel": "M.us", "sources": {"url": "https://x/a.xml"}, "url": "https://old/us.xml", "host": "old"},
            {"channel": "E.us", "sources": []}]})",
         true},
        {"elements that are not objects", R"({"items": [1, "s", [], {}, null, true, false, -2.5e-3,
            [{"channel": "Nested.us"}], {"channel": "Real.us"}]})",
         true},
        {"other keys, white space, a float stamp",
         " \r\n\t{ \"other\" : {\"x\": [1, 2, {\"y\": null}], \"z\": \"\\u00e9\"} , \"items\" : [ ] ,"
         " \"updated_at\" : 1.9e9 }\n ",
         true},
        {"byte order mark", "\xEF\xBB\xBF{\"items\": [{\"channel\": \"Bom.us\"}], \"updated_at\": 3}", true},
        {"stamp that is not a number", R"({"updated_at": "1700000000", "items": [{"channel": "S.us"}]})",
         true},
        {"stamp repeated, the last not a number",
         R"({"updated_at": 1700000000, "updated_at": null, "items": []})", true},
        {"negative stamp", R"({"items": [], "updated_at": -42})", true},
        // Left to the document parser, which still reads a cache from them.
        {"items repeated", R"({"items": 1, "items": [{"channel": "Twice.us"}]})", false},
        {"items repeated, both lists",
         R"({"items": [{"channel": "One.us"}], "items": [{"channel": "Two.us"}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = document_view(c.text);
        // A row here has to be a cache for the document parser; texts that it rejects belong in
        // the list of the next test.
        ASSERT_TRUE(expected.has_value()) << "fixture is no cache for the document parser";
        const auto scanned = scanned_view(c.text);
        // Checked in both directions: a row marked false must be refused, so a change in what the
        // scanner accepts shows up here.
        EXPECT_EQ(scanned.has_value(), c.fast);
        if (!scanned) continue;
        EXPECT_EQ(scanned->updated_at, expected->updated_at);
        ASSERT_EQ(scanned->records.size(), expected->records.size());
        for (std::size_t i = 0; i < expected->records.size(); ++i) {
            // The text shows which field differs; the comparison of the records that follows keeps
            // the result from resting on describe alone.
            EXPECT_EQ(describe(scanned->records[i]), describe(expected->records[i])) << "element " << i;
            EXPECT_TRUE(scanned->records[i] == expected->records[i]) << "element " << i;
        }
    }

    // A few of the values spelled out, so that both readers agreeing on a wrong value would show.
    const auto escapes = scanned_view(cases[0].text);
    ASSERT_TRUE(escapes && escapes->records.size() == 1 && escapes->records[0]);
    EXPECT_EQ(escapes->records[0]->channel, "A\"b\\c/d\b\f\n\r\t.us");
    // The length is given because the text holds a NUL, at which the plain constructor would stop
    // after 8 bytes. The bytes are 5 for the accented word, 1 space, 2 for the capital, 1 NUL and
    // 3 for end, 12 in all.
    EXPECT_EQ(escapes->records[0]->site_name, std::string("Caf\xC3\xA9 \xC3\x89\0end", 12));
    const auto pairs = scanned_view(cases[1].text);
    ASSERT_TRUE(pairs && pairs->records[0]);
    // The two halves of a pair make one code point: d83d and de00 give 1F600, which takes four
    // bytes in UTF-8.
    EXPECT_EQ(pairs->records[0]->site_name, "\xF0\x9F\x98\x80 and \xF0\x9D\x84\x9E");
    const auto numbers = scanned_view(cases[4].text);
    ASSERT_TRUE(numbers && numbers->records[0]);
    // The number exceeds a signed 64-bit integer, which ends near 9.22 times 10^18, and must still
    // come out digit for digit.
    EXPECT_EQ(numbers->records[0]->site_id, "12345678901234567890");
    EXPECT_EQ(numbers->records[0]->url, "7");
    const auto repeated = scanned_view(cases[5].text);
    ASSERT_TRUE(repeated && repeated->records[0]);
    EXPECT_EQ(repeated->updated_at, 7);
    EXPECT_EQ(repeated->records[0]->channel, "Second.us");
    // The later null replaces the earlier a, and null reads as an empty string.
    EXPECT_EQ(repeated->records[0]->site, "");
    // The later 5 replaces the list given first, and a number is no list of sources.
    EXPECT_FALSE(repeated->records[0]->has_sources);
    const auto sources = scanned_view(cases[6].text);
    ASSERT_TRUE(sources && sources->records.size() == 3);
    // Elements that are no objects are left out, the nested array included, so three sources
    // remain. The address keeps its spaces at this stage, the number 3 becomes text, and null or
    // absent fields become empty.
    EXPECT_EQ(
        sources->records[0]->sources,
        (std::vector<CatalogSource>{{" https://x/uk.xml.gz ", "gz", "h"}, {"3", "", ""}, {"", "", ""}}));
    // Sources given as an object instead of a list count as none.
    EXPECT_FALSE(sources->records[1]->has_sources);
    // An empty list still marks the record as having sources, though it holds none.
    EXPECT_TRUE(sources->records[2]->has_sources);
}

TEST(GuideCatalogReader, BrokenCachesAreRefusedAsTheDocumentParserRefusesThem) {
    // Errors inside values that no record uses count as well, such as the unpaired surrogate under
    // other and the numbers under unused. 1e400 and a one with 400 zeros both exceed the largest
    // double, about 1.8 times 10^308.
    const std::vector<std::string> broken = {
        "",
        "   ",
        R"({"items": [{"channel": "A.us"}])",
        R"({"items": [{"channel": "A.us"},]})",
        R"({"items": [], })",
        R"({"items": [{"channel": "A.us",}]})",
        R"({"items": [{"channel" "A.us"}]})",
        R"({"items": [{"channel": "\ud83d x"}]})",
        R"({"items": [{"channel": "\ude00"}]})",
        R"({"items": [{"channel": "\ud83d\u0041"}]})",
        R"({"items": [{"other": "\ud83d"}]})",
        R"({"items": [{"channel": "\x41"}]})",
        R"({"items": [{"channel": "\u00g1"}]})",
        "{\"items\": [{\"channel\": \"tab\there\"}]}",
        "{\"items\": [{\"channel\": \"new\nline\"}]}",
        R"({"items": [{"site_id": 01}]})",
        R"({"items": [{"site_id": 1.}]})",
        R"({"items": [{"site_id": .5}]})",
        R"({"items": [{"site_id": -}]})",
        R"({"items": [{"site_id": 1e}]})",
        R"({"items": [{"site_id": +1}]})",
        R"({"items": [{"unused": 1e400}]})",
        // Too large for a double, where a value is not even read.
        "{\"items\": [{\"unused\": [1, 2, 1" + std::string(400, '0') + "]}]}",
        "{\"items\": [{\"site_id\": -1" + std::string(400, '0') + "}]}",
        R"({"items": [NaN]})",
        R"({"items": [tru]})",
        R"({"items": [nul]})",
        R"({"items": []} x)",
        R"({"items": []} {})",
        R"({'items': []})",
        R"({items: []})",
        R"({"items": [] /* comment */})",
        R"({"items": [{"a": {"b": [1, 2}]}]})",
        R"({"items": [{"a": {"b": 1]}]})",
        "{\"items\": [{\"channel\": \"cut",
        // Valid JSON, but no cache.
        R"([{"channel": "A.us"}])",
        R"({"items": {}})",
        R"({"items": "[]"})",
        R"({"updated_at": 1})",
        R"("text")",
        "null",
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        // Checks the row itself first: a text the document parser accepts would not be a broken
        // cache.
        EXPECT_FALSE(document_view(text).has_value()) << "fixture is a cache after all";
        long long updated_at = 0;
        // The callback does nothing, because the return value alone decides.
        EXPECT_FALSE(guide_discovery::scan_catalog_cache(text, updated_at, [](CatalogRecord*) {}));
    }
}

// Through the service: a cache the reader takes, one it leaves to the document parser and a broken
// one, each with the catalogue down so that only the cache can answer.
TEST(GuideCatalogReader, ServiceReadsTheCacheEitherWayAndTreatsABrokenOneAsAbsent) {
    FakeCatalog catalog;
    // Set before the service is built and not lifted again, so a request for the guides fails
    // throughout this test.
    catalog.fail("guides");
    TempDir data;
    const guide_discovery::GuideDiscoveryService service(data.path(), {.base_url = catalog.base_url()});
    const std::filesystem::path cache = service.cache_path();
    // The stamp has to be the current time in seconds, so that the cache counts as fresh and no
    // fetch is tried.
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    struct Case {
        const char* name;
        std::string items;   // the text of the list
        const char* prefix;  // before the list
    };
    // One list with what both readers must treat alike: escapes, a number as id, a source and an
    // element that are no objects, and a record with a url in place of sources.
    const std::string records =
        R"([{"channel": "Caf\u00e9.fr", "site": "s\u0061", "site_id": 7, "site_name": "Caf\u00e9 \ud83d\ude00",
             "lang": "EN", "sources": [3, {"url": " https://h:81/fr.xml ", "format": null}]},
            "skip me",
            {"channel": "Caf\u00e9.fr@HD", "site": "old", "site_id": "x", "url": "https://o/all.xml.gz"}])";
    // The second prefix gives items twice, first as null. The scanner leaves such a text to the
    // document parser, where the last one counts, so both rows must give the same answers.
    for (const Case& c : std::vector<Case>{{"read directly", records, "{\"updated_at\": %NOW%, \"items\": "},
                                           {"through the document parser", records,
                                            "{\"items\": null, \"updated_at\": %NOW%, \"items\": "}}) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(c.prefix) + c.items + "}";
        // Replaces the five characters of the placeholder, which stands in the prefix of both
        // rows.
        text.replace(text.find("%NOW%"), 5, std::to_string(now));
        write_file(cache, text);
        const auto found = service.candidates("Caf\xC3\xA9.fr");
        // The record without a feed comes first and the one written with @HD second, since the
        // request names the id alone.
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].channel, "Caf\xC3\xA9.fr");
        EXPECT_EQ(found[0].site, "sa");
        EXPECT_EQ(found[0].site_id, "7");
        EXPECT_EQ(found[0].site_name, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
        // The spaces around the address are gone here, unlike in the record, and the number 3
        // listed before it is passed over.
        EXPECT_EQ(found[0].source_url, "https://h:81/fr.xml");
        // The source names no host, so it is taken from the address, port included.
        EXPECT_EQ(found[0].source_host, "h:81");
        // The cache gives no format: the address ending in .xml is reported as XML, and the one
        // ending in .xml.gz below as GZIP.
        EXPECT_EQ(found[0].source_format, "XML");
        EXPECT_EQ(found[0].match_strategy, "exact_id");
        // This record has no site_name, so the channel id as written, @HD included, stands in for
        // it.
        EXPECT_EQ(found[1].site_name, "Caf\xC3\xA9.fr@HD");
        EXPECT_EQ(found[1].feed, "HD");
        EXPECT_EQ(found[1].source_format, "GZIP");
        // The whole list, as it stands in the cache.
        EXPECT_EQ(*service.items(), Json::parse(c.items).get<std::vector<Json>>());
        EXPECT_EQ(catalog.requests_for("guides"), 0u) << "the fresh cache answered";
    }

    // Broken or no cache: the catalogue's failure reaches the caller, as without any cache.
    for (const char* text : {R"({"updated_at": 1, "items": [{"channel": "Caf\ud800.fr"}]})",
                             R"({"updated_at": 1, "items": [{"channel": "A.us"}]} trailing)",
                             R"({"updated_at": 1, "items": {"channel": "A.us"}})"}) {
        SCOPED_TRACE(text);
        // The texts in turn hold half a surrogate pair, words after the end of the document, and
        // an object in place of the list.
        write_file(cache, text);
        EXPECT_THROW(service.candidates("A.us"), guide_discovery::GuideDiscoveryError);
    }
    // Invalid UTF-8 reads as U+FFFD, in either reader.
    write_file(
        cache,
        "{\"updated_at\": 1, \"items\": [{\"channel\": \"Bad\xFF.us\", \"url\": \"https://b/us.xml\"}]}");
    // The byte FF cannot occur in UTF-8, so the lookup uses EF BF BD, the encoding of U+FFFD. The
    // stamp of 1 lies decades back, yet with the catalogue down this cache still answers.
    const auto bad = service.candidates("Bad\xEF\xBF\xBD.us");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].source_url, "https://b/us.xml");
}

}  // namespace
}  // namespace halvorn::testing
