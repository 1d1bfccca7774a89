// Guide discovery over HTTP: the discovery listing with the stored selection, picking and removing
// one channel's match, the automatic pick, the build through the real managed back end from a feed
// host served over HTTPS with a test CA, and the refusals.

#include <gtest/gtest.h>

#include <set>

#include "app/channels/channel_library.hpp"
#include "app/guide/automation_state.hpp"
#include "fake_catalog.hpp"
#include "fake_https_server.hpp"
#include "guide_discovery/guide_discovery_runtime.hpp"
#include "test_server.hpp"
#include "util/gzip.hpp"

namespace halvorn::testing {
namespace {

using util::Json;

// Both feed channels and both programmes matter to the checks further down: the readiness text
// counts "2 channels and 2 programmes", and the finished guide is searched for the title "Noon".
// Changing this document means changing those expectations too.
const char* const kFeedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
    "<channel id=\"Alpha.us\"><display-name>Alpha</display-name></channel>\n"
    "<channel id=\"Bravo.us\"><display-name>Bravo</display-name></channel>\n"
    "<programme channel=\"Alpha.us\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
    "<title>Morning</title></programme>\n"
    "<programme channel=\"Bravo.us\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
    "<title>Noon</title></programme>\n</tv>\n";

// GoogleTest builds a fresh fixture for each test, so the library, the stored settings and the
// request counts of both fake hosts start anew every time. Tests can therefore compare exact
// totals.
class GuideDiscoveryRoutesTest : public ::testing::Test {
  protected:
    // Runs once the members at the bottom of the class exist, because the records need the feed
    // host's port. The replies and the catalogue are in place before a test sends its first
    // request.
    GuideDiscoveryRoutesTest() {
        // The two ".gz" paths get compressed bytes and the others plain text, but the XML
        // underneath is the same. Content alone thus can't tell which feed was downloaded; the
        // build test looks at the requested paths instead.
        for (const char* path : {"/Plex/us.xml.gz", "/two/all.xml.gz"})
            https_.serve(path, FakeReply{.status = 200, .body = util::gzip(kFeedXml)});
        for (const char* path : {"/one/us.xml", "/n/us.xml", "/e/1.xml", "/e/2.xml", "/s/us.xml"})
            https_.serve(path, FakeReply{.status = 200, .body = kFeedXml});
        catalog_.set_guides(guides());
    }
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    std::string feed_host() const { return "127.0.0.1:" + std::to_string(https_.port()); }

    // Alpha and Bravo share the feed host's Plex/us feed; Charlie has two direct feeds; Delta and
    // Echo are only found by name (Echo twice, so ambiguous); Slash has a "/" in its identifier.
    Json guides() const {
        Json records = Json::array();
        records.push_back({{"channel", "Alpha.us"},
                           {"site", feed_host()},
                           {"site_id", "Plex/us#a"},
                           {"site_name", "Alpha"},
                           {"lang", "en"}});
        records.push_back({{"channel", "Bravo.us"},
                           {"site", feed_host()},
                           {"site_id", "Plex/us#b"},
                           {"site_name", "Bravo"},
                           {"lang", "en"}});
        records.push_back({{"channel", "Charlie.us"},
                           {"site", "one.site"},
                           {"site_id", "c1"},
                           {"site_name", "Charlie One"},
                           {"url", https_.url("/one/us.xml")}});
        // Gives its address inside a "sources" list, where the record before it uses a plain
        // "url", so both shapes are covered for one channel.
        records.push_back({{"channel", "Charlie.us"},
                           {"site", "two.site"},
                           {"site_id", "c2"},
                           {"site_name", "Charlie Two"},
                           {"sources", {{{"url", https_.url("/two/all.xml.gz")}}}}});
        // The identifier differs from the library's Delta.us on purpose. The link is the site name
        // "Delta Network", which equals the network in that channel's metadata, hence the expected
        // strategy "normalized_network".
        records.push_back({{"channel", "Other.us"},
                           {"site", "n.site"},
                           {"site_id", "d"},
                           {"site_name", "Delta Network"},
                           {"url", https_.url("/n/us.xml")}});
        // Neither this identifier nor E2.us equals the library's Echo.us. Both records match by
        // the name "Echo" alone, which yields two candidates and marks the channel ambiguous.
        records.push_back({{"channel", "E1.us"},
                           {"site", "e"},
                           {"site_id", "1"},
                           {"site_name", "Echo"},
                           {"url", https_.url("/e/1.xml")}});
        records.push_back({{"channel", "E2.us"},
                           {"site", "e"},
                           {"site_id", "2"},
                           {"site_name", "Echo"},
                           {"url", https_.url("/e/2.xml")}});
        records.push_back({{"channel", "Slash/One.us"},
                           {"site", "s"},
                           {"site_id", "1"},
                           {"site_name", "Slash"},
                           {"url", https_.url("/s/us.xml")}});
        return records;
    }

