// Guide automation settings, status, health, the job slot, history and the grabber log tail.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>
#include <thread>

#include "app/guide/automation.hpp"
#include "app/guide/automation_state.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

using util::Json;

// Checks normalisation twice: directly on a merged config, then through a settings file on disk,
// where unknown keys and a file of the wrong shape also matter.
TEST(AutomationSettings, NormalisedOnRead) {
    // `stored` holds just the fields laid over the defaults, and `key` names the one field that is
    // compared afterwards.
    struct Case {
        Json stored;
        const char* key;
        Json expected;
    };
    // Numbers are read leniently, then clamped: " 90 " is trimmed to 90, 120.9 is cut to 120 and 5
    // is raised to the minimum of 15, while "abc" and null fall back to the default 360. Switches
    // go by truthiness, not by meaning: the text "false" is not empty and so counts as true,
    // whereas "", an empty array and 0 count as false.
    const std::vector<Case> cases = {
        {{{"interval_minutes", 5}}, "interval_minutes", 15},
        {{{"interval_minutes", "abc"}}, "interval_minutes", 360},
        {{{"interval_minutes", " 90 "}}, "interval_minutes", 90},
        {{{"interval_minutes", 120.9}}, "interval_minutes", 120},
        {{{"interval_minutes", nullptr}}, "interval_minutes", 360},
        {{{"grabber_timeout_minutes", 500}}, "grabber_timeout_minutes", 120},
        {{{"grabber_timeout_minutes", 0}}, "grabber_timeout_minutes", 1},
        {{{"grabber_timeout_minutes", true}}, "grabber_timeout_minutes", 1},
        {{{"enabled", "false"}}, "enabled", true},
        {{{"enabled", ""}}, "enabled", false},
        {{{"enabled", Json::array()}}, "enabled", false},
        {{{"enabled", 0}}, "enabled", false},
        {{{"run_grabber", 2}}, "run_grabber", true},
    };
    for (const auto& test_case : cases) {
        // Starting from the defaults gives the normaliser a complete config, so one bad field is
        // tested with good values around it.
        Json merged = app::default_automation_config();
        for (auto& [key, value] : test_case.stored.items()) merged[key] = value;
        auto config = app::normalize_automation_config(merged);
        EXPECT_EQ(config[test_case.key], test_case.expected) << test_case.stored.dump();
    }
    TestServer server;
    // The unknown key `custom` must survive the read; normalising corrects the known fields and
    // does not drop the others.
    util::atomic_write_file(server.data_path("epg-automation.json"),
                            R"({"interval_minutes": 5, "custom": "kept"})");
    // The core reading; the guide modes add `epg_mode` on top of it.
    auto loaded = app::load_automation_config_core(server.core());
    EXPECT_EQ(loaded["interval_minutes"], 15);
    EXPECT_EQ(loaded["custom"], "kept");
    // Valid JSON that is not an object cannot be laid over the defaults, so the reading must equal
    // the plain defaults.
    util::atomic_write_file(server.data_path("epg-automation.json"), "[1, 2]");
    EXPECT_EQ(app::load_automation_config_core(server.core()), app::default_automation_config());
}

// Stored numbers beyond any sane range saturate; none wraps around to a small or negative value.
TEST(AutomationSettings, WholeNumbersSaturateAtTheEnds) {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    // An empty `expected` means the value is not a number, which callers can tell apart from a
    // real 0.
    struct Case {
        const char* stored;  // JSON text
        std::optional<long long> expected;
    };
    // The rows cover signed, unsigned, floating-point and text input on both sides of the 64-bit
    // limits. 9.2233720368547748e18 is the largest double below 2^63, so it must convert exactly
    // to 9223372036854774784 and not saturate. The zero-padded -12 shows that digit count alone
    // cannot decide overflow. "-0.9" is cut towards zero, and "12x" is rejected whole instead of
    // being read as 12.
    const Case cases[] = {
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"18446744073709551615", kMax},
        {"-9223372036854775808", kMin},
        {"99999999999999999999", kMax},  // past 64 bits: a JSON float
        {"-99999999999999999999", kMin},
        {"1e300", kMax},
        {"-1e300", kMin},
        {"9.2233720368547748e18", 9223372036854774784LL},
        {"\"9223372036854775807\"", kMax},
        {"\"9223372036854775808\"", kMax},
        {"\"99999999999999999999999999999999\"", kMax},
        {"\"-9223372036854775808\"", kMin},
        {"\"-9223372036854775809\"", kMin},
        {"\" -00000000000000000000000012 \"", -12},
        {"\"1000000000000000000\"", 1000000000000000000LL},
        {"-0.9", 0},
        {"\"12x\"", std::nullopt},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(app::json_whole_number(Json::parse(test_case.stored)), test_case.expected)
            << test_case.stored;
    }
}

