/*
 * Splices HTML into a finished page; the list form drops snippets already present, joins the rest
 * and passes them on in one call, so the body is rebuilt at most once.
 */
#include "web/injection.hpp"

#include "util/text.hpp"

namespace halvorn::web {

bool qualifies_for_injection(const Response& response) {
    return response.status == 200 && !response.passthrough && !response.file && response.is_html();
}

bool insert_before_body_end(Response& response, std::string_view html) {
    if (!qualifies_for_injection(response)) return false;
    try {
        auto position = util::ifind_last_ascii(response.body, "</body>");
        if (position == std::string::npos) return false;
        // Built apart from the old body, so a failed allocation here leaves that body intact.
        std::string body;
        body.reserve(response.body.size() + html.size());
        // With "<p>a</p></body>" the position is 8, and "X" gives "<p>a</p>X</body>".
        body.append(response.body, 0, position).append(html).append(response.body, position);
        response.body = std::move(body);
        response.update_content_length();
        return true;
    } catch (...) {
        return false;
    }
}

bool inject_before_body_end(Response& response, const std::vector<Snippet>& snippets) {
    if (!qualifies_for_injection(response)) return false;
    try {
        std::string combined;
        for (const auto& snippet : snippets) {
            std::string marker = "id=\"" + snippet.marker + "\"";
            // An exact match: other letter case or single quotes around the id do not count as
            // present.
            if (response.body.find(marker) != std::string::npos) continue;
            combined += snippet.html;
        }
        // Empty when there are no snippets or all are present; the body then stays unrewritten.
        if (combined.empty()) return false;
        return insert_before_body_end(response, combined);
    } catch (...) {
        return false;
    }
}

}  // namespace halvorn::web
