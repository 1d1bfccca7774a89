// The analytics wired into the running application, over real HTTP: the first-use notice and the
// settings card, the preference routes, the feature events watched from requests, the guide refresh
// wrapper and "app.started" from the entry, all sent to a local HTTPS endpoint that records them.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/guide/guide_operations.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fake_https_server.hpp"
#include "fake_jellyfin.hpp"
#include "telemetry/telemetry_runtime.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using Json = util::Json;

// Built on the first call and shared from then on. The servers' certificates and the CA file named
// in HALVORN_CA_BUNDLE must come from this one instance, or the application under test could not
// verify the servers it calls.
const TestCertificateAuthority& authority() {
    static const TestCertificateAuthority instance;
    return instance;
}

// Texts of the fixtures that no event may ever carry.
constexpr const char* kChannelName = "Secret Channel Name";
// Written into the playlist by playlist() and searched for in the recorded requests by events(),
// so a change here reaches both places.
constexpr const char* kStreamUrl = "http://secret-stream.example/live/7";
constexpr const char* kJellyfinKey = "jellyfin-key-4711";
constexpr const char* kFeedbackText = "my private feedback words";

// One channel whose tvg-id, "secret.one", is the channel id used in small_guide(), so playlist and
// guide belong together. That id is itself among the texts events() looks for.
std::string playlist(const std::string& name = kChannelName) {
    return "#EXTM3U\n#EXTINF:-1 tvg-id=\"secret.one\" group-title=\"News\"," + name + "\n" + kStreamUrl +
           "\n";
}

// Another title gives a guide with different bytes. The setup test relies on this to make a second
// upload count as a change.
std::string small_guide(const std::string& title = "Morning News") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
           "  <channel id=\"secret.one\"><display-name>" +
           std::string(kChannelName) +
           "</display-name></channel>\n"
           "  <programme start=\"20300101060000 +0000\" stop=\"20300101070000 +0000\" channel=\"secret.one\">"
           "<title>" +
           title + "</title></programme>\n</tv>\n";
}

// The two parts of a recorded request that the tests compare. The defaulted equality lets
// EXPECT_EQ compare whole vectors of events, so an extra event fails a test just as a missing one
// does.
struct Event {
    std::string name;
    Json properties;
    bool operator==(const Event&) const = default;
};
// Events of one request, or of requests sent without waiting, may arrive in any order.
std::vector<Event> sorted(std::vector<Event> events) {
    // Sorting by name alone would not be enough: the refresh test expects two events of the same
    // name that differ in "source", and without the second key their order would be left open.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return std::tie(a.name, a.properties) < std::tie(b.name, b.properties);
    });
    return events;
}
// GoogleTest finds this operator by the type's namespace and uses it to print events when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.name << " " << event.properties.dump();
}

// One file of a multipart form. The field is the name the route reads, the filename is what the
// browser would report, and the bytes go into the body unchanged.
struct FilePart {
    std::string field;
    std::string filename;
    std::string bytes;
};

class TelemetryIntegrationTest : public ::testing::Test {
  protected:
    // The initializers run in the order the members are declared. options() is called while
    // server_ is being built and already uses endpoint_ and relay_, so both must be declared
    // before it.
    TelemetryIntegrationTest()
        : bundle_("HALVORN_CA_BUNDLE", authority().ca_file().string()),
          endpoint_(authority()),
          relay_(authority()),
          server_(options()),
          browser_(server_) {}

    // Gives both fake servers a successful reply and hands their addresses to the application
    // through its environment. A test may call serve() again later to change a reply, as the
    // feedback test does with the relay.
    TestServerOptions options() {
        endpoint_.serve("/events", {204, ""});
        relay_.serve("/relay", {201, "{}"});
        TestServerOptions options;
        options.environment["HALVORN_TELEMETRY_URL"] = endpoint_.url("/events");
        options.environment["HALVORN_FEEDBACK_RELAY_URL"] = relay_.url("/relay");
        // Past onboarding, so /setup is the setup page itself; the guide from existing XMLTV files.
        options.seed_data_dir = [](const fs::path& dir) {
            write_file(dir / "setup.json", R"({"skipped": true})");
            write_file(dir / "epg-automation.json", R"({"epg_mode": "existing"})");
        };
        return options;
    }

