#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::guide_discovery_integration {

// Guide discovery for the line-up: the /guide-discovery page and its JSON routes, which list each
// library channel's guide candidates, store the picks as guide matches (switching to the managed
// guide) and build the guide from them; fills the guide discovery runtime slot.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::guide_discovery_integration
