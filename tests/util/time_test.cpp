/*
 * Pins down the conversions between instants and text: local stamps, HTTP dates in both
 * directions, and stored local date-times read back. Tables pair Unix seconds with the exact
 * strings expected. Tests that depend on the local zone set TZ through a scoped guard; that is
 * process-wide state, so the guard has to outlive the conversions it is meant to cover. The
 * parsers and the integer conversion share one readable range, and an instant outside it is
 * expected to land on the nearer end instead of failing.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "test_common.hpp"

namespace halvorn::util {
namespace {

using namespace std::chrono_literals;
using halvorn::testing::ScopedEnv;

SystemTime at_unix(std::int64_t seconds) { return SystemTime{std::chrono::seconds{seconds}}; }

// Sets TZ for the life of the guard; localtime_r only notices a change after tzset().
class ScopedTimeZone {
  public:
    // env_ is initialised before the constructor body runs, so this tzset() already sees the new
    // zone.
    explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

  private:
    // A destructor on ScopedTimeZone itself would run before its members are destroyed, while TZ
    // still names the test's zone; a member's destructor can run after that.
    struct TzsetOnExit {
        ~TzsetOnExit() { ::tzset(); }
    };
    TzsetOnExit tzset_on_exit_;  // declared first, so it runs after env_ has restored TZ
    ScopedEnv env_;
};

struct LocalStampCase {
    const char* zone;
    std::int64_t unix_seconds;
    const char* iso;
    const char* log;
    const char* backup;
};

class LocalStamps : public ::testing::TestWithParam<LocalStampCase> {};

TEST_P(LocalStamps, FormatTheLocalTimeToTheSecond) {
    const auto& param = GetParam();
    ScopedTimeZone zone(param.zone);
    // A fraction of a second never rounds up.
    const SystemTime when = at_unix(param.unix_seconds) + 999ms;

    // With -1 s the added 999 ms gives an instant 1 ms before the epoch. Cutting towards zero
    // would print 1970-01-01T00:00:00; the expected 1969-12-31T23:59:59 needs rounding down.
    EXPECT_EQ(local_iso_datetime(when), param.iso);
    EXPECT_EQ(local_log_stamp(when), param.log);
    EXPECT_EQ(local_backup_stamp(when), param.backup);
}

// POSIX zone strings count hours west of Greenwich, so EST5 is five hours behind UTC and JST-9
// nine ahead: 14:05:09 UTC becomes 09:05:09 and 23:05:09.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalStamps,
    ::testing::Values(
        LocalStampCase{"UTC0", 1738332309, "2025-01-31T14:05:09", "2025-01-31 14:05:09", "20250131-140509"},
        LocalStampCase{"EST5", 1738332309, "2025-01-31T09:05:09", "2025-01-31 09:05:09", "20250131-090509"},
        LocalStampCase{"JST-9", 1738332309, "2025-01-31T23:05:09", "2025-01-31 23:05:09", "20250131-230509"},
        LocalStampCase{"UTC0", 0, "1970-01-01T00:00:00", "1970-01-01 00:00:00", "19700101-000000"},
        LocalStampCase{"UTC0", -1, "1969-12-31T23:59:59", "1969-12-31 23:59:59", "19691231-235959"}));

TEST(UnixSecondsNow, IsInSecondsAndCurrent) {
    const double now = unix_seconds_now();
    // std::time drops the fraction, so a correct value may lie almost 1 s above it; the rest of
    // the tolerance allows for time passing between the two calls.
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

struct HttpDateCase {
    std::int64_t unix_seconds;
    const char* text;
};

class HttpDate : public ::testing::TestWithParam<HttpDateCase> {};

TEST_P(HttpDate, FormatsAndParsesBack) {
    const auto& param = GetParam();
    EXPECT_EQ(http_date(at_unix(param.unix_seconds) + 750ms), param.text);
    SystemTime parsed{};
    // ASSERT, since after a refusal the comparison below would read a value the parser need not
    // have set. In the epoch case that default already equals the expected instant, so only the
    // other cases show that the result is written.
    ASSERT_TRUE(parse_http_date(param.text, parsed));
    EXPECT_EQ(parsed, at_unix(param.unix_seconds));
}

// 4102444799 is beyond the signed 32-bit limit of 2147483647, and 2000 is a leap year although it
// divides by 100.
INSTANTIATE_TEST_SUITE_P(Cases, HttpDate,
                         ::testing::Values(HttpDateCase{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           HttpDateCase{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           HttpDateCase{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           HttpDateCase{1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
                                           HttpDateCase{4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}));

TEST(HttpDate, DoesNotDependOnTheLocalZone) {
    ScopedTimeZone zone("JST-9");
    // The same instant is 17:49:37 in this zone, so a local conversion would show up here.
    EXPECT_EQ(http_date(at_unix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ParseHttpDate, RefusesEverythingButIMFFixdate) {
    const char* const rejected[] = {
        "",
        "Sunday, 06-Nov-94 08:49:37 GMT",  // obsolete RFC 850 form
        "Sun Nov  6 08:49:37 1994",        // asctime form
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 +0000",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sat, 29 Feb 2023 00:00:00 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Sun, 06 Nov 1994 08:4a:37 GMT",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sun, 06 Nov +994 08:49:37 GMT",
    };
    for (const char* text : rejected) {
        SystemTime parsed{};
        EXPECT_FALSE(parse_http_date(text, parsed)) << text;
    }
}

// Stored date-times anywhere in 0000..9999 read without overflow, clamped to the readable range, so
// the distance to now keeps its sign and its size stays within a few centuries.
TEST(ParseLocalIsoDatetime, ClampsToTheReadableRange) {
    ScopedTimeZone zone("UTC0");
    const SystemTime earliest{kEarliestReadableTime};
    const SystemTime latest{kLatestReadableTime};
    struct Case {
        const char* text;
        std::optional<SystemTime> expected;
    };
    // Missing parts count as zero and a fraction is dropped: 14:05 gives 1738332300, nine seconds
    // less than 14:05:09, and the bare date gives midnight. A trailing Z is refused, as is a
    // five-digit year. The 1677 and 2262 entries lie at the limits of a signed 64-bit count of
    // nanoseconds since 1970.
    const Case cases[] = {
        {"2025-01-31T14:05:09", at_unix(1738332309)},
        {"2025-01-31 14:05:09.75", at_unix(1738332309)},
        {"2025-01-31T14:05", at_unix(1738332300)},
        {"2025-01-31", at_unix(1738281600)},
        {"1970-01-01T00:00:00", earliest},
        {"1969-12-31T23:59:59", earliest},
        {"1677-09-21T00:12:43", earliest},
        {"1600-01-01T00:00:00", earliest},
        {"0000-01-01", earliest},
        {"2199-12-31T23:59:59", latest - 1s},
        {"2200-01-01T00:00:01", latest},
        {"2262-04-12T00:00:00", latest},
        {"9999-12-31T23:59:59", latest},
        {"10000-01-01", std::nullopt},
        {"yesterday", std::nullopt},
        {"2025-01-31T14:05:09Z", std::nullopt},
    };
    const SystemTime now = std::chrono::system_clock::now();
    for (const auto& test_case : cases) {
        const auto parsed = parse_local_iso_datetime(test_case.text);
        EXPECT_EQ(parsed, test_case.expected) << test_case.text;
        if (!parsed) continue;
        // The cast truncates to whole hours, so the sign check below holds only for cases at least
        // an hour away from now; a nearer one would give 0.
        const auto distance = std::chrono::duration_cast<std::chrono::hours>(now - *parsed).count();
        EXPECT_LT(std::abs(distance), 300LL * 366 * 24) << test_case.text;
        EXPECT_EQ(distance > 0, *parsed < now) << test_case.text;
    }
}

TEST(ParseLocalIsoDatetime, EveryZoneStaysInRange) {
    for (const char* zone_name : {"JST-9", "EST5", "UTC0"}) {
        ScopedTimeZone zone(zone_name);
        // The clamp has to hold after the zone offset is applied, whichever way it shifts the
        // result.
        EXPECT_EQ(parse_local_iso_datetime("1601-01-01T00:00:00"), SystemTime{kEarliestReadableTime})
            << zone_name;
        EXPECT_EQ(parse_local_iso_datetime("9999-12-31T23:59:59"), SystemTime{kLatestReadableTime})
            << zone_name;
    }
}

TEST(ParseHttpDate, FarYearsClampToTheReadableRange) {
    SystemTime parsed{};
    ASSERT_TRUE(parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT", parsed));
    EXPECT_EQ(parsed, SystemTime{kLatestReadableTime});
    // 12 April 2262 and 1 January 1600 both fall on a Saturday, yet the texts say Wed and Mon: the
    // weekday must be a known name but need not match the date.
    ASSERT_TRUE(parse_http_date("Wed, 12 Apr 2262 00:00:00 GMT", parsed));
    EXPECT_EQ(parsed, SystemTime{kLatestReadableTime});
    ASSERT_TRUE(parse_http_date("Mon, 01 Jan 1600 00:00:00 GMT", parsed));
    EXPECT_EQ(parsed, SystemTime{kEarliestReadableTime});
}

TEST(ClampedUnixTime, SaturatesAtBothEnds) {
    const std::int64_t earliest = kEarliestReadableTime.time_since_epoch().count();
    const std::int64_t latest = kLatestReadableTime.time_since_epoch().count();
    EXPECT_EQ(latest, 7258118400);
    EXPECT_EQ(clamped_unix_time(1738332309), at_unix(1738332309));
    // The extremes of the type must saturate before any conversion to a finer clock unit, where
    // multiplying them would overflow.
    EXPECT_EQ(clamped_unix_time(std::numeric_limits<long long>::max()), at_unix(latest));
    EXPECT_EQ(clamped_unix_time(std::numeric_limits<long long>::min()), at_unix(earliest));
    EXPECT_EQ(clamped_unix_time(-1), at_unix(earliest));
}

TEST(ProcessStartTime, IsFixedAndInThePast) {
    const SystemTime started = process_start_time();
    EXPECT_LE(started, std::chrono::system_clock::now());
    EXPECT_GT(started, std::chrono::system_clock::now() - 24h);
    // A second call must give the identical instant, not a fresh reading of the clock.
    EXPECT_EQ(process_start_time(), started);
}

}  // namespace
}  // namespace halvorn::util