    // Each test starts with a signed-in browser. Tests that expect an empty or exact event list
    // also depend on account creation and sign-in sending nothing.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // Every event the endpoint received once no sender is left, in arrival order; each is checked
    // to carry nothing of the fixtures' private texts.
    std::vector<Event> events() {
        // Events leave in the background, so without this wait a check for "no event" could pass
        // before a late one arrived. EXPECT is used because ASSERT cannot appear in a function
        // that returns a value.
        auto runtime = server_.core().runtime.get(telemetry::kTelemetryRuntime);
        EXPECT_TRUE(runtime && runtime->wait_until_idle(std::chrono::seconds(15)));
        std::vector<Event> received;
        for (const auto& request : endpoint_.requests()) {
            for (const char* secret : {kChannelName, kStreamUrl, kJellyfinKey, kFeedbackText, "secret.one",
                                       "admin", "password123"}) {
                // The search covers the raw body, not just the properties, so a private text in a
                // field no test looks at is caught too.
                EXPECT_EQ(request.body.find(secret), std::string::npos) << secret << " in " << request.body;
            }
            const Json event = Json::parse(request.body);
            received.push_back({event["event"].get<std::string>(), event["properties"]});
        }
        return received;
    }
    // The endpoint keeps its requests for the whole test, so a step is judged by what follows the
    // earlier count: with 3 events and before = 2, the last one is returned. The min() keeps the
    // start inside the vector when fewer events arrived than expected, which gives an empty
    // result.
    std::vector<Event> events_since(std::size_t before) {
        auto all = events();
        return std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                  all.end());
    }
    // Waits for the senders as events() does, so a count taken before a step already includes what
    // earlier steps sent.
    std::size_t event_count() { return events().size(); }

    // A JSON array of [category, text] pairs, as the expected values in the tests show.
    Json flashes() { return Json::parse(browser_.get("/test-flashes").body); }
    // Read from disk on each call, so a test sees what was really stored and not a copy held by
    // the application.
    Json telemetry_file() { return Json::parse(read_file(server_.data_path("telemetry.json"))); }

    // Builds the form by hand: the CSRF token, then the plain fields, then the files. The boundary
    // is fixed, so no field or file may contain it, or the body would be split in the wrong place.
    web::ClientResponse post_multipart(std::string_view path, const std::vector<FilePart>& files,
                                       const std::vector<std::pair<std::string, std::string>>& fields = {}) {
        const std::string boundary = "----halvorn-telemetry-boundary";
        std::string body;
        // The empty line after the header ends the part's headers; what follows, up to the next
        // boundary, is the value.
        auto field = [&](const std::string& name, const std::string& value) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value + "\r\n";
        };
        field("csrf_token", browser_.csrf_token());
        for (const auto& [name, value] : fields) field(name, value);
        for (const auto& file : files) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
                    "\"; filename=\"" + file.filename +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.bytes + "\r\n";
        }
        // The two extra dashes mark the end of the form. Without them a parser would take the body
        // as cut off.
        body += "--" + boundary + "--\r\n";
        web::ClientRequest request;
        request.method = "POST";
        request.url = std::string(path);
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = std::move(body);
        return browser_.send(std::move(request));
    }

    // The order of declaration is also the order of construction, and destruction runs backwards:
    // the application in server_ goes down while the endpoint, the relay and the CA setting it
    // uses still exist.
    ScopedEnv bundle_;
    FakeHttpsServer endpoint_;
    FakeHttpsServer relay_;
    TestServer server_;
    TestBrowser browser_;
};

