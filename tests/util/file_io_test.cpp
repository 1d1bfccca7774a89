/*
 * Exercises the descriptor-level file functions on real files in a fresh temporary directory for
 * each test: opening, positioned and appending writes, status, times, locks, renames, links and
 * file URLs. Results are read back through a second route where possible, such as the test helpers
 * or another descriptor, so that an error in one function is not hidden by its counterpart. The
 * functions report failure through their return value and errno, which is why errno is cleared
 * before the calls whose error code is compared.
 */
#include "util/file_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "test_common.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;

// Reads from the offset to the end in pieces of up to 256 bytes, passing each position explicitly.
// Zero means the end of the file; a negative result is recorded as a test failure, and the bytes
// read so far are still returned.
std::string read_from(int descriptor, std::uint64_t offset = 0) {
    std::string bytes;
    char buffer[256];
    for (;;) {
        const long long got = read_at(descriptor, buffer, sizeof buffer, offset);
        if (got <= 0) {
            EXPECT_EQ(got, 0) << "errno " << errno;
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
}

// The order is whatever the directory iteration gives, so a comparison with a list is reliable
// only for a directory with at most one entry.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(path_to_utf8(entry.path().filename()));
    return names;
}

TEST(FileIo, NamesAreUtf8BothWays) {
    TempDir dir;
    // The literal is split after \xAD because a hex escape takes in all hex digits that follow,
    // and "de" would become part of it. The name mixes characters of two, three and four UTF-8
    // bytes.
    const std::string name =
        "Gu\xC3\xAD"
        "de \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xBA.xml";
    const fs::path path = dir.path() / path_from_utf8(name);
    EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);

    // The name does not exist yet, which kCreateNew requires; the table in the next test shows it
    // failing with EEXIST otherwise.
    const FileDescriptor written(open_for_writing(path, WriteOpen::kCreateNew));
    ASSERT_TRUE(written.valid()) << "errno " << errno;
    ASSERT_TRUE(write_all(written.get(), "<tv/>"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(testing::read_file(path), "<tv/>");
}

TEST(FileIo, FailuresSetErrno) {
    TempDir dir;
    const fs::path existing = dir / "existing";
    testing::write_file(existing, "x");
    const fs::path missing = dir / "missing";
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; both paths come
        // in as arguments. It returns true when the call failed, and errno must then still hold
        // that call's error.
        bool (*fails)(const fs::path& existing, const fs::path& missing);
        int error;
    };
    const Case cases[] = {
        {"open a missing file", [](const fs::path&, const fs::path& m) { return open_for_reading(m) < 0; },
         ENOENT},
        {"open in a missing directory",
         [](const fs::path&, const fs::path& m) {
             return open_for_writing(m / "x", WriteOpen::kTruncate) < 0;
         },
         ENOENT},
        {"create a name that exists",
         [](const fs::path& e, const fs::path&) { return open_for_writing(e, WriteOpen::kCreateNew) < 0; },
         EEXIST},
        {"remove a missing file", [](const fs::path&, const fs::path& m) { return !remove_file(m); }, ENOENT},
        {"rename a missing file",
         [](const fs::path& e, const fs::path& m) { return !rename_replacing(m, e); }, ENOENT},
        {"rename onto a name that exists",
         [](const fs::path& e, const fs::path& m) {
             // The source has to exist here, or the call would fail with ENOENT instead of EEXIST.
             // It is removed again because a later case relies on the name being missing. The
             // error is saved first and put back last, since the removal may change errno.
             testing::write_file(m, "y");
             const bool failed = !rename_no_replace(m, e);
             const int error = errno;
             remove_file(m);
             errno = error;
             return failed;
         },
         EEXIST},
        {"link to a name that exists",
         [](const fs::path& e, const fs::path&) { return !make_hard_link(e, e); }, EEXIST},
        {"status of a missing file", [](const fs::path&, const fs::path& m) { return !file_status(m); },
         ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case left, so that a function that fails without setting errno
        // cannot pass on an old value.
        errno = 0;
        ASSERT_TRUE(c.fails(existing, missing));
        EXPECT_EQ(errno, c.error);
    }
    // Several cases aim a create, a rename or a link at this file; none of the failed calls may
    // have touched it.
    EXPECT_EQ(testing::read_file(existing), "x");
}

TEST(FileIo, WriteModesAndPositions) {
    TempDir dir;
    const fs::path path = dir / "file";
    testing::write_file(path, "0123456789");

    {
        const FileDescriptor both(open_for_writing(path, WriteOpen::kReadWrite));
        ASSERT_TRUE(both.valid());
        // Two bytes at offset 4 turn "0123456789" into "0123ab6789". Reading from offset 3 then
        // gives "3ab6789", and cutting to 6 bytes leaves "0123ab".
        EXPECT_EQ(write_at(both.get(), "ab", 2, 4), 2);
        EXPECT_EQ(read_from(both.get(), 3), "3ab6789");
        ASSERT_TRUE(truncate_file(both.get(), 6));
        EXPECT_EQ(file_status(both.get())->size, 6U);
    }
    EXPECT_EQ(testing::read_file(path), "0123ab");

    // Appends land at the end even after another descriptor moved it.
    const FileDescriptor first(open_for_writing(path, WriteOpen::kAppend));
    const FileDescriptor second(open_for_writing(path, WriteOpen::kAppend));
    ASSERT_TRUE(first.valid() && second.valid());
    ASSERT_TRUE(write_all(first.get(), "[one]"));
    ASSERT_TRUE(write_all(second.get(), "[two]"));
    ASSERT_TRUE(write_all(first.get(), "[three]"));
    EXPECT_EQ(testing::read_file(path), "0123ab[one][two][three]");

    // Opening is what empties the file, so the three bytes written next are its whole content,
    // although two appending descriptors are still open on it.
    const FileDescriptor truncated(open_for_writing(path, WriteOpen::kTruncate));
    ASSERT_TRUE(truncated.valid());
    ASSERT_TRUE(write_all(truncated.get(), "new"));
    ASSERT_TRUE(sync_file(truncated.get()));
    ASSERT_TRUE(sync_file_data(truncated.get()));
    EXPECT_EQ(testing::read_file(path), "new");
}

TEST(FileIo, StatusOfFilesAndDirectories) {
    TempDir dir;
    const fs::path path = dir / "file";
    testing::write_file(path, "12345");
    // The margin of a minute on either side allows for file times that are coarser than the system
    // clock or slightly behind it.
    const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);

    const auto file = file_status(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->regular);
    EXPECT_FALSE(file->directory);
    EXPECT_EQ(file->size, 5U);
    EXPECT_GT(file->modified, before);
    EXPECT_LT(file->modified, std::chrono::system_clock::now() + std::chrono::minutes(1));

    const FileDescriptor open(open_for_reading(path));
    ASSERT_TRUE(open.valid());
    // Asking by descriptor must give the same identity and times as asking by path, since callers
    // may compare one with the other.
    const auto same = file_status(open.get());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->size, 5U);
    EXPECT_EQ(same->modified, file->modified);
    EXPECT_EQ(same->device, file->device);
    EXPECT_EQ(same->file_id, file->file_id);
    EXPECT_NE(same->file_id, 0U);
    EXPECT_EQ(same->changed_ns(), file->changed_ns());
    EXPECT_EQ(same->modified_ns(), file->modified_ns());

    const auto directory = file_status(dir.path());
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->directory);
    EXPECT_FALSE(directory->regular);
}

