// Jellyfin reachability: the cleaned Jellyfin address, the sharing state and route, and the panel on
// the Jellyfin page.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/jellyfin/jellyfin_operations.hpp"
#include "extensions/jellyfin_reachability_integration/reachability.hpp"
#include "test_server.hpp"

namespace halvorn::testing {
namespace {

namespace reach = extensions::jellyfin_reachability_integration;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

TEST(NormalizeJellyfinUrl, CleansHttpAddressesAndLeavesOthersAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://192.168.1.20/web/#/home", "http://192.168.1.20"},
        {"  HTTP://Jelly.Home:8096/web/index.html#!/home ", "http://Jelly.Home:8096/web/index.html"},
        {"https://media.example.org/WEB///", "https://media.example.org"},
        {"https://media.example.org/jellyfin/web/", "https://media.example.org/jellyfin/web"},
        {"https://media.example.org/jellyfin/", "https://media.example.org/jellyfin"},
        {"http://host:8096/?api=1#frag", "http://host:8096?api=1"},
        {"http://host:8096/web?x=1", "http://host:8096?x=1"},
        {"192.168.1.20:8096/", "192.168.1.20:8096"},
        {"jelly.home:8096", "jelly.home:8096"},
        {"ftp://files.home/web/", "ftp://files.home/web"},
        {"http:///web/", "http:///web"},
        {"  //  ", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(reach::normalize_jellyfin_url(input), expected);
    }
}

TEST(ShareState, BaseIsTheStoredAddressElseTheSuggestionWhenSharedElseLoopback) {
    struct Case {
        const char* bind_host;
        const char* public_base_url;
        const char* lan_ip;
        bool enabled;
        const char* suggested;
        const char* base;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "", "192.168.1.20", false, "http://192.168.1.20:8790", "http://127.0.0.1:8790"},
        {" 0.0.0.0 ", "", "192.168.1.20", true, "http://192.168.1.20:8790", "http://192.168.1.20:8790"},
        {"::", "", "", true, "", ""},
        {"0.0.0.0", " http://tv.home:8790// ", "10.0.0.5", true, "http://10.0.0.5:8790",
         "http://tv.home:8790"},
        {"127.0.0.1", "http://stale:1", "", false, "", "http://stale:1"},
        {"192.168.1.20", "", "192.168.1.20", false, "http://192.168.1.20:8790", "http://127.0.0.1:8790"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bind_host) + " " + c.public_base_url);
        auto state = reach::share_state_from(c.bind_host, 8790, c.public_base_url, c.lan_ip);
        EXPECT_EQ(state.enabled, c.enabled);
        EXPECT_EQ(state.suggested, c.suggested);
        EXPECT_EQ(state.base, c.base);
    }
}

TEST(Panel, ShowsTheStateTheAddressAndTheTwoActions) {
    // The stored address holds quotes and angle brackets to show that the panel escapes it on its
    // way into the value attribute. Unescaped, the first quote would end the attribute early.
    auto shared = reach::reachability_panel_html(
        reach::share_state_from("::", 9000, "http://tv.home:9000/?a=\"<b>\"", "192.168.1.20"));
    EXPECT_THAT(shared, HasSubstr("<div id=\"jellyfinReachabilityPanel\" class=\"integration-card\">"));
    EXPECT_THAT(shared, HasSubstr("Halvorn Guide address visible to Jellyfin"));
    EXPECT_THAT(shared, HasSubstr("<strong>LAN/public sharing enabled</strong>"));
    EXPECT_THAT(shared, HasSubstr("value=\"http://tv.home:9000/?a=&quot;&lt;b&gt;&quot;\""));
    EXPECT_THAT(shared, HasSubstr("method=\"post\" action=\"/jellyfin/share\""));
    EXPECT_THAT(
        shared,
        HasSubstr("name=\"action\" value=\"enable\" class=\"mini-button\">Enable LAN / remote access<"));
    EXPECT_THAT(shared,
                HasSubstr("name=\"action\" value=\"disable\" class=\"mini-button\">Use localhost only<"));
    EXPECT_THAT(
        shared,
        HasSubstr("<p class=\"secret-note\">If Halvorn Guide is inside a VM, container, or NAT network, "
                  "Jellyfin may still need bridged networking or port forwarding to reach this address. "
                  "Changing the bind address requires a Halvorn Guide restart.</p>"));

    // Not shared: the suggestion fills the field, the placeholder takes the port of the base.
    auto local = reach::reachability_panel_html(reach::share_state_from("127.0.0.1", 8123, "", "10.1.2.3"));
    EXPECT_THAT(local, HasSubstr("<strong>Localhost-only (safe default)</strong>"));
    EXPECT_THAT(local, HasSubstr("value=\"http://10.1.2.3:8123\""));
    EXPECT_THAT(local, HasSubstr("placeholder=\"http://192.168.1.25:8123\""));
    // A wildcard bind with neither a stored nor a LAN address leaves the base empty. There is then
    // no port to take from it, so the placeholder shows 8790 although 8123 was passed in.
    auto nothing = reach::reachability_panel_html(reach::share_state_from("::", 8123, "", ""));
    EXPECT_THAT(nothing, HasSubstr("value=\"\""));
    EXPECT_THAT(nothing, HasSubstr("placeholder=\"http://192.168.1.25:8790\""));
}

