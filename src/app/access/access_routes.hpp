#pragma once

#include <string_view>

namespace halvorn::app {

class AppModule;

// /first-run-account, /login, /logout and /settings/account/save.
void register_access_routes(AppModule& core);

// A `next` target that stays on this server: begins with "/", its second character, if any, is
// neither "/" nor a backslash, it holds no control character, space or backslash at all, and it is
// at most kMaxNextLength bytes long.
bool is_local_redirect_target(std::string_view next);

}  // namespace halvorn::app
