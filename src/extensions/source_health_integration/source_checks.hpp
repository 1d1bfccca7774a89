#pragma once
// One check run: every active library channel's stream and every managed guide source probed (eight
// at a time, results in list order), dead or moved public-catalogue streams replaced by the
// catalogue's current stream when that one answers, and the outcome saved as the health file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source_catalog/source_catalog.hpp"
#include "source_health/source_health_service.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::source_health_integration {

inline constexpr std::chrono::seconds kInitialCheckDelay{90};
inline constexpr std::chrono::seconds kCheckInterval{1800};
inline constexpr std::size_t kRecoveryHistoryLength = 10;
// Probes in flight at once during a run.
inline constexpr std::size_t kProbeWorkers = 8;

// One managed guide source to probe.
struct GuideTarget {
    std::size_t source_index = 0;  // position in `managed_sources`, skipped entries included
    std::string url;
    std::string name;
    std::string provider;
};

// The probe-able entries of `managed_sources` in the automation settings object (anything else, or
// no such array, gives none).
std::vector<GuideTarget> managed_guide_sources(const util::Json& automation);

// Where a run stands, for the page's progress display.
struct CheckProgress {
    bool running = false;
    std::string phase;  // "channels", "guides", "recovery", "recheck"
    std::size_t done = 0;
    std::size_t total = 0;
    long long started_at = 0;
    util::Json to_json() const;
};

class SourceChecks {
  public:
    SourceChecks(const app::AppModule& core, std::shared_ptr<source_health::SourceHealthService> service,
                 std::shared_ptr<source_catalog::SourceCatalogService> catalog);

    // One run, giving the saved health object. When another run holds the run lock it gives the
    // stored object at once. A ProbeError ends the run unsaved.
    util::Json run_checks(bool attempt_recovery = true);
    CheckProgress progress() const;

    const std::shared_ptr<source_health::SourceHealthService>& service() const { return service_; }

  private:
    struct ChannelTarget {
        util::Json record;
        std::string url;
    };
    std::vector<ChannelTarget> channel_targets() const;
    std::vector<util::Json> probe_channels(const std::vector<ChannelTarget>& targets, const char* phase);
    std::vector<util::Json> probe_guides();
    std::vector<util::Json> recover(const std::vector<util::Json>& channel_rows);
    bool replace_stream(const util::Json& record, const util::Json& item);
    std::vector<source_health::ProbeResult> probe_all(const std::vector<std::string>& urls,
                                                      const char* phase);
    void set_phase(const char* phase, std::size_t total);

    const app::AppModule& core_;
    std::shared_ptr<source_health::SourceHealthService> service_;
    std::shared_ptr<source_catalog::SourceCatalogService> catalog_;
    std::mutex run_lock_;
    mutable std::mutex progress_mutex_;
    CheckProgress progress_;
};

struct LoopTiming {
    std::chrono::milliseconds initial_delay = kInitialCheckDelay;
    std::chrono::milliseconds interval = kCheckInterval;
};

// The background thread `halvorn-source-health`: a run after the first delay, then one after every
// interval; failures of a run are ignored. Stopping waits for a run in progress.
class SourceHealthLoop {
  public:
    explicit SourceHealthLoop(std::shared_ptr<SourceChecks> checks, LoopTiming timing = {});
    SourceHealthLoop(const SourceHealthLoop&) = delete;
    SourceHealthLoop& operator=(const SourceHealthLoop&) = delete;
    ~SourceHealthLoop();
    void stop();
    // Ends a waiting loop at once; a run in progress is left to finish on its own (the loop ends
    // after it), so its owner's end never waits for probes.
    void release();
    // Leaves the thread running for the life of the process, like a daemon thread.
    void detach();
    int completed_runs() const;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        bool running = false;
        std::atomic<int> runs{0};
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace halvorn::extensions::source_health_integration