    // Static because it is called while the fixture's members are still being initialised; it may
    // use just the two fakes passed in, which are complete by then.
    static TestServerOptions options_for(const FakeCatalog& catalog, const FakeHttpsServer& https) {
        TestServerOptions options;
        options.environment["HALVORN_CATALOG_URL"] = catalog.base_url();
        options.environment["HALVORN_GUIDE_FEED_HOST"] = "127.0.0.1:" + std::to_string(https.port());
        return options;
    }

    // Hands out the running server's own library, so a channel added here shows up in the next
    // request without a restart.
    const app::channels::ChannelLibrary& library() {
        return *server_.core().runtime.get(app::channels::kChannelLibraryRuntime);
    }
    // A library channel: `source_id` from the catalogue (or none), the row's tvg-id and metadata.
    void add_channel(const std::string& name, const std::string& source_id, const std::string& tvg_id = "",
                     Json metadata = Json::object()) {
        app::PlaylistChannel row;
        row.name = name;
        row.tvg_id = tvg_id;
        row.url = "http://stream/" + name;
        library().register_channel(row, {.origin = "public_catalog",
                                         .provider = "iptv-org",
                                         .source_id = source_id,
                                         .metadata = std::move(metadata)});
    }
    // Seven channels, six with an identifier. Bravo has no source identifier and a tvg-id padded
    // with blanks, yet is expected as "Bravo.us", so the fallback to the tvg-id and the trimming
    // are both exercised. "No ids" has neither and must stay out of the listing and its counts.
    void add_lineup() {
        add_channel("Alpha", "Alpha.us");
        add_channel("Bravo", "", " Bravo.us ");
        add_channel("Charlie", "Charlie.us");
        add_channel("Delta", "", "Delta.us", {{"network", "Delta Network"}});
        add_channel("Echo", "Echo.us");
        add_channel("Nothing", "Nothing.us");
        add_channel("No ids", "");
    }

    // Passing false for with_token leaves out the CSRF header, which the refusal test needs. The
    // JSON content type goes along only when there is a body.
    web::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                             bool with_token = true) {
        web::ClientRequest request;
        request.method = method;
        request.url = path;
        request.body = body;
        request.headers.emplace_back("X-Requested-With", "XMLHttpRequest");
        if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
        if (with_token) request.headers.emplace_back("X-CSRF-Token", browser_.csrf_token());
        return browser_.send(request);
    }
    // A wrong status is recorded but doesn't stop the test. Parsing runs with exceptions turned
    // off, so a reply that isn't JSON gives a discarded value here instead of throwing.
    Json call(const std::string& method, const std::string& path, int status, const std::string& body = "") {
        auto response = send(method, path, body);
        EXPECT_EQ(response.status, status) << method << " " << path << " " << response.body;
        return Json::parse(response.body, nullptr, false);
    }
    // Reads the file anew on each call, so it shows what the server has really saved, not what a
    // reply claimed.
    Json stored() { return Json::parse(read_file(server_.data_path("epg-automation.json"))); }
    // Replaces the whole settings file behind the server's back; keys missing from the argument
    // are gone afterwards.
    void store(const Json& settings) {
        write_file(server_.data_path("epg-automation.json"), settings.dump());
    }