// Each search starts one character after the last match, so overlapping matches count separately:
// "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Follows the notice from its first showing to its answer: it stands once on /setup and not on the
// other pages tried, and after the confirmation it is gone from /setup as well.
TEST_F(TelemetryIntegrationTest, NoticeShowsOnTheSetupPageUntilItIsAnswered) {
    auto setup = browser_.get("/setup");
    ASSERT_EQ(setup.status, 200);
    EXPECT_EQ(count_of(setup.body, "class=\"telemetry-notice\""), 1u);
    EXPECT_NE(setup.body.find("aria-label=\"Anonymous analytics preference\""), std::string::npos);
    EXPECT_NE(setup.body.find("action=\"/setup/telemetry/confirm\""), std::string::npos);
    EXPECT_NE(setup.body.find("name=\"analytics_enabled\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(setup.body.find("id=\"halvorn-telemetry-ui-style\""), std::string::npos);
    // Before the CSRF helper and the shutdown watcher, which the core inserts last.
    EXPECT_LT(setup.body.find("telemetry-notice"), setup.body.rfind("<script"));
    // The length must match the page with the notice in it; a smaller value would make a browser
    // cut off the end. A missing header reads as 0 and fails the comparison instead of throwing.
    EXPECT_EQ(std::stoul(setup.header("Content-Length").value_or("0")), setup.body.size());
    // The notice and the settings card are separate pieces of markup, and the setup page must
    // carry just the first.
    EXPECT_EQ(setup.body.find("id=\"analytics-telemetry\""), std::string::npos);

    // Never on other pages; the card only on /settings.
    for (const char* path : {"/", "/settings", "/feedback", "/setup/"}) {
        // "/setup/" with the trailing slash is in the list on purpose: it does not count as the
        // setup page.
        EXPECT_EQ(browser_.get(path).body.find("class=\"telemetry-notice\""), std::string::npos) << path;
    }

    // Confirmed with the box ticked: stored, the event goes out even though analytics were on.
    auto confirmed = browser_.post_form("/setup/telemetry/confirm", {{"analytics_enabled", "1"}});
    EXPECT_EQ(confirmed.status, 302);
    EXPECT_EQ(confirmed.header("Location").value_or(""), "/setup");
    EXPECT_EQ(flashes(),
              Json::parse(R"([["success", "Anonymous analytics preference confirmed. Analytics are on."]])"));
    EXPECT_TRUE(telemetry_file()["enabled"].get<bool>());
    EXPECT_TRUE(telemetry_file()["notice_confirmed"].get<bool>());
    // The exact list also proves that signing in and viewing pages sent nothing. The source names
    // the form that was used; the settings card reports "settings" instead.
    EXPECT_EQ(events(), (std::vector<Event>{{"telemetry.enabled", {{"source", "first_use_setup"}}}}));
    EXPECT_EQ(browser_.get("/setup").body.find("telemetry-notice"), std::string::npos);
}

// The form is posted without fields because a browser leaves an unticked checkbox out of the
// request. A missing analytics_enabled therefore means "off", not "no answer".
TEST_F(TelemetryIntegrationTest, ConfirmingUntickedSwitchesOffAndSendsNothing) {
    auto confirmed = browser_.post_form("/setup/telemetry/confirm", {});
    EXPECT_EQ(confirmed.status, 302);
    EXPECT_EQ(flashes(),
              Json::parse(
                  R"([["success", "Anonymous analytics are off. You can change this later in Settings."]])"));
    EXPECT_FALSE(telemetry_file()["enabled"].get<bool>());
    EXPECT_TRUE(telemetry_file()["notice_confirmed"].get<bool>());
    EXPECT_EQ(browser_.get("/setup").body.find("telemetry-notice"), std::string::npos);
    // Off: no identifier was ever made, and later feature use sends nothing.
    EXPECT_EQ(telemetry_file()["installation_id"], "");
    // With analytics on, this same upload sends feature.playlist_imported, so the silence here
    // comes from the stored preference.
    post_multipart("/upload", {{"playlist", "line-up.m3u", playlist()}});
    EXPECT_TRUE(events().empty());
}

