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
// fractions of a second, minutes only, or a date alone); nullopt when the text is not one. A date
// outside the readable range below reads as its nearer end.
std::optional<SystemTime> parse_local_iso_datetime(const std::string& text);

// Times read from files and requests are clamped to 1970-01-01 .. 2200-01-01 (UTC). Any two such
// times, and any of them plus a stored interval, stay far inside what a nanosecond time_point
// holds (1678 .. 2262), so arithmetic on stored times saturates at the ends instead of wrapping.
inline constexpr std::chrono::sys_seconds kEarliestReadableTime{
    std::chrono::sys_days{std::chrono::year{1970} / 1 / 1}};
inline constexpr std::chrono::sys_seconds kLatestReadableTime{
    std::chrono::sys_days{std::chrono::year{2200} / 1 / 1}};
// Whole Unix seconds as a time, clamped to the readable range.
SystemTime clamped_unix_time(long long unix_seconds);
SystemTime clamped_time(std::chrono::sys_seconds when);
// When this process started (taken while the program is being loaded, before main).
SystemTime process_start_time();
// Seconds since the Unix epoch, fractional.
double unix_seconds_now();
// HTTP date (RFC 7231 IMF-fixdate, GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(SystemTime when);
// Parses an IMF-fixdate; nullopt-like false on anything else.
bool parse_http_date(std::string_view text, SystemTime& out);

}  // namespace halvorn::util
