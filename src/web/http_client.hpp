#pragma once
// Outgoing HTTP(S) with libcurl (WinHTTP on Windows): TLS verification, redirects, time-outs, proxy
// bypass, cookies.
//
// Certificates are verified against the system trust store and, besides it, against the PEM bundle
// named by HALVORN_CA_BUNDLE and a `ca-bundle.pem` beside the executable (a mirror's own CA, the
// bundle shipped with the program), when there are such. On Windows only the Windows certificate
// store is used: WinHTTP cannot add trust anchors for one request, so those bundles are not read
// there (a mirror's CA goes into the Windows store instead).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    // When set, the body of a reply with a status below 400 goes here piece by piece instead of into
    // `body`, so a large download never sits in memory; the body of an error status still lands in
    // `body` (its first 64 KiB). An exception thrown by the sink ends the transfer and leaves send().
    std::function<void(std::string_view piece)> body_sink;
    // When non-zero, the transfer fails once nothing arrived for this long (a stalled peer), and a
    // `timeout` of zero then bounds only the connection set-up, not the whole transfer.
    std::chrono::milliseconds idle_timeout{0};
    // When non-zero, the transfer ends once this many bytes of the body arrived (the connection is
    // closed, not drained) and send() gives the reply with the body cut there, as if it had ended.
    // Applies only without a `body_sink`.
    std::size_t max_body_bytes = 0;
};

// Why a request got no usable reply.
enum class ClientFailure {
    kNone,
    // Name resolution, connection, TLS, time-out or another failure of the network or the system.
    kNetwork,
    // The client refused the address before any connection (malformed, unsupported scheme).
    kUnusableRequest,
    // The peer answered with something that is not HTTP.
    kNotHttp,
};

struct ClientResponse {
    int status = 0;  // 0 when no reply arrived
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // transport failure text, empty on success
    ClientFailure failure = ClientFailure::kNone;
    // The address that gave the last answer (also after a failure, when one answered).
    std::string effective_url;
    // Redirects followed before the last answer.
    int redirect_count = 0;
    // The body stopped at the request's `max_body_bytes`.
    bool body_limit_reached = false;
    std::optional<std::string> header(std::string_view name) const;
};

// One client; with `keep_cookies` it keeps a cookie jar across requests (tests use this as a
// browser). Not thread-safe: use one client per thread.
#ifndef _WIN32
// The extra CA bundles trusted besides the system store, in the order they are read:
// HALVORN_CA_BUNDLE (when set and not empty), then `ca-bundle.pem` beside the executable when present.
// The Windows client trusts the Windows certificate store alone: WinHTTP has no way to add trust
// anchors to one request, and checking the chain ourselves would mean the request went out before
// the check.
std::vector<std::string> extra_ca_bundle_paths();
#endif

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
