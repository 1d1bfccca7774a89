// The shared page template: routes, the dashboard context and the elements other parts rely on.

#include <gtest/gtest.h>

#include "app/guide/automation_state.hpp"
#include "app/pages/pages.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

// Starts each test with an account and a browser already signed in to it. No playlist is written,
// so a test that wants "/" to answer with the dashboard has to create one first.
class PagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }
    TestServer server_;
    // Built from server_, so it must stay declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    TestBrowser browser_{server_};
};

TEST_F(PagesTest, FreshInstallationGoesToSetupUntilThereIsAPlaylistOrSetupState) {
    auto fresh = browser_.get("/");
    EXPECT_EQ(fresh.status, 302);
    EXPECT_EQ(fresh.header("Location").value_or(""), "/setup");

    // An empty object is enough, and so is a playlist with just its header line further down.
    util::atomic_write_file(server_.data_path("setup.json"), "{}");
    EXPECT_EQ(browser_.get("/").status, 200);
    // Removing the setup state again shows that the playlist alone also stops the redirect.
    std::filesystem::remove(server_.data_path("setup.json"));
    util::atomic_write_file(server_.data_path("current.m3u"), "#EXTM3U\n");
    auto dashboard = browser_.get("/");
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_NE(dashboard.body.find("<h1>Dashboard</h1>"), std::string::npos);
}

TEST_F(PagesTest, EveryPageRendersTheShellWithItsNavigation) {
    // Without a playlist "/" would answer 302 to the setup page and fail the status check in the
    // loop.
    util::atomic_write_file(server_.data_path("current.m3u"), "#EXTM3U\n");
    // Pairs a path with the page name expected in the body class. The two are not always alike:
    // "/" gives page-dashboard, and /diagnostics shares page-logs with /logs.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"/", "dashboard"},        {"/channels", "channels"},
        {"/epg", "epg"},           {"/automation", "automation"},
        {"/logs", "logs"},         {"/diagnostics", "logs"},
        {"/backups", "backups"},   {"/setup", "setup"},
        {"/settings", "settings"},
    };
    for (const auto& [path, active_page] : pages) {
        SCOPED_TRACE(path);
        auto page = browser_.get(path);
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("class=\"app-nav\""), std::string::npos);
        EXPECT_NE(page.body.find("<body class=\"page-" + active_page + "\">"), std::string::npos);
        // Qualifying pages carry the browser helper and the watcher.
        EXPECT_NE(page.body.find("id=\"halvorn-csrf-helper\""), std::string::npos);
    }
    auto settings = browser_.get("/settings");
    EXPECT_NE(settings.body.find("<div id=\"account-security\""), std::string::npos);
    EXPECT_NE(settings.body.find("action=\"/settings/account/save\""), std::string::npos);
}

TEST_F(PagesTest, FlashMessagesShowOnceByCategory) {
    util::atomic_write_file(server_.data_path("current.m3u"), "#EXTM3U\n");
    // The wrong current password is deliberate: the refused save leaves an error message for the
    // next page. The response to the post itself is not looked at.
    browser_.post_form("/settings/account/save", {{"username", "admin"}, {"current_password", "wrong"}});
    auto shown = browser_.get("/settings");
    EXPECT_NE(shown.body.find(
                  "<div class=\"flash flash-error\" role=\"status\">Current password is incorrect.</div>"),
              std::string::npos);
    // The first view used the message up, so a second request for the same page must not show it
    // again.
    auto again = browser_.get("/settings");
    EXPECT_EQ(again.body.find("Current password is incorrect."), std::string::npos);
}

