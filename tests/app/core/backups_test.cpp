/*
 * Checks the naming and making of time-stamped backup copies of live data files. The name tests
 * call backup_copy_name alone; the others run create_backup_copy on a live file in a temporary
 * directory and look at what lands in its backups folder. A fixed stamp is passed nearly
 * everywhere, so that copies collide on purpose and the counter in the name can be checked. The
 * harder cases kill a copying process midway and let four threads copy at once, to show that a
 * listed backup is whole and that no copy replaces another.
 */
#include "app/core/backups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <vector>

#include "app/backups/snapshots.hpp"
#include "test_common.hpp"
#include "util/time.hpp"

namespace halvorn::app {
namespace {
namespace fs = std::filesystem;

TEST(BackupCopyNameTest, StemStampExtension) {
    const std::string stamp = "20260115-093000";
    // The stamp goes before the last extension only, so guide.tar.gz keeps "guide.tar" as its
    // stem. A leading dot, as in .secret-key, or a closing dot, as in "odd.", starts no extension,
    // and the stamp is then put at the end. current.xml gets an extra "xmltv", which sets its
    // copies apart from those of current.m3u.
    const std::pair<const char*, const char*> cases[] = {
        {"current.m3u", "current-20260115-093000.m3u"},
        {"current.xml", "current-xmltv-20260115-093000.xml"},
        {"epg-map.txt", "epg-map-20260115-093000.txt"},
        {"app-config.json", "app-config-20260115-093000.json"},
        {"guide.tar.gz", "guide.tar-20260115-093000.gz"},
        {".secret-key", ".secret-key-20260115-093000"},
        {"notes", "notes-20260115-093000"},
        {"odd.", "odd.-20260115-093000"},
        {"generated-guide.xml", "generated-guide-20260115-093000.xml"},
    };
    for (const auto& [live, expected] : cases) EXPECT_EQ(backup_copy_name(live, stamp), expected) << live;
}

class CreateBackupCopyTest : public ::testing::Test {
  protected:
    fs::path backups() const { return tmp_ / "backups"; }
    testing::TempDir tmp_;
};

TEST_F(CreateBackupCopyTest, CopiesBytesTimeAndPermissions) {
    const fs::path live = tmp_ / "jellyfin.json";
    testing::write_file(live, "{\"api_key\": \"k\"}");
    // Three days back, so the time at which the copy itself is made cannot pass for the copied
    // one.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(72);
    fs::last_write_time(live, old_time);
    fs::permissions(live, fs::perms::owner_read | fs::perms::owner_write);

    auto copy = create_backup_copy(backups(), live, "20260115-093000");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, backups() / "jellyfin-20260115-093000.json");
    EXPECT_EQ(testing::read_file(*copy), "{\"api_key\": \"k\"}");
    EXPECT_EQ(fs::last_write_time(*copy), old_time);
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CreateBackupCopyTest, CollisionsCountBeforeTheExtensionAndKeepEarlierCopies) {
    const fs::path live = tmp_ / "current.m3u";
    const fs::path guide = tmp_ / "current.xml";
    testing::write_file(guide, "<tv/>");
    std::vector<fs::path> copies;
    // The live file changes before each copy while the stamp stays the same, so a collision that
    // overwrote an earlier copy would show in the contents read below.
    for (const char* content : {"first", "second", "third"}) {
        testing::write_file(live, content);
        copies.push_back(create_backup_copy(backups(), live, "20260115-093000").value());
    }
    // The guide counts from its own name, so its first copy has no number although three playlist
    // copies exist.
    copies.push_back(create_backup_copy(backups(), guide, "20260115-093000").value());
    copies.push_back(create_backup_copy(backups(), guide, "20260115-093000").value());

    const std::vector<fs::path> expected = {
        backups() / "current-20260115-093000.m3u", backups() / "current-20260115-093000-2.m3u",
        backups() / "current-20260115-093000-3.m3u", backups() / "current-xmltv-20260115-093000.xml",
        backups() / "current-xmltv-20260115-093000-2.xml"};
    EXPECT_EQ(copies, expected);
    EXPECT_EQ(testing::read_file(copies[0]), "first");
    EXPECT_EQ(testing::read_file(copies[1]), "second");
    EXPECT_EQ(testing::read_file(copies[2]), "third");
}

// A process killed while it copies leaves its copy in progress under a companion name only: every
// name a backup listing shows holds the whole file.
TEST_F(CreateBackupCopyTest, KilledCopyNeverLeavesAShortBackup) {
    const fs::path live = tmp_ / "current.m3u";
    std::string playlist = "#EXTM3U\n";
    // About 32 MiB makes a copy last long enough for the polling loop below to see it unfinished.
    while (playlist.size() < (std::size_t{32} << 20))
        playlist += "#EXTINF:-1,Channel\nhttp://example.invalid/stream\n";
    testing::write_file(live, playlist);
    fs::create_directories(backups());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit and let no exception out; otherwise it would go on
    // running the test framework and remove the temporary directory that the parent still uses.
    if (child == 0) {
        try {
            for (int i = 0; i < 1000; ++i) create_backup_copy(backups(), live, "20260115-093000");
        } catch (...) {
        }
        ::_exit(0);
    }
    // Kill it while a copy is under way and another one is done.
    bool copying = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!copying && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        int in_progress = 0, others = 0;
        // Entries are renamed while this loop lists them, so errors are taken as a code: one ends
        // this round and the outer loop looks again.
        for (fs::directory_iterator it(backups(), error), end; !error && it != end; it.increment(error)) {
            ++(it->path().extension() == ".tmp" ? in_progress : others);
        }
        // A finished copy must exist as well, or the listing checked below could be empty.
        copying = in_progress > 0 && others > 0;
    }
    ::kill(child, SIGKILL);
    // The child is reaped before the assertions, which may leave the test early.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(copying) << "no copy was seen in progress";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copies ended before the kill";

