#pragma once
// Descriptor I/O that reads the same on POSIX and Windows. Descriptors are plain ints (on Windows,
// C runtime descriptors over handles opened to share reading, writing and deletion, so a file being
// read can still be renamed over or removed). Every function sets errno on failure on both systems.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::util {

// Closes a descriptor; 0 or -1 with errno, like close(2).
int close_file(int fd) noexcept;

// An owned file descriptor, closed when it goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    void reset() {
        if (descriptor_ >= 0) close_file(descriptor_);
        descriptor_ = -1;
    }
    // Gives up ownership without closing.
    int release() { return std::exchange(descriptor_, -1); }

  private:
    int descriptor_;
};

// Opens for reading; not inherited by child processes. -1 with errno on failure.
int open_for_reading(const std::filesystem::path& path) noexcept;

enum class WriteOpen {
    kTruncate,   // create or truncate, write only
    kCreateNew,  // create, failing with EEXIST when the name exists, write only
    kAppend,     // create when missing, every write goes to the end
    kReadWrite,  // create when missing, read and write, content kept
};
// Opens for writing; not inherited by child processes. `mode` is the permission bits of a new file
// (less the umask); on Windows only the owner-write bit counts (without it the file is read-only).
int open_for_writing(const std::filesystem::path& path, WriteOpen how, int mode = 0666) noexcept;

// A read-write file with no name in `directory`, gone when its descriptor closes.
int open_anonymous_file(const std::filesystem::path& directory) noexcept;

// read(2), pread(2), write(2), pwrite(2): the count moved, or -1 with errno. The offset forms leave
// the descriptor's own position alone on POSIX; on Windows they may move it.
long long read_some(int fd, void* into, std::size_t size) noexcept;
long long read_at(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept;
long long write_some(int fd, const void* from, std::size_t size) noexcept;
long long write_at(int fd, const void* from, std::size_t size, std::uint64_t offset) noexcept;

// Writes all of `bytes`, retrying short writes and EINTR. False with errno on failure.
bool write_all(int fd, std::string_view bytes) noexcept;

// Moves the descriptor's position; the new position or -1 with errno.
long long seek_to(int fd, std::uint64_t offset) noexcept;
// Sets the file's length; false with errno on failure.
bool truncate_file(int fd, std::uint64_t size) noexcept;

bool sync_file(int fd) noexcept;       // fsync; Windows FlushFileBuffers
bool sync_file_data(int fd) noexcept;  // fdatasync; Windows FlushFileBuffers

// flock(2) of the whole file: an advisory lock between lockers of the same file. Windows LockFileEx,
// of a byte past any content so that readers are not kept out. With `wait` false, fails with
// EWOULDBLOCK when another descriptor holds a conflicting lock.
bool lock_file(int fd, bool exclusive, bool wait) noexcept;
bool unlock_file(int fd) noexcept;

// What tells one version of a file from another as well: a replacement by rename is a new device or
// file id, an edit in place a new size or time.
struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::uint64_t device = 0;   // Windows: the volume serial number
    std::uint64_t file_id = 0;  // the inode; Windows: the file index on that volume
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;  // saturates at the clock's range
    std::chrono::system_clock::time_point accessed;
    // The times exactly as stored: seconds since 1970 and the nanoseconds within.
    std::int64_t modified_unix_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    std::int64_t accessed_unix_seconds = 0;
    std::uint32_t accessed_nanoseconds = 0;
    // Last change of content or metadata (Windows keeps it to 100 ns, as every time there).
    std::int64_t changed_unix_seconds = 0;
    std::uint32_t changed_nanoseconds = 0;
    // POSIX permission bits; on Windows 0444 for a read-only file, 0666 otherwise (0777 for a directory).
    unsigned permissions = 0;

    // The stored times in nanoseconds since 1970.
    std::int64_t modified_ns() const noexcept {
        return modified_unix_seconds * 1'000'000'000LL + modified_nanoseconds;
    }
    std::int64_t changed_ns() const noexcept {
        return changed_unix_seconds * 1'000'000'000LL + changed_nanoseconds;
    }
};
// stat(2) (following links) and fstat(2); nullopt with errno on failure.
std::optional<FileStatus> file_status(const std::filesystem::path& path) noexcept;
std::optional<FileStatus> file_status(int fd) noexcept;

// fchmod(2); on Windows only the owner-write bit counts (without it the file becomes read-only).
bool set_file_permissions(int fd, unsigned permissions) noexcept;
// Gives the file the stored access and modification times of `times` (taken from another file with
// file_status before reading it, which may move its access time).
bool set_file_times(int fd, const FileStatus& times) noexcept;

// Removes a name; false with errno on failure (ENOENT when there was none).
bool remove_file(const std::filesystem::path& path) noexcept;

// Renames `from` over `to` in one step, replacing an existing `to` even while another descriptor
// has it open. False with errno on failure.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Renames `from` to `to` unless `to` exists (then EEXIST). False with errno.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Gives `path` a second name `link`; fails with EEXIST when `link` exists. False with errno.
bool make_hard_link(const std::filesystem::path& path, const std::filesystem::path& link) noexcept;

// The path of UTF-8 text, and the UTF-8 text of a path (plain byte copies on POSIX).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The local path a `file:` address names (the caller has seen the scheme, in any case): the path
// after any host (`file://localhost/...`, `file:///...`), without query or fragment, each valid %XX
// decoded and a `%` without two hex digits kept. On Windows "/C:/guides/epg.xml" names a drive.
std::filesystem::path file_url_path(std::string_view url);

#ifdef _WIN32
// The errno value closest to a Windows error code (GetLastError()); EIO for one without a match.
int errno_from_windows_error(unsigned long code) noexcept;
#endif

}  // namespace halvorn::util
