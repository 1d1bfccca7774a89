#pragma once
// Makes the published playlist and guide reachable from the Jellyfin machine: the sharing route and
// its panel on the Jellyfin page, and a loader that cleans up the Jellyfin address.

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::jellyfin_reachability_integration {

// Replaces the Jellyfin settings loader (the address is normalised on every read), registers
// POST /jellyfin/share and the after-request hook that adds the sharing panel to the Jellyfin page.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::jellyfin_reachability_integration
