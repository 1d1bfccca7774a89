/*
 * Builds the published guide on request and serves it, plain or compressed. The signed-in routes
 * rebuild it, report channels without listings, or replace it with a filtered copy of the uploaded
 * XMLTV. The public routes first make sure a guide exists: HostedGuideBuilds lets one request
 * build while the others wait for the outcome, and remembers a failure for a while so that polling
 * clients do not repeat it. Two probes answer conditional requests from the files alone, and share
 * their response options with the handlers so that both describe the same representation.
 * Registration must run first, as it creates the shared HostedGuideBuilds.
 */
#include "app/guide/guide_serving.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/guide_gzip.hpp"
#include "app/guide/merged_guide.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/files.hpp"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalBuildKind = "Local Guide Build";
constexpr const char* kGuideContentType = "application/xml";
constexpr const char* kGuideDownloadName = "halvorn-guide.xml";
// For the .gz address, where the compressed file is itself the document; /guide.xml keeps the XML
// type and declares gzip as its encoding instead.
constexpr const char* kGzipContentType = "application/gzip";
// Inside the entity tag's quotes, so that the compressed representation never shares the plain tag.
constexpr const char* kGzipEtagSuffix = "-gz";

// The error_code overload makes a failed lookup read as "not there" instead of throwing.
bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string build_message(const MergedGuideResult& result) {
    return "Guide built: " + std::to_string(result.channels) + " channels, " +
           std::to_string(result.programmes) + " programmes, " +
           std::to_string(result.channels_without_programmes()) + " channels without listings.";
}

// Builds even when a guide exists, unlike ensure_built. Success and failure both go to the
// automation status, the job history and the flash message, so the three agree. The closing
// redirect means that reloading the page does not post the build again.
web::Response build_guide_now(const AppModule& core, web::Request& request) {
    // Taken before the build, so that the history entry holds the time the job began rather than
    // when it ended.
    const std::string started_at = util::local_iso_datetime();
    std::optional<MergedGuideResult> result;
    std::string failure;
    try {
        result = build_merged_guide(core);
    } catch (const std::exception& error) {
        // The message of this failure reaches the administrator, whatever its kind: it is also the
        // outcome the status and the job history record.
        failure = std::string("Guide build failed: ") + error.what();
    }
    if (result) {
        const std::string message = build_message(*result);
        const util::Json record = result->to_json();
        record_automation_status(core, true, message, record);
        append_job_history(core, kLocalBuildKind, true, message, record, started_at);
        request.session.flash("success", message);
    } else {
        record_automation_status(core, false, failure);
        append_job_history(core, kLocalBuildKind, false, failure, util::Json(), started_at);
        request.session.flash("error", failure);
    }
    return web::Response::redirect(core.web().url_for("automation_page"));
}

// A GET that installs a guide must come from our own pages: session cookies go along with top-level
// links from other sites too, so without this a link elsewhere could replace the published guide.
std::optional<web::Response> refuse_cross_site(const web::Request& request) {
    // Only "cross-site" is refused. Browsers send "none" for a typed address or a bookmark, and
    // "same-origin" for the application's own links, so those pass.
    if (!util::iequals_ascii(util::trim(request.header("Sec-Fetch-Site")), "cross-site")) return std::nullopt;
    return web::Response::text(
        "Refused: this link was opened from another website. Open it from Halvorn Guide's own pages, "
        "so that no other site can replace the published guide.\n",
        403);
}

web::Response missing_epg_report(const AppModule& core, const web::Request& request) {
    // Needed although this is a report: the build below installs its result as the published
    // guide.
    if (auto refused = refuse_cross_site(request)) return std::move(*refused);
    MergedGuideResult result;
    try {
        // The ids come from a fresh build, so the report matches the sources as they are now and
        // not an older guide.
        result = build_merged_guide(core);
    } catch (const std::exception& error) {
        // The message of this failure reaches the administrator: the report is the diagnosis.
        return web::Response::text(std::string("Unable to build diagnostic: ") + error.what() + "\n", 400);
    }
    std::string report =
        "Halvorn Guide - Channels Without Programme Listings\nGenerated: " + util::local_log_stamp() + "\n\n";
    for (const std::string& id : result.missing_ids) report += id + "\n";
    if (result.missing_ids.empty()) report += "None\n";
    return web::Response::text(std::move(report), 200);
}

