// Guide automation: the external grabber step with real shell scripts, source fetching over real
// HTTP and from files, the refresh pipeline, the job routes and the scheduler.

#include "app/guide/automation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "fake_http_server.hpp"
#include "process_groups.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// Two channels whose ids match those in kListings, so a build from both finds listings for each
// channel. Tests also compare stored files with this text byte for byte, whitespace included.
constexpr std::string_view kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv><channel xmltv_id="a.one"/><channel xmltv_id="b.two"/></tv>
)";
// The numbers in the expected messages come from here: a.one has two programmes and b.two has one,
// which gives 2 channels, 3 programmes and 0 channels without listings. Changing an entry means
// changing kRefreshMessage and the counts asserted in the refresh tests as well.
constexpr std::string_view kListings = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv date="20250101">
  <channel id="a.one"><display-name>A One</display-name></channel>
  <channel id="b.two"><display-name>B Two</display-name></channel>
  <programme channel="a.one" start="20250101000000 +0000" stop="20250101010000 +0000"><title>News</title></programme>
  <programme channel="a.one" start="20250101010000 +0000" stop="20250101020000 +0000"><title>Film</title></programme>
  <programme channel="b.two" start="20250101000000 +0000" stop="20250101010000 +0000"><title>Quiz</title></programme>
</tv>
)";
// A plain C string rather than a string_view, because one test appends it to a std::string with
// operator+.
constexpr const char* kRefreshMessage =
    "Guide refreshed successfully: 2 channels, 3 programmes, 0 channels without listings.";

// The test server offers /test-flashes to read the queued flash messages.
TestServerOptions with_flash_reader() { return {}; }

