// The setup page and the deployment form: setup.json, the checklist, finishing and dismissing,
// saving and testing both forms with their checks and messages, and the setup form's imports.

#include <gtest/gtest.h>

#include <thread>

#include "app/core/config.hpp"
#include "app/model/playlist.hpp"
#include "app/pages/pages.hpp"
#include "app/pages/setup_state.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Begins with a space because the tests append it directly to a success text.
constexpr const char* kRestartNotice = " Restart Halvorn Guide for bind host/port changes to take effect.";
// The whole message of a test without warnings. With warnings, a different sentence takes its
// place.
constexpr const char* kPassed =
    "Configuration test passed. Bind address, public URL, and configured local paths look valid.";
// The smallest guide the tests need, with one channel. Stored copies are compared with it byte for
// byte, including the final line end.
constexpr const char* kGuideXml =
    "<?xml version=\"1.0\"?>\n<tv><channel id=\"one.tv\"><display-name>One</display-name></channel></tv>\n";

// What one post led to: the response's status and redirect target, and the flash messages waiting
// afterwards as pairs of category and text.
struct Outcome {
    int status = 0;
    std::string location;
    std::vector<std::pair<std::string, std::string>> flashes;
};

// One file input of the multipart form. An empty filename stands for an input where no file was
// chosen.
struct FilePart {
    std::string field;
    std::string filename;
    std::string bytes;
};

// The settings of an installation in the existing-XMLTV guide mode with its listings in place, so
// the guide modes add no warning of their own and the messages below are the setup check's alone.
void seed_quiet_guide_mode(const std::filesystem::path& data_dir) {
    write_file(data_dir / "epg-automation.json", R"({"epg_mode": "existing_xmltv"})");
    write_file(data_dir / "halvorn-real-guide.xml", kGuideXml);
}

// Gives each test its own server and a browser signed in as "admin". Both post helpers end in
// finish(), which collects the flash messages, and single() turns these into one string to
// compare. The other helpers read the server's data directory directly, so a test can check what a
// request really wrote and not just what the page claims.
class SetupTest : public ::testing::Test {
  protected:
    // The server must be declared before the browser, since members are built in that order and
    // the browser is given the server. options() is static because it runs before any member
    // exists.
    SetupTest() : server_(options()), browser_(server_) {}

    static TestServerOptions options() {
        TestServerOptions options;
        options.seed_data_dir = seed_quiet_guide_mode;
        return options;
    }
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // Reads the messages through the same browser, so they come from the session that posted.
    // Tests that post repeatedly and expect one message each time rely on this being called after
    // every post, with no earlier messages left over.
    Outcome finish(const web::ClientResponse& response) {
        Outcome outcome;
        outcome.status = response.status;
        outcome.location = response.header("Location").value_or("");
        for (const auto& item : util::Json::parse(browser_.get("/test-flashes").body)) {
            outcome.flashes.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        }
        return outcome;
    }
    Outcome post(std::string_view path, const Fields& fields) {
        return finish(browser_.post_form(path, fields));
    }
    // A multipart post as the setup form sends it, with the session's CSRF token.
    Outcome post_multipart(std::string_view path, const Fields& fields, const std::vector<FilePart>& files) {
        // The same string has to appear in the Content-Type header and before every part, and it
        // must not occur in any file's bytes, or the body would be split there.
        const std::string boundary = "----halvorn-setup-boundary-19c2";
        std::string body;
        auto field = [&](const std::string& name, const std::string& value) {
            // Each part starts with two dashes and the boundary, and an empty line ends its
            // headers. The CR LF after the value belongs to the next delimiter and is not part of
            // the value.
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value + "\r\n";
        };
        field("csrf_token", browser_.csrf_token());
        for (const auto& [name, value] : fields) field(name, value);
        // File bytes go in unchanged, which lets the tests send invalid UTF-8, a byte-order mark
        // or gzip data.
        for (const auto& file : files) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
                    "\"; filename=\"" + file.filename +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.bytes + "\r\n";
        }
        // The two dashes after the boundary mark the end of the body. Without them the last part
        // is not closed.
        body += "--" + boundary + "--\r\n";
        web::ClientRequest request;
        request.method = "POST";
        request.url = std::string(path);
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = std::move(body);
        return finish(browser_.send(std::move(request)));
    }

    // Keeps a missing file apart from an empty one. Tests that dereference the result directly
    // need the file to be there.
    std::optional<std::string> stored(std::string_view name) {
        return util::read_file_if_exists(server_.data_path(name));
    }
    // A missing file is read as JSON null, because empty text would not parse.
    util::Json stored_json(std::string_view name) { return util::Json::parse(stored(name).value_or("null")); }
    std::vector<std::string> backups() {
        std::vector<std::string> names;
        // With the error code, a backups directory that does not exist yet gives an empty list
        // instead of an exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(server_.data_path("backups"), error))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted to give the same result
        // on every run.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Expects exactly one message. Zero or several give a text such as "(2 flashes)", which
    // matches no expected message, so a surplus message fails the test too.
    static std::string single(const Outcome& outcome) {
        return outcome.flashes.size() == 1 ? outcome.flashes[0].first + ": " + outcome.flashes[0].second
                                           : "(" + std::to_string(outcome.flashes.size()) + " flashes)";
    }

    TestServer server_;
    TestBrowser browser_;
};

