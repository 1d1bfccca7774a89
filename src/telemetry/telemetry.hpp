#pragma once
// Anonymous usage events: the settings file telemetry.json, the installation identifier and its
// anonymous form, the cleaning of event properties, the event record and the sending of one event.
// Events carry a fixed set of fields and a few cleaned properties, never playlist contents,
// addresses, names, credentials, form contents or error texts.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/json_file.hpp"

namespace halvorn::app {
class AppModule;
}

namespace halvorn::telemetry {

inline constexpr std::size_t kMaxEventNameLength = 64;
inline constexpr std::size_t kMaxPropertyKeyLength = 48;
inline constexpr std::size_t kMaxPropertyValueLength = 120;
inline constexpr std::size_t kMaxProperties = 20;
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
inline constexpr const char* kTelemetryConfigFile = "telemetry.json";

// There is no maker's analytics endpoint for this product: nothing is sent until an HTTPS endpoint
// is set through HALVORN_TELEMETRY_URL or telemetry.json.
inline constexpr std::string_view kDefaultTelemetryEndpoint = "";

inline constexpr std::string_view kTelemetryDisabled = "Telemetry is disabled.";
inline constexpr std::string_view kEndpointNotHttps = "Telemetry endpoint must use HTTPS.";
inline constexpr std::string_view kInvalidEventName = "Telemetry event name is invalid.";
inline constexpr std::string_view kServiceUnavailable = "Telemetry service is unavailable.";

// Where the settings live and what events say about this installation, fixed at start-up.
struct TelemetryContext {
    std::filesystem::path config_path;  // telemetry.json
    std::string default_endpoint;       // HALVORN_TELEMETRY_URL (trimmed) when set, else the default
    std::string platform;               // win32, linux or darwin
    std::string os_version;             // the kernel release
    bool packaged_build = false;
};

// The context of a core: its data directory, environment and platform.
TelemetryContext telemetry_context(const app::AppModule& core);

struct TelemetryConfig {
    bool enabled = true;
    bool notice_confirmed = false;
    std::string endpoint;
    std::string installation_id;
    bool operator==(const TelemetryConfig&) const = default;
};

TelemetryConfig default_config(const TelemetryContext& context);
// The stored settings over the defaults; a missing, unreadable or malformed file gives the defaults.
TelemetryConfig load_config(const TelemetryContext& context);
// Replaces the file atomically with exactly the four keys (an empty endpoint stores the default).
void save_config(const TelemetryContext& context, const TelemetryConfig& config);
// The answer to the first-use notice: stores `enabled` and marks the notice confirmed.
TelemetryConfig confirm_notice(const TelemetryContext& context, bool enabled = true);
// The preference saved on the settings page; same effect as confirm_notice.
TelemetryConfig set_enabled(const TelemetryContext& context, bool enabled);
// The stored installation identifier, created and saved when there is none (only that key changes in
// the file), with the settings as they now stand.
std::pair<std::string, TelemetryConfig> ensure_installation_id(const TelemetryContext& context,
                                                               TelemetryConfig config);
// 32 characters of URL-safe Base64 from 24 random bytes.
std::string new_installation_id();
// What events carry instead of the identifier: the first 32 hexadecimal digits of its SHA-256, in
// the 8-4-4-4-12 shape of a UUID.
std::string anonymous_installation_id(std::string_view installation_id);

// The first 20 entries of an object, keys trimmed, lower-cased, cut to 48 characters and checked,
// values kept when boolean, number or null and otherwise turned into text cut to 120 characters.
util::Json sanitize_properties(const util::Json& properties);
// The cleaned event name, or empty when it is not a valid one.
std::string clean_event_name(std::string_view event_name);
// The event record; throws halvorn::UserError("Telemetry event name is invalid.").
util::Json build_event(const TelemetryContext& context, std::string_view app_version,
                       std::string_view installation_id, std::string_view event_name,
                       const util::Json& properties);

// (sent, reason): the reason is empty when the event was sent. Never throws.
using SendOutcome = std::pair<bool, std::string>;
SendOutcome send_event(const TelemetryContext& context, std::string_view app_version,
                       std::string_view event_name, const util::Json& properties,
                       std::chrono::milliseconds timeout = kDefaultSendTimeout);

// An address with the scheme https and a host.
bool is_complete_https_url(std::string_view address);

}  // namespace halvorn::telemetry
