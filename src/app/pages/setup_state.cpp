/*
 * Keeps the setup progress and judges deployment settings before they are saved. Form values are
 * laid over the stored or effective settings, giving a complete candidate that the check can read
 * without knowing which fields were submitted. The check collects errors, which stop a save, apart
 * from warnings, which are only shown. Values that cannot be read are passed on to the check
 * rather than rejected while the form is read, so the wording of problems stays in one place. The
 * functions that build candidates write nothing; saving and locking are up to the caller.
 */
#include "app/pages/setup_state.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "app/core/app_module.hpp"
#include "app/core/automation_settings.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/whole_number.hpp"

namespace halvorn::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPortNotWhole = "Server port must be a whole number.";
constexpr const char* kPortOutOfRange = "Server port must be between 1 and 65535.";

util::Json default_setup_state() { return {{"completed", false}, {"completed_at", ""}, {"skipped", false}}; }

// A missing or unreadable file sets the error code and reads as not ready, instead of throwing.
bool non_empty_file(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
}

// A path that cannot be examined, for example for lack of permission, counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A stored or submitted value as text: null is empty, numbers and booleans their JSON form.
std::string text_of(const util::Json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || found->is_null()) return {};
    // Strings are returned directly because dump() would put JSON quotes around them.
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// Only a real JSON true counts; the text "true" or the number 1 reads as false.
bool flag_of(const util::Json& record, const char* key) {
    auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

// The port as the check reads it: nullopt when it is no whole number, else whether it is in range.
std::optional<bool> port_in_range(const util::Json& value) {
    // Tested first because is_number_integer also accepts unsigned values, and one too large for
    // int64_t would be misread there.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
    // Negative numbers end here, so -5 is out of range rather than not whole.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
    // Fractions, booleans and null are neither integers nor strings, so they count as not whole.
    if (!value.is_string()) return std::nullopt;
    auto number = util::parse_whole_number(value.get<std::string>());
    if (!number) return std::nullopt;
    // The length test keeps std::stoi from overflowing: five digits give at most 99999. "123456"
    // is refused here, "70000" by the range test below.
    if (number->negative || number->magnitude.size() > 5) return false;
    const int port = std::stoi(number->magnitude);
    return port >= 1 && port <= 65535;
}

// An http or https address with a host between "//" and the path (user information and port
// aside).
bool complete_web_address(std::string_view url) {
    std::string_view rest;
    if (util::istarts_with_ascii(url, "http://")) {
        rest = url.substr(7);
    } else if (util::istarts_with_ascii(url, "https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    // Cut at the first "/", "?" or "#"; with none of them, the whole rest is the authority.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the user information, so "a@b@host:80" leaves "host:80".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 address contains colons, so it must not reach the cut at ":" below.
    // "[::1]:8790" has its bracket at index 4 and passes; "[]" has it at 1 and fails.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close != std::string_view::npos && close > 1;
    }
    // Without a port, find gives npos and the whole authority is the host. ":8790" leaves an empty
    // host and fails.
    std::string_view host = authority.substr(0, authority.find(':'));
    return !host.empty();
}

// Looks at the scheme alone, which is enough to tell that a source is no local path to look up.
bool is_web_address(std::string_view source) {
    return util::istarts_with_ascii(source, "http://") || util::istarts_with_ascii(source, "https://");
}

// Surrounding double quotes removed, as a quoted program path is written in a command line.
std::string unquoted(std::string_view text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    // For "a.exe" in quotes, seven characters, the first kept index is 1 and the last is 5, so
    // five characters remain. Text made only of quotes has returned empty above.
    return std::string(text.substr(first, text.find_last_not_of('"') - first + 1));
}

// Case is ignored, so "RUN.EXE" matches. A command without one of these endings, such as
// "grab.sh", is not looked for and gives no warning.
bool names_windows_program(std::string_view path) {
    const std::string lower = util::to_lower_ascii(path);
    return lower.ends_with(".cmd") || lower.ends_with(".bat") || lower.ends_with(".exe");
}

}  // namespace

util::Json load_setup_state(const AppModule& core) {
    return util::load_json(core.data_path(kSetupState), default_setup_state());
}

void save_setup_state(const AppModule& core, const util::Json& state) {
    util::save_json(core.data_path(kSetupState), state);
}

bool setup_playlist_ready(const AppModule& core) { return non_empty_file(core.data_path(kCurrentPlaylist)); }

util::Json setup_summary(const AppModule& core, bool snapshot_exists) {
    const util::Json automation = core.operation(kLoadAutomationConfig)();
    // Each value must stay a boolean, because the count below reads every entry as one.
    util::Json checks = {{"playlist", setup_playlist_ready(core)},
                         {"xmltv", non_empty_file(core.data_path(kCurrentXmltv))},
                         {"automation", flag_of(automation, "enabled")},
                         {"backup", snapshot_exists}};
    int completed = 0;
    for (const auto& [name, done] : checks.items()) completed += done.get<bool>() ? 1 : 0;
    // `required_ready` follows the playlist alone, so setup can be finished with one step of four
    // done. A new check needs `total_steps` raised with it.
    return {{"state", load_setup_state(core)},
            {"checks", checks},
            {"required_ready", checks["playlist"]},
            {"completed_steps", completed},
            {"total_steps", 4}};
}

DeploymentCheck validate_deployment_config_core(const AppModule& core, const util::Json& config,
                                                const std::optional<util::Json>& automation) {
    // Problems are gathered without stopping at the first, so one submission shows them all.
    DeploymentCheck check;
    if (util::trim(text_of(config, "bind_host")).empty())
        check.errors.push_back("Server bind host cannot be blank.");

    auto port = config.find("bind_port");
    // A missing port gives the same nullopt as an unreadable one, and so the same message.
    const auto in_range = port == config.end() ? std::nullopt : port_in_range(*port);
    if (!in_range) {
        check.errors.push_back(kPortNotWhole);
    } else if (!*in_range) {
        check.errors.push_back(kPortOutOfRange);
    }

    const std::string base_url = util::trim(text_of(config, "public_base_url"));
    // A blank address is allowed; only one that is filled in has to be complete.
    if (!base_url.empty() && !complete_web_address(base_url))
        check.errors.push_back("Public base URL must be a complete http:// or https:// URL.");

    const std::string log_path = util::trim(text_of(config, "grabber_log_path"));
    if (!log_path.empty() && !path_exists(log_path))
        check.warnings.push_back(
            "Grabber log path does not exist yet. This is okay if the grabber has not run.");

    // Settings handed in win over the stored ones, so a form can be checked before it is saved.
    const util::Json settings = automation ? *automation : core.operation(kLoadAutomationConfig)();
    const std::string command = util::trim(text_of(settings, "grabber_command"));
    // The command is looked at only when `run_grabber` is on, while the two sources below are
    // checked either way.
    if (flag_of(settings, "run_grabber") && !command.empty()) {
        // The whole text as one path: a command with arguments after the program never ends in a
        // program's extension, so only a bare program path is looked for.
        const std::string program = unquoted(command);
        if (names_windows_program(program) && !path_exists(program))
            check.warnings.push_back("Configured grabber command does not currently exist.");
    }

    for (const auto& [key, label] : {std::pair{"channels_source", "Channel catalog source"},
                                     std::pair{"guide_source", "Programme listings source"}}) {
        const std::string source = util::trim(text_of(settings, key));
        if (source.empty() || is_web_address(source)) continue;
        // A "file:" source is turned into a path first; anything else that is no web address is
        // taken as a local path.
        const fs::path local = util::istarts_with_ascii(source, "file:") ? util::file_url_path(source)
                                                                         : util::path_from_utf8(source);
        if (!path_exists(local))
            check.warnings.push_back(std::string(label) + " does not currently exist: " + source);
    }
    return check;
}

std::string join_messages(const std::vector<std::string>& messages) {
    std::string joined;
    for (const auto& message : messages) {
        if (!joined.empty()) joined += ' ';
        joined += message;
    }
    return joined;
}

// Errors hide the warnings in the message. Warnings alone still count as success, as they do not
// stop a save either.
DeploymentTestMessage deployment_test_message(const AppModule& core, const util::Json& config,
                                              const std::optional<util::Json>& automation) {
    const DeploymentCheck check = core.operation(kValidateDeploymentConfig)(config, automation);
    if (!check.errors.empty()) return {false, "Configuration test failed: " + join_messages(check.errors)};
    if (!check.warnings.empty())
        return {true, "Configuration is valid with warnings: " + join_messages(check.warnings)};
    return {true,
            "Configuration test passed. Bind address, public URL, and configured local paths look valid."};
}

util::Json deployment_settings_from_form(const AppModule& core, const web::FormData& form) {
    // Fields the form does not carry keep their stored value. A field sent blank does replace it,
    // so an emptied host reaches the check and is reported.
    util::Json config = core.load_app_config();
    if (auto host = form.get("bind_host")) config["bind_host"] = util::trim(*host);
    if (auto port = form.get("bind_port")) {
        auto number = util::parse_whole_number(*port);
        // Eighteen digits always fit a long long, while nineteen may not, and std::stoll would
        // then throw.
        if (number && number->magnitude.size() <= 18) {
            const long long magnitude = std::stoll(number->magnitude);
            // The sign is kept, so "-5" is stored as -5 and reported as out of range.
            config["bind_port"] = number->negative ? -magnitude : magnitude;
        } else {
            // Kept as submitted, so the check names the problem (huge numbers are read there too).
            config["bind_port"] = *port;
        }
    }
    if (auto base = form.get("public_base_url")) {
        // Only the end is trimmed, one slash at a time. A lone "/" becomes empty and so counts as
        // no address.
        std::string url = util::trim(*base);
        while (!url.empty() && url.back() == '/') url.pop_back();
        config["public_base_url"] = url;
    }
    if (auto log_path = form.get("grabber_log_path")) config["grabber_log_path"] = util::trim(*log_path);
    return config;
}

util::Json automation_settings_from_form(const AppModule& core, const web::FormData& form, bool* changed) {
    // Starts from the effective settings, so the result also holds keys the form has no field for,
    // such as `run_grabber`.
    util::Json settings = core.operation(kLoadAutomationConfig)();
    bool any = false;
    for (const char* key : {"grabber_command", "channels_source", "guide_source"}) {
        if (auto value = form.get(key)) {
            settings[key] = util::trim(*value);
            // Set by the presence of a field, not by a different value: sending the same text
            // again or a blank one counts too.
            any = true;
        }
    }
    // Callers that save nothing pass a null pointer.
    if (changed) *changed = any;
    return settings;
}

}  // namespace halvorn::app