// Filters the uploaded XMLTV down to the wanted channel ids and sends the result as a download.
web::Response download_guide(const AppModule& core, web::Request& request) {
    if (auto refused = refuse_cross_site(request)) return std::move(*refused);
    const fs::path uploaded = core.data_path(kCurrentXmltv);
    if (!file_exists(uploaded)) {
        request.session.flash("error", "Upload XMLTV first.");
        return web::Response::redirect(core.web().url_for("index"));
    }
    const fs::path generated = core.data_path(kGeneratedGuide);
    // The output is the same file that /guide.xml serves, so clients of the hosted guide receive
    // this filtered version until another build replaces it.
    build_filtered_xmltv(uploaded, generated, get_desired_epg_ids(core));
    // The compressed copy belonged to the guide just replaced. A failure here does not stop the
    // download, which uses the plain file.
    write_hosted_guide_gzip(core);
    web::FileResponseOptions options;
    options.content_type = kGuideContentType;
    options.download_name = kGuideDownloadName;
    auto file = web::send_file(request, generated, options);
    if (!file) throw web::AbortWithStatus{404};
    return std::move(*file);
}

// Builds the hosted guide when there is none yet; the answer to give instead of the guide, if any.
std::optional<web::Response> unavailable_guide(const AppModule& core) {
    // An existing guide is enough, whatever its age; the sources matter only when there is none.
    if (file_exists(core.data_path(kGeneratedGuide))) return std::nullopt;
    // Without both source files a build is not attempted and the answer is 404. A build that was
    // tried and failed gives 503 below, since it may succeed later.
    if (!file_exists(core.data_path(kChannelsXml)) || !file_exists(core.data_path(kRealGuideXml))) {
        return web::Response::html("No generated XMLTV guide is available.", 404);
    }
    if (auto failure = hosted_guide_builds(core).ensure_built(core)) {
        return web::Response::html("Guide is not available: " + *failure, 503);
    }
    return std::nullopt;
}

// Used by both the handler and its probe, so a 304 is judged with the same options as the full
// answer. "no-cache" lets clients keep a copy but makes them ask before using it; Vary is needed
// because one address gives two representations.
web::FileResponseOptions hosted_guide_options() {
    web::FileResponseOptions options;
    options.content_type = kGuideContentType;
    options.cache_control = "no-cache";
    options.vary = "Accept-Encoding";
    return options;
}

// The content type stays XML: gzip is declared as the transfer's encoding, so the client unpacks
// it and sees the same document.
web::FileResponseOptions hosted_guide_gzip_options() {
    web::FileResponseOptions options = hosted_guide_options();
    options.content_encoding = "gzip";
    options.etag_suffix = kGzipEtagSuffix;
    return options;
}

// No content encoding is set, or clients would unpack the file while receiving it. Vary is not
// needed either, since this address does not choose by Accept-Encoding.
web::FileResponseOptions compressed_guide_options() {
    web::FileResponseOptions options;
    options.content_type = kGzipContentType;
    options.cache_control = "no-cache";
    options.etag_suffix = kGzipEtagSuffix;
    return options;
}

// The 304 that hosted_guide would give, from a look at the files alone (no build, no compression).
std::optional<web::Response> hosted_guide_unchanged(const AppModule& core, const web::Request& request) {
    const fs::path generated = core.data_path(kGeneratedGuide);
    if (!web::accepts_encoding(request.header("Accept-Encoding"), "gzip"))
        return web::not_modified_file(request, generated, hosted_guide_options());
    // Only when the compressed file is the one the handler would send; otherwise the handler decides.
    auto compressed = open_current_guide_gzip(generated, core.data_path(kGeneratedGuideGz));
    // An empty result passes the request on to hosted_guide, which can fall back to the plain
    // file.
    if (!compressed) return std::nullopt;
    // The comparison uses the file already opened, so it concerns the very copy that was found
    // current, even if a new one is renamed into place meanwhile.
    return web::not_modified_open_file(request, *compressed, hosted_guide_gzip_options());
}

