#include "util/time.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace halvorn::util {
namespace {

constexpr std::array<std::string_view, 7> kWeekdayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

#ifdef _WIN32
// Windows' C library breaks down no time before 1970 or after 3000: those are done here, in the
// zone's standard offset.
std::tm civil_parts(long long unix_seconds) {
    using namespace std::chrono;
    const sys_seconds at{seconds{unix_seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    std::tm parts{};
    parts.tm_year = static_cast<int>(date.year()) - 1900;
    parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    parts.tm_hour = static_cast<int>(time.hours().count());
    parts.tm_min = static_cast<int>(time.minutes().count());
    parts.tm_sec = static_cast<int>(time.seconds().count());
    parts.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    parts.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return parts;
}

// Seconds the local zone's standard time is behind UTC.
long long seconds_west_of_utc() { return _timezone; }

// mktime for the local date-times Windows' mktime refuses.
long long civil_local_seconds(const std::tm& parts) {
    using namespace std::chrono;
    const sys_days first{year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} / 1};
    const auto utc = first + days{parts.tm_mday - 1} + hours{parts.tm_hour} + minutes{parts.tm_min} +
                     seconds{parts.tm_sec};
    return utc.time_since_epoch().count() + seconds_west_of_utc();
}
#endif

std::tm local_parts(SystemTime when) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm parts{};
#ifdef _WIN32
    if (::localtime_s(&parts, &seconds) != 0)
        parts = civil_parts(static_cast<long long>(seconds) - seconds_west_of_utc());
#else
    ::localtime_r(&seconds, &parts);
#endif
    return parts;
}

std::string format_local(SystemTime when, const char* format) {
    const std::tm parts = local_parts(when);
    std::array<char, 64> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &parts);
    return std::string(buffer.data(), length);
}

// Digits at text[pos, pos + count) as a number, or -1 when any is not a digit.
int parse_digits(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Taken while the program's static objects are initialised, which is before anything it runs.
const SystemTime kProcessStart = std::chrono::system_clock::now();

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

#ifdef _WIN32
// The C library of Windows has no strptime: this reads the numeric fields used here as glibc's does
// (white space before a number is skipped, at most `width` digits, a digit more only while the
// value stays in range). Gives the end of what was read, or nullptr.
const char* read_field(const char* at, int low, int high, int width, int& value) {
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    if (*at < '0' || *at > '9') return nullptr;
    value = 0;
    int digits = 0;
    do {
        value = value * 10 + (*at++ - '0');
    } while (++digits < width && value * 10 <= high && *at >= '0' && *at <= '9');
    return value < low || value > high ? nullptr : at;
}

const char* strptime(const char* text, const char* format, std::tm* parts) {
    const char* at = text;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            if (*at++ != *f) return nullptr;
            continue;
        }
        int value = 0;
        switch (*++f) {
            case 'Y':
                at = read_field(at, 0, 9999, 4, value);
                parts->tm_year = value - 1900;
                break;
            case 'm':
                at = read_field(at, 1, 12, 2, value);
                parts->tm_mon = value - 1;
                break;
            case 'd':
                at = read_field(at, 1, 31, 2, value);
                parts->tm_mday = value;
                break;
            case 'H':
                at = read_field(at, 0, 23, 2, value);
                parts->tm_hour = value;
                break;
            case 'M':
                at = read_field(at, 0, 59, 2, value);
                parts->tm_min = value;
                break;
            case 'S':
                at = read_field(at, 0, 61, 2, value);
                parts->tm_sec = value;
                break;
            default:
                return nullptr;
        }
        if (at == nullptr) return nullptr;
    }
    return at;
}
#endif

}  // namespace

std::string local_iso_datetime(SystemTime when) { return format_local(when, "%Y-%m-%dT%H:%M:%S"); }

std::string local_log_stamp(SystemTime when) { return format_local(when, "%Y-%m-%d %H:%M:%S"); }

std::string local_backup_stamp(SystemTime when) { return format_local(when, "%Y%m%d-%H%M%S"); }

SystemTime clamped_unix_time(long long unix_seconds) {
    const long long earliest = kEarliestReadableTime.time_since_epoch().count();
    const long long latest = kLatestReadableTime.time_since_epoch().count();
    return SystemTime{std::chrono::seconds{std::clamp(unix_seconds, earliest, latest)}};
}

SystemTime clamped_time(std::chrono::sys_seconds when) {
    return clamped_unix_time(when.time_since_epoch().count());
}

SystemTime process_start_time() { return kProcessStart; }

double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string http_date(SystemTime when) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm parts{};
#ifdef _WIN32
    if (::gmtime_s(&parts, &seconds) != 0) parts = civil_parts(static_cast<long long>(seconds));
#else
    ::gmtime_r(&seconds, &parts);
#endif
    // Names written by hand: strftime's %a and %b follow the locale, HTTP wants English.
    std::array<char, 64> buffer{};
    const int length =
        std::snprintf(buffer.data(), buffer.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kWeekdayNames[static_cast<std::size_t>(parts.tm_wday)].data(), parts.tm_mday,
                      kMonthNames[static_cast<std::size_t>(parts.tm_mon)].data(), parts.tm_year + 1900,
                      parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool parse_http_date(std::string_view text, SystemTime& out) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed offset.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return false;
    }
    // The day name must be one, but a wrong one is tolerated as other HTTP stacks do.
    if (index_of(kWeekdayNames, text.substr(0, 3)) < 0) return false;
    const int month = index_of(kMonthNames, text.substr(8, 3));
    const int day = parse_digits(text, 5, 2);
    const int year = parse_digits(text, 12, 4);
    const int hour = parse_digits(text, 17, 2);
    const int minute = parse_digits(text, 20, 2);
    const int second = parse_digits(text, 23, 2);
    if (month < 0 || day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return false;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month + 1)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return false;
    // Years up to 9999 in seconds fit easily; only the nanosecond time_point needs the clamp.
    out = clamped_time(std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       std::chrono::seconds{second});
    return true;
}

std::optional<SystemTime> parse_local_iso_datetime(const std::string& text) {
    for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
        std::tm parts{};
        const char* end = strptime(text.c_str(), format, &parts);
        if (end == nullptr) continue;
        if (*end == '.' && format[std::string_view(format).size() - 1] == 'S') {
            ++end;
            while (*end >= '0' && *end <= '9') ++end;
        }
        if (*end != '\0') continue;
        parts.tm_isdst = -1;
        // strptime keeps the year within 0..9999, whose seconds a 64-bit time_t holds; -1 is then
        // one second before 1970 and clamps like any earlier time.
        const std::time_t seconds = std::mktime(&parts);
#ifdef _WIN32
        if (seconds == -1) return clamped_unix_time(civil_local_seconds(parts));
#endif
        return clamped_unix_time(static_cast<long long>(seconds));
    }
    return std::nullopt;
}

}  // namespace halvorn::util
