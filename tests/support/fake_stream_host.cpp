#include "fake_stream_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace halvorn::testing {

namespace {

constexpr std::size_t kPiece = 16384;

struct Route {
    std::size_t size = 0;
    bool honour_range = false;
    std::optional<std::string> raw;
    bool gated = false;
};

bool send_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The byte at a position of every stream: a repeating pattern, so a slice can be checked.
char stream_byte(std::size_t position) { return static_cast<char>('a' + position % 26); }

// "bytes=a-b" read as [a, b] within `size`; nullopt for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view value, std::size_t size) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    try {
        const std::size_t first = std::stoul(std::string(value.substr(0, dash)));
        std::size_t last =
            dash + 1 < value.size() ? std::stoul(std::string(value.substr(dash + 1))) : size - 1;
        if (first >= size || last < first) return std::nullopt;
        return std::pair{first, std::min(last, size - 1)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

struct FakeStreamHost::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Route> routes;
    std::vector<RecordedRequest> requests;
    std::size_t cut_short = 0;
    bool released = false;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections;
};

FakeStreamHost::FakeStreamHost() : state_(std::make_shared<State>()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("fake stream host: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("fake stream host: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    state_->acceptor = std::thread([this] { accept_loop(); });
}

FakeStreamHost::~FakeStreamHost() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    state_->acceptor.join();
    for (auto& connection : state_->connections) connection.join();
    ::close(listener_);
}

std::string FakeStreamHost::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void FakeStreamHost::serve_stream(std::string target, std::size_t size, bool honour_range) {
    std::lock_guard lock(state_->mutex);
    state_->routes[std::move(target)] = Route{size, honour_range, std::nullopt};
}

void FakeStreamHost::serve_raw(std::string target, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->routes[std::move(target)] = Route{0, false, std::move(bytes)};
}

void FakeStreamHost::serve_gated(std::string target) {
    std::lock_guard lock(state_->mutex);
    state_->routes[std::move(target)] = Route{4, false, std::nullopt, true};
}

void FakeStreamHost::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

bool FakeStreamHost::wait_for_request(std::string_view target, int seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
        return std::any_of(state_->requests.begin(), state_->requests.end(),
                           [&](const RecordedRequest& request) { return request.target == target; });
    });
}

std::vector<RecordedRequest> FakeStreamHost::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeStreamHost::cut_short() const {
    std::lock_guard lock(state_->mutex);
    return state_->cut_short;
}

bool FakeStreamHost::wait_for_cut_short(std::size_t count, int seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(seconds),
                                    [&] { return state_->cut_short >= count; });
}

void FakeStreamHost::accept_loop() {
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

void FakeStreamHost::answer(int client) {
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) return;
        char chunk[4096];
        ssize_t count = ::recv(client, chunk, sizeof chunk, 0);
        if (count <= 0 || buffer.size() > 65536) return;
        buffer.append(chunk, static_cast<std::size_t>(count));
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
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::optional<Route> route;
    {
        std::lock_guard lock(state_->mutex);
        if (auto found = state_->routes.find(request.target); found != state_->routes.end())
            route = found->second;
        state_->requests.push_back(request);
        state_->changed.notify_all();
    }
    if (route && route->gated) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->released || state_->stopping.load(); });
    }
    if (!route) {
        send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (route->raw) {
        send_all(client, *route->raw);
        ::shutdown(client, SHUT_WR);
        return;
    }
    std::size_t first = 0;
    std::size_t last = route->size - 1;
    std::string head_out;
    const auto range =
        route->honour_range ? parse_range(request.header("Range").value_or(""), route->size) : std::nullopt;
    if (range) {
        std::tie(first, last) = *range;
        head_out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                   std::to_string(last) + "/" + std::to_string(route->size) + "\r\n";
    } else {
        head_out = "HTTP/1.1 200 OK\r\n";
    }
    head_out += "Content-Type: video/mp2t\r\nContent-Length: " + std::to_string(last - first + 1) +
                "\r\nConnection: close\r\n\r\n";
    if (!send_all(client, head_out)) return;
    std::string piece;
    for (std::size_t position = first; position <= last && !state_->stopping;) {
        const std::size_t count = std::min(kPiece, last - position + 1);
        piece.resize(count);
        for (std::size_t i = 0; i < count; ++i) piece[i] = stream_byte(position + i);
        if (!send_all(client, piece)) {
            std::lock_guard lock(state_->mutex);
            ++state_->cut_short;
            state_->changed.notify_all();
            return;
        }
        position += count;
    }
    ::shutdown(client, SHUT_WR);
}

}  // namespace halvorn::testing
