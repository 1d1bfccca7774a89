#pragma once
// The CSRF check (first before-hook) and the core after-hook that injects the CSRF browser helper and
// the shutdown watcher into pages and sets the security headers on every response.

#include <optional>
#include <string>

#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

std::optional<web::Response> enforce_csrf_protection(web::Request& request);
web::Response inject_shutdown_watcher(web::Request& request, web::Response response);

// The snippet texts, exposed for tests.
std::string csrf_helper_snippet(std::string_view token);
std::string shutdown_watcher_snippet();

}  // namespace halvorn::app
