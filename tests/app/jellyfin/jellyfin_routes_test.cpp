// The Jellyfin page and its routes through the real server, against a fake Jellyfin: saving the
// connection, testing it (HTML and JSON), the page with its checks and sync table, and the key that
// never leaves jellyfin.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/jellyfin/jellyfin_operations.hpp"
#include "fake_jellyfin.hpp"
#include "test_server.hpp"

namespace halvorn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Long enough that a page or reply holding it cannot be a coincidence.
const std::string kKey = "k3y-5ecr3t-0f-the-household-9a8b7c";

// Gives the permission bits alone, so they can be compared with 0600; the mask removes the file
// type that stat puts into the same field. A file that cannot be read throws, because returning 0
// would look like a real mode.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
    return info.st_mode & 0777;
}

// Each test gets a new fixture, and with it its own fake Jellyfin, server and browser, so stored
// settings, flashes and recorded requests do not carry over between tests.
class JellyfinRoutesTest : public ::testing::Test {
  protected:
    // The account has to exist before the browser can sign in with it. Tests that need someone who
    // is not signed in make a second browser.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }
    // Writes the file directly and bypasses the save route, so no tidying, check or backup takes
    // place. Tests use this to start from a state the route itself would not leave behind, such as
    // an address with a trailing slash.
    void store(const std::string& server_url, const std::string& api_key) {
        write_file(server_.data_path("jellyfin.json"),
                   Json{{"server_url", server_url}, {"api_key", api_key}}.dump(2));
    }
    Json stored() { return Json::parse(read_file(server_.data_path("jellyfin.json"))); }
    // Reading also uses the pending flashes up. The loops below rely on that: they post, read one
    // flash, and expect exactly one again in the next round.
    Json flashes() { return Json::parse(browser_.get("/test-flashes").body); }
    // A flash is a pair of category and message. EXPECT is used because ASSERT cannot be used in a
    // function that returns a value; the test goes on after a failure, so an empty list gives a
    // blank pair and is not indexed.
    Json single_flash() {
        auto all = flashes();
        EXPECT_EQ(all.size(), 1u) << all.dump();
        return all.empty() ? Json::array({"", ""}) : all[0];
    }
    std::vector<std::filesystem::path> backups_of_jellyfin_config() {
        std::vector<std::filesystem::path> found;
        std::error_code missing;
        // The error_code overload makes a missing backups directory an empty range instead of an
        // exception, so "no backup yet" comes out as an empty list.
        for (const auto& entry : std::filesystem::directory_iterator(server_.data_path("backups"), missing)) {
            if (entry.path().filename().string().starts_with("jellyfin-")) found.push_back(entry.path());
        }
        return found;
    }

    // The order of these members matters: the browser is built from the server, so the server must
    // be declared first, and it is then also destroyed after the browser.
    FakeJellyfin jellyfin_{kKey};
    TestServer server_;
    TestBrowser browser_{server_};
};

// Three saves in a row on one file: the first creates it, the second replaces the address but
// keeps the key, the third clears the address.
TEST_F(JellyfinRoutesTest, SaveStoresTheAddressAndKeepsTheKeyOwnerOnly) {
    auto saved = browser_.post_form(
        "/jellyfin/save", {{"server_url", "  http://jelly.home:8096/// "}, {"api_key", " " + kKey + " "}});
    EXPECT_EQ(saved.status, 302);
    EXPECT_EQ(saved.header("Location").value_or(""), "/jellyfin");
    EXPECT_EQ(
        single_flash(),
        Json::array(
            {"success", "Jellyfin connection saved. Halvorn Guide will use it for read-only diagnostics."}));
    // Spaces around both fields and the three trailing slashes are removed before storing, so
    // readers of the file get a tidy address. Comparing the whole object also shows that nothing
    // else is written.
    EXPECT_EQ(stored(), (Json{{"server_url", "http://jelly.home:8096"}, {"api_key", kKey}}));
    EXPECT_EQ(mode_of(server_.data_path("jellyfin.json")), 0600u);
    // There was no earlier file to preserve, so the first save must not leave a backup.
    EXPECT_TRUE(backups_of_jellyfin_config().empty());

    // An empty key field keeps the stored key; the previous file is backed up, owner-only as well.
    browser_.post_form("/jellyfin/save",
                       {{"server_url", "https://media.example.org/jellyfin/"}, {"api_key", "   "}});
    // Just the trailing slash goes; the path "/jellyfin" stays, because a server may be published
    // below a path.
    EXPECT_EQ(stored(), (Json{{"server_url", "https://media.example.org/jellyfin"}, {"api_key", kKey}}));
    auto backups = backups_of_jellyfin_config();
    ASSERT_EQ(backups.size(), 1u);
    // The backup holds the key too, so it needs the same restricted mode as the file it was copied
    // from.
    EXPECT_EQ(mode_of(backups[0]), 0600u);
    EXPECT_THAT(read_file(backups[0]), HasSubstr("http://jelly.home:8096"));
    flashes();

    // An empty address clears the stored one but not the key.
    browser_.post_form("/jellyfin/save", {{"server_url", ""}, {"api_key", ""}});
    EXPECT_EQ(stored(), (Json{{"server_url", ""}, {"api_key", kKey}}));
}

