/*
 * Supplies the socket and HTTP plumbing on which loopback test servers are built, with separate
 * code for Windows and POSIX. LoopbackListener accepts connections on one thread and gives each
 * its own thread, which runs the owner's callback and then closes the socket. The callback
 * typically calls read_request(), builds a head with reply_head() and writes with send_all(). Each
 * connection carries one request, and stopping joins the acceptor before the connection threads.
 */
#include "loopback_http.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace halvorn::testing {

namespace {

// Tested before each read, so the buffer can pass this by up to one chunk before the request is
// given up.
constexpr std::size_t kMaxRequestHeadBytes = 65536;
// Applies to each single wait for data, not to the request as a whole.
constexpr std::chrono::milliseconds kReadTimeout{5000};
// The acceptor looks at the stop flag between polls, so this is about the longest that stop()
// waits for an idle acceptor.
constexpr int kAcceptPollMilliseconds = 50;

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

#ifdef _WIN32
// Socket handles fit in an int: Windows keeps handle values within 32 bits for 32-bit programs.
using socklen_t = int;
constexpr int kSendFlags = 0;

void start_winsock() {
    // A local static is initialised once even when several threads arrive together, so later
    // listeners do not start Winsock again. If the start fails, opening the socket fails next and
    // is reported there.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

int open_listener() {
    start_winsock();
    // The handle is not inherited, so a child process started by a test cannot keep the port open.
    const SOCKET handle =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}

int accept_client(int listener) {
    const SOCKET handle = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) return -1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    // Non-blocking: a blocking send to a client that hung up mid-reply can wait for ever under Wine.
    u_long non_blocking = 1;
    ::ioctlsocket(handle, FIONBIO, &non_blocking);
    return static_cast<int>(handle);
}

int wait_readable(int socket, int milliseconds) {
    WSAPOLLFD waiting{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return ::WSAPoll(&waiting, 1, milliseconds);
}

// Whether the socket takes more bytes within the time-out (false once the peer is gone).
bool wait_writable(int socket, int milliseconds) {
    WSAPOLLFD waiting{static_cast<SOCKET>(socket), POLLWRNORM, 0};
    return ::WSAPoll(&waiting, 1, milliseconds) > 0 &&
           (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}
#else
// Without this flag, writing to a client that has gone raises SIGPIPE, which by default ends the
// whole test process; with it, send() just returns an error.
constexpr int kSendFlags = MSG_NOSIGNAL;

int open_listener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int accept_client(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// Above zero means ready, zero means the time ran out, and below zero is an error. A peer that
// closed also counts as ready, and the next recv() then returns 0.
int wait_readable(int socket, int milliseconds) {
    pollfd waiting{socket, POLLIN, 0};
    return ::poll(&waiting, 1, milliseconds);
}
#endif

const char* reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

void close_socket(int socket) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(socket));
#else
    ::close(socket);
#endif
}

// Ends only the sending direction: the client sees the end of the reply, and the socket itself
// still has to be closed.
void shutdown_sending(int socket) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
#else
    ::shutdown(socket, SHUT_WR);
#endif
}

std::string lower_ascii(std::string_view text) {
    std::string result(text);
    // The cast matters because std::tolower is undefined for negative values, which bytes above
    // 127 have where char is signed.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Names compare without regard to case, and the first of several equal headers wins. A header that
// is present but empty gives an empty string, not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == wanted) return value;
    }
    return std::nullopt;
}

