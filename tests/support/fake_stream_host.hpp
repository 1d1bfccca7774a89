#pragma once
// A loopback host of live streams: large bodies written in pieces, the Range header honoured or
// ignored per address, and replies that are not HTTP at all. It counts the connections a client
// closed before the whole body was written, which is how a reader that stops early shows.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http_server.hpp"

namespace halvorn::testing {

class FakeStreamHost {
  public:
    FakeStreamHost();
    FakeStreamHost(const FakeStreamHost&) = delete;
    FakeStreamHost& operator=(const FakeStreamHost&) = delete;
    ~FakeStreamHost();

    int port() const;
    std::string url(std::string_view target) const;
    // A stream of `size` bytes. With `honour_range` a "bytes=a-b" request gets 206 and that slice;
    // otherwise every request gets 200 and the whole body.
    void serve_stream(std::string target, std::size_t size, bool honour_range);
    // These bytes as the whole reply, whatever the request (for replies that are not HTTP).
    void serve_raw(std::string target, std::string bytes);
    // A short 200 reply held back until release() (or the host's end): a probe caught in flight.
    void serve_gated(std::string target);
    void release();
    std::vector<RecordedRequest> requests() const;
    // Waits up to `seconds` until a request for `target` arrived.
    bool wait_for_request(std::string_view target, int seconds) const;
    // Replies whose body the client stopped reading before its end.
    std::size_t cut_short() const;
    // Waits up to `seconds` until at least `count` replies were cut short.
    bool wait_for_cut_short(std::size_t count, int seconds) const;

  private:
    struct State;
    void answer(int client);

    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackListener> listener_;  // last: its connections use the state
};

}  // namespace halvorn::testing
