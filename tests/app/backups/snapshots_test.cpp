// What the backups directory holds: names to live files and stamps, sizes, listing and grouping.

#include "app/backups/snapshots.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_common.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// Checks the text and name functions against tables of literal inputs, then the directory listings
// against real files in a temporary directory. The name tests touch no disk: they pin which live
// file a backup name leads to, which names carry a stamp, and which stamps are real dates. The
// listing tests share a fixture that writes files with chosen ages, so the expected order never
// depends on how fast the files were written. Single entries are ordered by modification time,
// while snapshots are grouped and ordered by the stamp in the name.
TEST(BackupSizeTextTest, BytesThenOneDecimalUpToGigabytes) {
    // The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and 1023.999 rounds up to 1024.0. GB is the last unit, hence 2048.0 GB for 2^41 bytes.
    const std::pair<std::uintmax_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {2199023255552ULL, "2048.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(app::format_file_size(bytes), text) << bytes;
}

// The longer current-xmltv- prefix has to win over current-, which also needs a known extension:
// current-xmltv-notes.txt has a target, current-notes.txt has none. Letter case is ignored, and a
// backslash separates path components just as a slash does.
TEST(BackupTargetTest, PrefixAndExtensionDecide) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"current-20260115-093000.m3u", "current.m3u"},
        {"current-20260115-093000-2.m3u", "current.m3u"},
        {"current-20260115-093000.m3u8", "current.m3u"},
        {"CURRENT-Anything.M3U", "current.m3u"},
        {"current-xmltv-20260115-093000.xml", "current.xml"},
        {"current-20260115-093000.xml", "current.xml"},
        {"current-xmltv-notes.txt", "current.xml"},  // the prefix alone decides
        {"current-notes.txt", std::nullopt},
        {"current-20260115-093000", std::nullopt},
        {"epg-map-20260115-093000.txt", "epg-map.txt"},
        {"epg-automation-20260115-093000.json", "epg-automation.json"},
        {"halvorn-channels-20260115-093000.xml", "halvorn-channels.xml"},
        {"halvorn-real-guide-20260115-093000.xml", "halvorn-real-guide.xml"},
        {"auth-20260115-093000.json", std::nullopt},
        {"app-config-20260115-093000.json", std::nullopt},
        {"jellyfin-20260115-093000.json", std::nullopt},
        {"../../epg-map-x.txt", "epg-map.txt"},  // the final component only
        {"a\\current-x.m3u", "current.m3u"},
    };
    for (const auto& [name, target] : cases) EXPECT_EQ(app::backup_target_for_filename(name), target) << name;

    // The kind is looked up by the final component of the path. A live file without a label of its
    // own gets its bare name back, as app-config.json does.
    EXPECT_EQ(app::backup_kind_for_path("/data/current.m3u"), "Playlist");
    EXPECT_EQ(app::backup_kind_for_path("current.xml"), "Uploaded XMLTV");
    EXPECT_EQ(app::backup_kind_for_path("halvorn-real-guide.xml"), "Programme listings");
    EXPECT_EQ(app::backup_kind_for_path("/data/app-config.json"), "app-config.json");
}

// The accepted form is a name, a dash, eight digits, a dash, six digits, an optional dash and
// numeric counter, then a single extension. Anything between or after these parts, such as 2a or a
// second extension, means no stamp.
TEST(SnapshotStampTest, StampBeforeOptionalCounterAndExtension) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"current-20260115-093000.m3u", "20260115-093000"},
        {"current-20260115-093000-2.m3u", "20260115-093000"},
        {"current-20260115-093000-13.m3u", "20260115-093000"},
        {"current-xmltv-20260115-093000.xml", "20260115-093000"},
        {"auth-20261399-250000.json", "20261399-250000"},  // a stamp by form; the date is checked later
        {"current-20260115-093000", std::nullopt},         // no extension
        {"current-20260115-093000.", std::nullopt},
        {"current-20260115-093000.m3u.tmp", std::nullopt},
        {"current-20260115-093000-.m3u", std::nullopt},
        {"current-20260115-093000-2a.m3u", std::nullopt},
        {"current-2026011-093000.m3u", std::nullopt},
        {"current-20260115-0930000.m3u", std::nullopt},
        {"current20260115-093000.m3u", std::nullopt},
        {"20260115-093000.m3u", std::nullopt},
    };
    for (const auto& [name, stamp] : cases) EXPECT_EQ(app::snapshot_stamp_for_filename(name), stamp) << name;
}

TEST(SnapshotStampTest, OnlyRealDatesAndTimes) {
    EXPECT_EQ(app::stamp_as_local_datetime("20260115-093000"), "2026-01-15T09:30:00");
    EXPECT_EQ(app::stamp_as_local_datetime("20240229-235959"), "2024-02-29T23:59:59");
    // 2100 is divisible by 100 but not by 400, so it has no 29 February; second 60 and year 0000
    // are refused too. The last entry has the right length of 15 with its dash one place early, so
    // a length check alone would not catch it.
    for (const char* stamp :
         {"20230229-120000", "21000229-120000", "20261301-120000", "20260100-120000", "20260431-120000",
          "20260115-240000", "20260115-126000", "20260115-120060", "00000115-120000", "2026011-0930000"}) {
        EXPECT_EQ(app::stamp_as_local_datetime(stamp), std::nullopt) << stamp;
    }
    EXPECT_EQ(app::stamp_as_local_datetime("20000229-000000"), "2000-02-29T00:00:00");
}