TEST(AutomationSettings, IntervalAndTimeoutStayInTheirRanges) {
    // Each file sets one field, so the other expected column also proves that a missing field gets
    // its default: 360 for the interval, 20 for the timeout.
    struct Case {
        const char* file;
        long long interval;
        long long timeout;
    };
    // Values beyond the range must land on the nearer end, so a huge negative interval gives 15
    // and a huge negative timeout gives 1. 5256000 passes unchanged, which means the upper limit
    // may not be lowered beneath it.
    const Case cases[] = {
        {R"({"interval_minutes": 99999999999999999999})", app::kMaxIntervalMinutes, 20},
        {R"({"interval_minutes": 1000000000000000000})", app::kMaxIntervalMinutes, 20},
        {R"({"interval_minutes": 18446744073709551615})", app::kMaxIntervalMinutes, 20},
        {R"({"interval_minutes": 153722868})", app::kMaxIntervalMinutes, 20},
        {R"({"interval_minutes": "99999999999999999999"})", app::kMaxIntervalMinutes, 20},
        {R"({"interval_minutes": -99999999999999999999})", 15, 20},
        {R"({"interval_minutes": 5256000})", 5256000, 20},
        {R"({"grabber_timeout_minutes": 18446744073709551615})", 360, 120},
        {R"({"grabber_timeout_minutes": "-99999999999999999999"})", 360, 1},
    };
    TestServer server;
    for (const auto& test_case : cases) {
        util::atomic_write_file(server.data_path("epg-automation.json"), test_case.file);
        auto config = server.core().operation(app::kLoadAutomationConfig)();
        EXPECT_EQ(config["interval_minutes"], test_case.interval) << test_case.file;
        EXPECT_EQ(config["grabber_timeout_minutes"], test_case.timeout) << test_case.file;
    }
}

