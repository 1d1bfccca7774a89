/*
 * Swaps three core operations (settings loader, grabber step, deployment check) for methods of one
 * shared GuideModes object, which is given the former implementations to build on. The mode route
 * reads and stores through that object, and the health route asks it for the managed service's
 * state. The setup page takes another path: its context entry infers the mode from the settings
 * already in the context and adds the choices there.
 */
#include "extensions/managed_epg_integration/install.hpp"

#include <memory>

#include "app/core/app_module.hpp"
#include "app/guide/guide_operations.hpp"
#include "app/pages/setup_state.hpp"
#include "extensions/managed_epg_integration/guide_modes.hpp"
#include "util/text.hpp"
#include "web/actions.hpp"

namespace halvorn::extensions::managed_epg_integration {

namespace {

using app::guide_modes::GuideModes;

// Builds a fresh array on each call, so the page context can add `selected` to its copy without
// touching the API's reply.
util::Json mode_records() {
    util::Json records = util::Json::array();
    for (const auto& mode : app::guide_modes::kModes) {
        records.push_back({{"id", mode.id}, {"label", mode.label}, {"description", mode.description}});
    }
    return records;
}

// The requested mode of a POST: the JSON object's `mode` when the request carries JSON, else the
// form field; empty when absent.
util::Json requested_mode(const web::Request& request) {
    // A JSON request never falls back to the form: a body that is no object, or a missing or null
    // `mode`, gives "".
    if (request.is_json()) {
        const auto& body = request.json();
        if (body && body->is_object()) {
            auto found = body->find("mode");
            if (found != body->end() && !found->is_null()) return *found;
        }
        return "";
    }
    return request.form().value("mode");
}

}  // namespace

void install(app::AppModule& core) {
    auto& loader = core.operation(app::kLoadAutomationConfig);
    auto& grabber = core.operation(app::kRunEpgGrabber);
    auto& check = core.operation(app::kValidateDeploymentConfig);
    // The slots must be read before they are set below, or GuideModes would be handed its own
    // replacements. Each lambda copies the shared pointer, which keeps the object alive after
    // install returns.
    auto modes = std::make_shared<const GuideModes>(core, loader.get(), grabber.get(), check.get());

    loader.set([modes] { return modes->load_automation_config(); });
    grabber.set([modes](const util::Json& settings) { return modes->run_epg_grabber(settings); });
    check.set([modes](const util::Json& config, const std::optional<util::Json>& automation) {
        return modes->validate_deployment_config(config, automation);
    });

    core.web().add_route(
        {"GET", "POST"}, "/api/epg/mode", "epg_mode_api",
        [modes](web::Request& request) {
            if (request.method == "POST") {
                const util::Json requested = requested_mode(request);
                // A value that is no string is judged by its JSON text. Blank input passes on to
                // be normalised to `managed`, while an unrecognised word gets a 400 and stores
                // nothing.
                const bool empty =
                    util::trim(requested.is_string() ? requested.get<std::string>() : requested.dump())
                        .empty();
                if (!empty && !app::guide_modes::known_mode(requested))
                    return web::json_error("Unknown EPG mode.", 400);
                const util::Json saved = modes->save_epg_mode(requested);
                return web::Response::json({{"ok", true}, {"mode", saved["epg_mode"]}});
            }
            return web::Response::json({{"ok", true},
                                        {"mode", modes->load_automation_config()["epg_mode"]},
                                        {"modes", mode_records()}});
        },
        web::Access::kSignedIn);
    core.web().add_route(
        {"GET"}, "/api/epg/managed-health", "managed_epg_health_api",
        [modes](web::Request&) {
            return web::Response::json({{"ok", true}, {"health", modes->managed_health()}});
        },
        web::Access::kSignedIn);

    // The choice of mode on the setup page, from the effective settings the guide put in the context.
    core.page_context.add("guide_modes", [](const app::PageRequest&, util::Json& context) {
        const util::Json settings = context.value("epg_automation_config", util::Json::object());
        // Without settings in the context the empty object is used, which infers `managed`.
        const std::string current = app::guide_modes::infer_legacy_mode(settings);
        util::Json choices = mode_records();
        for (auto& choice : choices) choice["selected"] = choice["id"] == current;
        context["epg_modes"] = std::move(choices);
        context["epg_mode"] = current;
    });
}

}  // namespace halvorn::extensions::managed_epg_integration
