#pragma once
// The desktop run-time: the address to open, detection of a running instance, opening the browser.

#include <string>

namespace halvorn::app {

class AppModule;

// "http://host:port" with 0.0.0.0 and :: as 127.0.0.1 and IPv6 literals in brackets.
std::string browser_url_for_runtime(const std::string& host, int port);
// True only when the process on the port answers /healthz as this system does (3 rounds, no proxy).
bool existing_halvorn_guide_is_running(const std::string& host, int port, const std::string& app_version);
bool open_browser_now(const std::string& url);
// Opens the address on a detached thread after the start-up delay, ignoring failures.
void open_browser_when_ready(const std::string& url);
// The tray icon on Windows; nothing elsewhere.
void start_windows_tray(AppModule& core, const std::string& browser_url);

}  // namespace halvorn::app
