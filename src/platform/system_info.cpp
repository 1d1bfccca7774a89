#include "platform/system_info.hpp"

#include <sys/utsname.h>

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

namespace halvorn::platform {

namespace {

bool read_uname(utsname& out) { return ::uname(&out) == 0; }

}  // namespace

std::string_view platform_family(PlatformKind kind) {
    switch (kind) {
        case PlatformKind::kWindows:
            return "win32";
        case PlatformKind::kMacOs:
            return "darwin";
        case PlatformKind::kOther:
            break;
    }
    return "linux";
}

std::string os_description() {
    utsname name{};
    if (!read_uname(name)) return "";
    std::string text = name.sysname;
    for (const char* part : {name.release, name.version}) {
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

std::string runtime_version() {
    std::string text = "C++20";
#if defined(__clang__)
    text += " Clang " __clang_version__;
#elif defined(__GNUC__)
    text += " GCC " __VERSION__;
#endif
#ifdef __GLIBC__
    text += std::string(", glibc ") + ::gnu_get_libc_version();
#endif
    return text;
}

}  // namespace halvorn::platform
