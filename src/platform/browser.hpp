#pragma once
// Opening an address in the user's default browser, and the notification-area icon.

#include <functional>
#include <string>

namespace halvorn::platform {

// xdg-open on Linux and other Unix systems, open on macOS; true when the opener started and exited 0.
// The address is passed as one argument, never through a shell.
bool open_in_browser(const std::string& url);

struct TrayActions {
    std::string icon_path;
    std::function<void()> open;
    std::function<void()> shut_down;
    std::function<void(const std::string&)> log;
};

// Starts the tray icon on its own thread where the platform has one; returns false (doing nothing)
// elsewhere. Windows-only; off Windows there is no tray.
bool start_tray_icon(const TrayActions& actions);

}  // namespace halvorn::platform
