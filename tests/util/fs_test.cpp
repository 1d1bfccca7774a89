#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "test_common.hpp"
#include "util/time.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(AtomicWriteFile, ReplacesContentAndLeavesNoCompanion) {
    TempDir dir;
    const auto target = dir / "settings.json";
    testing::write_file(target, "old content that is longer than the new one");

    atomic_write_file(target, "new");

    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(AtomicWriteFile, UsesTheGivenCompanionSuffix) {
    TempDir dir;
    const auto target = dir / "current.xml";
    // A directory squatting on the companion name makes the write fail, which shows which name it uses.
    fs::create_directories(dir / "current.xml.incoming" / "blocker");
    EXPECT_THROW(atomic_write_file(target, "x", ".incoming"), std::system_error);
    EXPECT_NO_THROW(atomic_write_file(target, "x", ".tmp"));
    EXPECT_EQ(read_file(target), "x");
}

// What is at `path`, so that a failed write can be shown to have changed nothing.
std::string describe(const fs::path& path) {
    if (fs::is_directory(path)) return "directory";
    if (!fs::exists(path)) return "missing";
    return "file: " + read_file(path);
}

struct FailingWriteCase {
    const char* name;
    std::function<void(const fs::path& data_dir)> arrange;  // makes a write of data_dir/file.json fail
};

class AtomicWriteFailure : public ::testing::TestWithParam<FailingWriteCase> {};

