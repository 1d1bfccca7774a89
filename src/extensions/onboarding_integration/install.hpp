#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::onboarding_integration {

// The guided first run: diverts the setup page of a fresh installation to /onboarding, where the
// administrator picks how to add channels and sees what is ready, then finishes or skips. Installing
// it a second time does nothing.
void install(app::AppModule& core);

}  // namespace halvorn::extensions::onboarding_integration