// The address is checked before anything is written, so a refused save leaves neither a changed
// file nor a backup.
TEST_F(JellyfinRoutesTest, SaveRefusesAnIncompleteAddressAndChangesNothing) {
    store("http://before:8096", kKey);
    // Kept as raw text, not as parsed JSON, so that even a rewrite with equal content but
    // different formatting would be noticed.
    const std::string before = read_file(server_.data_path("jellyfin.json"));
    // The list covers a missing scheme, with and without a port, a scheme that is not http or
    // https, and a scheme with no host behind it, once bare and once followed by a path.
    for (const char* address :
         {"192.168.1.20:8096", "jelly.home", "ftp://jelly.home", "http://", "http:///web"}) {
        SCOPED_TRACE(address);
        // A new key comes along each time. It must be dropped together with the bad address, so
        // one half of the form is never saved without the other.
        browser_.post_form("/jellyfin/save", {{"server_url", address}, {"api_key", "other"}});
        EXPECT_EQ(single_flash(),
                  Json::array({"error", "Jellyfin server URL must be a complete http:// or https:// URL."}));
        EXPECT_EQ(read_file(server_.data_path("jellyfin.json")), before);
    }
    EXPECT_TRUE(backups_of_jellyfin_config().empty());
}

TEST_F(JellyfinRoutesTest, SaveTightensAFileOthersCouldRead) {
    store("http://before:8096", kKey);
    // Sets mode 0644 explicitly, since the mode of a freshly written file depends on the umask of
    // whoever runs the tests.
    std::filesystem::permissions(server_.data_path("jellyfin.json"), std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write |
                                                                         std::filesystem::perms::group_read |
                                                                         std::filesystem::perms::others_read);
    browser_.post_form("/jellyfin/save", {{"server_url", "http://after:8096"}, {"api_key", ""}});
    auto backups = backups_of_jellyfin_config();
    ASSERT_EQ(backups.size(), 1u);
    // The backup must not inherit the 0644 of its source, or the old key would stay readable to
    // others after the live file had been tightened.
    EXPECT_EQ(mode_of(backups[0]), 0600u);
    EXPECT_EQ(mode_of(server_.data_path("jellyfin.json")), 0600u);
}

