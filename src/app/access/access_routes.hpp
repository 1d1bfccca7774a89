#pragma once

#include <string>

namespace halvorn::app {

class AppModule;

// /first-run-account, /login, /logout and /settings/account/save.
void register_access_routes(AppModule& core);

// A `next` target that stays on this server: begins with "/" and its second character, if any, is
// neither "/" nor a backslash.
bool is_local_redirect_target(const std::string& next);

}  // namespace halvorn::app
