/*
 * Maps the descriptor interface onto POSIX and Linux calls such as open, pread, flock and
 * renameat2. Failures come back as -1, false or nullopt, with the reason in errno. Opening,
 * reading, writing, truncating and waiting for a lock start again when a signal interrupts them.
 * Both file_status overloads share one conversion, whose raw time fields set_file_times can later
 * write back unchanged.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/file_io.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;

// `mode` matters only when the flags can create a file. errno is looked at only after a failure,
// because a successful open does not clear it.
int open_retrying(const char* path, int flags, int mode = 0) noexcept {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

std::chrono::system_clock::time_point to_time_point(const timespec& at) {
    using Clock = std::chrono::system_clock;
    // One second is held back so that adding the nanoseconds cannot overflow. With a 64-bit
    // nanosecond clock the maximum is 9223372036 whole seconds, so kLimit is 9223372035 and times
    // from there on become the clock's maximum.
    constexpr auto kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (at.tv_sec >= kLimit) return Clock::time_point::max();
    if (at.tv_sec <= -kLimit) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

FileStatus status_of(const struct stat& info) {
    FileStatus status;
    status.regular = S_ISREG(info.st_mode);
    status.directory = S_ISDIR(info.st_mode);
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.file_id = static_cast<std::uint64_t>(info.st_ino);
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modified = to_time_point(info.st_mtim);
    status.accessed = to_time_point(info.st_atim);
    // These stay exact where the time points above may be clamped or, with a coarser clock,
    // rounded.
    status.modified_unix_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    status.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    status.accessed_unix_seconds = static_cast<std::int64_t>(info.st_atim.tv_sec);
    status.accessed_nanoseconds = static_cast<std::uint32_t>(info.st_atim.tv_nsec);
    status.changed_unix_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    status.changed_nanoseconds = static_cast<std::uint32_t>(info.st_ctim.tv_nsec);
    // Drops the file type bits: a regular file's 0100644 becomes 0644. The set-user-ID,
    // set-group-ID and sticky bits are kept.
    status.permissions = static_cast<unsigned>(info.st_mode & 07777);
    return status;
}

}  // namespace

// Not repeated on EINTR: Linux has already released the descriptor by then, and a second close
// could hit one that another thread has just been given.
int close_file(int fd) noexcept { return ::close(fd); }

int open_for_reading(const fs::path& path) noexcept {
    return open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int open_for_writing(const fs::path& path, WriteOpen how, int mode) noexcept {
    int flags = O_CLOEXEC | O_CREAT;
    switch (how) {
        case WriteOpen::kTruncate:
            flags |= O_WRONLY | O_TRUNC;
            break;
        case WriteOpen::kCreateNew:
            // O_EXCL together with O_CREAT makes the existence check and the creation one step, so
            // two processes cannot both create the name.
            flags |= O_WRONLY | O_EXCL;
            break;
        case WriteOpen::kAppend:
            // O_APPEND moves to the end as part of each write, so data added meanwhile through
            // another descriptor is not overwritten.
            flags |= O_WRONLY | O_APPEND;
            break;
        case WriteOpen::kReadWrite:
            flags |= O_RDWR;
            break;
    }
    return open_retrying(path.c_str(), flags, mode);
}

int open_anonymous_file(const fs::path& directory) noexcept {
#ifdef O_TMPFILE
    // O_TMPFILE takes the directory itself as the path; the mode lets only the owner open the
    // file.
    const int fd = open_retrying(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Older kernels and some file systems have no unnamed files: a named one, unlinked at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    std::string name;
    // Joining the path may allocate, and an exception leaving a noexcept function would end the
    // program.
    try {
        name = (directory / "anonymous.XXXXXX").string();
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // mkostemp replaces the X characters in `name` itself, so the unlink below removes the file
    // really created.
    const int created = ::mkostemp(name.data(), O_CLOEXEC);
    if (created < 0) return -1;
    ::unlink(name.c_str());
    return created;
}

// EINTR means that nothing was read yet, so starting again loses no data. A result of 0 is the end
// of the file and, like a short count, goes to the caller as it is.
long long read_some(int fd, void* into, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

long long read_at(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept {
    for (;;) {
        const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

long long write_some(int fd, const void* from, std::size_t size) noexcept {
    for (;;) {
        const ssize_t put = ::write(fd, from, size);
        // A short count is returned, not completed here; write_all loops over the rest.
        if (put >= 0 || errno != EINTR) return put;
    }
}

long long write_at(int fd, const void* from, std::size_t size, std::uint64_t offset) noexcept {
    for (;;) {
        const ssize_t put = ::pwrite(fd, from, size, static_cast<off_t>(offset));
        if (put >= 0 || errno != EINTR) return put;
    }
}

long long seek_to(int fd, std::uint64_t offset) noexcept {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

bool truncate_file(int fd, std::uint64_t size) noexcept {
    for (;;) {
        // Growing a file this way makes the added part read as zeros.
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool sync_file(int fd) noexcept { return ::fsync(fd) == 0; }

bool sync_file_data(int fd) noexcept { return ::fdatasync(fd) == 0; }

bool lock_file(int fd, bool exclusive, bool wait) noexcept {
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        // Only a waiting caller goes back to sleep after a signal; without `wait` the first
        // failure is final.
        if (errno != EINTR || !wait) return false;
    }
}

bool unlock_file(int fd) noexcept { return ::flock(fd, LOCK_UN) == 0; }

std::optional<FileStatus> file_status(const fs::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return status_of(info);
}

std::optional<FileStatus> file_status(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return status_of(info);
}

bool set_file_permissions(int fd, unsigned permissions) noexcept {
    // The same mask as in status_of, so permissions read from one file can be passed on unchanged.
    return ::fchmod(fd, static_cast<mode_t>(permissions & 07777)) == 0;
}

bool set_file_times(int fd, const FileStatus& times) noexcept {
    // futimens expects the access time first and the modification time second; swapping them would
    // compile and exchange the two.
    const timespec stamps[2] = {
        {static_cast<time_t>(times.accessed_unix_seconds), static_cast<long>(times.accessed_nanoseconds)},
        {static_cast<time_t>(times.modified_unix_seconds), static_cast<long>(times.modified_nanoseconds)}};
    return ::futimens(fd, stamps) == 0;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these errors lead to the fallback; others, EEXIST among them, are final. The fallback
    // takes two steps, so for a moment the file has both names, and it cannot move a directory,
    // which link refuses.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // File systems without an exclusive rename: a hard link fails the same way on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// unlink does not remove directories, so a directory's name gives false.
bool remove_file(const fs::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool rename_replacing(const fs::path& from, const fs::path& to) noexcept {
    // Both names must be on the same mounted file system; otherwise rename fails with EXDEV and
    // nothing is copied.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool make_hard_link(const fs::path& path, const fs::path& link) noexcept {
    return ::link(path.c_str(), link.c_str()) == 0;
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

}  // namespace halvorn::util
