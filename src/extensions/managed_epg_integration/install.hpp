#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::managed_epg_integration {

// The guide modes: wraps the automation settings loader and the deployment check, replaces the
// grabber step, and adds /api/epg/mode and /api/epg/managed-health.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::managed_epg_integration
