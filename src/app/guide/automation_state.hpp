#pragma once
// The state every guide job reads and writes: automation settings, the status of the last job, the
// health summary, the single in-memory job slot, the job history and the grabber log tail.

#include <mutex>
#include <optional>
#include <string>

#include "app/guide/guide_operations.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr int kJobHistoryLimit = 25;
inline constexpr const char* kIdleJobMessage = "No EPG job is currently running.";

util::Json default_automation_config();
// Settings normalised on read (truthiness, integers with floors and clamps); extra keys kept.
util::Json normalize_automation_config(util::Json config);
// The core loader behind the replaceable `load_automation_config` operation.
util::Json load_automation_config_core(const AppModule& core);

util::Json default_automation_status();
util::Json load_automation_status(const AppModule& core);
// Records a job's outcome in the status file (serialised read-change-write).
void record_automation_status(const AppModule& core, bool success, const std::string& message,
                              const util::Json& result = util::Json());
util::Json epg_health_summary(const AppModule& core);

// The process-wide job slot, guarded by its own lock; readers always get copies.
struct JobState {
    bool running = false;
    std::string stage = "idle";
    std::string stage_label = "Last Result";
    std::string started_at;
    std::string message = kIdleJobMessage;
    int stage_index = 0;
    util::Json to_json() const;
};

int stage_index_for(std::string_view stage);

class JobSlot {
  public:
    JobState get() const;
    JobState set(std::optional<bool> running, std::optional<std::string> stage = std::nullopt,
                 std::optional<std::string> stage_label = std::nullopt,
                 std::optional<std::string> message = std::nullopt);
    // The single claim of the slot: false (and nothing changed) when a job runs.
    bool begin(const std::string& stage, const std::string& stage_label, const std::string& message);
    void finish(const std::string& message = "EPG job completed.");
    // Runs `change` on the state under the lock (the settings save updates the idle state this way).
    template <class Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(state_);
    }

  private:
    mutable std::mutex mutex_;
    JobState state_;
};

util::Json load_job_history(const AppModule& core);
// Puts a new entry first and keeps 25; returns the entry.
util::Json append_job_history(const AppModule& core, const std::string& kind, bool success,
                              const std::string& message, const util::Json& result = util::Json(),
                              const std::optional<std::string>& started_at = std::nullopt,
                              const std::optional<std::string>& finished_at = std::nullopt);
void clear_job_history(const AppModule& core);

util::Json grabber_log_tail(const AppModule& core, std::size_t max_lines = 250);
// "—" for null; else "1h 2m 5s", "1m 5s", "0s".
std::string format_duration(const util::Json& seconds);

// Python-style truthiness of a stored JSON value.
bool json_truthy(const util::Json& value);
// A whole number from an integer, a float (truncated), a text of an integer or a boolean. Values
// beyond the range of long long saturate at its ends.
std::optional<long long> json_whole_number(const util::Json& value);

// Bounds of `interval_minutes`: at least 15 minutes, at most ten years, which "never" in effect
// means, while any stored time plus the interval stays far inside what a time_point can hold.
inline constexpr long long kMinIntervalMinutes = 15;
inline constexpr long long kMaxIntervalMinutes = 10LL * 366 * 24 * 60;
inline constexpr long long kDefaultIntervalMinutes = 360;
// The settings' `interval_minutes` as read (360 when it is no whole number), clamped to the bounds.
long long automation_interval_minutes(const util::Json& config);

// /epg/job-status, /epg/history.json, /epg/grabber-log.json, /epg/history/clear and the page keys.
void register_automation_state_routes(AppModule& core);

}  // namespace halvorn::app

namespace halvorn::app {

// The guide's shared state of one core: the job slot, the build lock and the locks of the guide's
// read-change-write files. Created when the guide installs.
struct GuideJobState {
    JobSlot job;
    std::mutex status_mutex;
    std::mutex history_mutex;
    std::mutex build_mutex;    // held around a scheduled refresh
    std::mutex epg_map_mutex;  // epg-map.txt
};
GuideJobState& guide_job_state(const AppModule& core);

}  // namespace halvorn::app
