// First-run onboarding: the diversion of a fresh installation's setup page, the progress record with
// and without guide discovery and source health, and the routes that choose, finish and skip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "app/model/playlist.hpp"
#include "extensions/onboarding_integration/install.hpp"
#include "extensions/onboarding_integration/onboarding_progress.hpp"
#include "guide_discovery/guide_discovery_runtime.hpp"
#include "source_health/source_health_runtime.hpp"
#include "source_health/source_health_service.hpp"
#include "test_server.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

namespace onboarding = extensions::onboarding_integration;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// The routes send these texts back in the error query parameter, so the tests compare them with
// the decoded redirect target and not with the raw header.
constexpr const char* kChooseSource = "Choose how you want to add channels.";
constexpr const char* kNeedChannels = "Add at least one channel before finishing setup.";

// Makes guide discovery and source health look absent, whatever extensions the build installs, so
// the fallbacks are what a test sees unless it fills the slots itself.
void empty_the_slots(app::AppModule& core) {
    // Default-constructed runtimes stand in for absence: the slots are filled, but with no guide
    // readiness callback and no health service in them.
    core.runtime.fill(guide_discovery::kGuideDiscoveryRuntime,
                      std::make_shared<guide_discovery::GuideDiscoveryRuntime>());
    core.runtime.fill(source_health::kSourceHealthRuntime,
                      std::make_shared<source_health::SourceHealthRuntime>());
}

std::vector<app::PlaylistChannel> rows(int count) {
    std::vector<app::PlaylistChannel> result;
    // Counts from 1, so rows(2) gives channels "1" and "2" with their own names and URLs, and
    // rows(0) gives none.
    for (int i = 1; i <= count; ++i) {
        app::PlaylistChannel row;
        row.channel = std::to_string(i);
        row.name = "Channel " + std::to_string(i);
        row.tvg_name = row.name;
        row.url = "http://streams.example/" + std::to_string(i) + ".m3u8";
        result.push_back(row);
    }
    return result;
}

