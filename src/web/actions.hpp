#pragma once
// The one policy for turning a handler's failures into responses. A halvorn::UserError carries the
// administrator's message and is answered on the page itself: an error flash and a redirect for a
// form, the JSON error object for a JSON route. Every other exception passes through untouched to
// the 500 handler, which writes it to the error log under an error id and shows the administrator
// nothing but that id, so the two never mix.

#include <string>
#include <string_view>
#include <utility>

#include "util/errors.hpp"
#include "web/http.hpp"

namespace halvorn::web {

// The error object of a JSON route: {"ok": false, "error": message}.
inline Response json_error(std::string_view message, int status) {
    return Response::json({{"ok", false}, {"error", message}}, status);
}

// Runs the body of a form handler (a callable returning a Response). A UserError becomes one error
// flash with its text and a redirect to `error_location`.
template <typename Body>
Response run_form_action(Request& request, std::string error_location, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const UserError& error) {
        return flash_and_redirect(request, "error", error.what(), std::move(error_location));
    }
}

// Runs the body of a JSON handler. A UserError becomes the JSON error object with `error_status`.
template <typename Body>
Response run_json_action(int error_status, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const UserError& error) {
        return json_error(error.what(), error_status);
    }
}

}  // namespace halvorn::web
