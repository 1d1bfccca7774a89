// The guide modes: spellings and the inferred mode, the effective settings reading, the back-end
// source list, the mode and health routes, the mode warnings of the deployment check, the grabber
// step of each mode and a managed refresh from the back end to /guide.xml.

#include <gtest/gtest.h>

#include <thread>

#include "app/core/config.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/guide_operations.hpp"
#include "app/pages/pages.hpp"
#include "extensions/managed_epg_integration/guide_modes.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace modes = app::guide_modes;

// One channel and no programme. The id old.tv occurs in no other fixture file, so a test that sees
// it knows the listings file was read and not current.xml.
constexpr const char* kListings =
    "<?xml version=\"1.0\"?>\n<tv><channel id=\"old.tv\"><display-name>Old</display-name></channel></tv>\n";

// Each test gets its own server and a signed-in browser. Settings are written straight to the file
// instead of through a route, so a test can store records that are incomplete, outdated or not
// JSON at all, and then compare the raw file with what the server makes of it.
class GuideModesTest : public ::testing::Test {
  protected:
    // The account has to exist before the sign-in, because the browser signs in with the same name
    // and password.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }
    // Replaces the whole record without checking the text. Keys from an earlier call are gone
    // afterwards, so each table row starts from exactly the settings it names.
    void store_settings(std::string_view json) { write_file(server_.data_path("epg-automation.json"), json); }
    // The record as it lies on disk. Compare with reading(), which returns the settings after the
    // mode has been applied; the two differ on purpose, for instance in run_grabber.
    util::Json stored_settings() {
        return util::Json::parse(read_file(server_.data_path("epg-automation.json")));
    }
    // Calls the operation registered with the core, so a test sees the same effective settings
    // that it then hands to the grabber step.
    util::Json reading() { return server_.core().operation(app::kLoadAutomationConfig)(); }
    // The flash message of a deployment test.
    std::string deployment_test() {
        // The reply to the post is not looked at; the outcome is read from the flash list with a
        // second request in the same session.
        browser_.post_form("/settings/deployment/test", {});
        auto flashes = util::Json::parse(browser_.get("/test-flashes").body);
        // Exactly one flash is expected and its text is the second element of the entry. With none
        // or several, the whole list is returned as text, so the caller's comparison fails and
        // prints what was there.
        return flashes.size() == 1 ? flashes[0][1].get<std::string>() : flashes.dump();
    }
    // Waits until no guide job runs; the job's final state.
    util::Json wait_for_job() {
        // 600 attempts with a pause of 100 ms give a job about one minute, plus the time the
        // requests take.
        for (int attempt = 0; attempt < 600; ++attempt) {
            auto state = util::Json::parse(browser_.get("/epg/job-status").body);
            if (!state["running"].get<bool>()) return state;
            std::this_thread::sleep_for(100ms);
        }
        // This records a failure without ending the test: the caller goes on with an empty value,
        // so its later checks may fail as well.
        ADD_FAILURE() << "the guide job did not end";
        return {};
    }

    // Must stay declared before browser_, which is constructed from it. Members are built in
    // declaration order and destroyed in reverse, so the server outlives its client.
    TestServer server_;
    TestBrowser browser_{server_};
};