// The redirect target with its percent escapes undone.
std::string decoded_location(const web::ClientResponse& response) {
    const std::string location = response.header("Location").value_or("");
    std::string decoded;
    for (std::size_t i = 0; i < location.size(); ++i) {
        // Both digits must be present, so an escape cut off at the end is copied as it stands. For
        // "%20" the digits "20" are read as hexadecimal 32, a space; i moves on by two here and by
        // one more in the loop header. A "+" also becomes a space, as in form encoding.
        if (location[i] == '%' && i + 2 < location.size()) {
            decoded += static_cast<char>(std::stoi(location.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += location[i] == '+' ? ' ' : location[i];
        }
    }
    return decoded;
}

class OnboardingTest : public ::testing::Test {
  protected:
    // Each test constructs its own server with the slots emptied, so files written and slots
    // filled by one test do not reach the next.
    OnboardingTest() : server_(TestServerOptions{.prepare = empty_the_slots}) {}
    void SetUp() override {
        // The account has to exist before the browser can sign in with it. Tests that need a
        // signed-out visitor create a second TestBrowser.
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // Channels in the playlist and, through the wrapped save, in the channel library.
    void add_channels(int count) {
        server_.core().operation(app::kSaveChannels)(rows(count), app::BackupPolicy::kNoBackup);
    }
    // Builds a new record on each call, so a test can change files or slots between calls and
    // compare the results. It skips the page, which keeps the raw values visible.
    Json progress() {
        auto library = server_.core().runtime.get(app::channels::kChannelLibraryRuntime);
        return onboarding::build_onboarding_progress(server_.core(), *library);
    }
    // Reads the state from disk, so the tests check what was stored and not only what a response
    // claimed.
    Json setup_state() { return Json::parse(read_file(server_.data_path("setup.json"))); }

    TestServer server_;
    // Has to stay below server_: members are initialised in declaration order, and this one is
    // constructed from server_.
    TestBrowser browser_{server_};
};

TEST_F(OnboardingTest, OnlyTheSetupPageOfAFreshInstallationIsDiverted) {
    struct Case {
        const char* name;
        // Receives the data directory after the two files that decide the diversion have been
        // removed, so a case is a fresh installation plus whatever it writes itself.
        std::function<void(const std::filesystem::path&)> seed;
        const char* path;
        int status;
        const char* location;
    };
    auto none = [](const std::filesystem::path&) {};
    // The returned function keeps only the pointer to the JSON text, so that text must outlive the
    // table; the string literals used below do.
    auto state = [](const char* json) {
        return [json](const std::filesystem::path& dir) { write_file(dir / "setup.json", json); };
    };
    // The diversion needs a request for /setup without advanced=1, no current.m3u, and a state
    // that is neither completed nor skipped. The playlist counts by existing, even when empty, and
    // a recorded source choice alone does not end the diversion. The dashboard takes two steps: to
    // /setup first, and from there to /onboarding.
    const std::vector<Case> cases = {
        {"fresh setup page", none, "/setup", 302, "/onboarding"},
        {"fresh setup page, other query", none, "/setup?advanced=0&x=1", 302, "/onboarding"},
        {"advanced setup page", none, "/setup?advanced=1", 200, ""},
        {"dashboard goes to setup first", none, "/", 302, "/setup"},
        {"api route", none, "/api/channels/library", 200, ""},
        {"onboarding page", none, "/onboarding", 200, ""},
        {"other pages", none, "/channels", 200, ""},
        {"completed", state(R"({"completed": true})"), "/setup", 200, ""},
        {"skipped", state(R"({"skipped": true})"), "/setup", 200, ""},
        {"chosen but not finished", state(R"({"wizard": "v1", "source_choice": "m3u"})"), "/setup", 302,
         "/onboarding"},
        {"playlist exists", [](const std::filesystem::path& dir) { write_file(dir / "current.m3u", ""); },
         "/setup", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server, so files left by the previous case would change the answer.
        // std::filesystem::remove only returns false for a file that does not exist, so the first
        // round passes as well.
        for (const char* name : {"setup.json", "current.m3u"})
            std::filesystem::remove(server_.data_path(name));
        c.seed(server_.data_dir());
        auto response = browser_.get(c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Location").value_or(""), c.location);
    }
}

TEST_F(OnboardingTest, ASignedOutBrowserIsDivertedBeforeSignIn) {
    // A new browser has no session. It is sent from /setup to /onboarding without a login, and
    // only the onboarding page asks for one, so the visitor's path is /setup, /onboarding, /login.
    TestBrowser stranger(server_);
    auto setup = stranger.get("/setup");
    EXPECT_EQ(setup.status, 302);
    EXPECT_EQ(setup.header("Location").value_or(""), "/onboarding");
    auto onboarding_page = stranger.get("/onboarding");
    EXPECT_EQ(onboarding_page.status, 302);
    EXPECT_THAT(onboarding_page.header("Location").value_or(""), ::testing::StartsWith("/login"));
}

TEST_F(OnboardingTest, ChoosingASourceRecordsItAndRedirects) {
    // Keys the state already has stay; a finished state is reopened by a new choice.
    write_file(server_.data_path("setup.json"), R"({"completed": true, "note": "kept"})");
    // The submitted value is trimmed and put in lower case before it is matched and stored: "
    // PROVIDER" is stored as "provider". The choice "advanced" opens the same page as "provider"
    // and "m3u" but without a source parameter.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Discover ", "discover", "/discover?onboarding=1"},
        {"  PROVIDER", "provider", "/setup?advanced=1&onboarding=1&source=provider"},
        {"m3u", "m3u", "/setup?advanced=1&onboarding=1&source=m3u"},
        {"advanced", "advanced", "/setup?advanced=1&onboarding=1"},
    };
    for (const auto& [source, stored, location] : cases) {
        SCOPED_TRACE(source);
        auto response = browser_.post_form("/onboarding/source", {{"source", source}});
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(response.header("Location").value_or(""), location);
        // Each round starts from the file the previous one wrote. The first therefore proves that
        // completed turns from true to false, and the later ones that "note" survives repeated
        // choices.
        const Json state = setup_state();
        EXPECT_EQ(state["completed"], false);
        EXPECT_EQ(state["skipped"], false);
        EXPECT_EQ(state["wizard"], "v1");
        EXPECT_EQ(state["source_choice"], stored);
        EXPECT_EQ(state["note"], "kept");
    }

    // A refused choice must leave the file unchanged to the byte, so not even a rewrite with the
    // same values in another layout would pass. "discover-all" shows that the whole value has to
    // match, not just its beginning.
    const std::string before = read_file(server_.data_path("setup.json"));
    for (const char* refused : {"cable", "", "discover-all"}) {
        SCOPED_TRACE(refused);
        auto response = browser_.post_form("/onboarding/source", {{"source", refused}});
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(decoded_location(response), std::string("/onboarding?error=") + kChooseSource);
        EXPECT_EQ(read_file(server_.data_path("setup.json")), before);
    }
    // The page shows the error it was given, and no flash message was queued.
    auto page = browser_.get("/onboarding?error=" + util::url_encode_component(kChooseSource));
    EXPECT_THAT(page.body, HasSubstr(kChooseSource));
    EXPECT_EQ(Json::parse(browser_.get("/test-flashes").body), Json::array());
}

TEST_F(OnboardingTest, AMessageQueuedOnTheWayToOnboardingIsShownThere) {
    // The guide upload answers on the dashboard, which a fresh installation diverts to onboarding.
    auto upload = browser_.post_form("/upload-xmltv", {});
    ASSERT_EQ(upload.status, 302);
    // Two more redirects come before a page is rendered, and neither may use up the queued
    // message, or the onboarding page would have nothing to show.
    EXPECT_EQ(browser_.get(upload.header("Location").value_or("")).header("Location").value_or(""), "/setup");
    EXPECT_EQ(browser_.get("/setup").header("Location").value_or(""), "/onboarding");
    auto page = browser_.get("/onboarding");
    EXPECT_THAT(
        page.body,
        HasSubstr("<div class=\"flash flash-error\" role=\"status\">Choose an XMLTV file first.</div>"));
    // Showing the message takes it off the queue, so it does not appear again on the next page.
    EXPECT_EQ(Json::parse(browser_.get("/test-flashes").body), Json::array());
}

TEST_F(OnboardingTest, FinishingNeedsALibraryChannelAndWritesExactlyTheFinishedState) {
    // Everything but channels is ready: still refused.
    write_file(server_.data_path("jellyfin.json"),
               R"({"server_url": "http://jellyfin.home:8096", "api_key": ""})");
    auto refused = browser_.post_form("/onboarding/complete", {});
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(decoded_location(refused), std::string("/onboarding?error=") + kNeedChannels);
    // The refusal writes no state at all, so the installation still counts as fresh and its setup
    // page is still diverted.
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("setup.json")));

    // Recorded before finishing so that there is a choice to carry over: the finished state below
    // must still say "discover".
    browser_.post_form("/onboarding/source", {{"source", "discover"}});
    add_channels(1);
    auto finished = browser_.post_form("/onboarding/complete", {});
    EXPECT_EQ(finished.status, 302);
    EXPECT_EQ(finished.header("Location").value_or(""), "/");
    Json state = setup_state();
    ASSERT_TRUE(state["completed_at"].is_string());
    // The time changes with each run, so only its shape is checked, down to the second with no
    // fraction or zone suffix. The key is then erased so that the other keys can be compared as a
    // whole.
    EXPECT_TRUE(std::regex_match(state["completed_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    state.erase("completed_at");
    // Json is ordered_json, whose objects compare as sequences of entries. The order of the keys
    // counts here as well as their values, and an additional key fails the test.
    EXPECT_EQ(state, Json::parse(R"({"completed": true, "skipped": false, "wizard": "v1",
                                     "source_choice": "discover"})"));
    EXPECT_EQ(browser_.get("/").status, 200);
}

TEST_F(OnboardingTest, SkippingReplacesTheStateAndOpensTheAdvancedSetup) {
    // Unlike choosing a source, which keeps unknown keys, skipping replaces the whole state:
    // "note" disappears, completed turns false, and completed_at is written as an empty string.
    write_file(server_.data_path("setup.json"), R"({"completed": true, "note": "dropped"})");
    auto skipped = browser_.post_form("/onboarding/skip", {});
    EXPECT_EQ(skipped.status, 302);
    EXPECT_EQ(skipped.header("Location").value_or(""), "/setup?advanced=1");
    EXPECT_EQ(setup_state(), Json::parse(R"({"completed": false, "completed_at": "", "skipped": true,
                                             "wizard": "v1", "source_choice": "advanced"})"));
    // The plain address is tested on purpose. The redirect target carries advanced=1, which is not
    // diverted even on a fresh installation, so it would not show that the skip was recorded.
    EXPECT_EQ(browser_.get("/setup").status, 200);
}

TEST_F(OnboardingTest, ProgressFallsBackWhenGuideDiscoveryAndSourceHealthAreMissing) {
    add_channels(5);
    // Four entries, three distinct identifiers; other kinds of entry are not matches.
    write_file(server_.data_path("epg-automation.json"), R"({"managed_guide_matches": [
        {"channel_id": "a"}, {"channel_id": "b"}, {"channel_id": "a"}, {"channel_name": "no id"}, "c", 7]})");
    const Json record = progress();
    EXPECT_EQ(record["channel_count"], 5);
    EXPECT_EQ(record["channels_ready"], true);
    // "a", "b" and the object without a channel_id count once each; the second "a" is a repeat,
    // and "c" and 7 are not objects. guide_attention is what remains of the line-up: 5 - 3 = 2.
    EXPECT_EQ(record["guide_match_count"], 3);
    EXPECT_EQ(record["guide_attention"], 2);
    EXPECT_EQ(record["guide_ready"], false);
    EXPECT_EQ(record["guide_channels"], 0);
    EXPECT_EQ(record["guide_message"], "");
    EXPECT_EQ(record["jellyfin_ready"], false);
    EXPECT_EQ(record["source_health_status"], "incomplete");
    EXPECT_EQ(record["source_health_message"], "Source health has not been checked yet.");
    // Counts the ready items among channels, guide, Jellyfin and source health. Only channels is
    // ready at this point, and the healthy results stored below raise the count to 2.
    EXPECT_EQ(record["ready_count"], 1);
    EXPECT_EQ(record["attention_count"], 2);
    EXPECT_EQ(record["source_choice"], "");
    EXPECT_EQ(record["completed"], false);

    // Without the service the stored file is read.
    write_file(server_.data_path("source-health.json"),
               R"({"checked_at": 1700000000, "channel_summary": {"healthy": 5, "redirected": 0,
                   "unreachable": 0, "unsupported": 0, "count": 5}})");
    const Json healthy = progress();
    EXPECT_EQ(healthy["source_health_status"], "ready");
    EXPECT_EQ(healthy["source_health_message"], "All 5 checked sources responded successfully.");
    EXPECT_EQ(healthy["source_health_ready"], true);
    EXPECT_EQ(healthy["ready_count"], 2);

    // Damaged files read as empty.
    write_file(server_.data_path("source-health.json"), "{not json");
    // Valid JSON, but an array where an object is expected. It is treated like the unparsable file
    // above: no error, no matches, so all 5 channels need attention again.
    write_file(server_.data_path("epg-automation.json"), "[1, 2]");
    const Json damaged = progress();
    EXPECT_EQ(damaged["source_health_checked"], false);
    EXPECT_EQ(damaged["guide_match_count"], 0);
    EXPECT_EQ(damaged["guide_attention"], 5);
}

TEST_F(OnboardingTest, ProgressReadsTheFilledRuntimeSlots) {
    add_channels(2);
    auto discovery = std::make_shared<guide_discovery::GuideDiscoveryRuntime>();
    discovery->guide_readiness = [] {
        // The values are ready, channel count, programme count, path and message, in that order.
        // No match file exists in this test, so a ready guide in the record can only come from
        // this callback.
        return guide_discovery::GuideReadiness{true, 12, 340, "/data/halvorn-real-guide.xml",
                                               "Guide ready with 12 channels and 340 programmes."};
    };
    // Replaces the empty runtime the fixture put in the slot; the record built afterwards has to
    // pick up the new one.
    server_.core().runtime.fill(guide_discovery::kGuideDiscoveryRuntime, discovery);
    // The service reads its own directory; the data directory's file must not be the one used.
    TempDir elsewhere;
    write_file(elsewhere.path() / "source-health.json",
               R"({"checked_at": 1700000000, "channel_summary": {"count": 2, "unreachable": 1}})");
    // The two files differ only in the unreachable count. If this one were read, nothing would be
    // unreachable and source health would be ready, so the 1 expected below shows that the
    // service's directory was used.
    write_file(server_.data_path("source-health.json"),
               R"({"checked_at": 1700000000, "channel_summary": {"count": 2}})");
    auto health = std::make_shared<source_health::SourceHealthRuntime>();
    health->service = std::make_shared<source_health::SourceHealthService>(elsewhere.path());
    server_.core().runtime.fill(source_health::kSourceHealthRuntime, health);
    write_file(server_.data_path("jellyfin.json"),
               R"({"server_url": "http://jellyfin.home:8096", "api_key": "k"})");

    const Json record = progress();
    EXPECT_EQ(record["guide_ready"], true);
    EXPECT_EQ(record["guide_channels"], 12);
    EXPECT_EQ(record["guide_programmes"], 340);
    EXPECT_EQ(record["guide_message"], "Guide ready with 12 channels and 340 programmes.");
    EXPECT_EQ(record["jellyfin_ready"], true);
    EXPECT_EQ(record["jellyfin_server"], "http://jellyfin.home:8096");
    EXPECT_EQ(record["source_health_unreachable"], 1);
    EXPECT_EQ(record["source_health_ready"], false);
    EXPECT_EQ(record["source_health_status"], "attention");
    EXPECT_EQ(record["source_health_message"], "1 source could not be reached.");
    // Channels, guide and Jellyfin are ready, while one unreachable source keeps source health at
    // "attention". The page turns the same count into "3 of 4 ready".
    EXPECT_EQ(record["ready_count"], 3);
    EXPECT_EQ(record["attention_count"], 1);

    // The page shows the four items with those messages.
    auto page = browser_.get("/onboarding");
    ASSERT_EQ(page.status, 200);
    for (const char* text :
         {"2 channels are in your line-up.", "Guide ready with 12 channels and 340 programmes.",
          "Jellyfin server: http://jellyfin.home:8096", "1 source could not be reached.", "3 of 4 ready"}) {
        EXPECT_THAT(page.body, HasSubstr(text));
    }
    for (const char* value : {"discover", "provider", "m3u", "advanced"}) {
        EXPECT_THAT(page.body, HasSubstr(std::string("name=\"source\" value=\"") + value + "\""));
    }
    EXPECT_THAT(page.body, HasSubstr("action=\"/onboarding/complete\""));
    EXPECT_THAT(page.body, HasSubstr("action=\"/onboarding/skip\""));
    // Opened without an error parameter, the page must leave out the error element entirely, not
    // render it empty.
    EXPECT_THAT(page.body, Not(HasSubstr("id=\"onboarding-error\"")));
}

// Works on plain JSON without a server, in two steps: source_health_counts reads the stored
// results, then source_health_verdict weighs them against the size of the line-up. The first rule
// that applies decides: no channels, not checked, unreachable sources, redirected or unsupported
// ones, and otherwise ready. One unreachable and two redirected sources therefore produce a
// message about the unreachable one only.
TEST(OnboardingSourceHealth, StatusAndMessageFromTheStoredResults) {
    struct Case {
        long long channels;
        // Counts may be strings or floating point: "3" reads as 3 and 4.0 as 4. When
        // channel_summary is not an object, the count comes from the length of the channels array,
        // so [{}, {}] gives 2.
        const char* health;
        // Needs both a checked_at above zero and a count above zero; either one at zero reads as
        // never checked. It is independent of the line-up: with 0 channels the results still count
        // as checked, although the verdict asks for channels first.
        bool checked;
        const char* status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {0, R"({"checked_at": 1, "channel_summary": {"count": 3}})", true, "incomplete",
         "Add channels before checking source health."},
        {3, R"({})", false, "incomplete", "Source health has not been checked yet."},
        {3, R"({"checked_at": 0, "channel_summary": {"count": 3}})", false, "incomplete",
         "Source health has not been checked yet."},
        {3, R"({"checked_at": 5, "channel_summary": {"count": 0}})", false, "incomplete",
         "Source health has not been checked yet."},
        {3, R"({"checked_at": 5, "channel_summary": {"count": 3, "unreachable": 1, "redirected": 2}})", true,
         "attention", "1 source could not be reached."},
        {3, R"({"checked_at": 5, "channel_summary": {"count": "3", "unreachable": "3"}})", true, "attention",
         "3 sources could not be reached."},
        {12, R"({"checked_at": 5, "channel_summary": {"count": 12, "redirected": 2, "unsupported": 0}})",
         true, "attention", "2 redirected. Review before finishing."},
        {3, R"({"checked_at": 5, "channel_summary": {"count": 3, "redirected": 1, "unsupported": 2}})", true,
         "attention", "1 redirected, 2 unsupported. Review before finishing."},
        {3, R"({"checked_at": 5, "channel_summary": {"count": 3, "unsupported": 1}})", true, "attention",
         "1 unsupported. Review before finishing."},
        {1, R"({"checked_at": 5, "channel_summary": {"count": 1, "healthy": 1}})", true, "ready",
         "All 1 checked source responded successfully."},
        {4, R"({"checked_at": 5, "channel_summary": {"count": 4.0}})", true, "ready",
         "All 4 checked sources responded successfully."},
        {2, R"({"checked_at": 5, "channels": [{}, {}], "channel_summary": "broken"})", true, "ready",
         "All 2 checked sources responded successfully."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.health);
        const auto counts = onboarding::source_health_counts(Json::parse(c.health));
        EXPECT_EQ(counts.checked, c.checked);
        const auto verdict = onboarding::source_health_verdict(c.channels, counts);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.message, c.message);
    }
}

TEST_F(OnboardingTest, InstallingTwiceAddsNothing) {
    const auto before_hooks = server_.core().web().before_hook_names();
    // The server installed the extension when it started, so this is the second installation, and
    // the list of hooks must come out the same.
    onboarding::install(server_.core());
    EXPECT_EQ(server_.core().web().before_hook_names(), before_hooks);
    // The comparison above would also hold if the hook had never been registered, so its single
    // presence is checked separately.
    EXPECT_EQ(std::count(before_hooks.begin(), before_hooks.end(), "route_fresh_install_to_v1_onboarding"),
              1);
    // It is the last before-hook, after the CSRF check.
    EXPECT_EQ(before_hooks.back(), "route_fresh_install_to_v1_onboarding");
    EXPECT_EQ(before_hooks.front(), "enforce_csrf_protection");
}

}  // namespace
}  // namespace halvorn::testing
