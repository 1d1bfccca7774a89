// The check run through the real application: the probed channels and guide sources, the recovery of
// dead public-catalogue streams through the catalogue, the run lock, the background loop and the
// routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "bootstrap/bootstrap.hpp"
#include "extensions/source_health_integration/install.hpp"
#include "extensions/source_health_integration/source_checks.hpp"
#include "fake_catalog.hpp"
#include "fake_http_server.hpp"
#include "fake_stream_host.hpp"
#include "source_health/source_health_runtime.hpp"
#include "source_health/source_health_service.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

using extensions::source_health_integration::LoopTiming;
using extensions::source_health_integration::managed_guide_sources;
using extensions::source_health_integration::SourceChecks;
using extensions::source_health_integration::SourceHealthLoop;
using util::Json;

// Fixture that runs the application on a temporary server with loopback fakes for streams, plain
// web replies and the catalogue. gtest builds a new fixture for each test, so line-up, library and
// health file start afresh. A test usually prepares catalogue and playlist, calls post_check, then
// compares the reply with the playlist, the library and the stored file.
class SourceHealthRoutesTest : public ::testing::Test {
  protected:
    SourceHealthRoutesTest() {
        streams.serve_stream("/live.ts", 1 << 16, true);
        streams.serve_stream("/other-live.ts", 1 << 16, true);
        streams.serve_raw("/not-http", "SSH-2.0-OpenSSH_9.2\r\n");
        // A request for this path is held until streams.release() is called, which lets a test
        // look at a run while it is still in progress.
        streams.serve_gated("/slow.ts");
        web.serve("/dead.m3u8", FakeReply{404, "gone", {}});
        web.serve("/also-dead.m3u8", FakeReply{503, "down", {}});
        web.serve("/feed.xml", FakeReply{200, "<tv/>", {}});
    }
    void SetUp() override {
        server.create_account("admin", "password123");
        browser.sign_in("admin", "password123");
    }
    // Opens the gate on /slow.ts for a test that did not do so itself, so no held request is left
    // when the members are destroyed.
    void TearDown() override { streams.release(); }

    static TestServerOptions options_for(const FakeCatalog& fake) {
        TestServerOptions options;
        // Points the server at the fake catalogue. The trailing slash is deliberate input here,
        // while the background loop test hands over the bare base address.
        options.environment["HALVORN_CATALOG_URL"] = fake.base_url() + "/";
        return options;
    }

