// How the real server puts responses on the wire: file bodies written straight from the file, heads
// of HTTP/1.0 and 1.1, answers that wait for a slow reader, conditional answers, and many clients
// served by several I/O threads at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// Bytes without a pattern, so that a piece sent twice, out of place or skipped shows.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

struct WireResponse {
    std::string status_line;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

// One TCP connection that reads responses exactly as framed by Content-Length, optionally with a
// small receive buffer and slowly, like a reader on a poor network.
class WireClient {
  public:
    explicit WireClient(int port, int receive_buffer = 0) {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;
    ~WireClient() { ::close(descriptor_); }

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Up to `most` bytes as they arrive; empty at the end of the stream or after the time-out.
    std::string read_some(std::size_t most, std::chrono::milliseconds timeout = 10s) {
        if (!pending_.empty()) {
            std::string piece = pending_.substr(0, most);
            pending_.erase(0, piece.size());
            return piece;
        }
        pollfd waiting{descriptor_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
            timed_out_ = true;
            return {};
        }
        std::string piece(most, '\0');
        const ssize_t count = ::recv(descriptor_, piece.data(), most, 0);
        if (count <= 0) {
            ended_ = true;
            return {};
        }
        piece.resize(static_cast<std::size_t>(count));
        return piece;
    }

    // The next response; `head_only` for the answer to HEAD (a length but no body).
    std::optional<WireResponse> read_response(bool head_only = false) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string piece = read_some(64 * 1024);
            if (piece.empty()) return std::nullopt;
            head += piece;
        }
        const std::size_t end = head.find("\r\n\r\n") + 4;
        pending_ = head.substr(end) + pending_;
        head.resize(end);
        WireResponse response;
        std::size_t line_end = head.find("\r\n");
        response.status_line = head.substr(0, line_end);
        for (std::size_t at = line_end + 2; at + 2 < head.size();) {
            const std::size_t next = head.find("\r\n", at);
            const std::string line = head.substr(at, next - at);
            const std::size_t colon = line.find(':');
            response.headers[util::to_lower_ascii(line.substr(0, colon))] =
                util::trim(line.substr(colon + 1));
            at = next + 2;
        }
        std::size_t length = 0;
        if (auto value = response.header("content-length"); value && !head_only) length = std::stoul(*value);
        while (response.body.size() < length) {
            std::string piece = read_some(length - response.body.size());
            if (piece.empty()) return std::nullopt;
            response.body += piece;
        }
        return response;
    }

    // Whether the server closed the connection (everything it sent before read and dropped).
    bool closed_by_server(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pending_.clear();
        while (std::chrono::steady_clock::now() < deadline) {
            read_some(1 << 20, 100ms);
            if (ended_) return true;
        }
        return false;
    }

  private:
    int descriptor_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    bool timed_out_ = false;
    std::string pending_;
};

std::string get(std::string_view path, std::string_view extra = "", std::string_view method = "GET") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
           "\r\n";
}

// ---- file bodies --------------------------------------------------------------------------------

TEST(FileBodies, GoOutWholeRangedAndForHeadOnOneKeptAliveConnection) {
    TestServer server;
    // Larger than what one connection writes in a turn, so the body goes out in several writes.
    const std::string playlist = random_bytes(5 * 1024 * 1024 + 123, 1);
    util::atomic_write_file(server.data_path("current.m3u"), playlist);

    WireClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get("/channels.m3u")));
    auto full = client.read_response();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(full->header("content-length"), std::to_string(playlist.size()));
    EXPECT_EQ(full->header("content-type"), "audio/x-mpegurl");
    EXPECT_FALSE(full->header("connection"));
    EXPECT_TRUE(full->body == playlist) << "body of " << full->body.size() << " bytes differs";
    const std::string etag = full->header("etag").value_or("");

    const struct {
        const char* name;
        std::string request;
        bool head;
        std::string status_line;
        std::string body;
    } cases[] = {
        {"Range", get("/channels.m3u", "Range: bytes=3000000-3000099\r\n"), false,
         "HTTP/1.1 206 Partial Content", playlist.substr(3'000'000, 100)},
        {"Suffix", get("/channels.m3u", "Range: bytes=-70000\r\n"), false, "HTTP/1.1 206 Partial Content",
         playlist.substr(playlist.size() - 70'000)},
        // HEAD announces the length GET would send and sends no body: the next answer must start
        // right where its head ended.
        {"Head", get("/channels.m3u", "", "HEAD"), true, "HTTP/1.1 200 OK", ""},
        {"NotModified", get("/channels.m3u", "If-None-Match: " + etag + "\r\n"), false,
         "HTTP/1.1 304 Not Modified", ""},
        {"InMemoryBody", get("/healthz"), false, "HTTP/1.1 200 OK", "{\"service\":\"Halvorn Guide\""},
        {"AgainWhole", get("/channels.m3u"), false, "HTTP/1.1 200 OK", playlist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.request));
        auto response = client.read_response(c.head);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, c.status_line);
        // The health answer is a JSON object of which only the start is fixed.
        const std::string_view body = c.request.starts_with("GET /healthz")
                                          ? std::string_view(response->body).substr(0, c.body.size())
                                          : std::string_view(response->body);
        EXPECT_TRUE(body == c.body) << response->body.size() << " bytes, wanted " << c.body.size();
    }
}

