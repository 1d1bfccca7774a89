#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace halvorn::testing {

namespace {

constexpr std::size_t kMaxRequestHeadBytes = 65536;
constexpr std::chrono::milliseconds kReadTimeout{5000};

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

const char* reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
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

bool send_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// Reads more bytes into `buffer`; false on close, failure or time-out.
bool receive_more(int descriptor, std::string& buffer) {
    pollfd readable{descriptor, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kReadTimeout.count())) <= 0) return false;
    char chunk[16384];
    ssize_t count = ::recv(descriptor, chunk, sizeof chunk, 0);
    if (count <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(count));
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) return value;
    }
    return std::nullopt;
}

struct FakeHttpServer::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections;
};

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("fake HTTP server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("fake HTTP server: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    state_->acceptor = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    state_->acceptor.join();
    for (auto& connection : state_->connections) connection.join();
    ::close(listener_);
}

std::string FakeHttpServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void FakeHttpServer::serve(std::string target, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeHttpServer::accept_loop() {
    while (!state_->stopping) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(state_->mutex);
        state_->connections.emplace_back([this, client] {
            answer(client);
            ::close(client);
        });
    }
}

void FakeHttpServer::answer(int client) {
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxRequestHeadBytes || !receive_more(client, buffer)) return;
    }
    RecordedRequest request;
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    std::size_t content_length = 0;
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (lower(request.headers.back().first) == "content-length") {
            content_length = std::stoul(request.headers.back().second);
        }
    }
    std::string body = buffer.substr(head_end + 4);
    while (body.size() < content_length) {
        if (!receive_more(client, body)) return;
    }
    request.body = body.substr(0, content_length);

    FakeReply reply{404, "Not Found", {{"Content-Type", "text/plain"}}};
    {
        std::unique_lock lock(state_->mutex);
        if (auto found = state_->replies.find(request.target); found != state_->replies.end())
            reply = found->second;
        state_->requests.push_back(std::move(request));
        if (reply.delay.count() > 0) {
            state_->stopping_signal.wait_for(lock, reply.delay, [this] { return state_->stopping.load(); });
        }
    }
    std::string response =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += reply.body;
    send_all(client, response);
    ::shutdown(client, SHUT_WR);
}

}  // namespace halvorn::testing