    // The catalogue lists these channels (id, stream, logo); the cached copy is dropped so the next
    // look-up sees them.
    void set_catalog(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
        Json streams_json = Json::array();
        Json logos = Json::array();
        for (const auto& [id, url, logo] : entries) {
            // The fixed quality ends up in the library record's metadata, where the replacement
            // test looks for "720p" to see that older metadata survives.
            streams_json.push_back({{"channel", id}, {"url", url}, {"quality", "720p"}});
            // An empty logo text adds no logo entry, so the catalogue then simply knows no logo
            // for that channel.
            if (!logo.empty()) logos.push_back({{"channel", id}, {"url", logo}});
        }
        catalog.set_channels(channels_for_streams(streams_json));
        catalog.set_streams(streams_json);
        catalog.set_logos(logos);
        std::filesystem::remove(server.data_path(source_catalog::kCatalogCacheFile));
    }
    // Adds a catalogue channel through the discovery route, as the administrator does.
    void add_public(const std::string& id) {
        web::ClientRequest request;
        request.method = "POST";
        request.url = "/api/channels/discover/" + id;
        // The request is built by hand, so the token that state-changing routes ask for has to be
        // added here.
        request.headers.emplace_back("X-CSRF-Token", browser.csrf_token());
        auto response = browser.send(request);
        // A fatal assertion in a helper returns from the helper alone. The calling test goes on,
        // so a failed add shows up again in its later expectations.
        ASSERT_EQ(response.status, 200) << response.body;
    }
    // Appends one row that did not come from the catalogue.
    void add_manual(const std::string& name, const std::string& url) {
        auto rows = server.core().load_current();
        // The empty tvg_id is what later finds these rows again through records_for("") and
        // playlist_row(""). The channel number is the row count plus one, so the first row in an
        // empty playlist gets "1".
        rows.push_back(app::PlaylistChannel{.id = "",
                                            .tvg_id = "",
                                            .channel = std::to_string(rows.size() + 1),
                                            .tvg_name = name,
                                            .logo = "",
                                            .group = "Own",
                                            .name = name,
                                            .url = url});
        // Saving without a backup keeps this setup step out of the number that backup_count
        // reports.
        server.core().operation(app::kSaveChannels)(rows, app::BackupPolicy::kNoBackup);
    }
    // Runs a check and returns the "health" part for an expected 200, or the whole reply for
    // another expected status, so that error tests can read "ok". Parsing without exceptions turns
    // a malformed body into a discarded value instead of a throw.
    Json post_check(int status = 200) {
        auto response = browser.post_json("/api/source-health", "{}");
        EXPECT_EQ(response.status, status) << response.body;
        Json reply = Json::parse(response.body, nullptr, false);
        return status == 200 ? reply["health"] : reply;
    }
    const app::channels::ChannelLibrary& library() {
        return *server.core().runtime.get(app::channels::kChannelLibraryRuntime);
    }
    // Filters the stored library by tvg_id and by active flag. A record without the flag counts as
    // active. The matches are copied, because the loaded document ends with this function.
    std::vector<Json> records_for(std::string_view tvg_id, bool active) {
        std::vector<Json> found;
        const Json stored = library().load();
        for (const Json& record : stored["channels"]) {
            if (app::channels::record_text(record, "tvg_id") == tvg_id &&
                record.value("active", true) == active) {
                found.push_back(record);
            }
        }
        return found;
    }
    // Returns a copy of the first matching row, so with an empty id it is the first manual row in
    // playlist order.
    std::optional<app::PlaylistChannel> playlist_row(std::string_view tvg_id) {
        for (const auto& row : server.core().load_current()) {
            if (row.tvg_id == std::string(tvg_id)) return row;
        }
        return std::nullopt;
    }
    // The result refers into the given rows, which must therefore outlive it. A missing name
    // records a failure and yields a null value.
    static const Json& row_named(const Json& rows, std::string_view name) {
        for (const Json& row : rows) {
            if (row["name"] == name) return row;
        }
        // Static, because the function returns a reference and a local value would be gone by the
        // time the caller reads it.
        static const Json none;
        ADD_FAILURE() << "no row " << name;
        return none;
    }
    std::size_t backup_count() {
        // With an error code the iterator does not throw when the backups directory is missing. It
        // becomes the end iterator and the count stays 0.
        std::error_code ignored;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(server.data_path("backups"), ignored)) {
            ++count;
        }
        return count;
    }

    // The order of these members matters: the server's options read the catalogue's address, and
    // the browser needs the server. Destruction runs backwards, so the server ends while the fake
    // hosts still exist.
    FakeStreamHost streams;
    FakeHttpServer web;
    FakeCatalog catalog;
    TestServer server{options_for(catalog)};
    TestBrowser browser{server};
};

TEST_F(SourceHealthRoutesTest, RunWithNothingToProbeSavesEmptyResults) {
    auto before = browser.get("/api/source-health");
    ASSERT_EQ(before.status, 200) << before.body;
    const Json stored = Json::parse(before.body, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << before.status << " " << before.error << " [" << before.body << "]";
    EXPECT_EQ(stored["ok"], true);
    // Before the first run there is no health file, and the route answers with an empty object
    // instead of an error.
    EXPECT_EQ(stored["health"], Json::object());

    const Json health = post_check();
    // The keys are collected in iteration order, so the comparison covers their sequence as well
    // as their presence.
    std::vector<std::string> keys;
    for (const auto& item : health.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "channels", "guides", "recoveries",
                                              "channel_summary", "guide_summary", "updated_at"}));
    EXPECT_EQ(health["channels"], Json::array());
    EXPECT_EQ(health["guides"], Json::array());
    EXPECT_EQ(health["recoveries"], Json::array());
    const Json zero =
        Json::parse(R"({"healthy":0,"redirected":0,"unreachable":0,"unsupported":0,"count":0})");
    EXPECT_EQ(health["channel_summary"], zero);
    EXPECT_EQ(health["guide_summary"], zero);
    // The stored document must equal the reply to the check in full, updated_at included, so the
    // route returns what was saved and not an earlier draft.
    EXPECT_EQ(Json::parse(browser.get("/api/source-health").body)["health"], health);
}

