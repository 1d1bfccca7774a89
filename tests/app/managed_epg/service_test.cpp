// The managed guide service with real child processes: the shipped wrapper starting the real program
// in its batch mode, and small launcher scripts that misbehave in the ways a broken install or feed
// does (nothing written, wrong root, endless output, hanging, killed).

#include "app/guide/managed_epg_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_https_server.hpp"
#include "process_groups.hpp"
#include "test_common.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using app::ManagedEpgError;
using app::ManagedEpgService;
using app::ManagedEpgSettings;
using platform::PlatformKind;
using util::Json;

// One channel and two back-to-back programmes, so a valid import counts 1 and 2. Tests serve it as
// a feed, validate it directly, or plant it as the previous guide that a bad run must leave byte
// for byte the same.
constexpr const char* kGuide =
    "<tv><channel id=\"a.us\"><display-name>A</display-name></channel>"
    "<programme channel=\"a.us\" start=\"20250101000000 +0000\" stop=\"20250101010000 "
    "+0000\"><title>News</title>"
    "</programme><programme channel=\"a.us\" start=\"20250101010000 +0000\" stop=\"20250101020000 +0000\">"
    "<title>Film</title></programme></tv>";

// Turns the expected exception into a string that can be compared. If nothing is thrown, the
// placeholder comes back and matches none of the expected messages. Another exception type is not
// caught here and fails the test by itself.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ManagedEpgError& error) {
        return error.what();
    }
    return "(no ManagedEpgError)";
}

// Each test gets its own temporary tree, with resources and data kept in separate folders, and
// builds its services through service(). The status callback holds a pointer to the fixture, so a
// service must not outlive the test that made it.
class ManagedServiceTest : public ::testing::Test {
  protected:
    fs::path resources() const { return dir_ / "resources"; }
    fs::path data() const { return dir_ / "data"; }
    fs::path managed_data() const { return data() / "managed-epg"; }
    fs::path launcher() const { return resources() / "managed-epg" / "halvorn-epg"; }

    // The unit is what one "minute" of the timeout lasts. A test that has to reach the timeout
    // passes a short unit; the others keep real minutes.
    ManagedEpgService service(int timeout_minutes = 20,
                              std::chrono::milliseconds unit = std::chrono::minutes(1)) {
        ManagedEpgSettings settings;
        settings.resource_dir = resources();
        settings.data_dir = data();
        settings.timeout_minutes = timeout_minutes;
        settings.timeout_unit = unit;
        // Stage and message are joined as "stage: message" and appended. The list belongs to the
        // fixture, not to the service, so entries pile up across services until a test clears it.
        settings.status_callback = [this](std::string_view stage, std::string_view message) {
            progress_.emplace_back(std::string(stage) + ": " + std::string(message));
        };
        return ManagedEpgService(std::move(settings));
    }
    // The shipped wrapper, starting the real program.
    void install_real_wrapper() {
        // copy_file does not create missing folders, so the parent has to exist first. It also
        // refuses to overwrite, which means one call per test.
        fs::create_directories(launcher().parent_path());
        fs::copy_file(fs::path(HALVORN_SOURCE_DIR) / "resources" / "managed-epg" / "halvorn-epg", launcher());
    }
    // Parsed afresh from disk on each call, so it shows what the last run really stored rather
    // than anything the service holds in memory.
    Json status() const { return Json::parse(read_file(data() / "managed-epg-status.json")); }

    TempDir dir_;
    ScopedEnv executable_{"HALVORN_GUIDE_EXECUTABLE", std::string(HALVORN_BINARY)};
    std::vector<std::string> progress_;
};