// The scheduler and the health summary read huge intervals and far-off last successes from the
// real files without overflowing: a refresh an hour ago with a "never" interval is not due, one
// before 1678 is, one after 2262 is not.
TEST(AutomationSettings, HugeStoredValuesGiveASaneSchedule) {
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // One fixed instant serves every scheduler call, so the due decisions do not depend on how
    // long the test takes. The health summary is given no time, which is why its seconds are
    // compared with a tolerance.
    const auto now = std::chrono::system_clock::now();
    const std::string hour_ago = util::local_iso_datetime(now - std::chrono::hours(1));
    // Replaces the whole status file, so nothing from an earlier case carries over to the next.
    auto status_with = [&](const std::string& last_success) {
        util::save_json(server.data_path("epg-automation-status.json"),
                        {{"last_success", last_success}, {"channels", 3}});
    };
    const long long max_seconds = app::kMaxIntervalMinutes * 60;

    // The form stores what it was given; reading it back clamps.
    browser.post_form("/epg/automation/save",
                      {{"enabled", "on"}, {"interval_minutes", "99999999999999999999"}});
    status_with(hour_ago);
    EXPECT_FALSE(app::run_scheduler_round(server.core(), now));
    // The intervals are spliced into the file as raw JSON text because some do not fit any C++
    // integer type. The last one carries its own quotes and so arrives as a string.
    for (const char* interval : {"99999999999999999999", "1000000000000000000", "18446744073709551615",
                                 "153722868", "\"99999999999999999999\""}) {
        util::atomic_write_file(server.data_path("epg-automation.json"),
                                std::string(R"({"enabled": true, "interval_minutes": )") + interval + "}");
        EXPECT_FALSE(app::run_scheduler_round(server.core(), now)) << interval;
        const auto health = app::epg_health_summary(server.core());
        EXPECT_EQ(health["interval_minutes"], app::kMaxIntervalMinutes) << interval;
        // The last success was an hour ago, so 3600 seconds of the longest interval are already
        // used up. The 5 seconds allow for rounding of the stored time and for the test's own
        // running time.
        EXPECT_NEAR(health["next_refresh_seconds"].get<double>(), max_seconds - 3600, 5) << interval;
    }

    // A short interval of 60 minutes from here on, so that the last success alone decides whether
    // a refresh is due.
    util::save_json(server.data_path("epg-automation.json"), {{"enabled", true}, {"interval_minutes", 60}});
    struct Case {
        const char* last_success;
        bool due;
    };
    // A signed 64-bit count of nanoseconds from 1970 reaches from September 1677 to April 2262.
    // Two dates sit right at those ends and the others lie far outside, so a careless conversion
    // would wrap and turn the answer round. "0000-01-01" also shows that a date without a time is
    // accepted.
    for (const Case& test_case : {Case{"1600-01-01T00:00:00", true}, Case{"0000-01-01", true},
                                  Case{"1677-09-21T00:12:43", true}, Case{"2262-04-12T00:00:00", false},
                                  Case{"2999-01-01T00:00:00", false}, Case{"9999-12-31T23:59:59", false}}) {
        status_with(test_case.last_success);
        // Asks for the decision directly instead of running a scheduler round, because some of
        // these cases are due and this test must not start a refresh.
        EXPECT_EQ(app::scheduled_refresh_due(server.core().operation(app::kLoadAutomationConfig)(),
                                             app::load_automation_status(server.core()), now),
                  test_case.due)
            << test_case.last_success;
        const auto health = app::epg_health_summary(server.core());
        const long long remaining = health["next_refresh_seconds"].get<long long>();
        if (test_case.due) {
            // An overdue refresh reports 0 seconds, not a negative number, however old the last
            // success is.
            EXPECT_EQ(remaining, 0) << test_case.last_success;
        } else {
            // Until the latest readable time plus the interval: at most a few centuries.
            EXPECT_GT(remaining, 60 * 60) << test_case.last_success;
            // The bound is about 200 years in seconds. Without a cap on the date, the year 2999
            // would give well over 900 years and fail here.
            EXPECT_LT(remaining, 200LL * 366 * 24 * 3600) << test_case.last_success;
        }
    }
    // No refresh was started by any of these rounds.
    EXPECT_TRUE(app::load_job_history(server.core()).empty());
}

TEST(AutomationStatus, RecordsSuccessFailureAndGrabberResults) {
    TestServer server;
    auto& core = server.core();
    // The grabber result is nested here and has no message, so exit code 0 must yield the standard
    // success text.
    app::record_automation_status(core, true, "Guide built.",
                                  {{"channels", 10},
                                   {"programmes", 500},
                                   {"channels_without_programmes", 1},
                                   {"grabber_result", {{"ran", true}, {"exit_code", 0}}}});
    auto status = app::load_automation_status(core);
    EXPECT_EQ(status["last_message"], "Guide built.");
    EXPECT_EQ(status["channels"], 10);
    EXPECT_EQ(status["grabber_last_exit_code"], 0);
    EXPECT_EQ(status["grabber_last_message"], "EPG grabber completed successfully.");
    EXPECT_EQ(status["last_error"], "");
    // Both fields must come from a single reading of the clock, otherwise they could differ by a
    // second.
    EXPECT_EQ(status["last_success"], status["last_attempt"]);

    app::record_automation_status(core, false, "Source download failed.");
    status = app::load_automation_status(core);
    EXPECT_EQ(status["last_error"], "Source download failed.");
    EXPECT_EQ(status["channels"], 10);  // counts are kept on failure

    // A grabber test result (the result itself has `ran`) clears the counts it does not carry.
    app::record_automation_status(core, true, "Grabber ran.",
                                  {{"ran", true}, {"exit_code", 3}, {"message", "done"}});
    status = app::load_automation_status(core);
    EXPECT_TRUE(status["channels"].is_null());
    // The outcome flag and the exit code are independent: the record is a success although the
    // grabber returned 3. A message in the result replaces the standard text.
    EXPECT_EQ(status["grabber_last_exit_code"], 3);
    EXPECT_EQ(status["grabber_last_message"], "done");
}