// Follows one replacement from start to end: the recovery entry, the rows of the new check, the
// playlist, the library record with its history, and the backup. The manual channel is dead too
// and shows that rows from outside the catalogue are left alone.
TEST_F(SourceHealthRoutesTest, DeadPublicStreamIsReplacedByTheCataloguesLiveStream) {
    set_catalog({{"News.uk", web.url("/dead.m3u8"), ""}});
    add_public("News.uk");
    add_manual("Home Cam", web.url("/also-dead.m3u8"));
    // The catalogue changes after the channel was added. The line-up still holds the dead address
    // while a fresh look-up offers the live one, which is the situation a recovery needs.
    set_catalog({{"News.uk", streams.url("/live.ts"), "https://logos.example/news.png"}});
    ASSERT_EQ(records_for("News.uk", true).size(), 1u) << library().load().dump(2);
    ASSERT_EQ(records_for("", true).size(), 1u);
    EXPECT_NE(records_for("", true)[0]["origin"], "public_catalog");
    // Taken before the run, because the replacement deactivates this record and creates one with
    // another library_id.
    const auto old_record = records_for("News.uk", true).at(0);
    const std::size_t backups_before = backup_count();

    const Json health = post_check();

    ASSERT_EQ(health["recoveries"].size(), 1u) << health.dump(2);
    const Json& recovery = health["recoveries"][0];
    // The recovery names the record that was replaced, so its id differs from the one in the
    // channel row below.
    EXPECT_EQ(recovery["library_id"], old_record["library_id"]);
    EXPECT_EQ(recovery["name"], old_record["name"]);
    EXPECT_EQ(recovery["old_url"], web.url("/dead.m3u8"));
    EXPECT_EQ(recovery["new_url"], streams.url("/live.ts"));
    EXPECT_EQ(recovery["reason"], "unreachable");

    // The rows come from the second pass over the changed line-up.
    ASSERT_EQ(health["channels"].size(), 2u);
    const Json& news = health["channels"][0];
    EXPECT_EQ(news["state"], "healthy");
    EXPECT_EQ(news["url"], streams.url("/live.ts"));
    EXPECT_EQ(news["origin"], "public_catalog");
    EXPECT_EQ(news["provider"], "iptv-org");
    EXPECT_EQ(news["source_id"], "News.uk");
    EXPECT_NE(news["library_id"], old_record["library_id"]);
    const Json& manual = health["channels"][1];
    EXPECT_EQ(manual["name"], "Home Cam");
    EXPECT_EQ(manual["origin"], records_for("", true)[0]["origin"]);
    EXPECT_EQ(manual["state"], "unreachable");
    EXPECT_EQ(manual["status_code"], 503);
    EXPECT_EQ(health["channel_summary"]["healthy"], 1);
    EXPECT_EQ(health["channel_summary"]["unreachable"], 1);

    const auto row = playlist_row("News.uk");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->url, streams.url("/live.ts"));
    EXPECT_EQ(row->logo, "https://logos.example/news.png");
    // The empty id finds Home Cam. Its 503 address is unchanged, since it has no catalogue entry
    // to take a new stream from.
    EXPECT_EQ(playlist_row("")->url, web.url("/also-dead.m3u8"));

    const auto active = records_for("News.uk", true);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["origin"], "public_catalog");
    EXPECT_EQ(active[0]["provider"], "iptv-org");
    EXPECT_EQ(active[0]["source_id"], "News.uk");
    const Json& history = active[0]["metadata"]["recovery_history"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["old_url"], web.url("/dead.m3u8"));
    EXPECT_EQ(history[0]["new_url"], streams.url("/live.ts"));
    EXPECT_GT(history[0]["at"].get<long long>(), 1700000000);
    EXPECT_EQ(active[0]["metadata"]["quality"], "720p");  // the old metadata is kept
    EXPECT_FALSE(records_for("News.uk", false).empty());  // the old record stays as history
    // Taking the earlier count as base makes this independent of backups made during setup. The
    // replacement adds exactly one.
    EXPECT_EQ(backup_count(), backups_before + 1);
}