// The form posts to the test route, which redirects and reports through a flash. The category
// depends on the outcome, the text is the diagnostics message.
TEST_F(JellyfinRoutesTest, HtmlTestFlashesTheDiagnosticsMessageByOutcome) {
    store(jellyfin_.url(), "");
    const std::string down_url = unused_loopback_url();
    struct Case {
        const char* name;
        // A field that is left out falls back to the stored value, while one that is present
        // counts even when empty. The cases differ in exactly this.
        std::vector<std::pair<std::string, std::string>> fields;
        const char* category;
        std::string message;
    };
    // The first case sends an empty address and gets "not configured" although a working one is
    // stored. The second sends nothing, uses the stored address and has no key; being reachable is
    // enough for "success" there, even though authentication was not tried.
    const std::vector<Case> cases = {
        {"address field present but empty",
         {{"server_url", ""}, {"api_key", kKey}},
         "error",
         "Add your Jellyfin server URL and API key, then test the connection."},
        {"stored address, no key anywhere",
         {},
         "success",
         "Jellyfin is reachable. Add an API key to run authenticated diagnostics."},
        {"refused key", {{"api_key", "wrong"}}, "error", "Jellyfin rejected the API key."},
        {"good key",
         {{"api_key", kKey}},
         "success",
         "Connection successful. Halvorn Guide authenticated with Jellyfin."},
        {"down",
         {{"server_url", down_url}, {"api_key", kKey}},
         "error",
         "Could not reach Jellyfin: " + transport_failure(down_url)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = browser_.post_form("/jellyfin/test", c.fields);
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(reply.header("Location").value_or(""), "/jellyfin");
        // Reading the flash here also clears it, so the next case starts without leftovers.
        EXPECT_EQ(single_flash(), Json::array({c.category, c.message}));
    }
    // Testing stores nothing.
    EXPECT_EQ(stored()["api_key"], "");
}

// The same route answers with JSON when the request asks for it, either by the XMLHttpRequest
// header or by listing application/json in Accept, even with a lower preference than HTML.
TEST_F(JellyfinRoutesTest, JsonTestRepliesWithTheDiagnosticsButNeverTheKey) {
    store(jellyfin_.url() + "/", kKey);
    jellyfin_.add_channel("a", "One", "1");
    jellyfin_.set_program_count(12);
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"X-Requested-With", "XMLHttpRequest"}}, {{"Accept", "text/html, application/json;q=0.9"}}}) {
        // The third argument sends the form token; without it the server answers 400, as the
        // sign-in test shows.
        auto reply = browser_.post_form("/jellyfin/test", {}, true, headers);
        ASSERT_EQ(reply.status, 200);
        EXPECT_THAT(reply.header("Content-Type").value_or(""), HasSubstr("application/json"));
        EXPECT_THAT(reply.body, Not(HasSubstr(kKey)));
        // The whole object is compared, so an added field fails the test. The reply has an "ok"
        // field, and it leaves out "configured" and "product_name", which the diagnostics record
        // does contain.
        const Json expected = {
            {"ok", true},
            {"reachable", true},
            {"authenticated", true},
            {"live_tv_checked", true},
            {"server_name", "Living Room"},
            {"version", "10.11.11"},
            {"operating_system", "Debian GNU/Linux 12 (bookworm)"},
            {"live_tv_enabled", true},
            {"channel_count", 1},
            {"program_count", 12},
            {"guide_days", 7},
            {"live_tv_error", ""},
            {"message", "Connection successful. Halvorn Guide authenticated with Jellyfin."}};
        EXPECT_EQ(Json::parse(reply.body), expected);
    }
    auto refused = browser_.post_form("/jellyfin/test", {{"api_key", "wrong"}}, true,
                                      {{"X-Requested-With", "XMLHttpRequest"}});
    auto body = Json::parse(refused.body);
    // A refused key is a result of the check and not a failure of this route, so the status stays
    // 200 and a script has to look at "ok".
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(body["ok"].get<bool>());
    EXPECT_TRUE(body["reachable"].get<bool>());
    EXPECT_TRUE(body["channel_count"].is_null());
    EXPECT_EQ(body["message"], "Jellyfin rejected the API key.");
    // JSON callers show the message themselves. A flash left behind would turn up on the next page
    // as a second report.
    EXPECT_TRUE(flashes().empty());
}

// Two separate barriers: a visitor without a session is redirected, and a signed-in browser that
// posts without the form token gets a 400.
TEST_F(JellyfinRoutesTest, RoutesNeedSignInAndTheToken) {
    TestBrowser stranger(server_);
    EXPECT_EQ(stranger.get("/jellyfin").status, 302);
    auto without_token = browser_.post_form("/jellyfin/save", {{"server_url", "http://x:1"}}, false);
    EXPECT_EQ(without_token.status, 400);
    // The status alone would not show that the request was stopped early enough; the absent file
    // does.
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("jellyfin.json")));
}

TEST_F(JellyfinRoutesTest, PageShowsChecksSyncTableAndAddressesWithoutTheKey) {
    // Channel 7 matches j7 and channel 9 exists in the playlist alone, while j50 below exists in
    // Jellyfin alone. One page thus shows a found row, a missing row and an extra, and the angle
    // brackets in the extra's name test the escaping.
    write_file(server_.data_path("current.m3u"),
               "#EXTM3U\n"
               "#EXTINF:-1 tvg-id=\"news.tv\" tvg-chno=\"7\",News Seven\nhttp://streams.example/7\n"
               "#EXTINF:-1 tvg-chno=\"9\",Gone Channel\nhttp://streams.example/9\n");
    jellyfin_.add_channel("j7", "News Seven", "7");
    jellyfin_.add_channel("j50", "Shopping <Deals>", "50");
    store(jellyfin_.url() + "/web/", kKey);
    auto page = browser_.get("/jellyfin");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<body class=\"page-jellyfin\">"));
    EXPECT_THAT(page.body, HasSubstr("Connection successful. Halvorn Guide authenticated with Jellyfin."));
    EXPECT_THAT(page.body, HasSubstr("<div class=\"integration-grid\">"));
    EXPECT_THAT(page.body, HasSubstr(server_.url("/channels.m3u")));
    EXPECT_THAT(page.body, HasSubstr(server_.url("/guide.xml")));
    // The address is shown as read (the /web path of the pasted address gone), the key is not.
    EXPECT_THAT(page.body, HasSubstr("value=\"" + jellyfin_.url() + "\""));
    EXPECT_THAT(page.body, Not(HasSubstr(kKey)));
    EXPECT_THAT(page.body, HasSubstr("A key is stored"));
    // Sync rows and the Jellyfin-only channel, escaped.
    EXPECT_THAT(page.body, HasSubstr("sync-row-missing"));
    EXPECT_THAT(page.body, HasSubstr("Missing in Jellyfin"));
    EXPECT_THAT(page.body, HasSubstr("Shopping &lt;Deals&gt;"));
    EXPECT_THAT(page.body, HasSubstr("Only in Jellyfin"));
    // The reachability panel went in once, before the grid.
    const auto panel = page.body.find("id=\"jellyfinReachabilityPanel\"");
    ASSERT_NE(panel, std::string::npos);
    // Searching from one position past the first hit finds a second panel if there is one.
    EXPECT_EQ(page.body.find("id=\"jellyfinReachabilityPanel\"", panel + 1), std::string::npos);
    // If the grid were absent, find would return npos, the largest value, and this comparison
    // would pass; the earlier check that the grid is on the page is what gives it meaning.
    EXPECT_LT(panel, page.body.find("<div class=\"integration-grid\">"));
    // The length must describe the body as finally sent, panel included. A value computed before
    // the panel went in would make a browser cut the page short.
    EXPECT_EQ(page.header("Content-Length").value_or(""), std::to_string(page.body.size()));
    // The full check plus the channel list, the list leaving out images and user data.
    EXPECT_EQ(jellyfin_.requests_to("/LiveTv/Channels").size(), 2u);
    // The list request is the last one, so the diagnostics have finished before the sync
    // comparison starts.
    EXPECT_EQ(jellyfin_.requests().back().target,
              "/LiveTv/Channels?Limit=10000&EnableImages=false&EnableUserData=false");
}

