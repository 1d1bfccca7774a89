#include "app/guide/guide_serving.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/merged_guide.hpp"
#include "util/time.hpp"
#include "web/files.hpp"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalBuildKind = "Local Guide Build";
constexpr const char* kGuideContentType = "application/xml";
constexpr const char* kGuideDownloadName = "halvorn-guide.xml";

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string build_message(const MergedGuideResult& result) {
    return "Guide built: " + std::to_string(result.channels) + " channels, " +
           std::to_string(result.programmes) + " programmes, " +
           std::to_string(result.channels_without_programmes()) + " channels without listings.";
}

web::Response build_guide_now(const AppModule& core, web::Request& request) {
    const std::string started_at = util::local_iso_datetime();
    std::optional<MergedGuideResult> result;
    std::string failure;
    try {
        result = build_merged_guide(core);
    } catch (const std::exception& error) {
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

web::Response missing_epg_report(const AppModule& core) {
    MergedGuideResult result;
    try {
        result = build_merged_guide(core);
    } catch (const std::exception& error) {
        return web::Response::text(std::string("Unable to build diagnostic: ") + error.what() + "\n", 400);
    }
    std::string report =
        "Halvorn Guide - Channels Without Programme Listings\nGenerated: " + util::local_log_stamp() + "\n\n";
    for (const std::string& id : result.missing_ids) report += id + "\n";
    if (result.missing_ids.empty()) report += "None\n";
    return web::Response::text(std::move(report), 200);
}

web::Response download_guide(const AppModule& core, web::Request& request) {
    const fs::path uploaded = core.data_path(kCurrentXmltv);
    if (!file_exists(uploaded)) {
        request.session.flash("error", "Upload XMLTV first.");
        return web::Response::redirect(core.web().url_for("index"));
    }
    const fs::path generated = core.data_path(kGeneratedGuide);
    build_filtered_xmltv(uploaded, generated, get_desired_epg_ids(core));
    web::FileResponseOptions options;
    options.content_type = kGuideContentType;
    options.download_name = kGuideDownloadName;
    auto file = web::send_file(request, generated, options);
    if (!file) throw web::AbortWithStatus{404};
    return std::move(*file);
}

// Serialises the builds that /guide.xml starts when there is no guide yet, so that a burst of
// requests builds it once; other builds do not take it.
std::mutex& hosted_guide_build_mutex() {
    static std::mutex mutex;
    return mutex;
}

web::Response hosted_guide(const AppModule& core, web::Request& request) {
    const fs::path generated = core.data_path(kGeneratedGuide);
    if (!file_exists(generated)) {
        if (!file_exists(core.data_path(kChannelsXml)) || !file_exists(core.data_path(kRealGuideXml))) {
            return web::Response::html("No generated XMLTV guide is available.", 404);
        }
        std::lock_guard lock(hosted_guide_build_mutex());
        if (!file_exists(generated)) {
            try {
                build_merged_guide(core);
            } catch (const std::exception& error) {
                return web::Response::html(std::string("Guide is not available: ") + error.what(), 503);
            }
        }
    }
    web::FileResponseOptions options;
    options.content_type = kGuideContentType;
    options.cache_control = "no-cache";
    auto file = web::send_file(request, generated, options);
    if (!file) return web::Response::html("No generated XMLTV guide is available.", 404);
    return std::move(*file);
}

}  // namespace

void register_guide_serving_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/epg/build", "build_guide_now",
        [&core](web::Request& request) { return build_guide_now(core, request); }, true);
    web.add_route(
        {"GET"}, "/epg/missing.txt", "missing_epg_report",
        [&core](web::Request&) { return missing_epg_report(core); }, true);
    web.add_route(
        {"GET"}, "/download-guide", "download_guide",
        [&core](web::Request& request) { return download_guide(core, request); }, true);
    // Jellyfin's guide provider: public, so that it needs no sign-in.
    web.add_route({"GET"}, "/guide.xml", "hosted_guide",
                  [&core](web::Request& request) { return hosted_guide(core, request); });

    core.page_context.add("merged_guide", [](const PageRequest& page, util::Json& context) {
        context["guide_mtime"] = local_modification_time(page.core.data_path(kGeneratedGuide));
        context["epg_source_status"] = guide_source_status(page.core);
    });
}

}  // namespace halvorn::app