// Covers the cases in which a run must change nothing: same address offered, dead alternative,
// channel gone from the catalogue, healthy channel, and manual row.
TEST_F(SourceHealthRoutesTest, StreamsThatCannotBeRecoveredKeepTheirAddress) {
    set_catalog({{"Same.uk", web.url("/dead.m3u8"), ""},
                 {"AltDead.uk", web.url("/dead.m3u8"), ""},
                 {"Gone.uk", web.url("/dead.m3u8"), ""},
                 {"Live.uk", streams.url("/other-live.ts"), ""}});
    for (const char* id : {"Same.uk", "AltDead.uk", "Gone.uk", "Live.uk"}) add_public(id);
    add_manual("Own Feed", web.url("/also-dead.m3u8"));
    // Same.uk: the catalogue still lists the dead stream. AltDead.uk: its new stream fails too.
    // Gone.uk: no longer in the catalogue. Live.uk: healthy, nothing to do. Own Feed: not public.
    set_catalog({{"Same.uk", web.url("/dead.m3u8"), ""},
                 {"AltDead.uk", web.url("/also-dead.m3u8"), ""},
                 {"Live.uk", streams.url("/live.ts"), ""}});
    // The raw text is compared afterwards, so even a rewrite that keeps the channels but alters
    // the formatting would be noticed.
    const std::string before = util::read_file(server.data_path("current.m3u"));
    std::vector<std::string> library_order;
    for (const Json& record : library().active()) library_order.push_back(record["library_id"]);

    const Json health = post_check();

    EXPECT_EQ(health["recoveries"], Json::array());
    EXPECT_EQ(util::read_file(server.data_path("current.m3u")), before);
    std::vector<std::string> row_order;
    for (const Json& row : health["channels"]) row_order.push_back(row["library_id"]);
    EXPECT_EQ(row_order, library_order);  // probed in parallel, reported in library order
    struct Expected {
        const char* name;
        const char* state;
        int status;
    };
    // The status codes tell which address was probed. AltDead still shows the 404 of its old
    // stream, not the 503 of the rejected alternative, and Live shows 206 because its host honours
    // the range.
    for (const Expected& e :
         {Expected{"Channel Same", "unreachable", 404}, Expected{"Channel AltDead", "unreachable", 404},
          Expected{"Channel Gone", "unreachable", 404}, Expected{"Channel Live", "healthy", 206},
          Expected{"Own Feed", "unreachable", 503}}) {
        const Json& row = row_named(health["channels"], e.name);
        EXPECT_EQ(row["state"], e.state) << e.name;
        EXPECT_EQ(row["status_code"], e.status) << e.name;
    }
    // Only the live alternative of AltDead.uk was probed besides the line-up.
    const auto requests = web.requests();
    // One request is Own Feed's regular probe, the other the trial of AltDead.uk's alternative. As
    // nothing was replaced there is no second pass, which would have asked for Own Feed again.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const RecordedRequest& r) { return r.target == "/also-dead.m3u8"; }),
              2);
}