// Eight threads make 160 writes to the same status file. Which record ends up last is left open;
// what counts is that the file is not a mixture of two writes.
TEST(AutomationStatus, ConcurrentRecordsLeaveOneWholeFile) {
    TestServer server;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // `i` is copied because the loop changes it while the threads run. The server is captured
        // by reference, which holds because every thread is joined before it goes out of scope.
        writers.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j)
                app::record_automation_status(server.core(), true, "run " + std::to_string(i));
        });
    }
    for (auto& writer : writers) writer.join();
    auto text = util::read_file(server.data_path("epg-automation-status.json"));
    // Parsing with exceptions off turns a torn file into a discarded value, so it shows up as a
    // failed check and not as an exception.
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
}

TEST(GuideHealth, StateAndNextRefresh) {
    TestServer server;
    auto& core = server.core();
    // With no files written yet, the state is unknown and nothing is scheduled, since automation
    // is not enabled.
    EXPECT_EQ(app::epg_health_summary(core)["state"], "UNKNOWN");
    EXPECT_EQ(app::epg_health_summary(core)["next_refresh_text"], "Not scheduled");

    const auto half_hour_ago =
        util::local_iso_datetime(std::chrono::system_clock::now() - std::chrono::minutes(30));
    util::save_json(server.data_path("epg-automation.json"), {{"enabled", true}, {"interval_minutes", 360}});
    // Both cases have 40 channels: 2 without programmes is 5% and still healthy, 3 is 7.5% and
    // gives a warning. The limit therefore lies between those two shares.
    for (auto [missing, state] : std::vector<std::pair<int, std::string>>{{2, "HEALTHY"}, {3, "WARNING"}}) {
        util::save_json(
            server.data_path("epg-automation-status.json"),
            {{"last_success", half_hour_ago}, {"channels", 40}, {"channels_without_programmes", missing}});
        auto health = app::epg_health_summary(core);
        EXPECT_EQ(health["state"], state);
        // 360 minutes less the 30 already passed leaves 5h 30m. The text drops to 5h 29m as soon
        // as a second has gone by, so both are accepted.
        EXPECT_TRUE(health["next_refresh_text"] == "5h 30m" || health["next_refresh_text"] == "5h 29m")
            << health["next_refresh_text"];
        EXPECT_NEAR(health["next_refresh_seconds"].get<double>(), 5.5 * 3600, 5);
        EXPECT_EQ(health["automation_enabled"], true);
    }
    // Automation stays enabled from the settings saved above, but a last success that cannot be
    // read gives no time to count from. The text then says only "Scheduled" and the seconds are
    // null, not 0, which would mean due now.
    util::save_json(server.data_path("epg-automation-status.json"),
                    {{"last_success", "yesterday"}, {"channels", 1}});
    auto health = app::epg_health_summary(core);
    EXPECT_EQ(health["next_refresh_text"], "Scheduled");
    EXPECT_TRUE(health["next_refresh_seconds"].is_null());
}

