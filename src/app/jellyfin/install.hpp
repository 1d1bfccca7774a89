#pragma once
// The Jellyfin connection's part of the core.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::jellyfin {

// Sets the core loader of the Jellyfin settings and the core sync health in their slots, adds the
// Jellyfin keys of the dashboard context and registers /jellyfin/save and /jellyfin/test. The page
// itself (/jellyfin) is one of the shared page routes.
void install(AppModule& core);

}  // namespace halvorn::app::jellyfin