// Turns a thrown exception into its text so that a test can compare the message in one expression.
// An action that does not throw yields a marker text, so a missing failure shows up as an ordinary
// mismatch. Only types derived from std::exception are caught; anything else reaches the test
// framework.
std::string error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// Each test gets its own scratch folder, feed server, application server and signed-in browser.
// Tests prepare settings and files, start work through a route or by calling the application
// directly, and then read the outcome from three places: the job state in memory, the stored
// status and the job history.
class AutomationTest : public ::testing::Test {
  protected:
    // The routes under test are called as a signed-in user. The last request empties the flash
    // queue, so a later flashes() call returns only what the test itself caused.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
        browser_.get("/test-flashes");
    }

    app::AppModule& core() { return server_.core(); }
    // Returns a copy, so two calls in a row can see different moments of a running job. Tests
    // therefore wait until the job is idle, or is held in a known stage, before they check several
    // fields.
    app::JobState job() { return app::guide_job_state(core()).job.get(); }
    Json status() { return app::load_automation_status(core()); }
    Json history() { return app::load_job_history(core()); }
    Json flashes() { return Json::parse(browser_.get("/test-flashes").body); }

    // Settings laid over the defaults, written as the settings file. The pipeline under test takes its
    // sources from files and addresses, so unless a grabber runs the guide mode is existing XMLTV
    // (an installation that never chose a mode reads as the managed guide).
    void configure(const Json& values) {
        // The mode is set before the loop, so a test can still override it with its own epg_mode.
        // The is_object check covers configure({}), which passes a null value: asking null for a
        // key would throw, while looping over it does nothing.
        Json config = app::default_automation_config();
        if (!values.is_object() || !values.value("run_grabber", false)) config["epg_mode"] = "existing_xmltv";
        for (const auto& [key, value] : values.items()) config[key] = value;
        util::save_json(server_.data_path("epg-automation.json"), config);
    }
    // Only the grabber's own keys. The result can go to configure(), which adds the defaults, or
    // straight to run_external_grabber, which then works without the remaining settings.
    Json grabber_config(const fs::path& script, int timeout_minutes = 20) {
        return {{"run_grabber", true},
                {"grabber_command", script.string()},
                {"grabber_timeout_minutes", timeout_minutes}};
    }

    fs::path script(const std::string& name, const std::string& body) {
        return write_script(scratch_ / name, body);
    }
    // Returns the full path inside the scratch folder. Writing the same name again replaces the
    // content, which some tests use to change a feed between steps.
    fs::path file(const std::string& name, std::string_view bytes) {
        auto path = scratch_ / name;
        util::atomic_write_file(path, bytes);
        return path;
    }

    // Waits until no guide job runs; false when one is still running after the time-out.
    bool wait_until_idle(std::chrono::milliseconds timeout = 30s) {
        // The job must already hold the slot when this is called, otherwise the loop ends at once
        // and reports idle before anything has happened. The steady clock keeps the limit
        // unaffected by changes to the system time.
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        while (job().running) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::vector<std::string> backups_named(std::string_view prefix) const {
        std::vector<std::string> names;
        // The folder may not exist when nothing has been backed up yet, and iterating over a
        // missing folder would throw. No folder counts as no backups.
        if (!fs::exists(server_.data_path("backups"))) return names;
        for (const auto& entry : fs::directory_iterator(server_.data_path("backups"))) {
            if (entry.path().filename().string().starts_with(prefix))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Declaration order matters: members are destroyed in reverse, so the browser goes before the
    // server it refers to, and the server goes before the feeds and the scratch folder that its
    // jobs may still be using.
    TempDir scratch_;
    FakeHttpServer feeds_;
    TestServer server_{with_flash_reader()};
    TestBrowser browser_{server_};
};

// Checks the launch plan alone. No process starts, so Windows paths can be tested on a system that
// has neither cmd.exe nor those folders.
TEST(GrabberLaunch, BatchScriptsRunInCmdInTheirFolderEverythingElseThroughTheShell) {
    const fs::path app_dir = "/srv/halvorn";
    struct Case {
        std::string command;
        bool through_shell;
        std::string working_directory;
    };
    // The rows fix how a batch script is recognised: the whole command, with surrounding quotes
    // removed, must end in .cmd or .bat in either letter case. A bare update.cmd has no folder of
    // its own and falls back to the application folder, and a script in the drive root keeps the
    // backslash of C:\. The dot in /opt/epg.d/grab belongs to a folder and does not count as an
    // extension.
    const std::vector<Case> cases = {
        {R"(C:\epg\update-epg.cmd)", false, R"(C:\epg)"},
        {R"("C:\epg\update-epg.cmd")", false, R"(C:\epg)"},
        {R"(C:\epg\NIGHTLY.BAT)", false, R"(C:\epg)"},
        {R"(C:\update.bat)", false, R"(C:\)"},
        {"/opt/epg/update.cmd", false, "/opt/epg"},
        {"update.cmd", false, "/srv/halvorn"},
        {"grab-guide --days 3", true, "/srv/halvorn"},
        // Arguments after a quoted script path: the extension is not the last thing, so the shell runs it.
        {R"("C:\epg\update-epg.cmd" --days 3)", true, "/srv/halvorn"},
        {"/opt/epg/update.sh", true, "/srv/halvorn"},
        {"/opt/epg.d/grab", true, "/srv/halvorn"},
    };
    for (const Case& test_case : cases) {
        auto launch = app::plan_grabber_launch(test_case.command, app_dir);
        EXPECT_EQ(launch.through_shell, test_case.through_shell) << test_case.command;
        EXPECT_EQ(launch.working_directory.string(), test_case.working_directory) << test_case.command;
        // The command reaches cmd.exe as one argument exactly as configured, with any quotes still
        // around it, although the quotes are dropped when the working folder is worked out.
        if (!test_case.through_shell) {
            EXPECT_EQ(launch.argv, (std::vector<std::string>{"cmd.exe", "/d", "/c", test_case.command}));
        }
    }
}

TEST_F(AutomationTest, GrabberTestRunsTheCommandAndRecordsTheOutcome) {
    // The script writes its working folder here so that the test can check where it ran. pwd -P
    // prints the path with symbolic links resolved, which is why the comparison further down uses
    // the canonical path and adds the newline that pwd prints.
    const auto written = scratch_ / "written.txt";
    auto grabber = script("grab.sh", "pwd -P > '" + written.string() +
                                         "'\necho 'fetched 3 days'\necho 'a warning' >&2\nexit 0\n");
    // The request carries no form fields; the route takes the command from the stored settings, so
    // they must be written first.
    configure(grabber_config(grabber));

    auto reply = browser_.post_form("/epg/automation/test-grabber", {});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body), (Json{{"ok", true}, {"message", "EPG grabber started."}}));
    // The reply only says that the job has started. The written file, the status and the history
    // can be read reliably only after the job has ended.
    ASSERT_TRUE(wait_until_idle());

    // The shell path runs in the application's own working directory.
    EXPECT_EQ(util::read_file(written), fs::canonical(core().options().working_directory).string() + "\n");
    EXPECT_EQ(job().message, "EPG grabber completed successfully.");
    EXPECT_EQ(job().stage_index, 4);
    auto stored = status();
    // The grabber has its own status fields beside the general last_message and last_success. A
    // grabber test updates both sets.
    EXPECT_EQ(stored["grabber_last_exit_code"], 0);
    EXPECT_EQ(stored["grabber_last_message"], "EPG grabber completed successfully.");
    EXPECT_FALSE(stored["grabber_last_run"].get<std::string>().empty());
    EXPECT_EQ(stored["last_message"], "EPG grabber completed successfully.");
    EXPECT_FALSE(stored["last_success"].get<std::string>().empty());
    // The newest history entry comes first, so index 0 is the job that has just ended.
    auto entry = history().at(0);
    EXPECT_EQ(entry["kind"], "Grabber Test");
    EXPECT_EQ(entry["success"], true);
    EXPECT_EQ(entry["message"], "EPG grabber completed successfully.");
    // A grabber test builds no guide, so its entry holds null for the channel count instead of 0.
    EXPECT_TRUE(entry["channels"].is_null());
}

