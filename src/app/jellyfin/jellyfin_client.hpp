#pragma once
// A read-only client of Jellyfin's HTTP API: the stored connection settings, one request with its
// failure messages, the Live TV channel list, the staged connection diagnostics and the comparison
// of the line-up with what Jellyfin shows (the sync health). Nothing here changes the Jellyfin server.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/playlist.hpp"
#include "util/errors.hpp"
#include "util/json_file.hpp"

namespace halvorn::app::jellyfin {

inline constexpr std::chrono::milliseconds kJellyfinRequestTimeout{8000};
// Both channel requests leave out images and user data: only ids, names and numbers are read.
inline constexpr std::string_view kLiveChannelsPath =
    "/LiveTv/Channels?Limit=10000&EnableImages=false&EnableUserData=false";
inline constexpr std::string_view kNotConfiguredMessage =
    "Add your Jellyfin server URL and API key, then test the connection.";

// Any failure to get an answer from Jellyfin; the text is shown to the administrator unchanged.
class JellyfinError : public UserError {
  public:
    using UserError::UserError;
};

// The connection settings as every request uses them: the address trimmed and without trailing
// "/", the key trimmed. The key is a credential: it goes into the X-Emby-Token header and nowhere else.
struct JellyfinSettings {
    std::string server_url;
    std::string api_key;
};

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view text);
// From a settings object; null, absent or non-text values read as empty.
JellyfinSettings settings_from_json(const util::Json& settings);
util::Json settings_to_json(const JellyfinSettings& settings);

// `jellyfin.json` laid over the defaults (missing or damaged file: the defaults), then cleaned as
// settings_from_json does. The result has exactly `server_url` and `api_key`.
util::Json read_jellyfin_config_file(const std::filesystem::path& path);
// Replaces the file atomically; it and its companion are readable by the owner only.
void write_jellyfin_config_file(const std::filesystem::path& path, const JellyfinSettings& settings);

// Whether a server address has the scheme http or https and a host part.
bool is_complete_http_url(std::string_view address);

struct RequestOptions {
    std::string app_version = "0.0.0";  // sent in User-Agent as "Halvorn-Guide/<version>"
    std::chrono::milliseconds timeout = kJellyfinRequestTimeout;
};

// One GET of `path` (a query string may follow) below the server address. Returns the parsed JSON
// answer, or null for an empty body. Throws JellyfinError with the administrator's message: missing
// address or key, key refused (401/403), another error status, no connection, time-out, not JSON.
util::Json jellyfin_request(std::string_view path, const JellyfinSettings& settings,
                            const RequestOptions& options, bool authenticated = true);

// One channel as Jellyfin reports it, every field as text.
struct JellyfinChannel {
    std::string id;
    std::string name;
    std::string number;  // ChannelNumber, else Number, else IndexNumber
};

// Jellyfin's Live TV channels in its order. Throws JellyfinError.
std::vector<JellyfinChannel> jellyfin_live_channels(const JellyfinSettings& settings,
                                                    const RequestOptions& options);

// Lower case with everything but a-z and 0-9 removed: "BBC One HD" gives "bbconehd".
std::string sync_normalize(std::string_view text);

// The sync health record of the rows (in their order) against Jellyfin's channel list. Never throws
// a JellyfinError: a failure is reported in `error`.
util::Json build_jellyfin_sync_health(const std::vector<PlaylistChannel>& channels,
                                      const util::Json& epg_status, const JellyfinSettings& settings,
                                      const RequestOptions& options);

// The diagnostics record: reachable, authenticated, Live TV, guide, each stage only after the one
// before it succeeded. Never throws a JellyfinError: failures end up in `message` or `live_tv_error`.
util::Json jellyfin_diagnostics(const JellyfinSettings& settings, const RequestOptions& options);

// Whole days between two ISO 8601 date-times (Jellyfin's GuideInfo), rounded; nullopt when either
// does not parse or the end is before the start.
std::optional<long long> guide_days_between(std::string_view start, std::string_view end);

}  // namespace halvorn::app::jellyfin
