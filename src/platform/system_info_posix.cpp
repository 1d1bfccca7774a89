/*
 * Builds the system description and release from uname, with an empty text when the call fails.
 */
#include <sys/utsname.h>

#include "platform/system_info.hpp"

namespace halvorn::platform {

namespace {

bool read_uname(utsname& out) { return ::uname(&out) == 0; }

}  // namespace

std::string os_description() {
    utsname name{};
    if (!read_uname(name)) return "";
    std::string text = name.sysname;
    for (const char* part : {name.release, name.version}) {
        // Skips an empty part so that no double or trailing space appears.
        if (*part == '\0') continue;
        text += ' ';
        text += part;
    }
    return text;
}

std::string os_release() {
    utsname name{};
    return read_uname(name) ? std::string(name.release) : std::string();
}

}  // namespace halvorn::platform