// Checks where the card is placed first, then walks through a series of saves, comparing the flash
// message, the events sent and the status on the page after each.
TEST_F(TelemetryIntegrationTest, SettingsCardStandsBeforeAccountSecurityAndSavesThePreference) {
    auto settings = browser_.get("/settings");
    ASSERT_EQ(settings.status, 200);
    const auto card = settings.body.find("<section id=\"analytics-telemetry\"");
    ASSERT_NE(card, std::string::npos);
    EXPECT_NE(settings.body.find("class=\"card settings-card settings-card-wide telemetry-settings-card\""),
              std::string::npos);
    // This comparison would also hold if the account section were not found, because npos is the
    // largest value. The next check needs the section itself, directly after the card.
    EXPECT_LT(card, settings.body.find("<div id=\"account-security\""));
    EXPECT_NE(settings.body.find("</section>\n<div id=\"account-security\""), std::string::npos);
    EXPECT_NE(settings.body.find("Status: <strong>On</strong>."), std::string::npos);
    EXPECT_NE(settings.body.find("Save Analytics Preference"), std::string::npos);
    EXPECT_EQ(std::stoul(settings.header("Content-Length").value_or("0")), settings.body.size());

    // One save and what must follow it: the posted fields, the message, the new events and the
    // status word on the page.
    struct Step {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string flash;
        std::vector<Event> events;
        const char* status;
    };
    // The order matters, since each step starts from the state the one before left: on to on, on
    // to off, off to off, off to on. The third shows that "yes" is not taken as ticked, only "1"
    // is. An event is expected just for the change from off to on.
    const Step steps[] = {
        // On while already on: nothing is sent.
        {{{"analytics_enabled", "1"}}, "Anonymous analytics are on.", {}, "On"},
        {{}, "Anonymous analytics are off. No further analytics events will be sent.", {}, "Off"},
        {{{"analytics_enabled", "yes"}},
         "Anonymous analytics are off. No further analytics events will be sent.",
         {},
         "Off"},
        {{{"analytics_enabled", "1"}},
         "Anonymous analytics are on.",
         {{"telemetry.enabled", {{"source", "settings"}}}},
         "On"},
    };
    for (const auto& step : steps) {
        // Taken before the save, so that the comparison below covers this step alone.
        const std::size_t before = event_count();
        auto saved = browser_.post_form("/settings/telemetry/save", step.fields);
        EXPECT_EQ(saved.status, 302);
        EXPECT_EQ(saved.header("Location").value_or(""), "/settings#analytics-telemetry");
        // Exactly one message is expected, so a flash from an earlier step must be gone by now.
        EXPECT_EQ(flashes(), Json::array({Json::array({"success", step.flash})}));
        EXPECT_EQ(events_since(before), step.events) << step.flash;
        const auto page = browser_.get("/settings").body;
        EXPECT_NE(page.find(std::string("Status: <strong>") + step.status + "</strong>."), std::string::npos);
        // Compares two truth values: the box must be ticked when the status is "On" and unticked
        // when it is "Off".
        EXPECT_EQ(page.find("value=\"1\" checked") != std::string::npos, std::string(step.status) == "On");
    }
    // Saving the preference also answers the notice.
    EXPECT_TRUE(telemetry_file()["notice_confirmed"].get<bool>());
    EXPECT_EQ(browser_.get("/setup").body.find("telemetry-notice"), std::string::npos);
}

// Tries one request without a session and one without a valid token, and checks that neither
// leaves a trace on disk.
TEST_F(TelemetryIntegrationTest, PreferenceRoutesNeedSignInAndTheToken) {
    TestBrowser stranger(server_);
    auto refused = stranger.post_form("/settings/telemetry/save", {{"analytics_enabled", "1"}});
    EXPECT_EQ(refused.status, 302);
    EXPECT_NE(refused.header("Location").value_or("").find("/login"), std::string::npos);
    // Apart from the third argument this is the post that another test sees accepted, so the
    // refusal comes from the token and not from the form. The user is signed in, hence status 400
    // and no redirect to the login page.
    auto forged = browser_.post_form("/setup/telemetry/confirm", {}, false);
    EXPECT_EQ(forged.status, 400);
    // The file appears only once something is saved, so its absence shows that both posts were
    // stopped before the preference was touched.
    EXPECT_FALSE(fs::exists(server_.data_path("telemetry.json")));
    EXPECT_EQ(stranger.get("/login").body.find("telemetry"), std::string::npos);
}

