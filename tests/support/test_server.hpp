#pragma once
// The real application served in-process on an ephemeral port with a temporary data directory, and a
// cookie-keeping client that behaves like a browser.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/core/app_module.hpp"
#include "test_common.hpp"
#include "web/http_client.hpp"
#include "web/server.hpp"

namespace halvorn::testing {

struct TestServerOptions {
    // Variables the application sees (HALVORN_DATA_DIR is set to the temporary directory).
    std::map<std::string, std::string> environment;
    bool packaged_build = false;
    // Runs after the application is built and before it serves (register test routes, files, ...).
    std::function<void(app::AppModule&)> prepare;
    // Fills the data directory before the application loads (files a previous run left behind).
    std::function<void(const std::filesystem::path& data_dir)> seed_data_dir;
    // Adjusts the server's limits and time-outs (short values for tests of the time-outs).
    std::function<void(web::ServerOptions&)> configure_server;
};

class TestServer {
  public:
    explicit TestServer(TestServerOptions options = {});
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    std::string url(std::string_view path = "/") const;
    int port() const { return port_; }
    app::AppModule& core() { return *core_; }
    const std::filesystem::path& data_dir() const { return data_dir_.path(); }
    std::filesystem::path data_path(std::string_view name) const {
        return data_dir_.path() / std::string(name);
    }

    // Writes auth.json for an administrator account.
    void create_account(const std::string& username, const std::string& password);

  private:
    TempDir data_dir_;
    std::unique_ptr<app::AppModule> core_;
    std::unique_ptr<web::Server> server_;
    std::thread io_thread_;
    int port_ = 0;
};

// A browser-like client: keeps cookies, reads the CSRF token from pages, posts forms with it.
class TestBrowser {
  public:
    explicit TestBrowser(const TestServer& server) : server_(server), client_(true) {}

    web::ClientResponse get(std::string_view path,
                            std::vector<std::pair<std::string, std::string>> headers = {});
    // Posts an urlencoded form; the CSRF token of the session is added unless `with_token` is false.
    web::ClientResponse post_form(std::string_view path,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  bool with_token = true,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
    web::ClientResponse post_json(std::string_view path, const std::string& json, bool with_token = true);
    web::ClientResponse send(web::ClientRequest request);
    // The session's CSRF token, fetched from the sign-in page's meta element on first use.
    const std::string& csrf_token();
    void forget_token() { token_.clear(); }
    // Signs in through the form (the account must exist).
    void sign_in(const std::string& username, const std::string& password);
    web::HttpClient& client() { return client_; }

  private:
    const TestServer& server_;
    web::HttpClient client_;
    std::string token_;
};

// The value of a `<meta name="halvorn-csrf-token" content="...">` in a page, or empty.
std::string extract_csrf_token(const std::string& html);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace halvorn::testing
