#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Information classes of Windows 10 1709 and later, which the toolchain's headers hide behind a
// version test that _WIN32_WINNT cannot pass.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static_assert(FileIdExtdDirectoryRestartInfo == 20);

void set_errno_from_last_error() noexcept { errno = errno_from_windows_error(GetLastError()); }

HANDLE handle_of(int fd) noexcept {
    const intptr_t raw = _get_osfhandle(fd);
    if (raw == -1 || raw == -2) {
        errno = EBADF;
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(raw);
}

// Wraps an open handle in a C runtime descriptor; closes the handle when that fails.
int descriptor_of(HANDLE handle, int flags) noexcept {
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// Handles opened here are never inherited (a null SECURITY_ATTRIBUTES), and share everything, so
// that a file held open can still be replaced or removed by name.
HANDLE open_handle(const fs::path& path, DWORD access, DWORD disposition, DWORD attributes) noexcept {
    return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
}

// 100 ns ticks since 1601-01-01.
constexpr long long kTicksTo1970 = 116444736000000000LL;
constexpr long long kTicksPerSecond = 10'000'000;

long long unix_ticks(FILETIME at) noexcept {
    const auto ticks = (static_cast<unsigned long long>(at.dwHighDateTime) << 32) | at.dwLowDateTime;
    return static_cast<long long>(ticks) - kTicksTo1970;
}

void split_ticks(long long ticks, std::int64_t& seconds, std::uint32_t& nanoseconds) noexcept {
    long long whole = ticks / kTicksPerSecond;
    long long rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        --whole;
        rest += kTicksPerSecond;
    }
    seconds = whole;
    nanoseconds = static_cast<std::uint32_t>(rest * 100);
}

FILETIME to_filetime(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    const long long ticks = seconds * kTicksPerSecond + nanoseconds / 100 + kTicksTo1970;
    const auto bits = static_cast<unsigned long long>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

std::chrono::system_clock::time_point to_time_point(FILETIME at) noexcept {
    using Clock = std::chrono::system_clock;
    using Ticks = std::chrono::duration<long long, std::ratio<1, kTicksPerSecond>>;
    const Ticks ticks(unix_ticks(at));
    if (ticks >= std::chrono::duration_cast<Ticks>(Clock::duration::max())) return Clock::time_point::max();
    if (ticks <= std::chrono::duration_cast<Ticks>(Clock::duration::min())) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ticks));
}

FileStatus status_of(DWORD attributes, std::uint64_t size, FILETIME modified, FILETIME accessed) noexcept {
    FileStatus status;
    // Without a handle there is no change time to read: the last write is the nearest to it.
    split_ticks(unix_ticks(modified), status.changed_unix_seconds, status.changed_nanoseconds);
    status.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.regular = !status.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    status.size = status.directory ? 0 : size;
    status.modified = to_time_point(modified);
    status.accessed = to_time_point(accessed);
    split_ticks(unix_ticks(modified), status.modified_unix_seconds, status.modified_nanoseconds);
    split_ticks(unix_ticks(accessed), status.accessed_unix_seconds, status.accessed_nanoseconds);
    if (status.directory) {
        status.permissions = 0777;
    } else {
        status.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    }
    return status;
}