class BackupListingTest : public ::testing::Test {
  protected:
    // A backup file whose modification time is `age` seconds in the past.
    void put(const std::string& name, const std::string& bytes, int age) {
        // Write first, then set the time: writing afterwards would replace the chosen age with the
        // current time.
        util::atomic_write_file(dir_.path() / name, bytes);
        fs::last_write_time(dir_.path() / name, now_ - std::chrono::seconds(age));
    }
    std::vector<std::string> names(const std::vector<app::BackupEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) result.push_back(entry.filename);
        return result;
    }

    TempDir dir_;
    // Read once per test, so all ages count back from the same instant and expected times can be
    // computed from it.
    fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(BackupListingTest, RegularFilesNewestFirstWithKindsAndLimit) {
    // Ages 30, 10 and 20 disagree with the stamps in the names; sorting by name stamp would put
    // the auth file first.
    put("current-20260101-000000.m3u", "playlist", 30);
    put("epg-map-20260102-000000.txt", "map", 10);
    put("auth-20260103-000000.json", std::string(1536, 'a'), 20);
    // The directory and the link below both carry valid backup names, so only their file type can
    // keep them out. The link leads to a regular file, so the entry itself must be judged, not
    // what it points to.
    fs::create_directory(dir_.path() / "current-20260104-000000.m3u");
    TempDir outside;
    util::atomic_write_file(outside.path() / "secret.m3u", "secret");
    fs::create_symlink(outside.path() / "secret.m3u", dir_.path() / "current-20260105-000000.m3u");

    auto entries = app::list_backups(dir_.path());
    ASSERT_EQ(names(entries),
              (std::vector<std::string>{"epg-map-20260102-000000.txt", "auth-20260103-000000.json",
                                        "current-20260101-000000.m3u"}));
    EXPECT_EQ(entries[0].kind, "EPG mappings");
    EXPECT_TRUE(entries[0].restorable);
    EXPECT_EQ(entries[0].target, "epg-map.txt");
    EXPECT_EQ(entries[1].kind, "Legacy / unknown");
    EXPECT_FALSE(entries[1].restorable);
    EXPECT_EQ(entries[1].target, "");
    EXPECT_EQ(entries[1].size, 1536u);
    EXPECT_EQ(entries[1].size_text, "1.5 KB");
    EXPECT_EQ(entries[2].kind, "Playlist");
    // Both sides are cut to whole seconds, so a finer fraction lost in clock conversion cannot
    // fail the comparison.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(entries[2].created),
              std::chrono::floor<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(now_ - std::chrono::seconds(30))));

    // The limit applies after sorting: the two newest remain.
    EXPECT_EQ(names(app::list_backups(dir_.path(), 2)),
              (std::vector<std::string>{"epg-map-20260102-000000.txt", "auth-20260103-000000.json"}));
    EXPECT_TRUE(app::list_backups(dir_.path() / "missing").empty());
}

// A copy can carry any time stamp (it keeps the live file's); one past what a time point holds
// lists at the latest readable time instead of a wrapped one, and first.
TEST_F(BackupListingTest, FarFutureTimesClampInsteadOfWrapping) {
    put("current-20260101-000000.m3u", "playlist", 30);
    put("epg-map-20260102-000000.txt", "map", 10);
    // Access time, then modification time, in seconds since 1970. A signed 64-bit count of
    // nanoseconds ends in 2262, so the year 2400 would wrap to about 1815 and sort last.
    const timespec year_2400[2] = {{13569465600, 0}, {13569465600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "current-20260101-000000.m3u").c_str(), year_2400, 0), 0);

    auto entries = app::list_backups(dir_.path());
    ASSERT_EQ(names(entries),
              (std::vector<std::string>{"current-20260101-000000.m3u", "epg-map-20260102-000000.txt"}));
    EXPECT_EQ(entries[0].created, util::SystemTime{util::kLatestReadableTime});
}

TEST_F(BackupListingTest, SnapshotsGroupTwoOrMoreFilesOfOneValidStamp) {
    put("current-20260110-080000.m3u", "1234", 50);
    put("epg-map-20260110-080000.txt", "56", 40);
    put("current-20260110-080000-2.m3u", "7", 45);
    put("auth-20260110-080000.json", "8", 60);
    put("current-20260111-090000.m3u", "single", 5);  // one file: no snapshot
    // Two files share this stamp, so only the date check keeps them from forming a snapshot.
    put("current-20261301-090000.m3u", "bad", 6);     // no such month
    put("epg-map-20261301-090000.txt", "bad", 7);
    put("current-20260112-100000.m3u", "a", 70);  // older copy, newer stamp
    put("halvorn-channels-20260112-100000.xml", "bb", 80);
    put("notes.txt", "no stamp", 1);

    auto snapshots = app::list_system_snapshots(dir_.path());
    ASSERT_EQ(snapshots.size(), 2u);

    // Newest stamp first, whatever the files' own times.
    EXPECT_EQ(snapshots[0].stamp, "20260112-100000");
    EXPECT_EQ(snapshots[0].created, "2026-01-12T10:00:00");
    EXPECT_EQ(snapshots[0].size, 3u);
    EXPECT_EQ(snapshots[0].restorable_count, 2);

    const auto& first = snapshots[1];
    EXPECT_EQ(first.stamp, "20260110-080000");
    // The copy with counter 2 joins the same stamp, and files within a snapshot go by age: 40, 45,
    // 50, 60.
    EXPECT_EQ(names(first.files),
              (std::vector<std::string>{"epg-map-20260110-080000.txt", "current-20260110-080000-2.m3u",
                                        "current-20260110-080000.m3u", "auth-20260110-080000.json"}));
    EXPECT_EQ(first.size, 8u);
    EXPECT_EQ(first.size_text, "8 B");
    // The auth file counts towards the size, 2 + 1 + 4 + 1 = 8, but has no restore target, leaving
    // three of four.
    EXPECT_EQ(first.restorable_count, 3);
}

}  // namespace
}  // namespace halvorn::testing
