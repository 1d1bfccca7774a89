#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::source_health_integration {

// Source health: the check run over the line-up's streams and the managed guide sources, the
// recovery of dead public-catalogue streams, the background check loop, /source-health and its API.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::source_health_integration
