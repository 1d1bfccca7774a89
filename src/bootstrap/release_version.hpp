#pragma once
// Release metadata; the only version the running system knows.

namespace halvorn::release_version {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kWindowsFileVersion = "1.0.0.0";
inline constexpr const char* kReleaseChannel = "stable";

}  // namespace halvorn::release_version