// The broken files come first, while the event list is still empty. An event for a failed import
// would fail the check right after them and the exact list at the end.
TEST_F(TelemetryIntegrationTest, UploadsReportOnlySuccessfulImports) {
    post_multipart("/upload", {{"playlist", "broken.m3u", "not a playlist at all"}});
    post_multipart("/upload-xmltv", {{"xmltv", "broken.xml", "<tv><channel"}});
    EXPECT_TRUE(events().empty());

    auto uploaded = post_multipart("/upload", {{"playlist", "line-up.m3u", playlist()}});
    EXPECT_EQ(uploaded.status, 302);
    auto guide = post_multipart("/upload-xmltv", {{"xmltv", "guide.xml", small_guide()}});
    EXPECT_EQ(guide.status, 302);
    // Two requests send on their own in the background, so the arrival order is not fixed and both
    // sides are sorted.
    EXPECT_EQ(sorted(events()),
              sorted(std::vector<Event>{{"feature.playlist_imported", {{"source", "main_upload"}}},
                                        {"feature.xmltv_imported", {{"source", "main_upload"}}}}));
}

// Three saves of the same form with no file, both files and one file. The bind settings are the
// same in all three, so the files alone make the difference.
TEST_F(TelemetryIntegrationTest, SetupSaveReportsEachChangedFile) {
    // Nothing changed: no event.
    post_multipart("/setup/config/save", {}, {{"bind_host", "127.0.0.1"}, {"bind_port", "8790"}});
    EXPECT_TRUE(events().empty());
    // Both files: two events.
    post_multipart(
        "/setup/config/save",
        {{"setup_playlist", "line-up.m3u", playlist()}, {"setup_xmltv", "guide.xml", small_guide()}},
        {{"bind_host", "127.0.0.1"}, {"bind_port", "8790"}});
    // Confirms that the import really took place before the events are judged; otherwise a failed
    // import would show up only as a missing event.
    ASSERT_TRUE(fs::exists(server_.data_path("current.m3u")));
    ASSERT_TRUE(fs::exists(server_.data_path("current.xml")));
    EXPECT_EQ(sorted(events()),
              sorted(std::vector<Event>{{"feature.playlist_imported", {{"source", "first_use_setup"}}},
                                        {"feature.xmltv_imported", {{"source", "first_use_setup"}}}}));
    // Only the guide: one event.
    post_multipart("/setup/config/save", {{"setup_xmltv", "guide.xml", small_guide("Evening News")}},
                   {{"bind_host", "127.0.0.1"}, {"bind_port", "8790"}});
    // Skips the two events of the save before. The guide has a new title and no playlist was sent,
    // so a second playlist event here would mean that an unchanged file was reported.
    EXPECT_EQ(events_since(2),
              (std::vector<Event>{{"feature.xmltv_imported", {{"source", "first_use_setup"}}}}));
}

