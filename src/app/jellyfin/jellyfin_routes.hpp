#pragma once
// The Jellyfin page's context, the save and test routes, and the core implementations of the
// Jellyfin operations.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::jellyfin {

// Fills the operation slots of the loader and the sync health with the core implementations.
void register_jellyfin_operations(AppModule& core);
// The Jellyfin keys of the dashboard context: resting records on every page, the live ones on the
// Jellyfin page (the only page that contacts Jellyfin).
void register_jellyfin_page_context(AppModule& core);
// POST /jellyfin/save and POST /jellyfin/test.
void register_jellyfin_routes(AppModule& core);

}  // namespace halvorn::app::jellyfin
