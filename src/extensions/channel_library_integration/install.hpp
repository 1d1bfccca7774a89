#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::channel_library_integration {

// Brings the channel library up to date with the playlist (and the older library file), mirrors
// every later playlist save into it, offers it to other modules and serves /api/channels/library.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::channel_library_integration
