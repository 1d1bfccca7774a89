#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::access {

// Sign-in and cross-site protection: the session key and this run's identifier, the sign-in guard,
// the CSRF check (the first before-hook) and the page-safety after-hook (registered first, so it runs
// last over every response), the account routes, the `auth_identity` page key and the start-up
// report of the sign-in source. Installed before every other subsystem.
void install(AppModule& core);

}  // namespace halvorn::app::access
