// The settings page's listening address and the logs page's tails of the two logs, over real HTTP.

#include "app/pages/settings_logs_context.hpp"

#include <gtest/gtest.h>

#include <map>

#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

// The text of the settings page's listening-address entry, tags removed.
std::string listening_address_text(const std::string& page) {
    // Only text between tags is returned, and character entities stay as they are. A page without
    // the entry gives "(missing)", which no case expects, so the comparison then fails with a
    // readable value.
    const std::string open = "<dd id=\"listening-address\">";
    const auto start = page.find(open);
    if (start == std::string::npos) return "(missing)";
    const auto end = page.find("</dd>", start);
    std::string text;
    bool in_tag = false;
    for (char c : page.substr(start + open.size(), end - start - open.size())) {
        // The order of these three checks keeps both brackets out: '<' sets the flag before the
        // copy, and '>' clears it only after. For example, "<code>a</code> b" becomes "a b".
        if (c == '<') in_tag = true;
        if (!in_tag) text += c;
        if (c == '>') in_tag = false;
    }
    return text;
}

// Creates the account as well as signing in, so each caller uses it once, on a server that has no
// "admin" yet.
std::string settings_page(TestServer& server) {
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    return browser.get("/settings").body;
}

// Each case starts its own server, because the environment and the seeded app-config.json have to
// be in place before the server is built.
TEST(SettingsPageTest, ShowsTheAddressInUseAndWhereEachPartCameFrom) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> environment;
        const char* app_config;  // nullptr: no file
        std::string shown;
    };
    // Host and port are resolved separately: the environment wins over app-config.json, which wins
    // over the default, and the page names the source of each. Blanks around a host are trimmed. A
    // port that is not a number replaces the whole entry, so no host is shown either.
    const std::vector<Case> cases = {
        {"defaults", {}, nullptr, "127.0.0.1:8790 host from the default, port from the default"},
        {"stored settings",
         {},
         R"({"bind_host": "0.0.0.0", "bind_port": 8800})",
         "0.0.0.0:8800 host from app-config.json (bind_host), port from app-config.json (bind_port)"},
        // The case that misled: the stored port is not the one the server listens on.
        {"port from the environment",
         {{"HALVORN_GUIDE_PORT", "8791"}},
         R"({"bind_port": 8790})",
         "127.0.0.1:8791 host from the default, port from the environment (HALVORN_GUIDE_PORT)"},
        {"both from the environment",
         {{"HALVORN_GUIDE_HOST", " 192.168.1.20 "}, {"HALVORN_GUIDE_PORT", "9000"}},
         R"({"bind_host": "127.0.0.1"})",
         "192.168.1.20:9000 host from the environment (HALVORN_GUIDE_HOST), port from the environment "
         "(HALVORN_GUIDE_PORT)"},
        {"an empty variable does not count",
         {{"HALVORN_GUIDE_PORT", ""}},
         nullptr,
         "127.0.0.1:8790 host from the default, port from the default"},
        {"a port no server can use",
         {{"HALVORN_GUIDE_PORT", "http"}},
         nullptr,
         "Not known: the configured port is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestServerOptions options;
        options.environment = c.environment;
        // The lambda takes a copy of this pointer and not the loop variable. The pointer refers to
        // a string literal, so it stays valid however long the server keeps the options.
        const char* app_config = c.app_config;
        options.seed_data_dir = [app_config](const std::filesystem::path& dir) {
            if (app_config != nullptr) util::atomic_write_file(dir / "app-config.json", app_config);
        };
        TestServer server(std::move(options));
        EXPECT_EQ(listening_address_text(settings_page(server)), c.shown);
    }
}

TEST(SettingsPageTest, KeepsShowingTheAddressResolvedAtStartAfterTheSettingsChange) {
    TestServerOptions options;
    options.seed_data_dir = [](const std::filesystem::path& dir) {
        util::atomic_write_file(dir / "app-config.json", R"({"bind_port": 8800})");
    };
    TestServer server(std::move(options));
    // What run_server does once it has resolved the address.
    for (const auto& report : server.core().startup_reports()) report(server.core());
    // The rewrite has to come after the reports have run: the file now says 8900 while the address
    // in use is still 8800, and the page must show the latter.
    util::save_json(server.data_path("app-config.json"), {{"bind_port", 8900}});
    EXPECT_EQ(listening_address_text(settings_page(server)),
              "127.0.0.1:8800 host from the default, port from app-config.json (bind_port)");
}

// Both ends are included, and the last line gets a line end too. The expected tails below
// therefore cut one character off, since a tail carries no final line end.
std::string numbered_lines(int first, int last, std::string_view line_end = "\n") {
    std::string text;
    for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + std::string(line_end);
    return text;
}