TEST_F(ManagedServiceTest, RunsTheRealBackEndThenKeepsTheLastGoodGuideThroughAFailedRun) {
    install_real_wrapper();
    // Over HTTPS from a CA only HALVORN_CA_BUNDLE names: the child inherits the setting.
    TestCertificateAuthority authority;
    FakeHttpsServer https(authority);
    https.serve("/guide.xml", {200, kGuide});
    ScopedEnv bundle("HALVORN_CA_BUNDLE", authority.ca_file().string());
    write_file(dir_ / "good.json", "{\"version\": 1, \"sources\": [\"" + https.url("/guide.xml") + "\"]}");
    auto managed = service();
    EXPECT_TRUE(managed.health().available);
    // Before the first run the launcher is found but no guide exists yet. Health reports the two
    // separately: available is true while output_error is already set.
    EXPECT_EQ(managed.health().output_error, "Managed EPG did not produce an XMLTV file.");

    const auto result = managed.run(dir_ / "good.json");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.message, "Managed EPG completed successfully: 1 channels and 2 programmes.");
    EXPECT_EQ(result.channels, 1);
    EXPECT_EQ(result.programmes, 2);
    EXPECT_EQ(result.output_path, (managed_data() / "managed-guide.xml").string());
    EXPECT_GE(result.duration_seconds, 0);
    EXPECT_TRUE(util::parse_local_iso_datetime(result.started_at));
    // The whole list is compared, so order counts: "grabber" comes before the child's result is
    // known and "sources" after it. A failed run stops at the first of them.
    EXPECT_EQ(progress_,
              (std::vector<std::string>{
                  "grabber: Halvorn Guide is building guide data. This may take several minutes.",
                  "sources: Guide data generated. Halvorn Guide is validating and importing it."}));
    // Compared as a whole, so any extra line from the wrapper or the program would fail here.
    EXPECT_EQ(read_file(managed_data() / "managed-epg.log"),
              "Managed EPG complete: 1 channels, 2 programmes.");
    // The child is told to write to the .incoming name, and the guide ends up under the final
    // name. A leftover here would mean the produced file was copied or abandoned instead of moved
    // into place.
    EXPECT_FALSE(fs::exists(managed_data() / "managed-guide.xml.incoming"));
    const Json stored = status();
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    // A vector comparison, so the order of the keys in the status file is checked as well as their
    // presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ran", "exit_code", "started_at", "finished_at",
                                              "duration_seconds", "message", "output_path", "log_path",
                                              "channels", "programmes", "last_success"}));
    EXPECT_EQ(stored["last_success"], stored["finished_at"]);
    EXPECT_EQ(stored["message"], result.message);
    EXPECT_TRUE(managed.health().output_valid);
    // Taken before the failing run, to show afterwards that the good guide was not touched.
    const std::string good_output = read_file(managed_data() / "managed-guide.xml");

    // The next run fails inside the back end: its one line reaches the message, the log and the status.
    write_file(dir_ / "bad.json", "{\"sources\": [\"" + (dir_ / "feeds" / "gone.xml").string() + "\"]}");
    // The message is built from two parts: the service's own sentence with the exit code, then the
    // line the child printed. The feeds folder is never created, so the source is certain to be
    // missing.
    const std::string expected =
        "Managed EPG failed with exit code 2. Managed EPG failed: XMLTV source does not exist: " +
        (dir_ / "feeds" / "gone.xml").string();
    EXPECT_EQ(message_of([&] { managed.run(dir_ / "bad.json"); }), expected);
    const Json failed = status();
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["ran"], true);
    EXPECT_EQ(failed["exit_code"], 2);
    EXPECT_EQ(failed["message"], expected);
    EXPECT_EQ(failed["output_path"], "");
    EXPECT_TRUE(failed["channels"].is_null());
    // The status is replaced, not merged: the last_success stored by the good run a moment ago is
    // gone after the failed one.
    EXPECT_FALSE(failed.contains("last_success"));
    // The log is also started anew for each run; the "complete" line of the first run no longer
    // appears.
    EXPECT_EQ(read_file(managed_data() / "managed-epg.log"),
              "Managed EPG failed: XMLTV source does not exist: " + (dir_ / "feeds" / "gone.xml").string());
    EXPECT_EQ(read_file(managed_data() / "managed-guide.xml"), good_output);

    // Without a source list the back end refuses its command line.
    const std::string refused = message_of([&] { managed.run(); });
    // With no config given, the --config argument is left out altogether, so the program's own
    // usage text becomes the tail of the message.
    EXPECT_TRUE(refused.starts_with("Managed EPG failed with exit code 2. usage:")) << refused;
    EXPECT_NE(refused.find("required: --config"), std::string::npos);
}

