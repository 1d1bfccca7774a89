#pragma once
// HTTPS for the tests: a throw-away certificate authority made with the real `openssl` program at test
// time, and a loopback HTTPS server (OpenSSL) with a certificate it signed for 127.0.0.1 and
// localhost, serving configured replies like FakeHttpServer. One thread per connection, one request
// per connection.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http_server.hpp"
#include "test_common.hpp"

namespace halvorn::testing {

class TestCertificateAuthority {
  public:
    // Makes the CA and one server certificate in a fresh temporary directory; throws with openssl's
    // output when that fails.
    TestCertificateAuthority();
    // The CA certificate (PEM): what a client must trust.
    std::filesystem::path ca_file() const { return directory_ / "ca.pem"; }
    std::filesystem::path server_certificate() const { return directory_ / "server.pem"; }
    std::filesystem::path server_key() const { return directory_ / "server.key"; }

  private:
    TempDir directory_holder_;
    std::filesystem::path directory_;
};

class FakeHttpsServer {
  public:
    explicit FakeHttpsServer(const TestCertificateAuthority& authority);
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;
    ~FakeHttpsServer();

    int port() const;
    // "https://127.0.0.1:<port><target>"
    std::string url(std::string_view target) const;
    // The reply for a target (path and query, exactly as requested); unknown targets get 404.
    void serve(std::string target, FakeReply reply);
    std::vector<RecordedRequest> requests() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace halvorn::testing
