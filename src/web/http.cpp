/*
 * Gives request and response values their behaviour: header lookup, ready-made replies and lazy
 * decoding of a request. set_target() splits the request target into a decoded path and a
 * still-encoded query. query(), form() and json() parse on first use and keep the result in
 * mutable members, so later calls return a reference to the same object. Only set_target() drops a
 * cached result, and only that of the query.
 */
#include "web/http.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "util/text.hpp"

namespace halvorn::web {

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (util::iequals_ascii(key, name)) return value;
    }
    return std::nullopt;
}

// Removes every match before appending, so the name ends up once, at the end of the list.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const auto& entry) { return util::iequals_ascii(entry.first, name); });
}

// The last FileBody sharing the file closes it; a negative descriptor means there is nothing to
// close.
OpenFile::~OpenFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool Response::is_html() const {
    return util::istarts_with_ascii(headers.value("Content-Type"), "text/html");
}

void Response::update_content_length() { headers.set("Content-Length", std::to_string(content_length())); }

Response Response::html(std::string body, int status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    return response;
}

Response Response::text(std::string body, int status, std::string content_type) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.set("Content-Type", std::move(content_type));
    return response;
}

Response Response::json(const Json& value, int status) {
    Response response;
    response.status = status;
    // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw here.
    response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    response.body += '\n';
    response.headers.set("Content-Type", "application/json");
    return response;
}

Response Response::redirect(std::string location, int status) {
    // The page gets the HTML-escaped location and the header the raw one, so the move must come
    // after both escapes.
    Response response = html(
        "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
        "<p>You should be redirected automatically to the target URL: <a href=\"" +
            util::html_escape(location) + "\">" + util::html_escape(location) +
            "</a>. If not, click the link.\n",
        status);
    response.headers.set("Location", std::move(location));
    return response;
}

Response flash_and_redirect(Request& request, std::string_view category, std::string_view message,
                            std::string location) {
    request.session.flash(category, message);
    return Response::redirect(std::move(location));
}

bool Request::set_target(std::string_view request_target) {
    auto parsed = boost::urls::parse_origin_form(request_target);
    if (!parsed) return false;
    target = std::string(request_target);
    path = std::string(parsed->path());
    if (path.empty()) path = "/";
    // Stays encoded so that pairs are split before decoding: "a=1%262" is one pair with value
    // "1&2".
    raw_query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
    query_.reset();
    return true;
}

bool Request::is_json() const {
    std::string type = util::to_lower_ascii(content_type());
    // Parameters are cut off first: "application/json; charset=utf-8" compares as
    // "application/json". A bare "+json" is refused, as something must precede the suffix.
    if (auto semicolon = type.find(';'); semicolon != std::string::npos) type.resize(semicolon);
    type = util::trim(type);
    return type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
}

const std::vector<std::pair<std::string, std::string>>& Request::query() const {
    if (!query_) query_ = parse_query_pairs(raw_query);
    return *query_;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    for (const auto& [key, value] : query()) {
        if (key == name) return value;
    }
    return std::nullopt;
}

const FormData& Request::form() const {
    if (form_refusal_) throw FormTooLarge(*form_refusal_);
    if (!form_) {
        try {
            if (body_file) {
                auto mapping = body_file->map();
                // Taken before the mapping is moved into the call; uploaded files may then hold
                // views into it and keep it alive.
                const std::string_view bytes = mapping->view();
                form_ = parse_form_body(content_type(), bytes, std::move(mapping));
            } else {
                form_ = parse_form_body(content_type(), body);
            }
        } catch (const FormTooLarge& refused) {
            // Remembered because form_ stays empty after a throw; later calls rethrow the same
            // text without parsing the body again.
            form_refusal_ = refused.what();
            throw;
        }
    }
    return *form_;
}

const std::optional<Json>& Request::json() const {
    if (!json_) {
        Json parsed = Json::parse(body, nullptr, false);
        // The outer optional records that parsing was tried, the inner one whether it succeeded,
        // so an invalid body is parsed only once.
        json_ = parsed.is_discarded() ? std::optional<Json>() : std::optional<Json>(std::move(parsed));
    }
    return *json_;
}

std::string Request::path_param(std::string_view name) const {
    auto found = path_params.find(name);
    return found == path_params.end() ? std::string() : found->second;
}

}  // namespace halvorn::web
