#include "fake_jellyfin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "web/http_client.hpp"

namespace halvorn::testing {

namespace {

using Json = nlohmann::ordered_json;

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

bool send_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

bool receive_more(int descriptor, std::string& buffer) {
    pollfd readable{descriptor, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kReadTimeout.count())) <= 0) return false;
    char chunk[16384];
    ssize_t count = ::recv(descriptor, chunk, sizeof chunk, 0);
    if (count <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(count));
    return true;
}

// Query parameters by lower-case name (ASP.NET binds them case-insensitively).
std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> parameters;
    auto question = target.find('?');
    if (question == std::string_view::npos) return parameters;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto equals = pair.find('=');
        parameters[lower(pair.substr(0, equals))] =
            equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parameters;
}

int int_parameter(const std::map<std::string, std::string>& query, const std::string& name, int fallback) {
    auto found = query.find(name);
    if (found == query.end()) return fallback;
    try {
        return std::stoi(found->second);
    } catch (...) {
        return fallback;
    }
}

FakeJellyfinReply json_reply(const Json& value) {
    return {200, value.dump(), {{"Content-Type", "application/json; charset=utf-8"}}};
}

const char* reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

struct FakeJellyfin::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections;
    std::vector<RecordedRequest> requests;
    std::map<std::string, FakeJellyfinReply> overrides;  // by lower-case path

    std::string server_name = "Living Room";
    std::string version = "10.11.11";
    std::string operating_system_display_name = "Debian GNU/Linux 12 (bookworm)";
    bool live_tv_enabled = true;
    Json channels = Json::array();
    int program_count = 0;
    Json guide_info = {{"StartDate", "2026-12-21T08:00:00.0000000Z"},
                       {"EndDate", "2026-12-28T08:00:00.0000000Z"}};
};

FakeJellyfin::FakeJellyfin(std::string api_key, std::string path_prefix)
    : api_key_(std::move(api_key)), path_prefix_(std::move(path_prefix)), state_(std::make_shared<State>()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("fake Jellyfin: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("fake Jellyfin: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    state_->acceptor = std::thread([this] { accept_loop(); });
}

FakeJellyfin::~FakeJellyfin() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    state_->acceptor.join();
    for (auto& connection : state_->connections) connection.join();
    ::close(listener_);
}

std::string FakeJellyfin::url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_prefix_; }

void FakeJellyfin::set_server(std::string server_name, std::string version,
                              std::string operating_system_display_name) {
    std::lock_guard lock(state_->mutex);
    state_->server_name = std::move(server_name);
    state_->version = std::move(version);
    state_->operating_system_display_name = std::move(operating_system_display_name);
}

void FakeJellyfin::set_live_tv_enabled(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->live_tv_enabled = enabled;
}

void FakeJellyfin::set_channels(nlohmann::ordered_json items) {
    std::lock_guard lock(state_->mutex);
    state_->channels = std::move(items);
}

void FakeJellyfin::add_channel(std::string id, std::string name, std::string number) {
    std::lock_guard lock(state_->mutex);
    state_->channels.push_back({{"Name", name},
                                {"Id", id},
                                {"ChannelNumber", number},
                                {"Type", "TvChannel"},
                                {"ChannelType", "TV"}});
}

void FakeJellyfin::set_program_count(int count) {
    std::lock_guard lock(state_->mutex);
    state_->program_count = count;
}

void FakeJellyfin::set_guide_info(nlohmann::ordered_json guide_info) {
    std::lock_guard lock(state_->mutex);
    state_->guide_info = std::move(guide_info);
}

void FakeJellyfin::override_path(std::string path, FakeJellyfinReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->overrides[lower(path)] = std::move(reply);
}

std::vector<RecordedRequest> FakeJellyfin::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> FakeJellyfin::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : requests()) {
        std::string target = request.target.substr(0, request.target.find('?'));
        if (target.starts_with(path_prefix_)) target.erase(0, path_prefix_.size());
        if (lower(target) == lower(path)) matching.push_back(std::move(request));
    }
    return matching;
}