// Guards against waiting on Jellyfin where it is not needed, in three steps: no connection stored,
// a working one stored while other pages are opened, and a key that is refused.
TEST_F(JellyfinRoutesTest, PageWithoutAConnectionContactsNothingAndOtherPagesNeverDo) {
    write_file(server_.data_path("current.m3u"), "#EXTM3U\n#EXTINF:-1,One\nhttp://streams.example/1\n");
    auto page = browser_.get("/jellyfin");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Add your Jellyfin server URL and API key, then test the connection."));
    EXPECT_THAT(page.body, HasSubstr("compares your 1 channels"));

    // A working address and key are stored on purpose: if one of these pages did contact Jellyfin,
    // the fake would record it.
    store(jellyfin_.url(), kKey);
    for (const char* path : {"/", "/channels", "/epg", "/settings", "/backups"}) {
        SCOPED_TRACE(path);
        auto other = browser_.get(path);
        ASSERT_EQ(other.status, 200);
        EXPECT_THAT(other.body, Not(HasSubstr("jellyfinReachabilityPanel")));
        EXPECT_THAT(other.body, Not(HasSubstr(kKey)));
    }
    // Covers the first visit to the Jellyfin page too, as the fake has been recording since the
    // test began.
    EXPECT_TRUE(jellyfin_.requests().empty());

    // A key Jellyfin refuses: the checks say so and the channel list is not asked for.
    store(jellyfin_.url(), "wrong");
    page = browser_.get("/jellyfin");
    EXPECT_THAT(page.body, HasSubstr("Jellyfin rejected the API key."));
    // Neither the count in the diagnostics nor the full list is requested, since both depend on an
    // accepted key.
    EXPECT_TRUE(jellyfin_.requests_to("/LiveTv/Channels").empty());
}

// Calls the operation as other parts of the application would, through the core's registry and not
// over HTTP.
TEST_F(JellyfinRoutesTest, SyncHealthThroughItsSlotUsesTheStoredSettingsWhenNoneAreGiven) {
    store(jellyfin_.url(), kKey);
    jellyfin_.add_channel("j1", "One", "1");
    app::PlaylistChannel one;
    one.channel = "1";
    one.name = "One";
    auto& slot = server_.core().operation(app::kBuildJellyfinSyncHealth);
    // The last argument holds the settings. An empty object makes the operation use jellyfin.json,
    // which has the good key, so channel 1 is found and, with its manual guide entry, counts as
    // healthy.
    auto health = slot({one}, Json{{"One", {{"status", "manual"}}}}, Json::object());
    EXPECT_TRUE(health["available"].get<bool>());
    EXPECT_EQ(health["healthy"], 1);
    // Settings that are passed in win over the stored ones: the stored key would have worked, so
    // the refusal can only come from the "wrong" given here.
    auto explicit_settings =
        slot({one}, Json::object(), Json{{"server_url", jellyfin_.url()}, {"api_key", "wrong"}});
    EXPECT_EQ(explicit_settings["error"], "Jellyfin rejected the API key.");
}

}  // namespace
}  // namespace halvorn::testing
