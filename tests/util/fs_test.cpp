/*
 * Tests the whole-file operations: atomic replacement and installation, reading, copying with
 * metadata, modification times and appending. An atomic write goes to a companion file beside the
 * target, which is then renamed over it; many tests therefore check both the target's content and
 * that no companion stays behind. Helpers set and read modes and times directly through the
 * system, so that a copy is judged independently of the code under test. Thread tests use content
 * whose damage is visible from the bytes alone.
 */
#include "util/fs.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// Permission bits as the system reports them (Windows: 0444 read-only, 0666 otherwise).
unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask) & 07777;
}

// The permission bits a file given `mode` shows: Windows keeps only whether it may be written.
unsigned shown_mode(unsigned mode) {
#ifdef _WIN32
    // Only the owner's write bit counts: 0600 shows as 0666 and 0400 as 0444.
    return (mode & 0200) != 0 ? 0666 : 0444;
#else
    return mode;
#endif
}

void set_mode(const fs::path& path, unsigned mode) {
    // Replacing, as opposed to adding, also clears bits: 0600 on a file with 0644 takes away the
    // read access of group and others.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// A file time as stored: seconds since 1970 and the nanoseconds within (Windows keeps 100 ns steps).
struct Stamp {
    // Comparison takes in both fields, so a time cut to whole seconds is not equal to the one that
    // was set.
    long long seconds;
    long nanoseconds;
    bool operator==(const Stamp&) const = default;
};

// GoogleTest uses this operator to print both stamps when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Stamp& stamp) {
    return out << stamp.seconds << "s+" << stamp.nanoseconds << "ns";
}