TEST_F(AutomationTest, GrabberFailuresKeepTheExitCodeAndTheLast800Characters) {
    // 200 units of ten characters (eleven bytes: "é" is two) on standard error: 2,000 characters.
    std::string long_error;
    // Builds the same text that the first script prints. Eight digits and the bar make nine
    // characters, which fit the 16-byte buffer with the terminator, and the "é" in front makes
    // ten.
    for (int i = 0; i < 200; ++i) {
        char unit[16];
        std::snprintf(unit, sizeof unit, "%08d|", i);
        long_error += "\xC3\xA9" + std::string(unit);
    }
    // 800 characters are 80 units of 11 bytes, so 880 of the 2,200 bytes are kept, starting at
    // byte 1,320 with unit 120. A limit counted in bytes would keep fewer units and could cut an
    // "é" in half, so this comparison would fail.
    const std::string last_800 = long_error.substr(long_error.size() - 80 * 11);
    struct Case {
        std::string body;
        std::string message;
        int exit_code;
    };
    // The three rows show where the detail comes from: standard error when it has text, otherwise
    // standard output with surrounding spaces removed, and with neither the message ends in a full
    // stop instead of a colon and detail.
    const std::vector<Case> cases = {
        {"i=0\nwhile [ $i -lt 200 ]; do printf 'é%08d|' $i >&2; i=$((i+1)); done\necho 'stdout is "
         "ignored'\nexit 3\n",
         "EPG grabber failed with exit code 3: " + last_800, 3},
        {"echo '  only standard output  '\nexit 5\n",
         "EPG grabber failed with exit code 5: only standard output", 5},
        {"exit 7\n", "EPG grabber failed with exit code 7.", 7},
    };
    for (const Case& test_case : cases) {
        auto grabber = script("fail.sh", test_case.body);
        const std::string failure =
            error_text([&] { app::run_external_grabber(core(), grabber_config(grabber)); });
        EXPECT_EQ(failure, test_case.message);
        // The step throws, yet the exit code and the message must already be stored by then,
        // because the status is read after the exception has been caught.
        EXPECT_EQ(status()["grabber_last_exit_code"], test_case.exit_code);
        EXPECT_EQ(status()["grabber_last_message"], test_case.message);
    }

    // Through the route the failure reaches the job, the status and the history.
    configure(grabber_config(script("fail.sh", "echo 'no guide today' >&2\nexit 2\n")));
    ASSERT_EQ(browser_.post_form("/epg/automation/test-grabber", {}).status, 200);
    ASSERT_TRUE(wait_until_idle());
    // The route puts its own prefix in front of the step's message. The job, last_error and the
    // history must all carry the same prefixed text.
    const std::string message = "Grabber test failed: EPG grabber failed with exit code 2: no guide today";
    EXPECT_EQ(job().message, message);
    EXPECT_EQ(status()["last_error"], message);
    EXPECT_EQ(history().at(0)["success"], false);
    EXPECT_EQ(history().at(0)["message"], message);
}

TEST_F(AutomationTest, GrabberStepWithoutACommandOrDisabled) {
    // A command made only of spaces counts as missing. The step fails here instead of handing an
    // empty command to the shell.
    EXPECT_EQ(error_text([&] {
                  app::run_external_grabber(core(), {{"run_grabber", true}, {"grabber_command", "   "}});
              }),
              "Run EPG grabber is enabled but no command is configured.");

    auto result = app::run_external_grabber(core(), {{"run_grabber", false}, {"grabber_command", "exit 1"}});
    // The configured command would end with exit code 1 and raise a failure if it ran, so this
    // result also shows that a disabled step ignores the command. The exit code is null because
    // there was no process.
    EXPECT_EQ(result, (Json{{"ran", false},
                            {"exit_code", nullptr},
                            {"message", "EPG grabber step disabled; using existing source files."}}));
    // The step moves the job's stage on even when it is disabled, so progress shows the sources
    // stage, while the stored grabber status keeps its initial text.
    EXPECT_EQ(job().stage, "sources");
    EXPECT_EQ(job().message, "Grabber disabled; using the existing source XML files.");
    EXPECT_EQ(status()["grabber_last_message"], "EPG grabber has not run through Halvorn Guide yet.");
}

TEST_F(AutomationTest, GrabberThatCannotStartFailsWithTheSystemErrorAndLeavesTheStatus) {
    // A batch script runs through cmd.exe in its folder, neither of which exists here.
    const std::string failure = error_text([&] {
        app::run_external_grabber(core(),
                                  {{"run_grabber", true}, {"grabber_command", R"(C:\epg\update-epg.cmd)"}});
    });
    // Only the system's part of the message is checked, so the wording around it is free to
    // change.
    EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
    // A process that never started has no exit code. The stored status stays as it was, unlike
    // after a script that ran and failed.
    EXPECT_TRUE(status()["grabber_last_exit_code"].is_null());
    EXPECT_EQ(status()["grabber_last_message"], "EPG grabber has not run through Halvorn Guide yet.");
}

TEST_F(AutomationTest, GrabberPastItsTimeOutIsKilledWithEveryChild) {
    // The script records its process group so that the test can look for survivors after the kill.
    // The fifth field of /proc/PID/stat is the group id; cutting at spaces finds it because the
    // script's name in the second field contains none. The two background sleeps are children that
    // would outlive the shell if only the shell were killed.
    const auto group_file = scratch_ / "group.txt";
    auto grabber = script("slow.sh", "cut -d' ' -f5 /proc/$$/stat > '" + group_file.string() +
                                         "'\nsleep 300 &\nsleep 300 &\necho 'working'\nsleep 300\n");
    // One "minute" of time-out lasts half a second here.
    const std::string failure =
        error_text([&] { app::run_external_grabber(core(), grabber_config(grabber, 1), 500ms); });
    // The text quotes the configured number, 1, and not the shortened time that really passed.
    EXPECT_EQ(failure, "EPG grabber timed out after 1 minutes.");
    // A killed grabber has no exit code of its own to report, so -1 is stored. That keeps it apart
    // from null, which means that no run was recorded.
    EXPECT_EQ(status()["grabber_last_exit_code"], -1);
    EXPECT_EQ(status()["grabber_last_message"], "EPG grabber timed out after 1 minutes.");
    // The file ends in a newline, which stoi ignores. The script writes it before its first sleep,
    // so it is there by the time the kill comes.
    const int group = std::stoi(util::read_file(group_file));
    EXPECT_TRUE(survivors_of_group(group).empty());
}