// The order of the checks and every message, on each of the three routes that check: errors stop
// a save before anything is written.
TEST_F(SetupTest, RefusedSettingsNameEveryErrorInOrderAndWriteNothing) {
    // The fixture seeds this file, so the text before the posts can be compared with the text
    // after them.
    const std::string before = *stored("epg-automation.json");
    struct Case {
        Fields fields;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {{{"bind_port", "80a"}}, "Server port must be a whole number."},
        {{{"bind_port", "0"}}, "Server port must be between 1 and 65535."},
        {{{"bind_port", "65536"}}, "Server port must be between 1 and 65535."},
        {{{"bind_port", "-8790"}}, "Server port must be between 1 and 65535."},
        {{{"bind_port", "123456789012345678901234567890"}}, "Server port must be between 1 and 65535."},
        {{{"bind_port", ""}}, "Server port must be a whole number."},
        {{{"bind_host", "  "}, {"public_base_url", "ftp://x"}},
         "Server bind host cannot be blank. Public base URL must be a complete http:// or https:// URL."},
        {{{"public_base_url", "http://"}}, "Public base URL must be a complete http:// or https:// URL."},
        {{{"public_base_url", "http://:8790/guide"}},
         "Public base URL must be a complete http:// or https:// URL."},
        {{{"public_base_url", "box:8790"}}, "Public base URL must be a complete http:// or https:// URL."},
        {{{"bind_host", ""}, {"bind_port", "x"}, {"public_base_url", "https:/box"}},
         "Server bind host cannot be blank. Server port must be a whole number. Public base URL must be a "
         "complete http:// or https:// URL."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.errors);
        Fields setup = item.fields;
        // Adds a valid automation setting to the refused save. Without it the form would leave
        // epg-automation.json alone anyway, and the comparison after the loop would prove nothing.
        setup.emplace_back("guide_source", "https://feeds/guide.xml");
        auto saved = post("/setup/config/save", setup);
        EXPECT_EQ(saved.location, "/setup");
        EXPECT_EQ(single(saved), "error: Could not save configuration: " + item.errors);
        auto tested = post("/setup/config/test", item.fields);
        EXPECT_EQ(tested.location, "/setup");
        EXPECT_EQ(single(tested), "error: Configuration test failed: " + item.errors);
        // The deployment form reports the same errors, but its save has its own opening words and
        // both its routes return to /settings.
        auto deployment = post("/settings/deployment/save", item.fields);
        EXPECT_EQ(deployment.location, "/settings");
        EXPECT_EQ(single(deployment), "error: Could not save deployment settings: " + item.errors);
        auto deployment_test = post("/settings/deployment/test", item.fields);
        EXPECT_EQ(deployment_test.location, "/settings");
        EXPECT_EQ(single(deployment_test), "error: Configuration test failed: " + item.errors);
    }
    // The fixture seeds no app-config.json, so its absence shows that none of the refused posts
    // wrote it. No backups may appear either, since nothing was replaced.
    EXPECT_FALSE(stored("app-config.json"));
    EXPECT_EQ(*stored("epg-automation.json"), before);
    EXPECT_TRUE(backups().empty());
}

