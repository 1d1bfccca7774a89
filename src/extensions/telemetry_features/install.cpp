/*
 * Turns finished requests and guide refreshes into analytics events by comparing the application
 * before and after the work. For requests, a before hook stores a snapshot in the request's own
 * store, the route's handler runs, and an after hook looks for what is new: flashes, changed
 * files, backup stamps or sent report ids. Refreshes take another path: the stored operation is
 * replaced by a wrapper that calls the earlier one and reports its result. The analytics runtime
 * must already be in its slot when installation runs, because it is fetched once there.
 */
#include "extensions/telemetry_features/install.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/backups/snapshots.hpp"
#include "app/core/app_module.hpp"
#include "app/feedback/feedback.hpp"
#include "app/guide/guide_operations.hpp"
#include "telemetry/telemetry_runtime.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace halvorn::extensions::telemetry_features {

namespace {

constexpr const char* kMark = "telemetry_features";
// Both hooks use this key. The after hook also expects exactly a FeatureState under it, so the
// stored type and the cast must change together.
constexpr const char* kStoreKey = "telemetry_features.state";
// The feedback listing that the sent-report check compares.
constexpr std::size_t kFeedbackScanLimit = 1000;

// Modification time in nanoseconds and size: enough to tell that a file was replaced or changed.
struct FileSignature {
    long long modified_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileSignature&) const = default;
};

// An empty result means that no status could be had for the path, which the comparison later
// treats as "no file".
std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
    const std::optional<util::FileStatus> info = util::file_status(path);
    if (!info) return std::nullopt;
    return FileSignature{info->modified_ns(), info->size};
}

// What a request's success check compares against, captured before its handler runs.
struct FeatureState {
    // Flashes may already be waiting from earlier requests; this count marks where the new ones
    // begin.
    std::size_t flash_count = 0;
    // The members from here on are filled only for the POST endpoint that needs them and stay
    // empty otherwise.
    std::optional<FileSignature> playlist;
    std::optional<FileSignature> xmltv;
    std::set<std::string> snapshots;
    std::set<std::string> sent_feedback;
};

std::set<std::string> snapshot_stamps(const app::AppModule& core) {
    std::set<std::string> stamps;
    for (const auto& snapshot : app::list_system_snapshots(core.data_path(app::kBackupDir))) {
        stamps.insert(snapshot.stamp);
    }
    return stamps;
}

// Only rows with the status "Sent" count, so a report that moves to "Sent" while the request runs
// appears as a new id, just like one created and sent in it.
std::set<std::string> sent_report_ids(const app::AppModule& core) {
    std::set<std::string> ids;
    for (const auto& row : app::list_feedback_reports(core, kFeedbackScanLimit)) {
        if (row.status == "Sent") ids.insert(row.report_id);
    }
    return ids;
}

bool is_post(const web::Request& request) { return request.method == "POST"; }

// The flash count is taken for every method, but files and listings are read only for the matching
// POST. The endpoint names here must stay the same as in emit_successful_feature_events, or that
// check compares against empty values.
FeatureState capture_feature_state(const app::AppModule& core, const web::Request& request) {
    FeatureState state;
    state.flash_count = request.session.peek_flashes().size();
    if (!is_post(request)) return state;
    if (request.endpoint == "save_setup_configuration") {
        state.playlist = file_signature(core.data_path(app::kCurrentPlaylist));
        state.xmltv = file_signature(core.data_path(app::kCurrentXmltv));
    } else if (request.endpoint == "create_backup_snapshot") {
        state.snapshots = snapshot_stamps(core);
    } else if (request.endpoint == "submit_feedback") {
        state.sent_feedback = sent_report_ids(core);
    }
    return state;
}

// The matcher is a plain function pointer, so the lambdas passed in cannot capture anything.
bool has_new_success(const std::vector<std::pair<std::string, std::string>>& flashes,
                     bool (*matches)(const std::string& text)) {
    for (const auto& [category, text] : flashes) {
        if (category == "success" && matches(text)) return true;
    }
    return false;
}