bool is_sharing_failure(DWORD error) noexcept {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

std::wstring absolute_native(const fs::path& path) {
    std::error_code error;
    fs::path whole = fs::absolute(path, error);
    return error ? path.native() : whole.native();
}

// A free name beside `path` for the file while it goes away.
fs::path aside_name(const fs::path& path, const wchar_t* suffix) {
    return path.parent_path() /
           (path.filename().native() + L"." + path_from_utf8(hex_lower(random_bytes(6))).native() + suffix);
}

// Renames what `handle` has open (DELETE access) to `to`; false with the error kept when refused.
bool rename_handle(HANDLE handle, const fs::path& to, bool replace) {
    const std::wstring target = absolute_native(to);
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The rename of an open handle with POSIX semantics: an open target is replaced, its readers keep
// the old content. Windows 10 1809 and later; false (with the error kept) when refused.
bool rename_by_handle(const fs::path& from, const fs::path& to) noexcept {
    HANDLE source = open_handle(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (source == INVALID_HANDLE_VALUE) return false;
    bool renamed = false;
    try {
        const std::wstring target = absolute_native(to);
        const std::size_t name_bytes = target.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name_bytes);
        std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
        renamed = SetFileInformationByHandle(source, kFileRenameInfoEx, info,
                                             static_cast<DWORD>(buffer.size())) != 0;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    const DWORD error = GetLastError();
    CloseHandle(source);
    SetLastError(error);
    return renamed;
}

// Deletes a name while the file may still be open elsewhere (its readers keep reading).
bool delete_by_handle(const fs::path& path) noexcept {
    HANDLE file = open_handle(path, DELETE | SYNCHRONIZE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    bool deleted = SetFileInformationByHandle(file, kFileDispositionInfoEx, &info, sizeof info) != 0;
    if (!deleted) {
        // Without POSIX deletion (older systems, Wine, FAT volumes) the name stays until the file's
        // last handle closes: it moves to a name of its own first, so that the old one is free at
        // once as after unlink(2).
        try {
            rename_handle(file, aside_name(path, L".deleted.tmp"), false);
        } catch (...) {
        }
        FILE_DISPOSITION_INFO plain{};
        plain.DeleteFile = TRUE;
        deleted = SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return deleted;
}

}  // namespace

int errno_from_windows_error(unsigned long code) noexcept {
    switch (code) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_BUSY:
        case ERROR_PATH_BUSY:
            return EBUSY;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_INVALID_FUNCTION:
            return ENOSYS;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        case ERROR_OPERATION_ABORTED:
            return EINTR;
        default:
            return EIO;
    }
}

int close_file(int fd) noexcept { return _close(fd); }

int open_for_reading(const fs::path& path) noexcept {
    // Backup semantics let a directory be opened too, as open(2) allows.
    return descriptor_of(open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
                         _O_RDONLY);
}

int open_for_writing(const fs::path& path, WriteOpen how, int mode) noexcept {
    const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    switch (how) {
        case WriteOpen::kTruncate: {
            // CREATE_ALWAYS would also replace the attributes of an existing file.
            HANDLE handle = open_handle(path, GENERIC_WRITE, OPEN_ALWAYS, attributes);
            if (handle == INVALID_HANDLE_VALUE) break;
            if (GetLastError() == ERROR_ALREADY_EXISTS) {
                FILE_END_OF_FILE_INFO end{};
                if (SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) == 0) {
                    const DWORD error = GetLastError();
                    CloseHandle(handle);
                    SetLastError(error);
                    break;
                }
            }
            return descriptor_of(handle, 0);
        }
        case WriteOpen::kCreateNew:
            return descriptor_of(open_handle(path, GENERIC_WRITE, CREATE_NEW, attributes), 0);
        case WriteOpen::kAppend:
            // Append access without write access makes every write land at the end, as O_APPEND
            // does; read access lets the file be locked.
            return descriptor_of(
                open_handle(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            OPEN_ALWAYS, attributes),
                _O_APPEND);
        case WriteOpen::kReadWrite:
            return descriptor_of(open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, attributes),
                                 _O_RDWR);
    }
    set_errno_from_last_error();
    return -1;
}

int open_anonymous_file(const fs::path& directory) noexcept {
    for (int attempt = 0; attempt < 16; ++attempt) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        try {
            const fs::path name =
                directory / path_from_utf8("anonymous." + hex_lower(random_bytes(8)) + ".tmp");
            handle =
                open_handle(name, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        if (handle != INVALID_HANDLE_VALUE) return descriptor_of(handle, _O_RDWR);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    set_errno_from_last_error();
    return -1;
}

long long read_some(int fd, void* into, std::size_t size) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    const DWORD asked = size > 0x7fff'ffffU ? 0x7fff'ffffU : static_cast<DWORD>(size);
    if (ReadFile(handle, into, asked, &got, nullptr) == 0) {
        // The writing end of a pipe closed: end of file, as read(2) says.
        if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
        set_errno_from_last_error();
        return -1;
    }
    return got;
}

long long read_at(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD asked = size > 0x7fff'ffffU ? 0x7fff'ffffU : static_cast<DWORD>(size);
    if (ReadFile(handle, into, asked, &got, &at) == 0) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        set_errno_from_last_error();
        return -1;
    }
    return got;
}

long long write_some(int fd, const void* from, std::size_t size) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD put = 0;
    const DWORD asked = size > 0x7fff'ffffU ? 0x7fff'ffffU : static_cast<DWORD>(size);
    if (WriteFile(handle, from, asked, &put, nullptr) == 0) {
        set_errno_from_last_error();
        return -1;
    }
    return put;
}