// Warnings never stop anything; they follow the success text on every route, in the check's order.
TEST_F(SetupTest, WarningsFollowTheSuccessTextInOrder) {
    const auto existing = server_.data_dir() / "my guides" / "listings.xml";
    write_file(existing, kGuideXml);
    // The "nowhere" directory is never created, so this path stays missing for the whole test.
    const std::string missing = (server_.data_dir() / "nowhere" / "guide.xml").string();
    const std::string log_warning =
        "Grabber log path does not exist yet. This is okay if the grabber has not run.";
    struct Case {
        Fields fields;
        std::string warnings;  // empty: none
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"guide_source", "https://feeds/guide.xml"}, {"channels_source", "HTTP://feeds/channels.xml"}}, ""},
        {{{"guide_source", "file://" + (server_.data_dir() / "my%20guides" / "listings.xml").string()}}, ""},
        {{{"guide_source", existing.string()}, {"grabber_log_path", server_.data_dir().string()}}, ""},
        {{{"grabber_log_path", missing}}, log_warning},
        {{{"guide_source", "file://" + missing}},
         "Programme listings source does not currently exist: file://" + missing},
        {{{"guide_source", "  " + missing + "  "}, {"channels_source", "relative/catalog.xml"}},
         "Channel catalog source does not currently exist: relative/catalog.xml Programme listings source "
         "does "
         "not currently exist: " +
             missing},
        {{{"channels_source", missing},
          {"guide_source", "https://feeds/g.xml"},
          {"grabber_log_path", missing}},
         log_warning + " Channel catalog source does not currently exist: " + missing},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.warnings);
        const std::string suffix = item.warnings.empty() ? "" : " " + item.warnings;
        // Saves persist: a case without a log path clears the one an earlier case stored.
        Fields fields = item.fields;
        if (std::none_of(fields.begin(), fields.end(),
                         [](const auto& field) { return field.first == "grabber_log_path"; }))
            fields.emplace_back("grabber_log_path", "");
        // The test comes before the save, so each case is checked once without being stored and
        // once while it is being stored. The warnings must be the same both times.
        auto tested = post("/setup/config/test", fields);
        EXPECT_EQ(single(tested), item.warnings.empty()
                                      ? std::string("success: ") + kPassed
                                      : "success: Configuration is valid with warnings: " + item.warnings);
        auto saved = post("/setup/config/save", fields);
        EXPECT_EQ(saved.location, "/setup");
        EXPECT_EQ(single(saved), "success: Setup configuration saved." + suffix);
    }
    // The deployment form checks against the stored automation settings, which the last save set.
    auto deployment = post("/settings/deployment/save", {{"grabber_log_path", ""}});
    EXPECT_EQ(deployment.location, "/settings");
    // The restart notice appears here although no case changed host or port. The setup form adds
    // it only when they differ from the defaults.
    EXPECT_EQ(single(deployment), std::string("success: Deployment settings saved.") + kRestartNotice +
                                      " Channel catalog source does not currently exist: " + missing);
    // The missing log path exists only in this post, as the save above stored an empty one. So the
    // check uses the posted values for the deployment fields and the stored ones for the
    // automation.
    auto deployment_test = post("/settings/deployment/test", {{"grabber_log_path", missing}});
    EXPECT_EQ(single(deployment_test), "success: Configuration is valid with warnings: " + log_warning +
                                           " Channel catalog source does not currently exist: " + missing);
}