bool reply_is_authenticated(const web::Response& response) {
    // The prefix test ignores case and accepts parameters after the type, such as
    // "application/json; charset=utf-8".
    if (response.file ||
        !util::istarts_with_ascii(response.headers.value("Content-Type"), "application/json")) {
        return false;
    }
    // With these arguments a malformed body gives a discarded value instead of an exception, and
    // the object test then rejects it.
    const auto reply = util::Json::parse(response.body, nullptr, false);
    if (!reply.is_object()) return false;
    const auto found = reply.find("authenticated");
    // Only a real JSON true counts; the string "true" or the number 1 does not.
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

// The events of one finished request: the line of the route's table entry that its outcome meets.
void emit_successful_feature_events(const app::AppModule& core, const telemetry::TelemetryRuntime& runtime,
                                    const web::Request& request, const web::Response& response) {
    if (!is_post(request)) return;
    FeatureState captured;
    if (auto found = request.store.find(kStoreKey); found != request.store.end()) {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing, which
        // leaves the default state in place.
        if (const auto* state = std::any_cast<FeatureState>(&found->second)) captured = *state;
    }
    // This is a local copy, so trimming it leaves the session's flashes waiting for the page that
    // shows them.
    auto flashes = request.session.peek_flashes();
    // With 1 flash captured and 3 now, the first is dropped and two are examined. An equal or
    // smaller count leaves nothing to examine.
    if (flashes.size() > captured.flash_count) {
        flashes.erase(flashes.begin(), flashes.begin() + static_cast<std::ptrdiff_t>(captured.flash_count));
    } else {
        flashes.clear();
    }

    const std::string& endpoint = request.endpoint;
    if (endpoint == "upload") {
        // A text such as "Loaded 120 channels." matches; both ends are tested because the number
        // between them varies.
        if (has_new_success(flashes, [](const std::string& text) {
                return text.starts_with("Loaded ") && text.ends_with(" channels.");
            })) {
            runtime.send_event("feature.playlist_imported", {{"source", "main_upload"}});
        }
    } else if (endpoint == "upload_xmltv") {
        if (has_new_success(flashes,
                            [](const std::string& text) { return text.starts_with("Loaded XMLTV with "); })) {
            runtime.send_event("feature.xmltv_imported", {{"source", "main_upload"}});
        }
    } else if (endpoint == "save_setup_configuration") {
        // The two files are judged apart: changing both sends two events.
        const auto playlist = file_signature(core.data_path(app::kCurrentPlaylist));
        // A file that is missing now sends nothing. One that was missing before and exists now
        // differs from the empty optional, so a first import counts.
        if (playlist && playlist != captured.playlist) {
            runtime.send_event("feature.playlist_imported", {{"source", "first_use_setup"}});
        }
        const auto xmltv = file_signature(core.data_path(app::kCurrentXmltv));
        if (xmltv && xmltv != captured.xmltv) {
            runtime.send_event("feature.xmltv_imported", {{"source", "first_use_setup"}});
        }
    } else if (endpoint == "create_backup_snapshot") {
        // Looks for one stamp that was not there before. The loop stops at the first, so a request
        // sends at most one event, and removed snapshots have no effect.
        for (const auto& stamp : snapshot_stamps(core)) {
            if (!captured.snapshots.contains(stamp)) {
                runtime.send_event("feature.backup_created", {{"source", "manual"}});
                break;
            }
        }
    } else if (endpoint == "submit_feedback") {
        for (const auto& id : sent_report_ids(core)) {
            if (!captured.sent_feedback.contains(id)) {
                runtime.send_event("feature.feedback_sent", {{"source", "feedback_page"}});
                break;
            }
        }
    } else if (endpoint == "jellyfin_test") {
        // This route is judged by its reply alone and uses nothing from the captured state.
        if (reply_is_authenticated(response)) {
            runtime.send_event("feature.jellyfin_tested", {{"result", "authenticated"}});
        }
    }
}

}  // namespace

void install(app::AppModule& core) {
    auto& web = core.web();
    if (web.has_mark(kMark)) return;
    // The mark is set before the runtime is looked up, so a call that finds no runtime also counts
    // as the installation.
    web.mark(kMark);
    const auto runtime = core.runtime.get(telemetry::kTelemetryRuntime);
    // Without the analytics runtime there is nothing to send events through.
    if (!runtime) return;

    auto& refresh = core.operation(app::kRefreshEpgSourcesAndBuild);
    // The capture takes the current operation before set replaces it, so the wrapper calls the
    // earlier one and not itself. It also shares ownership of the runtime.
    refresh.set([inner = refresh.get(), runtime](app::WhenDisabled when_disabled, app::BuildLock build_lock) {
        util::Json result = inner(when_disabled, build_lock);
        // Null: the refresh did not run (automation off and not forced). A failure passes through.
        if (!result.is_null()) {
            // The administrator's manual run holds the build lock already.
            const bool manual = build_lock == app::BuildLock::kAlreadyHeld;
            runtime->send_event("feature.epg_refresh_completed",
                                {{"source", manual ? "manual" : "scheduled"}});
        }
        return result;
    });

    // Both hooks hold the module by reference, so it must outlive them. This one gives no response
    // of its own, even when the capture fails.
    web.add_before_hook("capture_feature_state",
                        [&core](web::Request& request) -> std::optional<web::Response> {
                            try {
                                request.store[kStoreKey] = capture_feature_state(core, request);
                            } catch (...) {
                                // The success check then compares against nothing captured.
                            }
                            return std::nullopt;
                        });
    web.add_after_hook("emit_successful_feature_events",
                       [&core, runtime](web::Request& request, web::Response response) {
                           try {
                               emit_successful_feature_events(core, *runtime, request, response);
                           } catch (...) {
                               // Feature detection never changes a reply.
                           }
                           return response;
                       });
}

}  // namespace halvorn::extensions::telemetry_features
