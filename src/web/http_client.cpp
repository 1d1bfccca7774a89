/*
 * Looks up a reply header ignoring ASCII case; when a name repeats, the first one wins.
 */
#include "web/http_client.hpp"

#include "util/text.hpp"

namespace halvorn::web {

std::optional<std::string> ClientResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (util::iequals_ascii(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace halvorn::web
