/*
 * Runs the application inside the test process and talks to it over real HTTP. The server's
 * constructor builds the core in a temporary directory, lets the option hooks adjust it, then
 * listens and hands the serving loop to a thread. The browser half funnels its requests through
 * send() and caches the CSRF token that get() finds in pages, for the posting methods to attach.
 * It holds only a reference to the server, which must outlive it.
 */
#include "test_server.hpp"

#include <gtest/gtest.h>

#include "app/access/auth.hpp"
#include "bootstrap/bootstrap.hpp"
#include "util/text.hpp"

namespace halvorn::testing {

TestServer::TestServer(TestServerOptions options) {
    if (options.seed_data_dir) options.seed_data_dir(data_dir_.path());
    app::CoreOptions core_options;
    // The data directory is assigned, so it overrides a caller's value, while HALVORN_NO_BROWSER
    // and HOME are filled in only when the caller left them out.
    std::map<std::string, std::string> variables = options.environment;
    variables["HALVORN_DATA_DIR"] = data_dir_.path().string();
    variables.try_emplace("HALVORN_NO_BROWSER", "1");
    if (const char* home = std::getenv("HOME")) variables.try_emplace("HOME", home);
    core_options.environment = platform::Environment(variables);
    core_options.platform = platform::PlatformKind::kOther;
    core_options.packaged_build = options.packaged_build;
    core_options.app_dir = data_dir_.path() / "app";
    core_options.resource_dir = std::filesystem::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
    core_ = bootstrap::build_application(std::move(core_options));
    // Lets tests read the flash messages a handler queued without a page that shows them.
    core_->web().add_route(
        {"GET"}, "/test-flashes", "test_flashes",
        [](web::Request& request) {
            util::Json messages = util::Json::array();
            for (auto& [category, text] : request.session.pop_flashes()) messages.push_back({category, text});
            return web::Response::json(messages);
        },
        web::Access::kPublic);
    if (options.prepare) options.prepare(*core_);

    web::ServerOptions server_options{"127.0.0.1", 0};
    if (options.configure_server) options.configure_server(server_options);
    server_ = std::make_unique<web::Server>(core_->web(), std::move(server_options));
    server_->listen();
    // Port 0 was requested by default, so the real number is read only after listen(), and before
    // the thread starts.
    port_ = server_->port();
    io_thread_ = std::thread([this] { server_->run(); });
}

TestServer::~TestServer() {
    server_->stop();
    // The join waits for run() to return, hence stop() first; the server object may go only after
    // that, as the thread is still using it.
    if (io_thread_.joinable()) io_thread_.join();
    server_.reset();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::create_account(const std::string& username, const std::string& password) {
    app::save_auth_config(*core_, username, password);
}

// Matches the literal text, so the attribute order and double quotes matter: content="abc" after
// the name yields abc. A missing marker or closing quote yields an empty string.
std::string extract_csrf_token(const std::string& html) {
    const std::string marker = "name=\"halvorn-csrf-token\" content=\"";
    auto start = html.find(marker);
    if (start == std::string::npos) return "";
    start += marker.size();
    auto end = html.find('"', start);
    return end == std::string::npos ? "" : html.substr(start, end - start);
}

// Keeps the order and any repeated names: a=1 then b=2 gives "a=1&b=2". Even an empty pair adds
// "=", so the emptiness test places each separator correctly.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += util::url_encode_component(name) + "=" + util::url_encode_component(value);
    }
    return body;
}

// Prefixes paths with the server's address and leaves absolute URLs alone. It overrides the
// caller's redirect and time-out settings; with redirects off, tests see the 302 itself, which
// sign_in() depends on.
web::ClientResponse TestBrowser::send(web::ClientRequest request) {
    if (request.url.starts_with("/")) request.url = server_.url(request.url);
    request.follow_redirects = false;
    request.timeout = std::chrono::milliseconds(30000);
    return client_.send(request);
}

web::ClientResponse TestBrowser::get(std::string_view path,
                                     std::vector<std::pair<std::string, std::string>> headers) {
    web::ClientRequest request;
    request.url = std::string(path);
    request.headers = std::move(headers);
    auto response = send(request);
    auto token = extract_csrf_token(response.body);
    // A page without a token keeps the earlier one; replies to posts are not searched, so a
    // changed token needs another get() or forget_token().
    if (!token.empty()) token_ = token;
    return response;
}

const std::string& TestBrowser::csrf_token() {
    // get() stores the token as a side effect; if the page has none, this returns an empty string
    // and the next call fetches again.
    if (token_.empty()) get("/login");
    return token_;
}

web::ClientResponse TestBrowser::post_form(std::string_view path,
                                           const std::vector<std::pair<std::string, std::string>>& fields,
                                           bool with_token,
                                           std::vector<std::pair<std::string, std::string>> headers) {
    auto all_fields = fields;
    // May send a GET for the sign-in page before the post itself.
    if (with_token) all_fields.emplace_back("csrf_token", csrf_token());
    web::ClientRequest request;
    request.method = "POST";
    request.url = std::string(path);
    request.body = form_encode(all_fields);
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send(request);
}

web::ClientResponse TestBrowser::post_json(std::string_view path, const std::string& json, bool with_token) {
    web::ClientRequest request;
    request.method = "POST";
    request.url = std::string(path);
    request.body = json;
    request.headers.emplace_back("Content-Type", "application/json");
    if (with_token) request.headers.emplace_back("X-CSRF-Token", csrf_token());
    return send(request);
}

void TestBrowser::sign_in(const std::string& username, const std::string& password) {
    auto response = post_form("/login", {{"username", username}, {"password", password}});
    // A failed ASSERT leaves only this function, so the calling test carries on unless it checks
    // for the failure.
    ASSERT_EQ(response.status, 302) << response.body;
}

}  // namespace halvorn::testing
