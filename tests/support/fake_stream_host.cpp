/*
 * Serves generated byte streams, fixed raw replies and held-back replies over loopback, and keeps
 * track of how clients read them. Tests register a route per exact target; each connection thread
 * copies its route out of the shared State, records the request and sends without holding the
 * lock. One condition variable announces arrived requests, cut-off replies, the release of gated
 * routes and the host's end. Whatever changes one of these does so under the mutex and then
 * notifies, which is what the waiting methods rely on.
 */
#include "fake_stream_host.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace halvorn::testing {

namespace {

// The largest amount handed to one send. The loop in answer() looks at the stop flag between
// pieces, so this also bounds how much is written after the host begins to stop.
constexpr std::size_t kPiece = 16384;

// When raw is set it is the entire reply, and size and honour_range are not used. A gated route is
// held first and then answered like any other.
struct Route {
    std::size_t size = 0;
    bool honour_range = false;
    std::optional<std::string> raw;
    bool gated = false;
};

// The byte at a position of every stream: a repeating pattern, so a slice can be checked.
char stream_byte(std::size_t position) { return static_cast<char>('a' + position % 26); }

// "bytes=a-b" read as [a, b] within `size`; nullopt for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view value, std::size_t size) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    // A dash in first place is the suffix form, such as "bytes=-500", which is not supported here.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    try {
        const std::size_t first = std::stoul(std::string(value.substr(0, dash)));
        // An open end, as in "bytes=100-", runs to the last byte.
        std::size_t last =
            dash + 1 < value.size() ? std::stoul(std::string(value.substr(dash + 1))) : size - 1;
        // With size 1000, "bytes=990-2000" becomes 990 to 999, while "bytes=1000-" starts past the
        // end and gives nullopt, which answer() turns into a plain 200 with the whole body.
        if (first >= size || last < first) return std::nullopt;
        return std::pair{first, std::min(last, size - 1)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

struct FakeStreamHost::State {
    mutable std::mutex mutex;
    // Waiters with different conditions share this variable, so changes must use notify_all:
    // notify_one could wake only a thread whose condition is still false.
    mutable std::condition_variable changed;
    std::map<std::string, Route> routes;
    std::vector<RecordedRequest> requests;
    std::size_t cut_short = 0;
    // Never set back, so after release() later requests to gated routes are answered without
    // waiting.
    bool released = false;
    std::atomic<bool> stopping{false};
};

FakeStreamHost::FakeStreamHost()
    : state_(std::make_shared<State>()),
      listener_(
          std::make_unique<LoopbackListener>("fake stream host", [this](int client) { answer(client); })) {}

FakeStreamHost::~FakeStreamHost() {
    {
        std::lock_guard lock(state_->mutex);
        // Set and announced before stop(), which joins the connection threads; a reply still held
        // at its gate would otherwise never let its thread end.
        state_->stopping = true;
        state_->changed.notify_all();
    }
    listener_->stop();
}

int FakeStreamHost::port() const { return listener_->port(); }

std::string FakeStreamHost::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void FakeStreamHost::serve_stream(std::string target, std::size_t size, bool honour_range) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier route for the target. Replies already under way keep the copy they took.
    state_->routes[std::move(target)] = Route{size, honour_range, std::nullopt};
}

void FakeStreamHost::serve_raw(std::string target, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->routes[std::move(target)] = Route{0, false, std::move(bytes)};
}

void FakeStreamHost::serve_gated(std::string target) {
    std::lock_guard lock(state_->mutex);
    // Four generated bytes, so the body is "abcd" once the gate opens.
    state_->routes[std::move(target)] = Route{4, false, std::nullopt, true};
}

void FakeStreamHost::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

bool FakeStreamHost::wait_for_request(std::string_view target, int seconds) const {
    std::unique_lock lock(state_->mutex);
    // Looks through all recorded requests, so one that arrived before the call counts and returns
    // at once. The result is false when the time runs out.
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
    // The count runs from the host's creation and is not reset by waiting, so a second wait must
    // ask for a higher number.
    return state_->changed.wait_for(lock, std::chrono::seconds(seconds),
                                    [&] { return state_->cut_short >= count; });
}

void FakeStreamHost::answer(int client) {
    auto received = read_request(client);
    if (!received) return;
    const RecordedRequest& request = *received;
    std::optional<Route> route;
    {
        std::lock_guard lock(state_->mutex);
        if (auto found = state_->routes.find(request.target); found != state_->routes.end())
            route = found->second;
        // Copied, not moved, because the Range header is read from it further down. Recording
        // comes before the gate, so wait_for_request() can see a request whose reply is still
        // held.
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
    // Both ends are inclusive: "bytes=10-19" of 100 bytes gives first 10, last 19, a
    // Content-Length of 10 and "bytes 10-19/100".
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
    // 40000 bytes go out as 16384, 16384 and 7232. Leaving the loop because the host stops does
    // not count as cut short.
    for (std::size_t position = first; position <= last && !state_->stopping;) {
        const std::size_t count = std::min(kPiece, last - position + 1);
        piece.resize(count);
        // Uses the position in the whole stream, so a slice carries the same bytes as the full
        // body there: position 27 is "b" either way.
        for (std::size_t i = 0; i < count; ++i) piece[i] = stream_byte(position + i);
        // A send succeeds once the system has buffered the bytes, so an early close shows only
        // when the body is larger than the socket buffers can take.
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
