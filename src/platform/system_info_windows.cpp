/*
 * Asks ntdll for the Windows version and formats it as numbers; the description puts "Windows"
 * before them and falls back to that word alone when the version cannot be read.
 */
#include <windows.h>

#include <optional>

#include "platform/system_info.hpp"
#include "platform/windows_support.hpp"

namespace halvorn::platform {

namespace {

// RtlGetVersion tells the true version; GetVersionEx reports what the program's manifest claims.
std::optional<RTL_OSVERSIONINFOW> windows_version() {
    using GetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    // ntdll is loaded in every Windows process, and this handle adds no reference, so nothing is
    // released.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    const auto get_version =
        reinterpret_cast<GetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (get_version == nullptr) return std::nullopt;
    RTL_OSVERSIONINFOW info{};
    // The call reads this size to learn which structure it was given, so it must be set first.
    info.dwOSVersionInfoSize = sizeof info;
    if (get_version(&info) != 0) return std::nullopt;
    return info;
}

}  // namespace

std::string os_description() {
    auto info = windows_version();
    if (!info) return "Windows";
    std::string text = "Windows " + os_release();
    if (info->szCSDVersion[0] != L'\0') text += " " + from_wide(info->szCSDVersion);
    return text;
}

std::string os_release() {
    auto info = windows_version();
    if (!info) return "";
    return std::to_string(info->dwMajorVersion) + "." + std::to_string(info->dwMinorVersion) + "." +
           std::to_string(info->dwBuildNumber);
}

}  // namespace halvorn::platform
