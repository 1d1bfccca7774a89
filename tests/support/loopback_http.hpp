#pragma once
// What the fake peers share: a listener on an ephemeral loopback port that answers every connection
// on a thread of its own, and the reading and writing of one HTTP/1.1 request and its reply.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvorn::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as received
    HeaderList headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

class LoopbackListener {
  public:
    // `answer` runs on a thread of its own for every accepted connection, which is closed after it.
    // Throws std::runtime_error, naming `owner`, when no loopback port can be had.
    LoopbackListener(std::string_view owner, std::function<void(int client)> answer);
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    int port() const { return port_; }
    // Stops accepting and waits for every connection's thread, so an owner first wakes whatever its
    // answers may be waiting on.
    void stop();

  private:
    void accept_loop();

    std::function<void(int)> answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex connections_mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Reads up to `capacity` bytes of a connection: the count read, 0 or less once it ended or failed.
using ReadSome = std::function<long(char* buffer, std::size_t capacity)>;

// One request: its head and as much body as Content-Length says. Nullopt when the connection ends
// first, the head passes 64 KiB or its request line is malformed.
std::optional<RecordedRequest> read_request(const ReadSome& read_some);
// The same from a plain socket, giving up after 5 s without a byte.
std::optional<RecordedRequest> read_request(int client);

// "HTTP/1.1 <status> <reason>", the headers, Content-Length and "Connection: close".
std::string reply_head(int status, const HeaderList& headers, std::size_t content_length);
bool send_all(int client, std::string_view bytes);
std::string lower_ascii(std::string_view text);
// The socket calls the fakes share on every system.
void close_socket(int socket);
// Ends the sending side, so the client sees the end of the reply.
void shutdown_sending(int socket);

}  // namespace halvorn::testing
