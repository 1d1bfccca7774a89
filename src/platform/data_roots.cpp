/*
 * Works out where the program's data lives from environment variables, the platform and the kind
 * of build. platform_data_root() tries the variables in order and falls back to a folder under the
 * home directory, which expand_user() gets from home_directory(). Paths are only put together as
 * text: nothing here creates a folder or checks that one exists. The platform is an argument, but
 * the account lookup at the end of the home search is compiled for the host and ignores it.
 */
#include "platform/data_roots.hpp"

#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
// Only after windows.h, on which they build.
#include <objbase.h>
#include <shlobj.h>

#include "platform/windows_support.hpp"
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace halvorn::platform {
namespace {

constexpr std::string_view kAppFolder = "Halvorn Guide";
constexpr std::string_view kUnixFolder = "halvorn-guide";

bool is_separator(PlatformKind platform, char c) {
    // Windows accepts both separators.
    return c == '/' || (platform == PlatformKind::kWindows && c == '\\');
}

std::string account_home_directory() {
#ifdef _WIN32
    // The account's profile folder, as Explorer knows it (FOLDERID_Profile).
    static constexpr GUID kProfileFolder = {
        0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
    wchar_t* folder = nullptr;
    std::string home;
    // The folder text is allocated by the call and has to be freed by the caller whether it
    // succeeds or not; freeing null does nothing.
    if (SUCCEEDED(::SHGetKnownFolderPath(kProfileFolder, 0, nullptr, &folder))) home = from_wide(folder);
    ::CoTaskMemFree(folder);
    return home;
#else
    // sysconf() gives -1 when it knows no limit, hence the fallback size.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return {};
    }
    // pw_dir points into the local buffer, so the text is copied into the returned string before
    // the buffer goes away.
    return result->pw_dir;
#endif
}

}  // namespace

std::string_view path_separator(PlatformKind platform) {
    return platform == PlatformKind::kWindows ? "\\" : "/";
}

std::string join_platform_path(PlatformKind platform, std::string_view base, std::string_view child) {
    if (base.empty()) return std::string(child);
    std::string joined(base);
    // On Windows a base ending in "/" counts as ended too, so "C:/data/" and "x" give "C:/data/x".
    if (!is_separator(platform, joined.back())) joined += path_separator(platform);
    joined += child;
    return joined;
}

bool is_absolute_platform_path(PlatformKind platform, std::string_view path) {
    if (!path.empty() && is_separator(platform, path.front())) return true;
    // A drive without a separator passes as well: "C:data" counts as absolute here.
    if (platform != PlatformKind::kWindows || path.size() < 2 || path[1] != ':') return false;
    char drive = path.front();
    return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
}

std::string home_directory(const Environment& environment, PlatformKind platform) {
    if (platform == PlatformKind::kWindows) {
        if (auto profile = environment.get_non_empty("USERPROFILE")) return *profile;
    }
    if (auto home = environment.get_non_empty("HOME")) return *home;
    // Empty when the account lookup fails too; callers have to expect that.
    return account_home_directory();
}

std::string expand_user(const Environment& environment, PlatformKind platform, std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    if (path.size() > 1 && !is_separator(platform, path[1])) return std::string(path);  // "~user" stays
    std::string home = home_directory(environment, platform);
    // With no home known the "~" stays in the text, and the data roots built on it then start with
    // a literal "~".
    if (home.empty()) return std::string(path);
    // Keep a root such as "/" whole, but do not double the separator before the rest.
    while (home.size() > 1 && is_separator(platform, home.back())) home.pop_back();
    // The home still ends in a separator only when it is a bare root: "/" with "~/x" drops the
    // "~/" and gives "/x". Otherwise only the "~" goes, so "/home/a" gives "/home/a/x".
    if (path.size() > 1 && is_separator(platform, home.back())) return home + std::string(path.substr(2));
    return home + std::string(path.substr(1));
}

std::string platform_data_root(const Environment& environment, PlatformKind platform, bool packaged_build) {
    if (platform == PlatformKind::kWindows) {
        if (packaged_build) {
            if (auto program_data = environment.get_non_empty("PROGRAMDATA")) {
                return join_platform_path(platform, *program_data, kAppFolder);
            }
        }
        auto app_data = environment.get_non_empty("LOCALAPPDATA");
        // An empty LOCALAPPDATA counts as unset, so APPDATA is tried then as well.
        if (!app_data) app_data = environment.get_non_empty("APPDATA");
        if (app_data) {
            return join_platform_path(platform, join_platform_path(platform, *app_data, kAppFolder), "data");
        }
    }
    auto under = [platform](std::string base, std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) base = join_platform_path(platform, base, part);
        return base;
    };
    if (platform == PlatformKind::kMacOs) {
        return under(expand_user(environment, platform, "~"),
                     {"Library", "Application Support", kAppFolder, "data"});
    }
    // Windows also gets here when none of its own variables is set, and the parts are then joined
    // with backslashes.
    if (auto xdg = environment.get_non_empty("XDG_DATA_HOME")) {
        return join_platform_path(platform, *xdg, kUnixFolder);
    }
    return under(expand_user(environment, platform, "~"), {".local", "share", kUnixFolder});
}

}  // namespace halvorn::platform
