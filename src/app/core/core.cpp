/*
 * Brings the core up in two stages. prepare_core settles the data directory and returns the
 * AppModule; build_web_application then registers routes, error handlers and page context on it.
 * The second stage needs the first, because request bodies are spooled into the data directory.
 * The route handlers keep a reference to the AppModule, so it has to stay at the same address
 * while requests are served.
 */
#include "app/core/core.hpp"

#include <thread>

#include "app/core/data_dir.hpp"
#include "app/core/desktop.hpp"
#include "app/core/error_pages.hpp"
#include "util/file_io.hpp"
#include "util/time.hpp"
#include "web/files.hpp"

namespace halvorn::app {

namespace {

// Time for the shutdown answer to reach the browser before the process ends.
constexpr std::chrono::milliseconds kShutdownRouteDelay{450};

void register_system_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"GET"}, "/static/<path:filename>", "static",
        [&core](web::Request& request) {
            auto file = web::send_from_directory(request, core.static_dir(), request.path_param("filename"));
            if (!file) throw web::AbortWithStatus{404};
            return std::move(*file);
        },
        web::Access::kPublic);
    web.add_route(
        {"GET"}, "/healthz", "healthz",
        [&core](web::Request& request) {
            // Open pages poll this every two seconds.
            request.session.skip_renewal();
            auto response = web::Response::json(
                {{"service", "Halvorn Guide"}, {"version", core.app_version}, {"status", "ok"}});
            // A cached answer would make a stopped server look alive to the pages that poll.
            response.headers.set("Cache-Control", "no-store");
            return response;
        },
        web::Access::kPublic);
    web.add_route(
        {"POST"}, "/system/shutdown", "shutdown_halvorn_guide",
        [&core](web::Request& request) {
            core.write_startup_log("Shutdown requested from Halvorn Guide.");
            request.session.clear();
            // Waits on a thread of its own so that the handler can return its response first.
            // std::_Exit runs no destructors and flushes no streams, so background workers are cut
            // off wherever they are; half-written companions of data files are left for a later
            // start to remove.
            std::thread([] {
                std::this_thread::sleep_for(kShutdownRouteDelay);
                std::_Exit(0);
            }).detach();
            return web::Response::json({{"ok", true}, {"message", "Halvorn Guide is shutting down."}});
        },
        web::Access::kSignedIn);
}

// Keys the core itself owns: version, directories, settings and the addresses to give Jellyfin.
void add_core_context(const PageRequest& page, util::Json& context) {
    const AppModule& core = page.core;
    context["app_version"] = core.app_version;
    context["app_config"] = core.load_app_config();
    context["data_dir"] = util::path_to_utf8(core.data_dir());
    context["base_dir"] = util::path_to_utf8(core.app_dir());
    // The public base address when set, else the one this page came from.
    std::string base = context["app_config"].value("public_base_url", std::string());
    if (base.empty()) {
        std::string host = page.request.header("Host");
        base = host.empty() ? browser_url_for_runtime(
                                  context["app_config"].value("bind_host", std::string("127.0.0.1")),
                                  context["app_config"].value("bind_port", 8790))
                            : "http://" + host;
    }
    // Normalising the settings strips a trailing "/" from public_base_url, so these joins give a
    // single slash.
    context["published_playlist_url"] = base + "/channels.m3u";
    context["published_guide_url"] = base + "/guide.xml";
    context["published_guide_gz_url"] = base + "/guide.xml.gz";
}

}  // namespace

std::unique_ptr<AppModule> prepare_core(CoreOptions options) {
    auto core = std::make_unique<AppModule>(std::move(options));
    AppModule& module = *core;
    DataDirInputs inputs{module.environment(), module.options().platform, module.packaged_build(),
                         module.app_dir(), module.options().working_directory};
    std::string resolved = resolve_data_dir(inputs);
    auto to_local = module.options().to_local_path
                        ? module.options().to_local_path
                        : std::function<std::filesystem::path(const std::string&)>(
                              [](const std::string& text) { return util::path_from_utf8(text); });
    // Has to come before prepare_data_dir. The migration skips entries that already exist in the
    // target, so creating `backups` and `logos` first would keep their old contents from being
    // copied.
    migrate_previous_windows_data_location(inputs, resolved, to_local);
    module.set_data_dir(to_local(resolved));
    prepare_data_dir(module.data_dir());
    // What a killed writer left half-written; anything newer may be another instance's write.
    remove_leftover_companions(module.data_dir(), util::process_start_time());
    return core;
}

void build_web_application(AppModule& core) {
    auto& web = core.web();
    web.set_body_limit(kRequestBodyLimitBytes);
    // Large uploads wait on disk beside the files they replace, never in memory or a shared /tmp.
    web.set_spool_directory(core.data_dir());
    core.page_context.add("core", add_core_context);
    register_system_routes(core);
    register_error_handlers(core);
}

}  // namespace halvorn::app