TEST(GuideModeNames, SpellingsAndTheInferredModeOfOlderSettings) {
    // Case and surrounding blanks don't matter, and both a hyphen and an underscore join the
    // words. A blank between the words is not accepted: "existing xmltv" falls back to managed
    // like any unknown word, as do null and numbers.
    const std::vector<std::pair<util::Json, std::string>> spellings = {
        {"managed", "managed"},
        {" Managed ", "managed"},
        {"existing_xmltv", "existing_xmltv"},
        {"existing", "existing_xmltv"},
        {"XMLTV", "existing_xmltv"},
        {"existing-xmltv", "existing_xmltv"},
        {"external", "external"},
        {"Advanced", "external"},
        {"external_grabber", "external"},
        {"EXTERNAL-GRABBER", "external"},
        {"banana", "managed"},
        {"", "managed"},
        {nullptr, "managed"},
        {7, "managed"},
        {"existing xmltv", "managed"},
    };
    for (const auto& [value, mode] : spellings) {
        // The checks in a loop share one source line, so the trace is what tells which row failed.
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(modes::normalize_mode(value), mode);
    }
    // normalize_mode turns an unknown word into managed, so its result can't show that the input
    // was wrong. known_mode makes that distinction, and it rejects the empty string too, although
    // that normalizes to managed.
    EXPECT_FALSE(modes::known_mode("banana"));
    EXPECT_FALSE(modes::known_mode(""));

    // A non-blank epg_mode decides alone: "banana" gives managed even with a grabber switched on.
    // A missing or blank one is inferred in order: grabber on with a non-blank command is
    // external, otherwise a non-blank guide_source is existing_xmltv, otherwise managed. The text
    // "yes" counts as switched on, and a command whose flag is false does not select external.
    const std::vector<std::pair<const char*, std::string>> settings = {
        {R"({"run_grabber": true, "grabber_command": "grab.cmd"})", "external"},
        {R"({"run_grabber": true, "grabber_command": "  ", "guide_source": "https://h/g.xml"})",
         "existing_xmltv"},
        {R"({"run_grabber": false, "grabber_command": "grab.cmd"})", "managed"},
        {R"({"run_grabber": "yes", "grabber_command": "grab.cmd", "guide_source": "x"})", "external"},
        {R"({"guide_source": " "})", "managed"},
        {R"({})", "managed"},
        {R"({"epg_mode": "  ", "guide_source": "/g.xml"})", "existing_xmltv"},
        {R"({"epg_mode": "Advanced"})", "external"},
        {R"({"epg_mode": "banana", "run_grabber": true, "grabber_command": "grab.cmd"})", "managed"},
        {R"({"epg_mode": "xmltv", "run_grabber": true, "grabber_command": "grab.cmd"})", "existing_xmltv"},
    };
    for (const auto& [text, mode] : settings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(modes::infer_legacy_mode(util::Json::parse(text)), mode);
    }
}

TEST_F(GuideModesTest, TheReadingAppliesTheModeAndWritesNothing) {
    struct Case {
        const char* stored;
        std::string mode;
        std::string channels_source;
        std::string guide_source;
        bool run_grabber;
    };
    // Managed hides both stored sources and turns the grabber off. In the second row run_grabber
    // is true but no command is stored, so the inferred mode is existing_xmltv and the flag reads
    // false. External reads as true although the record has no flag. Text that is not JSON reads
    // as managed with empty sources.
    const std::vector<Case> cases = {
        {R"({"channels_source": "https://h/c.xml", "guide_source": "https://h/g.xml", "epg_mode": "managed",
            "run_grabber": true, "grabber_command": "grab"})",
         "managed", "", "", false},
        {R"({"channels_source": "https://h/c.xml", "guide_source": "https://h/g.xml", "run_grabber": true})",
         "existing_xmltv", "https://h/c.xml", "https://h/g.xml", false},
        {R"({"epg_mode": "external", "grabber_command": "tv_grab", "guide_source": "/g.xml"})", "external",
         "", "/g.xml", true},
        {R"(not json)", "managed", "", "", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.stored);
        store_settings(item.stored);
        const util::Json settings = reading();
        EXPECT_EQ(settings["epg_mode"], item.mode);
        EXPECT_EQ(settings["channels_source"], item.channels_source);
        EXPECT_EQ(settings["guide_source"], item.guide_source);
        EXPECT_EQ(settings["run_grabber"], item.run_grabber);
        // Compared as text, not as parsed JSON: the reading must not reformat the file, drop the
        // hidden sources or replace a broken record with defaults.
        EXPECT_EQ(read_file(server_.data_path("epg-automation.json")), item.stored);
    }
}