TEST_F(AutomationTest, SourcesAreFetchedOverHttpWithTheProgramsUserAgent) {
    // Four kinds of answer: a valid catalogue, a redirect to it, an error status, and a successful
    // reply whose body is HTML with unclosed tags, which cannot parse as XML.
    feeds_.serve("/channels.xml", {200, std::string(kCatalogue)});
    feeds_.serve("/moved", {302, "", {{"Location", "/channels.xml"}}});
    feeds_.serve("/missing", {404, "gone"});
    feeds_.serve("/page", {200, "<html><body>Sign in to continue"});
    const auto destination = server_.data_path("halvorn-channels.xml");
    const auto incoming = server_.data_path("halvorn-channels.xml.incoming");

    // Spaces around the address are removed before the fetch. The return value is true when the
    // destination has been given new content.
    EXPECT_TRUE(app::source_to_temp(core(), "  " + feeds_.url("/channels.xml") + "  ", destination));
    EXPECT_EQ(util::read_file(destination), kCatalogue);
    // Exactly one request: the source is neither probed first nor downloaded twice.
    ASSERT_EQ(feeds_.requests().size(), 1u);
    EXPECT_EQ(feeds_.requests()[0].header("User-Agent"), "Halvorn-Guide/0.7");

    // Puts different content in place, so that finding the catalogue there afterwards proves that
    // the redirect was followed and the file replaced.
    util::atomic_write_file(destination, "<tv/>");
    EXPECT_TRUE(app::source_to_temp(core(), feeds_.url("/moved"), destination));
    EXPECT_EQ(util::read_file(destination), kCatalogue);
    EXPECT_EQ(backups_named("halvorn-channels-").size(), 1u);

    // The error status stops the fetch before the destination is touched, and the body "gone" does
    // not appear in the message.
    EXPECT_EQ(error_text([&] { app::source_to_temp(core(), feeds_.url("/missing"), destination); }),
              "HTTP Error 404");
    EXPECT_EQ(util::read_file(destination), kCatalogue);

    // A page that is not XML fails with the parser's message; the old file stays and the incoming
    // copy is left for the next attempt to replace.
    const std::string failure =
        error_text([&] { app::source_to_temp(core(), feeds_.url("/page"), destination); });
    // Looks only for the word "line", which shows that the parser's position reached the message
    // without tying the test to the rest of its wording.
    EXPECT_NE(failure.find("line"), std::string::npos) << failure;
    EXPECT_EQ(util::read_file(destination), kCatalogue);
    EXPECT_TRUE(fs::exists(incoming));
    EXPECT_TRUE(app::source_to_temp(core(), feeds_.url("/channels.xml"), destination));
    EXPECT_FALSE(fs::exists(incoming));
}

TEST_F(AutomationTest, SourcesAreCopiedFromFileUrlsAndPaths) {
    // The space in the name makes the file URL below need %20, so the copy succeeds only if the
    // path is percent-decoded.
    const auto source = file("my guide.xml", kListings);
    // Two days back, so that a copy which kept the source's modification time cannot be mistaken
    // for one stamped with the current time.
    const auto old_time = std::chrono::file_clock::now() - std::chrono::hours(48);
    fs::last_write_time(source, old_time);
    const auto destination = server_.data_path("halvorn-real-guide.xml");

    EXPECT_TRUE(app::source_to_temp(core(), "file://" + (scratch_ / "my%20guide.xml").string(), destination));
    EXPECT_EQ(util::read_file(destination), kListings);
    EXPECT_EQ(fs::last_write_time(destination), old_time);

    util::atomic_write_file(destination, "<tv/>");
    EXPECT_TRUE(app::source_to_temp(core(), source.string(), destination));
    EXPECT_EQ(util::read_file(destination), kListings);
    EXPECT_EQ(backups_named("halvorn-real-guide-").size(), 1u);

    // The destination itself is accepted as it is: nothing copied, nothing backed up.
    EXPECT_FALSE(app::source_to_temp(core(), destination.string(), destination));
    EXPECT_EQ(backups_named("halvorn-real-guide-").size(), 1u);

    const auto missing = scratch_ / "missing.xml";
    struct Case {
        std::string source;
        std::string message;
    };
    // The third row shows that a file URL is reported as the plain path it points to, with the
    // same message as for a path given directly.
    for (const Case& test_case : std::vector<Case>{
             {"   ", "Source path/URL is blank."},
             {missing.string(), "Source file does not exist: " + missing.string()},
             {"file://" + missing.string(), "Source file does not exist: " + missing.string()},
         }) {
        EXPECT_EQ(error_text([&] { app::source_to_temp(core(), test_case.source, destination); }),
                  test_case.message);
    }
    EXPECT_EQ(util::read_file(destination), kListings);
}