TEST_F(SourceHealthRoutesTest, RecoveryHistoryKeepsTheLastTenReplacements) {
    // Each catalogue stream redirects to a live one: "redirected" is replaced like "unreachable", so
    // every run moves the channel to the next address.
    for (int i = 0; i <= 11; ++i) {
        // The redirect leads to a live stream, so the hop is a working address whose state is
        // "redirected". A dead hop would be refused as a replacement and the chain would stop.
        web.serve("/hop" + std::to_string(i), FakeReply{302, "", {{"Location", streams.url("/live.ts")}}});
    }
    set_catalog({{"Loop.uk", web.url("/hop0"), ""}});
    add_public("Loop.uk");
    // Run i replaces hop i-1 by hop i, which gives eleven replacements from hop0 to hop11.
    for (int i = 1; i <= 11; ++i) {
        set_catalog({{"Loop.uk", web.url("/hop" + std::to_string(i)), ""}});
        const Json health = post_check();
        ASSERT_EQ(health["recoveries"].size(), 1u) << i;
        EXPECT_EQ(health["recoveries"][0]["reason"], "redirected");
    }
    const auto active = records_for("Loop.uk", true);
    ASSERT_EQ(active.size(), 1u);
    const Json& history = active[0]["metadata"]["recovery_history"];
    ASSERT_EQ(history.size(), 10u);
    // Eleven entries were made and ten are kept. The first, hop0 to hop1, has been dropped, so the
    // list now begins with hop1 to hop2 and ends with hop10 to hop11.
    EXPECT_EQ(history.front()["old_url"], web.url("/hop1"));
    EXPECT_EQ(history.back()["new_url"], web.url("/hop11"));
    EXPECT_EQ(playlist_row("Loop.uk")->url, web.url("/hop11"));
}

TEST_F(SourceHealthRoutesTest, ManagedGuideSourcesAreProbedInListOrder) {
    // Mixes usable and unusable entries. Position 0 is a plain path, 1 an address with blanks
    // around it, 4 uses "source" and "site" instead of "url" and "label". Positions 2, 3 and 5
    // hold no usable address and give no row.
    const Json automation = {
        {"managed_sources",
         {"/var/lib/guides/local.xml",
          {{"url", " " + web.url("/feed.xml") + " "}, {"label", "Feed A"}, {"provider", "epgshare01"}},
          {{"path", "/only/a/path.xml"}},
          5,
          {{"source", web.url("/dead.m3u8")}, {"site", "site.example"}},
          "   "}}};
    util::save_json(server.data_path("epg-automation.json"), automation);

    const Json guides = post_check()["guides"];

    ASSERT_EQ(guides.size(), 3u) << guides.dump(2);
    struct Expected {
        std::size_t index;
        const char* name;
        const char* provider;
        const char* state;
    };
    // The index is the position in the settings list, not in the result. Skipped entries leave a
    // gap, so the third row carries 4 and not 2.
    const Expected expected[] = {{0, "Managed guide source", "custom", "unsupported"},
                                 {1, "Feed A", "epgshare01", "healthy"},
                                 {4, "site.example", "custom", "unreachable"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(guides[i]["kind"], "guide");
        EXPECT_EQ(guides[i]["source_index"], expected[i].index);
        EXPECT_EQ(guides[i]["name"], expected[i].name);
        EXPECT_EQ(guides[i]["provider"], expected[i].provider);
        EXPECT_EQ(guides[i]["state"], expected[i].state);
    }
    // The blanks around the configured address are removed before it is probed and reported.
    EXPECT_EQ(guides[1]["url"], web.url("/feed.xml"));

    // A list at the top level, broken JSON and a text in place of the list each count as no guide
    // sources. The run itself still answers 200.
    for (const char* text : {"[1, 2]", "{broken", "{\"managed_sources\": \"x\"}"}) {
        util::atomic_write_file(server.data_path("epg-automation.json"), text);
        EXPECT_EQ(post_check()["guides"], Json::array()) << text;
    }
}

TEST_F(SourceHealthRoutesTest, SecondCheckDuringARunAnswersAtOnceWithTheStoredResult) {
    // The marker makes the earlier result recognisable. A run replaces the whole document, so its
    // absence later proves that a new result was stored.
    util::save_json(server.data_path("source-health.json"), Json{{"checked_at", 1}, {"marker", "previous"}});
    add_manual("Slow", streams.url("/slow.ts"));

    // The first check blocks until the gate opens, so it needs its own thread. It also signs in
    // with its own browser, because the test body uses the fixture's browser meanwhile.
    auto first = std::async(std::launch::async, [this] {
        TestBrowser other(server);
        other.sign_in("admin", "password123");
        auto response = other.post_json("/api/source-health", "{}");
        return std::pair{response.status, Json::parse(response.body, nullptr, false)};
    });
    // Once the request has reached the gated stream, the first run is certain to be in its channel
    // phase. Without this wait the second check could start first.
    ASSERT_TRUE(streams.wait_for_request("/slow.ts", 20));

    const Json during = Json::parse(browser.get("/api/source-health").body);
    EXPECT_EQ(during["progress"]["running"], true);
    EXPECT_EQ(during["progress"]["phase"], "channels");
    EXPECT_EQ(during["health"]["marker"], "previous");
    // The second call gets status 200 and the earlier document. It neither waits for the running
    // check nor starts another.
    const Json second = post_check();
    EXPECT_EQ(second["marker"], "previous");
    // A wait of zero seconds just asks for the state. The timeout shows that the answer above came
    // while the first run was still held.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still running

    // The gate must open before first.get(), which would otherwise wait for a run that cannot end.
    streams.release();
    const auto [status, reply] = first.get();
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_FALSE(reply["health"].contains("marker"));
    ASSERT_EQ(reply["health"]["channels"].size(), 1u);
    EXPECT_EQ(reply["health"]["channels"][0]["state"], "healthy");
    EXPECT_EQ(Json::parse(browser.get("/api/source-health").body)["progress"]["running"], false);
}

TEST_F(SourceHealthRoutesTest, UnclassifiedProbeFailureEndsTheRunUnsavedAndFreesTheLock) {
    add_manual("Odd", streams.url("/not-http"));
    // The second attempt is the test of the lock. Had the first failure kept it, this call would
    // get the stored result with status 200 instead of another 500.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Json reply = post_check(500);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_FALSE(std::filesystem::exists(server.data_path("source-health.json")));
    }
    EXPECT_EQ(Json::parse(browser.get("/api/source-health").body)["progress"]["running"], false);
}

