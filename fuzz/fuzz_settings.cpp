// The settings readers over arbitrary file content: the JSON reader laid over defaults, the
// automation settings and status readers, the deployment settings, the date-time and whole-number
// readers and the schedule computed from them. Nothing may throw, and every value they give must
// be inside its range: a wrapped duration or time shows up as a value out of range or a due
// decision that contradicts the health summary.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/app_module.hpp"
#include "app/guide/automation.hpp"
#include "app/guide/automation_state.hpp"
#include "bootstrap/bootstrap.hpp"
#include "util/json_file.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using halvorn::util::Json;
using halvorn::util::SystemTime;

void check(bool condition) {
    if (!condition) std::abort();
}

// A core over a data directory of its own, in memory where the system offers it.
halvorn::app::AppModule& core() {
    static std::unique_ptr<halvorn::app::AppModule> instance = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "halvorn-fuzz-settings-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        halvorn::app::CoreOptions options;
        options.environment = halvorn::platform::Environment({{"HALVORN_DATA_DIR", pattern}});
        options.platform = halvorn::platform::PlatformKind::kOther;
        options.app_dir = fs::path(pattern) / "app";
        options.working_directory = pattern;
        static const std::string directory = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        });
        return halvorn::bootstrap::build_application(std::move(options));
    }();
    return *instance;
}

// Plain write, no sync: the readers are under test, not the writer.
void put(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

bool in_readable_range(SystemTime when) {
    return when >= SystemTime{halvorn::util::kEarliestReadableTime} &&
           when <= SystemTime{halvorn::util::kLatestReadableTime};
}

// A readable date-time is in range and its distance to now (in nanoseconds) has the right sign.
void check_date_time(const std::string& text, SystemTime now) {
    const auto parsed = halvorn::util::parse_local_iso_datetime(text);
    if (!parsed) return;
    check(in_readable_range(*parsed));
    const auto distance = now - *parsed;
    check((distance.count() > 0) == (*parsed < now));
}

void check_automation_config(const Json& config) {
    check(config.is_object());
    check(config["enabled"].is_boolean() && config["run_grabber"].is_boolean());
    const auto interval = config["interval_minutes"];
    check(interval.is_number_integer());
    check(interval.get<long long>() >= halvorn::app::kMinIntervalMinutes &&
          interval.get<long long>() <= halvorn::app::kMaxIntervalMinutes);
    const auto timeout = config["grabber_timeout_minutes"];
    check(timeout.is_number_integer() && timeout.get<long long>() >= 1 && timeout.get<long long>() <= 120);
    for (const char* key : {"channels_source", "guide_source", "grabber_command"})
        check(config[key].is_string());
}

void check_schedule(halvorn::app::AppModule& app, const Json& config, const Json& status) {
    const SystemTime before = std::chrono::system_clock::now();
    const bool due_before = halvorn::app::scheduled_refresh_due(config, status, before);
    const Json health = halvorn::app::epg_health_summary(app);
    const SystemTime after = std::chrono::system_clock::now();
    const bool due_after = halvorn::app::scheduled_refresh_due(config, status, after);

    const long long interval = health["interval_minutes"].get<long long>();
    check(interval >= halvorn::app::kMinIntervalMinutes && interval <= halvorn::app::kMaxIntervalMinutes);
    const Json& remaining = health["next_refresh_seconds"];
    if (remaining.is_null()) return;
    // At most the interval beyond the latest readable time.
    const long long latest = std::chrono::duration_cast<std::chrono::seconds>(
                                 SystemTime{halvorn::util::kLatestReadableTime} - before)
                                 .count();
    check(remaining.get<long long>() >= 0 && remaining.get<long long>() <= interval * 60 + latest + 1);
    // The health summary looked between the two due checks.
    if (due_before) check(remaining.get<long long>() == 0);
    if (!due_after) check(remaining.get<long long>() > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    halvorn::app::AppModule& app = core();
    const SystemTime now = std::chrono::system_clock::now();

    // The text as a date-time and as a whole number, directly.
    check_date_time(input, now);
    (void)halvorn::app::json_whole_number(Json(input));

    // The same bytes as every settings file.
    const Json defaults = halvorn::app::default_automation_config();
    put(app.data_path("epg-automation.json"), input);
    put(app.data_path("epg-automation-status.json"), input);
    put(app.data_path("app-config.json"), input);

    const Json loaded = halvorn::util::load_json(app.data_path("epg-automation.json"), defaults);
    check(loaded.is_object());
    for (const auto& [key, value] : defaults.items()) check(loaded.contains(key));
    const Json config = halvorn::app::normalize_automation_config(loaded);
    check_automation_config(config);
    // The loader every caller uses (an extension may wrap it, adding the guide mode and the fields the
    // mode fixes) still gives settings inside their ranges; the schedule is checked against it.
    const Json effective = app.operation(halvorn::app::kLoadAutomationConfig)();
    check_automation_config(effective);
    for (const auto& [key, value] : loaded.items()) {
        (void)halvorn::app::json_whole_number(value);
        (void)halvorn::app::json_truthy(value);
        (void)halvorn::app::format_duration(value);
    }

    const Json status = halvorn::app::load_automation_status(app);
    check(status.is_object());
    for (const char* key : {"last_success", "last_attempt", "grabber_last_run"}) {
        const Json& value = status[key];
        if (value.is_string()) check_date_time(value.get<std::string>(), now);
    }
    check_schedule(app, effective, status);

    const Json deployment = app.load_app_config();
    check(deployment.is_object());
    check(deployment["bind_port"].is_number_integer());
    check(deployment["bind_port"].get<long long>() >= 1 && deployment["bind_port"].get<long long>() <= 65535);

    // A history entry between two stored times: a duration that is never negative or wrapped.
    const std::size_t split = input.find('\n');
    const std::string started = input.substr(0, split);
    const std::string finished = split == std::string::npos ? std::string() : input.substr(split + 1);
    if (size <= 256) {
        // One entry at a time: the duration is under test, not the history's length.
        put(app.data_path("epg-job-history.json"), "[]");
        const Json entry =
            halvorn::app::append_job_history(app, "Fuzz", true, "fuzz", Json(), started, finished);
        const Json& duration = entry["duration_seconds"];
        if (!duration.is_null()) {
            const auto span = std::chrono::duration_cast<std::chrono::seconds>(
                SystemTime{halvorn::util::kLatestReadableTime} -
                SystemTime{halvorn::util::kEarliestReadableTime});
            check(duration.get<long long>() >= 0 && duration.get<long long>() <= span.count());
        }
    }
    return 0;
}