TEST_F(AutomationTest, GzipSourcesAreUnpackedWhereverTheyComeFrom) {
    const std::string packed = util::gzip(kListings);
    // A gzip stream ends with an eight-byte trailer holding the checksum and the length. Dropping
    // six bytes cuts into that trailer while the compressed data stays complete, so the damage is
    // noticed only by an unpacker that insists on the full ending.
    const std::string damaged = packed.substr(0, packed.size() - 6);
    feeds_.serve("/guide.xml.gz", {200, packed});
    feeds_.serve("/damaged.xml.gz", {200, damaged});
    feeds_.serve("/page.gz", {200, util::gzip("<html><body>Sign in")});
    const auto packed_file = file("listings.xml.gz", packed);
    // A name without .gz: the bytes tell, not the name.
    const auto unnamed_file = file("listings.data", packed);
    const auto damaged_file = file("damaged.gz", damaged);
    const auto destination = server_.data_path("halvorn-real-guide.xml");

    // The same bytes by HTTP, by file URL and by plain path. Resetting the destination to an empty
    // guide on each pass stops the previous pass from satisfying the comparison.
    for (const std::string& source :
         {feeds_.url("/guide.xml.gz"), "file://" + packed_file.string(), unnamed_file.string()}) {
        SCOPED_TRACE(source);
        util::atomic_write_file(destination, "<tv/>");
        EXPECT_TRUE(app::source_to_temp(core(), source, destination));
        EXPECT_EQ(util::read_file(destination), kListings);
    }
    // A grabber that wrote its gzip output straight to the destination.
    util::atomic_write_file(destination, packed);
    // Source and destination are the same file here, but its content still has to change from
    // packed to plain, so the call reports true.
    EXPECT_TRUE(app::source_to_temp(core(), destination.string(), destination));
    EXPECT_EQ(util::read_file(destination), kListings);

    const std::string broken =
        "Source file is compressed with gzip but could not be decompressed: it is damaged or incomplete.";
    for (const std::string& source : {feeds_.url("/damaged.xml.gz"), damaged_file.string()}) {
        SCOPED_TRACE(source);
        // The message is the same for a download and a local file, and the check after it shows
        // that the unpacked listings already in place survive.
        EXPECT_EQ(error_text([&] { app::source_to_temp(core(), source, destination); }), broken);
        EXPECT_EQ(util::read_file(destination), kListings);
    }
    // Unpacked bytes are checked like plain ones.
    const std::string failure =
        error_text([&] { app::source_to_temp(core(), feeds_.url("/page.gz"), destination); });
    EXPECT_NE(failure.find("line"), std::string::npos) << failure;
    EXPECT_EQ(util::read_file(destination), kListings);

    // The whole refresh takes the compressed feed and builds from it.
    util::atomic_write_file(server_.data_path("halvorn-channels.xml"), kCatalogue);
    util::atomic_write_file(destination, "<tv/>");
    // Only the guide source is set. The channels come from the catalogue already stored under the
    // application's own file name.
    configure({{"guide_source", feeds_.url("/guide.xml.gz")}});
    // The settings leave automatic updating off, so the call has to ask for the run explicitly;
    // with kSkip it would return null, as the failure test shows.
    auto result = core().operation(app::kRefreshEpgSourcesAndBuild)(app::WhenDisabled::kRunAnyway,
                                                                    app::BuildLock::kTake);
    EXPECT_EQ(result["programmes"], 3);
}