TEST_P(AtomicWriteFailure, ThrowsAndChangesNothing) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directory(data);
    GetParam().arrange(data);
    const auto target = data / "file.json";
    const std::string before = describe(target);

    EXPECT_THROW(atomic_write_file(target, "replacement"), std::system_error);

    EXPECT_EQ(describe(target), before);
    EXPECT_FALSE(fs::is_regular_file(data / "file.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicWriteFailure,
    ::testing::Values(
        FailingWriteCase{"TargetIsADirectory",
                         [](const fs::path& data) { fs::create_directories(data / "file.json" / "child"); }},
        FailingWriteCase{"CompanionNameIsTaken",
                         [](const fs::path& data) {
                             testing::write_file(data / "file.json", "old");
                             fs::create_directories(data / "file.json.tmp" / "child");
                         }},
        FailingWriteCase{"DirectoryIsMissing", [](const fs::path& data) { fs::remove_all(data); }},
        FailingWriteCase{"DirectoryIsAFile",
                         [](const fs::path& data) {
                             fs::remove_all(data);
                             testing::write_file(data, "not a directory");
                         }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(AtomicWriteFile, FailsWithoutWritePermissionAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    const auto target = dir / "file.json";
    testing::write_file(target, "old");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(atomic_write_file(target, "new"), std::system_error);
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicWriteFile, OverwritesALeftoverCompanion) {
    TempDir dir;
    const auto target = dir / "app-config.json";
    testing::write_file(target, "{}");
    testing::write_file(dir / "app-config.json.tmp", std::string(10000, 'x'));

    atomic_write_file(target, "{\"a\": 1}");

    EXPECT_EQ(read_file(target), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(dir / "app-config.json.tmp"));
}

TEST(AtomicWriteFile, LeftoverCompanionLinkDoesNotRedirectTheWrite) {
    TempDir dir;
    const auto outside = dir / "outside.txt";
    testing::write_file(outside, "must stay");
    fs::create_symlink(outside, dir / "file.txt.tmp");

    atomic_write_file(dir / "file.txt", "content");

    EXPECT_EQ(read_file(outside), "must stay");
    EXPECT_EQ(read_file(dir / "file.txt"), "content");
    EXPECT_FALSE(fs::is_symlink(dir / "file.txt"));
}

TEST(AtomicWriteFile, KeepsPermissionBitsOfTheReplacedFile) {
    TempDir dir;
    const auto target = dir / "jellyfin.json";
    testing::write_file(target, "old");
    ::chmod(target.c_str(), 0600);

    atomic_write_file(target, "new");

    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWriteFile, ExplicitPermissionsApplyToNewAndExistingFiles) {
    TempDir dir;
    const auto target = dir / "secret.json";
    atomic_write_file_with_permissions(target, "one", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(target), 0600u);

    ::chmod(target.c_str(), 0644);
    atomic_write_file_with_permissions(target, "two", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), "two");
}

TEST(AtomicWriteFile, ConcurrentWritersAndReadersNeverSeeATornFile) {
    TempDir dir;
    const auto target = dir / "shared.json";
    constexpr std::size_t kSize = 256 * 1024;
    atomic_write_file(target, std::string(kSize, 'a'));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 6; ++writer) {
        writers.emplace_back([&, writer] {
            const std::string content(kSize, static_cast<char>('b' + writer));
            for (int round = 0; round < 15; ++round) {
                try {
                    atomic_write_file(target, content);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            const std::string seen = read_file(target);
            if (seen.size() != kSize || seen.find_first_not_of(seen.front()) != std::string::npos) ++failures;
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    const std::string last = read_file(target);
    ASSERT_EQ(last.size(), kSize);
    EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
}

TEST(AtomicInstallFile, MovesTheWrittenFileOverTheTarget) {
    TempDir dir;
    testing::write_file(dir / "guide.xml", "old");
    testing::write_file(dir / "guide.xml.incoming", "new guide");

    atomic_install_file(dir / "guide.xml.incoming", dir / "guide.xml");

    EXPECT_EQ(read_file(dir / "guide.xml"), "new guide");
    EXPECT_FALSE(fs::exists(dir / "guide.xml.incoming"));
    EXPECT_THROW(atomic_install_file(dir / "missing", dir / "guide.xml"), std::system_error);
    EXPECT_EQ(read_file(dir / "guide.xml"), "new guide");
}

TEST(ReadFile, MissingFilesAndErrors) {
    TempDir dir;
    const std::string binary("a\0b\xff\n", 5);
    testing::write_file(dir / "binary", binary);

    EXPECT_EQ(read_file_if_exists(dir / "binary"), binary);
    EXPECT_EQ(read_file(dir / "binary"), binary);
    EXPECT_EQ(read_file_if_exists(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_file_if_exists(dir / "missing-dir" / "file"), std::nullopt);
    EXPECT_EQ(read_file_if_exists(dir / "binary" / "file"), std::nullopt);
    EXPECT_THROW(read_file(dir / "missing"), std::system_error);
    EXPECT_THROW(read_file_if_exists(dir.path()), std::system_error);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
}

TEST(ReadFile, ReadsFilesLargerThanOneBuffer) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + '\n';
    testing::write_file(dir / "big", big);
    EXPECT_EQ(read_file(dir / "big"), big);
}

class CopyKeepingMetadata : public ::testing::TestWithParam<mode_t> {};

TEST_P(CopyKeepingMetadata, KeepsBytesTimesAndMode) {
    TempDir dir;
    const auto from = dir / "jellyfin.json";
    const auto to = dir / "backups-jellyfin.json";
    const std::string content = "{\"api_key\": \"secret\"}" + std::string(200000, ' ');
    testing::write_file(from, content);
    testing::write_file(to, "an older, different copy");
    ::chmod(to.c_str(), 0644);
    const timespec times[2] = {{1000000000, 111}, {1234567890, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(from.c_str(), GetParam()), 0);

    copy_file_keeping_metadata(from, to);

    // Inspected before reading, which may move the access time.
    struct stat info {};
    ASSERT_EQ(::stat(to.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam());
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(info.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(to), content);
    EXPECT_FALSE(fs::exists(dir / "backups-jellyfin.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyKeepingMetadata, ::testing::Values(0600, 0640, 0644, 0400),
                         [](const auto& test_case) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%04o",
                                           static_cast<unsigned>(test_case.param));
                             return std::string(name);
                         });

TEST(CopyKeepingMetadataErrors, MissingSourceThrowsAndLeavesTheTarget) {
    TempDir dir;
    testing::write_file(dir / "to", "kept");
    EXPECT_THROW(copy_file_keeping_metadata(dir / "missing", dir / "to"), std::system_error);
    EXPECT_THROW(copy_file_keeping_metadata(dir.path(), dir / "to"), std::system_error);
    EXPECT_EQ(read_file(dir / "to"), "kept");
}

TEST(CopyFileToNewName, TakesTheFirstFreeNameWithBytesTimesAndMode) {
    TempDir dir;
    const auto from = dir / "jellyfin.json";
    testing::write_file(from, "{\"api_key\": \"secret\"}");
    const timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(from.c_str(), 0600), 0);
    fs::create_directories(dir / "backups");
    testing::write_file(dir / "backups" / "copy-1", "taken");
    testing::write_file(dir / "backups" / "copy-2", "taken");
    std::vector<int> asked;

    const auto copy = copy_file_to_new_name(from, dir / "backups", [&](int attempt) {
        asked.push_back(attempt);
        return "copy-" + std::to_string(attempt + 1);
    });

    EXPECT_EQ(copy, dir / "backups" / "copy-3");
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(read_file(copy), "{\"api_key\": \"secret\"}");
    EXPECT_EQ(read_file(dir / "backups" / "copy-1"), "taken");
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
    // Nothing but the three named files: the companion was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "backups"), fs::directory_iterator()), 3);
}

TEST(CopyFileToNewName, FailuresLeaveNoFileBehind) {
    TempDir dir;
    auto name = [](int attempt) { return "copy-" + std::to_string(attempt); };
    fs::create_directories(dir / "backups");
    EXPECT_THROW(copy_file_to_new_name(dir / "missing", dir / "backups", name), std::system_error);
    EXPECT_THROW(copy_file_to_new_name(dir.path(), dir / "backups", name), std::system_error);
    testing::write_file(dir / "live", "x");
    EXPECT_THROW(copy_file_to_new_name(dir / "live", dir / "no-such-dir", name), std::system_error);
    EXPECT_TRUE(fs::is_empty(dir / "backups"));
}

TEST(FileModificationTime, FarTimeStampsClampInsteadOfWrapping) {
    TempDir dir;
    const auto path = dir / "file";
    testing::write_file(path, "x");
    struct Case {
        time_t stamp;
        SystemTime expected;
    };
    const Case cases[] = {
        {1234567890, SystemTime{std::chrono::seconds{1234567890}} + std::chrono::nanoseconds{5}},
        {13569465600, SystemTime{kLatestReadableTime}},   // 2400-01-01
        {-631152000, SystemTime{kEarliestReadableTime}},  // 1950-01-01
    };
    for (const auto& test_case : cases) {
        const timespec times[2] = {{test_case.stamp, 5}, {test_case.stamp, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(file_modification_time(path), test_case.expected) << test_case.stamp;
    }
}

TEST(AppendToFile, CreatesAndAppends) {
    TempDir dir;
    const auto log = dir / "startup.log";
    EXPECT_TRUE(append_to_file(log, "first\n"));
    EXPECT_TRUE(append_to_file(log, "second\n"));
    EXPECT_EQ(read_file(log), "first\nsecond\n");
    EXPECT_FALSE(append_to_file(dir / "missing-dir" / "x.log", "lost\n"));
    EXPECT_FALSE(append_to_file(dir.path(), "a directory\n"));
}

TEST(AppendToFile, ConcurrentRecordsStayWhole) {
    TempDir dir;
    const auto log = dir / "errors.log";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string line = "thread " + std::to_string(t) + " " + std::string(100, 'a' + t) + "\n";
            for (int i = 0; i < kLines; ++i) append_to_file(log, line);
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(read_file(log));
    std::vector<int> counts(kThreads, 0);
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        ++total;
        const int t = line[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(100, 'a' + t));
        ++counts[t];
    }
    EXPECT_EQ(total, kThreads * kLines);
    for (const int count : counts) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace halvorn::util
