// The file status that caches of parsed files compare: a replacement by rename is told apart even
// when it keeps the size and modification time, an open file reads the same as its path, and a
// copied modification time lands exactly.

#include "app/core/file_stat.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "test_common.hpp"
#include "util/file_io.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

TEST(FileStatTest, ReplacementByRenameIsAnotherFileEvenWithTheSameSizeAndTime) {
    TempDir dir;
    const fs::path path = dir / "channels.m3u";
    const fs::path replacement = dir / "channels.m3u.new";
    write_file(path, "#EXTM3U\none\n");
    write_file(replacement, "#EXTM3U\ntwo\n");
    {
        // The same time to the 100 ns on both (a copy through std::filesystem may keep whole seconds).
        const util::FileDescriptor file(util::open_for_writing(replacement, util::WriteOpen::kReadWrite));
        const auto original = app::stat_file(path);
        ASSERT_TRUE(file.valid() && original);
        ASSERT_TRUE(app::set_file_times(file.get(), original->accessed_ns, original->modified_ns));
    }

    const auto before = app::stat_file(path);
    ASSERT_TRUE(before);
    fs::rename(replacement, path);
    const auto after = app::stat_file(path);
    ASSERT_TRUE(after);

    EXPECT_EQ(after->size, before->size);
    EXPECT_EQ(after->modified_ns, before->modified_ns);
    EXPECT_EQ(after->device, before->device);
    EXPECT_NE(after->inode, before->inode);
}

TEST(FileStatTest, EditInPlaceChangesSizeOrTimeButNotTheFile) {
    TempDir dir;
    const fs::path path = dir / "epg-map.txt";
    write_file(path, "a=b\n");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = app::stat_file(path);
    ASSERT_TRUE(before);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "c=d\n";
    }
    const auto after = app::stat_file(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->inode, before->inode);
    EXPECT_EQ(after->size, before->size + 4);
    EXPECT_GT(after->modified_ns, before->modified_ns);
    EXPECT_GE(after->changed_ns, before->changed_ns);
}

TEST(FileStatTest, OpenFileAndPathAgreeAndKindsAreTold) {
    TempDir dir;
    const fs::path path = dir / "guide.xml";
    write_file(path, "<tv/>\n");
    const util::FileDescriptor file(util::open_for_reading(path));
    ASSERT_TRUE(file.valid());

    const auto by_path = app::stat_file(path);
    const auto by_descriptor = app::stat_file(file.get());
    ASSERT_TRUE(by_path);
    ASSERT_TRUE(by_descriptor);
    EXPECT_TRUE(by_path->regular);
    EXPECT_TRUE(by_descriptor->regular);
    EXPECT_EQ(by_path->size, 6);
    EXPECT_EQ(by_descriptor->size, 6);
    EXPECT_EQ(by_descriptor->device, by_path->device);
    EXPECT_EQ(by_descriptor->inode, by_path->inode);
    EXPECT_EQ(by_descriptor->modified_ns, by_path->modified_ns);

    const auto directory = app::stat_file(dir.path());
    ASSERT_TRUE(directory);
    EXPECT_FALSE(directory->regular);

    errno = 0;
    EXPECT_FALSE(app::stat_file(dir / "missing.xml"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(app::stat_file(-1));
}

TEST(FileStatTest, FileTimesSetOnAnOpenFileReadBackExactly) {
    TempDir dir;
    const fs::path path = dir / "generated-guide.xml.gz";
    write_file(path, "gz");
    const util::FileDescriptor file(util::open_for_writing(path, util::WriteOpen::kReadWrite));
    ASSERT_TRUE(file.valid());
    // Whole 100 ns steps with a sub-second part, so a time cut to seconds or microseconds shows.
    const std::int64_t accessed = 1'700'000'000'123'456'700LL;
    const std::int64_t modified = 1'600'000'000'987'654'300LL;
    ASSERT_TRUE(app::set_file_times(file.get(), accessed, modified));

    const auto status = app::stat_file(path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->modified_ns, modified);
    EXPECT_EQ(status->accessed_ns, accessed);
    EXPECT_FALSE(app::set_file_times(-1, accessed, modified));
}

}  // namespace
}  // namespace halvorn::testing