TEST_F(AutomationTest, ManualRefreshRunsGrabberSourcesAndBuildAndRefusesASecondJob) {
    // The grabber leaves the listings where the guide source points, and waits for the test's signal
    // so that the job is still running when the second requests arrive.
    const auto listings = scratch_ / "listings.xml";
    // The script polls for this file and ends once it exists. That holds the job in the grabber
    // stage for as long as the test needs, without relying on a fixed delay.
    const auto go = scratch_ / "go";
    file("listings.template", kListings);
    auto grabber =
        script("grab.sh", "cp '" + (scratch_ / "listings.template").string() + "' '" + listings.string() +
                              "'\nwhile [ ! -f '" + go.string() + "' ]; do sleep 0.05; done\n");
    feeds_.serve("/channels.xml", {200, std::string(kCatalogue)});
    // The listings file does not exist until the script copies it, so a successful refresh also
    // proves that the grabber runs before the sources are read.
    Json config = grabber_config(grabber);
    config["channels_source"] = feeds_.url("/channels.xml");
    config["guide_source"] = "file://" + listings.string();
    configure(config);

    auto started = browser_.post_form("/epg/automation/run", {});
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(Json::parse(started.body), (Json{{"ok", true}, {"message", "EPG refresh started."}}));
    const Json refused = {{"ok", false}, {"message", "An EPG job is already running."}};
    // Both routes share one job slot, so a running refresh refuses a grabber test as well as a
    // second refresh. The refusal is a 409 with a JSON body.
    for (const char* path : {"/epg/automation/run", "/epg/automation/test-grabber"}) {
        auto second = browser_.post_form(path, {});
        EXPECT_EQ(second.status, 409) << path;
        EXPECT_EQ(Json::parse(second.body), refused) << path;
    }
    // The slot is taken before the job reaches the grabber, so the test waits for that stage, for
    // about ten seconds at most.
    for (int i = 0; i < 1000 && job().stage != "grabber"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(job().running);
    EXPECT_EQ(job().stage, "grabber");
    EXPECT_EQ(job().stage_label, "Running EPG grabber");
    // Creates the signal file; the script leaves its loop and the refresh carries on with the
    // sources and the build.
    file("go", "");
    ASSERT_TRUE(wait_until_idle());

    EXPECT_EQ(job().message, "Refresh complete: 2 channels, 3 programmes, 0 without listings.");
    EXPECT_EQ(util::read_file(server_.data_path("halvorn-channels.xml")), kCatalogue);
    EXPECT_EQ(util::read_file(server_.data_path("halvorn-real-guide.xml")), kListings);
    EXPECT_TRUE(fs::exists(server_.data_path("generated-guide.xml")));
    auto stored = status();
    // The status has its own wording, different from the job message above, and names the grabber
    // in front only because it ran.
    EXPECT_EQ(stored["last_message"], std::string("Grabber ran successfully. ") + kRefreshMessage);
    EXPECT_EQ(stored["channels"], 2);
    EXPECT_EQ(stored["programmes"], 3);
    EXPECT_EQ(stored["grabber_last_exit_code"], 0);
    auto entry = history().at(0);
    EXPECT_EQ(entry["kind"], "Manual Refresh");
    EXPECT_EQ(entry["success"], true);
    EXPECT_EQ(entry["channels"], 2);
    EXPECT_EQ(entry["programmes"], 3);
    EXPECT_EQ(entry["missing"], 0);
    EXPECT_EQ(history().size(), 1u);  // the refused requests left no entry

    // Guide served from the new build.
    EXPECT_EQ(browser_.get("/guide.xml").status, 200);
}

TEST_F(AutomationTest, RefreshFailuresAreRecordedAndKeepThePreviousFiles) {
    // Calls the refresh directly, without the route, so failures arrive as exceptions. With force
    // false the call respects the enabled setting; with force true it runs regardless.
    auto refresh = [&](bool force) {
        return core().operation(app::kRefreshEpgSourcesAndBuild)(
            force ? app::WhenDisabled::kRunAnyway : app::WhenDisabled::kSkip, app::BuildLock::kTake);
    };

    configure({});
    // Disabled and not forced: nothing runs, nothing is recorded.
    EXPECT_TRUE(refresh(false).is_null());
    EXPECT_EQ(status()["last_message"], "Automatic updating has not run yet.");

    // The exception carries the bare reason, while the stored last_error puts "Automatic EPG
    // refresh failed: " in front, even for a forced run.
    EXPECT_EQ(error_text([&] { refresh(true); }), "No Channel Catalog source is configured or uploaded.");
    EXPECT_EQ(status()["last_error"],
              "Automatic EPG refresh failed: No Channel Catalog source is configured or uploaded.");

    file("catalogue.xml", kCatalogue);
    // With the catalogue in place the refresh gets one step further and fails on the listings
    // instead, which shows that the channels are handled first.
    configure({{"channels_source", (scratch_ / "catalogue.xml").string()}});
    EXPECT_EQ(error_text([&] { refresh(true); }), "No Programme Listings source is configured or uploaded.");
    // The catalogue stays replaced when the listings fail.
    EXPECT_EQ(util::read_file(server_.data_path("halvorn-channels.xml")), kCatalogue);

    // Listings that are already there and valid, so that the broken feed below has something it
    // must not replace.
    util::atomic_write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
    feeds_.serve("/guide.xml", {200, "<tv><channel id='a.one'>"});
    configure({{"channels_source", (scratch_ / "catalogue.xml").string()},
               {"guide_source", feeds_.url("/guide.xml")}});
    // The text comes from the parser, so the test keeps it and checks that it comes back unchanged
    // behind each prefix.
    const std::string failure = error_text([&] { refresh(true); });
    EXPECT_EQ(status()["last_error"], "Automatic EPG refresh failed: " + failure);
    EXPECT_EQ(util::read_file(server_.data_path("halvorn-real-guide.xml")), kListings);
    EXPECT_FALSE(fs::exists(server_.data_path("generated-guide.xml")));

    // Through the route the job ends with the failure and the slot is free again.
    ASSERT_EQ(browser_.post_form("/epg/automation/run", {}).status, 200);
    ASSERT_TRUE(wait_until_idle());
    // The job text has a different prefix from the stored last_error, though the reason after it
    // is the same.
    EXPECT_EQ(job().message, "EPG refresh failed: " + failure);
    EXPECT_EQ(history().at(0)["kind"], "Manual Refresh");
    EXPECT_EQ(history().at(0)["success"], false);

    // With the uploaded listings as they are, the refresh succeeds without a grabber.
    configure({{"channels_source", (scratch_ / "catalogue.xml").string()}});
    // No guide source is set, just as in the case that failed for want of listings. The difference
    // is that the listings file now exists in the data folder, and that counts as uploaded.
    auto result = refresh(true);
    EXPECT_EQ(result["channels"], 2);
    EXPECT_EQ(result["grabber_result"]["ran"], false);
    EXPECT_EQ(status()["last_message"], kRefreshMessage);
}

TEST_F(AutomationTest, FetchedSourcesMustBeStrictlyWellFormedAndShallow) {
    util::atomic_write_file(server_.data_path("halvorn-channels.xml"), kCatalogue);
    util::atomic_write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
    std::string deep = "<tv>\n<programme channel=\"a.one\">\n";
    for (int level = 3; level <= 65; ++level) deep += "<desc>\n";
    // Every desc is closed again, so depth is the only thing wrong with the document.
    for (int level = 3; level <= 65; ++level) deep += "</desc>";
    deep += "</programme></tv>\n";
    // In the second row "<programme " takes 11 columns, the first attribute covers columns 12 to
    // 26 and a space follows, so the repeated attribute starts at column 28.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {deep, "element nested deeper than 64 levels: line 65, column 1"},
        {"<tv>\n<programme channel=\"a.one\" channel=\"b.two\"/></tv>",
         "duplicate attribute: line 2, column 28"},
    };
    for (const auto& [feed, problem] : cases) {
        SCOPED_TRACE(problem);
        feeds_.serve("/guide.xml", {200, feed});
        file("listings.xml", feed);
        // A download and a local path must be rejected with the same message, so neither way in
        // skips the check.
        for (const std::string& source : {feeds_.url("/guide.xml"), (scratch_ / "listings.xml").string()}) {
            configure({{"guide_source", source}});
            EXPECT_EQ(error_text([&] {
                          core().operation(app::kRefreshEpgSourcesAndBuild)(app::WhenDisabled::kRunAnyway,
                                                                            app::BuildLock::kTake);
                      }),
                      problem);
            EXPECT_EQ(util::read_file(server_.data_path("halvorn-real-guide.xml")), kListings);
            // Valid files were in place from the start, yet no guide may be built from them when
            // the configured source is rejected.
            EXPECT_FALSE(fs::exists(server_.data_path("generated-guide.xml")));
        }
    }
}