TEST(ManagedSourceList, KeepsUsableSourcesAndAddsTheConfiguredListings) {
    // The entry a configured guide_source becomes when it is added to the list: an object with a
    // fixed label and kind, unlike the plain strings a user may store.
    const util::Json guide = {
        {"source", "https://h/g.xml"}, {"label", "Configured XMLTV source"}, {"kind", "xmltv"}};
    struct Case {
        const char* settings;
        util::Json sources;
    };
    const std::vector<Case> cases = {
        {R"({"managed_sources": ["  ", {"label": "x"}, "https://h/g.xml"]})",
         util::Json::array({"https://h/g.xml"})},
        {R"({"managed_sources": [" /a.xml ", {"path": "/b.xml", "label": "B"}, {"url": " ", "source": "/c.xml"},
                                 7, null, ["x"]]})",
         util::Json::parse(
             R"(["/a.xml", {"path": "/b.xml", "label": "B"}, {"url": " ", "source": "/c.xml"}])")},
        {R"({"managed_sources": "https://h/g.xml", "guide_source": " https://h/g.xml "})",
         util::Json::array({guide})},
        {R"({"managed_sources": [{"url": "https://h/g.xml", "kind": "xmltv"}], "guide_source": "https://h/g.xml"})",
         util::Json::parse(R"([{"url": "https://h/g.xml", "kind": "xmltv"}])")},
        {R"({"managed_sources": ["https://h/other.xml"], "guide_source": "https://h/g.xml"})",
         util::Json::array({"https://h/other.xml", guide})},
        {R"({"guide_source": ""})", util::Json::array()},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.settings);
        EXPECT_EQ(modes::managed_source_list(util::Json::parse(item.settings)), item.sources);
    }
}

TEST_F(GuideModesTest, ModeRouteReadsAndStoresTheMode) {
    // The record has no epg_mode, so the route has to infer existing_xmltv from guide_source. The
    // other two keys are there to show later that storing a mode leaves them alone.
    store_settings(R"({"guide_source": "/g.xml", "interval_minutes": 90, "managed_sources": ["/m.xml"]})");
    auto current = browser_.get("/api/epg/mode");
    ASSERT_EQ(current.status, 200);
    const util::Json reply = util::Json::parse(current.body);
    EXPECT_EQ(reply["mode"], "existing_xmltv");
    ASSERT_EQ(reply["modes"].size(), 3u);
    EXPECT_EQ(reply["modes"][0], util::Json::parse(R"({"id": "managed", "label": "Managed EPG",
        "description": "Recommended. Halvorn Guide builds and maintains guide data for you."})"));
    EXPECT_EQ(reply["modes"][1]["id"], "existing_xmltv");
    EXPECT_EQ(reply["modes"][2]["label"], "Advanced / External Grabber");

    struct Case {
        std::string body;  // JSON; empty: a form post with mode=advanced
        int status;
        std::string stored_mode;  // after the request
        bool run_grabber;
    };
    // The rows run in order against one record, so a refused request must show the mode of the row
    // before it: "banana" leaves existing_xmltv and 5 leaves external. A missing or null mode is
    // no error and selects managed, while a number is refused. The stored run_grabber follows the
    // mode and is true only for external.
    const std::vector<Case> cases = {
        {R"({"mode": "xmltv"})", 200, "existing_xmltv", false},
        {R"({"mode": "banana"})", 400, "existing_xmltv", false},
        {"", 200, "external", true},
        {R"({"mode": 5})", 400, "external", true},
        {R"({})", 200, "managed", false},
        {R"({"mode": " EXTERNAL "})", 200, "external", true},
        {R"({"mode": null})", 200, "managed", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.body);
        // An empty body stands for the form variant, so the route is exercised with both
        // encodings; the form sends the alias "advanced", which must be stored as external.
        auto response = item.body.empty() ? browser_.post_form("/api/epg/mode", {{"mode", "advanced"}})
                                          : browser_.post_json("/api/epg/mode", item.body);
        EXPECT_EQ(response.status, item.status);
        const util::Json answer = util::Json::parse(response.body);
        if (item.status == 400) {
            EXPECT_EQ(answer, util::Json::parse(R"({"ok": false, "error": "Unknown EPG mode."})"));
        } else {
            // The reply names the normalized mode, not the spelling sent: " EXTERNAL " is answered
            // with external.
            EXPECT_EQ(answer, util::Json({{"ok", true}, {"mode", item.stored_mode}}));
        }
        const util::Json stored = stored_settings();
        EXPECT_EQ(stored["epg_mode"], item.stored_mode);
        EXPECT_EQ(stored["run_grabber"], item.run_grabber);
        // The rest of the record stays, the stored sources included.
        EXPECT_EQ(stored["interval_minutes"], 90);
        EXPECT_EQ(stored["guide_source"], "/g.xml");
        EXPECT_EQ(stored["managed_sources"], util::Json::array({"/m.xml"}));
    }
    // With false as the last argument the post is refused, although managed is a valid mode.
    EXPECT_EQ(browser_.post_json("/api/epg/mode", R"({"mode": "managed"})", false).status, 400);
}