long long write_at(int fd, const void* from, std::size_t size, std::uint64_t offset) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    const DWORD asked = size > 0x7fff'ffffU ? 0x7fff'ffffU : static_cast<DWORD>(size);
    if (WriteFile(handle, from, asked, &put, &at) == 0) {
        set_errno_from_last_error();
        return -1;
    }
    return put;
}

long long seek_to(int fd, std::uint64_t offset) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER now{};
    if (SetFilePointerEx(handle, to, &now, FILE_BEGIN) == 0) {
        set_errno_from_last_error();
        return -1;
    }
    return now.QuadPart;
}

bool truncate_file(int fd, std::uint64_t size) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) == 0) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool sync_file(int fd) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (FlushFileBuffers(handle) != 0) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) {
        set_errno_from_last_error();
        return false;
    }
    // A descriptor opened for reading may not flush; a second handle with write access to the same
    // file flushes what other handles wrote. A file this process cannot write has nothing of it
    // waiting to be written.
    HANDLE writable = ReOpenFile(handle, GENERIC_WRITE, kShareAll, 0);
    if (writable == INVALID_HANDLE_VALUE) return true;
    const bool flushed = FlushFileBuffers(writable) != 0;
    if (!flushed) set_errno_from_last_error();
    CloseHandle(writable);
    return flushed;
}

bool sync_file_data(int fd) noexcept { return sync_file(fd); }

namespace {

// Windows locks are mandatory: a lock on the content would keep every other descriptor from reading
// it. Lockers of a file lock this one byte far past any content instead, which excludes them from
// one another as flock(2) does and leaves the data readable.
constexpr DWORD kLockOffsetHigh = 0x7fff'ffff;
constexpr DWORD kLockOffsetLow = 0xffff'fff0;

OVERLAPPED lock_position() noexcept {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

}  // namespace

bool lock_file(int fd, bool exclusive, bool wait) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = lock_position();
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle, flags, 0, 1, 0, &at) != 0) return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                       : errno_from_windows_error(error);
    return false;
}

bool unlock_file(int fd) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = lock_position();
    if (UnlockFileEx(handle, 0, 1, 0, &at) != 0) return true;
    set_errno_from_last_error();
    return false;
}

namespace {

std::optional<FileStatus> status_of_handle(HANDLE handle) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandle(handle, &info) == 0 ||
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    FileStatus status = status_of(info.dwFileAttributes, size, info.ftLastWriteTime, info.ftLastAccessTime);
    status.device = info.dwVolumeSerialNumber;
    status.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    split_ticks(basic.ChangeTime.QuadPart - kTicksTo1970, status.changed_unix_seconds,
                status.changed_nanoseconds);
    return status;
}

}  // namespace