TEST(JobSlot, OneJobAtATimeWithStages) {
    app::JobSlot slot;
    EXPECT_EQ(slot.get().message, "No EPG job is currently running.");
    // A fatal assertion, because everything below relies on the slot being held.
    ASSERT_TRUE(slot.begin("grabber", "Running grabber", "Starting"));
    auto running = slot.get();
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.stage_index, 1);
    EXPECT_FALSE(running.started_at.empty());
    // `begin` on a busy slot must return false and leave the running job's stage and message as
    // they were.
    EXPECT_FALSE(slot.begin("starting", "Another", "Another"));
    EXPECT_EQ(slot.get().stage_label, "Running grabber");

    // `std::nullopt` for the first argument keeps the running flag as it is, and the start time
    // also survives a change of stage.
    auto build = slot.set(std::nullopt, "build", "Building", "Writing guide");
    EXPECT_EQ(build.stage_index, 3);
    EXPECT_TRUE(build.running);
    EXPECT_EQ(build.started_at, running.started_at);
    // A stage name outside the known steps gets index 0 and is not an error.
    EXPECT_EQ(slot.set(std::nullopt, "other").stage_index, 0);

    // A result message puts the index at the final step, 4, while the stage itself returns to
    // idle. An empty message, as in the second `finish`, means there is no result to show and
    // resets the index to 0.
    slot.finish("Done.");
    auto finished = slot.get();
    EXPECT_FALSE(finished.running);
    EXPECT_EQ(finished.stage, "idle");
    EXPECT_EQ(finished.stage_label, "Last Result");
    EXPECT_EQ(finished.stage_index, 4);
    EXPECT_TRUE(finished.started_at.empty());
    slot.finish("");
    EXPECT_EQ(slot.get().stage_index, 0);
    EXPECT_TRUE(slot.begin("starting", "Again", "Again"));
}