// The result depends on the machine that runs the test, so only its form is checked, not a
// particular address.
TEST(DetectLanIpv4, GivesAnIpv4AddressOffLoopbackOrNothing) {
    const std::string address = reach::detect_lan_ipv4();
    if (address.empty()) GTEST_SKIP() << "this machine has no LAN address";
    in_addr parsed{};
    // inet_pton returns 1 only for a valid dotted IPv4 address; a host name, an IPv6 address or
    // text with stray spaces gives 0.
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
}

// Routes are exercised through a running test server with a signed-in browser. The LAN address
// comes from a string the fixture owns, so results do not depend on the network of the machine.
class ReachabilityRoutesTest : public ::testing::Test {
  protected:
    // The lambdas capture the shared pointer by value, and the source dereferences it on each
    // call. A test can therefore change the string while the server is running and the next lookup
    // sees the new address.
    static TestServerOptions options(std::shared_ptr<std::string> lan_ip) {
        TestServerOptions result;
        result.prepare = [lan_ip](app::AppModule& core) {
            core.runtime.fill(reach::kLanAddressSource,
                              std::make_shared<reach::LanAddressSource>(
                                  reach::LanAddressSource{[lan_ip] { return *lan_ip; }}));
        };
        return result;
    }
    // The account has to exist before the sign-in, and the requests in the tests below rely on
    // that signed-in session.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }
    // The file is read again on each call, so the checks see what the route stored on disk and not
    // settings held in memory.
    Json app_config() { return Json::parse(read_file(server_.data_path("app-config.json"))); }
    // Call this once after each post. The tests expect exactly one message every time, which holds
    // only if reading the list also empties it.
    Json single_flash() {
        auto all = Json::parse(browser_.get("/test-flashes").body);
        EXPECT_EQ(all.size(), 1u) << all.dump();
        // With no message the size check has already failed; the pair of empty strings avoids
        // indexing an empty array and lets the caller's comparison fail in an orderly way.
        return all.empty() ? Json::array({"", ""}) : all[0];
    }

    // Declaration order matters here: the server's options copy this pointer and the browser is
    // bound to the server, so each member must be constructed before the next one.
    std::shared_ptr<std::string> lan_ip_ = std::make_shared<std::string>("192.168.1.20");
    TestServer server_{options(lan_ip_)};
    TestBrowser browser_{server_};
};

// A flash is a pair of category and text, compared as a whole.
const Json kEnabledFlash = Json::array({"success",
                                        "Jellyfin-facing endpoints enabled. Restart Halvorn Guide, then "
                                        "verify Jellyfin can reach the displayed M3U "
                                        "and XMLTV URLs."});
const Json kRefusedFlash =
    Json::array({"error", "Enter a complete http:// or https:// address that Jellyfin can reach."});