std::optional<FileStatus> file_status(const fs::path& path) noexcept {
    // Attributes only, shared every way: never in the way of a reader, a writer or a rename; the
    // backup flag opens a directory too.
    const HANDLE handle = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle != INVALID_HANDLE_VALUE) {
        std::optional<FileStatus> status = status_of_handle(handle);
        CloseHandle(handle);
        return status;
    }
    // What cannot be opened at all (a system file in use) still has its attributes.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
        set_errno_from_last_error();
        return std::nullopt;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return status_of(data.dwFileAttributes, size, data.ftLastWriteTime, data.ftLastAccessTime);
}

std::optional<FileStatus> file_status(int fd) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return status_of_handle(handle);
}

bool set_file_permissions(int fd, unsigned permissions) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) == 0) {
        set_errno_from_last_error();
        return false;
    }
    DWORD attributes = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if ((permissions & 0200) != 0) {
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    } else {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    // The times given back as they are (Wine does not read zeros as "unchanged" everywhere).
    FILE_BASIC_INFO changed = info;
    changed.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (SetFileInformationByHandle(handle, FileBasicInfo, &changed, sizeof changed) == 0) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool set_file_times(int fd, const FileStatus& times) noexcept {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const FILETIME accessed = to_filetime(times.accessed_unix_seconds, times.accessed_nanoseconds);
    const FILETIME modified = to_filetime(times.modified_unix_seconds, times.modified_nanoseconds);
    if (SetFileTime(handle, nullptr, &accessed, &modified) == 0) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) return true;
    set_errno_from_last_error();
    return false;
}

bool remove_file(const fs::path& path) noexcept {
    // unlink(2) removes no directory; opened for deletion, an empty one would go.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        set_errno_from_last_error();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        errno = EISDIR;
        return false;
    }
    if (delete_by_handle(path)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        set_errno_from_last_error();
        return false;
    }
    if (DeleteFileW(path.c_str()) != 0) return true;
    set_errno_from_last_error();
    return false;
}

bool rename_replacing(const fs::path& from, const fs::path& to) noexcept {
    if (rename_by_handle(from, to)) return true;
    const DWORD refused = GetLastError();
    if (refused == ERROR_FILE_NOT_FOUND || refused == ERROR_PATH_NOT_FOUND) {
        set_errno_from_last_error();
        return false;
    }
    // A system or file system without POSIX renames: a plain replace, which fails while the target
    // is open anywhere.
    constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(from.c_str(), to.c_str(), kReplace) != 0) return true;
    const DWORD replace_error = GetLastError();
    const DWORD target_attributes = GetFileAttributesW(to.c_str());
    SetLastError(replace_error);
    if (is_sharing_failure(replace_error) && target_attributes != INVALID_FILE_ATTRIBUTES &&
        (target_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // An open target (its readers shared deletion) can still be moved aside, and the new file
        // then takes the free name: for a moment there is no file under it, but readers of the
        // old one keep reading it whole. The old one goes once its last reader closes it.
        try {
            const fs::path aside = aside_name(to, L".old.tmp");
            if (MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
                if (MoveFileExW(from.c_str(), to.c_str(), kReplace) != 0) {
                    remove_file(aside);
                    return true;
                }
                const DWORD error = GetLastError();
                MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
                SetLastError(error);
            }
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        // A target open without delete sharing (another program, a scanner): such holds are
        // usually brief.
        for (int attempt = 0; attempt < 20 && is_sharing_failure(GetLastError()); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (MoveFileExW(from.c_str(), to.c_str(), kReplace) != 0) return true;
        }
    }
    set_errno_from_last_error();
    return false;
}

bool make_hard_link(const fs::path& path, const fs::path& link) noexcept {
    if (CreateHardLinkW(link.c_str(), path.c_str(), nullptr) != 0) return true;
    set_errno_from_last_error();
    return false;
}

fs::path path_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("path too long");
    const int length = static_cast<int>(text.size());
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_length);
    return fs::path(std::move(wide));
}

std::string path_to_utf8(const fs::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    const int narrow_length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(narrow_length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, narrow.data(), narrow_length, nullptr, nullptr);
    return narrow;
}

}  // namespace halvorn::util