// Uses the lookup that merely opens the copy. current_hosted_guide_gzip could start a compression,
// which does not belong in a probe.
std::optional<web::Response> hosted_guide_gz_unchanged(const AppModule& core, const web::Request& request) {
    auto compressed =
        open_current_guide_gzip(core.data_path(kGeneratedGuide), core.data_path(kGeneratedGuideGz));
    if (!compressed) return std::nullopt;
    return web::not_modified_open_file(request, *compressed, compressed_guide_options());
}

web::Response hosted_guide(const AppModule& core, web::Request& request) {
    const fs::path generated = core.data_path(kGeneratedGuide);
    const web::FileResponseOptions options = hosted_guide_options();
    const bool gzip = web::accepts_encoding(request.header("Accept-Encoding"), "gzip");
    if (!gzip) {
        // The guide is there nearly always: answered from the file alone, with no look for sources.
        if (auto file = web::send_file(request, generated, options)) return std::move(*file);
    }
    // Clients that accept gzip come here directly; the others arrive only when the plain file
    // could not be sent.
    if (auto unavailable = unavailable_guide(core)) return std::move(*unavailable);
    if (gzip) {
        // Only a compressed file written from this very guide; otherwise the plain one.
        if (auto compressed = open_current_guide_gzip(generated, core.data_path(kGeneratedGuideGz))) {
            if (auto file = web::send_open_file(request, std::move(compressed), hosted_guide_gzip_options()))
                return std::move(*file);
        }
    }
    // Reached by gzip clients when no current compressed copy could be sent, and by plain clients
    // once a missing guide has been built.
    auto file = web::send_file(request, generated, options);
    if (!file) return web::Response::html("No generated XMLTV guide is available.", 404);
    return std::move(*file);
}

// The compressed guide as a file of its own, for clients that are given its address.
web::Response hosted_guide_gz(const AppModule& core, web::Request& request) {
    // Must come first: the compressed copy is made from the plain guide, which may have to be
    // built.
    if (auto unavailable = unavailable_guide(core)) return std::move(*unavailable);
    // Writes a missing or outdated copy on the spot, where hosted_guide would send the plain file.
    // This address has no such fallback, hence the 503 below.
    if (auto compressed = current_hosted_guide_gzip(core)) {
        if (auto file = web::send_open_file(request, std::move(compressed), compressed_guide_options()))
            return std::move(*file);
    }
    return web::Response::html(
        "The compressed guide is not available right now; the guide address without .gz still works.", 503);
}

// Holds the one HostedGuideBuilds the requests share; filled during registration and read through
// hosted_guide_builds.
constexpr RuntimeKey<HostedGuideBuilds> kHostedGuideBuildsSlot{"hosted_guide_builds"};

}  // namespace

// Returns nullopt once a guide exists, otherwise the message of the failed build. One caller runs
// the build with the mutex released; the others sleep and then go through the checks again, so
// they find either the new guide or the remembered failure.
std::optional<std::string> HostedGuideBuilds::ensure_built(const AppModule& core) {
    const fs::path generated = core.data_path(kGeneratedGuide);
    // Describes the four build inputs by size and modification time in a fixed order, with nullopt
    // for a file that cannot be read. Two equal stamps mean the inputs look unchanged, so a failed
    // build would probably fail again.
    auto stamp_inputs = [&core] {
        InputStamp stamp;
        for (const char* name : {kChannelsXml, kRealGuideXml, kCurrentPlaylist, kEpgMap}) {
            std::error_code error;
            const fs::path path = core.data_path(name);
            const std::uintmax_t size = fs::file_size(path, error);
            // Skipped after a failed size lookup, because a successful second call would clear the
            // error.
            const auto modified = error ? fs::file_time_type() : fs::last_write_time(path, error);
            if (error) {
                stamp.emplace_back(std::nullopt);
            } else {
                stamp.emplace_back(std::pair(size, modified.time_since_epoch().count()));
            }
        }
        return stamp;
    };

    std::unique_lock lock(mutex_);
    // Declared outside the loop because the stamp taken before the build is stored with its
    // failure. If an input changes during the build, the next stamp differs and a new attempt is
    // made.
    InputStamp inputs;
    for (;;) {
        if (file_exists(generated)) return std::nullopt;
        inputs = stamp_inputs();
        // Both conditions must hold: replacing an input allows a new build at once, and with the
        // same inputs one is allowed when kFailureReuse has passed.
        if (failure_ && failure_->inputs == inputs && now() - failure_->at < kFailureReuse) {
            return failure_->message;
        }
        if (!running_) break;
        // Waits for the count to move rather than for running_ to clear. If the count was 4, the
        // finish makes it 5 and this waiter wakes, even when another caller has already started
        // the next build.
        const std::uint64_t seen = finished_count_;
        finished_.wait(lock, [&] { return finished_count_ != seen; });
    }
    // Set before the mutex is released, so that a caller arriving during the build waits instead
    // of starting a second one.
    running_ = true;
    ++started_;
    lock.unlock();

    std::optional<std::string> failure;
    try {
        build_merged_guide(core);
    } catch (const std::exception& error) {
        failure = error.what();
    }

    lock.lock();
    running_ = false;
    ++finished_count_;
    if (failure) {
        // The message is copied because it is also returned below; the stamp is no longer needed
        // and is moved.
        failure_ = Failure{*failure, std::move(inputs), now()};
    } else {
        failure_.reset();
    }
    // Unlocked before notifying, so that woken waiters do not run straight into a held mutex.
    lock.unlock();
    finished_.notify_all();
    return failure;
}