TEST_F(ReachabilityRoutesTest, EnablingStoresTheBindAndBaseKeepingOtherSettings) {
    // The port is seeded as a string, the log path with spaces around it, and theme is a setting
    // the route does not deal with. Saving must turn the first into a number, trim the second and
    // carry the third through.
    write_file(
        server_.data_path("app-config.json"),
        R"({"bind_host": "127.0.0.1", "bind_port": "8790", "grabber_log_path": " /var/log/grab.log ", "theme": "dark"})");
    // No field at all: the action defaults to enabling, with the detected address.
    auto reply = browser_.post_form("/jellyfin/share", {});
    EXPECT_EQ(reply.header("Location").value_or(""), "/jellyfin");
    EXPECT_EQ(single_flash(), kEnabledFlash);
    auto config = app_config();
    EXPECT_EQ(config["bind_host"], "0.0.0.0");
    EXPECT_EQ(config["public_base_url"], "http://192.168.1.20:8790");
    EXPECT_EQ(config["bind_port"], 8790);
    EXPECT_EQ(config["grabber_log_path"], "/var/log/grab.log");
    EXPECT_EQ(config["theme"], "dark");

    // Enabling again replaces the base; a typed address wins over the detected one.
    browser_.post_form("/jellyfin/share",
                       {{"action", " ENABLE "}, {"public_base_url", " https://tv.example.org/halvorn/ "}});
    EXPECT_EQ(single_flash(), kEnabledFlash);
    // The typed address loses its outer spaces and its trailing slash but keeps its path. The
    // action was sent as ENABLE in capitals with spaces, so it is trimmed and compared without
    // regard to case.
    EXPECT_EQ(app_config()["public_base_url"], "https://tv.example.org/halvorn");
    // Passes when the backups folder is absent or empty. The existence test must come first,
    // because is_empty throws for a path that does not exist.
    EXPECT_FALSE(std::filesystem::exists(server_.data_path("backups")) &&
                 !std::filesystem::is_empty(server_.data_path("backups")));

    // The page shows the new state before the restart.
    auto page = browser_.get("/jellyfin");
    EXPECT_THAT(page.body, HasSubstr("<strong>LAN/public sharing enabled</strong>"));
    // The playlist link is the stored base plus /channels.m3u, which works only because the
    // trailing slash was removed before saving.
    EXPECT_THAT(page.body, HasSubstr("https://tv.example.org/halvorn/channels.m3u"));
}

