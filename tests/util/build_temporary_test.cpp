#include "util/build_temporary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test_common.hpp"
#include "util/fs.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_all(int descriptor, std::string_view bytes) {
    ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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
            old_file = FileDescriptor(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(old_file.valid());
        }
        {
            BuildTemporary temporary(target);
            write_all(temporary.descriptor(), "new guide");
            if (c.synced_by_caller) {
                ASSERT_EQ(::fsync(temporary.descriptor()), 0);
                temporary.install_synced();
            } else {
                temporary.install();
            }
        }
        EXPECT_EQ(read_file(target), "new guide");
        wait_for_background_removals();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"guide.xml"});
        if (old_file.valid()) {
            struct stat info {};
            ASSERT_EQ(::fstat(old_file.get(), &info), 0);
            EXPECT_EQ(info.st_nlink, 0u) << "a link to the replaced file stayed behind";
        }
    }
}

TEST(BuildTemporaryInstall, FailedInstallLeavesTheTargetAndNoLink) {
    TempDir dir;
    const fs::path target = dir / "guide.xml";
    testing::write_file(target, "old guide");
    {
        BuildTemporary temporary(target);
        write_all(temporary.descriptor(), "new guide");
        // The rename cannot happen once the file it renames is gone.
        ASSERT_EQ(::unlink(temporary.path().c_str()), 0);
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

}  // namespace
}  // namespace halvorn::util