TEST(JobHistory, NewestFirstAtMostTwentyFive) {
    TestServer server;
    auto& core = server.core();
    // One entry more than the limit of 25: "run 1" is pushed out, which leaves "run 26" at index 0
    // and "run 2" at index 24.
    for (int i = 1; i <= 26; ++i) {
        app::append_job_history(core, "Manual Refresh", true, "run " + std::to_string(i),
                                {{"channels", i}, {"programmes", 10 * i}});
    }
    auto history = app::load_job_history(core);
    ASSERT_EQ(history.size(), 25u);
    EXPECT_EQ(history[0]["message"], "run 26");
    EXPECT_EQ(history[24]["message"], "run 2");
    EXPECT_EQ(history[0]["channels"], 26);
    // Counts the caller did not pass are stored as null, so "not known" stays distinct from zero.
    EXPECT_TRUE(history[0]["missing"].is_null());
    EXPECT_TRUE(std::regex_match(history[0]["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));

    // With a finish time but no start, the start is taken from the finish, which makes the
    // duration 0.
    auto only_finish = app::append_job_history(core, "Grabber Test", false, "x", Json(), std::nullopt,
                                               std::string("2025-01-31T14:05:09"));
    EXPECT_EQ(only_finish["started_at"], "2025-01-31T14:05:09");
    EXPECT_EQ(only_finish["duration_seconds"], 0);
    EXPECT_TRUE(only_finish["channels"].is_null());
    auto timed =
        app::append_job_history(core, "Grabber Test", true, "x", Json(), std::string("2025-01-31T14:00:00"),
                                std::string("2025-01-31T14:05:09"));
    // From 14:00:00 to 14:05:09 is 5 * 60 + 9 = 309 seconds.
    EXPECT_EQ(timed["duration_seconds"], 309);
    // An unreadable start time does not stop the entry from being made; only its duration is null.
    auto unparseable = app::append_job_history(core, "Grabber Test", true, "x", Json(), std::string("soon"));
    EXPECT_TRUE(unparseable["duration_seconds"].is_null());

    // A history file that holds an object in place of a list reads as an empty history, so callers
    // can rely on getting an array.
    util::atomic_write_file(server.data_path("epg-job-history.json"), R"({"not": "a list"})");
    EXPECT_EQ(app::load_job_history(core), Json::array());
}

TEST(FormatDuration, Forms) {
    // Null, an unknown duration, gives a dash, while a real zero gives "0s".
    EXPECT_EQ(app::format_duration(Json()), "—");
    // 3725 = 1 * 3600 + 2 * 60 + 5. Leading units that are zero are left out, as 65 shows;
    // negative values count as 0 and fractions are cut, not rounded.
    EXPECT_EQ(app::format_duration(3725), "1h 2m 5s");
    EXPECT_EQ(app::format_duration(65), "1m 5s");
    EXPECT_EQ(app::format_duration(0), "0s");
    EXPECT_EQ(app::format_duration(-4), "0s");
    EXPECT_EQ(app::format_duration(59.9), "59s");
}

TEST(AutomationRoutes, JobStatusHistoryLogAndClear) {
    TempDir logs;
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");

    auto status = Json::parse(browser.get("/epg/job-status").body);
    EXPECT_EQ(status["running"], false);
    // Before any run the route gives its own text here, not the slot's "No EPG job is currently
    // running."
    EXPECT_EQ(status["message"], "Automatic updating has not run yet.");
    EXPECT_EQ(status["poll_interval_ms"], 10000);
    EXPECT_EQ(status["health"]["state"], "UNKNOWN");

    // Takes the live server's slot without starting any work, so the route reports a running job
    // for as long as needed. Clients are then told to poll every 2 seconds instead of every 10.
    app::guide_job_state(server.core()).job.begin("sources", "Fetching", "Downloading sources");
    status = Json::parse(browser.get("/epg/job-status").body);
    EXPECT_EQ(status["poll_interval_ms"], 2000);
    EXPECT_EQ(status["stage_index"], 2);
    EXPECT_EQ(status["message"], "Downloading sources");

    app::append_job_history(server.core(), "Manual Refresh", true, "ok");
    EXPECT_EQ(Json::parse(browser.get("/epg/history.json").body)["history"].size(), 1u);
    // The refused post comes first and must leave the history alone; the accepted one after it
    // does the clearing, which the last request confirms.
    EXPECT_EQ(browser.post_form("/epg/history/clear", {}, false).status, 400);
    EXPECT_EQ(Json::parse(browser.post_form("/epg/history/clear", {}).body), Json::parse(R"({"ok": true})"));
    EXPECT_EQ(Json::parse(browser.get("/epg/history.json").body)["history"], Json::array());

    auto no_path = Json::parse(browser.get("/epg/grabber-log.json").body);
    // This reply carries `updated`, whereas the replies for a configured path carry `mtime`.
    // Client code has to cope with both shapes.
    EXPECT_EQ(no_path, Json::parse(R"({"exists": false, "path": "", "updated": null,
                                       "text": "No grabber log path configured."})"));
    const auto log_path = (logs / "grabber.log").string();
    // The spaces around the path check that the setting is trimmed before the file is opened.
    util::save_json(server.data_path("app-config.json"), {{"grabber_log_path", " " + log_path + " "}});
    auto missing = Json::parse(browser.get("/epg/grabber-log.json").body);
    EXPECT_EQ(missing["text"], "EPG grabber log does not exist yet.");
    EXPECT_TRUE(missing["mtime"].is_null());
    std::string text;
    // Odd lines end in CRLF and even ones in LF, so the tail has to bring both to a plain newline.
    for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    // A byte that is not valid UTF-8, on an unfinished last line. Left as it is, it could not be
    // put into a JSON reply.
    text += "\xff";
    util::atomic_write_file(log_path, text);
    auto tail = Json::parse(browser.get("/epg/grabber-log.json").body);
    EXPECT_EQ(tail["exists"], true);
    auto lines = tail["text"].get<std::string>();
    EXPECT_TRUE(lines.starts_with("line 52\nline 53\n")) << lines.substr(0, 40);
    // The invalid byte comes back as the three-byte UTF-8 form of the replacement character
    // U+FFFD.
    EXPECT_TRUE(lines.ends_with("line 300\n\xEF\xBF\xBD"));
    EXPECT_FALSE(tail.contains("updated"));
    EXPECT_TRUE(tail["mtime"].is_string());
}

}  // namespace
}  // namespace halvorn::testing
