#pragma once
// Guide automation: the external grabber step, fetching the two source files, the refresh pipeline
// (grabber, sources, merged build), the scheduler thread, and the routes that save the settings,
// test the grabber and start a refresh at once.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/guide/guide_operations.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr std::string_view kSourceUserAgent = "Halvorn-Guide/0.7";
inline constexpr std::chrono::seconds kSourceDownloadTimeout{60};
// Suffix of the file a source is fetched into before it is checked and renamed into place.
inline constexpr std::string_view kIncomingSuffix = ".incoming";
inline constexpr std::chrono::seconds kSchedulerPause{60};
// Characters of the grabber's output kept in a failure message.
inline constexpr std::size_t kGrabberDetailCharacters = 800;

// Held around a scheduled refresh; never taken while the job-state lock is held. Not re-entrant.
std::mutex& build_lock(const AppModule& core);

// Serialises the read-change-write sequences of epg-automation.json: the core's one writer lock of
// the file, which setup and the guide modes take too. The settings loader runs under it, so a loader
// must not take it.
std::unique_lock<std::mutex> lock_automation_config(const AppModule& core);

// How a grabber command is started: a `.cmd` or `.bat` script (after removing surrounding double
// quotes) runs as `cmd.exe /d /c <command>` in the script's folder; anything else goes through the
// system shell in the application's working directory.
struct GrabberLaunch {
    bool through_shell = true;
    std::vector<std::string> argv;  // set when not through the shell
    std::filesystem::path working_directory;
};
GrabberLaunch plan_grabber_launch(const std::string& command,
                                  const std::filesystem::path& app_working_directory);

// The last `count` characters (code points) of a UTF-8 text.
std::string last_characters(std::string_view text, std::size_t count);

// The core grabber step behind `run_epg_grabber`: runs the configured command, records its outcome
// in the status file and returns {ran, exit_code, message}; throws with the administrator's message
// on a time-out or a non-zero exit, and with the system's text when the command cannot start.
// `timeout_unit` is the length of one of `grabber_timeout_minutes`.
util::Json run_external_grabber(const AppModule& core, const util::Json& config,
                                std::chrono::milliseconds timeout_unit = std::chrono::minutes(1));

// Fetches (http, https) or copies (file: URL, local path) one source into `destination` through
// `<destination>.incoming`, checks that it parses as XML, backs up the old file and renames the new
// one into place. Returns false, doing nothing, when the local path is the destination itself.
bool source_to_temp(const AppModule& core, std::string_view source, const std::filesystem::path& destination);

// The core pipeline behind `refresh_epg_sources_and_build`: grabber step, sources, merged build.
// Returns the build result with `grabber_result`, or null when automation is disabled and the refresh
// skips then. Takes the build lock unless the caller holds it (the manual refresh, whose job slot is
// its exclusion).
util::Json refresh_epg_sources_and_build_core(const AppModule& core, WhenDisabled when_disabled,
                                              BuildLock build_lock);

// Whether a scheduled refresh is due at `now`: automation enabled, and `last_success` empty,
// unreadable or at least the interval (15 minutes at the least) in the past.
bool scheduled_refresh_due(const util::Json& config, const util::Json& status,
                           std::chrono::system_clock::time_point now);

// One round of the scheduler: when a refresh is due and the job slot is free, runs it as the
// "Scheduled Refresh" job. Returns true when a refresh ran (whatever its outcome).
bool run_scheduler_round(const AppModule& core, std::chrono::system_clock::time_point now);

struct SchedulerTiming {
    // Pause after each round.
    std::chrono::milliseconds pause = kSchedulerPause;
    // The clock of the due check; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

// The name under which the scheduler is a background worker of the core.
inline constexpr const char* kAutomationWorkerName = "guide_scheduler";

// The scheduler thread `halvorn-epg-automation`: a round at once, then a round after every pause,
// for as long as it runs. Failures of a round are ignored.
class AutomationScheduler {
  public:
    explicit AutomationScheduler(const AppModule& core, SchedulerTiming timing = {});
    AutomationScheduler(const AutomationScheduler&) = delete;
    AutomationScheduler& operator=(const AutomationScheduler&) = delete;
    // Stops the thread (after the round in progress) unless it was detached.
    ~AutomationScheduler();
    void stop();
    // Leaves the thread running for the life of the process, like a daemon thread.
    void detach();
    int completed_rounds() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The save, test-grabber and run routes; the core `run_epg_grabber` and
// `refresh_epg_sources_and_build` operations; and `start_automation_worker`.
void register_automation_routes(AppModule& core);

}  // namespace halvorn::app