// Runs three features in turn, each first in a case that must stay silent and then in one that
// reports. The event counts run through the whole test: 1 after the backup, 2 after the feedback,
// 3 after the Jellyfin test.
TEST_F(TelemetryIntegrationTest, SnapshotsFeedbackAndJellyfinTestsReportOnlySuccess) {
    // Nothing to back up: no snapshot, no event.
    browser_.post_form("/backups/create", {});
    EXPECT_TRUE(events().empty());
    // The files are written straight into the data directory, not uploaded, so they give the
    // backup something to save without causing import events.
    write_file(server_.data_path("current.m3u"), playlist());
    write_file(server_.data_path("epg-map.txt"), "secret.one=secret.one\n");
    browser_.post_form("/backups/create", {});
    EXPECT_EQ(events(), (std::vector<Event>{{"feature.backup_created", {{"source", "manual"}}}}));

    // A pending report sends nothing; a delivered one does.
    relay_.serve("/relay", {503, ""});
    browser_.post_form("/feedback/submit", {{"subject", "Hello"}, {"message", kFeedbackText}});
    // Still just the backup event: the relay answered 503, so the report was not delivered.
    EXPECT_EQ(event_count(), 1u);
    relay_.serve("/relay", {201, "{}"});
    browser_.post_form("/feedback/submit", {{"subject", "Hello"}, {"message", kFeedbackText}});
    // One event for two submissions of the same text, the one that the relay accepted.
    EXPECT_EQ(events_since(1),
              (std::vector<Event>{{"feature.feedback_sent", {{"source", "feedback_page"}}}}));

    // Jellyfin: a form test (an HTML reply) sends nothing even when it authenticates; a JSON one does.
    FakeJellyfin jellyfin(kJellyfinKey);
    // Stores a working address and key, so the empty form posted next tests the saved settings.
    // The key is also one of the texts that may not appear in an event.
    write_file(server_.data_path("jellyfin.json"),
               Json{{"server_url", jellyfin.url()}, {"api_key", kJellyfinKey}}.dump());
    auto form_test = browser_.post_form("/jellyfin/test", {});
    EXPECT_EQ(form_test.status, 302);
    EXPECT_EQ(event_count(), 2u);
    // The same test as before except for this header, which asks for a JSON reply in place of the
    // redirect.
    auto json_test = browser_.post_form("/jellyfin/test", {}, true, {{"X-Requested-With", "XMLHttpRequest"}});
    ASSERT_EQ(json_test.status, 200);
    EXPECT_EQ(events_since(2),
              (std::vector<Event>{{"feature.jellyfin_tested", {{"result", "authenticated"}}}}));
    auto refused = browser_.post_form("/jellyfin/test", {{"api_key", "wrong"}}, true,
                                      {{"X-Requested-With", "XMLHttpRequest"}});
    // A failed login to Jellyfin is answered with 200 too, so the status alone cannot decide
    // whether an event is sent.
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(event_count(), 3u);
}

TEST_F(TelemetryIntegrationTest, RefreshWrapperReportsCompletedRefreshesOnly) {
    // The operation is called directly, without an HTTP request, so the events expected here come
    // from the wrapper around it and not from the request hooks.
    auto& refresh = server_.core().operation(app::kRefreshEpgSourcesAndBuild);
    // Automation off and not forced: the refresh does not run, nothing is sent.
    EXPECT_TRUE(refresh(app::WhenDisabled::kSkip, app::BuildLock::kTake).is_null());
    // No sources: the refresh fails, the failure passes through, nothing is sent.
    EXPECT_ANY_THROW(refresh(app::WhenDisabled::kRunAnyway, app::BuildLock::kTake));
    EXPECT_TRUE(events().empty());

    // The playlist and both guide files share the channel id "secret.one", which gives the refresh
    // something to build from.
    write_file(server_.data_path("current.m3u"), playlist());
    write_file(server_.data_path("halvorn-channels.xml"), small_guide());
    write_file(server_.data_path("halvorn-real-guide.xml"), small_guide());
    // This call and the one below differ only in the lock argument, and one event is expected as
    // "scheduled" and one as "manual". The lock argument is thus what tells the two sources apart.
    const Json scheduled = refresh(app::WhenDisabled::kRunAnyway, app::BuildLock::kTake);
    EXPECT_FALSE(scheduled.is_null());
    EXPECT_TRUE(fs::exists(server_.data_path("generated-guide.xml")));
    EXPECT_FALSE(refresh(app::WhenDisabled::kRunAnyway, app::BuildLock::kAlreadyHeld).is_null());
    EXPECT_EQ(sorted(events()),
              sorted(std::vector<Event>{{"feature.epg_refresh_completed", {{"source", "scheduled"}}},
                                        {"feature.epg_refresh_completed", {{"source", "manual"}}}}));
}

