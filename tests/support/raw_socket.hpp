#pragma once
// A plain TCP connection for tests that must send what no HTTP client would.

#include <chrono>
#include <memory>
#include <string>

namespace halvorn::testing {

class RawConnection {
  public:
    RawConnection(const std::string& host, int port);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection(RawConnection&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    ~RawConnection();

    bool connected() const { return descriptor_ >= 0; }
    // Sends everything; false when the peer closed or failed.
    bool send_all(const std::string& bytes);
    // Reads until the peer closes, `until` appears, or the time-out passes.
    std::string receive(std::chrono::milliseconds timeout, const std::string& until = "");
    // True when the peer has closed the connection (reads EOF within the time-out).
    bool closed_by_peer(std::chrono::milliseconds timeout);
    void close();

  private:
    int descriptor_ = -1;
};

// Raises the soft descriptor limit to the hard limit (tests with many connections).
void raise_descriptor_limit();

// A TCP listener that answers every connection with fixed bytes (a foreign program on a port).
class FixedReplyServer {
  public:
    explicit FixedReplyServer(std::string reply);
    ~FixedReplyServer();
    int port() const { return port_; }

  private:
    int descriptor_ = -1;
    int port_ = 0;
    std::string reply_;
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace halvorn::testing