// The grabber command is looked for only while the grabber runs and only when the whole command is
// a Windows program path.
TEST(DeploymentCheck, GrabberCommandIsLookedForOnlyAsABareProgramWhileTheGrabberRuns) {
    TestServer server;
    // A valid address, so that the check yields no errors and only the grabber command can add a
    // warning. The check is called directly, without a page or a sign-in.
    const util::Json config = {{"bind_host", "127.0.0.1"}, {"bind_port", 8790}};
    // An empty file is enough, since only its existence counts. The capital extension also shows
    // that case does not matter.
    const auto present = server.data_dir() / "grab.EXE";
    write_file(present, "");
    const std::string warning = "Configured grabber command does not currently exist.";
    struct Case {
        bool run_grabber;
        std::string command;
        bool warned;
    };
    // Quotes around the whole command are removed before the file is looked for, and .bat, .cmd
    // and .exe count in any case and with either kind of slash. Once arguments follow, as in
    // "grab.bat --days 3", the command is no longer a bare path and gets no warning. Other
    // programs such as a .sh script, and a blank command, get none either.
    const std::vector<Case> cases = {
        {true, R"("C:\Tools\grab.bat")", true},
        {false, R"("C:\Tools\grab.bat")", false},
        {true, "C:\\Tools\\GRAB.CMD", true},
        {true, "/opt/epg/update.exe", true},
        {true, "grab.bat --days 3", false},
        {true, "\"C:\\Tools\\grab.bat\" --days 3", false},
        {true, "tv_grab_uk --days 3", false},
        {true, "/opt/epg/grab.sh", false},
        {true, "\"" + present.string() + "\"", false},
        {true, "   ", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.command + (item.run_grabber ? " (grabber on)" : " (grabber off)"));
        const util::Json automation = {{"run_grabber", item.run_grabber}, {"grabber_command", item.command}};
        const auto check = app::validate_deployment_config_core(server.core(), config, automation);
        EXPECT_TRUE(check.errors.empty());
        EXPECT_EQ(check.warnings,
                  item.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
    }
}

TEST_F(SetupTest, SavedSettingsAreNormalisedCarryOtherKeysAndTellWhenARestartIsNeeded) {
    // The stored address differs from the defaults, and jellyfin_sharing is a key the form does
    // not have, so the loop can show that it survives every save.
    write_file(server_.data_path("app-config.json"),
               R"({"bind_host": "0.0.0.0", "bind_port": 9000, "jellyfin_sharing": true})");
    struct Case {
        std::string host;
        std::string port;
        bool notice;
    };
    // The notice compares with the defaults, not with what was stored before.
    const std::vector<Case> cases = {
        {"127.0.0.1", "8790", false}, {"0.0.0.0", "8790", true},     {" 127.0.0.1 ", " 8790 ", false},
        {"127.0.0.1", "8791", true},  {"127.0.0.1", "08790", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.host + ":" + item.port);
        auto saved = post("/setup/config/save", {{"bind_host", item.host},
                                                 {"bind_port", item.port},
                                                 {"public_base_url", " http://box:8790// "},
                                                 {"grabber_log_path", "  "}});
        EXPECT_EQ(single(saved),
                  std::string("success: Setup configuration saved.") + (item.notice ? kRestartNotice : ""));
        const util::Json config = stored_json("app-config.json");
        EXPECT_EQ(config["bind_host"], util::trim(item.host));
        // The port is stored as a number, not as text. std::stoi skips the leading blank and reads
        // decimal, so " 8790 " and "08790" both give 8790, which is why neither brings the notice.
        EXPECT_EQ(config["bind_port"], std::stoi(item.port));
        EXPECT_EQ(config["public_base_url"], "http://box:8790");
        EXPECT_EQ(config["grabber_log_path"], "");
        EXPECT_EQ(config["jellyfin_sharing"], true);
    }
    // Every save backed up the file it replaced.
    const auto copies = backups();
    // Five saves in quick succession must leave five copies, the first being the file written at
    // the top of this test. Backup names therefore have to differ even when saves follow each
    // other closely.
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](const std::string& name) { return name.starts_with("app-config-"); }),
              static_cast<long>(cases.size()));

    // A field the form does not carry keeps its stored value.
    auto deployment = post("/settings/deployment/save", {{"bind_port", "8800"}});
    EXPECT_EQ(single(deployment), std::string("success: Deployment settings saved.") + kRestartNotice);
    // The host comes from the last case of the loop, since this post carried only the port.
    EXPECT_EQ(stored_json("app-config.json")["bind_host"], "127.0.0.1");
    EXPECT_EQ(stored_json("app-config.json")["bind_port"], 8800);
    EXPECT_EQ(stored_json("app-config.json")["public_base_url"], "http://box:8790");
}

