#pragma once
// Local-time stamps in the fixed forms the data files and logs use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::util {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-01-31T14:05:09" (local time, to the second, no zone).
std::string local_iso_datetime(SystemTime when = std::chrono::system_clock::now());
// "2025-01-31 14:05:09" (log line stamps).
std::string local_log_stamp(SystemTime when = std::chrono::system_clock::now());
// "20250131-140509" (backup copy names).
std::string local_backup_stamp(SystemTime when = std::chrono::system_clock::now());
// Reads a local ISO 8601 date-time ("2025-01-31T14:05:09", a space instead of the "T", optional
// fractions of a second, minutes only, or a date alone); nullopt when the text is not one.
std::optional<SystemTime> parse_local_iso_datetime(const std::string& text);
// Seconds since the Unix epoch, fractional.
double unix_seconds_now();
// HTTP date (RFC 7231 IMF-fixdate, GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(SystemTime when);
// Parses an IMF-fixdate; nullopt-like false on anything else.
bool parse_http_date(std::string_view text, SystemTime& out);

}  // namespace halvorn::util
