#pragma once
// The Jellyfin connection's part of the core.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::jellyfin {

// Adds the Jellyfin keys of the dashboard context. Jellyfin is contacted only on its own page, so
// every other page shows the resting records: `jellyfin_status` (nothing configured or checked) and
// `jellyfin_sync` (not available, with the guide counts of the line-up).
void install(AppModule& core);

}  // namespace halvorn::app::jellyfin
