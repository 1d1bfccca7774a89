/*
 * Opens an address by running the system's opener program and waiting for it; the tray icon is a
 * stub here.
 */
#include "platform/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace halvorn::platform {

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // The spawn call takes an argument list that ends in a null pointer.
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, opener, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Blocks until the opener exits and reaps it, so no zombie stays behind.
    if (::waitpid(child, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool start_tray_icon(const TrayActions&) {
    // The notification-area icon exists only in the Windows build.
    return false;
}

}  // namespace halvorn::platform
