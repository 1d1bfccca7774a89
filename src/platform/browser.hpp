#pragma once
// Opening an address in the user's default browser, and the notification-area icon.

#include <functional>
#include <string>

namespace halvorn::platform {

// xdg-open on Linux and other Unix systems, open on macOS; true when the opener started and exited 0.
// Windows: the shell's "open" verb (the default browser); true when the shell accepted it. The
// address is passed as one argument, never through a shell.
bool open_in_browser(const std::string& url);

struct TrayActions {
    // UTF-8 path of the `.ico` image.
    std::string icon_path;
    // "Open Halvorn Guide", the default item: also a click or a double click on the icon.
    std::function<void()> open;
    // "Shut Down Halvorn Guide", called once the icon is gone; ends the process.
    std::function<void()> shut_down;
    // Start-up log lines: "Windows tray icon started.", "Windows tray icon failed to start: <why>",
    // "Shutdown requested from Windows tray.".
    std::function<void(const std::string&)> log;
};

// Starts the notification-area icon (identifier `HalvornGuide`, tooltip "Halvorn Guide", menu "Open
// Halvorn Guide", a separator, "Shut Down Halvorn Guide") with its message loop on a thread of its own,
// `halvorn-windows-tray`, which the actions run on. Failures to start are logged, never thrown: the
// server runs on without an icon. Returns whether the thread started; false (doing nothing) where
// the platform has no tray, which is every system but Windows.
bool start_tray_icon(const TrayActions& actions);

}  // namespace halvorn::platform