// Installs the telemetry features a second time on a running application and checks that neither
// the hooks nor the refresh wrapper are doubled.
TEST_F(TelemetryIntegrationTest, FeatureHooksInstallOnce) {
    auto& web = server_.core().web();
    const auto before = web.before_hook_names();
    const auto after = web.after_hook_names();
    EXPECT_EQ(std::count(before.begin(), before.end(), "capture_feature_state"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "emit_successful_feature_events"), 1);
    // Looks the step up by name in the install order, so the repeat uses the same function as the
    // start of the application.
    for (const auto& step : bootstrap::extension_install_order()) {
        if (std::string(step.name) == "telemetry_features") step.install(server_.core());
    }
    // The whole lists are compared, so a hook that was added, lost or moved would be noticed, not
    // just a doubled one.
    EXPECT_EQ(web.before_hook_names(), before);
    EXPECT_EQ(web.after_hook_names(), after);
    // One refresh after the second install still sends one event, not two.
    write_file(server_.data_path("halvorn-channels.xml"), small_guide());
    write_file(server_.data_path("halvorn-real-guide.xml"), small_guide());
    server_.core().operation(app::kRefreshEpgSourcesAndBuild)(app::WhenDisabled::kRunAnyway,
                                                              app::BuildLock::kTake);
    EXPECT_EQ(events().size(), 1u);
}

// Works without the fixture because it goes through the entry itself: it builds a second
// application that finds the first one on its port and hands over to it.
TEST(TelemetryEntry, AppStartedIsSentBeforeTheHandOverToARunningInstance) {
    ScopedEnv bundle("HALVORN_CA_BUNDLE", authority().ca_file().string());
    FakeHttpsServer endpoint(authority());
    endpoint.serve("/events", {200, "{}"});
    // Plays the instance that is already running. It has no telemetry endpoint, so the single
    // request expected below can come only from the second application.
    TestServer running;

    TempDir data_dir;
    app::CoreOptions options;
    // A data directory of its own makes this a fresh installation, and the port is the one the
    // other instance listens on, which leads to the hand-over.
    options.environment = platform::Environment({{"HALVORN_DATA_DIR", data_dir.path().string()},
                                                 {"HALVORN_GUIDE_PORT", std::to_string(running.port())},
                                                 {"HALVORN_NO_BROWSER", "1"},
                                                 {"HALVORN_TELEMETRY_URL", endpoint.url("/events")}});
    options.app_dir = data_dir.path();
    options.resource_dir = fs::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
    auto core = bootstrap::build_application(std::move(options));
    // Returns after the hand-over instead of serving, so the test can go on in the same thread.
    EXPECT_EQ(bootstrap::run_server(*core), app::ServeOutcome::kHandedOver);
    // The hand-over does not wait for the event in this check, so the test does before it reads
    // the requests.
    ASSERT_TRUE(core->runtime.get(telemetry::kTelemetryRuntime)->wait_until_idle(std::chrono::seconds(15)));

    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json event = Json::parse(requests[0].body);
    EXPECT_EQ(event["event"], "app.started");
    EXPECT_EQ(event["properties"], Json::object());
    EXPECT_EQ(event["app_version"], core->app_version);
    // On a fresh installation it went out before the notice was ever shown or answered.
    const Json stored = Json::parse(read_file(data_dir.path() / "telemetry.json"));
    EXPECT_FALSE(stored["notice_confirmed"].get<bool>());
    // The file holds the raw 32-character identifier, which is created when the first event is
    // sent.
    EXPECT_EQ(stored["installation_id"].get<std::string>().size(), 32u);
}

TEST(TelemetryEntry, NothingIsSentWithoutAnEndpoint) {
    // The default: no endpoint, so test servers and fresh installations never send anything.
    TestServer server;
    auto runtime = server.core().runtime.get(telemetry::kTelemetryRuntime);
    ASSERT_TRUE(runtime);
    // Sending without an endpoint must be harmless to the caller: the call returns and no file or
    // identifier is created.
    runtime->send_event("app.started");
    ASSERT_TRUE(runtime->wait_until_idle(std::chrono::seconds(15)));
    EXPECT_FALSE(fs::exists(server.data_path("telemetry.json")));
    // The background call gives back no result, so the reason is read from the direct one. An
    // empty endpoint is refused with the same message as one that does not use HTTPS.
    EXPECT_EQ(telemetry::send_event(runtime->context(), "1.0.0", "app.started", {}),
              telemetry::SendOutcome(false, "Telemetry endpoint must use HTTPS."));
}

}  // namespace
}  // namespace halvorn::testing
