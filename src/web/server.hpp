#pragma once
// The HTTP server: one I/O thread, a fixed pool of handler threads. The only code that knows Beast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvorn::web {

class Application;

inline constexpr int kWorkerThreads = 8;
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::size_t kHeaderLimitBytes = 64 * 1024;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port (tests)
    int worker_threads = kWorkerThreads;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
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
    // Serves until stop(); blocks the calling thread (which becomes the I/O thread).
    void run();
    // Thread-safe; makes run() return.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::web
