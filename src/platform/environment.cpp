#include "platform/environment.hpp"

#include <cctype>

#include "util/text.hpp"

#ifdef _WIN32
#include <stdlib.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace halvorn::platform {

Environment Environment::current() {
    Environment environment;
#ifdef _WIN32
    char** entries = _environ;
#else
    char** entries = environ;
#endif
    if (entries == nullptr) return environment;
    for (char** entry = entries; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Windows keeps per-drive working directories as "=C:=C:\..."; the '=' after the first
        // character is the separator.
        std::size_t equals = text.find('=', 1);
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
