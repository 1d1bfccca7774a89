/*
 * Copies the process's variables into a map that callers can query and change without touching the
 * real environment. A platform-specific helper lists the raw "NAME=value" entries, and current()
 * splits them into names and values. Lookups work on that copy alone, so a change made to the
 * process environment afterwards does not show up in it.
 */
#include "platform/environment.hpp"

#include <cctype>
#include <vector>

#include "util/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_support.hpp"
#else
#include <unistd.h>
extern char** environ;
#endif

namespace halvorn::platform {

namespace {

#ifdef _WIN32
// The block of the W functions, as UTF-8: the C run-time's narrow copy holds the ANSI code page.
std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    // The block is a run of NUL-terminated strings closed by an empty one; after "A=1" the step is
    // 3 + 1 characters.
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::wstring_view text(entry);
        entries.push_back(from_wide(text));
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}
#else
std::vector<std::string_view> environment_entries() {
    std::vector<std::string_view> entries;
    if (environ == nullptr) return entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}
#endif

}  // namespace

Environment Environment::current() {
    Environment environment;
    for (std::string_view text : environment_entries()) {
        // Windows keeps per-drive working directories as "=C:=C:\..."; the '=' after the first
        // character is the separator.
        std::size_t equals = text.find('=', 1);
        // "=C:=C:\work" splits at index 3 into "=C:" and "C:\work"; an entry without a separator
        // is dropped.
        if (equals == std::string_view::npos) continue;
        std::string name(text.substr(0, equals));
#ifdef _WIN32
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
        // The first definition wins, as getenv() would report it.
        environment.variables_.emplace(std::move(name), std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::optional<std::string> Environment::get(std::string_view name) const {
    // Names are compared byte for byte, so on Windows a variable read by current() is found only
    // under its upper-cased name.
    auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Environment::get_non_empty(std::string_view name) const {
    auto value = get(name);
    if (!value || util::trim(*value).empty()) return std::nullopt;
    return value;
}

void Environment::unset(std::string_view name) {
    auto found = variables_.find(name);
    // erase() must not be given end(), so an unknown name changes nothing.
    if (found != variables_.end()) variables_.erase(found);
}

PlatformKind current_platform() {
#if defined(_WIN32)
    return PlatformKind::kWindows;
#elif defined(__APPLE__)
    return PlatformKind::kMacOs;
#else
    return PlatformKind::kOther;
#endif
}

}  // namespace halvorn::platform