#ifdef _WIN32
FILETIME to_filetime(Stamp stamp) {
    // A FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970. The
    // shift comes before the conversion to unsigned, so the 1950 stamp of -631152000 becomes a
    // positive 11013321600 seconds. Nanoseconds below a full step are dropped: 500 ns is 5 steps.
    const auto ticks = static_cast<unsigned long long>((stamp.seconds + 11644473600LL) * 10'000'000LL +
                                                       stamp.nanoseconds / 100);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The inverse of to_filetime: the two halves are joined, the distance to 1970 is taken off, and
// the rest is split into seconds and nanoseconds in steps of 100.
Stamp to_stamp(FILETIME at) {
    const long long ticks =
        static_cast<long long>((static_cast<unsigned long long>(at.dwHighDateTime) << 32) |
                               at.dwLowDateTime) -
        11644473600LL * 10'000'000LL;
    return Stamp{ticks / 10'000'000, static_cast<long>(ticks % 10'000'000) * 100};
}

// Both times of `path`; an independent handle, not util's.
void set_times(const fs::path& path, Stamp accessed, Stamp modified) {
    // Asks only for the right to change attributes, and the backup flag lets the call open
    // directories as well as files.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    const FILETIME access = to_filetime(accessed);
    const FILETIME write = to_filetime(modified);
    // The null pointer leaves the creation time as it is.
    EXPECT_NE(SetFileTime(file, nullptr, &access, &write), 0);
    CloseHandle(file);
}

std::pair<Stamp, Stamp> times_of(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_NE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data), 0) << path;
    return {to_stamp(data.ftLastAccessTime), to_stamp(data.ftLastWriteTime)};
}
#else
// The first entry is the access time and the second the modification time, as utimensat expects.
// The assertion ends only this helper, so the calling test goes on after a failure.
void set_times(const fs::path& path, Stamp accessed, Stamp modified) {
    const timespec times[2] = {{static_cast<time_t>(accessed.seconds), accessed.nanoseconds},
                               {static_cast<time_t>(modified.seconds), modified.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The pair holds the access time first and the modification time second, in the order in which
// set_times takes them.
std::pair<Stamp, Stamp> times_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {Stamp{info.st_atim.tv_sec, info.st_atim.tv_nsec},
            Stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
}
#endif

TEST(AtomicWriteFile, ReplacesContentAndLeavesNoCompanion) {
    TempDir dir;
    const auto target = dir / "settings.json";
    // The old content is longer than the new, so writing over it in place without cutting it would
    // leave a visible tail.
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
    // The directory at the other suffix is still there, so success here shows that the companion
    // name comes from the argument.
    EXPECT_NO_THROW(atomic_write_file(target, "x", ".tmp"));
    EXPECT_EQ(read_file(target), "x");
}

// What is at `path`, so that a failed write can be shown to have changed nothing.
std::string describe(const fs::path& path) {
    // Directories are sorted out first because read_file throws on them. A path below something
    // that is not a directory counts as missing.
    if (fs::is_directory(path)) return "directory";
    if (!fs::exists(path)) return "missing";
    return "file: " + read_file(path);
}

// The arrangement runs on an existing, empty data directory and may replace or delete that
// directory itself.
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
    // Taken after the arrangement, so it records the state that the failing write must preserve,
    // which may also be "missing" or "directory".
    const std::string before = describe(target);

    EXPECT_THROW(atomic_write_file(target, "replacement"), std::system_error);

    EXPECT_EQ(describe(target), before);
    // Asks for a regular file and not just for existence, because in the CompanionNameIsTaken case
    // a directory holds this name and rightly stays.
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
                             // The child makes the directory non-empty, so it cannot be replaced
                             // by a file or removed as an empty directory.
                             fs::create_directories(data / "file.json.tmp" / "child");
                         }},
        FailingWriteCase{"DirectoryIsMissing", [](const fs::path& data) { fs::remove_all(data); }},
        FailingWriteCase{"DirectoryIsAFile",
                         [](const fs::path& data) {
                             // With a file in place of the directory, the target's parent exists
                             // but cannot hold entries.
                             fs::remove_all(data);
                             testing::write_file(data, "not a directory");
                         }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

#ifndef _WIN32
TEST(AtomicWriteFile, FailsWithoutWritePermissionAndKeepsTheOldFile) {
    // Root could write in spite of the mode set below, and the expected exception would not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    const auto target = dir / "file.json";
    testing::write_file(target, "old");
    // Without the write bit, files in the directory can still be opened but no companion can be
    // created and no name replaced.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(atomic_write_file(target, "new"), std::system_error);
    // Gives back write access, without which the directory's entries could not be deleted at the
    // end. The check before it is an EXPECT, so this line is reached even if the write did not
    // throw.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(target), "old");
}
#endif

TEST(AtomicWriteFile, OverwritesALeftoverCompanion) {
    TempDir dir;
    const auto target = dir / "app-config.json";
    testing::write_file(target, "{}");
    // The leftover is 10000 bytes and the new content 8, so reusing it without truncation would
    // carry the rest into the target.
    testing::write_file(dir / "app-config.json.tmp", std::string(10000, 'x'));

    atomic_write_file(target, "{\"a\": 1}");

    EXPECT_EQ(read_file(target), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(dir / "app-config.json.tmp"));
}

#ifndef _WIN32
// Windows gives symbolic links only to administrators and developer mode.
TEST(AtomicWriteFile, LeftoverCompanionLinkDoesNotRedirectTheWrite) {
    TempDir dir;
    const auto outside = dir / "outside.txt";
    testing::write_file(outside, "must stay");
    // A write that followed this link would change outside.txt, and renaming the link would make
    // the target a link; the checks below cover both.
    fs::create_symlink(outside, dir / "file.txt.tmp");

    atomic_write_file(dir / "file.txt", "content");

    EXPECT_EQ(read_file(outside), "must stay");
    EXPECT_EQ(read_file(dir / "file.txt"), "content");
    EXPECT_FALSE(fs::is_symlink(dir / "file.txt"));
}
#endif

TEST(AtomicWriteFile, KeepsPermissionBitsOfTheReplacedFile) {
    TempDir dir;
    const auto target = dir / "jellyfin.json";
    // The 0400 round shows that a read-only target can be replaced and that its successor is
    // read-only again.
    for (const unsigned mode : {0600U, 0400U}) {
        SCOPED_TRACE(mode);
        testing::write_file(target, "old");
        set_mode(target, mode);

        atomic_write_file(target, "new");

        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), shown_mode(mode));
        // Makes the file writable again, so that the next round can rewrite it and Windows, which
        // refuses to delete read-only files, can remove it after the last.
        set_mode(target, 0600);
    }
}