TEST_F(ManagedServiceTest, LaunchersThatMisbehave) {
    struct Case {
        const char* name;
        std::string script;  // body of the launcher (a shell script); $2 is the --output path
        std::string message;
        // False where the child exits 0 but its file is rejected: the stored status then stays as
        // it was. True where the exit code itself reports failure.
        bool status_rewritten;
    };
    // Parser positions count from 1: the second line of the broken XML, "<channel>", has 9
    // characters, so the input ends at column 10. The killed launcher leaves a <tv/> that would
    // pass validation, yet the run fails, because the exit code decides first; signal 9 is
    // reported as -9.
    const std::vector<Case> cases = {
        {"exits 0, writes nothing", "exit 0\n", "Managed EPG did not produce an XMLTV file.", false},
        {"writes an empty file", ": > \"$2\"\n", "Managed EPG produced an empty XMLTV file.", false},
        {"writes rss", "echo '<rss/>' > \"$2\"\n",
         "Managed EPG output is XML, but it is not XMLTV (<tv> root missing).", false},
        {"writes broken XML", "printf '<tv>\\n<channel>' > \"$2\"\n",
         "Managed EPG produced invalid XML: no element found: line 2, column 10", false},
        {"fails quietly", "exit 3\n", "Managed EPG failed with exit code 3.", true},
        {"kills itself", "echo '<tv/>' > \"$2\"\nkill -9 $$\n", "Managed EPG failed with exit code -9.",
         true},
    };
    write_file(managed_data() / "managed-guide.xml", kGuide);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(launcher(), c.script);
        // A rewritten status has no "marker" key, so its presence tells whether the run touched
        // the file.
        write_file(data() / "managed-epg-status.json", "{\"marker\": true}");
        progress_.clear();
        auto managed = service();
        // Nothing creates config.json. These launchers ignore their config argument, and the run
        // still reaches them without the file.
        EXPECT_EQ(message_of([&] { managed.run(dir_ / "config.json"); }), c.message);
        EXPECT_EQ(status().contains("marker"), !c.status_rewritten);
        if (c.status_rewritten) {
            EXPECT_EQ(status()["ran"], true);
            EXPECT_EQ(status()["message"], c.message);
        }
        EXPECT_EQ(read_file(managed_data() / "managed-guide.xml"), kGuide);
        // One entry means the run announced its start but never reached the "validating and
        // importing" stage.
        EXPECT_EQ(progress_.size(), 1U);
    }
}

TEST_F(ManagedServiceTest, TheLogKeepsTheTailAndTheMessageLess) {
    // 300,000 characters on standard output (two bytes each), a last word on standard error.
    write_script(
        launcher(),
        "i=0\nwhile [ $i -lt 3000 ]; do printf '%s\\n' "
        "'ééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé"
        "'; i=$((i+1)); done\n"
        "printf '\\377 broken byte\\n' >&2\necho 'last words' >&2\nexit 1\n");
    auto managed = service();
    const std::string message = message_of([&] { managed.run(dir_ / "config.json"); });
    const std::string log = read_file(managed_data() / "managed-epg.log");
    // The limit counts characters, not bytes. With two-byte letters, a limit of 250,000 bytes
    // would keep only about 125,000 of them, and a cut in the middle of a letter would leave
    // broken text.
    EXPECT_EQ(util::utf8_length(log), 250000U);
    // Both streams land in one log, in the order written. The byte 0xFF can't occur in UTF-8 and
    // becomes U+FFFD, and the newline after the last words is trimmed.
    EXPECT_TRUE(log.ends_with("é\n\xef\xbf\xbd broken byte\nlast words"));
    const std::string prefix = "Managed EPG failed with exit code 1. ";
    ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
    // The message carries a much shorter tail than the log: its last 1,200 characters, which must
    // also be the end of the log.
    EXPECT_EQ(util::utf8_length(message.substr(prefix.size())), 1200U);
    EXPECT_TRUE(log.ends_with(message.substr(prefix.size())));
}

TEST_F(ManagedServiceTest, ATimedOutRunLeavesNoProcessAndThePreviousGuide) {
    write_file(managed_data() / "managed-guide.xml", kGuide);
    // The launcher starts a helper of its own in the same group and both hang.
    write_script(launcher(), "echo $$ > \"" + (dir_ / "pid").string() +
                                 "\"\nsleep 60 &\necho '<tv>' > \"$2\"\nsleep 60\n");
    // One "minute" lasts 400 ms here, while the error text still speaks of 1 minutes because it
    // prints the setting and not the time that passed.
    auto managed = service(1, std::chrono::milliseconds(400));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { managed.run(dir_ / "config.json"); }),
              "Managed EPG timed out after 1 minutes.");
    // Both sleeps last 60 seconds, so finishing within 10 shows that the service ended the run
    // itself and did not wait for the launcher or for a helper holding its output open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The script stores its own process id. That number also names the group only if the launcher
    // is started as the leader of a new group, which the check for survivors depends on.
    const int group = std::stoi(read_file(dir_ / "pid"));
    EXPECT_EQ(survivors_of_group(group), std::vector<int>{});
    const Json stored = status();
    // A timeout is stored as -1 with ran true, unlike a launcher that never started, which has a
    // null exit code and ran false.
    EXPECT_EQ(stored["exit_code"], -1);
    EXPECT_EQ(stored["ran"], true);
    EXPECT_EQ(stored["ok"], false);
    EXPECT_EQ(stored["message"], "Managed EPG timed out after 1 minutes.");
    EXPECT_EQ(stored["log_path"], (managed_data() / "managed-epg.log").string());
    EXPECT_EQ(read_file(managed_data() / "managed-guide.xml"), kGuide);
    // The launcher had already written an unfinished <tv> to this path, so the timeout has to
    // remove the partial file as well.
    EXPECT_FALSE(fs::exists(managed_data() / "managed-guide.xml.incoming"));
}