TEST_F(GuideModesTest, HealthRouteWritesTheSourceListEvenWhenNothingElseRan) {
    store_settings(
        R"({"epg_mode": "managed", "guide_source": "https://h/g.xml", "managed_sources": ["/m.xml"]})");
    const fs::path config = server_.data_path("managed-epg/backend-config.json");
    // The file must be absent at first; otherwise its presence after the request would not show
    // that the health route wrote it.
    ASSERT_FALSE(fs::exists(config));
    auto response = browser_.get("/api/epg/managed-health");
    ASSERT_EQ(response.status, 200);
    const util::Json reply = util::Json::parse(response.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["health"]["selected"], true);
    // Two sources: the stored /m.xml and the guide_source, which counts here although the managed
    // reading hides it.
    EXPECT_EQ(reply["health"]["configured_sources"], 2);
    EXPECT_EQ(reply["health"]["available"], true);
    // Only the source list has been written. No refresh has run, so there is no merged guide yet
    // even though the back end is available.
    EXPECT_EQ(reply["health"]["output_exists"], false);
    EXPECT_EQ(util::Json::parse(read_file(config)),
              util::Json::parse(R"({"version": 1, "sources": ["/m.xml", {"source": "https://h/g.xml",
                                   "label": "Configured XMLTV source", "kind": "xmltv"}]})"));

    // Replaces the whole record, so both sources of the first half are gone and the count drops to
    // 0.
    store_settings(R"({"epg_mode": "external"})");
    const util::Json external = util::Json::parse(browser_.get("/api/epg/managed-health").body);
    EXPECT_EQ(external["health"]["selected"], false);
    EXPECT_EQ(external["health"]["configured_sources"], 0);
}

