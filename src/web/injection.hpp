#pragma once
// The one rule by which hooks insert snippets into HTML pages.

#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace halvorn::web {

// A 200 text/html response that is not a pass-through file.
bool qualifies_for_injection(const Response& response);

struct Snippet {
    std::string marker;  // id of the snippet's script or style element
    std::string html;
};

// Inserts before the last `</body>` (any case) every snippet whose `id="marker"` is not yet in the
// body, in order, then fixes Content-Length. Returns whether anything was inserted. Leaves the
// response as it was on any failure or when it does not qualify.
bool inject_before_body_end(Response& response, const std::vector<Snippet>& snippets);

// Inserts raw HTML before the last `</body>` of a qualifying response (the caller checks markers).
bool insert_before_body_end(Response& response, std::string_view html);

}  // namespace halvorn::web
