#pragma once
// The web application: route table with endpoint names, the before/after hook pipeline, error
// handlers for 404/413/500, sessions and the request body limit. Knows nothing of sockets.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"
#include "web/session.hpp"

namespace halvorn::web {

inline constexpr std::size_t kDefaultBodyLimitBytes = 134217728;  // 128 MiB

using Handler = std::function<Response(Request&)>;
// Returns a response to answer the request at once, or nullopt to let it pass.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
// Takes the response and returns the one to send on.
using AfterHook = std::function<Response(Request&, Response)>;

// Thrown by a handler to answer with the application's error handler for a status (404, 413).
struct AbortWithStatus {
    int status = 404;
};

struct ErrorInfo {
    int status = 500;
    std::exception_ptr failure;  // set for 500
};
using ErrorHandler = std::function<Response(Request&, const ErrorInfo&)>;

// Answers a conditional GET or HEAD of a route from one look at what it serves (a stat): the 304
// when the client's copy is current, nullopt when the handler must answer. It runs on an I/O thread,
// so it never does more than such a look, and it is thread-safe.
using NotModifiedProbe = std::function<std::optional<Response>(const Request&)>;

// Wraps a route handler that requires sign-in; returns a response (a redirect) to refuse, or
// nullopt to run the handler.
using LoginGuard = std::function<std::optional<Response>(Request&)>;

// Who may call a route: anyone, or a signed-in administrator only (behind the sign-in guard). Every
// route states it, so a forgotten argument cannot publish an administrator's route.
enum class Access { kPublic, kSignedIn };

struct Route {
    std::vector<std::string> methods;
    std::string pattern;  // "/logo/<index>", "/static/<path:filename>"
    std::string endpoint;
    Handler handler;
    Access access = Access::kSignedIn;
};

// Describes a failure for logs: type, message and nested failures.
std::string describe_failure(const std::exception_ptr& failure);

class Application {
  public:
    Application();

    // Routes. A pattern segment "<name>" matches one path segment, "<path:name>" the rest of the
    // path (slashes included). Registering an endpoint name twice throws.
    void add_route(std::vector<std::string> methods, std::string pattern, std::string endpoint,
                   Handler handler, Access access);
    // A second address for an existing endpoint (same methods, handler and access).
    void add_route_alias(std::string pattern, std::string_view endpoint);
    // Lets the route of `endpoint` (and its aliases) answer unchanged conditional requests itself.
    void set_not_modified_probe(std::string_view endpoint, NotModifiedProbe probe);
    bool has_endpoint(std::string_view endpoint) const;
    // The path of an endpoint with its parameters filled in (percent-encoded), plus a query.
    std::string url_for(std::string_view endpoint,
                        const std::map<std::string, std::string>& params = {}) const;

    void add_before_hook(std::string name, BeforeHook hook);
    void add_after_hook(std::string name, AfterHook hook);
    std::vector<std::string> before_hook_names() const;
    std::vector<std::string> after_hook_names() const;

    void set_error_handler(int status, ErrorHandler handler);
    void set_login_guard(LoginGuard guard);
    void set_session_codec(std::shared_ptr<const SessionCodec> codec);

    void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }
    std::size_t body_limit() const { return body_limit_; }
    // Where the server keeps large multipart bodies while a request lasts (files without a name, gone
    // when the request ends); empty keeps every body in memory.
    void set_spool_directory(std::filesystem::path directory) { spool_directory_ = std::move(directory); }
    const std::filesystem::path& spool_directory() const { return spool_directory_; }

    // Extensions that must install once mark the application.
    bool has_mark(std::string_view mark) const;
    void mark(std::string mark);

    // Runs the whole pipeline for a request: session from its cookie, before-hooks, routing, guard,
    // handler, error handlers, after-hooks in reverse order, session cookie last. Never throws.
    Response handle(Request& request) const;
    // For a conditional GET or HEAD whose route's probe finds the client's copy current: the whole
    // pipeline as handle() runs it, with the probe's 304 as the handler's answer; nullopt (nothing
    // run) otherwise. Cheap enough for the I/O thread: the hooks see the same request as ever.
    std::optional<Response> handle_not_modified(Request& request) const;
    // The pipeline for a request whose body exceeded the limit (no body, no before-hooks): the 413
    // handler, then after-hooks and the session cookie.
    Response handle_oversized(Request& request) const;
    // A failure outside the pipeline (a response the server cannot send, a fault while reading or
    // writing): the 500 handler, which logs it, then the after-hooks. The session is not written,
    // since it may be what failed. Never throws.
    Response handle_failure(Request& request, std::exception_ptr failure) const noexcept;

  private:
    struct CompiledRoute;
    const CompiledRoute* match(Request& request, bool& method_mismatch) const;
    // Hooks, sign-in guard and handler for a matched request (`route` null: none matched); a given
    // `answer` stands in for the handler's.
    Response run_pipeline(Request& request, const CompiledRoute* route, bool method_mismatch,
                          std::optional<Response> answer) const;
    Response run_error_handler(Request& request, int status, std::exception_ptr failure) const;
    Response finish(Request& request, Response response, bool with_session = true) const;
    void load_session(Request& request) const;
    void write_session(Request& request, Response& response) const;

    std::vector<std::shared_ptr<CompiledRoute>> routes_;
    // Routes without parameters by their path, in registration order: most requests are answered
    // without a look at the others.
    std::map<std::string, std::vector<const CompiledRoute*>, std::less<>> literal_routes_;
    std::map<std::string, std::shared_ptr<CompiledRoute>, std::less<>> routes_by_endpoint_;
    std::vector<std::pair<std::string, BeforeHook>> before_hooks_;
    std::vector<std::pair<std::string, AfterHook>> after_hooks_;
    std::map<int, ErrorHandler> error_handlers_;
    LoginGuard login_guard_;
    std::shared_ptr<const SessionCodec> session_codec_;
    std::size_t body_limit_ = kDefaultBodyLimitBytes;
    std::filesystem::path spool_directory_;
    std::set<std::string, std::less<>> marks_;
};

}  // namespace halvorn::web