TEST_F(PagesTest, DashboardShowsThePublishedAddresses) {
    util::atomic_write_file(server_.data_path("current.m3u"), "#EXTM3U\n");
    auto page = browser_.get("/");
    EXPECT_NE(page.body.find(server_.url("/channels.m3u")), std::string::npos);
    EXPECT_NE(page.body.find(server_.url("/guide.xml")), std::string::npos);
    util::atomic_write_file(server_.data_path("app-config.json"),
                            R"({"public_base_url": "http://tv.home:8790/"})");
    page = browser_.get("/");
    EXPECT_NE(page.body.find("http://tv.home:8790/channels.m3u"), std::string::npos);
}

TEST_F(PagesTest, AutomationPageShowsSettingsJobAndHistory) {
    util::atomic_write_file(server_.data_path("current.m3u"), "#EXTM3U\n");
    // The values differ from one another in kind so that each can be found in the form: a flag as
    // a checked box, a number as value="90", and a command with spaces that must come through
    // whole.
    util::save_json(server_.data_path("epg-automation.json"),
                    {{"enabled", true}, {"interval_minutes", 90}, {"grabber_command", "tv_grab_x --days 3"}});
    // The run lasts from 14:00:00 to 14:01:05, which is 65 seconds and is expected in the history
    // table as "1m 5s". Passing both times keeps that text independent of the clock.
    app::append_job_history(server_.core(), "Manual Refresh", true, "Guide built: 3 channels",
                            {{"channels", 3}}, std::string("2025-01-31T14:00:00"),
                            std::string("2025-01-31T14:01:05"));
    auto page = browser_.get("/automation");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/epg/automation/save\""), std::string::npos);
    EXPECT_NE(page.body.find("name=\"enabled\" checked"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"90\""), std::string::npos);
    EXPECT_NE(page.body.find("value=\"tv_grab_x --days 3\""), std::string::npos);
    EXPECT_NE(page.body.find("<td>Manual Refresh</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>1m 5s</td>"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/epg/build\""), std::string::npos);
    EXPECT_NE(page.body.find(server_.url("/guide.xml")), std::string::npos);
    EXPECT_NE(page.body.find("/epg/job-status"), std::string::npos);
}

TEST_F(PagesTest, DashboardMarksDuplicateNumbers) {
    // A and B share number 5 and C has none, which separates a repeated number from a missing one.
    util::atomic_write_file(
        server_.data_path("current.m3u"),
        "#EXTM3U\n#EXTINF:-1 tvg-chno=\"5\",A\nhttp://a\n#EXTINF:-1 tvg-chno=\"5\",B\nhttp://b\n"
        "#EXTINF:-1,C\nhttp://c\n");
    auto page = browser_.get("/");
    EXPECT_NE(page.body.find("Some channel numbers are used more than once."), std::string::npos);
    web::Request request;
    request.set_target("/");
    auto context = app::build_page_context(server_.core(), request, "dashboard");
    // The number is listed once although two channels use it, and as the string "5", not as an
    // integer. C adds no entry for its missing number.
    EXPECT_EQ(context["duplicate_numbers"], util::Json::array({"5"}));
}

// Uses a bare server instead of the PagesTest fixture, because that one creates an account and the
// identity source would then not be "unconfigured". The request goes straight to the context
// builder, so the redirect to setup plays no part.
TEST(PageContext, DefaultsWithoutPlaylistAndJellyfinRecords) {
    TestServer server;
    web::Request request;
    request.set_target("/");
    auto context = app::build_page_context(server.core(), request, "dashboard");
    EXPECT_EQ(context["app_version"], "1.0.0");
    EXPECT_EQ(context["data_dir"], server.data_dir().string());
    EXPECT_EQ(context["auth_identity"]["source"], "unconfigured");
    EXPECT_EQ(context["jellyfin_status"]["configured"], false);
    // An unknown channel count is null rather than 0, while the sync total below is a real 0 and
    // its rows an empty array. Code that reads the context has to keep the two apart.
    EXPECT_TRUE(context["jellyfin_status"]["channel_count"].is_null());
    EXPECT_EQ(context["jellyfin_sync"]["total"], 0);
    EXPECT_EQ(context["jellyfin_sync"]["rows"], util::Json::array());
}

}  // namespace
}  // namespace halvorn::testing