// Checks the tail on its own, without a server. At most 200 lines are kept, CR LF becomes LF, and
// truncated is set only when something was left out.
TEST(LogTailTest, LastLinesInFileOrder) {
    TempDir dir;
    const auto path = dir.path() / "startup.log";
    struct Case {
        const char* label;
        std::string content;
        std::string text;
        std::size_t lines;
        bool truncated;
    };
    const std::string long_line(3 * 64 * 1024, 'x');  // longer than one piece read from the end
    const std::vector<Case> cases = {
        {"empty", "", "", 0, false},
        {"no final line end", "a\nb", "a\nb", 2, false},
        {"CR LF", "a\r\nb\r\n", "a\nb", 2, false},
        {"exactly the count", numbered_lines(1, 200),
         numbered_lines(1, 200).substr(0, numbered_lines(1, 200).size() - 1), 200, false},
        {"one more", numbered_lines(1, 201),
         numbered_lines(2, 201).substr(0, numbered_lines(2, 201).size() - 1), 200, true},
        {"far more", numbered_lines(1, 100000),
         numbered_lines(99801, 100000).substr(0, numbered_lines(99801, 100000).size() - 1), 200, true},
        {"long lines", "first\n" + long_line + "\nlast\n", "first\n" + long_line + "\nlast", 3, false},
        {"empty lines count", "a\n\n\nb\n", "a\n\n\nb", 4, false},
        {"invalid UTF-8", "caf\xE9\n", "caf\xEF\xBF\xBD", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        util::atomic_write_file(path, c.content);
        const app::LogTail tail = app::read_log_tail(path);
        EXPECT_TRUE(tail.exists);
        EXPECT_EQ(tail.text, c.text);
        EXPECT_EQ(tail.lines, c.lines);
        EXPECT_EQ(tail.truncated, c.truncated);
    }
    // The tail stays bounded when one line alone is larger than anything worth showing.
    util::atomic_write_file(path, "start\n" + std::string(3 * 1024 * 1024, 'y') + "\nend\n");
    const app::LogTail huge = app::read_log_tail(path);
    // The file has only three lines, yet the 3 MiB one is not shown even in part, nor is "start"
    // before it. So truncated can be true with far fewer than 200 lines.
    EXPECT_EQ(huge.text, "end");
    EXPECT_TRUE(huge.truncated);
    // A missing log is reported through exists and not by an exception, which sets it apart from
    // the empty file in the first case.
    EXPECT_FALSE(app::read_log_tail(dir.path() / "missing.log").exists);
}

TEST(LogsPageTest, ShowsTheEscapedTailOfEachLogWithItsPath) {
    TestServer server;
    // The server's own lines, plus lines that must not become markup.
    util::atomic_write_file(
        server.data_path("startup.log"),
        numbered_lines(1, 240) + "[2026-01-15 09:30:00] <script>alert(1)</script> & more\n");
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // Both addresses have to show both logs, so the same checks run on each.
    for (const char* path : {"/logs", "/diagnostics"}) {
        SCOPED_TRACE(path);
        const std::string page = browser.get(path).body;
        EXPECT_NE(page.find("<code>" + server.data_path("startup.log").string() + "</code>"),
                  std::string::npos);
        EXPECT_NE(page.find("<code>" + server.data_path("errors.log").string() + "</code>"),
                  std::string::npos);
        // This finds the first tail on the page, so the startup log has to come before any other
        // log that shows one.
        const auto tail_start = page.find("<pre class=\"log-view log-tail\">");
        // Must stop the test here, because substr with npos as its start would throw.
        ASSERT_NE(tail_start, std::string::npos);
        const std::string tail = page.substr(tail_start, page.find("</pre>", tail_start) - tail_start);
        EXPECT_EQ(tail.find("line 41\n"), std::string::npos);  // 241 lines: the first 41 are left out
        EXPECT_NE(tail.find(">line 42\nline 43\n"), std::string::npos);
        EXPECT_TRUE(tail.ends_with(
            "line 240\n[2026-01-15 09:30:00] &lt;script&gt;alert(1)&lt;/script&gt; &amp; more"))
            << tail.substr(tail.size() - 120);
        // The badge goes with a shortened tail: 241 lines were written and 200 are shown.
        EXPECT_NE(page.find("<span class=\"badge\">Last 200 lines</span>"), std::string::npos);
        EXPECT_NE(page.find("Nothing has been written to this log yet."), std::string::npos);  // errors.log
    }
}

}  // namespace
}  // namespace halvorn::testing