TEST_F(AutomationTest, SaveStoresNormalisedSettingsAndRejectsNonNumbers) {
    // A settings file with one known key and one that the form does not have. The known one must
    // be overwritten and the unknown one must survive the save.
    util::save_json(server_.data_path("epg-automation.json"), {{"interval_minutes", 60}, {"custom", "kept"}});
    auto reply =
        browser_.post_form("/epg/automation/save", {{"channels_source", "  http://feeds.example/c.xml  "},
                                                    {"guide_source", ""},
                                                    {"enabled", "on"},
                                                    {"run_grabber", "yes"},
                                                    {"grabber_command", "  grab-guide --days 3 "},
                                                    {"interval_minutes", "10"},
                                                    {"grabber_timeout_minutes", " 500 "}});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "/automation");
    // Each flash is a pair of category and text. Comparing the whole array also rules out any
    // extra message.
    EXPECT_EQ(flashes(), Json::array({Json::array({"success", "EPG automation settings saved."})}));
    auto saved = util::load_json(server_.data_path("epg-automation.json"), Json::object());
    EXPECT_EQ(saved["channels_source"], "http://feeds.example/c.xml");
    EXPECT_EQ(saved["guide_source"], "");
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(saved["run_grabber"], false);  // only "on" turns it on
    EXPECT_EQ(saved["grabber_command"], "grab-guide --days 3");
    // The submitted 10 is below the minimum and is raised to 15. The time-out of 500 is above its
    // maximum and is lowered to 120.
    EXPECT_EQ(saved["interval_minutes"], 15);
    EXPECT_EQ(saved["grabber_timeout_minutes"], 120);
    EXPECT_EQ(saved["custom"], "kept");
    EXPECT_EQ(backups_named("epg-automation-").size(), 1u);
    const std::string saved_message =
        "Automation settings saved. No refresh has run since these settings changed.";
    EXPECT_EQ(status()["last_message"], saved_message);
    EXPECT_EQ(job().stage_label, "Settings Saved");
    EXPECT_EQ(job().message, saved_message);

    // Absent fields take their defaults.
    browser_.post_form("/epg/automation/save", {});
    // Reading the queue discards this save's success message, so the comparisons below see only
    // the errors.
    flashes();
    saved = util::load_json(server_.data_path("epg-automation.json"), Json::object());
    // The stored value was 15, so an absent field goes back to its default rather than keeping
    // what was saved before.
    EXPECT_EQ(saved["interval_minutes"], 360);
    EXPECT_EQ(saved["grabber_timeout_minutes"], 20);
    EXPECT_EQ(saved["enabled"], false);

    // Comparing the file's text before and after shows that a rejected form writes nothing at all,
    // not even the fields that were valid.
    const std::string before = util::read_file(server_.data_path("epg-automation.json"));
    // A field that is present but empty is an error, unlike an absent one, which takes its
    // default. A fraction such as 1.5 is refused and not rounded.
    for (auto [interval, timeout] :
         std::vector<std::pair<std::string, std::string>>{{"", "20"}, {"60", "1.5"}}) {
        browser_.post_form(
            "/epg/automation/save",
            {{"enabled", "on"}, {"interval_minutes", interval}, {"grabber_timeout_minutes", timeout}});
        EXPECT_EQ(flashes(), Json::array({Json::array(
                                 {"error", "Refresh interval and grabber timeout must be whole numbers."})}));
        EXPECT_EQ(util::read_file(server_.data_path("epg-automation.json")), before);
    }
}

TEST(ScheduledRefresh, DueWhenNeverSucceededUnreadableOrOlderThanTheInterval) {
    // One instant serves both to make the time stamps and as the moment of the check, so a slow
    // test run cannot move a row across its limit.
    const auto now = std::chrono::system_clock::now();
    auto ago = [&](std::chrono::minutes minutes) { return util::local_iso_datetime(now - minutes); };
    struct Case {
        Json config;
        std::string last_success;
        bool due;
    };
    const Json enabled = {{"enabled", true}, {"interval_minutes", 60}};
    // The first row has no recorded success and still is not due, so the enabled setting decides
    // first. An unreadable date is treated like no success, which leads to a refresh instead of
    // blocking it. In the rows with interval 5, ten minutes would be overdue if 5 were used, but
    // it is less than the 15 that applies.
    const std::vector<Case> cases = {
        {{{"enabled", false}}, "", false},
        {enabled, "", true},
        {enabled, "not a date", true},
        {enabled, ago(30min), false},
        {enabled, ago(61min), true},
        // A stored interval below 15 minutes counts as 15.
        {{{"enabled", true}, {"interval_minutes", 5}}, ago(10min), false},
        {{{"enabled", true}, {"interval_minutes", 5}}, ago(16min), true},
    };
    for (const Case& test_case : cases) {
        EXPECT_EQ(
            app::scheduled_refresh_due(test_case.config, {{"last_success", test_case.last_success}}, now),
            test_case.due)
            << test_case.config.dump() << " " << test_case.last_success;
    }
}

