#include "util/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>

#include "util/crypto.hpp"
#include "util/time.hpp"

namespace halvorn::util {
namespace {

std::system_error errno_error(int error, std::string_view action, const std::filesystem::path& path) {
    std::string what(action);
    what += " ";
    what += path.string();
    return std::system_error(error, std::generic_category(), what);
}

// Closes the descriptor it owns; `close_checked` reports the error that a deferred write may surface.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close_checked() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes everything, resuming after short writes and signals; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int fsync_retrying(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Two writers of the same file in this process share one companion name; without this lock one
// could rename the other's half-written companion. Striped so that unrelated files rarely wait.
std::mutex& companion_lock(const std::filesystem::path& companion) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(companion.string()) % locks.size()];
}

std::filesystem::path companion_of(const std::filesystem::path& target, std::string_view suffix) {
    auto name = target.filename().string();
    name += suffix;
    return target.parent_path() / name;
}

// Fills the companion through `fill(fd)` (0 or an errno), syncs it and renames it over the target.
// A leftover companion is replaced rather than reused, so a stale file or link cannot leak into it.
template <typename Fill>
void replace_through_companion(const std::filesystem::path& target, std::string_view suffix,
                               mode_t create_mode, std::optional<mode_t> final_mode, Fill&& fill) {
    const auto companion = companion_of(target, suffix);
    std::lock_guard guard(companion_lock(companion));

    if (::unlink(companion.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
        throw errno_error(errno, "cannot remove stale", companion);
    }
    FileDescriptor fd(open_retrying(companion.c_str(), O_WRONLY | O_CREAT | O_EXCL, create_mode));
    if (!fd.valid()) throw errno_error(errno, "cannot create", companion);

    auto fail = [&](int error, std::string_view action) {
        if (fd.valid()) fd.close_checked();
        ::unlink(companion.c_str());
        return errno_error(error, action, companion);
    };
    if (const int error = fill(fd.get())) throw fail(error, "cannot write");
    if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) throw fail(errno, "cannot set permissions of");
    if (const int error = fsync_retrying(fd.get())) throw fail(error, "cannot sync");
    if (const int error = fd.close_checked()) throw fail(error, "cannot close");
    if (::rename(companion.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(companion.c_str());
        throw errno_error(error, "cannot replace", target);
    }
    fsync_directory(parent_or_current(target));
}

// The permission bits of an existing target, so that replacing a restricted file keeps it restricted.
std::optional<mode_t> existing_permissions(const std::filesystem::path& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return info.st_mode & 07777;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool missing_is_error) {
    FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        if (!missing_is_error && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
        throw errno_error(errno, "cannot open", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw errno_error(errno, "cannot inspect", path);
    if (S_ISDIR(info.st_mode)) throw errno_error(EISDIR, "cannot read", path);

    std::string bytes;
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw errno_error(errno, "cannot read", path);
        }
        if (count == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace

void atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view companion_suffix) {
    replace_through_companion(target, companion_suffix, 0666, existing_permissions(target),
                              [&](int fd) { return write_all(fd, bytes); });
}

void atomic_write_file_with_permissions(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms permissions,
                                        std::string_view companion_suffix) {
    const auto mode = static_cast<mode_t>(permissions) & 07777;
    // Created owner-only, widened (if at all) only once the content is complete.
    replace_through_companion(target, companion_suffix, 0600, mode,
                              [&](int fd) { return write_all(fd, bytes); });
}

void atomic_install_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    {
        FileDescriptor fd(open_retrying(source.c_str(), O_RDONLY));
        if (!fd.valid()) throw errno_error(errno, "cannot open", source);
        if (const int error = fsync_retrying(fd.get())) throw errno_error(error, "cannot sync", source);
    }
    install_synced_file(source, target);
}

void install_synced_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) throw errno_error(errno, "cannot replace", target);
    const auto target_directory = parent_or_current(target);
    fsync_directory(target_directory);
    const auto source_directory = parent_or_current(source);
    if (source_directory != target_directory) fsync_directory(source_directory);
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
    return read_whole_file(path, false);
}

