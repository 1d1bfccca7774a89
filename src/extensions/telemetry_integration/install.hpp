#pragma once
// Connects the anonymous analytics to the running application: the analytics runtime (every event on
// its own background thread), the first-use notice on the setup page, the analytics card on the
// settings page and the two routes that store the administrator's choice.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::telemetry_integration {

// Fills the analytics runtime slot (telemetry::kTelemetryRuntime), registers
// POST /setup/telemetry/confirm and POST /settings/telemetry/save and the after-request hook
// `inject_telemetry_controls`.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::telemetry_integration
