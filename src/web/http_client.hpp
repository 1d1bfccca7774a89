#pragma once
// Outgoing HTTP(S) with libcurl: TLS verification, redirects, time-outs, proxy bypass, cookies.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorn::web {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};
    bool follow_redirects = true;
    bool bypass_proxy = false;
};

struct ClientResponse {
    int status = 0;  // 0 when no reply arrived
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // transport failure text, empty on success
    std::string effective_url;
    std::optional<std::string> header(std::string_view name) const;
};

// One client; with `keep_cookies` it keeps a cookie jar across requests (tests use this as a
// browser). Not thread-safe: use one client per thread.
class HttpClient {
  public:
    explicit HttpClient(bool keep_cookies = false);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    ClientResponse send(const ClientRequest& request);
    ClientResponse get(const std::string& url);
    // The value of a cookie in the jar, or nullopt.
    std::optional<std::string> cookie(std::string_view name) const;
    void clear_cookies();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::web