TEST_F(SetupTest, AutomationSettingsAreSavedWholeOnlyWhenTheFormCarriesThem) {
    const std::string before = *stored("epg-automation.json");
    // Only address fields are posted, so the automation file must keep its exact bytes while
    // app-config.json is created.
    post("/setup/config/save", {{"bind_host", "127.0.0.1"}, {"bind_port", "8790"}});
    EXPECT_EQ(*stored("epg-automation.json"), before);
    EXPECT_TRUE(stored("app-config.json"));

    auto saved =
        post("/setup/config/save", {{"guide_source", " https://feeds/guide.xml "}, {"grabber_command", ""}});
    EXPECT_EQ(single(saved), "success: Setup configuration saved.");
    const util::Json automation = stored_json("epg-automation.json");
    EXPECT_EQ(automation["guide_source"], "https://feeds/guide.xml");
    // This key was neither posted nor stored before, yet it is written, as an empty string.
    EXPECT_EQ(automation["channels_source"], "");
    // Written whole from the effective reading: the mode and the normalised keys are stored.
    EXPECT_EQ(automation["epg_mode"], "existing_xmltv");
    EXPECT_EQ(automation["run_grabber"], false);
    // The interval and run_grabber are in neither the form nor the seeded file, so these values
    // come from the defaults used when the settings are read.
    EXPECT_EQ(automation["interval_minutes"], 360);
    const auto copies = backups();
    // One copy and not two, because the first save did not touch this file.
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](const std::string& name) { return name.starts_with("epg-automation-"); }),
              1);

    // Testing writes nothing.
    const std::string saved_text = *stored("epg-automation.json");
    // The exact text is kept, so even a rewrite with the same values in another layout would be
    // noticed.
    const std::string config_text = *stored("app-config.json");
    post("/setup/config/test", {{"guide_source", "/elsewhere.xml"}, {"bind_port", "9999"}});
    EXPECT_EQ(*stored("epg-automation.json"), saved_text);
    EXPECT_EQ(*stored("app-config.json"), config_text);
}

