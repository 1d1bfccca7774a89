#pragma once
// A fake Jellyfin server on an ephemeral loopback port that speaks the parts of Jellyfin's HTTP API
// the connection checks use: public and authenticated system information, Live TV information,
// channels and programmes (Items / TotalRecordCount with limit and startIndex), guide information.
// Authenticated paths want the API key in X-Emby-Token and answer 401 without it, as Jellyfin does.
// A path can be made to answer otherwise (an error status, a body that is not JSON, a slow answer, an
// answer that stops half-way) to reach the client's failure paths.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http_server.hpp"

namespace halvorn::testing {

struct FakeJellyfinReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before anything is sent.
    std::chrono::milliseconds delay{0};
    // Sends the status line, the headers and half of the body, then waits this long before the rest.
    std::chrono::milliseconds stall_mid_body{0};
};

class FakeJellyfin {
  public:
    // `path_prefix` puts the whole API below a path, as a reverse proxy does ("/jellyfin").
    explicit FakeJellyfin(std::string api_key = "fake-jellyfin-key", std::string path_prefix = "");
    FakeJellyfin(const FakeJellyfin&) = delete;
    FakeJellyfin& operator=(const FakeJellyfin&) = delete;
    ~FakeJellyfin();

    // The server's base address, prefix included, without a trailing "/".
    std::string url() const;
    int port() const;
    const std::string& api_key() const { return api_key_; }

    // The server described by /System/Info/Public and /System/Info.
    void set_server(std::string server_name, std::string version, std::string operating_system_display_name);
    void set_live_tv_enabled(bool enabled);
    // Channel items (BaseItemDto objects: Id, Name, ChannelNumber, Number, IndexNumber, ...).
    void set_channels(nlohmann::ordered_json items);
    // Adds one LiveTvChannel item with this id, name and ChannelNumber.
    void add_channel(std::string id, std::string name, std::string number);
    void set_program_count(int count);
    // The GuideInfo object (StartDate and EndDate on current servers).
    void set_guide_info(nlohmann::ordered_json guide_info);
    // Replaces the answer for a path (without the query, compared case-insensitively, below the prefix).
    void override_path(std::string path, FakeJellyfinReply reply);

    // Every request received so far (the target as sent, prefix included).
    std::vector<RecordedRequest> requests() const;
    // Requests whose path (without the query, below the prefix) equals `path` case-insensitively.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;

  private:
    struct State;
    void answer(int client);
    FakeJellyfinReply reply_for(const RecordedRequest& request);

    std::string api_key_;
    std::string path_prefix_;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackListener> listener_;  // last: its connections use the state
};

// An http:// address on loopback where nothing listens (a Jellyfin that is down).
std::string unused_loopback_url();
// The transport's own reason for failing to reach `url` ("Couldn't connect to server", ...), as the
// application's HTTP client reports it.
std::string transport_failure(const std::string& url);

}  // namespace halvorn::testing
