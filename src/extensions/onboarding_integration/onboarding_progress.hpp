#pragma once
// The progress record the onboarding page shows: channels, guide data, Jellyfin and source health,
// each read afresh from its owner at the moment of the call.

#include <string>

#include "util/json_file.hpp"

namespace halvorn::app {
class AppModule;
namespace channels {
class ChannelLibrary;
}
}  // namespace halvorn::app

namespace halvorn::extensions::onboarding_integration {

struct SourceHealthVerdict {
    std::string status;  // "incomplete", "attention" or "ready"
    std::string message;
};

// Counts of the last source-health run over the channel streams.
struct SourceHealthCounts {
    bool checked = false;
    long long count = 0;             // `count` of the channel summary
    long long checked_channels = 0;  // that count, else the number of channel rows
    long long unreachable = 0;
    long long redirected = 0;
    long long unsupported = 0;
};

// Reads the counts out of a stored health object; anything missing or of another type counts as 0.
SourceHealthCounts source_health_counts(const util::Json& health);

// What the page says about source health; the first matching condition wins.
SourceHealthVerdict source_health_verdict(long long channel_count, const SourceHealthCounts& counts);

// Number of distinct `channel_id` texts among the object entries of `managed_guide_matches` of an
// automation settings object as stored (an entry without one counts as the empty text).
long long distinct_guide_matches(const util::Json& automation);

// The whole record, computed now.
util::Json build_onboarding_progress(const app::AppModule& core,
                                     const app::channels::ChannelLibrary& library);

}  // namespace halvorn::extensions::onboarding_integration