TEST_F(ManagedServiceTest, AMissingOrUnstartableLauncher) {
    // The same service is used before and after a launcher appears, so the lookup must happen on
    // each call and not once at construction.
    auto managed = service();
    const auto health = managed.health();
    EXPECT_FALSE(health.available);
    EXPECT_EQ(health.launcher, "");
    EXPECT_EQ(health.status["message"], "Managed EPG has not run yet.");
    EXPECT_EQ(health.status["last_success"], "");
    EXPECT_EQ(
        message_of([&] { managed.run(dir_ / "config.json"); }),
        "Halvorn Guide's managed EPG component is missing. Expected one of: halvorn-epg, halvorn-epg.sh. "
        "Reinstall or repair Halvorn Guide.");
    // A missing launcher is reported by the exception alone and no status is stored, although the
    // data folder has been created by then.
    EXPECT_FALSE(fs::exists(data() / "managed-epg-status.json"));
    EXPECT_TRUE(fs::is_directory(managed_data()));

    // Present but not executable: the child never starts.
    write_file(resources() / "managed-epg" / "halvorn-epg.sh", "#!/bin/sh\nexit 0\n");
    const std::string message = message_of([&] { managed.run(dir_ / "config.json"); });
    EXPECT_TRUE(message.starts_with("Unable to launch Halvorn Guide's managed EPG component: ")) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    const Json stored = status();
    EXPECT_EQ(stored["ran"], false);
    EXPECT_TRUE(stored["exit_code"].is_null());
    EXPECT_EQ(stored["message"], message);
    // Health names a launcher that is present even though it has just failed to start: being found
    // does not mean it can be run.
    EXPECT_EQ(managed.health().launcher, (resources() / "managed-epg" / "halvorn-epg.sh").string());
}