    // The limit lies far above the 1000 copies the child can make, so no short file is left out of
    // the check.
    const auto listed = list_backups(backups(), 10000);
    ASSERT_FALSE(listed.empty());
    for (const auto& entry : listed) {
        EXPECT_EQ(entry.size, playlist.size()) << entry.filename;
        EXPECT_EQ(entry.filename.find(".tmp"), std::string::npos) << entry.filename;
    }
}

TEST_F(CreateBackupCopyTest, ConcurrentCopiesOfOneSecondGetTheirOwnNames) {
    const fs::path live = tmp_ / "epg-map.txt";
    testing::write_file(live, "a.one=A One\n");
    // The four lists exist before the threads start and each thread fills only its own, so no lock
    // is needed.
    std::vector<std::vector<fs::path>> made(4);
    std::vector<std::thread> threads;
    for (auto& copies : made) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                copies.push_back(create_backup_copy(backups(), live, "20260115-093000").value());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<fs::path> names;
    for (const auto& copies : made) names.insert(copies.begin(), copies.end());
    // Four threads with ten copies each give 40 different names. The numbers run without a gap
    // from the plain name to -40.
    EXPECT_EQ(names.size(), 40u);
    EXPECT_TRUE(names.contains(backups() / "epg-map-20260115-093000.txt"));
    EXPECT_TRUE(names.contains(backups() / "epg-map-20260115-093000-40.txt"));
    for (const auto& name : names) EXPECT_EQ(testing::read_file(name), "a.one=A One\n") << name;
    // Exactly 40 entries also means that no companion file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 40);
}

TEST_F(CreateBackupCopyTest, MissingLiveFileMakesNothing) {
    fs::create_directories(backups());
    EXPECT_EQ(create_backup_copy(backups(), tmp_ / "current.m3u", "20260115-093000"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(CreateBackupCopyTest, DefaultStampIsTheCurrentLocalTime) {
    const fs::path live = tmp_ / "epg-map.txt";
    testing::write_file(live, "a=b\n");
    // The clock may pass into the next second during the copy, so the stamp is held between two
    // readings. Its digits have a fixed width with the year first, so comparing the texts compares
    // the times.
    const std::string before = util::local_backup_stamp();
    auto copy = create_backup_copy(backups(), live);
    const std::string after = util::local_backup_stamp();
    ASSERT_TRUE(copy.has_value());
    const std::string name = copy->filename().string();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(epg-map-\d{8}-\d{6}\.txt)"))) << name;
    const std::string stamp = name.substr(std::string("epg-map-").size(), before.size());
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace halvorn::app