    // The order of these members is binding, since C++ initialises them from top to bottom: the
    // HTTPS host needs the authority, the server's options need the ports of both fakes, and the
    // browser needs the server. Destruction runs in reverse, so the server goes away before the
    // hosts it talks to.
    TestCertificateAuthority authority_;
    FakeHttpsServer https_{authority_};
    FakeCatalog catalog_;
    TestServer server_{options_for(catalog_, https_)};
    TestBrowser browser_{server_};
};

TEST_F(GuideDiscoveryRoutesTest, ListsTheLineupsCandidatesWithTheStoredSelection) {
    add_lineup();
    // The stored list holds an entry that isn't an object and two matches for one channel. The
    // listing must skip the first and count the other two as a single selection.
    store({{"managed_guide_matches", Json::array({"junk", Json{{"channel_id", "Charlie.us"}, {"site", "old"}},
                                                  Json{{"channel_id", "Charlie.us"}, {"site", "newer"}}})}});

    const Json body = call("GET", "/api/guide/discover", 200);
    ASSERT_EQ(body["ok"], true);
    std::vector<std::string> ids;
    for (const Json& result : body["results"]) ids.push_back(result["channel_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"Alpha.us", "Bravo.us", "Charlie.us", "Delta.us", "Echo.us",
                                             "Nothing.us"}));
    EXPECT_EQ(body["count"], 6);
    // Of six channels, Alpha, Bravo, Charlie, Delta and Echo have candidates and Nothing has none.
    // The ambiguous Echo counts as matched here, unlike in the automatic pick.
    EXPECT_EQ(body["matched_count"], 5);
    EXPECT_EQ(body["missing_count"], 1);
    EXPECT_EQ(body["selected_count"], 1);
    EXPECT_EQ(body["ambiguous_count"], 1);
    const Json& results = body["results"];
    EXPECT_EQ(results[0]["best"]["source_url"], "https://" + feed_host() + "/Plex/us.xml.gz");
    EXPECT_EQ(results[2]["selected"]["site"], "newer");  // the later of two stored matches
    EXPECT_TRUE(results[0]["selected"].is_null());
    EXPECT_EQ(results[3]["best"]["match_strategy"], "normalized_network");
    EXPECT_EQ(results[4]["ambiguous"], true);
    EXPECT_EQ(results[4]["candidate_count"], 2);
    EXPECT_EQ(body["guide"]["ready"], false);
    EXPECT_EQ(body["guide"]["message"], "Managed EPG did not produce an XMLTV file.");
    EXPECT_EQ(body["guide"]["output_path"], server_.data_path("halvorn-real-guide.xml").string());

    // Only the exact lower-case words force a refresh.
    EXPECT_EQ(catalog_.requests_for("guides"), 1u);
    call("GET", "/api/guide/discover?refresh=TRUE", 200);
    EXPECT_EQ(catalog_.requests_for("guides"), 1u);
    for (const char* word : {"1", "yes", "true"})
        call("GET", std::string("/api/guide/discover?refresh=") + word, 200);
    // One fetch for the first listing, none for "TRUE", then one for each of the three accepted
    // words: 1 + 3 = 4.
    EXPECT_EQ(catalog_.requests_for("guides"), 4u);

    // Without the catalogue and without a cache: 502 with the message.
    std::filesystem::remove(server_.data_path("guide-catalog-cache.json"));
    catalog_.fail("guides");
    const Json failed = call("GET", "/api/guide/discover", 502);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], "Unable to refresh guide catalog: HTTP Error 503");
    const Json auto_failed = call("POST", "/api/guide/discover/auto", 502);
    // The stage tells a failure to find matches apart from a failed build, which reports
    // "generation".
    EXPECT_EQ(auto_failed["stage"], "matching");
    EXPECT_EQ(call("POST", "/api/guide/discover/Alpha.us", 502)["error"], failed["error"]);

    // The page itself, for the signed-in administrator only.
    auto page = browser_.get("/guide-discovery");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"guide-results\""), std::string::npos);
    // A second browser on the same server that never signs in, so it has no session to share with
    // the administrator's.
    TestBrowser stranger(server_);
    EXPECT_NE(stranger.get("/api/guide/discover").status, 200);
}

