/*
 * Reads and sets file metadata through Win32 handles and presents it in the same form as POSIX
 * stat. Both stat_file overloads obtain a handle, one by opening the path and one from a C
 * descriptor, and pass it to stat_handle, which fills the result. Times are converted between 100
 * ns ticks since 1601 and nanoseconds since 1970, and Win32 errors are translated to errno.
 */
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "app/core/file_stat.hpp"

namespace halvorn::app {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

// The epoch is subtracted before scaling, since a present-day tick count times 100 would not fit
// in 64 signed bits.
std::int64_t nanoseconds(std::int64_t ticks) { return (ticks - kUnixEpochTicks) * 100; }
std::int64_t nanoseconds(const FILETIME& time) {
    return nanoseconds(
        static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime));
}

FILETIME filetime_of(std::int64_t ns) {
    // Whole ticks only: 250 ns becomes 2 ticks after the epoch and reads back as 200 ns.
    const auto ticks = static_cast<std::uint64_t>(ns / 100 + kUnixEpochTicks);
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffU);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// Must run straight after the failed call, before another Win32 call can replace the last error;
// unlisted codes become EIO.
void set_errno_from_last_error() {
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_INVALID_HANDLE:
            errno = EBADF;
            break;
        default:
            errno = EIO;
            break;
    }
}

std::optional<FileStat> stat_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    FileStat result;
    // The disk test keeps pipes and consoles from counting as regular files.
    result.regular =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(handle) == FILE_TYPE_DISK;
    result.device = info.dwVolumeSerialNumber;
    result.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    result.size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    result.modified_ns = nanoseconds(info.ftLastWriteTime);
    result.accessed_ns = nanoseconds(info.ftLastAccessTime);
    FILE_BASIC_INFO basic{};
    // Where the change time cannot be read, the last write time stands in, so the stat still
    // succeeds.
    result.changed_ns = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                            ? nanoseconds(basic.ChangeTime.QuadPart)
                            : result.modified_ns;
    return result;
}

}  // namespace

// Backup semantics let CreateFileW open directories too, which then come back with regular set to
// false.
std::optional<FileStat> stat_file(const std::filesystem::path& path) noexcept {
    // Attributes only, shared every way: never in the way of a reader, a writer or a rename.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    std::optional<FileStat> result = stat_handle(handle);
    ::CloseHandle(handle);
    return result;
}

std::optional<FileStat> stat_file(int descriptor) noexcept {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return std::nullopt;
    }
    // The descriptor still owns this handle, so it is not closed here.
    return stat_handle(handle);
}

bool set_file_times(int descriptor, std::int64_t accessed_ns, std::int64_t modified_ns) noexcept {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    const FILETIME accessed = filetime_of(accessed_ns);
    const FILETIME modified = filetime_of(modified_ns);
    // The null creation time leaves that stamp unchanged.
    if (!::SetFileTime(handle, nullptr, &accessed, &modified)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

}  // namespace halvorn::app
