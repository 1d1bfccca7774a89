// Host and port resolution, the start-up log, the hand-over to a running instance and the desktop
// run-time helpers.

#include <gtest/gtest.h>

#include <regex>

#include "app/core/desktop.hpp"
#include "app/core/serve.hpp"
#include "app/guide/automation.hpp"
#include "bootstrap/bootstrap.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

// Checks address resolution, the port probes and run_server against real sockets on the loopback
// interface. TestServer plays the instance that is already running and FixedReplyServer a program
// that merely occupies a port. The StartUp tests go through attempt_start, which builds a core in
// a temporary directory, runs it on a given port and packs the outcome or failure text, the
// start-up log and a worker flag into a StartAttempt. Messages are compared word for word, so
// rewording one in the program means changing it here too.
util::Json config_with_port(util::Json port) {
    return util::Json{{"bind_host", "127.0.0.1"}, {"bind_port", std::move(port)}};
}

// The environment wins over the configuration, and blanks around a value are dropped: " 8792 "
// beats the configured 9000 and gives 8792. A variable set to an empty string counts as unset, so
// an empty HALVORN_GUIDE_PORT leaves 9000 in force.
TEST(ListenAddress, PortAndHostResolution) {
    struct Case {
        std::map<std::string, std::string> environment;
        util::Json config;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {{}, config_with_port(8790), "127.0.0.1", 8790},
        {{{"HALVORN_GUIDE_PORT", "8791"}}, config_with_port(9000), "127.0.0.1", 8791},
        {{{"HALVORN_GUIDE_PORT", " 8792 "}}, config_with_port(9000), "127.0.0.1", 8792},
        {{{"HALVORN_GUIDE_PORT", ""}}, config_with_port(9000), "127.0.0.1", 9000},
        {{{"HALVORN_GUIDE_HOST", ""}},
         util::Json{{"bind_host", " 0.0.0.0 "}, {"bind_port", 8790}},
         "0.0.0.0",
         8790},
        {{{"HALVORN_GUIDE_HOST", "  192.168.1.5 "}}, config_with_port(8790), "192.168.1.5", 8790},
    };
    for (const auto& test_case : cases) {
        auto address =
            app::resolve_listen_address(platform::Environment(test_case.environment), test_case.config);
        EXPECT_EQ(address.host, test_case.host);
        EXPECT_EQ(address.port, test_case.port);
    }
}