TEST_F(GuideModesTest, DeploymentCheckWarnsAboutTheSelectedMode) {
    const std::string no_source =
        "Managed EPG is ready, but no guide source has been selected yet. Choose guide data during setup "
        "before "
        "running a refresh.";
    const std::string no_listings =
        "Existing XMLTV mode is selected, but no programme listings source is configured or uploaded.";
    const std::string no_command = "External grabber mode is selected, but no grabber command is configured.";
    struct Case {
        const char* settings;
        bool listings_file;
        std::string warnings;  // empty: the check passes
    };
    // A blank command counts as none, and a bare program name with arguments draws no warning. The
    // listings file alone satisfies existing_xmltv, even though kListings holds no programme. A
    // channel source does not replace the listings: the last row gets both warnings, joined by one
    // blank.
    const std::vector<Case> cases = {
        {R"({})", false, no_source},
        {R"({"epg_mode": "managed", "managed_sources": ["https://h/g.xml"]})", false, ""},
        // The stored listings source counts for the managed back end, although the reading hides it.
        {R"({"epg_mode": "managed", "guide_source": "https://h/g.xml"})", false, ""},
        {R"({"epg_mode": "existing_xmltv"})", false, no_listings},
        {R"({"epg_mode": "existing_xmltv"})", true, ""},
        {R"({"epg_mode": "existing_xmltv", "guide_source": "https://h/g.xml"})", false, ""},
        {R"({"epg_mode": "external", "grabber_command": " "})", false, no_command},
        {R"({"epg_mode": "external", "grabber_command": "tv_grab --days 3"})", false, ""},
        // Mode warnings come after the core check's own.
        {R"({"epg_mode": "external", "grabber_command": "C:\\epg\\grab.bat"})", false,
         "Configured grabber command does not currently exist."},
        {R"({"epg_mode": "existing_xmltv", "channels_source": "/nowhere/c.xml"})", false,
         "Channel catalog source does not currently exist: /nowhere/c.xml " + no_listings},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.settings);
        store_settings(item.settings);
        // Clears the file a previous row may have left, since its presence alone silences the
        // listings warning. Removing a file that does not exist is no error.
        fs::remove(server_.data_path("halvorn-real-guide.xml"));
        if (item.listings_file) write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
        EXPECT_EQ(deployment_test(), item.warnings.empty()
                                         ? "Configuration test passed. Bind address, public URL, and "
                                           "configured local paths look valid."
                                         : "Configuration is valid with warnings: " + item.warnings);
    }
}

TEST_F(GuideModesTest, GrabberStepOfTheExistingAndExternalModes) {
    auto& grabber = server_.core().operation(app::kRunEpgGrabber);
    // The command would end with code 3 if it ran, so a result without an error shows that the
    // mode, not the stored flag, decides.
    store_settings(R"({"epg_mode": "existing_xmltv", "run_grabber": true, "grabber_command": "exit 3"})");
    const util::Json existing = grabber(reading());
    EXPECT_EQ(existing, util::Json::parse(R"({"ran": false, "managed": false, "exit_code": null,
                                             "message": "Using existing XMLTV; no grabber was run."})"));
    // The step publishes its progress in the shared job state even when it is called directly and
    // no refresh job was started.
    const auto state = app::guide_job_state(server_.core()).job.get();
    EXPECT_EQ(state.stage, "sources");
    EXPECT_EQ(state.stage_label, "Importing existing guide data");
    EXPECT_EQ(state.message, "Using the XMLTV source already configured in Halvorn Guide.");

    // The external mode runs the command even when the stored record says the grabber is off.
    store_settings(R"({"epg_mode": "external", "run_grabber": false, "grabber_command": "echo grabbed"})");
    // The step gets the effective reading, in which external has already turned run_grabber on;
    // the raw record still says false.
    const util::Json external = grabber(reading());
    EXPECT_EQ(external, util::Json::parse(R"({"ran": true, "exit_code": 0,
                                             "message": "EPG grabber completed successfully."})"));
    // The command writes to standard error and then fails. The text, without its line end, must
    // become part of the exception message.
    store_settings(R"({"epg_mode": "external", "grabber_command": "echo broken >&2; exit 3"})");
    // A plain try block, because the message itself is checked. If nothing is thrown, the line
    // after the call reports the failure.
    try {
        grabber(reading());
        ADD_FAILURE() << "the failing grabber passed";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "EPG grabber failed with exit code 3: broken");
    }
}

TEST_F(GuideModesTest, MatcherFileFollowsTheMode) {
    // Each file holds one channel with its own id, so the channel list shows which file was really
    // parsed, apart from the name printed on the page.
    write_file(server_.data_path("current.xml"), "<tv><channel id=\"uploaded.tv\"/></tv>");
    write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
    struct Case {
        const char* settings;
        std::string file;
    };
    // The last row has no epg_mode: its guide_source makes it existing_xmltv, so it reads
    // current.xml, unlike the empty record in the first row.
    const std::vector<Case> cases = {
        {R"({})", "halvorn-real-guide.xml"},  // never configured: managed
        {R"({"epg_mode": "managed"})", "halvorn-real-guide.xml"},
        {R"({"epg_mode": "existing_xmltv"})", "current.xml"},
        {R"({"epg_mode": "external", "grabber_command": "tv_grab"})", "current.xml"},
        {R"({"guide_source": "/g.xml"})", "current.xml"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.settings);
        store_settings(item.settings);
        auto page = browser_.get("/epg");
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("Matching reads <code>" + item.file + "</code>"), std::string::npos);
        const std::string shown = item.file == "current.xml" ? "uploaded.tv" : "old.tv";
        // The page context is built directly as well, since the page text proves only the
        // displayed file name and not where the channels come from.
        web::Request request;
        request.set_target("/epg");
        const util::Json context = app::build_page_context(server_.core(), request, "epg");
        ASSERT_EQ(context["epg_channels"].size(), 1u);
        EXPECT_EQ(context["epg_channels"][0]["id"], shown);
    }
    // Without the listings file the managed mode falls back to current.xml, although the settings
    // are unchanged in meaning.
    fs::remove(server_.data_path("halvorn-real-guide.xml"));
    store_settings(R"({})");
    EXPECT_NE(browser_.get("/epg").body.find("Matching reads <code>current.xml</code>"), std::string::npos);
}

