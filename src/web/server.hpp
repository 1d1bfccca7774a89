#pragma once
// The HTTP server: a few I/O threads, a fixed pool of handler threads. The only code that knows Beast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace halvorn::web {

class Application;

inline constexpr int kWorkerThreads = 8;
// I/O threads read requests and write what a handler thread could not write at once; by default one
// per CPU the process may run on, at most this many.
inline constexpr int kMaxIoThreads = 4;
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A request whose header and body have not both arrived this long after it began is closed, however
// steadily its bytes trickle in.
inline constexpr std::chrono::minutes kRequestReadTimeout{10};
// The request line and header fields together, and likewise the trailer of a chunked body.
inline constexpr std::size_t kHeaderLimitBytes = 64 * 1024;
// Open connections. At the cap a new connection takes the place of the longest-idle one (then of the
// request that has been arriving the longest); the cap also stays below the descriptor limit.
inline constexpr std::size_t kMaxConnections = 4096;
// Request bodies held in memory across all connections at once. A body of declared length takes its
// whole share when its header arrives; one that would go beyond the budget is answered with 503 and a
// Retry-After of kBusyRetryAfter.
inline constexpr std::size_t kBodyMemoryBudgetBytes = 256 * 1024 * 1024;
inline constexpr std::chrono::seconds kBusyRetryAfter{10};
// A multipart body larger than this is written to a spool file as it arrives instead of memory.
inline constexpr std::size_t kSpoolThresholdBytes = 1024 * 1024;
// The longest response header line (name, ": ", value) sent; a response with a longer one, or with a
// line break in a header, is answered with the 500 error page instead, and the failure is logged.
inline constexpr std::size_t kMaxResponseHeaderLineBytes = 8 * 1024;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port (tests)
    int worker_threads = kWorkerThreads;
    int io_threads = 0;  // 0: one per CPU the process may run on, at most kMaxIoThreads
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::chrono::milliseconds request_read_timeout = kRequestReadTimeout;
    std::size_t max_connections = kMaxConnections;
    std::size_t body_memory_budget = kBodyMemoryBudgetBytes;
    std::size_t spool_threshold = kSpoolThresholdBytes;
};

// The failure logged when a response cannot be sent as the application made it.
class UnsendableResponse : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Server {
  public:
    Server(const Application& application, ServerOptions options);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Binds and listens; throws std::system_error when the address cannot be bound.
    void listen();
    std::uint16_t port() const;
    // Serves until stop(); blocks the calling thread (which becomes one of the I/O threads and starts
    // the others). A failure while serving one connection ends that connection only and goes to the
    // 500 handler, which logs it.
    void run();
    // Thread-safe; makes run() return.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::web