// What the caches of parsed files compare: a replacement by rename is another file even when it
// keeps the size and modification time; an edit in place is the same file with a new size or time.
TEST(FileIo, StatusTellsAReplacementFromAnEditInPlace) {
    struct Case {
        const char* what;
        bool replaced;
    };
    for (const Case c : {Case{"replaced by rename", true}, Case{"edited in place", false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir / "channels.m3u";
        testing::write_file(path, "#EXTM3U\none\n");
        // Moves the file an hour into the past, so that the later append gets a clearly newer time
        // even where file times advance in coarse steps.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto before = file_status(path);
        ASSERT_TRUE(before);
        if (c.replaced) {
            const fs::path replacement = dir / "channels.m3u.new";
            // "one" and "two" have the same length, so the size cannot tell the replacement from
            // the original.
            testing::write_file(replacement, "#EXTM3U\ntwo\n");
            {
                // The same times to the 100 ns (a copy through std::filesystem may keep whole seconds).
                const FileDescriptor file(open_for_writing(replacement, WriteOpen::kReadWrite));
                ASSERT_TRUE(file.valid());
                ASSERT_TRUE(set_file_times(file.get(), *before));
            }
            // The inner block has ended by now, so the replacement is no longer open for writing.
            // The rename keeps the size and times just set, and only the file identity differs.
            fs::rename(replacement, path);
        } else {
            const FileDescriptor file(open_for_writing(path, WriteOpen::kAppend));
            ASSERT_TRUE(file.valid());
            ASSERT_TRUE(write_all(file.get(), "c=d\n"));
        }
        const auto after = file_status(path);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->device, before->device);
        if (c.replaced) {
            EXPECT_NE(after->file_id, before->file_id);
            EXPECT_EQ(after->size, before->size);
            EXPECT_EQ(after->modified_ns(), before->modified_ns());
        } else {
            EXPECT_EQ(after->file_id, before->file_id);
            // "c=d" and its newline are the 4 added bytes.
            EXPECT_EQ(after->size, before->size + 4);
            EXPECT_GT(after->modified_ns(), before->modified_ns());
            // Equality is allowed here: setting the old modification time above was itself a
            // recent change, and the append may fall within the same clock step.
            EXPECT_GE(after->changed_ns(), before->changed_ns());
        }
    }
}

TEST(FileIo, FileTimesSetOnAnOpenFileReadBackExactly) {
    TempDir dir;
    const fs::path path = dir / "generated-guide.xml.gz";
    testing::write_file(path, "gz");
    const FileDescriptor file(open_for_writing(path, WriteOpen::kReadWrite));
    ASSERT_TRUE(file.valid());
    // Whole 100 ns steps with a sub-second part, so a time cut to seconds or microseconds shows.
    FileStatus times;
    times.accessed_unix_seconds = 1'700'000'000;
    times.accessed_nanoseconds = 123'456'700;
    times.modified_unix_seconds = 1'600'000'000;
    times.modified_nanoseconds = 987'654'300;
    ASSERT_TRUE(set_file_times(file.get(), times));

    const auto status = file_status(path);
    ASSERT_TRUE(status);
    // Seconds and nanoseconds join into one count: 1,600,000,000 * 10^9 + 987,654,300.
    EXPECT_EQ(status->modified_ns(), 1'600'000'000'987'654'300LL);
    EXPECT_EQ(status->accessed_unix_seconds, 1'700'000'000);
    EXPECT_EQ(status->accessed_nanoseconds, 123'456'700U);
    // An invalid descriptor is reported through the return value by both functions, not by an
    // exception.
    EXPECT_FALSE(set_file_times(-1, times));
    EXPECT_FALSE(file_status(-1));
}

TEST(FileIo, FileAddressesNameLocalPaths) {
    struct Case {
        std::string_view url;
        std::string_view path;
    };
    // The scheme matches in either case, and an empty host and localhost both mean this machine;
    // another host gives an empty path. The query and fragment are cut off before percent signs
    // are decoded: "?refresh=1#top" goes, while %23 and %3F become "#" and "?" within the name. In
    // "%zz%41" the first percent sign stays and decoding goes on behind it, giving "%zzA". On
    // Windows the slash before a drive letter is dropped.
    const Case cases[] = {
        {"file:///srv/guides/epg.xml", "/srv/guides/epg.xml"},
        {"FILE:/srv/guides/epg.xml", "/srv/guides/epg.xml"},
        {"file://localhost/srv/guides/epg.xml", "/srv/guides/epg.xml"},
        {"file://nas", ""},
        {"file:///srv/My%20Guides/%C3%A9pg.xml", "/srv/My Guides/\xC3\xA9pg.xml"},
        {"file:///srv/epg.xml?refresh=1#top", "/srv/epg.xml"},
        {"file:///srv/%23hash%3Fquery.xml", "/srv/#hash?query.xml"},
        // A percent sign without two hex digits after it is a character of the name.
        {"file:///srv/100%/a%2", "/srv/100%/a%2"},
        {"file:///srv/%zz%41", "/srv/%zzA"},
#ifdef _WIN32
        {"file:///C:/guides/epg.xml", "C:/guides/epg.xml"},
        {"file://localhost/d:/My%20Guides/epg.xml", "d:/My Guides/epg.xml"},
#else
        {"file:///C:/guides/epg.xml", "/C:/guides/epg.xml"},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_to_utf8(file_url_path(c.url)), c.path) << c.url;
    }
}

// Locks exclude other lockers only: the locked bytes stay readable, which a build relies on when
// it reads its own locked output again.
TEST(FileIo, LocksExcludeOtherLockersAndLeaveTheDataReadable) {
    TempDir dir;
    const fs::path path = dir / "build.tmp";
    testing::write_file(path, "locked bytes");
    const FileDescriptor holder(open_for_writing(path, WriteOpen::kReadWrite));
    const FileDescriptor other(open_for_reading(path));
    ASSERT_TRUE(holder.valid() && other.valid());

    // The second argument asks for an exclusive lock when true and a shared one when false. With
    // false as the third, a refused lock returns at once with EWOULDBLOCK.
    ASSERT_TRUE(lock_file(holder.get(), true, false));
    errno = 0;
    EXPECT_FALSE(lock_file(other.get(), true, false));
    EXPECT_EQ(errno, EWOULDBLOCK);
    // An exclusive lock keeps out shared ones too, not just other exclusive ones.
    EXPECT_FALSE(lock_file(other.get(), false, false));
    EXPECT_EQ(read_from(other.get()), "locked bytes");
    EXPECT_EQ(testing::read_file(path), "locked bytes");

    ASSERT_TRUE(unlock_file(holder.get()));
    // This descriptor was opened for reading only, which is enough for a shared lock.
    ASSERT_TRUE(lock_file(other.get(), false, false));
    ASSERT_TRUE(lock_file(holder.get(), false, true));  // shared locks go together
    ASSERT_TRUE(unlock_file(other.get()));
}

// Removing and replacing names while descriptors hold the files, which Windows refuses unless the
// files were opened to share deletion.
TEST(FileIo, NamesChangeWhileTheFilesAreOpen) {
    TempDir dir;
    const fs::path target = dir / "guide.xml";
    const fs::path next = dir / "guide.xml.next";
    testing::write_file(target, "old");
    testing::write_file(next, "new");
    // Both descriptors are opened before any name changes, so they go on naming the files and not
    // the paths.
    const FileDescriptor reading_old(open_for_reading(target));
    const FileDescriptor reading_new(open_for_reading(next));
    ASSERT_TRUE(reading_old.valid() && reading_new.valid());

    ASSERT_TRUE(rename_replacing(next, target)) << "errno " << errno;
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(read_from(reading_old.get()), "old");
    EXPECT_EQ(read_from(reading_new.get()), "new");

    // The second name keeps the file alive when the first is removed, so its content can still be
    // checked by path as well as through the descriptor.
    ASSERT_TRUE(make_hard_link(target, dir / "second"));
    ASSERT_TRUE(remove_file(target)) << "errno " << errno;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(testing::read_file(dir / "second"), "new");
    EXPECT_EQ(read_from(reading_new.get()), "new");
    // The name is free again at once.
    testing::write_file(target, "again");
    EXPECT_EQ(testing::read_file(target), "again");
}

TEST(FileIo, AnonymousFilesLeaveNoName) {
    TempDir dir;
    {
        const FileDescriptor anonymous(open_anonymous_file(dir.path()));
        ASSERT_TRUE(anonymous.valid()) << "errno " << errno;
        ASSERT_TRUE(write_all(anonymous.get(), "spooled"));
        EXPECT_EQ(read_from(anonymous.get()), "spooled");
    }
    // The descriptor has gone with the block, and nothing may remain in the directory that held
    // its data.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    errno = 0;
    // The result is a raw descriptor, negative on failure, with errno telling why.
    EXPECT_LT(open_anonymous_file(dir / "missing"), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace halvorn::util
