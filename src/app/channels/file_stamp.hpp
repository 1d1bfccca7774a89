#pragma once

#include <filesystem>
#include <optional>

namespace halvorn::app::channels {

// A file's identity: a replacement by rename is a new inode, an edit in place a new size or time.
// What is kept for a file (a parsed playlist, a written library) is used while the stamp is the same.
struct FileStamp {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
    // Absent when the file does not exist or cannot be inspected.
    static std::optional<FileStamp> of(const std::filesystem::path& path);
};

}  // namespace halvorn::app::channels
