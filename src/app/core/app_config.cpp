/*
 * Turns stored deployment settings into an object whose four known keys can be read without
 * further type checks. load_app_config_file passes what it loads through normalize_app_config,
 * which replaces unusable values by defaults instead of reporting them. Afterwards bind_port is an
 * integer from 1 to 65535 and the other three are text.
 */
#include "app/core/app_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "util/text.hpp"
#include "util/whole_number.hpp"

namespace halvorn::app {
namespace {

constexpr const char* kDefaultBindHost = "127.0.0.1";
constexpr int kDefaultBindPort = 8790;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// A text setting, or nullopt when the stored value is not text (null counts as empty text).
std::optional<std::string> text_value(const util::Json& config, const char* key) {
    // A missing key and null give empty text, while a value of another type gives nullopt, which
    // the callers' value_or turns into the default.
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

int clamp_port(const util::WholeNumber& number) {
    if (number.negative || number.magnitude == "0") return kMinPort;
    // The length test keeps std::stoi within int: "70000" still goes through it and is cut to
    // 65535, longer numbers skip it.
    if (number.magnitude.size() > 5) return kMaxPort;
    return std::min(std::stoi(number.magnitude), kMaxPort);
}

// Whole number from an integer, a fractional number (truncated), a boolean or a text holding a
// whole number; anything else gives the default.
int normalize_port(const util::Json& value) {
    if (value.is_boolean()) return kMinPort;  // true is 1 and false is 0, which clamps to 1
    // Must come before the integer test, which is true for unsigned values too; reading a huge one
    // as int64 could turn it negative and clamp it to 1.
    if (value.is_number_unsigned()) {
        return static_cast<int>(std::clamp<std::uint64_t>(value.get<std::uint64_t>(), kMinPort, kMaxPort));
    }
    if (value.is_number_integer()) {
        return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kMinPort, kMaxPort));
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (!std::isfinite(number)) return kDefaultBindPort;
        // Clamped while still a double, because converting a value outside int's range is
        // undefined. 8080.9 gives 8080, and 0.5 truncates to 0 and gives 1.
        return static_cast<int>(std::clamp(std::trunc(number), double{kMinPort}, double{kMaxPort}));
    }
    if (value.is_string()) {
        if (auto number = util::parse_whole_number(value.get<std::string>())) return clamp_port(*number);
    }
    return kDefaultBindPort;
}

}  // namespace

util::Json default_app_config() {
    return util::Json{{"bind_host", kDefaultBindHost},
                      {"bind_port", kDefaultBindPort},
                      {"public_base_url", ""},
                      {"grabber_log_path", ""}};
}

// Works on its own copy and keeps keys it does not know. Anything but an object is replaced by the
// defaults as a whole.
util::Json normalize_app_config(util::Json config) {
    if (!config.is_object()) return default_app_config();

    std::string bind_host = text_value(config, "bind_host").value_or(kDefaultBindHost);
    if (bind_host.empty()) bind_host = kDefaultBindHost;
    config["bind_host"] = util::trim(bind_host);

    auto port = config.find("bind_port");
    config["bind_port"] = port == config.end() ? kDefaultBindPort : normalize_port(*port);

    // Trailing slashes go so that a path starting with "/" can be appended directly.
    std::string base_url = util::trim(text_value(config, "public_base_url").value_or(""));
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    config["public_base_url"] = base_url;

    config["grabber_log_path"] = util::trim(text_value(config, "grabber_log_path").value_or(""));
    return config;
}

util::Json load_app_config_file(const std::filesystem::path& path) {
    return normalize_app_config(util::load_json(path, default_app_config()));
}

}  // namespace halvorn::app