TEST_F(ManagedServiceTest, StatusThatCannotBeReadReadsAsNeverRun) {
    // The first two are not JSON at all. The last two parse well but are not objects, so a
    // successful parse alone is not enough.
    for (const char* stored : {"", "not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(stored);
        write_file(data() / "managed-epg-status.json", stored);
        EXPECT_EQ(service().load_status(), Json({{"ok", false},
                                                 {"ran", false},
                                                 {"message", "Managed EPG has not run yet."},
                                                 {"last_success", ""}}));
    }
}

TEST(ManagedServiceCommand, CandidatesAndArgumentsPerPlatform) {
    ManagedEpgSettings settings;
    settings.resource_dir = "/opt/halvorn/resources";
    settings.data_dir = "/var/halvorn";
    // The platform is a setting, so the Windows rules can be checked on another system. The paths
    // are only text here; none of these files has to exist.
    settings.platform = PlatformKind::kWindows;
    const ManagedEpgService windows(settings);
    std::vector<std::string> names;
    for (const auto& candidate : windows.launcher_candidates()) names.push_back(candidate.string());
    EXPECT_EQ(names, (std::vector<std::string>{"/opt/halvorn/HalvornGuide.exe",
                                               "/opt/halvorn/resources/HalvornGuide.exe",
                                               "/opt/halvorn/resources/managed-epg/halvorn-epg.exe",
                                               "/opt/halvorn/resources/managed-epg/halvorn-epg.cmd",
                                               "/opt/halvorn/resources/managed-epg/halvorn-epg.bat"}));
    // The application's own executable needs --managed-epg-backend to act as the back end, while
    // the separate launchers get no such switch. The upper-case .EXE shows that letter case does
    // not matter.
    EXPECT_EQ(
        windows.build_args("/opt/halvorn/HalvornGuide.EXE", fs::path("/var/halvorn/backend-config.json")),
        (std::vector<std::string>{"/opt/halvorn/HalvornGuide.EXE", "--managed-epg-backend", "--output",
                                  "/var/halvorn/managed-epg/managed-guide.xml.incoming", "--data-dir",
                                  "/var/halvorn/managed-epg", "--config",
                                  "/var/halvorn/backend-config.json"}));
    // A batch file is run through cmd.exe, with its whole command line passed as one argument
    // after /c. Only the path with a space is quoted inside it.
    EXPECT_EQ(windows.build_args("/opt/my tools/halvorn-epg.CMD", std::nullopt),
              (std::vector<std::string>{"cmd.exe", "/d", "/s", "/c",
                                        "\"/opt/my tools/halvorn-epg.CMD\" --output "
                                        "/var/halvorn/managed-epg/managed-guide.xml.incoming --data-dir "
                                        "/var/halvorn/managed-epg"}));

    settings.platform = PlatformKind::kOther;
    const ManagedEpgService other(settings);
    // A .cmd file elsewhere is just a program; no shell is ever involved.
    EXPECT_EQ(other.build_args("/x/halvorn-epg.cmd", std::nullopt).front(), "/x/halvorn-epg.cmd");
    EXPECT_EQ(other.build_args("/x/halvorn-epg", fs::path("c.json")),
              (std::vector<std::string>{"/x/halvorn-epg", "--output",
                                        "/var/halvorn/managed-epg/managed-guide.xml.incoming", "--data-dir",
                                        "/var/halvorn/managed-epg", "--config", "c.json"}));
}

TEST(ManagedServiceCommand, WindowsQuoting) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // Quotes are added for a blank, a tab or an empty argument. Backslashes double only before a
    // quote: two of them and a quote become five and a quote. A trailing one doubles when a
    // closing quote follows, so "C:\plain\" stays as it is.
    const std::vector<Case> cases = {
        {{"a", "b c", ""}, "a \"b c\" \"\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"back\\\\\"quote"}, "back\\\\\\\\\\\"quote"},
        {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
        {{"C:\\plain\\"}, "C:\\plain\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::windows_command_line(c.arguments), c.line);
}

TEST(ManagedServiceSettings, TimeoutMinutes) {
    struct Case {
        Json setting;
        int minutes;
    };
    // Null, empty, zero, unreadable text and booleans all mean the default of 20. Other numbers
    // lose their fraction and are held between 1 and 120, so 7.9 gives 7, -3 gives 1 and 500 gives
    // 120.
    const std::vector<Case> cases = {{nullptr, 20}, {"", 20},   {0, 20}, {"0", 20},
                                     {500, 120},    {"45", 45}, {-3, 1}, {7.9, 7},
                                     {"soon", 20},  {true, 20}, {1, 1},  {120, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        EXPECT_EQ(ManagedEpgService::timeout_minutes_from_setting(c.setting), c.minutes);
    }
    // The constructor applies the same rules, so a caller that skips the setting parser still
    // can't get a zero or an oversized timeout.
    EXPECT_EQ(ManagedEpgService("/r", "/d", 0).timeout_minutes(), 20);
    EXPECT_EQ(ManagedEpgService("/r", "/d", 500).timeout_minutes(), 120);
}

TEST(ManagedServiceValidation, ChecksAndCountsTheProducedFile) {
    TempDir dir;
    // A folder with the right name exists but is not a file, and must be reported just like a
    // missing one.
    fs::create_directories(dir / "folder.xml");
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string message;                 // empty: valid
        long long channels = 0;
        long long programmes = 0;
    };
    // The cut file is 20 characters long, hence column 21. An empty <tv/> is valid with zero
    // counts. In the namespace case the root passes despite its prefix and capitals, and of the
    // plain and the prefixed channel just one is counted.
    const std::vector<Case> cases = {
        {"missing.xml", std::nullopt, "Managed EPG did not produce an XMLTV file."},
        {"folder.xml", std::nullopt, "Managed EPG did not produce an XMLTV file."},
        {"empty.xml", "", "Managed EPG produced an empty XMLTV file."},
        {"cut.xml", "<tv><channel id=\"a\">",
         "Managed EPG produced invalid XML: no element found: line 1, column 21"},
        {"rss.xml", "<rss/>", "Managed EPG output is XML, but it is not XMLTV (<tv> root missing)."},
        {"bare.xml", "<tv/>", "", 0, 0},
        {"ns.xml", "<x:TV xmlns:x=\"urn:x\"><channel id=\"a\"/><x:channel/></x:TV>", "", 1, 0},
        {"guide.xml", kGuide, "", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string still creates a file, of zero length; only nullopt skips the writing.
        // That keeps "empty" and "missing" apart.
        if (c.content) write_file(dir / c.name, *c.content);
        if (c.message.empty()) {
            const auto counts = ManagedEpgService::validate_xmltv(dir / c.name);
            EXPECT_EQ(counts.channels, c.channels);
            EXPECT_EQ(counts.programmes, c.programmes);
        } else {
            EXPECT_EQ(message_of([&] { ManagedEpgService::validate_xmltv(dir / c.name); }), c.message);
        }
    }
}

}  // namespace
}  // namespace halvorn::testing
