#include "extensions/source_health_integration/install.hpp"

#include <memory>
#include <optional>

#include "app/core/app_module.hpp"
#include "extensions/source_health_integration/source_checks.hpp"
#include "source_catalog/source_catalog.hpp"
#include "source_health/source_health_runtime.hpp"
#include "source_health/source_health_service.hpp"
#include "web/http.hpp"

namespace halvorn::extensions::source_health_integration {

namespace {

using util::Json;

// The name under which the check loop is a background worker of the core.
constexpr const char* kWorkerName = "source_health";

}  // namespace

void install(app::AppModule& core) {
    // A second installation into the same application leaves the first in place.
    if (core.runtime.filled(source_health::kSourceHealthRuntime)) return;

    auto service = std::make_shared<source_health::SourceHealthService>(core.data_dir());
    auto catalog = std::make_shared<source_catalog::SourceCatalogService>(
        core.data_dir(), source_catalog::catalog_base_url(core.environment()));
    auto checks = std::make_shared<SourceChecks>(core, service, catalog);

    auto runtime = std::make_shared<source_health::SourceHealthRuntime>();
    runtime->run_checks = [checks](bool attempt_recovery) {
        return nlohmann::json(checks->run_checks(attempt_recovery));
    };
    runtime->service = service;
    core.runtime.fill(source_health::kSourceHealthRuntime, runtime);

    // Started with the other background loops once this process serves (a start that hands over to
    // a running instance probes nothing). The core owns the loop: its end stops a waiting loop, so
    // the thread never outlives the core it reads.
    struct OwnedLoop {
        std::optional<SourceHealthLoop> loop;
        ~OwnedLoop() {
            if (loop) loop->release();
        }
    };
    auto owned = std::make_shared<OwnedLoop>();
    core.set_background_worker(kWorkerName, [checks, owned] {
        if (!owned->loop) owned->loop.emplace(checks);
    });

    auto& web = core.web();
    web.add_route(
        {"GET"}, "/source-health", "source_health_page",
        [&core](web::Request&) {
            return web::Response::html(core.templates().render("source_health.html", Json::object()));
        },
        web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/api/source-health", "source_health_api",
        [checks](web::Request&) {
            // `progress` lets the page show how far a run in progress has come.
            return web::Response::json(Json{{"ok", true},
                                            {"health", checks->service()->load_ordered()},
                                            {"progress", checks->progress().to_json()}});
        },
        web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/api/source-health", "source_health_run",
        [checks](web::Request&) {
            return web::Response::json(Json{{"ok", true}, {"health", checks->run_checks(true)}});
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::extensions::source_health_integration
