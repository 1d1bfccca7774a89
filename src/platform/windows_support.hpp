#pragma once
// What the Windows sources of this folder share: UTF-8 text to and from the UTF-16 of the Windows
// API (every other text of the program is UTF-8; conversion happens only where a W function is
// called), and Windows error codes as the errno-based errors the callers already handle.

#include <string>
#include <string_view>
#include <system_error>

namespace halvorn::platform {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);

// The error for a Windows error code (GetLastError): a generic (errno) error where one fits, so
// messages and checks read the same as on other systems, else the system's own.
std::system_error windows_error(unsigned long code, const std::string& what);
// The system's own description of a Windows error code, without the line end.
std::string windows_error_text(unsigned long code);

}  // namespace halvorn::platform