TEST_F(SourceHealthRoutesTest, RoutesNeedSignInAndTheCheckNeedsTheToken) {
    TestBrowser stranger(server);
    EXPECT_NE(stranger.get("/api/source-health").status, 200);
    EXPECT_NE(stranger.get("/source-health").status, 200);
    // The last argument leaves the token out. The browser is signed in, so the 400 comes from the
    // missing token and not from a missing session.
    EXPECT_EQ(browser.post_json("/api/source-health", "{}", false).status, 400);
    // Shows that the refused request did not start a run, as a finished run would have left this
    // file.
    EXPECT_FALSE(std::filesystem::exists(server.data_path("source-health.json")));

    auto page = browser.get("/source-health");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"health-check-now\""), std::string::npos);
    EXPECT_NE(page.body.find("halvorn-csrf-token"), std::string::npos);
}

TEST_F(SourceHealthRoutesTest, RuntimeOffersTheRunAndTheStoredResultAndInstallsOnce) {
    auto runtime = server.core().runtime.get(source_health::kSourceHealthRuntime);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->service);
    add_manual("Live", streams.url("/live.ts"));
    const nlohmann::json saved = runtime->run_checks(true);
    EXPECT_EQ(saved["channels"][0]["state"], "healthy");
    // The value returned by the run is the document as saved, so reading it back gives an equal
    // one.
    EXPECT_EQ(runtime->service->load(), saved);

    // A second install on the same core must keep the existing runtime object and must not
    // register the worker again, or two loops would be started.
    extensions::source_health_integration::install(server.core());
    EXPECT_EQ(server.core().runtime.get(source_health::kSourceHealthRuntime), runtime);
    const auto& workers = server.core().background_workers();
    EXPECT_EQ(std::count_if(workers.begin(), workers.end(),
                            [](const auto& w) { return w.first == "source_health"; }),
              1);
}

