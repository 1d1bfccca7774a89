#pragma once
// Edits of a file that leave its modification time as it was, for the caches that must see them
// through its other marks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/fs.hpp"

namespace halvorn::testing {

// Rewrites `path` in place (same inode) with `text` and gives it back its modification time, so
// only the change time tells the edit apart.
inline void edit_in_place_keeping_mtime(const std::filesystem::path& path, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    struct stat after {};
    do {
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file << text;
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The change time has the clock's resolution: write again until it moved on.
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_ino, before.st_ino);
}

// Replaces `path` by a rename with `text` under the modification time the old file had.
inline void replace_keeping_mtime(const std::filesystem::path& path, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    util::atomic_write_file(path, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace halvorn::testing