// Two different refusals: text that is not an integer is quoted back, as with '80.5', while an
// integer outside the range appears as a bare number, as with 0 or 65536. The configured 8790 is
// valid, yet a bad variable must not fall back to it.
TEST(ListenAddress, InvalidPortsFailWithTheExactMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "Invalid Halvorn Guide port: 'abc'. HALVORN_GUIDE_PORT must be an integer from 1 to 65535."},
        {"80.5",
         "Invalid Halvorn Guide port: '80.5'. HALVORN_GUIDE_PORT must be an integer from 1 to 65535."},
        {"0", "Invalid Halvorn Guide port: 0. Port must be between 1 and 65535."},
        {"65536", "Invalid Halvorn Guide port: 65536. Port must be between 1 and 65535."},
        {"-1", "Invalid Halvorn Guide port: -1. Port must be between 1 and 65535."},
    };
    for (const auto& [port, message] : cases) {
        SCOPED_TRACE(port);
        try {
            app::resolve_listen_address(platform::Environment({{"HALVORN_GUIDE_PORT", port}}),
                                        config_with_port(8790));
            // Reached only if nothing was thrown; without it a port accepted by mistake would let
            // the test pass in silence.
            ADD_FAILURE() << "no failure";
        } catch (const app::StartupError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(DesktopRuntime, BrowserAddressForTheListeningHost) {
    EXPECT_EQ(app::browser_url_for_runtime("0.0.0.0", 8790), "http://127.0.0.1:8790");
    EXPECT_EQ(app::browser_url_for_runtime("::", 8790), "http://127.0.0.1:8790");
    EXPECT_EQ(app::browser_url_for_runtime("::1", 8790), "http://[::1]:8790");
    EXPECT_EQ(app::browser_url_for_runtime("[::1]", 8790), "http://[::1]:8790");
    EXPECT_EQ(app::browser_url_for_runtime("192.168.1.5", 8791), "http://192.168.1.5:8791");
}

// No account is created and nobody signs in here, so the reply has to be public. The whole body is
// compared, which makes an additional key a failure as well.
TEST(DesktopRuntime, HealthReplyIsPublicAndMinimal) {
    TestServer server;
    TestBrowser browser(server);
    auto reply = browser.get("/healthz");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(util::Json::parse(reply.body),
              util::Json::parse(R"({"service": "Halvorn Guide", "version": "1.0.0", "status": "ok"})"));
}

TEST(DesktopRuntime, RunningInstanceIsRecognisedAndForeignProgramsAreNot) {
    TestServer server;
    EXPECT_TRUE(app::existing_halvorn_guide_is_running("127.0.0.1", server.port(), "1.0.0"));
    EXPECT_TRUE(app::existing_halvorn_guide_is_running("localhost", server.port(), "1.0.0"));

    FixedReplyServer foreign(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
        "{\"service\": \"Something Else\", \"status\": \"ok\"}");
    EXPECT_FALSE(app::existing_halvorn_guide_is_running("127.0.0.1", foreign.port(), "1.0.0"));
    // The listener holds the port on loopback, and the probe has to report it as taken for the
    // wildcard address too.
    EXPECT_FALSE(app::port_is_available("127.0.0.1", foreign.port()));
    EXPECT_FALSE(app::port_is_available("0.0.0.0", foreign.port()));
}

// The .invalid top-level domain is reserved and does not resolve. The probe answers "available"
// for such a host, so a true result does not prove that listening there will work.
TEST(DesktopRuntime, PortProbeTreatsUnresolvableHostsAsAvailable) {
    EXPECT_TRUE(app::port_is_available("no-such-host.invalid", 8790));
    TestServer server;
    EXPECT_FALSE(app::port_is_available("127.0.0.1", server.port()));
}

// Runs the core's run_server on the given port in a fresh data directory and returns how it ended.
struct StartAttempt {
    // Empty when run_server threw a StartupError; the text of that error is then in failure.
    std::optional<app::ServeOutcome> outcome;
    std::string failure;
    std::string startup_log;
    bool automation_worker_started = false;
};

// The server is stopped as soon as it listens, so a successful start returns instead of blocking
// the test. Only StartupError becomes a result; another exception leaves the function and fails
// the calling test.
StartAttempt attempt_start(int port, std::map<std::string, std::string> environment = {},
                           bool packaged = false) {
    TempDir data_dir;
    // The directory and port are assigned after the caller's map came in and so override it, while
    // try_emplace below keeps a HALVORN_NO_BROWSER value the caller chose.
    environment["HALVORN_DATA_DIR"] = data_dir.path().string();
    environment["HALVORN_GUIDE_PORT"] = std::to_string(port);
    environment.try_emplace("HALVORN_NO_BROWSER", "1");
    app::CoreOptions options;
    options.environment = platform::Environment(environment);
    options.packaged_build = packaged;
    options.app_dir = data_dir.path();
    options.resource_dir = std::filesystem::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
    auto core = bootstrap::build_application(std::move(options));
    StartAttempt attempt;
    // A function that merely sets a flag is registered under the automation worker's name, so the
    // test can tell whether start-up got as far as starting workers.
    core->set_background_worker(app::kAutomationWorkerName,
                                [&attempt] { attempt.automation_worker_started = true; });
    try {
        attempt.outcome =
            app::run_server(*core, {.on_listening = [](web::Server& started) { started.stop(); }});
    } catch (const app::StartupError& error) {
        attempt.failure = error.what();
    }
    // Read before data_dir goes out of scope and after run_server has ended, on the failure path
    // as well. A missing log becomes an empty string.
    attempt.startup_log = util::read_file_if_exists(data_dir.path() / "startup.log").value_or("");
    return attempt;
}

TEST(StartUp, SecondStartHandsOverToTheRunningInstance) {
    TestServer running;
    auto attempt = attempt_start(running.port());
    ASSERT_TRUE(attempt.outcome) << attempt.failure;
    EXPECT_EQ(*attempt.outcome, app::ServeOutcome::kHandedOver);
    EXPECT_NE(attempt.startup_log.find("Halvorn Guide is already running on port " +
                                       std::to_string(running.port()) + "; reopening the browser."),
              std::string::npos);
    // A hand-over has to end before the serving stage: no "Serving with" line and no background
    // worker, which would otherwise work beside the running instance.
    EXPECT_EQ(attempt.startup_log.find("Serving with"), std::string::npos);
    EXPECT_FALSE(attempt.automation_worker_started);
}

// The 404 reply shows that something listens on the port without being a Halvorn Guide, so
// start-up must fail rather than hand over.
TEST(StartUp, ForeignProgramOnThePortFailsStartUp) {
    FixedReplyServer foreign("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto attempt = attempt_start(foreign.port());
    EXPECT_FALSE(attempt.outcome);
    const std::string message = "Port " + std::to_string(foreign.port()) +
                                " is already in use by another application. Close that application or set a "
                                "different port with HALVORN_GUIDE_PORT.";
    EXPECT_EQ(attempt.failure, message);
    EXPECT_NE(attempt.startup_log.find("] ERROR: " + message + "\n"), std::string::npos);
}

TEST(StartUp, StartupLogLinesInOrder) {
    // A free port: bind one and release it.
    int port = 0;
    {
        // The inner block destroys the probe before the attempt starts; were it still running, the
        // attempt would find it and hand over.
        TestServer probe;
        port = probe.port();
    }
    auto attempt = attempt_start(port, {}, true);
    ASSERT_TRUE(attempt.outcome) << attempt.failure;
    EXPECT_EQ(*attempt.outcome, app::ServeOutcome::kStopped);
    EXPECT_TRUE(attempt.automation_worker_started);
    std::vector<std::string> messages;
    std::istringstream lines(attempt.startup_log);
    for (std::string line; std::getline(lines, line);) {
        // The assertion also guards the substr below, since a matching line has at least 22
        // characters.
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] .*)"))) << line;
        // The prefix takes 22 characters: two brackets, 19 for the date and time, and one space.
        messages.push_back(line.substr(22));
    }
    // Further lines may follow, but with fewer than seven the indexing below would run past the
    // end.
    ASSERT_GE(messages.size(), 7u);
    EXPECT_EQ(messages[0], "Halvorn Guide v1.0.0");
    EXPECT_TRUE(messages[1].starts_with("Application directory: "));
    EXPECT_TRUE(messages[2].starts_with("Data directory: "));
    EXPECT_EQ(messages[3], "Authentication source: Not configured");
    EXPECT_EQ(messages[4], "Packaged authentication policy: local auth.json only");
    EXPECT_EQ(messages[5], "Listening on http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(messages[6].starts_with("Serving with"));
}

}  // namespace
}  // namespace halvorn::testing