TEST(AtomicWriteFile, ExplicitPermissionsApplyToNewAndExistingFiles) {
    TempDir dir;
    const auto target = dir / "secret.json";
    atomic_write_file_with_permissions(target, "one", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(target), shown_mode(0600));

    // Widens the mode to tell the two functions apart: atomic_write_file would keep 0644 from the
    // replaced file, while here the given permissions win.
    set_mode(target, 0644);
    atomic_write_file_with_permissions(target, "two", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(target), shown_mode(0600));
    EXPECT_EQ(read_file(target), "two");
    // The result may not be written by its owner, yet it must hold the full content, so the
    // restriction must not get in the way of the write itself.
    atomic_write_file_with_permissions(target, "three", fs::perms::owner_read);
    EXPECT_EQ(mode_of(target), shown_mode(0400));
    EXPECT_EQ(read_file(target), "three");
    set_mode(target, 0600);
}

TEST(AtomicWriteFile, ConcurrentWritersAndReadersNeverSeeATornFile) {
    TempDir dir;
    const auto target = dir / "shared.json";
    // Each version is this long and consists of one repeated letter, so a mix of two versions or a
    // short file can be recognised without knowing which writer was last.
    constexpr std::size_t kSize = 256 * 1024;
    // The target has to exist before the reader starts, because read_file throws for a missing
    // file.
    atomic_write_file(target, std::string(kSize, 'a'));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 6; ++writer) {
        writers.emplace_back([&, writer] {
            // Writers 0 to 5 use "b" to "g", and the initial content uses "a", so no two versions
            // look alike.
            const std::string content(kSize, static_cast<char>('b' + writer));
            for (int round = 0; round < 15; ++round) {
                // An exception that left the thread function would end the whole process, so it is
                // counted instead. The counter is atomic because the writers and the reader all
                // add to it.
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
#ifdef _WIN32
            // Where the system cannot replace a file that is open (Wine, FAT volumes), the old one
            // moves aside first and the name is free for a moment; a torn file is still a failure.
            const std::optional<std::string> read = read_file_if_exists(target);
            if (!read) continue;
            const std::string& seen = *read;
#else
            const std::string seen = read_file(target);
#endif
            // A whole version has the full size and no byte that differs from its first. The size
            // is compared first, so front() is not called on an empty string.
            if (seen.size() != kSize || seen.find_first_not_of(seen.front()) != std::string::npos) ++failures;
        }
    });
    // The writers finish before the flag is set, so the reader keeps checking for as long as
    // replacements are going on.
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    const std::string last = read_file(target);
    ASSERT_EQ(last.size(), kSize);
    EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
}