// The first row has neither a typed nor a detected address. The others do have a LAN address, yet
// are refused: a typed value that is unusable is an error and is not replaced by the detected one.
TEST_F(ReachabilityRoutesTest, EnablingWithoutAUsableAddressWritesNothing) {
    struct Case {
        const char* name;
        const char* lan_ip;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Case> cases = {
        {"no LAN address, empty field", "", {{"action", "enable"}, {"public_base_url", "  "}}},
        {"no scheme", "192.168.1.20", {{"public_base_url", "192.168.1.20:8790"}}},
        {"other scheme", "192.168.1.20", {{"public_base_url", "ftp://192.168.1.20"}}},
        {"no host", "192.168.1.20", {{"public_base_url", "http://"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *lan_ip_ = c.lan_ip;
        browser_.post_form("/jellyfin/share", c.fields);
        EXPECT_EQ(single_flash(), kRefusedFlash);
        // No settings file exists at the start, so its absence shows that a refusal does not even
        // write defaults. It also leaves the next row with the same starting point.
        EXPECT_FALSE(std::filesystem::exists(server_.data_path("app-config.json")));
    }
}

TEST_F(ReachabilityRoutesTest, DisablingGoesBackToLoopbackWhateverWasStored) {
    write_file(server_.data_path("app-config.json"),
               R"({"bind_host": "::", "public_base_url": "http://tv.home:8790"})");
    EXPECT_THAT(browser_.get("/jellyfin").body, HasSubstr("<strong>LAN/public sharing enabled</strong>"));
    browser_.post_form("/jellyfin/share", {{"action", "Disable"}, {"public_base_url", "http://ignored:1"}});
    EXPECT_EQ(single_flash(), Json::array({"success",
                                           "Jellyfin sharing set back to localhost-only. Restart Halvorn "
                                           "Guide to apply the bind change."}));
    auto config = app_config();
    EXPECT_EQ(config["bind_host"], "127.0.0.1");
    EXPECT_EQ(config["public_base_url"], "");
    EXPECT_THAT(browser_.get("/jellyfin").body, HasSubstr("<strong>Localhost-only (safe default)</strong>"));
}

TEST_F(ReachabilityRoutesTest, EveryReaderOfTheSettingsSeesTheCleanedAddress) {
    // The key is padded and the address is one copied from the web interface, so both fields need
    // cleaning when loaded.
    const std::string stored = R"({"server_url": "http://192.168.1.20:8096/web/#/home", "api_key": " key "})";
    write_file(server_.data_path("jellyfin.json"), stored);
    auto settings = server_.core().operation(app::kLoadJellyfinConfig)();
    EXPECT_EQ(settings, (Json{{"server_url", "http://192.168.1.20:8096"}, {"api_key", "key"}}));
    // Cleaning happens on reading only; the file must keep its original bytes.
    EXPECT_EQ(read_file(server_.data_path("jellyfin.json")), stored);
    // An address without a scheme just loses its trailing slash, and a null key reads as an empty
    // string.
    write_file(server_.data_path("jellyfin.json"), R"({"server_url": "jelly.home:8096/", "api_key": null})");
    EXPECT_EQ(server_.core().operation(app::kLoadJellyfinConfig)(),
              (Json{{"server_url", "jelly.home:8096"}, {"api_key", ""}}));
    // Damaged files read as the defaults.
    write_file(server_.data_path("jellyfin.json"), "[1, 2");
    EXPECT_EQ(server_.core().operation(app::kLoadJellyfinConfig)(),
              (Json{{"server_url", ""}, {"api_key", ""}}));
}

TEST_F(ReachabilityRoutesTest, PanelGoesOnlyIntoTheJellyfinPageOnce) {
    const std::string page =
        "<html><body><h1>Jellyfin</h1><div class=\"integration-grid\">grid</div></body></html>";
    // Builds a request that carries only the endpoint name and passes the response through the
    // injector. The content type is set after html() has made the response, so each case can
    // replace it.
    auto run = [&](std::string endpoint, int status, std::string content_type, std::string body) {
        web::Request request;
        request.endpoint = std::move(endpoint);
        web::Response response = web::Response::html(std::move(body), status);
        response.headers.set("Content-Type", std::move(content_type));
        return reach::inject_jellyfin_reachability_panel(server_.core(), request, std::move(response));
    };
    auto injected = run("jellyfin_page", 200, "text/html; charset=utf-8", page);
    const auto panel = injected.body.find("<div id=\"jellyfinReachabilityPanel\"");
    // An assertion that stops the test, since the position is compared below and would mean
    // nothing if the panel were not found.
    ASSERT_NE(panel, std::string::npos);
    // The closing div tag is 6 characters and the line break 1, so a distance of 7 means the panel
    // ends directly before the grid.
    EXPECT_EQ(injected.body.find("</div>\n<div class=\"integration-grid\">"),
              injected.body.find("<div class=\"integration-grid\">") - 7);
    EXPECT_GT(injected.body.find("<div class=\"integration-grid\">"), panel);
    // The body grew by the panel, so the length header must be renewed as well, or a client would
    // cut the page short.
    EXPECT_EQ(injected.headers.value("Content-Length"), std::to_string(injected.body.size()));

    // Each row breaks one condition for the injection. In the row without an anchor the div has a
    // second class, so the exact opening tag is not in the page. The last row feeds in the page
    // produced above, so running the injector twice adds no second panel.
    const std::vector<std::tuple<const char*, std::string, int, std::string, std::string>> untouched = {
        {"another page", "settings_page", 200, "text/html; charset=utf-8", page},
        {"an error page", "jellyfin_page", 500, "text/html; charset=utf-8", page},
        {"not HTML", "jellyfin_page", 200, "application/json", page},
        {"no anchor", "jellyfin_page", 200, "text/html",
         "<html><body><div class=\"integration-grid other\"></div></body></html>"},
        {"panel already there", "jellyfin_page", 200, "text/html", injected.body},
    };
    for (const auto& [name, endpoint, status, type, body] : untouched) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(endpoint, status, type, body).body, body);
    }
}

}  // namespace
}  // namespace halvorn::testing