TEST(FileBodies, ASlowReaderGetsTheFileAsItWasAndOneThatStopsIsCutAtTheIdleTimeOut) {
    // Three seconds: a sanitized reader on two loaded CPUs was seen to fall two seconds behind.
    TestServer server({.configure_server = [](web::ServerOptions& options) { options.idle_timeout = 3s; }});
    // Larger than the most the kernel buffers for both ends together.
    const std::string original = random_bytes(8 * 1024 * 1024, 2);
    util::atomic_write_file(server.data_path("current.m3u"), original);

    // Reads in small pieces with pauses well inside the idle time-out; the file is replaced by an
    // atomic rename after the first piece, and the download still carries the file it began with.
    WireClient slow(server.port(), 16 * 1024);
    ASSERT_TRUE(slow.send(get("/channels.m3u")));
    std::string received = slow.read_some(16 * 1024);
    util::atomic_write_file(server.data_path("current.m3u"), random_bytes(original.size(), 3));
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 20s) {
        std::this_thread::sleep_for(received.size() < 64 * 1024 ? 300ms : 0ms);
        std::string piece = slow.read_some(256 * 1024, 3s);
        if (piece.empty()) break;
        received += piece;
        const auto end = received.find("\r\n\r\n");
        if (end != std::string::npos && received.size() - end - 4 >= original.size()) break;
    }
    const auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(received.substr(end + 4) == original) << received.size() - end - 4 << " body bytes";

    // A reader that takes nothing more: closed once the socket has stayed full for the idle time-out.
    WireClient stalled(server.port(), 16 * 1024);
    ASSERT_TRUE(stalled.send(get("/channels.m3u")));
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(stalled.closed_by_server(8s));

    // The server goes on serving.
    WireClient next(server.port());
    ASSERT_TRUE(next.send(get("/healthz")));
    auto health = next.read_response();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status_line, "HTTP/1.1 200 OK");
}

// ---- the head of a response ---------------------------------------------------------------------