TEST_F(AutomationTest, SchedulerRetriesAfterAFailedRefreshUntilOneSucceeds) {
    // Minutes pass on this clock only when the test says so.
    auto offset = std::make_shared<std::atomic<int>>(0);
    // A pause of 20 milliseconds gives many rounds in a short test. The clock function shares
    // ownership of the offset, and the atomic lets the test move the time while the scheduler
    // reads it.
    app::SchedulerTiming timing{
        20ms, [offset] { return std::chrono::system_clock::now() + std::chrono::minutes(offset->load()); }};
    // The catalogue fails at first and the listings are already in place, so the feed's answer
    // alone decides whether a refresh succeeds.
    feeds_.serve("/channels.xml", {503, "busy"});
    util::atomic_write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
    configure(
        {{"enabled", true}, {"interval_minutes", 30}, {"channels_source", feeds_.url("/channels.xml")}});

    // Reads the history afresh on each call and keeps its order, so index 0 stays the newest
    // scheduled refresh.
    auto entries_of_kind = [&] {
        Json found = Json::array();
        for (const auto& entry : history()) {
            if (entry["kind"] == "Scheduled Refresh") found.push_back(entry);
        }
        return found;
    };
    // Gives up after about fifteen seconds and returns whatever is there, leaving it to the caller
    // to check the count. The result can also hold more entries than asked for.
    auto wait_for_entries = [&](std::size_t count) {
        for (int i = 0; i < 1500 && entries_of_kind().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return entries_of_kind();
    };

    app::AutomationScheduler scheduler(core(), timing);
    auto failures = wait_for_entries(2);
    // Two failures while the clock offset stands at zero show that a failed refresh does not start
    // the interval again. The count is a minimum because the scheduler goes on retrying while the
    // test reads.
    ASSERT_GE(failures.size(), 2u);
    EXPECT_EQ(failures[0]["success"], false);
    EXPECT_EQ(failures[0]["message"], "Scheduled EPG refresh failed: HTTP Error 503");
    EXPECT_EQ(failures[1]["success"], false);
    EXPECT_EQ(status()["last_error"], "Automatic EPG refresh failed: HTTP Error 503");

    feeds_.serve("/channels.xml", {200, std::string(kCatalogue)});
    Json entries;
    // More failed attempts may be recorded before the new answer is served, so the loop waits for
    // the newest entry to be a success instead of expecting a fixed number.
    for (int i = 0; i < 1500; ++i) {
        entries = entries_of_kind();
        if (entries[0]["success"] == true) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(entries[0]["success"], true);
    EXPECT_EQ(entries[0]["message"], kRefreshMessage);
    EXPECT_EQ(entries[0]["channels"], 2);
    // The history entry comes just before the slot is released.
    EXPECT_TRUE(wait_until_idle());

    // After the success nothing is due until the interval has passed.
    const std::size_t after_success = entries.size();
    // Waiting for five more finished rounds gives the scheduler real chances to start a refresh;
    // an unchanged count straight away would prove nothing.
    const int rounds = scheduler.completed_rounds();
    while (scheduler.completed_rounds() < rounds + 5) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(entries_of_kind().size(), after_success);
    // 31 minutes is just past the stored interval of 30, so the next round finds a refresh due.
    offset->store(31);
    EXPECT_EQ(wait_for_entries(after_success + 1).size(), after_success + 1);
    scheduler.stop();
}

TEST_F(AutomationTest, SchedulerChecksAtOnceHoldsTheBuildLockAndSkipsWhenTheSlotIsTaken) {
    file("catalogue.xml", kCatalogue);
    util::atomic_write_file(server_.data_path("halvorn-real-guide.xml"), kListings);
    configure({{"enabled", true}, {"channels_source", (scratch_ / "catalogue.xml").string()}});

    // A claimed slot: the round does nothing.
    ASSERT_TRUE(app::guide_job_state(core()).job.begin("grabber", "Other job", "Busy"));
    // The settings are enabled and no success is recorded, so a refresh is due and the taken slot
    // is the only thing that holds it back.
    EXPECT_FALSE(app::run_scheduler_round(core(), std::chrono::system_clock::now()));
    // Frees the slot that the test claimed itself; without this the scheduler below could not
    // start its job.
    app::guide_job_state(core()).job.finish("Done.");
    EXPECT_TRUE(history().empty());

    // The scheduled refresh waits for the build lock; the first round runs as soon as the thread starts.
    std::unique_lock build(app::build_lock(core()));
    // With an hour between rounds, whatever the scheduler does in this test comes from its first
    // round.
    app::AutomationScheduler scheduler(core(), {1h, {}});
    for (int i = 0; i < 500 && !job().running; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(job().running);
    // Gives a job that ignored the lock time to move on. One that respects it is still in its
    // starting stage afterwards, with nothing in the history.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(job().stage, "starting");
    EXPECT_TRUE(history().empty());
    build.unlock();
    ASSERT_TRUE(wait_until_idle());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history().at(0)["kind"], "Scheduled Refresh");
    EXPECT_EQ(history().at(0)["success"], true);

    // The manual refresh does not take the lock (its job slot is its exclusion).
    build.lock();
    ASSERT_EQ(browser_.post_form("/epg/automation/run", {}).status, 200);
    // The test holds the lock all this time, so a manual refresh that wanted it could not finish
    // and the wait would run out and return false.
    EXPECT_TRUE(wait_until_idle());
    EXPECT_EQ(history().at(0)["kind"], "Manual Refresh");
    build.unlock();

    // Stopping does not wait for the hour-long pause.
    const auto stop_started = std::chrono::steady_clock::now();
    scheduler.stop();
    // The limit is generous for a slow machine but far below the hour that the scheduler would
    // otherwise sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);
}

}  // namespace
}  // namespace halvorn::testing
