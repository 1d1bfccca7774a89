/*
 * Names the operating-system family and describes the compiler and C library, from macros except
 * for glibc, which is asked for its version at run time.
 */
#include "platform/system_info.hpp"

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

namespace halvorn::platform {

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

std::string runtime_version() {
    std::string text = "C++20";
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it must be tested first.
    text += " Clang " __clang_version__;
#elif defined(__GNUC__)
    text += " GCC " __VERSION__;
#endif
#ifdef __GLIBC__
    text += std::string(", glibc ") + ::gnu_get_libc_version();
#endif
#ifdef __MINGW64__
    text += ", MinGW-w64";
#endif
    return text;
}

}  // namespace halvorn::platform
