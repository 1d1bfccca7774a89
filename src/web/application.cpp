/*
 * Takes a request from its path to a finished response. Registration fills the route, hook and
 * error-handler tables, which the const request methods then read; nothing here locks them, so
 * registration has to be over before requests run in parallel. For a request, a route is matched,
 * the session loaded, the before hooks and the login guard consulted, and the handler called.
 * Whatever comes out, a thrown failure included, goes through the same last step, which runs the
 * after hooks, writes the session cookie and sets the content headers.
 */
#include "web/application.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::web {

namespace {

// Keeps empty segments, because a trailing slash has to make a different path: "/a/" gives "a" and
// "", while "/a" gives "a" alone. "/" gives one empty segment, so the result is never an empty
// list. Patterns and request paths both go through here, which is what makes their segments
// comparable one by one.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 1;  // paths begin with "/"
    if (path.empty() || path.front() != '/') start = 0;
    // The test is <= so that a path ending in a slash still yields its last, empty segment: for
    // "/a/" the second round starts at 3, which equals the size.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Falls back to the raw name when the ABI call reports a failure. The buffer it returns comes from
// malloc, hence std::free as the deleter.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The type that was thrown: std::throw_with_nested throws a library type wrapped around it.
std::string thrown_type_name(const std::exception& error) {
    std::string name = demangle(typeid(error).name());
    // The wrapper names differ between standard libraries.
    // "std::_Nested_exception<std::runtime_error>" is cut to "std::runtime_error" by dropping the
    // prefix and the closing bracket.
    for (std::string_view wrapper : {"std::_Nested_exception<", "std::__nested<", "std::__1::__nested<"}) {
        if (name.starts_with(wrapper) && name.ends_with('>')) {
            return name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
        }
    }
    return name;
}

// Appends one failure to `out` and then calls itself for the exception nested in it, outermost
// first. Depth starts at 0 and stops after 8, so at most nine links of a chain are described.
void describe_into(const std::exception_ptr& failure, std::string& out, int depth) {
    if (!failure || depth > 8) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (!out.empty()) out += "\nCaused by: ";
        out += thrown_type_name(error) + ": " + error.what();
        try {
            // Does nothing when no exception is nested. Otherwise it throws the inner one, which
            // the catch below picks up as the current exception; the inner try keeps it from
            // leaving this function.
            std::rethrow_if_nested(error);
        } catch (...) {
            describe_into(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        // Something thrown that is not a std::exception has neither a message nor a nested cause
        // to follow, so the chain ends here.
        if (!out.empty()) out += "\nCaused by: ";
        out += "unknown failure";
    }
}

// The title and text go into the page unescaped, so callers must pass fixed wording without markup
// characters, never part of a request.
Response plain_error(int status, std::string_view title, std::string_view text) {
    return Response::html("<!doctype html>\n<html lang=en>\n<title>" + std::string(title) + "</title>\n<h1>" +
                              std::string(title) + "</h1>\n<p>" + std::string(text) + "</p>\n",
                          status);
}

// Percent-encodes byte by byte, so a UTF-8 character becomes several escapes: the bytes C3 A9 give
// "%C3%A9". A slash inside an ordinary parameter becomes "%2F", since it would otherwise split the
// segment in two; `keep_slash` is for the parameter that spans the rest of the path.
std::string url_encode_path_segment(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved =
            std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

// A registered route with its pattern split into segments. It is shared by the route list and the
// endpoint table, and the literal table points to it, so a change made through one of them is seen
// through the others.
struct Application::CompiledRoute {
    Route route;
    NotModifiedProbe not_modified;
    struct Segment {
        // The order of the values carries meaning: more_specific_than() compares them with <, so a
        // more specific kind must come earlier.
        enum class Kind { kLiteral, kParameter, kRest } kind;
        std::string text;  // literal text or parameter name
    };
    std::vector<Segment> segments;

    // Walks pattern and path side by side and fills `params` on the way. After a failed match
    // `params` may hold a partial result, so it counts only when this returns true. `full_path`
    // must be the path that `path_segments` was split from.
    bool matches(const std::vector<std::string>& path_segments,
                 std::map<std::string, std::string, std::less<>>& params, std::string_view full_path) const {
        params.clear();
        std::size_t index = 0;
        for (const auto& segment : segments) {
            if (segment.kind == Segment::Kind::kRest) {
                if (index >= path_segments.size()) return false;
                // The rest of the path from this segment on, slashes included; must not be empty.
                std::size_t offset = 1;
                // Finds where the rest begins by adding up the segments already matched, each with
                // its slash. For "/files/a/b" against "/files/<path:p>", index is 1 and the offset
                // 1 + 5 + 1 = 7, which leaves "a/b". For "/files/" the same offset is the end of
                // the path, so the rest is empty and the route does not match.
                for (std::size_t i = 0; i < index; ++i) offset += path_segments[i].size() + 1;
                std::string rest(full_path.substr(std::min(offset, full_path.size())));
                if (rest.empty()) return false;
                params[segment.text] = std::move(rest);
                return true;
            }
            if (index >= path_segments.size()) return false;
            if (segment.kind == Segment::Kind::kLiteral) {
                if (path_segments[index] != segment.text) return false;
            } else {
                // A parameter needs at least one character, so "/guide/" does not match
                // "/guide/<id>".
                if (path_segments[index].empty()) return false;
                params[segment.text] = path_segments[index];
            }
            ++index;
        }
        // Path segments left over mean that the path is longer than the pattern.
        return index == path_segments.size();
    }

    // For a path both routes match: at the first segment where they differ in kind, a literal beats
    // a parameter and a parameter beats the rest of the path. Otherwise neither wins.
    bool more_specific_than(const CompiledRoute& other) const {
        const std::size_t common = std::min(segments.size(), other.segments.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (segments[i].kind != other.segments[i].kind) return segments[i].kind < other.segments[i].kind;
        }
        return false;
    }

    // A GET route also answers HEAD without listing it. Method names are compared with their case.
    bool allows(std::string_view method) const {
        for (const auto& allowed : route.methods) {
            if (allowed == method || (method == "HEAD" && allowed == "GET")) return true;
        }
        return false;
    }
};

// Gives the text for a whole chain, such as "A: outer" followed by a line "Caused by: B: inner". A
// null pointer gives an empty string.
std::string describe_failure(const std::exception_ptr& failure) {
    std::string out;
    describe_into(failure, out, 0);
    return out;
}

Application::Application() = default;

// Compiles the pattern and files the route in up to three tables. An endpoint name may be
// registered only once; a second address for it goes through add_route_alias().
void Application::add_route(std::vector<std::string> methods, std::string pattern, std::string endpoint,
                            Handler handler, Access access) {
    if (routes_by_endpoint_.contains(endpoint))
        throw std::logic_error("endpoint registered twice: " + endpoint);
    auto compiled = std::make_shared<CompiledRoute>();
    for (const auto& text : split_path(pattern)) {
        CompiledRoute::Segment segment{CompiledRoute::Segment::Kind::kLiteral, text};
        // The size test leaves "<>" a literal segment, as there would be no parameter name in it.
        if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
            std::string inner = text.substr(1, text.size() - 2);
            if (inner.starts_with("path:")) {
                segment = {CompiledRoute::Segment::Kind::kRest, inner.substr(5)};
            } else {
                // A type prefix other than "path:" is dropped and not enforced: "<int:id>" becomes
                // the parameter "id" and accepts any non-empty segment.
                if (auto colon = inner.find(':'); colon != std::string::npos) inner = inner.substr(colon + 1);
                segment = {CompiledRoute::Segment::Kind::kParameter, inner};
            }
        }
        compiled->segments.push_back(std::move(segment));
    }
    const bool literal =
        pattern.starts_with('/') &&
        std::all_of(compiled->segments.begin(), compiled->segments.end(), [](const auto& segment) {
            return segment.kind == CompiledRoute::Segment::Kind::kLiteral;
        });
    // The key is the whole pattern, compared with the request path as it stands. It has to be
    // taken before `pattern` is moved below. The bare pointer stays valid because `routes_` owns
    // the same object.
    if (literal) literal_routes_[pattern].push_back(compiled.get());
    compiled->route = Route{std::move(methods), std::move(pattern), endpoint, std::move(handler), access};
    routes_.push_back(compiled);
    routes_by_endpoint_.emplace(std::move(endpoint), std::move(compiled));
}

// Gives an existing endpoint another address with the same methods, handler and access. The
// endpoint must be registered first.
void Application::add_route_alias(std::string pattern, std::string_view endpoint) {
    auto found = routes_by_endpoint_.find(endpoint);
    if (found == routes_by_endpoint_.end())
        throw std::logic_error("unknown endpoint: " + std::string(endpoint));
    const Route original = found->second->route;
    std::string name = original.endpoint;
    // Register under a temporary name, then file it under the shared endpoint without replacing the
    // first address (url_for keeps giving that one).
    add_route(original.methods, std::move(pattern), name + "\x1f" + std::to_string(routes_.size()),
              original.handler, original.access);
    auto alias = routes_.back();
    // The entry is still filed under the temporary name, so it has to be erased before the next
    // line overwrites that name.
    routes_by_endpoint_.erase(alias->route.endpoint);
    alias->route.endpoint = name;
    // Takes over a probe set before the alias was made. One set later reaches the alias through
    // set_not_modified_probe(), which goes by endpoint name.
    alias->not_modified = found->second->not_modified;
}

void Application::set_not_modified_probe(std::string_view endpoint, NotModifiedProbe probe) {
    if (!routes_by_endpoint_.contains(endpoint))
        throw std::logic_error("unknown endpoint: " + std::string(endpoint));
    // Walks all routes instead of using the endpoint table, which knows only the first address, so
    // that aliases get the probe too.
    for (const auto& route : routes_) {
        if (route->route.endpoint == endpoint) route->not_modified = probe;
    }
}

bool Application::has_endpoint(std::string_view endpoint) const {
    return routes_by_endpoint_.contains(endpoint);
}

// Builds the address from the pattern first registered for the endpoint. Parameters named in the
// pattern fill their segments; the others become the query, in the order of their names. With
// "/guide/<id>", id "a b" and page "2", the result is "/guide/a%20b?page=2". An unknown endpoint
// or a missing path parameter throws std::logic_error.
std::string Application::url_for(std::string_view endpoint,
                                 const std::map<std::string, std::string>& params) const {
    auto found = routes_by_endpoint_.find(endpoint);
    if (found == routes_by_endpoint_.end())
        throw std::logic_error("unknown endpoint: " + std::string(endpoint));
    std::string url;
    std::vector<std::string> used;
    for (const auto& segment : found->second->segments) {
        url += '/';
        if (segment.kind == CompiledRoute::Segment::Kind::kLiteral) {
            url += segment.text;
            continue;
        }
        auto value = params.find(segment.text);
        if (value == params.end()) throw std::logic_error("missing parameter " + segment.text);
        url += url_encode_path_segment(value->second, segment.kind == CompiledRoute::Segment::Kind::kRest);
        used.push_back(segment.text);
    }
    std::string query;
    for (const auto& [name, value] : params) {
        if (std::find(used.begin(), used.end(), name) != used.end()) continue;
        query += (query.empty() ? "?" : "&") + util::url_encode_component(name) + "=" +
                 util::url_encode_component(value);
    }
    return (url.empty() ? "/" : url) + query;
}

void Application::add_before_hook(std::string name, BeforeHook hook) {
    before_hooks_.emplace_back(std::move(name), std::move(hook));
}

void Application::add_after_hook(std::string name, AfterHook hook) {
    after_hooks_.emplace_back(std::move(name), std::move(hook));
}

std::vector<std::string> Application::before_hook_names() const {
    std::vector<std::string> names;
    for (const auto& [name, hook] : before_hooks_) names.push_back(name);
    return names;
}

std::vector<std::string> Application::after_hook_names() const {
    std::vector<std::string> names;
    for (const auto& [name, hook] : after_hooks_) names.push_back(name);
    return names;
}

void Application::set_error_handler(int status, ErrorHandler handler) {
    error_handlers_[status] = std::move(handler);
}

void Application::set_login_guard(LoginGuard guard) { login_guard_ = std::move(guard); }

// Without a codec, sessions are off: each request starts with an empty one and no cookie is
// written.
void Application::set_session_codec(std::shared_ptr<const SessionCodec> codec) {
    session_codec_ = std::move(codec);
}

bool Application::has_mark(std::string_view mark) const { return marks_.contains(mark); }

void Application::mark(std::string mark) { marks_.insert(std::move(mark)); }

// Returns the route for the path and method, or null, and on success stores the endpoint and path
// parameters in the request. `method_mismatch` tells a 405 from a 404 and matters only when null
// is returned: it can also be true beside a found route, when another one matched the path but not
// the method.
const Application::CompiledRoute* Application::match(Request& request, bool& method_mismatch) const {
    method_mismatch = false;
    // A route without parameters beats every route with one, and among equals the first wins.
    if (auto literal = literal_routes_.find(std::string_view(request.path));
        literal != literal_routes_.end()) {
        // When no literal route here allows the method, the search goes on below, where a route
        // with parameters may still take the request or the mismatch is noted.
        for (const CompiledRoute* route : literal->second) {
            if (!route->allows(request.method)) continue;
            request.path_params.clear();
            request.endpoint = route->route.endpoint;
            return route;
        }
    }
    auto segments = split_path(request.path);
    // The most specific route that allows the method, so that "/discover/auto" is not taken by
    // "/discover/<id>" registered before it; among equals the first registered.
    const CompiledRoute* best = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::map<std::string, std::string, std::less<>> best_params;
    for (const auto& route : routes_) {
        if (!route->matches(segments, params, request.path)) continue;
        if (!route->allows(request.method)) {
            method_mismatch = true;
            continue;
        }
        if (!best || route->more_specific_than(*best)) {
            best = route.get();
            // Moving from `params` is fine inside the loop, because matches() clears it before
            // each use.
            best_params = std::move(params);
        }
    }
    if (best) {
        request.path_params = std::move(best_params);
        request.endpoint = best->route.endpoint;
    }
    return best;
}

// Asks the handler registered for the status and falls back to a built-in page. `failure` is null
// for an expected status such as 404 and holds the exception for a 500.
Response Application::run_error_handler(Request& request, int status, std::exception_ptr failure) const {
    auto handler = error_handlers_.find(status);
    if (handler != error_handlers_.end()) {
        try {
            return handler->second(request, ErrorInfo{status, std::move(failure)});
        } catch (...) {
            // An error handler that fails itself gets the plain default below.
        }
    }
    switch (status) {
        case 404:
            return plain_error(404, "404 Not Found", "The requested URL was not found on the server.");
        case 413:
            return plain_error(413, "413 Request Entity Too Large",
                               "The data value transmitted exceeds the capacity limit.");
        // A status without a handler or a page of its own is answered as a 500.
        default:
            return plain_error(500, "500 Internal Server Error", "The server encountered an internal error.");
    }
}

// Leaves the request with an empty session when there is no codec, no cookie or a cookie that does
// not decode.
void Application::load_session(Request& request) const {
    request.session = Session();
    if (!session_codec_) return;
    auto cookie = find_cookie(request.headers.value("Cookie"), session_codec_->settings().cookie_name);
    if (!cookie) return;
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (auto values = session_codec_->decode(*cookie, now.count()))
        request.session = Session(std::move(*values));
    // Set even when the cookie did not decode, so that write_session() can tell the browser to
    // drop it if the session stays empty.
    request.store["_session_cookie_sent"] = true;
}

// Adds a Set-Cookie header only when one is needed: to delete the cookie of an emptied session, or
// to store a changed or renewed one.
void Application::write_session(Request& request, Response& response) const {
    if (!session_codec_) return;
    const auto& settings = session_codec_->settings();
    std::string attributes = "; Path=/";
    if (settings.http_only) attributes += "; HttpOnly";
    if (!settings.same_site.empty()) attributes += "; SameSite=" + settings.same_site;
    const bool cookie_sent = request.store.contains("_session_cookie_sent");
    if (request.session.empty()) {
        if (request.session.modified() || cookie_sent) {
            // An empty session needs a deletion only if the browser sent a cookie; otherwise there
            // is nothing to remove.
            if (cookie_sent) {
                response.headers.add("Set-Cookie", settings.cookie_name +
                                                       "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" +
                                                       attributes);
            }
        }
        return;
    }
    // A permanent session is renewed with every response; others only when they changed.
    if (!request.session.modified() && (!request.session.permanent() || request.session.renewal_skipped()))
        return;
    auto now = std::chrono::system_clock::now();
    auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string cookie =
        settings.cookie_name + "=" + session_codec_->encode(request.session.values(), now_seconds);
    if (cookie.size() > kMaxSessionCookieBytes) {
        // Flash messages are cut to fit when queued; whatever else grew too large, the messages go
        // before the sign-in, and a cookie that still does not fit (a browser would drop it) is not sent.
        request.session.pop_flashes();
        cookie = settings.cookie_name + "=" + session_codec_->encode(request.session.values(), now_seconds);
        if (cookie.size() > kMaxSessionCookieBytes) return;
    }
    // Without Expires the browser keeps the cookie only for its own session, which is what a
    // session that is not permanent should get.
    if (request.session.permanent()) {
        cookie += "; Expires=" + util::http_date(now + settings.lifetime);
    }
    response.headers.add("Set-Cookie", cookie + attributes);
    response.headers.set("Vary", "Cookie");
}

// The last step of every answer that goes through the error pages or the pipeline. The order
// matters: the session is written after the hooks, so their changes to it are kept, and the
// content length is computed last, when the body is final.
Response Application::finish(Request& request, Response response, bool with_session) const {
    // After hooks run in the reverse of their registration, so the first registered sees the
    // response last.
    for (auto hook = after_hooks_.rbegin(); hook != after_hooks_.rend(); ++hook) {
        // The hook gets the response by move, so a copy is needed to go back to when it throws. A
        // failing hook loses its own changes only, not those of the hooks before it.
        Response before_hook = response;
        try {
            response = hook->second(request, std::move(response));
        } catch (...) {
            response = std::move(before_hook);
        }
    }
    try {
        if (with_session) write_session(request, response);
    } catch (...) {
        // A session that cannot be written leaves the browser's cookie as it was.
    }
    // A 304 describes the stored copy, whose type is not ours to change.
    const bool has_body = response.status >= 200 && response.status != 204 && response.status != 304;
    if (has_body && !response.headers.contains("Content-Type"))
        response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.update_content_length();
    return response;
}

Response Application::handle(Request& request) const {
    bool method_mismatch = false;
    const CompiledRoute* route = nullptr;
    try {
        route = match(request, method_mismatch);
    } catch (...) {
        return finish(request, run_error_handler(request, 500, std::current_exception()));
    }
    return run_pipeline(request, route, method_mismatch, std::nullopt);
}

// Tries to answer a conditional GET or HEAD from the route's probe, without running its handler.
// No value means that the request has to go through handle(), which matches it afresh.
std::optional<Response> Application::handle_not_modified(Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    if (!request.headers.contains("If-None-Match") && !request.headers.contains("If-Modified-Since"))
        return std::nullopt;
    std::optional<Response> answer;
    const CompiledRoute* route = nullptr;
    try {
        bool method_mismatch = false;
        route = match(request, method_mismatch);
        if (!route || !route->not_modified) return std::nullopt;
        // The probe runs before this call loads a session, so it must not count on one. Its answer
        // is only held here: run_pipeline() sends it after the before hooks and the login guard
        // have let the request through.
        answer = route->not_modified(request);
    } catch (...) {
        // The handler answers it, failure and all.
        return std::nullopt;
    }
    if (!answer) return std::nullopt;
    return run_pipeline(request, route, false, std::move(answer));
}

// Runs a matched request, or one with no route, up to its finished response. `answer` is a
// response prepared by the probe and takes the place of the handler call.
Response Application::run_pipeline(Request& request, const CompiledRoute* route, bool method_mismatch,
                                   std::optional<Response> answer) const {
    Response response;
    try {
        // Comes first, because hooks, guard and handler may all read the session.
        load_session(request);
        std::optional<Response> early;
        // Hooks run in the order of registration, and the first to return a response ends the
        // request; this also holds for paths that no route matches.
        for (const auto& [name, hook] : before_hooks_) {
            early = hook(request);
            if (early) break;
        }
        if (early) {
            response = std::move(*early);
        } else if (!route) {
            if (method_mismatch) {
                response = plain_error(405, "405 Method Not Allowed",
                                       "The method is not allowed for the requested URL.");
            } else {
                response = run_error_handler(request, 404, nullptr);
            }
        } else {
            std::optional<Response> refused;
            if (route->route.access == Access::kSignedIn && login_guard_) refused = login_guard_(request);
            // A refusal comes before a prepared answer, so a visitor the guard turns away gets the
            // refusal and not a 304.
            if (refused) {
                response = std::move(*refused);
            } else if (answer) {
                response = std::move(*answer);
            } else {
                response = route->route.handler(request);
            }
        }
    } catch (const AbortWithStatus& abort) {
        response = run_error_handler(request, abort.status, nullptr);
    } catch (const FormTooLarge&) {
        response = run_error_handler(request, 413, nullptr);
    } catch (...) {
        response = run_error_handler(request, 500, std::current_exception());
    }
    return finish(request, std::move(response));
}

Response Application::handle_oversized(Request& request) const {
    Response response;
    try {
        load_session(request);
        bool method_mismatch = false;
        // Called for its effect on the request: the endpoint and path parameters are filled in for
        // the 413 handler and the after hooks. The route itself is not run, nor are the before
        // hooks and the guard.
        match(request, method_mismatch);
        response = run_error_handler(request, 413, nullptr);
    } catch (...) {
        response = run_error_handler(request, 500, std::current_exception());
    }
    return finish(request, std::move(response));
}

// Makes an answer out of a failure and must not throw, so each step down needs less than the one
// before: the full error page, the plain one, then a bare status. The session is not written,
// which leaves the browser's cookie alone.
Response Application::handle_failure(Request& request, std::exception_ptr failure) const noexcept {
    try {
        return finish(request, run_error_handler(request, 500, std::move(failure)), false);
    } catch (...) {
        // Not even the error page could be made (memory): the bare answer.
    }
    try {
        return plain_error(500, "500 Internal Server Error", "The server encountered an internal error.");
    } catch (...) {
        Response bare;
        bare.status = 500;
        return bare;
    }
}

}  // namespace halvorn::web
