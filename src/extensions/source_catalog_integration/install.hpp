#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::source_catalog_integration {

// Channel discovery: the /discover page and its JSON routes, which search the public catalogue and
// add or remove catalogue channels in the playlist with their provenance in the channel library.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::source_catalog_integration
