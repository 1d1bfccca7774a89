#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::ui_cleanup {

// Registers the after-request hook that adds the page enhancements (setup test-state keeper,
// channel discovery links, primary navigation, onboarding return link). Installing it a second time
// does nothing.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::ui_cleanup