TEST_F(SetupTest, ImportsRunAfterTheSettingsAreSavedAndLeaveTheFilesInPlaceOnFailure) {
    const std::string playlist = "#EXTM3U\n#EXTINF:-1 tvg-id=\"one.tv\",One\nhttp://one\n";
    write_file(server_.data_path("current.m3u"), playlist);
    write_file(server_.data_path("current.xml"), kGuideXml);
    // The default address, so that a successful save adds no restart notice to the expected
    // message.
    const Fields settings = {{"bind_host", "127.0.0.1"}, {"bind_port", "8790"}};
    struct Case {
        std::string name;
        std::vector<FilePart> files;
        std::string flash;
    };
    // The playlist is imported before the guide, and the first failure ends the run with one
    // message that still says the settings were saved. A playlist with only its header has no
    // channels, and one byte over the limit is already too large. The last case sends content
    // under an empty filename, which counts as no file, so the content is ignored.
    const std::vector<Case> cases = {
        {"empty playlist",
         {{"setup_playlist", "empty.m3u", "\xEF\xBB\xBF#EXTM3U\n"}},
         "error: Configuration saved, but the selected playlist contained no playable channels."},
        {"oversized playlist",
         {{"setup_playlist", "big.m3u", std::string(app::kMaxPlaylistUploadBytes + 1, '#')}},
         "error: Configuration saved, but playlist import failed: The selected file is too large."},
        {"broken XMLTV",
         {{"setup_xmltv", "bad.xml", "<tv><channel></tv>"}},
         "error: Configuration saved, but XMLTV import failed validation: XMLTV is not valid XML: "},
        {"empty XMLTV",
         {{"setup_xmltv", "empty.xml", " \n"}},
         "error: Configuration saved, but XMLTV import failed validation: XMLTV file is empty."},
        {"good playlist, broken XMLTV stops after the playlist",
         {{"setup_playlist", "new.m3u", "#EXTINF:-1,Two\nhttp://two\n"}, {"setup_xmltv", "bad.xml", "<tv>"}},
         "error: Configuration saved, but XMLTV import failed validation: XMLTV is not valid XML: "},
        {"no file chosen",
         {{"setup_playlist", "", "#EXTINF:-1,Ignored\nhttp://x\n"}},
         "success: Setup configuration saved."},
    };
    std::string expected_playlist = playlist;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Removed before each case, so that finding the file afterwards proves that this very save
        // wrote it.
        std::filesystem::remove(server_.data_path("app-config.json"));
        auto outcome = post_multipart("/setup/config/save", settings, item.files);
        EXPECT_EQ(outcome.location, "/setup");
        // The parser's own description of an XML problem follows the fixed text ending in ": ".
        if (item.flash.ends_with(": ")) {
            EXPECT_TRUE(single(outcome).starts_with(item.flash)) << single(outcome);
            // Some description has to follow the fixed text, so a message that ends at the colon
            // fails.
            EXPECT_GT(single(outcome).size(), item.flash.size());
        } else {
            EXPECT_EQ(single(outcome), item.flash);
        }
        EXPECT_TRUE(stored("app-config.json")) << "the settings are saved before the imports";
        // The playlist of this case stays imported although the guide after it is refused. Later
        // checks therefore expect the new playlist, while current.xml still has its first content.
        if (item.name.starts_with("good playlist")) expected_playlist = *stored("current.m3u");
        EXPECT_EQ(*stored("current.m3u"), expected_playlist);
        EXPECT_EQ(*stored("current.xml"), kGuideXml);
        // This extra file must not stay beside the guide, whether the import failed or, as checked
        // further down, succeeded.
        EXPECT_FALSE(stored("current.xml.setup-test"));
    }

    // A refused form imports nothing.
    auto refused = post_multipart("/setup/config/save", {{"bind_port", "0"}},
                                  {{"setup_playlist", "x.m3u", "#EXTINF:-1,Three\nhttp://three\n"}});
    EXPECT_EQ(single(refused),
              "error: Could not save configuration: Server port must be between 1 and 65535.");
    EXPECT_EQ(*stored("current.m3u"), expected_playlist);

    const std::string new_guide = "<tv><channel id=\"two.tv\"/></tv>";
    auto imported =
        post_multipart("/setup/config/save", settings,
                       {{"setup_playlist", "p.m3u", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:-1,Caf\xE9\nhttp://c\n"},
                        {"setup_xmltv", "g.xml", new_guide}});
    EXPECT_EQ(single(imported), "success: Setup configuration saved.");
    // The byte-order mark is dropped and an invalid byte becomes U+FFFD.
    const auto rows = app::parse_m3u(*stored("current.m3u"));
    // Must stop the test when the count is wrong, since the next lines use the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(rows[0].url, "http://c");
    EXPECT_TRUE(stored("current.m3u")->starts_with("#EXTM3U\n"));
    EXPECT_EQ(*stored("current.xml"), new_guide);
    EXPECT_FALSE(stored("current.xml.setup-test"));
    const auto copies = backups();
    // Only one guide import has succeeded so far. The refused ones replaced nothing and so made no
    // copy.
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](const std::string& name) { return name.starts_with("current-xmltv-"); }),
              1);
    // The prefix ends in a digit, so the current-xmltv- copies are not counted. The two playlist
    // copies come from the case with the good playlist and from the import just above.
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](const std::string& name) { return name.starts_with("current-2"); }),
              2);

    // A compressed guide (the usual .xml.gz of public feeds) is stored as plain XML.
    const std::string packed_guide = "<tv><channel id=\"three.tv\"/></tv>";
    // The upload is compressed, but current.xml must hold the unpacked text, because whatever
    // reads the guide from that path expects XML.
    auto compressed = post_multipart("/setup/config/save", settings,
                                     {{"setup_xmltv", "g.xml.gz", util::gzip(packed_guide)}});
    EXPECT_EQ(single(compressed), "success: Setup configuration saved.");
    EXPECT_EQ(*stored("current.xml"), packed_guide);
}

