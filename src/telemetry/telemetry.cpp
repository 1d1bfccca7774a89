/*
 * Loads and saves a small JSON settings file, and turns an event name and its properties into a
 * cleaned JSON record that is posted over HTTPS. Sending runs in one direction: settings are
 * loaded, the preference and then the endpoint are checked, the installation identifier is found
 * or created, the record is built, and the request goes out on the calling thread. Whatever stops
 * an event becomes a reason string in the result instead of an exception. The code that changes
 * the file shares one mutex, while plain loading takes no lock.
 */
#include "telemetry/telemetry.hpp"

#include <boost/url/parse.hpp>
#include <ctime>
#include <mutex>

#include "app/core/app_module.hpp"
#include "platform/system_info.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::telemetry {

namespace {

// Every change of telemetry.json (the notice, the preference, the installation identifier) is a
// read, change and write under this lock, so events sent at once agree on one identifier and a
// preference saved meanwhile is never overwritten.
std::mutex& config_change_mutex() {
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together. The mutex is not recursive, so a function that holds it must not call another that
    // takes it. It orders threads of this process only.
    static std::mutex mutex;
    return mutex;
}

// A stored value as text: strings as they are, null as nothing, anything else as its JSON form.
std::string as_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw.
    return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// The first `limit` characters (code points) of UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
    // A code point takes at least one byte, so text of no more than `limit` bytes cannot exceed
    // `limit` characters and needs no decoding.
    if (text.size() <= limit) return text;
    auto code_points = util::decode_utf8(text);
    if (code_points.size() <= limit) return text;
    code_points.resize(limit);
    return util::encode_utf8(code_points);
}

