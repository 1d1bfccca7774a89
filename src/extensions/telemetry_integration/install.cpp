/*
 * Wires anonymous analytics into the web application: it creates the shared runtime, stores the
 * administrator's choice through two POST routes, and adds the matching controls to finished
 * pages. The stored configuration links these parts, since the routes write it and the after hook
 * reads it again for each page it may change. A confirmed notice therefore disappears from the
 * next setup page without any state kept here. The runtime is put into its slot during
 * installation, and code that takes it from there has to be installed later.
 */
#include "extensions/telemetry_integration/install.hpp"

#include <memory>

#include "app/core/app_module.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/telemetry_runtime.hpp"
#include "util/text.hpp"
#include "web/injection.hpp"

namespace halvorn::extensions::telemetry_integration {

namespace {

using telemetry::TelemetryContext;
using telemetry::TelemetryRuntime;

// The card goes directly before this text. The match includes the closing quote of the id but not
// the end of the tag, so further attributes may follow; the settings template must keep this
// beginning for the card to land there.
constexpr const char* kSettingsCardAnchor = "<div id=\"account-security\"";

// Only the exact value "1" means on. Browsers leave an unticked box out of the form, so its
// absence has to mean off.
bool ticked(const web::Request& request) { return request.form().value("analytics_enabled") == "1"; }

web::Response confirm_notice(const TelemetryContext& context, const TelemetryRuntime& runtime,
                             web::Request& request) {
    const bool on = ticked(request);
    telemetry::confirm_notice(context, on);
    // Sent after the answer is stored, so the event itself goes out; sent even when analytics were
    // already on, since the administrator has just said so.
    if (on) {
        runtime.send_event("telemetry.enabled", {{"source", "first_use_setup"}});
        return web::flash_and_redirect(
            request, "success", "Anonymous analytics preference confirmed. Analytics are on.", "/setup");
    }
    return web::flash_and_redirect(
        request, "success", "Anonymous analytics are off. You can change this later in Settings.", "/setup");
}

web::Response save_preference(const TelemetryContext& context, const TelemetryRuntime& runtime,
                              web::Request& request) {
    // Read before set_enabled overwrites it; afterwards the earlier choice could no longer be told
    // from the new one.
    const bool was_on = telemetry::load_config(context).enabled;
    const bool on = ticked(request);
    telemetry::set_enabled(context, on);
    if (on) {
        // Only a change from off to on is reported here. Saving "on" twice sends one event, unlike
        // the setup confirmation, which reports each ticked answer.
        if (!was_on) runtime.send_event("telemetry.enabled", {{"source", "settings"}});
        return web::flash_and_redirect(request, "success", "Anonymous analytics are on.",
                                       "/settings#analytics-telemetry");
    }
    return web::flash_and_redirect(request, "success",
                                   "Anonymous analytics are off. No further analytics events will be sent.",
                                   "/settings#analytics-telemetry");
}

// The notice on the setup page until it is answered; the card on the settings page on every render.
web::Response inject_telemetry_controls(const app::AppModule& core, const TelemetryContext& context,
                                        const web::Request& request, web::Response response) {
    try {
        if (!web::qualifies_for_injection(response)) return response;
        // These two endpoints are left alone whatever path they were served under, so the test
        // comes before the path tests.
        if (request.endpoint == "login" || request.endpoint == "first_run_account") return response;
        if (request.path == "/setup") {
            const auto config = telemetry::load_config(context);
            if (config.notice_confirmed) return response;
            const std::string notice = util::trim_right(
                core.templates().render("telemetry_notice.html", {{"analytics_enabled", config.enabled}}));
            web::insert_before_body_end(response, notice);
            return response;
        }
        if (request.path == "/settings") {
            const auto config = telemetry::load_config(context);
            const std::string card = util::trim_right(core.templates().render(
                "telemetry_settings_card.html", {{"analytics_enabled", config.enabled}}));
            const auto anchor = response.body.find(kSettingsCardAnchor);
            // Without the anchor the card is still shown, at the end of the page.
            if (anchor == std::string::npos) {
                web::insert_before_body_end(response, card);
                return response;
            }
            std::string body;
            body.reserve(response.body.size() + card.size() + 1);
            // For a body of 1000 bytes with the anchor at 400 and a card of 50, this joins 400 +
            // 50 + 1 + 600 = 1051 bytes, exactly the reserved size.
            body.append(response.body, 0, anchor).append(card).append("\n").append(response.body, anchor);
            // The response is touched only once the new body is complete, so an exception while
            // building it leaves the old page whole. The length header must then follow the longer
            // body.
            response.body = std::move(body);
            response.update_content_length();
        }
    } catch (...) {
        // A page is never broken by its analytics controls: what was built so far is dropped.
    }
    return response;
}

}  // namespace

void install(app::AppModule& core) {
    const TelemetryContext context = telemetry::telemetry_context(core);
    // The version is read through the callback when the runtime asks for it, so the module has to
    // outlive the runtime's use of it.
    auto runtime = std::make_shared<TelemetryRuntime>(context, [&core] { return core.app_version; });
    core.runtime.fill(telemetry::kTelemetryRuntime, runtime);

    auto& web = core.web();
    // The handlers own a copy of the context and a share of the runtime, so neither depends on
    // this function's locals.
    web.add_route(
        {"POST"}, "/setup/telemetry/confirm", "confirm_telemetry_notice",
        [context, runtime](web::Request& request) { return confirm_notice(context, *runtime, request); },
        web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/settings/telemetry/save", "save_telemetry_settings",
        [context, runtime](web::Request& request) { return save_preference(context, *runtime, request); },
        web::Access::kSignedIn);
    web.add_after_hook("inject_telemetry_controls",
                       [&core, context](web::Request& request, web::Response response) {
                           return inject_telemetry_controls(core, context, request, std::move(response));
                       });
}

}  // namespace halvorn::extensions::telemetry_integration
