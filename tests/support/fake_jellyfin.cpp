/*
 * Answers HTTP requests on a loopback port with JSON built from settings that a test can change at
 * run time. The test thread writes those settings into a shared State, and each connection thread
 * reads them there under the same mutex. A connection goes through answer(), which parses the
 * request, has reply_for() choose the reply, records the request and then sends with the lock
 * released. Configured delays are waits on a condition variable, so the destructor can cut them
 * short before it joins the connection threads.
 */
#include "fake_jellyfin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "web/http_client.hpp"

namespace halvorn::testing {

namespace {

using Json = nlohmann::ordered_json;

// Query parameters by lower-case name (ASP.NET binds them case-insensitively).
std::map<std::string, std::string> query_of(std::string_view target) {
    // "/x?Limit=5&StartIndex" gives {"limit": "5", "startindex": ""}: a name without "=" gets an
    // empty value. When a name is repeated the last value wins. Values stay as sent, with no
    // percent-decoding.
    std::map<std::string, std::string> parameters;
    auto question = target.find('?');
    if (question == std::string_view::npos) return parameters;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto equals = pair.find('=');
        parameters[lower_ascii(pair.substr(0, equals))] =
            equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1));
        // The last pair has no "&" after it. Going on would compute npos + 1, which is 0, remove
        // nothing and repeat the same pair for ever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parameters;
}

// The fallback stands in for a missing parameter and also for one that std::stoi rejects, such as
// empty text, letters or a number too large for an int. Leading digits are enough: "12x" reads as
// 12.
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

}  // namespace

// Shared between the test's thread and the connection threads. Every field after the mutex and the
// signal is read and written with the mutex held, so a reply is built from one consistent set of
// values.
struct FakeJellyfin::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::atomic<bool> stopping{false};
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
    // Created only after the state exists, because a connection may call answer() as soon as the
    // listener runs.
    listener_ = std::make_unique<LoopbackListener>("fake Jellyfin", [this](int client) { answer(client); });
}

FakeJellyfin::~FakeJellyfin() {
    {
        // The flag changes under the mutex so that a waiting reply cannot test it, miss the
        // notification and then sleep for its full delay.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Must come before stop(), which joins the connection threads: a reply still in its delay
    // would otherwise hold up the destructor until that delay ran out.
    state_->stopping_signal.notify_all();
    listener_->stop();
}

int FakeJellyfin::port() const { return listener_->port(); }

std::string FakeJellyfin::url() const { return "http://127.0.0.1:" + std::to_string(port()) + path_prefix_; }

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
    // Stored in lower case because reply_for() looks up the lower-case path. A second override for
    // the same path replaces the first.
    state_->overrides[lower_ascii(path)] = std::move(reply);
}

std::vector<RecordedRequest> FakeJellyfin::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> FakeJellyfin::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    // requests() returns a copy made under the lock, so the matches can be moved out of it without
    // touching the recorded list.
    for (auto& request : requests()) {
        std::string target = request.target.substr(0, request.target.find('?'));
        if (target.starts_with(path_prefix_)) target.erase(0, path_prefix_.size());
        if (lower_ascii(target) == lower_ascii(path)) matching.push_back(std::move(request));
    }
    return matching;
}

// Called with the state's mutex held.
FakeJellyfinReply FakeJellyfin::reply_for(const RecordedRequest& request) {
    // The order of the checks decides the answer: prefix, override, method, public information,
    // API key, then the authenticated paths. An unknown path therefore gets 401 without the key
    // and 404 with it.
    std::string path = request.target.substr(0, request.target.find('?'));
    if (!path_prefix_.empty()) {
        if (!path.starts_with(path_prefix_)) return {404, "", {}};
        path.erase(0, path_prefix_.size());
    }
    const std::string key = lower_ascii(path);
    // Overrides come before the method and key checks, so they answer a POST or a request without
    // a key too.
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
        // The authenticated answer is the public one with more fields, so both paths agree on
        // name, version and id.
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
        // With 5 channels, startIndex=3 and limit=10, the loop returns the items at 3 and 4 while
        // TotalRecordCount stays 5, so a client can tell a page from the whole list. Without a
        // limit, the limit is the total.
        const int start = int_parameter(query, "startindex", 0);
        const int total = static_cast<int>(s.channels.size());
        const int limit = int_parameter(query, "limit", total);
        Json items = Json::array();
        // A negative start begins at item 0, but the end is still counted from the start as sent:
        // start -2 with limit 5 ends before index 3 and gives three items.
        for (int i = std::max(start, 0); i < total && i < start + limit; ++i) items.push_back(s.channels[i]);
        return json_reply({{"Items", items}, {"TotalRecordCount", total}, {"StartIndex", start}});
    }
    if (key == "/livetv/programs") {
        // Programmes are generated, not stored, and only the limit is applied: a count of 500 with
        // limit=1 returns one item and a TotalRecordCount of 500.
        const int limit = int_parameter(query, "limit", s.program_count);
        Json items = Json::array();
        for (int i = 0; i < s.program_count && i < limit; ++i)
            items.push_back({{"Name", "Programme " + std::to_string(i + 1)}, {"Type", "Program"}});
        return json_reply({{"Items", items}, {"TotalRecordCount", s.program_count}, {"StartIndex", 0}});
    }
    if (key == "/livetv/guideinfo") return json_reply(s.guide_info);
    return {404, "", {}};
}

// Runs on the connection's own thread. A request that cannot be read is neither recorded nor
// answered.
void FakeJellyfin::answer(int client) {
    auto request = read_request(client);
    if (!request) return;
    FakeJellyfinReply reply;
    {
        std::unique_lock lock(state_->mutex);
        // The reply is chosen before the request is moved into the list, since the move leaves
        // nothing to read from.
        reply = reply_for(*request);
        // Recorded before the delay, so a test can see the request while its reply is still held
        // back.
        state_->requests.push_back(std::move(*request));
        if (reply.delay.count() > 0) {
            // The wait gives up the mutex while it sleeps, so other connections and the setters
            // carry on. It ends early when the server is being destroyed.
            state_->stopping_signal.wait_for(lock, reply.delay, [this] { return state_->stopping.load(); });
        }
    }
    // The head announces the length of the full body even when the body will stall, so the client
    // knows that more is due.
    const std::string head_out = reply_head(reply.status, reply.headers, reply.body.size());
    if (reply.stall_mid_body.count() > 0) {
        // Integer division: a body of 7 bytes is sent as 3, then 4 after the pause.
        const std::size_t half = reply.body.size() / 2;
        send_all(client, head_out + reply.body.substr(0, half));
        std::unique_lock lock(state_->mutex);
        state_->stopping_signal.wait_for(lock, reply.stall_mid_body,
                                         [this] { return state_->stopping.load(); });
        // Released before sending, because a client that reads slowly would otherwise block
        // everything that needs the state.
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
    // The port in the address is still zero, so bind() lets the system pick a free one, and
    // getsockname() writes that choice back into the address for the URL below.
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