TEST_F(SetupTest, FinishNeedsAPlaylistAndDismissAlwaysWorks) {
    // Neither key belongs to the setup state's defaults, so the later checks show whether they
    // outlive a state change.
    write_file(server_.data_path("setup.json"), R"({"wizard": "v1", "source_choice": "own"})");
    // The file exists but is empty, which does not count as a playlist.
    write_file(server_.data_path("current.m3u"), "");
    auto refused = post("/setup/finish", {});
    EXPECT_EQ(refused.location, "/setup");
    EXPECT_EQ(single(refused), "error: Add or upload a playlist before finishing setup.");
    // The refusal must leave the file as it was, without even adding the default keys.
    EXPECT_EQ(stored_json("setup.json"), util::Json::parse(R"({"wizard": "v1", "source_choice": "own"})"));

    auto dismissed = post("/setup/skip", {});
    EXPECT_EQ(dismissed.location, "/");
    EXPECT_EQ(single(dismissed), "success: Setup dismissed. You can reopen it from Settings at any time.");
    util::Json state = stored_json("setup.json");
    EXPECT_EQ(state["completed"], false);
    EXPECT_EQ(state["skipped"], true);
    // Dismissing is not finishing, so no completion time is set. It works here although the
    // playlist is still empty.
    EXPECT_EQ(state["completed_at"], "");
    EXPECT_EQ(state["wizard"], "v1");

    write_file(server_.data_path("current.m3u"), "#EXTM3U\n#EXTINF:-1,One\nhttp://one\n");
    auto finished = post("/setup/finish", {});
    EXPECT_EQ(finished.location, "/");
    EXPECT_EQ(single(finished), "success: First-run setup complete. Halvorn Guide is ready.");
    state = stored_json("setup.json");
    EXPECT_EQ(state["completed"], true);
    EXPECT_EQ(state["skipped"], false);
    EXPECT_EQ(state["source_choice"], "own");
    EXPECT_TRUE(util::parse_local_iso_datetime(state["completed_at"].get<std::string>()));
    // Nineteen characters are a date, a separator and a time down to the second, 10 + 1 + 8, so
    // there is no fraction and no zone.
    EXPECT_EQ(state["completed_at"].get<std::string>().size(), 19u);

    // Dismissing after finishing is allowed too.
    post("/setup/skip", {});
    // The two flags exclude each other: finishing cleared skipped, and dismissing now clears
    // completed again.
    EXPECT_EQ(stored_json("setup.json")["completed"], false);
    EXPECT_EQ(stored_json("setup.json")["skipped"], true);
}