TEST_F(GuideDiscoveryRoutesTest, PickAndRemoveOneChannelsMatchKeepingOtherSources) {
    add_lineup();
    add_channel("Slash", "Slash/One.us");
    // Starts from another mode with the grabber on, so the picks must switch both. The sources mix
    // a plain string, an entry of another provider and an iptv-org entry that no match backs; they
    // show what is kept and what is rebuilt.
    store({{"epg_mode", "external"},
           {"run_grabber", true},
           {"grabber_command", "grab"},
           {"managed_sources",
            Json::array({" /srv/own.xml ", Json{{"url", "https://mine/x.xml"}, {"provider", "me"}},
                         Json{{"url", "https://stale"}, {"provider", "iptv-org"}}})}});

    // Filters choose among the ranked candidates; without them the first-ranked one.
    Json picked =
        call("POST", "/api/guide/discover/Charlie.us", 200, R"({"site": " two.site ", "feed": ""})");
    EXPECT_EQ(picked["match"]["channel_id"], "Charlie.us");
    EXPECT_EQ(picked["match"]["channel_name"], "Charlie");
    // The padded " two.site " still finds the second record, and the empty "feed" doesn't filter
    // anything out.
    EXPECT_EQ(picked["match"]["site_id"], "c2");
    EXPECT_EQ(picked["guide"]["ready"], false);
    picked = call("POST", "/api/guide/discover/Alpha.us", 200, "not json");
    // A body that can't be parsed counts as no filters, not as an error, so the first-ranked
    // candidate is taken.
    EXPECT_EQ(picked["match"]["site_id"], "Plex/us#a");
    call("POST", "/api/guide/discover/Bravo.us", 200);
    call("POST", "/api/guide/discover/Slash/One.us", 200);
    // Picking again moves the channel's match to the end.
    call("POST", "/api/guide/discover/Charlie.us", 200,
         Json{{"source_url", https_.url("/one/us.xml")}}.dump());

    Json settings = stored();
    EXPECT_EQ(settings["epg_mode"], "managed");
    EXPECT_EQ(settings["run_grabber"], false);
    EXPECT_EQ(settings["grabber_command"], "grab");
    std::vector<std::string> order;
    for (const Json& match : settings["managed_guide_matches"]) order.push_back(match["channel_id"]);
    // Charlie was picked first, but the second pick removed that match and appended a new one,
    // leaving it last with one.site instead of two.site.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha.us", "Bravo.us", "Slash/One.us", "Charlie.us"}));
    // Alpha and Bravo share one feed: one entry, labelled after Alpha; the stale iptv-org entry is gone.
    auto entry = [](const std::string& url, const std::string& label, const std::string& site) {
        return Json{
            {"url", url}, {"label", label}, {"kind", "xmltv"}, {"provider", "iptv-org"}, {"site", site}};
    };
    // Entries from elsewhere come first and unaltered, even the blanks around the path. The
    // iptv-org entries follow in match order: four matches give three entries, since Alpha and
    // Bravo share a feed. The two.site feed is absent because no match refers to it any more.
    const Json expected_sources =
        Json::array({" /srv/own.xml ", Json{{"url", "https://mine/x.xml"}, {"provider", "me"}},
                     entry(https_.url("/Plex/us.xml.gz"), "Alpha", feed_host()),
                     entry(https_.url("/s/us.xml"), "Slash", "s"),
                     entry(https_.url("/one/us.xml"), "Charlie One", "one.site")});
    EXPECT_EQ(settings["managed_sources"], expected_sources);

    // Refusals change nothing.
    EXPECT_EQ(
        call("POST", "/api/guide/discover/Charlie.us", 404, R"({"source_url": "https://gone"})")["error"],
        "That guide candidate is no longer available.");
    EXPECT_EQ(call("POST", "/api/guide/discover/Unknown.us", 404)["error"],
              "That channel is not in the Halvorn Guide library.");
    // This channel is in the library but has no candidates, so it gets the candidate message and
    // not the one for an unknown channel.
    EXPECT_EQ(call("POST", "/api/guide/discover/Nothing.us", 404)["error"],
              "That guide candidate is no longer available.");
    // Uses send directly because call always includes the token.
    EXPECT_EQ(send("POST", "/api/guide/discover/Echo.us", "", false).status, 400);
    // Compares the whole file with the copy taken before the refusals, so a partial write by one
    // of them would show.
    EXPECT_EQ(stored(), settings);

    // Removing drops the match and its iptv-org source; removing an unknown one still saves.
    const Json removed = call("DELETE", "/api/guide/discover/Slash/One.us", 200);
    EXPECT_EQ(removed["removed"], "Slash/One.us");
    settings = stored();
    EXPECT_EQ(settings["managed_guide_matches"].size(), 3u);
    EXPECT_EQ(settings["managed_sources"].size(), 4u);
    for (const Json& source : settings["managed_sources"]) {
        // The user's own source is a plain string, and value() throws on anything but an object.
        if (source.is_object()) {
            EXPECT_NE(source.value("site", ""), "s");
        }
    }
    // The new contents have another mode and no sources. Deleting an unknown channel must still
    // switch the mode to managed while all three matches stay.
    store({{"epg_mode", "existing_xmltv"}, {"managed_guide_matches", settings["managed_guide_matches"]}});
    call("DELETE", "/api/guide/discover/Never.us", 200);
    EXPECT_EQ(stored()["epg_mode"], "managed");
    EXPECT_EQ(stored()["managed_guide_matches"].size(), 3u);
}

TEST_F(GuideDiscoveryRoutesTest, AutomaticPickRefusesWhenNothingIsUnambiguous) {
    // No library channel has an identifier.
    add_channel("No ids", "");
    Json body = call("POST", "/api/guide/discover/auto", 409);
    EXPECT_EQ(body, Json::parse(R"({"ok": false, "stage": "matching",
        "error": "Halvorn Guide could not find guide data for the current lineup.",
        "matched_count": 0, "missing_count": 0, "ambiguous_count": 0})"));

    // Every channel with candidates is ambiguous: nothing is saved.
    add_channel("Echo", "Echo.us");
    add_channel("Nothing", "Nothing.us");
    body = call("POST", "/api/guide/discover/auto", 409);
    EXPECT_EQ(body["error"], "Halvorn Guide found possible guide matches that need your confirmation.");
    // Echo is ambiguous and therefore unresolved, so it counts as missing along with Nothing: 1 +
    // 1 = 2. It is counted again under ambiguous.
    EXPECT_EQ(body["missing_count"], 2);
    EXPECT_EQ(body["ambiguous_count"], 1);
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("epg-automation.json")));
}

