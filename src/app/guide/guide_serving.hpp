#pragma once
// The routes of the merged guide: the build button, the report of channels without listings, the
// filtered download and the public guide address Jellyfin is given; and the guide's page keys.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::app {

class AppModule;

// /epg/build, /epg/missing.txt, /download-guide, /guide.xml (gzip when the client accepts it),
// /guide.xml.gz and the page keys `guide_mtime` and
// `epg_source_status`.
void register_guide_serving_routes(AppModule& core);

// The builds that /guide.xml starts while no guide exists, for one core. At most one runs at a time;
// requests that arrive meanwhile wait for its outcome instead of building again. A failure is given
// to every later request without another build until one of the build's input files changes (its
// size or modification time) or kFailureReuse has passed, so that a public address polled by many
// clients never turns into a build per request.
class HostedGuideBuilds {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFailureReuse{60};

    // Makes sure the hosted guide exists, building it when needed; gives the build's failure text,
    // or nullopt when the guide is there.
    std::optional<std::string> ensure_built(const AppModule& core);
    // Builds started so far.
    std::size_t builds_started() const;
    // The clock failures age by (tests move it on).
    void set_clock(std::function<Clock::time_point()> clock);

  private:
    // Existence, size and modification time of each input file.
    using InputStamp = std::vector<std::optional<std::pair<std::uintmax_t, std::int64_t>>>;
    struct Failure {
        std::string message;
        InputStamp inputs;
        Clock::time_point at;
    };
    Clock::time_point now() const;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool running_ = false;
    std::uint64_t finished_count_ = 0;
    std::size_t started_ = 0;
    std::optional<Failure> failure_;
    std::function<Clock::time_point()> clock_;
};

// The core's on-demand builds; created when the routes are registered.
HostedGuideBuilds& hosted_guide_builds(const AppModule& core);

}  // namespace halvorn::app