LoopbackListener::LoopbackListener(std::string_view owner, std::function<void(int client)> answer)
    : answer_(std::move(answer)) {
    listener_ = open_listener();
    if (listener_ < 0) throw std::runtime_error(std::string(owner) + ": no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one and getsockname() reads it back
    // below.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        // A constructor that throws does not run the destructor, so the socket must be closed
        // here.
        close_socket(listener_);
        throw std::runtime_error(std::string(owner) + ": cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the new thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
    stop();
    close_socket(listener_);
}

// Waits for replies in progress, so an owner whose callback can block must wake it before calling
// this. A second call, such as the one from the destructor after an explicit stop, finds nothing
// left to join.
void LoopbackListener::stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended: nothing adds to the list any more.
    for (auto& connection : connections_) {
        if (connection.joinable()) connection.join();
    }
}

void LoopbackListener::accept_loop() {
    while (!stopping_) {
        // A time-out or an error only leads back to the check of the stop flag.
        if (wait_readable(listener_, kAcceptPollMilliseconds) <= 0) continue;
        const int client = accept_client(listener_);
        if (client < 0) continue;
        std::lock_guard lock(connections_mutex_);
        // The thread closes the client socket once the callback returns, so the callback must not
        // close it itself. Finished threads stay in the list until stop() joins them.
        connections_.emplace_back([this, client] {
            answer_(client);
            close_socket(client);
        });
    }
}

std::optional<RecordedRequest> read_request(const ReadSome& read_some) {
    std::string buffer;
    char chunk[16384];
    std::size_t head_end;
    // The head may arrive in several reads, so the blank line is searched for in everything
    // collected so far.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxRequestHeadBytes) return std::nullopt;
        const long count = read_some(chunk, sizeof chunk);
        // A closed connection, a time-out and a read error all end the request here.
        if (count <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    RecordedRequest request;
    // A view into the buffer, which must stay unchanged while the head is parsed; later body bytes
    // go to the request's own string.
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    // line_end marks the line break before the next header and becomes npos after the last one. It
    // is advanced before the colon test, so skipping a malformed line still moves on.
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::size_t body_length = 0;
    if (auto declared = request.header("Content-Length")) {
        try {
            body_length = std::stoul(*declared);
        } catch (const std::exception&) {
            // A length that is not a number is treated as no body.
            body_length = 0;
        }
    }
    // Reads do not stop at the blank line, so the start of the body may already be in the buffer,
    // 4 bytes after the head's end.
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < body_length) {
        const long count = read_some(chunk, sizeof chunk);
        // A body shorter than announced makes the whole request unreadable; a partial one is not
        // returned.
        if (count <= 0) return std::nullopt;
        request.body.append(chunk, static_cast<std::size_t>(count));
    }
    // Drops bytes beyond the declared length. Without a Content-Length header the body is
    // therefore empty.
    request.body.resize(body_length);
    return request;
}

std::optional<RecordedRequest> read_request(int client) {
    return read_request([client](char* buffer, std::size_t capacity) -> long {
        // A time-out is reported as 0, which the parser treats like a closed connection, so a
        // silent client cannot hold its thread for ever.
        if (wait_readable(client, static_cast<int>(kReadTimeout.count())) <= 0) return 0;
#ifdef _WIN32
        return ::recv(static_cast<SOCKET>(client), buffer,
                      static_cast<int>(std::min<std::size_t>(capacity, 1 << 20)), 0);
#else
        return ::recv(client, buffer, capacity, 0);
#endif
    });
}

// Adds Content-Length and Connection itself, so the given headers should not contain them. The
// length is a parameter because the body is sent separately.
std::string reply_head(int status, const HeaderList& headers, std::size_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    return head;
}

bool send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        const long long count =
            ::send(static_cast<SOCKET>(client), bytes.data(),
                   static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), kSendFlags);
        // The accepted socket is non-blocking here, so a full send buffer is normal: wait for room
        // and try the same bytes again.
        if (count < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!wait_writable(client, static_cast<int>(kReadTimeout.count()))) return false;
            continue;
        }
#else
        const ssize_t count = ::send(client, bytes.data(), bytes.size(), kSendFlags);
        // A signal interrupted the call before anything was sent, so it is simply repeated.
        if (count < 0 && errno == EINTR) continue;
#endif
        if (count <= 0) return false;
        // send() may take only part of the data; the loop goes on with the rest. Empty input
        // returns true without sending.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace halvorn::testing