TEST_F(GuideDiscoveryRoutesTest, BuildRefusalsAndReadiness) {
    add_lineup();
    struct Case {
        Json settings;
        std::string error;
    };
    const Json match = Json{{"channel_id", "Alpha.us"}, {"source_url", "https://x/us.xml"}};
    // An absent list and an empty one give the same message. The last case has a match, so the
    // mode alone causes its refusal.
    const std::vector<Case> cases = {
        {Json::object(), "No guide matches are configured yet."},
        {{{"epg_mode", "managed"}, {"managed_guide_matches", Json::array()}},
         "No guide matches are configured yet."},
        {{{"epg_mode", "external"}, {"managed_guide_matches", {match}}},
         "Managed Guide is not selected. Choose guide matches first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        store(c.settings);
        const Json body = call("POST", "/api/guide/build", 502);
        EXPECT_EQ(body["stage"], "generation");
        EXPECT_EQ(body["error"], c.error);
        EXPECT_EQ(body["guide"]["ready"], false);
    }

    // A guide job holds the slot: the build is refused and the job is left alone.
    store({{"epg_mode", "managed"}, {"managed_guide_matches", {match}}});
    // A reference to the server's own job slot, not a copy; taking it here makes the route see a
    // job in progress.
    auto& job = app::guide_job_state(server_.core()).job;
    ASSERT_TRUE(job.begin("sources", "Fetching", "A refresh"));
    EXPECT_EQ(call("POST", "/api/guide/build", 502)["error"],
              "A guide job is already running. Wait for it to finish, then build the guide again.");
    EXPECT_TRUE(job.get().running);
    EXPECT_EQ(job.get().message, "A refresh");
    // No real job is behind this slot, so the test has to release it itself.
    job.finish();

    // Readiness of the programme listings file as it stands.
    struct Readiness {
        std::string xml;
        bool ready;
        long long channels, programmes;
        std::string message;
    };
    // Readiness needs programmes as well as channels: one channel without a programme is still not
    // ready. An empty file, a wrong root element and a missing file each have their own message.
    const std::vector<Readiness> files = {
        {kFeedXml, true, 2, 2, "Guide ready with 2 channels and 2 programmes."},
        {"<tv><channel id=\"a\"/></tv>", false, 1, 0,
         "Guide XMLTV is valid, but it does not contain usable programme listings yet."},
        {"<tv></tv>", false, 0, 0,
         "Guide XMLTV is valid, but it does not contain usable programme listings yet."},
        {"<guide/>", false, 0, 0, "Managed EPG output is XML, but it is not XMLTV (<tv> root missing)."},
        {"", false, 0, 0, "Managed EPG produced an empty XMLTV file."},
    };
    auto runtime = server_.core().runtime.get(guide_discovery::kGuideDiscoveryRuntime);
    ASSERT_TRUE(runtime && runtime->guide_readiness);
    for (const Readiness& f : files) {
        SCOPED_TRACE(f.xml);
        // The file changes under a running server, and each request must report the new contents,
        // so readiness can't be remembered from an earlier look.
        write_file(server_.data_path("halvorn-real-guide.xml"), f.xml);
        const Json guide = call("GET", "/api/guide/discover", 200)["guide"];
        EXPECT_EQ(guide["ready"], f.ready);
        EXPECT_EQ(guide["channels"], f.channels);
        EXPECT_EQ(guide["programmes"], f.programmes);
        EXPECT_EQ(guide["message"], f.message);
        // The function other code can call directly must agree with the route.
        EXPECT_EQ(runtime->guide_readiness().message, f.message);
    }
}

// The automatic pick end to end: the unambiguous best candidates replace every earlier match
// (a hand-picked one for an ambiguous channel included), the managed back end downloads the feed
// host's feed over HTTPS and the listings file becomes the guide; a failing feed leaves the matches
// and the previous guide in place.
TEST_F(GuideDiscoveryRoutesTest, AutomaticPickBuildsTheGuideThroughTheManagedBackEnd) {
    // Both variables must be set before the automatic pick starts its build. The bundle names the
    // certificate file of the authority the feed host was created with, so that the HTTPS download
    // can be verified.
    ScopedEnv program("HALVORN_GUIDE_EXECUTABLE", std::string(HALVORN_BINARY));
    ScopedEnv bundle("HALVORN_CA_BUNDLE", authority_.ca_file().string());
    add_lineup();
    // A hand-made choice for the ambiguous channel, there to be dropped: Echo.us is missing from
    // the matches saved below.
    call("POST", "/api/guide/discover/Echo.us", 200, R"({"site_id": "2"})");

    const Json body = call("POST", "/api/guide/discover/auto", 200);
    ASSERT_EQ(body["ok"], true) << body.dump();
    EXPECT_EQ(body["stage"], "ready");
    EXPECT_EQ(body["matched_count"], 4);  // Alpha, Bravo, Charlie, Delta
    EXPECT_EQ(body["missing_count"], 2);
    // Three feeds with two channels each are downloaded, yet the guide has two channels and two
    // programmes, so the same entries from several feeds must not add up to six.
    EXPECT_EQ(body["guide"]["message"], "Guide ready with 2 channels and 2 programmes.");
    EXPECT_EQ(body["run"]["managed"], true);
    // Held in a variable: a range over a member of the temporary would outlive the temporary.
    const Json saved = stored();
    std::vector<std::string> matched;
    for (const Json& match : saved.at("managed_guide_matches")) matched.push_back(match["channel_id"]);
    EXPECT_EQ(matched, (std::vector<std::string>{"Alpha.us", "Bravo.us", "Charlie.us", "Delta.us"}));
    EXPECT_EQ(body["matches"][1]["channel_name"], "Bravo");
    const std::string guide = read_file(server_.data_path("halvorn-real-guide.xml"));
    EXPECT_NE(guide.find("<title>Noon</title>"), std::string::npos);
    // One download per distinct feed: Alpha and Bravo share the feed host's.
    std::multiset<std::string> fetched;
    // A multiset keeps repeats, so a feed fetched twice would fail the comparison; a set would
    // hide it. Charlie's second feed and Echo's feeds must not appear at all.
    for (const auto& request : https_.requests()) fetched.insert(request.target);
    EXPECT_EQ(fetched, (std::multiset<std::string>{"/Plex/us.xml.gz", "/n/us.xml", "/one/us.xml"}));
    EXPECT_FALSE(app::guide_job_state(server_.core()).job.get().running);

    // A build whose only feed is gone fails and keeps what was there.
    store({{"epg_mode", "managed"},
           {"managed_guide_matches", {stored()["managed_guide_matches"][0]}},
           {"managed_sources", Json::array({Json{{"url", "https://" + feed_host() + "/Plex/gone.xml.gz"},
                                                 {"provider", "iptv-org"}}})}});
    // The one source left names a path the feed host has no reply for. The match still belongs to
    // a working feed, so the failure also shows that the build goes by the stored sources.
    const Json failed = call("POST", "/api/guide/build", 502);
    EXPECT_EQ(failed["stage"], "generation");
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    // Readiness describes the file on disk, not the last build, so it stays true beside the error.
    EXPECT_EQ(failed["guide"]["ready"], true);
    EXPECT_EQ(read_file(server_.data_path("halvorn-real-guide.xml")), guide);
    EXPECT_EQ(stored()["managed_guide_matches"].size(), 1u);
    const Json rebuilt = call("GET", "/api/guide/discover", 200);
    EXPECT_EQ(rebuilt["selected_count"], 1);
}

}  // namespace
}  // namespace halvorn::testing