// Threads of this process carrying the name; other tests of the same process may have left
// short-lived threads of their own, so callers compare against a count taken before.
int threads_named(std::string_view wanted) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        // A thread may end between the listing and the read. The name then stays empty and does
        // not match, so the thread is not counted.
        std::string name;
        std::getline(comm, name);
        count += name == wanted ? 1 : 0;
    }
    return count;
}

TEST_F(SourceHealthRoutesTest, BackgroundLoopRunsAfterItsDelayAndStopsWithItsOwner) {
    add_manual("Live", streams.url("/live.ts"));
    // The loop gets its own services over the server's data directory, so it works on the same
    // playlist without using the installed runtime.
    auto service = std::make_shared<source_health::SourceHealthService>(server.data_dir());
    auto catalog_service =
        std::make_shared<source_catalog::SourceCatalogService>(server.data_dir(), catalog.base_url());
    auto checks = std::make_shared<SourceChecks>(server.core(), service, catalog_service);
    const int before = threads_named("halvorn-source-");
    {
        // No first delay and an hour between runs: the first run comes at once and a second cannot
        // fall within the test, so the count must be exactly 1.
        SourceHealthLoop loop(checks, LoopTiming{std::chrono::milliseconds(0), std::chrono::hours(1)});
        // Polls for at most 400 times 25 ms, that is 10 seconds plus overhead, and leaves as soon
        // as a run is complete.
        for (int i = 0; i < 400 && loop.completed_runs() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(loop.completed_runs(), 1);
        EXPECT_EQ(service->load()["channels"][0]["state"], "healthy");
        // Linux keeps the first 15 bytes of a thread name.
        EXPECT_EQ(threads_named("halvorn-source-"), before + 1);
    }
    // The loop has left its scope. Its destructor must have waited for the thread, or the count
    // could still be one higher here.
    EXPECT_EQ(threads_named("halvorn-source-"), before);

    // A long first delay is cut short by the owner's end, with no run.
    std::filesystem::remove(service->path());
    {
        SourceHealthLoop waiting(checks, LoopTiming{std::chrono::hours(1), std::chrono::hours(1)});
        EXPECT_EQ(waiting.completed_runs(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(service->path()));
}

// The loop started with the server belongs to its core: ending the core ends the waiting loop, so
// no thread is left reading a core that is gone.
TEST(SourceHealthWorkerTest, TheCoreStopsItsLoopWhenItEnds) {
    TempDir data_dir;
    app::CoreOptions options;
    options.environment = platform::Environment({{"HALVORN_DATA_DIR", data_dir.path().string()}});
    options.app_dir = data_dir.path();
    options.resource_dir = std::filesystem::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
    auto core = bootstrap::build_application(std::move(options));
    // Taken after the core is built and before its worker is started, so the difference is the
    // loop's own thread.
    const int before = threads_named("halvorn-source-");
    bool started = false;
    // Building the application registers the workers by name with a start function and does not
    // run this one. The test calls that function itself.
    for (const auto& [name, start] : core->background_workers()) {
        if (name != "source_health") continue;
        start();
        started = true;
    }
    ASSERT_TRUE(started);
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && threads_named("halvorn-source-") == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_named("halvorn-source-"), before + 1);
    // Destroys the core while its loop waits for the first run. The count right after it shows
    // that the thread has already ended.
    core.reset();
    EXPECT_EQ(threads_named("halvorn-source-"), before);
}

TEST(ManagedGuideSourcesTest, SettingsWithoutAListGiveNoSources) {
    // The first four texts have no list under "managed_sources", the fourth holding an object
    // there. The last has a list whose entries carry no address.
    for (const char* text : {"null", "[]", "{}", R"({"managed_sources": {"url": "http://x"}})",
                             R"({"managed_sources": [null, 3, true, {"label": "no address"}, ""]})"}) {
        EXPECT_TRUE(managed_guide_sources(Json::parse(text)).empty()) << text;
    }
}

}  // namespace
}  // namespace halvorn::testing
