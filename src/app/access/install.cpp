/*
 * Connects session signing, the sign-in guard, the CSRF check and page safety to the web layer,
 * then adds the account routes, an identity value for page templates and a start-up report.
 * Nothing is checked here: the hooks, guard and callbacks are only handed over, and they do their
 * work when they are called later.
 */
#include "app/access/install.hpp"

#include "app/access/access_routes.hpp"
#include "app/access/auth.hpp"
#include "app/access/page_safety.hpp"
#include "app/access/session_keys.hpp"
#include "app/core/app_module.hpp"

namespace halvorn::app::access {

void install(AppModule& core) {
    auto& web = core.web();
    // Registered before every other after-hook, so it runs last over every response.
    web.add_after_hook("inject_shutdown_watcher", [](web::Request& request, web::Response response) {
        return inject_shutdown_watcher(request, std::move(response));
    });
    core.set_runtime_session_id(new_runtime_session_id());
    web.set_session_codec(
        std::make_shared<web::SessionCodec>(load_or_create_secret_key(core), web::SessionSettings{}));
    // The guard keeps a reference to the module, so the module must outlive it.
    web.set_login_guard([&core](web::Request& request) { return login_required(core, request); });
    web.add_before_hook("enforce_csrf_protection",
                        [](web::Request& request) { return enforce_csrf_protection(request); });
    register_access_routes(core);

    // The identity is looked up each time the callback runs, not captured here.
    core.page_context.add("auth_identity", [](const PageRequest& page, util::Json& context) {
        auto identity = current_auth_identity(page.core);
        context["auth_identity"] = {{"username", identity.username},
                                    {"source", identity.source},
                                    {"source_label", identity.source_label}};
    });
    core.add_startup_report([](const AppModule& module) {
        module.write_startup_log("Authentication source: " + current_auth_identity(module).source_label);
        if (module.packaged_build()) {
            // Only the exact value "1" counts: unset, empty or "true" is reported as local
            // auth.json only.
            module.write_startup_log(std::string("Packaged authentication policy: ") +
                                     (module.environment().get("HALVORN_ALLOW_ENV_AUTH").value_or("") == "1"
                                          ? "environment credentials explicitly enabled"
                                          : "local auth.json only"));
        }
    });
}

}  // namespace halvorn::app::access