// One character of a-z or 0-9, then any of a-z, 0-9, "_", "." and "-".
bool is_safe_name(std::string_view name) {
    // The empty check must come first: front() on an empty view is undefined.
    if (name.empty()) return false;
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!plain(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!plain(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

// Trims before cutting, so surrounding spaces do not use up the 48 characters. The result may
// still contain forbidden characters; the caller checks it with is_safe_name.
std::string clean_key(std::string_view key) {
    return cut_characters(util::to_lower_ascii(util::trim(key)), kMaxPropertyKeyLength);
}

// The time is broken down as UTC, which is why the offset can be a fixed "+00:00". Both platform
// calls fill a local struct, so concurrent senders do not share a static buffer.
std::string utc_offset_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    ::gmtime_s(&parts, &now);
#else
    ::gmtime_r(&now, &parts);
#endif
    // The text takes 25 characters and a terminating zero, so 32 bytes are enough for four-digit
    // years.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return text;
}

}  // namespace

TelemetryContext telemetry_context(const app::AppModule& core) {
    TelemetryContext context;
    context.config_path = core.data_path(kTelemetryConfigFile);
    context.default_endpoint = std::string(kDefaultTelemetryEndpoint);
    if (auto configured = core.environment().get("HALVORN_TELEMETRY_URL")) {
        // A variable that is set replaces the built-in default even if trimming leaves nothing of
        // it.
        context.default_endpoint = util::trim(*configured);
    }
    context.platform = std::string(platform::platform_family(core.options().platform));
    context.os_version = platform::os_release();
    context.packaged_build = core.packaged_build();
    return context;
}

TelemetryConfig default_config(const TelemetryContext& context) {
    TelemetryConfig config;
    config.endpoint = context.default_endpoint;
    return config;
}

// Each key overrides its default separately, so a file with only some of the keys is valid.
// Unknown keys are ignored here and are gone after the next save_config.
TelemetryConfig load_config(const TelemetryContext& context) {
    TelemetryConfig config = default_config(context);
    const util::Json stored = util::load_json_value(context.config_path, nullptr);
    if (!stored.is_object()) return config;
    if (auto found = stored.find("enabled"); found != stored.end()) {
        // A missing key keeps the default of true, but a present value that is not a boolean
        // counts as false: "enabled": "yes" turns sending off.
        config.enabled = found->is_boolean() && found->get<bool>();
    }
    if (auto found = stored.find("notice_confirmed"); found != stored.end()) {
        config.notice_confirmed = found->is_boolean() && found->get<bool>();
    }
    if (auto found = stored.find("endpoint"); found != stored.end()) {
        // A blank stored endpoint does not hide the default taken from the context.
        if (std::string endpoint = util::trim(as_text(*found)); !endpoint.empty()) config.endpoint = endpoint;
    }
    if (auto found = stored.find("installation_id"); found != stored.end()) {
        config.installation_id = util::trim(as_text(*found));
    }
    return config;
}

// Takes no lock itself: callers that change settings hold config_change_mutex from their load to
// this save. Errors from creating the directory are thrown to the caller.
void save_config(const TelemetryContext& context, const TelemetryConfig& config) {
    std::string endpoint = util::trim(config.endpoint);
    if (endpoint.empty()) endpoint = std::string(kDefaultTelemetryEndpoint);
    const util::Json stored = {{"enabled", config.enabled},
                               {"notice_confirmed", config.notice_confirmed},
                               {"endpoint", endpoint},
                               {"installation_id", config.installation_id}};
    // A bare file name has no directory part to create.
    if (context.config_path.has_parent_path()) {
        std::filesystem::create_directories(context.config_path.parent_path());
    }
    util::save_json(context.config_path, stored);
}

TelemetryConfig confirm_notice(const TelemetryContext& context, bool enabled) {
    std::lock_guard lock(config_change_mutex());
    // Loading again under the lock keeps the stored endpoint and identifier; only the two notice
    // fields are set here.
    TelemetryConfig config = load_config(context);
    config.enabled = enabled;
    config.notice_confirmed = true;
    save_config(context, config);
    return config;
}

TelemetryConfig set_enabled(const TelemetryContext& context, bool enabled) {
    // Must not lock here, because confirm_notice takes the same non-recursive mutex.
    return confirm_notice(context, enabled);
}

std::pair<std::string, TelemetryConfig> ensure_installation_id(const TelemetryContext& context,
                                                               TelemetryConfig config) {
    // Settings that already hold an identifier need neither lock nor file access. The pair
    // initialises its first member before its second, so the identifier is copied before the
    // settings are moved from.
    if (!config.installation_id.empty()) return {config.installation_id, std::move(config)};
    std::lock_guard lock(config_change_mutex());
    // Another event may have created it meanwhile, and the preference may have changed: re-read.
    TelemetryConfig current = load_config(context);
    // The thread that gets the lock first creates and saves the identifier; one that waited finds
    // it in the reloaded settings and uses the same value.
    if (current.installation_id.empty()) {
        current.installation_id = new_installation_id();
        save_config(context, current);
    }
    std::string id = current.installation_id;
    return {std::move(id), std::move(current)};
}

std::string new_installation_id() { return util::base64url_encode(util::random_bytes(24)); }

// The same identifier gives the same result, so events of one installation can be grouped without
// carrying the identifier itself. No version or variant bits are set, so the value resembles a
// UUID in shape only.
std::string anonymous_installation_id(std::string_view installation_id) {
    const std::string digits = util::hex_lower(util::sha256(installation_id));
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

// Anything but an object gives an empty object, so a wrong argument does not stop the event.
util::Json sanitize_properties(const util::Json& properties) {
    util::Json cleaned = util::Json::object();
    if (!properties.is_object()) return cleaned;
    std::size_t examined = 0;
    for (const auto& [key, value] : properties.items()) {
        // Counts entries looked at, not entries kept: a refused key uses up one of the 20 places,
        // and the 21st entry ends the loop.
        if (examined++ == kMaxProperties) break;
        const std::string clean = clean_key(key);
        if (!is_safe_name(clean)) continue;
        if (value.is_boolean() || value.is_number() || value.is_null()) {
            // When two keys clean to the same name, such as "Mode" and "mode", the one visited
            // later replaces the earlier.
            cleaned[clean] = value;
        } else {
            // Arrays and objects arrive here too and are stored as their JSON text, which the cut
            // may leave incomplete.
            cleaned[clean] = cut_characters(util::trim(as_text(value)), kMaxPropertyValueLength);
        }
    }
    return cleaned;
}

// Cuts before checking, so an overlong name of valid characters is shortened to 64, whereas a
// space inside the name makes the result empty.
std::string clean_event_name(std::string_view event_name) {
    std::string name = cut_characters(util::to_lower_ascii(util::trim(event_name)), kMaxEventNameLength);
    return is_safe_name(name) ? name : std::string();
}

util::Json build_event(const TelemetryContext& context, std::string_view app_version,
                       std::string_view installation_id, std::string_view event_name,
                       const util::Json& properties) {
    // The name is judged before the record is assembled. The raw identifier passed in goes into
    // the record only through anonymous_installation_id.
    const std::string name = clean_event_name(event_name);
    if (name.empty()) throw UserError(std::string(kInvalidEventName));
    return {{"app_slug", "halvorn-guide"},
            {"app_name", "Halvorn Guide"},
            {"app_version", std::string(app_version)},
            {"event", name},
            {"occurred_at", utc_offset_timestamp()},
            {"installation_id", anonymous_installation_id(installation_id)},
            {"platform", context.platform},
            {"os_version", context.os_version},
            {"packaged_build", context.packaged_build},
            {"properties", sanitize_properties(properties)}};
}

SendOutcome send_event(const TelemetryContext& context, std::string_view app_version,
                       std::string_view event_name, const util::Json& properties,
                       std::chrono::milliseconds timeout) {
    try {
        TelemetryConfig config = load_config(context);
        // This check and the next come before ensure_installation_id, so no identifier is created
        // or written while telemetry is off or the endpoint is unsuitable.
        if (!config.enabled) return {false, std::string(kTelemetryDisabled)};
        // A copy of its own, because `config` is moved from two lines below.
        const std::string endpoint = util::trim(config.endpoint);
        if (!is_complete_https_url(endpoint)) return {false, std::string(kEndpointNotHttps)};
        const std::string installation_id = ensure_installation_id(context, std::move(config)).first;
        util::Json event;
        // The inner try keeps a bad event name apart from other failures, which the outer handler
        // reports as an unavailable service.
        try {
            event = build_event(context, app_version, installation_id, event_name, properties);
        } catch (const UserError&) {
            return {false, std::string(kInvalidEventName)};
        }

        web::ClientRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.body = event.dump(-1, ' ', false, util::Json::error_handler_t::replace);
        request.headers = {{"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                           {"User-Agent", "Halvorn-Guide/" + std::string(app_version)}};
        request.timeout = timeout;
        // Only the configured address has passed the HTTPS check, and a redirect could lead
        // elsewhere. A 3xx reply therefore ends up as a failed status below.
        request.follow_redirects = false;
        web::HttpClient client;
        const web::ClientResponse reply = client.send(request);
        // Without a usable HTTP reply there is no status worth reporting, so this is tested before
        // the status ranges.
        if (!reply.error.empty() || reply.status == 0) return {false, std::string(kServiceUnavailable)};
        if (reply.status >= 200 && reply.status <= 299) return {true, ""};
        return {false, "Telemetry service returned HTTP " + std::to_string(reply.status) + "."};
    } catch (...) {
        // A settings file that cannot be written, an exhausted random source, ...: the event is
        // dropped like any other failed one.
        return {false, std::string(kServiceUnavailable)};
    }
}

bool is_complete_https_url(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return false;
    return util::to_lower_ascii(parsed->scheme()) == "https" && parsed->has_authority() &&
           !parsed->encoded_host().empty();
}

}  // namespace halvorn::telemetry
