/*
 * Handles the desktop side of a start: it builds the address a browser should use, probes whether
 * the same service already answers on the port, opens the browser now or after a delay, and sets
 * up the tray icon. The delayed opening and the tray both end in open_browser_now, which turns
 * exceptions into false. Delayed work runs on detached threads, so nothing here waits for it or
 * can cancel it.
 */
#include "app/core/desktop.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/core/app_module.hpp"
#include "platform/browser.hpp"
#include "platform/process.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::app {

namespace {

constexpr std::chrono::milliseconds kBrowserOpenDelay{1200};
constexpr int kProbeRounds = 3;
constexpr std::chrono::milliseconds kProbeTimeout{1000};
constexpr std::chrono::milliseconds kProbePause{200};
constexpr std::chrono::milliseconds kTrayShutdownDelay{150};

std::string bracket_ipv6(const std::string& host) {
    if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
    return host;
}

}  // namespace

std::string browser_url_for_runtime(const std::string& host, int port) {
    std::string shown = (host == "0.0.0.0" || host == "::") ? std::string("127.0.0.1") : host;
    return "http://" + bracket_ipv6(shown) + ":" + std::to_string(port);
}

bool existing_halvorn_guide_is_running(const std::string& host, int port, const std::string& app_version) {
    std::vector<std::string> candidates;
    auto add_candidate = [&](std::string candidate) {
        if (candidate == "0.0.0.0" || candidate == "::" || candidate == "localhost") candidate = "127.0.0.1";
        if (candidate.empty()) return;
        for (const auto& existing : candidates) {
            if (existing == candidate) return;
        }
        candidates.push_back(std::move(candidate));
    };
    add_candidate(util::trim(host));
    add_candidate("127.0.0.1");

    web::HttpClient client;
    for (int round = 0; round < kProbeRounds; ++round) {
        for (const auto& candidate : candidates) {
            web::ClientRequest request;
            request.url = "http://" + bracket_ipv6(candidate) + ":" + std::to_string(port) + "/healthz";
            // The version only labels the request and is not compared with the reply, so another
            // release counts as running too.
            request.headers = {{"User-Agent", "Halvorn-Guide/" + app_version},
                               {"Accept", "application/json"},
                               {"Connection", "close"}};
            request.timeout = kProbeTimeout;
            request.bypass_proxy = true;
            request.follow_redirects = false;
            auto reply = client.send(request);
            if (!reply.error.empty() || reply.status != 200) continue;
            // Parsing with exceptions off yields a non-object for malformed JSON, so a foreign
            // service on the port just fails the check below.
            auto body = util::Json::parse(util::sanitize_utf8(reply.body), nullptr, false);
            // With Json defaults, a missing or non-string field compares unequal instead of
            // throwing.
            if (body.is_object() && body.value("service", util::Json()) == "Halvorn Guide" &&
                body.value("status", util::Json()) == "ok") {
                return true;
            }
        }
        if (round + 1 < kProbeRounds) std::this_thread::sleep_for(kProbePause);
    }
    return false;
}

bool open_browser_now(const std::string& url) {
    try {
        return platform::open_in_browser(url);
    } catch (...) {
        return false;
    }
}

void open_browser_when_ready(const std::string& url) {
    // The URL is captured by value because the thread outlives this call.
    std::thread([url] {
        std::this_thread::sleep_for(kBrowserOpenDelay);
        open_browser_now(url);
    }).detach();
}

void start_windows_tray(AppModule& core, const std::string& browser_url) {
    platform::TrayActions actions;
    actions.icon_path = util::path_to_utf8(core.static_dir() / "favicon.ico");
    actions.open = [browser_url] { open_browser_now(browser_url); };
    // The tray thread returns from its menu handler first; the process then ends at once, without
    // clean-up, from a thread of its own.
    actions.shut_down = [] {
        std::thread([] {
            platform::set_current_thread_name("halvorn-tray-shutdown");
            std::this_thread::sleep_for(kTrayShutdownDelay);
            std::_Exit(0);
        }).detach();
    };
    // core is held by reference, so it must outlive the tray's use of this callback.
    actions.log = [&core](const std::string& message) { core.write_startup_log(message); };
    platform::start_tray_icon(actions);
}

}  // namespace halvorn::app