// Two writers of epg-automation.json at once (the mode route and the automation form): neither
// change is lost.
TEST_F(GuideModesTest, SimultaneousWritersOfTheSettingsLoseNoChange) {
    // A second client with its own session, so the two threads share the server but no browser
    // object.
    TestBrowser second(server_);
    second.sign_in("admin", "password123");
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        // The mode alternates and the interval is new in every round, so a lost write shows up as
        // the previous round's value: round 4 stores existing_xmltv and 24, round 5 external and
        // 25.
        const std::string mode = round % 2 ? "external" : "existing_xmltv";
        const std::string interval = std::to_string(20 + round);
        // The lambda captures by reference, so the thread has to be joined within the same round,
        // while mode is still alive.
        std::thread first([&] { browser_.post_json("/api/epg/mode", R"({"mode": ")" + mode + R"("})"); });
        second.post_form("/epg/automation/save", {{"interval_minutes", interval},
                                                  {"grabber_timeout_minutes", "20"},
                                                  {"grabber_command", "tv_grab"}});
        // Both writers must have finished before the file is read; otherwise a change still on its
        // way would look like a lost one.
        first.join();
        const util::Json stored = stored_settings();
        EXPECT_EQ(stored["epg_mode"], mode);
        EXPECT_EQ(stored["interval_minutes"], std::stoi(interval));
    }
}

// The refresh pipeline in the two other modes: existing XMLTV fetches the configured sources without
// a grabber; the external mode runs the command, which leaves the source files in place.
TEST_F(GuideModesTest, RefreshInTheExistingAndExternalModesBuildsFromTheSourceFiles) {
    // Kept in a folder of its own, apart from the three files that are removed before each row.
    const fs::path feed = server_.data_dir() / "feeds" / "guide.xml";
    write_file(feed,
               "<tv><channel id=\"one.tv\"><display-name>One</display-name></channel>"
               "<programme channel=\"one.tv\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
               "<title>Morning</title></programme></tv>\n");
    write_file(server_.data_path("current.m3u"), "#EXTM3U\n#EXTINF:-1 tvg-id=\"one.tv\",One\nhttp://one\n");
    // Stands in for a grabber by copying the feed over both source files. The paths are in single
    // quotes because a shell runs the command, and && makes a failed first copy fail the whole
    // command.
    const std::string copy_command =
        "cp '" + feed.string() + "' '" + server_.data_path("halvorn-channels.xml").string() + "' && cp '" +
        feed.string() + "' '" + server_.data_path("halvorn-real-guide.xml").string() + "'";
    struct Case {
        util::Json settings;
        std::string grabber_message;
        std::string status_message;
    };
    const std::vector<Case> cases = {
        {{{"epg_mode", "existing_xmltv"},
          {"channels_source", feed.string()},
          {"guide_source", feed.string()}},
         "Using existing XMLTV; no grabber was run.",
         "Guide refreshed successfully: 1 channels, 1 programmes, 0 channels without listings."},
        {{{"epg_mode", "external"}, {"grabber_command", copy_command}},
         "EPG grabber completed successfully.",
         "Grabber ran successfully. Guide refreshed successfully: 1 channels, 1 programmes, 0 channels "
         "without "
         "listings."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.settings.dump());
        // Removes what the row before produced, so each mode has to create the source files and
        // the guide itself.
        for (const char* name : {"halvorn-channels.xml", "halvorn-real-guide.xml", "generated-guide.xml"})
            fs::remove(server_.data_path(name));
        util::save_json(server_.data_path("epg-automation.json"), item.settings);
        ASSERT_EQ(browser_.post_form("/epg/automation/run", {}).status, 200);
        // The returned state is not needed; the outcome is taken from the history, where the
        // newest entry comes first.
        wait_for_job();
        const util::Json entry = util::Json::parse(browser_.get("/epg/history.json").body)["history"][0];
        ASSERT_EQ(entry["success"], true) << entry["message"];
        const util::Json status =
            util::Json::parse(read_file(server_.data_path("epg-automation-status.json")));
        EXPECT_EQ(status["last_message"], item.status_message);
        // No managed output may appear, which shows that neither mode started the managed back
        // end.
        EXPECT_FALSE(fs::exists(server_.data_path("managed-epg/managed-guide.xml")));
        auto guide = browser_.get("/guide.xml");
        ASSERT_EQ(guide.status, 200);
        EXPECT_NE(guide.body.find("<title>Morning</title>"), std::string::npos);
        // The listings arrive byte for byte, whether they were fetched from the configured source
        // or copied by the command.
        EXPECT_EQ(read_file(server_.data_path("halvorn-real-guide.xml")), read_file(feed));
        // The step is run once more on its own, because the status text checked above does not
        // contain its message. For external this repeats the copy, which changes nothing.
        const util::Json grabber = server_.core().operation(app::kRunEpgGrabber)(reading());
        EXPECT_EQ(grabber["message"], item.grabber_message);
    }
}

