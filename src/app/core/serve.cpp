/*
 * Takes the program from configuration to a running web server. It settles the host and port, logs
 * the start and checks whether something already accepts connections there; if that is the same
 * service, it hands over by reopening the browser, and otherwise it fails with StartupError. The
 * background workers, the tray and the delayed browser start only after this check, so that a
 * handed-over start leaves none of them behind. Listening and running come last.
 */
#include "app/core/serve.hpp"

#include <charconv>

#include "app/core/app_module.hpp"
#include "app/core/desktop.hpp"
#include "platform/sockets.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "web/server.hpp"

namespace halvorn::app {

namespace {

constexpr std::chrono::milliseconds kPortProbeTimeout{600};

// A whole decimal number with optional surrounding white space and sign.
std::optional<long long> parse_whole_number(std::string_view text) {
    std::string trimmed = util::trim(text);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Up to 18 digits fit in a long long, so from_chars cannot overflow. A longer run of digits is
    // still a number and gets a value that the caller's range check rejects: 99999999999999999999
    // gives 1000000, and with a minus sign -1.
    if (digits.empty() || digits.size() > 18) {
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            return negative ? -1 : 1'000'000;  // far outside the range either way
        }
        return std::nullopt;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses a partly numeric text such as 80a, where from_chars stops after 80
    // without an error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

// The quoted form of a text in the port message: 'abc' (a text with a single quote uses double quotes).
std::string quoted_port_text(std::string_view text) {
    if (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) {
        return "\"" + std::string(text) + "\"";
    }
    std::string out = "'";
    for (char c : text) {
        // Reached with no single quote or with both kinds of quote; a'b"c comes out as 'a\'b"c'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

// A non-empty environment value wins over the configuration. Port text in the environment that is
// no number throws, while a configured port that is not an integer falls back to 8790; the range
// check then applies to both sources.
ListenAddress resolve_listen_address(const platform::Environment& environment, const util::Json& app_config) {
    ListenAddress address;
    auto host_override = environment.get("HALVORN_GUIDE_HOST");
    if (host_override && !host_override->empty()) {
        address.host = util::trim(*host_override);
    } else {
        auto bind_host = app_config.value("bind_host", util::Json("127.0.0.1"));
        address.host =
            util::trim(bind_host.is_string() ? bind_host.get<std::string>() : std::string("127.0.0.1"));
    }

    auto port_override = environment.get("HALVORN_GUIDE_PORT");
    long long port = 0;
    if (port_override && !port_override->empty()) {
        auto parsed = parse_whole_number(*port_override);
        if (!parsed) {
            throw StartupError("Invalid Halvorn Guide port: " + quoted_port_text(*port_override) +
                               ". HALVORN_GUIDE_PORT must be an integer from 1 to 65535.");
        }
        port = *parsed;
    } else {
        auto bind_port = app_config.value("bind_port", util::Json(8790));
        port = bind_port.is_number_integer() ? bind_port.get<long long>() : 8790;
    }
    // Checked while still a long long, so the narrowing to int below cannot change the value;
    // 70000 from either source ends here.
    if (port < 1 || port > 65535) {
        throw StartupError("Invalid Halvorn Guide port: " + std::to_string(port) +
                           ". Port must be between 1 and 65535.");
    }
    address.port = static_cast<int>(port);
    return address;
}

// Available means that no connection was accepted within the time limit; no bind is tried. A
// wildcard address is probed through loopback, and a probe that throws counts as available,
// leaving a real conflict to server.listen().
bool port_is_available(const std::string& host, int port) {
    std::string probe_host = (host == "0.0.0.0" || host == "::") ? std::string("127.0.0.1") : host;
    try {
        return !platform::tcp_connection_accepted(probe_host, port, kPortProbeTimeout);
    } catch (...) {
        return true;
    }
}

ServeOutcome run_server(AppModule& core, const ServeHooks& hooks) {
    auto address = resolve_listen_address(core.environment(), core.load_app_config());
    // Only the exact value 1 suppresses the browser; true or yes do not.
    const bool no_browser = core.environment().get("HALVORN_NO_BROWSER").value_or("") == "1";
    const std::string browser_url = browser_url_for_runtime(address.host, address.port);

    core.write_startup_log("Halvorn Guide v" + core.app_version);
    core.write_startup_log("Application directory: " + util::path_to_utf8(core.app_dir()));
    core.write_startup_log("Data directory: " + util::path_to_utf8(core.data_dir()));
    for (const auto& report : core.startup_reports()) report(core);
    core.write_startup_log("Listening on http://" + address.host + ":" + std::to_string(address.port));

    if (!port_is_available(address.host, address.port)) {
        if (existing_halvorn_guide_is_running(address.host, address.port, core.app_version)) {
            core.write_startup_log("Halvorn Guide is already running on port " +
                                   std::to_string(address.port) + "; reopening the browser.");
            if (!no_browser) open_browser_now(browser_url);
            return ServeOutcome::kHandedOver;
        }
        std::string message =
            "Port " + std::to_string(address.port) +
            " is already in use by another application. Close that application or set a different "
            "port with HALVORN_GUIDE_PORT.";
        core.write_startup_log("ERROR: " + message);
        throw StartupError(message);
    }

    for (const auto& [name, start] : core.background_workers()) start();
    start_windows_tray(core, browser_url);
    core.write_startup_log("Serving with the Boost.Beast HTTP server (" +
                           std::to_string(web::kWorkerThreads) + " worker threads, " +
                           std::to_string(web::kIdleTimeout.count()) + " s idle time-out).");
    // Scheduled before listen() because run() occupies this thread until the server stops; the
    // delay gives the server time to start listening.
    if (!no_browser) open_browser_when_ready(browser_url);

    try {
        web::Server server(core.web(),
                           web::ServerOptions{address.host, static_cast<std::uint16_t>(address.port)});
        server.listen();
        // The hook gets the server after listen() and before run().
        if (hooks.on_listening) hooks.on_listening(server);
        server.run();
    } catch (...) {
        // The exception is described inside the handler, where current_exception() still refers to
        // it; whatever its type, the caller sees a StartupError with the logged text.
        std::string description = web::describe_failure(std::current_exception());
        core.write_startup_log("FATAL STARTUP ERROR: " + description);
        throw StartupError(description);
    }
    return ServeOutcome::kStopped;
}

}  // namespace halvorn::app
