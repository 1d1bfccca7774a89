/*
 * Gathers what a first run has achieved into one flat JSON record for the onboarding page and its
 * finish step. build_onboarding_progress draws on the setup state, the channel library, the stored
 * guide matches, guide discovery, the Jellyfin settings and source health, and saves nothing
 * itself. Source health takes two steps: stored results become counts, and the counts with the
 * number of channels become a verdict. Small readers stand between the stored JSON and the
 * results, so a missing key does not stop the page.
 */
#include "extensions/onboarding_integration/onboarding_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/jellyfin/jellyfin_operations.hpp"
#include "app/pages/setup_state.hpp"
#include "guide_discovery/guide_discovery_runtime.hpp"
#include "source_health/source_health_runtime.hpp"
#include "source_health/source_health_service.hpp"
#include "util/whole_number.hpp"

namespace halvorn::extensions::onboarding_integration {

namespace {

using util::Json;

constexpr const char* kAutomationFile = "epg-automation.json";
constexpr const char* kSourceHealthFile = "source-health.json";

// A stored value as a whole number, the way a hand-edited file may hold it ("12", 12.0); 0 when it
// is missing or not a number. Values beyond long long saturate.
long long whole_of(const Json* value) {
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<unsigned long long>();
        return number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(number);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number)) return 0;
        // Casting a double outside the range of long long is undefined. The bound 9.2e18 lies just
        // inside that range, so the cast below is reached only with values that fit; it drops the
        // fraction, turning 12.9 into 12.
        if (number >= 9.2e18) return std::numeric_limits<long long>::max();
        if (number <= -9.2e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(number);
    }
    if (value->is_string()) {
        auto parsed = util::parse_whole_number(value->get_ref<const std::string&>());
        if (!parsed) return 0;
        // Up to 18 digits fit in a long long, so neither std::stoll nor the negation can overflow.
        // Longer numbers saturate, even the few 19-digit ones that would still fit.
        if (parsed->magnitude.size() > 18) {
            return parsed->negative ? std::numeric_limits<long long>::min()
                                    : std::numeric_limits<long long>::max();
        }
        const long long magnitude = std::stoll(parsed->magnitude);
        return parsed->negative ? -magnitude : magnitude;
    }
    return 0;
}

// The pointer refers into `object` and is valid only while that object lives unchanged. A stored
// null gives a pointer to null, not nullptr, so the readers test for both.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Truth the way the stored files were always read: false, null, 0, "" and empty lists or objects
// are false.
bool truthy(const Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Floats are compared directly because whole_of would cut 0.5 down to 0 and make it false.
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_number()) return whole_of(value) != 0;
    if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
    return false;
}

