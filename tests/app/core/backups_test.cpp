#include "app/core/backups.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "test_common.hpp"
#include "util/time.hpp"

namespace halvorn::app {
namespace {
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(BackupCopyNameTest, StemStampExtension) {
    const std::string stamp = "20260115-093000";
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
    write_text(live, "{\"api_key\": \"k\"}");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(72);
    fs::last_write_time(live, old_time);
    fs::permissions(live, fs::perms::owner_read | fs::perms::owner_write);

    auto copy = create_backup_copy(backups(), live, "20260115-093000");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, backups() / "jellyfin-20260115-093000.json");
    EXPECT_EQ(read_text(*copy), "{\"api_key\": \"k\"}");
    EXPECT_EQ(fs::last_write_time(*copy), old_time);
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CreateBackupCopyTest, CollisionsCountBeforeTheExtensionAndKeepEarlierCopies) {
    const fs::path live = tmp_ / "current.m3u";
    const fs::path guide = tmp_ / "current.xml";
    write_text(guide, "<tv/>");
    std::vector<fs::path> copies;
    for (const char* content : {"first", "second", "third"}) {
        write_text(live, content);
        copies.push_back(create_backup_copy(backups(), live, "20260115-093000").value());
    }
    copies.push_back(create_backup_copy(backups(), guide, "20260115-093000").value());
    copies.push_back(create_backup_copy(backups(), guide, "20260115-093000").value());

    const std::vector<fs::path> expected = {
        backups() / "current-20260115-093000.m3u", backups() / "current-20260115-093000-2.m3u",
        backups() / "current-20260115-093000-3.m3u", backups() / "current-xmltv-20260115-093000.xml",
        backups() / "current-xmltv-20260115-093000-2.xml"};
    EXPECT_EQ(copies, expected);
    EXPECT_EQ(read_text(copies[0]), "first");
    EXPECT_EQ(read_text(copies[1]), "second");
    EXPECT_EQ(read_text(copies[2]), "third");
}

TEST_F(CreateBackupCopyTest, MissingLiveFileMakesNothing) {
    fs::create_directories(backups());
    EXPECT_EQ(create_backup_copy(backups(), tmp_ / "current.m3u", "20260115-093000"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(CreateBackupCopyTest, DefaultStampIsTheCurrentLocalTime) {
    const fs::path live = tmp_ / "epg-map.txt";
    write_text(live, "a=b\n");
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