// Serving a guide while it is rebuilt: a reader that opened the old file keeps reading it whole,
// and the next open sees the new one.
TEST(AtomicWriteFile, ReplacesAFileThatAReaderHoldsOpen) {
    TempDir dir;
    const auto target = dir / "guide.xml";
    atomic_write_file(target, "old guide");
    FileDescriptor reader(open_for_reading(target));
    ASSERT_TRUE(reader.valid());

    // The new text is longer than the old, so a change made in place would let the reader get more
    // than the 9 bytes of "old guide". The install that follows replaces the file a second time
    // under the same open reader.
    atomic_write_file(target, "new guide, longer");
    testing::write_file(dir / "guide.xml.incoming", "installed guide");
    atomic_install_file(dir / "guide.xml.incoming", target);

    // The zeros end the text: 9 bytes are read into 64, and the string made from the buffer stops
    // at the tenth.
    char buffer[64] = {};
    EXPECT_EQ(read_at(reader.get(), buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(std::string(buffer), "old guide");
    EXPECT_EQ(testing::read_file(target), "installed guide");
    // The replaced files are gone once their last reader closed them.
    reader.reset();
    // One entry means that only guide.xml is left: the incoming file was renamed, and the replaced
    // ones kept no name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicInstallFile, MovesTheWrittenFileOverTheTarget) {
    TempDir dir;
    testing::write_file(dir / "guide.xml", "old");
    testing::write_file(dir / "guide.xml.incoming", "new guide");

    atomic_install_file(dir / "guide.xml.incoming", dir / "guide.xml");

    EXPECT_EQ(read_file(dir / "guide.xml"), "new guide");
    EXPECT_FALSE(fs::exists(dir / "guide.xml.incoming"));
    // A missing source must fail before the target is touched, which the next line confirms.
    EXPECT_THROW(atomic_install_file(dir / "missing", dir / "guide.xml"), std::system_error);
    EXPECT_EQ(read_file(dir / "guide.xml"), "new guide");
}

TEST(ReadFile, MissingFilesAndErrors) {
    TempDir dir;
    // Five bytes including a zero, a byte that is not valid UTF-8 and a newline, so text handling
    // at any point would alter them.
    const std::string binary("a\0b\xff\n", 5);
    testing::write_file(dir / "binary", binary);

    EXPECT_EQ(read_file_if_exists(dir / "binary"), binary);
    EXPECT_EQ(read_file(dir / "binary"), binary);
    // A missing name, a missing parent and a parent that is a file all count as absent and give no
    // value. A directory does exist, so it is an error even for this function.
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
    // This makes 588,890 bytes: 488,890 digits and 100,000 newlines. No two lines are equal, so a
    // block that is lost, repeated or out of place changes the result.
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + '\n';
    testing::write_file(dir / "big", big);
    EXPECT_EQ(read_file(dir / "big"), big);
}

class CopyKeepingMetadata : public ::testing::TestWithParam<unsigned> {};

TEST_P(CopyKeepingMetadata, KeepsBytesTimesAndMode) {
    TempDir dir;
    const auto from = dir / "jellyfin.json";
    const auto to = dir / "backups-jellyfin.json";
    const std::string content = "{\"api_key\": \"secret\"}" + std::string(200000, ' ');
    testing::write_file(from, content);
    testing::write_file(to, "an older, different copy");
    // The target starts with a mode of its own, so the check shows that the mode comes from the
    // source and not from the file being replaced.
    set_mode(to, 0644);
    // The mode first: Wine moves the access time when it changes it.
    set_mode(from, GetParam());
    // Both times lie far in the past and have fractions in whole 100 ns steps, which Windows can
    // store. A copy that kept the current time or cut the fraction would differ in the
    // modification time.
    set_times(from, {1000000000, 100}, {1234567890, 123456700});

    copy_file_keeping_metadata(from, to);

    // Inspected before reading, which may move the access time.
    const auto [accessed, modified] = times_of(to);
    EXPECT_EQ(mode_of(to), shown_mode(GetParam()));
    EXPECT_EQ(modified, (Stamp{1234567890, 123456700}));
#ifdef _WIN32
    // Wine moves a file's access time when it opens it, before the copy can look at it.
    static_cast<void>(accessed);
#else
    // For the access time only the seconds are compared, while the modification time must match to
    // the nanosecond.
    EXPECT_EQ(accessed.seconds, 1000000000);
#endif
    EXPECT_EQ(read_file(to), content);
    EXPECT_FALSE(fs::exists(dir / "backups-jellyfin.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyKeepingMetadata, ::testing::Values(0600, 0640, 0644, 0400),
                         [](const auto& test_case) {
                             char name[16];
                             // Pads to four octal digits, so 0600 gives "Mode0600", which fits the
                             // buffer with its terminator. Test names have to be unique and made
                             // of letters, digits and underscores.
                             std::snprintf(name, sizeof name, "Mode%04o",
                                           static_cast<unsigned>(test_case.param));
                             return std::string(name);
                         });

TEST(CopyKeepingMetadataErrors, MissingSourceThrowsAndLeavesTheTarget) {
    TempDir dir;
    testing::write_file(dir / "to", "kept");
    EXPECT_THROW(copy_file_keeping_metadata(dir / "missing", dir / "to"), std::system_error);
    // A directory is no valid source either, and the check below covers the target for both
    // failures.
    EXPECT_THROW(copy_file_keeping_metadata(dir.path(), dir / "to"), std::system_error);
    EXPECT_EQ(read_file(dir / "to"), "kept");
}

TEST(CopyFileToNewName, TakesTheFirstFreeNameWithBytesTimesAndMode) {
    TempDir dir;
    const auto from = dir / "jellyfin.json";
    testing::write_file(from, "{\"api_key\": \"secret\"}");
    set_mode(from, 0600);
    set_times(from, {1000000000, 0}, {1234567890, 123456700});
    fs::create_directories(dir / "backups");
    // With the first two names taken, the callback must be asked for attempts 0, 1 and 2, which it
    // turns into copy-1, copy-2 and copy-3.
    testing::write_file(dir / "backups" / "copy-1", "taken");
    testing::write_file(dir / "backups" / "copy-2", "taken");
    std::vector<int> asked;

    const auto copy = copy_file_to_new_name(from, dir / "backups", [&](int attempt) {
        asked.push_back(attempt);
        return "copy-" + std::to_string(attempt + 1);
    });

    EXPECT_EQ(copy, dir / "backups" / "copy-3");
    // The attempts count up from 0 without gaps and stop at the first free name.
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(read_file(copy), "{\"api_key\": \"secret\"}");
    EXPECT_EQ(read_file(dir / "backups" / "copy-1"), "taken");
    EXPECT_EQ(mode_of(copy), shown_mode(0600));
    // Only the modification time is compared here; reading the copy just above may have moved its
    // access time.
    EXPECT_EQ(times_of(copy).second, (Stamp{1234567890, 123456700}));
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
    // The destination directory has to exist already; it is not created on the way.
    EXPECT_THROW(copy_file_to_new_name(dir / "live", dir / "no-such-dir", name), std::system_error);
    // Neither failed copy into this directory may leave a companion or an empty file under the
    // chosen name.
    EXPECT_TRUE(fs::is_empty(dir / "backups"));
}

TEST(FileModificationTime, FarTimeStampsClampInsteadOfWrapping) {
    TempDir dir;
    const auto path = dir / "file";
    testing::write_file(path, "x");
    struct Case {
        long long stamp;
        SystemTime expected;
    };
    // A signed 64-bit count of nanoseconds from 1970 ends in the year 2262, so the 2400 stamp
    // would wrap around. The first row is in range and keeps its 500 ns, while the other two give
    // exactly the limits.
    const Case cases[] = {
        {1234567890, SystemTime{std::chrono::seconds{1234567890}} + std::chrono::nanoseconds{500}},
        {13569465600, SystemTime{kLatestReadableTime}},   // 2400-01-01
        {-631152000, SystemTime{kEarliestReadableTime}},  // 1950-01-01
    };
    for (const auto& test_case : cases) {
        set_times(path, {test_case.stamp, 500}, {test_case.stamp, 500});
        EXPECT_EQ(file_modification_time(path), test_case.expected) << test_case.stamp;
    }
}

TEST(AppendToFile, CreatesAndAppends) {
    TempDir dir;
    const auto log = dir / "startup.log";
    EXPECT_TRUE(append_to_file(log, "first\n"));
    EXPECT_TRUE(append_to_file(log, "second\n"));
    EXPECT_EQ(read_file(log), "first\nsecond\n");
    // Failure is returned, not thrown, and the missing directory is not created.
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
            // Each thread repeats a letter of its own, "a" for 0 up to "h" for 7, so bytes from
            // another record stand out. The line goes out in one call with its newline, because
            // only a single append is expected to stay whole.
            const std::string line = "thread " + std::to_string(t) + " " + std::string(100, 'a' + t) + "\n";
            // The result is not checked here; a lost record shows in the counts below.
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
        // "thread " has 7 characters, so index 7 holds the number. It is read as a single digit,
        // so kThreads must not exceed 10. The range check that follows also protects the index
        // into counts.
        const int t = line[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(100, 'a' + t));
        ++counts[t];
    }
    // The total is 8 * 200 = 1600, and the count for each thread shows that no missing line was
    // made up for by a repeated one.
    EXPECT_EQ(total, kThreads * kLines);
    for (const int count : counts) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace halvorn::util