TEST(SetupState, DamagedFilesReadAsTheDefaultsAndOtherKeysStay) {
    TestServer server;
    const util::Json defaults = {{"completed", false}, {"completed_at", ""}, {"skipped", false}};
    // Empty text, broken JSON, and valid JSON that is not an object all give the defaults. An
    // object is laid over them: completed is taken from the file, the keys it lacks are filled in,
    // and the unknown "wizard" stays.
    const std::vector<std::pair<std::string, util::Json>> cases = {
        {"", defaults},
        {"{not json", defaults},
        {"[1, 2]", defaults},
        {"\"done\"", defaults},
        {R"({"completed": true, "wizard": "v1"})",
         {{"completed", true}, {"completed_at", ""}, {"skipped", false}, {"wizard", "v1"}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_file(server.data_path("setup.json"), text);
        EXPECT_EQ(app::load_setup_state(server.core()), expected);
    }
    // A missing file gives the same defaults as a damaged one, so callers need not check for it
    // first.
    std::filesystem::remove(server.data_path("setup.json"));
    EXPECT_EQ(app::load_setup_state(server.core()), defaults);
}

TEST_F(SetupTest, ChecklistCountsTheStepsThatAreDone) {
    // Builds the page context anew on each call, so every summary reflects the files as they are
    // at that moment.
    auto summary = [&] {
        web::Request request;
        request.set_target("/setup");
        return app::build_page_context(server_.core(), request, "setup")["setup"];
    };
    util::Json fresh = summary();
    // The xmltv step is open although the fixture seeded halvorn-real-guide.xml, so that file does
    // not count for it. The step is done once current.xml has content.
    EXPECT_EQ(fresh["checks"], util::Json::parse(R"({"playlist": false, "xmltv": false, "automation": false,
                                                     "backup": false})"));
    EXPECT_EQ(fresh["required_ready"], false);
    EXPECT_EQ(fresh["completed_steps"], 0);
    EXPECT_EQ(fresh["total_steps"], 4);
    EXPECT_EQ(fresh["state"]["completed"], false);

    // A new installation with a playlist and one snapshot has done 2 of 4.
    write_file(server_.data_path("current.m3u"), "#EXTM3U\n#EXTINF:-1,One\nhttp://one\n");
    // The snapshot is made through the page's own route, so the step counts a real backup. The
    // test stops if that fails, since the counts after it depend on it.
    ASSERT_EQ(post("/backups/create", {}).flashes.at(0).first, "success");
    util::Json partly = summary();
    EXPECT_EQ(partly["checks"], util::Json::parse(R"({"playlist": true, "xmltv": false, "automation": false,
                                                      "backup": true})"));
    // Ready although the guide and automation steps are still open, so neither is required for
    // finishing.
    EXPECT_EQ(partly["required_ready"], true);
    EXPECT_EQ(partly["completed_steps"], 2);

    // An empty file is no guide (the pages would not render with it, so the summary is asked alone).
    write_file(server_.data_path("current.xml"), "");
    EXPECT_EQ(app::setup_summary(server_.core(), true)["checks"]["xmltv"], false);
    write_file(server_.data_path("current.xml"), kGuideXml);
    // The text "yes" counts as switched on here, not just a JSON true. It completes the automation
    // step, the last of the four.
    write_file(server_.data_path("epg-automation.json"),
               R"({"epg_mode": "existing_xmltv", "enabled": "yes"})");
    EXPECT_EQ(summary()["completed_steps"], 4);
}

TEST_F(SetupTest, PagesCarryTheFormsTheChecklistAndTheGuideModes) {
    // With this playlist the first step is done and the other three are open, which gives the "1
    // of 4 done" expected below.
    write_file(server_.data_path("current.m3u"), "#EXTM3U\n#EXTINF:-1,One\nhttp://one\n");
    auto setup = browser_.get("/setup");
    ASSERT_EQ(setup.status, 200);
    const std::string& page = setup.body;
    // The form needs this encoding because it carries two file inputs. With the default one, a
    // browser would send only the file names.
    EXPECT_NE(page.find("action=\"/setup/config/save\" enctype=\"multipart/form-data\""), std::string::npos);
    // Testing is a second button in the same form, so it sends the same fields as saving, only to
    // another address.
    EXPECT_NE(page.find("formaction=\"/setup/config/test\""), std::string::npos);
    // These are the names the posts in the other tests use. Renaming an input in the page alone
    // would leave its setting unsaved.
    for (const char* name :
         {"bind_host", "bind_port", "public_base_url", "grabber_log_path", "grabber_command",
          "channels_source", "guide_source", "setup_playlist", "setup_xmltv"}) {
        EXPECT_NE(page.find(std::string("name=\"") + name + "\""), std::string::npos) << name;
    }
    EXPECT_NE(page.find("action=\"/setup/finish\""), std::string::npos);
    EXPECT_NE(page.find("action=\"/setup/skip\""), std::string::npos);
    EXPECT_NE(page.find("1 of 4 done"), std::string::npos);
    for (const char* text :
         {"Managed EPG", "Recommended. Halvorn Guide builds and maintains guide data for you.",
          "Existing XMLTV", "Use guide data you already have as a URL or file.",
          "Advanced / External Grabber", "Keep using your own grabber command or custom workflow."}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // The preselected mode is the one seeded in epg-automation.json.
    EXPECT_NE(page.find("value=\"existing_xmltv\" checked"), std::string::npos);

    auto settings = browser_.get("/settings");
    EXPECT_NE(settings.body.find("action=\"/settings/deployment/save\""), std::string::npos);
    EXPECT_NE(settings.body.find("formaction=\"/settings/deployment/test\""), std::string::npos);
    // No app-config.json exists here, so the form shows the default port.
    EXPECT_NE(settings.body.find("name=\"bind_port\" inputmode=\"numeric\" value=\"8790\""),
              std::string::npos);
}

// Two forms that each change another key of app-config.json at the same time: neither change is lost.
TEST_F(SetupTest, SimultaneousSavesOfTheSettingsFileLoseNoChange) {
    // Each thread has its own browser and session, so the two share only the server and its
    // settings file.
    TestBrowser second(server_);
    second.sign_in("admin", "password123");
    // Both saves read the file, change one key and write it back. If they overlapped without a
    // lock, the later write would restore the old value of the other key. One round may miss such
    // an overlap, so several are run, each with new values, so that a value left from the round
    // before shows up as a loss.
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        const std::string url = "http://box-" + std::to_string(round) + ":8790";
        const std::string log = server_.data_dir().string() + "/log-" + std::to_string(round);
        std::thread first([&] {
            browser_.post_form("/settings/deployment/save", {{"public_base_url", url}});
        });
        second.post_form("/setup/config/save", {{"grabber_log_path", log}});
        // The file may be read only after both saves are done. The join also has to come before
        // the end of the round, because the thread uses url by reference.
        first.join();
        const util::Json config = stored_json("app-config.json");
        EXPECT_EQ(config["public_base_url"], url);
        EXPECT_EQ(config["grabber_log_path"], log);
    }
}

}  // namespace
}  // namespace halvorn::testing
