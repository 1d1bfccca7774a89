#include "app/core/core.hpp"

#include <thread>

#include "app/access/access_routes.hpp"
#include "app/access/auth.hpp"
#include "app/access/page_safety.hpp"
#include "app/access/session_keys.hpp"
#include "app/backups/backup_routes.hpp"
#include "app/channels/channel_routes.hpp"
#include "app/channels/logos.hpp"
#include "app/core/data_dir.hpp"
#include "app/core/error_pages.hpp"
#include "app/guide/automation.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/guide_page.hpp"
#include "app/guide/guide_routes.hpp"
#include "app/guide/guide_serving.hpp"
#include "app/pages/pages.hpp"
#include "util/time.hpp"
#include "web/files.hpp"

namespace halvorn::app {

namespace {

constexpr std::chrono::milliseconds kShutdownRouteDelay{450};

void register_system_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route({"GET"}, "/static/<path:filename>", "static", [&core](web::Request& request) {
        auto file = web::send_from_directory(request, core.static_dir(), request.path_param("filename"));
        if (!file) throw web::AbortWithStatus{404};
        return std::move(*file);
    });
    web.add_route({"GET"}, "/healthz", "healthz", [&core](web::Request&) {
        auto response = web::Response::json(
            {{"service", "Halvorn Guide"}, {"version", core.app_version}, {"status", "ok"}});
        response.headers.set("Cache-Control", "no-store");
        return response;
    });
    web.add_route(
        {"POST"}, "/system/shutdown", "shutdown_halvorn_guide",
        [&core](web::Request& request) {
            core.write_startup_log("Shutdown requested from Halvorn Guide.");
            request.session.clear();
            std::thread([] {
                std::this_thread::sleep_for(kShutdownRouteDelay);
                std::_Exit(0);
            }).detach();
            return web::Response::json({{"ok", true}, {"message", "Halvorn Guide is shutting down."}});
        },
        true);
}

}  // namespace

std::unique_ptr<AppModule> load_core(CoreOptions options) {
    auto core = std::make_unique<AppModule>(std::move(options));
    AppModule& module = *core;
    auto& web = module.web();

    web.add_after_hook("inject_shutdown_watcher", [](web::Request& request, web::Response response) {
        return inject_shutdown_watcher(request, std::move(response));
    });

    DataDirInputs inputs{module.environment(), module.options().platform, module.packaged_build(),
                         module.app_dir(), module.options().working_directory};
    std::string resolved = resolve_data_dir(inputs);
    auto to_local = module.options().to_local_path
                        ? module.options().to_local_path
                        : std::function<std::filesystem::path(const std::string&)>(
                              [](const std::string& text) { return std::filesystem::path(text); });
    migrate_previous_windows_data_location(inputs, resolved, to_local);
    module.set_data_dir(to_local(resolved));
    prepare_data_dir(module.data_dir());
    // What a killed writer left half-written; anything newer may be another instance's write.
    remove_leftover_companions(module.data_dir(), util::process_start_time());
    copy_legacy_logos(module);

    module.set_runtime_session_id(new_runtime_session_id());
    web.set_session_codec(
        std::make_shared<web::SessionCodec>(load_or_create_secret_key(module), web::SessionSettings{}));
    web.set_body_limit(kRequestBodyLimitBytes);
    // Large uploads wait on disk beside the files they replace, never in memory or a shared /tmp.
    web.set_spool_directory(module.data_dir());
    web.set_login_guard([&module](web::Request& request) { return login_required(module, request); });

    web.add_before_hook("enforce_csrf_protection",
                        [](web::Request& request) { return enforce_csrf_protection(request); });

    register_system_routes(module);
    register_access_routes(module);
    register_pages(module);
    register_channel_routes(module);
    register_guide_routes(module);
    register_guide_serving_routes(module);
    register_automation_state_routes(module);
    register_guide_page_context(module);
    register_automation_routes(module);
    register_logo_routes(module);
    register_backup_routes(module);
    register_error_handlers(module);
    return core;
}

}  // namespace halvorn::app