// Counts the builds begun by ensure_built, failed ones included; those started by the signed-in
// routes are not part of it.
std::size_t HostedGuideBuilds::builds_started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// Replaces the time source used for the age of a failure; an empty function brings back the real
// clock.
void HostedGuideBuilds::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// Takes no lock itself: ensure_built holds mutex_ at both of its calls, and clock_ must not be
// read without it.
HostedGuideBuilds::Clock::time_point HostedGuideBuilds::now() const {
    return clock_ ? clock_() : Clock::now();
}

// Throws when called before register_guide_serving_routes has filled the slot. The reference stays
// valid for as long as the slot keeps the object.
HostedGuideBuilds& hosted_guide_builds(const AppModule& core) {
    auto builds = core.runtime.get(kHostedGuideBuildsSlot);
    if (!builds) throw std::logic_error("hosted guide builds not created");
    return *builds;
}

void register_guide_serving_routes(AppModule& core) {
    // Filled before the routes are added, so that no handler can find the slot empty.
    core.runtime.fill(kHostedGuideBuildsSlot, std::make_shared<HostedGuideBuilds>());
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/epg/build", "build_guide_now",
        [&core](web::Request& request) { return build_guide_now(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/epg/missing.txt", "missing_epg_report",
        [&core](web::Request& request) { return missing_epg_report(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/download-guide", "download_guide",
        [&core](web::Request& request) { return download_guide(core, request); }, web::Access::kSignedIn);
    // Jellyfin's guide provider: public, so that it needs no sign-in.
    web.add_route(
        {"GET"}, "/guide.xml", "hosted_guide",
        [&core](web::Request& request) { return hosted_guide(core, request); }, web::Access::kPublic);
    web.add_route(
        {"GET"}, "/guide.xml.gz", "hosted_guide_gz",
        [&core](web::Request& request) { return hosted_guide_gz(core, request); }, web::Access::kPublic);
    // Jellyfin asks again and again whether the guide changed: those answers skip the handler threads.
    web.set_not_modified_probe("hosted_guide", [&core](const web::Request& request) {
        return hosted_guide_unchanged(core, request);
    });
    // The name must equal the endpoint given to add_route above, which is how the probe is tied to
    // its route.
    web.set_not_modified_probe("hosted_guide_gz", [&core](const web::Request& request) {
        return hosted_guide_gz_unchanged(core, request);
    });

    // Evaluated for a page view rather than at registration, so the page shows the guide's current
    // time and source status.
    core.page_context.add("merged_guide", [](const PageRequest& page, util::Json& context) {
        context["guide_mtime"] = local_modification_time(page.core.data_path(kGeneratedGuide));
        context["epg_source_status"] = guide_source_status(page.core);
    });
}

}  // namespace halvorn::app
