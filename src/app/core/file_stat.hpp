#pragma once
// What tells one version of a file from another, for caches that keep what they parsed from a file
// while it stays the same file: a replacement by rename is a new file identifier, an edit in place a
// new size or time. Follows symbolic links, as stat does.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace halvorn::app {

struct FileStat {
    bool regular = false;
    std::uint64_t device = 0;  // Windows: the volume serial number
    std::uint64_t inode = 0;   // Windows: the file index on that volume
    std::int64_t size = 0;
    // Nanoseconds since the Unix epoch (Windows keeps them to 100 ns).
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // last change of content or metadata
    std::int64_t accessed_ns = 0;
};

// Absent when the file does not exist or cannot be inspected (errno says why).
std::optional<FileStat> stat_file(const std::filesystem::path& path) noexcept;
std::optional<FileStat> stat_file(int descriptor) noexcept;

// Sets the access and modification times of an open file; false with errno on failure.
bool set_file_times(int descriptor, std::int64_t accessed_ns, std::int64_t modified_ns) noexcept;

}  // namespace halvorn::app
