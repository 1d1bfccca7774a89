#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::jellyfin_sync_integration {

// Wraps the Jellyfin sync health so that channels with programmes in the managed guide back end's
// output count as having guide data. Registers no routes or hooks.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::jellyfin_sync_integration
