#include "util/build_temporary.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test_common.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(path_to_utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

void write_bytes(int descriptor, std::string_view bytes) {
    ASSERT_EQ(write_some(descriptor, bytes.data(), bytes.size()), static_cast<long long>(bytes.size()));
}

// What a descriptor reads from its start.
std::string read_descriptor(int descriptor) {
    std::string bytes;
    char buffer[4096];
    for (std::uint64_t offset = 0;;) {
        const long long got = read_at(descriptor, buffer, sizeof buffer, offset);
        if (got <= 0) {
            EXPECT_EQ(got, 0) << "read failed, errno " << errno;
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
}

// The replaced file is freed afterwards, off the install, and no link to it stays behind; with no
// file to replace there is nothing to free.
TEST(BuildTemporaryInstall, ReplacesTheTargetAndFreesTheOldFileAfterwards) {
    struct Case {
        const char* name;
        bool synced_by_caller;
        bool existing_target;
    };
    for (const Case& c :
         {Case{"install over a file", false, true}, Case{"install, no file yet", false, false},
          Case{"install_synced over a file", true, true}, Case{"install_synced, no file yet", true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "guide.xml";
        FileDescriptor old_file;
        if (c.existing_target) {
            testing::write_file(target, "old guide");
            old_file = FileDescriptor(open_for_reading(target));
            ASSERT_TRUE(old_file.valid());
        }
        {
            BuildTemporary temporary(target);
            write_bytes(temporary.descriptor(), "new guide");
            if (c.synced_by_caller) {
                ASSERT_TRUE(sync_file(temporary.descriptor()));
                temporary.install_synced();
            } else {
                temporary.install();
            }
        }
        EXPECT_EQ(read_file(target), "new guide");
        wait_for_background_removals();
        if (old_file.valid()) {
            // Readers of the replaced file keep reading it whole, on Windows too.
            EXPECT_EQ(read_descriptor(old_file.get()), "old guide");
#ifdef _WIN32
            // Without POSIX deletion a file open somewhere keeps a name until it is closed.
            old_file.reset();
#else
            struct stat info {};
            ASSERT_EQ(::fstat(old_file.get(), &info), 0);
            EXPECT_EQ(info.st_nlink, 0u) << "a link to the replaced file stayed behind";
#endif
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"guide.xml"});
    }
}

TEST(BuildTemporaryInstall, FailedInstallLeavesTheTargetAndNoLink) {
    TempDir dir;
    const fs::path target = dir / "guide.xml";
    testing::write_file(target, "old guide");
    {
        BuildTemporary temporary(target);
        write_bytes(temporary.descriptor(), "new guide");
        // The rename cannot happen once the file it renames is gone.
        ASSERT_TRUE(remove_file(temporary.path()));
        EXPECT_THROW(temporary.install(), std::system_error);
    }
    wait_for_background_removals();
    EXPECT_EQ(read_file(target), "old guide");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"guide.xml"});
}

// What a killed build leaves goes with the next one: its temporary once it is old enough that no
// build can still be creating it, the link an install kept to the file it replaced at any age.
TEST(RemoveAbandonedTemporaries, TakesRetiredLinksAtAnyAgeAndTemporariesOnlyWhenOld) {
    struct Case {
        const char* name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {"guide.xml.0a1b2c3d4e5f.old.tmp", false, true},  {"guide.xml.0a1b2c3d4e5f.old.tmp", true, true},
        {"guide.xml.0a1b2c3d4e5f.tmp", false, false},     {"guide.xml.0a1b2c3d4e5f.tmp", true, true},
        {"other.xml.0a1b2c3d4e5f.old.tmp", false, false}, {"guide.xml.0a1b2c3d4e5f.old", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.old ? " (old)" : " (young)"));
        TempDir dir;
        const fs::path path = dir / c.name;
        testing::write_file(path, "<tv>");
        if (c.old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(10));
        remove_abandoned_temporaries(dir / "guide.xml");
        EXPECT_EQ(fs::exists(path), !c.removed);
    }
}

// A running build's temporary is locked, and its lock keeps even an old one from being taken; the
// lock leaves the written bytes readable through other descriptors (the build reads its own output
// again to check it).
TEST(RemoveAbandonedTemporaries, LeavesTheFileOfARunningBuild) {
    TempDir dir;
    const fs::path target = dir / "guide.xml";
    BuildTemporary running(target);
    write_bytes(running.descriptor(), "<tv>");
    fs::last_write_time(running.path(), fs::file_time_type::clock::now() - std::chrono::minutes(10));
    const FileDescriptor reader(open_for_reading(running.path()));
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(read_descriptor(reader.get()), "<tv>");

    remove_abandoned_temporaries(target);
    EXPECT_TRUE(fs::exists(running.path()));

    // The same file with no lock on it is a killed build's.
    const fs::path abandoned = dir / "guide.xml.0a1b2c3d4e5f.tmp";
    fs::copy_file(running.path(), abandoned);
    fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    remove_abandoned_temporaries(target);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(running.path()));
}

TEST(BuildTemporary, GoesWhenNotInstalled) {
    TempDir dir;
    fs::path path;
    {
        BuildTemporary temporary(dir / "guide.xml");
        path = temporary.path();
        write_bytes(temporary.descriptor(), "half a guide");
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace halvorn::util
