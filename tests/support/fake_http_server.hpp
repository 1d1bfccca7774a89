#pragma once
// A tiny HTTP/1.1 server on an ephemeral loopback port that serves configured paths: a stand-in for
// the guide-feed hosts and other outside services. One request per connection.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_http.hpp"

namespace halvorn::testing {

struct FakeReply {
    int status = 200;
    std::string body;
    // Sent in addition to Content-Length and Connection (a Location for redirects, a content type).
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before the reply is sent.
    std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
  public:
    FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    ~FakeHttpServer();

    int port() const { return listener_->port(); }
    std::string url(std::string_view target) const;
    // The reply for a target (path and query, exactly as requested); unknown targets get 404.
    void serve(std::string target, FakeReply reply);
    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

  private:
    struct State;
    void answer(int client);

    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackListener> listener_;  // last: its connections use the state
};

}  // namespace halvorn::testing
