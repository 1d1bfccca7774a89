/*
 * Reads and sets file metadata through the POSIX calls stat, fstat and futimens, converting
 * between timespec and signed nanoseconds since the epoch. Both stat_file overloads share one
 * mapping to FileStat, and failures leave errno as the system call set it.
 */
#include <sys/stat.h>

#include <array>
#include <ctime>

#include "app/core/file_stat.hpp"

namespace halvorn::app {
namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

timespec timespec_of(std::int64_t ns) {
    std::int64_t seconds = ns / 1'000'000'000LL;
    std::int64_t rest = ns % 1'000'000'000LL;
    // Division rounds toward zero, but futimens needs tv_nsec from 0 to 999,999,999, so times
    // before 1970 borrow a second: -1 ns gives seconds 0 and rest -1, then seconds -1 and rest
    // 999,999,999.
    if (rest < 0) {
        rest += 1'000'000'000LL;
        --seconds;
    }
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return time;
}

FileStat stat_of(const struct stat& info) {
    FileStat result;
    result.regular = S_ISREG(info.st_mode);
    result.device = static_cast<std::uint64_t>(info.st_dev);
    result.inode = static_cast<std::uint64_t>(info.st_ino);
    result.size = static_cast<std::int64_t>(info.st_size);
    result.modified_ns = nanoseconds(info.st_mtim);
    result.changed_ns = nanoseconds(info.st_ctim);
    result.accessed_ns = nanoseconds(info.st_atim);
    return result;
}

}  // namespace

std::optional<FileStat> stat_file(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stat_of(info);
}

std::optional<FileStat> stat_file(int descriptor) noexcept {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return std::nullopt;
    return stat_of(info);
}

bool set_file_times(int descriptor, std::int64_t accessed_ns, std::int64_t modified_ns) noexcept {
    // futimens takes the access time first and the modification time second.
    const std::array<timespec, 2> times = {timespec_of(accessed_ns), timespec_of(modified_ns)};
    return ::futimens(descriptor, times.data()) == 0;
}

}  // namespace halvorn::app
