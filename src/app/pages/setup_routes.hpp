#pragma once
// The setup page's actions (finish, dismiss, save and test the setup form with its optional
// imports), the deployment form of the settings page, and the `setup` page key.

namespace halvorn::app {

class AppModule;

// Also installs the core `validate_deployment_config`.
void register_setup_routes(AppModule& core);

}  // namespace halvorn::app