// A stored value as text: "" for null or missing, numbers and booleans in their JSON form.
std::string text_of(const Json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

std::string counted(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The stored source-health results: the service's when source health is installed, else the file
// itself; any failure reads as no results.
Json load_source_health(const app::AppModule& core) {
    // The onboarding page must still open when the results cannot be read, so a failure here ends
    // as "not checked yet" instead of an error. Results that are no object are treated the same
    // way.
    try {
        auto runtime = core.runtime.get(source_health::kSourceHealthRuntime);
        Json health = runtime && runtime->service
                          ? Json(runtime->service->load())
                          : util::load_json(core.data_path(kSourceHealthFile), Json::object());
        return health.is_object() ? health : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

}  // namespace

SourceHealthCounts source_health_counts(const Json& health) {
    SourceHealthCounts counts;
    const Json empty = Json::object();
    const Json* summary = member(health, "channel_summary");
    // Both branches are const lvalues, so the reference binds without a copy; `empty` has to be a
    // named local that lasts as long as it is used.
    const Json& channel_summary = summary && summary->is_object() ? *summary : empty;
    counts.count = whole_of(member(channel_summary, "count"));
    counts.unreachable = whole_of(member(channel_summary, "unreachable"));
    counts.redirected = whole_of(member(channel_summary, "redirected"));
    counts.unsupported = whole_of(member(channel_summary, "unsupported"));
    // A file without a summary still says how many channels it checked through its rows.
    counts.checked_channels = counts.count;
    // With no count but 12 rows, `checked_channels` becomes 12 while `count` stays 0.
    if (counts.checked_channels <= 0) {
        const Json* rows = member(health, "channels");
        if (rows && rows->is_array()) counts.checked_channels = static_cast<long long>(rows->size());
    }
    // A recorded time is not enough: a check that covered no channels still counts as not checked.
    counts.checked = truthy(member(health, "checked_at")) && counts.checked_channels > 0;
    return counts;
}

// The first case that applies wins, so the order sets the priority: no channels, not checked,
// unreachable, then redirected or unsupported. With 2 unreachable and 3 redirected the message
// mentions only the 2 unreachable.
SourceHealthVerdict source_health_verdict(long long channel_count, const SourceHealthCounts& counts) {
    if (channel_count <= 0) return {"incomplete", "Add channels before checking source health."};
    if (!counts.checked) return {"incomplete", "Source health has not been checked yet."};
    if (counts.unreachable > 0) {
        return {"attention", counted(counts.unreachable, "source", "sources") + " could not be reached."};
    }
    if (counts.redirected > 0 || counts.unsupported > 0) {
        std::string message;
        // Only the counts that are not zero are named: 3 and 1 give "3 redirected, 1 unsupported.
        // Review before finishing."
        if (counts.redirected != 0) message = std::to_string(counts.redirected) + " redirected";
        if (counts.unsupported != 0) {
            if (!message.empty()) message += ", ";
            message += std::to_string(counts.unsupported) + " unsupported";
        }
        return {"attention", message + ". Review before finishing."};
    }
    return {"ready", "All " + counted(counts.checked_channels, "checked source", "checked sources") +
                         " responded successfully."};
}

// Counts channels, not matches, by collecting the ids in a set. Ids are compared as text, so "a",
// "a", 5 and "5" make 2. Objects without a `channel_id` share the id "" and add one together;
// entries that are no objects are passed over.
long long distinct_guide_matches(const Json& automation) {
    const Json* matches = member(automation, "managed_guide_matches");
    if (!matches || !matches->is_array()) return 0;
    std::set<std::string, std::less<>> ids;
    for (const Json& entry : *matches) {
        if (entry.is_object()) ids.insert(text_of(member(entry, "channel_id")));
    }
    return static_cast<long long>(ids.size());
}

Json build_onboarding_progress(const app::AppModule& core, const app::channels::ChannelLibrary& library) {
    const Json state = app::load_setup_state(core);
    const long long channel_count = static_cast<long long>(library.active().size());
    const bool channels_ready = channel_count > 0;

    // Read as stored, not through the loader: the matches are guide discovery's own key.
    const long long guide_match_count =
        distinct_guide_matches(util::load_json(core.data_path(kAutomationFile), Json::object()));

    // Without guide discovery, or without its readiness function, the default values stand and go
    // into the record.
    guide_discovery::GuideReadiness readiness;
    if (auto discovery = core.runtime.get(guide_discovery::kGuideDiscoveryRuntime);
        discovery && discovery->guide_readiness) {
        readiness = discovery->guide_readiness();
    }

    const Json jellyfin = core.operation(app::kLoadJellyfinConfig)();
    const std::string jellyfin_server = text_of(member(jellyfin, "server_url"));

    const SourceHealthCounts health = source_health_counts(load_source_health(core));
    const SourceHealthVerdict verdict = source_health_verdict(channel_count, health);

    const bool guide_ready = readiness.ready;
    const bool jellyfin_ready = !jellyfin_server.empty();
    const int ready_count =
        int(channels_ready) + int(guide_ready) + int(jellyfin_ready) + int(verdict.status == "ready");
    // A missing guide or Jellyfin server counts only once there are channels, matching the states
    // on the page. With 5 channels, neither of the two and one unreachable source, `ready_count`
    // is 1 and `attention_count` is 3.
    const int attention_count = int(channels_ready && !guide_ready) + int(channels_ready && !jellyfin_ready) +
                                int(verdict.status == "attention");

    Json progress = Json::object();
    progress["completed"] = truthy(member(state, "completed"));
    progress["source_choice"] = text_of(member(state, "source_choice"));
    progress["channel_count"] = channel_count;
    progress["channels_ready"] = channels_ready;
    progress["guide_match_count"] = guide_match_count;
    progress["guide_ready"] = guide_ready;
    progress["guide_channels"] = readiness.channels;
    progress["guide_programmes"] = readiness.programmes;
    progress["guide_message"] = readiness.message;
    // Compares totals, not ids. Matches may outnumber the active channels, so 3 channels with 5
    // matches give 0 instead of -2.
    progress["guide_attention"] = std::max(0LL, channel_count - guide_match_count);
    progress["jellyfin_ready"] = jellyfin_ready;
    progress["jellyfin_server"] = jellyfin_server;
    progress["source_health_checked"] = health.checked;
    // Looser than the verdict: redirected or unsupported sources leave this true while
    // `source_health_status` says "attention".
    progress["source_health_ready"] = health.checked && health.unreachable == 0;
    progress["source_health_status"] = verdict.status;
    progress["source_health_message"] = verdict.message;
    progress["source_health_count"] = health.count;
    progress["source_health_unreachable"] = health.unreachable;
    progress["source_health_redirected"] = health.redirected;
    progress["source_health_unsupported"] = health.unsupported;
    progress["ready_count"] = ready_count;
    progress["attention_count"] = attention_count;
    return progress;
}

}  // namespace halvorn::extensions::onboarding_integration