std::string read_file(const std::filesystem::path& path) { return *read_whole_file(path, true); }

void copy_file_keeping_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
    FileDescriptor source(open_retrying(from.c_str(), O_RDONLY));
    if (!source.valid()) throw errno_error(errno, "cannot open", from);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) throw errno_error(errno, "cannot inspect", from);
    if (!S_ISREG(info.st_mode)) throw errno_error(EINVAL, "not a regular file:", from);

    auto copy = [&](int fd) {
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (count == 0) break;
            if (const int error =
                    write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(count))))
                return error;
        }
        // Last, because every write moves the modification time.
        const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
        return ::futimens(fd, times.data()) == 0 ? 0 : errno;
    };
    // Owner-only while incomplete, so a copy of a restricted file is never readable by others.
    replace_through_companion(to, ".tmp", 0600, info.st_mode & 07777, copy);
}

bool append_to_file(const std::filesystem::path& path, std::string_view text) noexcept {
    FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
    if (!fd.valid()) return false;
    if (write_all(fd.get(), text) != 0) return false;
    return fd.close_checked() == 0;
}

void fsync_directory(const std::filesystem::path& directory) noexcept {
    FileDescriptor fd(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.valid()) fsync_retrying(fd.get());
}

std::optional<std::chrono::system_clock::time_point> file_modification_time(
    const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    // Any time stamp can be set on a file; one outside the readable range reads as its nearer end.
    const auto unix_seconds = static_cast<long long>(status.st_mtim.tv_sec);
    const auto when = clamped_unix_time(unix_seconds);
    if (std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count() != unix_seconds)
        return when;
    return when + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
}

namespace {

// Renames `from` to `to` unless `to` exists: 0, EEXIST or the errno of another failure. File systems
// without an exclusive rename get a hard link instead, which fails the same way on an existing name.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

constexpr int kMaxNameAttempts = 100000;

}  // namespace

std::filesystem::path copy_file_to_new_name(const std::filesystem::path& from,
                                            const std::filesystem::path& directory,
                                            const std::function<std::string(int attempt)>& name_for) {
    FileDescriptor source(open_retrying(from.c_str(), O_RDONLY));
    if (!source.valid()) throw errno_error(errno, "cannot open", from);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) throw errno_error(errno, "cannot inspect", from);
    if (!S_ISREG(info.st_mode)) throw errno_error(EINVAL, "not a regular file:", from);

    const std::string first_name = name_for(0);
    std::filesystem::path companion;
    // Owner-only while incomplete, so a copy of a restricted file is never readable by others.
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt) {
        companion = directory / (first_name + "." + hex_lower(random_bytes(6)) + ".tmp");
        created = open_retrying(companion.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (created < 0 && (errno != EEXIST || attempt >= 8))
            throw errno_error(errno, "cannot create", companion);
    }
    FileDescriptor fd(created);
    auto fail = [&](int error, std::string_view action, const std::filesystem::path& path) {
        if (fd.valid()) fd.close_checked();
        ::unlink(companion.c_str());
        return errno_error(error, action, path);
    };

    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw fail(errno, "cannot read", from);
        }
        if (count == 0) break;
        if (const int error =
                write_all(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count))))
            throw fail(error, "cannot write", companion);
    }
    // Times last, because every write moves the modification time.
    const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
    if (::futimens(fd.get(), times.data()) != 0) throw fail(errno, "cannot set times of", companion);
    if (::fchmod(fd.get(), info.st_mode & 07777) != 0)
        throw fail(errno, "cannot set permissions of", companion);
    if (const int error = fsync_retrying(fd.get())) throw fail(error, "cannot sync", companion);
    if (const int error = fd.close_checked()) throw fail(error, "cannot close", companion);

    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::filesystem::path target =
            attempt == 0 ? directory / first_name : directory / name_for(attempt);
        const int error = rename_exclusive(companion, target);
        if (error == 0) {
            fsync_directory(parent_or_current(target));
            return target;
        }
        if (error != EEXIST) throw fail(error, "cannot create", target);
    }
    throw fail(EEXIST, "no free name for", directory / first_name);
}

}  // namespace halvorn::util