void FakeJellyfin::accept_loop() {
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

// Called with the state's mutex held.
FakeJellyfinReply FakeJellyfin::reply_for(const RecordedRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    if (!path_prefix_.empty()) {
        if (!path.starts_with(path_prefix_)) return {404, "", {}};
        path.erase(0, path_prefix_.size());
    }
    const std::string key = lower(path);
    if (auto found = state_->overrides.find(key); found != state_->overrides.end()) return found->second;
    if (request.method != "GET") return {405, "", {}};

    const State& s = *state_;
    const Json public_info = {{"LocalAddress", url()},         {"ServerName", s.server_name},
                              {"Version", s.version},          {"ProductName", "Jellyfin Server"},
                              {"OperatingSystem", ""},         {"Id", "9d6f3c1b2a8e4f0c9b7a6d5e4f3c2b1a"},
                              {"StartupWizardCompleted", true}};
    if (key == "/system/info/public") return json_reply(public_info);

    const auto token = request.header("X-Emby-Token");
    if (!token || *token != api_key_) return {401, "", {}};

    const auto query = query_of(request.target);
    if (key == "/system/info") {
        Json info = public_info;
        info["OperatingSystemDisplayName"] = s.operating_system_display_name;
        info["HasPendingRestart"] = false;
        info["IsShuttingDown"] = false;
        info["SystemArchitecture"] = "X64";
        return json_reply(info);
    }
    if (key == "/livetv/info") {
        return json_reply(
            {{"Services", Json::array({{{"Name", "Tuner"}, {"Status", "Ok"}, {"IsVisible", true}}})},
             {"IsEnabled", s.live_tv_enabled},
             {"EnabledUsers", Json::array()}});
    }
    if (key == "/livetv/channels") {
        const int start = int_parameter(query, "startindex", 0);
        const int total = static_cast<int>(s.channels.size());
        const int limit = int_parameter(query, "limit", total);
        Json items = Json::array();
        for (int i = std::max(start, 0); i < total && i < start + limit; ++i) items.push_back(s.channels[i]);
        return json_reply({{"Items", items}, {"TotalRecordCount", total}, {"StartIndex", start}});
    }
    if (key == "/livetv/programs") {
        const int limit = int_parameter(query, "limit", s.program_count);
        Json items = Json::array();
        for (int i = 0; i < s.program_count && i < limit; ++i)
            items.push_back({{"Name", "Programme " + std::to_string(i + 1)}, {"Type", "Program"}});
        return json_reply({{"Items", items}, {"TotalRecordCount", s.program_count}, {"StartIndex", 0}});
    }
    if (key == "/livetv/guideinfo") return json_reply(s.guide_info);
    return {404, "", {}};
}

void FakeJellyfin::answer(int client) {
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65536 || !receive_more(client, buffer)) return;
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
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }

    FakeJellyfinReply reply;
    {
        std::unique_lock lock(state_->mutex);
        reply = reply_for(request);
        state_->requests.push_back(std::move(request));
        if (reply.delay.count() > 0) {
            state_->stopping_signal.wait_for(lock, reply.delay, [this] { return state_->stopping.load(); });
        }
    }
    std::string head_out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head_out += name + ": " + value + "\r\n";
    head_out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.stall_mid_body.count() > 0) {
        const std::size_t half = reply.body.size() / 2;
        send_all(client, head_out + reply.body.substr(0, half));
        std::unique_lock lock(state_->mutex);
        state_->stopping_signal.wait_for(lock, reply.stall_mid_body,
                                         [this] { return state_->stopping.load(); });
        lock.unlock();
        send_all(client, std::string_view(reply.body).substr(half));
    } else {
        send_all(client, head_out + reply.body);
    }
    ::shutdown(client, SHUT_WR);
}

std::string unused_loopback_url() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (probe >= 0) ::close(probe);
        throw std::runtime_error("no free loopback port");
    }
    // Bound but never listening: a connection is refused at once.
    ::close(probe);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string transport_failure(const std::string& url) {
    web::HttpClient client;
    return client.get(url).error;
}

}  // namespace halvorn::testing
