#include "util/fs.hpp"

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
    what += path_to_utf8(path);
    return std::system_error(error, std::generic_category(), what);
}

// Closes the descriptor it owns; `close_checked` reports the error that a deferred write may surface.
class CheckedDescriptor {
  public:
    explicit CheckedDescriptor(int fd) : fd_(fd) {}
    CheckedDescriptor(const CheckedDescriptor&) = delete;
    CheckedDescriptor& operator=(const CheckedDescriptor&) = delete;
    ~CheckedDescriptor() {
        if (fd_ >= 0) close_file(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close_checked() {
        const int fd = fd_;
        fd_ = -1;
        return close_file(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Writes everything, resuming after short writes and signals; 0 or the errno of the failure.
int write_everything(int fd, std::string_view bytes) { return write_all(fd, bytes) ? 0 : errno; }

int fsync_retrying(int fd) {
    bool synced;
    do {
        synced = sync_file(fd);
    } while (!synced && errno == EINTR);
    return synced ? 0 : errno;
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Two writers of the same file in this process share one companion name; without this lock one
// could rename the other's half-written companion. Striped so that unrelated files rarely wait.
std::mutex& companion_lock(const std::filesystem::path& companion) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::filesystem::path::string_type>{}(companion.native()) % locks.size()];
}

std::filesystem::path companion_of(const std::filesystem::path& target, std::string_view suffix) {
    auto name = path_to_utf8(target.filename());
    name += suffix;
    return target.parent_path() / path_from_utf8(name);
}

// Fills the companion through `fill(fd)` (0 or an errno), syncs it and renames it over the target.
// A leftover companion is replaced rather than reused, so a stale file or link cannot leak into it.
template <typename Fill>
void replace_through_companion(const std::filesystem::path& target, std::string_view suffix,
                               unsigned create_mode, std::optional<unsigned> final_mode, Fill&& fill) {
    const auto companion = companion_of(target, suffix);
    std::lock_guard guard(companion_lock(companion));

    if (!remove_file(companion) && errno != ENOENT && errno != EISDIR) {
        throw errno_error(errno, "cannot remove stale", companion);
    }
    CheckedDescriptor fd(open_for_writing(companion, WriteOpen::kCreateNew, static_cast<int>(create_mode)));
    if (!fd.valid()) throw errno_error(errno, "cannot create", companion);

    auto fail = [&](int error, std::string_view action) {
        if (fd.valid()) fd.close_checked();
        remove_file(companion);
        return errno_error(error, action, companion);
    };
    if (const int error = fill(fd.get())) throw fail(error, "cannot write");
    if (final_mode && !set_file_permissions(fd.get(), *final_mode))
        throw fail(errno, "cannot set permissions of");
    if (const int error = fsync_retrying(fd.get())) throw fail(error, "cannot sync");
    if (const int error = fd.close_checked()) throw fail(error, "cannot close");
    if (!rename_replacing(companion, target)) {
        const int error = errno;
        remove_file(companion);
        throw errno_error(error, "cannot replace", target);
    }
    fsync_directory(parent_or_current(target));
}

// The permission bits of an existing target, so that replacing a restricted file keeps it restricted.
std::optional<unsigned> existing_permissions(const std::filesystem::path& target) {
    const auto status = file_status(target);
    if (!status || !status->regular) return std::nullopt;
    return status->permissions;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool missing_is_error) {
    CheckedDescriptor fd(open_for_reading(path));
    if (!fd.valid()) {
        if (!missing_is_error && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
        throw errno_error(errno, "cannot open", path);
    }
    const auto info = file_status(fd.get());
    if (!info) throw errno_error(errno, "cannot inspect", path);
    if (info->directory) throw errno_error(EISDIR, "cannot read", path);

    std::string bytes;
    if (info->size > 0) bytes.reserve(static_cast<std::size_t>(info->size));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const long long count = read_some(fd.get(), buffer.data(), buffer.size());
        if (count < 0) throw errno_error(errno, "cannot read", path);
        if (count == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace

void atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view companion_suffix) {
    replace_through_companion(target, companion_suffix, 0666, existing_permissions(target),
                              [&](int fd) { return write_everything(fd, bytes); });
}

void atomic_write_file_with_permissions(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms permissions,
                                        std::string_view companion_suffix) {
    const auto mode = static_cast<unsigned>(permissions) & 07777U;
    // Created owner-only, widened (if at all) only once the content is complete.
    replace_through_companion(target, companion_suffix, 0600, mode,
                              [&](int fd) { return write_everything(fd, bytes); });
}

void atomic_install_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    {
        CheckedDescriptor fd(open_for_reading(source));
        if (!fd.valid()) throw errno_error(errno, "cannot open", source);
        if (const int error = fsync_retrying(fd.get())) throw errno_error(error, "cannot sync", source);
    }
    install_synced_file(source, target);
}

void install_synced_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (!rename_replacing(source, target)) throw errno_error(errno, "cannot replace", target);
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
    CheckedDescriptor source(open_for_reading(from));
    if (!source.valid()) throw errno_error(errno, "cannot open", from);
    const auto info = file_status(source.get());
    if (!info) throw errno_error(errno, "cannot inspect", from);
    if (!info->regular) throw errno_error(EINVAL, "not a regular file:", from);

    auto copy = [&](int fd) {
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const long long count = read_some(source.get(), buffer.data(), buffer.size());
            if (count < 0) return errno;
            if (count == 0) break;
            if (const int error =
                    write_everything(fd, std::string_view(buffer.data(), static_cast<std::size_t>(count))))
                return error;
        }
        // Last, because every write moves the modification time.
        return set_file_times(fd, *info) ? 0 : errno;
    };
    // Owner-only while incomplete, so a copy of a restricted file is never readable by others.
    replace_through_companion(to, ".tmp", 0600, info->permissions, copy);
}

bool append_to_file(const std::filesystem::path& path, std::string_view text) noexcept {
    CheckedDescriptor fd(open_for_writing(path, WriteOpen::kAppend));
    if (!fd.valid()) return false;
#ifdef _WIN32
    // Appends through separate handles are not always atomic there (Wine moves to the end and
    // writes in two steps): writers of the file take turns. A line is still written without it.
    lock_file(fd.get(), true, true);
#endif
    if (!write_all(fd.get(), text)) return false;
    return fd.close_checked() == 0;
}

void fsync_directory(const std::filesystem::path& directory) noexcept {
#ifdef _WIN32
    // Windows has no directory sync: a rename is durable once the file system's log is flushed.
    static_cast<void>(directory);
#else
    CheckedDescriptor fd(open_for_reading(directory));
    if (fd.valid()) fsync_retrying(fd.get());
#endif
}

std::optional<std::chrono::system_clock::time_point> file_modification_time(
    const std::filesystem::path& path) {
    const auto status = file_status(path);
    if (!status) return std::nullopt;
    // Any time stamp can be set on a file; one outside the readable range reads as its nearer end.
    const auto unix_seconds = static_cast<long long>(status->modified_unix_seconds);
    const auto when = clamped_unix_time(unix_seconds);
    if (std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count() != unix_seconds)
        return when;
    return when + std::chrono::nanoseconds(status->modified_nanoseconds);
}

namespace {

// Renames `from` to `to` unless `to` exists: 0, EEXIST or the errno of another failure.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_no_replace(from, to) ? 0 : errno;
}

constexpr int kMaxNameAttempts = 100000;

}  // namespace

std::filesystem::path copy_file_to_new_name(const std::filesystem::path& from,
                                            const std::filesystem::path& directory,
                                            const std::function<std::string(int attempt)>& name_for) {
    CheckedDescriptor source(open_for_reading(from));
    if (!source.valid()) throw errno_error(errno, "cannot open", from);
    const auto info = file_status(source.get());
    if (!info) throw errno_error(errno, "cannot inspect", from);
    if (!info->regular) throw errno_error(EINVAL, "not a regular file:", from);

    const std::string first_name = name_for(0);
    std::filesystem::path companion;
    // Owner-only while incomplete, so a copy of a restricted file is never readable by others.
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt) {
        companion = directory / path_from_utf8(first_name + "." + hex_lower(random_bytes(6)) + ".tmp");
        created = open_for_writing(companion, WriteOpen::kCreateNew, 0600);
        if (created < 0 && (errno != EEXIST || attempt >= 8))
            throw errno_error(errno, "cannot create", companion);
    }
    CheckedDescriptor fd(created);
    auto fail = [&](int error, std::string_view action, const std::filesystem::path& path) {
        if (fd.valid()) fd.close_checked();
        remove_file(companion);
        return errno_error(error, action, path);
    };

    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const long long count = read_some(source.get(), buffer.data(), buffer.size());
        if (count < 0) throw fail(errno, "cannot read", from);
        if (count == 0) break;
        if (const int error =
                write_everything(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count))))
            throw fail(error, "cannot write", companion);
    }
    // Times last, because every write moves the modification time.
    if (!set_file_times(fd.get(), *info)) throw fail(errno, "cannot set times of", companion);
    if (!set_file_permissions(fd.get(), info->permissions))
        throw fail(errno, "cannot set permissions of", companion);
    if (const int error = fsync_retrying(fd.get())) throw fail(error, "cannot sync", companion);
    if (const int error = fd.close_checked()) throw fail(error, "cannot close", companion);

    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::filesystem::path target = attempt == 0 ? directory / path_from_utf8(first_name)
                                                          : directory / path_from_utf8(name_for(attempt));
        const int error = rename_exclusive(companion, target);
        if (error == 0) {
            fsync_directory(parent_or_current(target));
            return target;
        }
        if (error != EEXIST) throw fail(error, "cannot create", target);
    }
    throw fail(EEXIST, "no free name for", directory / path_from_utf8(first_name));
}

}  // namespace halvorn::util