TEST(ResponseHead, VersionAndConnectionFollowTheRequest) {
    TestServer server;
    const struct {
        const char* name;
        std::string request;
        std::string status_line;
        std::optional<std::string> connection;
        bool stays_open;
    } cases[] = {
        {"Http11", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt, true},
        {"Http11Close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         "close", false},
        {"Http10", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", std::nullopt, false},
        {"Http10KeepAlive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
         "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, c.status_line);
        EXPECT_EQ(response->header("connection"), c.connection);
        EXPECT_EQ(response->header("content-length"), std::to_string(response->body.size()));
        EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
        EXPECT_EQ(client.closed_by_server(300ms), !c.stays_open);
    }
}

TEST(ResponseHead, NotModifiedCarriesTheValidatorsButNoTypeOrBody) {
    TestServer server;
    util::atomic_write_file(server.data_path("generated-guide.xml"), "<tv date=\"20261221\"></tv>\n");
    TestBrowser browser(server);
    auto full = browser.get("/guide.xml");
    ASSERT_EQ(full.status, 200);
    const std::string etag = full.header("ETag").value_or("");

    WireClient client(server.port());
    ASSERT_TRUE(client.send(get("/guide.xml", "If-None-Match: " + etag + "\r\n")));
    auto not_modified = client.read_response();
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status_line, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(not_modified->header("etag"), etag);
    EXPECT_EQ(not_modified->header("vary"), "Accept-Encoding");
    EXPECT_EQ(not_modified->header("cache-control"), "no-cache");
    EXPECT_EQ(not_modified->header("last-modified"), full.header("Last-Modified"));
    EXPECT_EQ(not_modified->header("x-frame-options"), "DENY");
    // A cache would lay these over its stored copy, which is XML, not HTML.
    EXPECT_FALSE(not_modified->header("content-type"));
    EXPECT_FALSE(not_modified->header("content-length"));

    // Once the guide changes, the old tag gets the new file and its own tag.
    const std::string rebuilt = "<tv date=\"20261222\"><channel id=\"a\"/></tv>\n";
    util::atomic_write_file(server.data_path("generated-guide.xml"), rebuilt);
    ASSERT_TRUE(client.send(get("/guide.xml", "If-None-Match: " + etag + "\r\n")));
    auto changed = client.read_response();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(changed->body, rebuilt);
    EXPECT_NE(changed->header("etag").value_or(etag), etag);
    EXPECT_EQ(changed->header("content-type"), "application/xml");
}

// ---- many clients ---------------------------------------------------------------------------------

TEST(ManyClients, EachKeptAliveConnectionGetsItsOwnRepliesFromSeveralIoThreads) {
    TestServer server({.configure_server = [](web::ServerOptions& options) { options.io_threads = 4; }});
    const std::string playlist = random_bytes(300 * 1024, 4);
    util::atomic_write_file(server.data_path("current.m3u"), playlist);
    std::string etag;
    {
        WireClient client(server.port());
        ASSERT_TRUE(client.send(get("/channels.m3u", "", "HEAD")));
        auto head = client.read_response(true);
        ASSERT_TRUE(head);
        etag = head->header("etag").value_or("");
    }

    constexpr int kClients = 16;
    constexpr int kRequests = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            WireClient client(server.port());
            for (int i = 0; i < kRequests; ++i) {
                // Each client asks for ranges of its own, so a reply that went to the wrong
                // connection, or a range sent from another request's offset, shows.
                const std::size_t first =
                    static_cast<std::size_t>(c * 7919 + i * 104729) % (playlist.size() - 5000);
                std::string expected;
                std::string request;
                switch (i % 3) {
                    case 0:
                        request = get("/channels.m3u", "Range: bytes=" + std::to_string(first) + "-" +
                                                           std::to_string(first + 4999) + "\r\n");
                        expected = playlist.substr(first, 5000);
                        break;
                    case 1:
                        request = get("/channels.m3u", "If-None-Match: " + etag + "\r\n");
                        break;
                    default:
                        request = get("/channels.m3u");
                        expected = playlist;
                }
                if (!client.send(request)) {
                    ++wrong;
                    return;
                }
                auto response = client.read_response();
                if (!response || response->body != expected) {
                    ++wrong;
                    return;
                }
            }
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- answers without a handler thread -------------------------------------------------------------

// "Has the playlist changed?" is answered from the file on the I/O thread, so it still gets its 304
// (with every hook's headers) while all handler threads are taken; whatever needs a handler waits.
TEST(NotModified, UnchangedFilesAreAnsweredWhileEveryHandlerThreadIsBusy) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool open = false;
        void release() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    TestServer server({.prepare = [gate](app::AppModule& core) {
        core.web().add_route(
            {"GET"}, "/test/wait", "test_wait",
            [gate](web::Request&) {
                std::unique_lock lock(gate->mutex);
                ++gate->waiting;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
                return web::Response::text("done");
            },
            web::Access::kPublic);
    }});
    // Opened whatever an assertion below does, so that the server can stop.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->release(); }
    } opener{gate};

    const std::string playlist = random_bytes(20 * 1024, 7);
    util::atomic_write_file(server.data_path("current.m3u"), playlist);
    WireClient client(server.port());
    ASSERT_TRUE(client.send(get("/channels.m3u", "", "HEAD")));
    auto head = client.read_response(true);
    ASSERT_TRUE(head);
    const std::string etag = head->header("etag").value_or("");
    ASSERT_FALSE(etag.empty());

    std::vector<std::unique_ptr<WireClient>> busy;
    for (int i = 0; i < web::kWorkerThreads; ++i) {
        busy.push_back(std::make_unique<WireClient>(server.port()));
        ASSERT_TRUE(busy.back()->send(get("/test/wait")));
    }
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->waiting == web::kWorkerThreads; }));
    }

    // Two conditional requests in one write, then one by date: each answered at once.
    const std::string conditional = get("/channels.m3u", "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(client.send(conditional + conditional));
    for (int i = 0; i < 2; ++i) {
        auto answer = client.read_response();
        ASSERT_TRUE(answer) << "no answer while the handler threads are busy";
        EXPECT_EQ(answer->status_line, "HTTP/1.1 304 Not Modified");
        EXPECT_EQ(answer->header("etag"), etag);
        EXPECT_EQ(answer->header("x-frame-options"), "DENY");
        EXPECT_EQ(answer->body, "");
    }
    ASSERT_TRUE(client.send(
        get("/channels.m3u", "If-Modified-Since: " + head->header("last-modified").value_or("") + "\r\n")));
    auto by_date = client.read_response();
    ASSERT_TRUE(by_date);
    EXPECT_EQ(by_date->status_line, "HTTP/1.1 304 Not Modified");

    // A changed file needs the handler: no answer until a handler thread is free.
    util::atomic_write_file(server.data_path("current.m3u"), playlist + "#EXTINF:-1,New\nhttp://x/new\n");
    ASSERT_TRUE(client.send(conditional));
    EXPECT_TRUE(client.read_some(1, 500ms).empty());
    gate->release();
    auto changed = client.read_response();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(changed->body, playlist + "#EXTINF:-1,New\nhttp://x/new\n");
    EXPECT_NE(changed->header("etag").value_or(etag), etag);
    for (auto& waiting : busy) {
        auto done = waiting->read_response();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "done");
    }
}

}  // namespace
}  // namespace halvorn::testing