// A managed refresh end to end: the real back end (this program in its second mode, through the
// shipped wrapper) merges two sources, the output is promoted into both source files, the merged
// build runs and /guide.xml serves the result. A failing run leaves the promoted files as they were.
TEST_F(GuideModesTest, ManagedRefreshRunsTheBackEndPromotesItsOutputAndServesTheGuide) {
    // Set before the refresh starts, because the back end is launched from this program's own
    // binary.
    ScopedEnv program("HALVORN_GUIDE_EXECUTABLE", std::string(HALVORN_BINARY));
    const fs::path first = server_.data_dir() / "feeds" / "first.xml";
    const fs::path second = server_.data_dir() / "feeds" / "second.xml";
    write_file(first,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
               "<channel id=\"one.tv\"><display-name>One</display-name></channel>\n"
               "<channel id=\"two.tv\"><display-name>Two</display-name></channel>\n"
               "<programme channel=\"one.tv\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
               "<title>Morning</title></programme>\n"
               "<programme channel=\"two.tv\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
               "<title>Early</title></programme>\n</tv>\n");
    // Repeats the one.tv programme of the first feed exactly and adds one channel. The merge
    // therefore has 2 + 1 = 3 channels, and 4 programme elements become 3.
    write_file(second,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
               "<channel id=\"three.tv\"><display-name>Three</display-name></channel>\n"
               "<programme channel=\"one.tv\" start=\"20250101060000 +0000\" stop=\"20250101070000 +0000\">"
               "<title>Morning</title></programme>\n"
               "<programme channel=\"three.tv\" start=\"20250101080000 +0000\" stop=\"20250101090000 +0000\">"
               "<title>Late</title></programme>\n</tv>\n");
    // The second entry has no tvg-id and gets its guide id only from the map file written next.
    // The channel two.tv is missing here on purpose: it must still reach the merged guide.
    write_file(server_.data_path("current.m3u"),
               "#EXTM3U\n#EXTINF:-1 tvg-id=\"one.tv\" tvg-chno=\"1\",One\nhttp://one\n"
               "#EXTINF:-1 tvg-chno=\"3\",Three\nhttp://three\n");
    write_file(server_.data_path("epg-map.txt"), "Three=three.tv\n");
    // One source is a plain string and the other an object with a path, so both accepted forms
    // pass through the real back end.
    store_settings(R"({"epg_mode": "managed", "managed_sources": [")" + first.string() + R"(", {"path": ")" +
                   second.string() + R"(", "label": "Second"}]})");

    auto started = browser_.post_form("/epg/automation/run", {});
    ASSERT_EQ(started.status, 200);
    util::Json state = wait_for_job();
    const util::Json history = util::Json::parse(browser_.get("/epg/history.json").body)["history"];
    // Ends the test on an empty history, since the next lines index its first entry.
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["kind"], "Manual Refresh");
    ASSERT_EQ(history[0]["success"], true) << history[0]["message"];
    EXPECT_EQ(history[0]["channels"], 3);

    const fs::path output = server_.data_path("managed-epg/managed-guide.xml");
    // Kept in memory as the reference for the promoted files now, and again after the failing run
    // at the end.
    const std::string merged = read_file(output);
    EXPECT_EQ(read_file(server_.data_path("halvorn-real-guide.xml")), merged);
    EXPECT_EQ(read_file(server_.data_path("halvorn-channels.xml")), merged);
    // The promotion must not leave its intermediate files next to the two source files.
    EXPECT_FALSE(fs::exists(server_.data_path("halvorn-real-guide.xml.managed-incoming")));
    EXPECT_FALSE(fs::exists(server_.data_path("halvorn-channels.xml.managed-incoming")));
    EXPECT_EQ(
        util::Json::parse(read_file(server_.data_path("managed-epg/backend-config.json")))["sources"].size(),
        2u);
    const util::Json status = util::Json::parse(read_file(server_.data_path("epg-automation-status.json")));
    EXPECT_EQ(status["grabber_last_message"],
              "Managed EPG completed successfully: 3 channels and 3 programmes.");
    EXPECT_EQ(status["grabber_last_exit_code"], 0);
    // Each of the three channels has one programme, hence 0 without listings.
    EXPECT_EQ(status["last_message"],
              "Grabber ran successfully. Guide refreshed successfully: 3 channels, 3 programmes, 0 channels "
              "without "
              "listings.");

    // The merged guide takes every channel of the managed guide, and the served file is that build.
    auto guide = browser_.get("/guide.xml");
    ASSERT_EQ(guide.status, 200);
    EXPECT_EQ(guide.body, read_file(server_.data_path("generated-guide.xml")));
    for (const char* id : {"one.tv", "two.tv", "three.tv"}) {
        // The search ends at the quote after the id, so further attributes on the element would
        // not matter.
        EXPECT_NE(guide.body.find(std::string("<channel id=\"") + id + "\""), std::string::npos) << id;
    }
    // This programme comes only from the second feed, so finding it shows that both sources
    // reached the served guide.
    EXPECT_NE(guide.body.find("<title>Late</title>"), std::string::npos);
    // The matcher now reads the promoted listings.
    EXPECT_NE(browser_.get("/epg").body.find("Matching reads <code>halvorn-real-guide.xml</code>"),
              std::string::npos);

    // A source that disappeared: the run fails in the back end and nothing promoted changes.
    fs::remove(second);
    ASSERT_EQ(browser_.post_form("/epg/automation/run", {}).status, 200);
    state = wait_for_job();
    const util::Json after = util::Json::parse(browser_.get("/epg/history.json").body)["history"][0];
    EXPECT_EQ(after["success"], false);
    // The back end's own error text, with the path, is appended to the exit code, so the user can
    // tell which source failed.
    EXPECT_EQ(after["message"],
              "EPG refresh failed: Managed EPG failed with exit code 2. Managed EPG failed: XMLTV "
              "source does not exist: " +
                  second.string());
    EXPECT_EQ(state["message"], after["message"]);
    // All three files must equal the copy taken after the successful run: a failing back end may
    // neither promote anything nor damage its last output.
    EXPECT_EQ(read_file(server_.data_path("halvorn-real-guide.xml")), merged);
    EXPECT_EQ(read_file(server_.data_path("halvorn-channels.xml")), merged);
    EXPECT_EQ(read_file(output), merged);
}

}  // namespace
}  // namespace halvorn::testing
