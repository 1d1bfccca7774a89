#pragma once
// Reports the successful use of a handful of features as anonymous analytics events, by watching
// requests (without changing the routes that do the work) and by wrapping the guide refresh.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::telemetry_features {

// Takes the analytics runtime that telemetry_integration filled, wraps
// `refresh_epg_sources_and_build` and registers the hooks `capture_feature_state` (before) and
// `emit_successful_feature_events` (after). Does nothing when installed a second time.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::telemetry_features
