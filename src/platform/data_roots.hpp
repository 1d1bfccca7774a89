#pragma once
// Per-platform data roots as pure functions of (environment, platform, build kind). Paths are texts
// joined with the platform's own separator, so Windows rules are testable on any host.

#include <string>

#include "platform/environment.hpp"

namespace halvorn::platform {

// "\\" on Windows, "/" elsewhere.
std::string_view path_separator(PlatformKind platform);
// Joins with the platform separator, not doubling one already at the end of `base`.
std::string join_platform_path(PlatformKind platform, std::string_view base, std::string_view child);
// Absolute in the platform's terms: a leading separator, or on Windows also a drive ("C:").
bool is_absolute_platform_path(PlatformKind platform, std::string_view path);
// The user's home: HOME (USERPROFILE first on Windows), else the account database.
std::string home_directory(const Environment& environment, PlatformKind platform);
// Expands a leading "~" (alone or followed by a separator) to the home directory.
std::string expand_user(const Environment& environment, PlatformKind platform, std::string_view path);

// The platform data root, first match wins:
// Windows packaged with PROGRAMDATA -> %PROGRAMDATA%\Halvorn Guide;
// Windows with LOCALAPPDATA, else APPDATA -> <that>\Halvorn Guide\data;
// macOS -> ~/Library/Application Support/Halvorn Guide/data;
// XDG_DATA_HOME -> $XDG_DATA_HOME/halvorn-guide; otherwise ~/.local/share/halvorn-guide.
std::string platform_data_root(const Environment& environment, PlatformKind platform, bool packaged_build);

}  // namespace halvorn::platform
