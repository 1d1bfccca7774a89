#pragma once
// File-system helpers that keep data files whole: atomic replacement, metadata-preserving copies,
// single-write appends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_io.hpp"

namespace halvorn::util {

// Replaces `target` with `bytes`: writes a companion `<target name><companion_suffix>` in the same
// directory, flushes and fsyncs it, renames it over the target and fsyncs the directory. A reader
// sees the old file or the new one, never a torn one. Throws std::system_error on failure and
// removes the companion. A leftover companion is replaced. An existing target keeps its permission
// bits; a new one gets 0666 less the umask. Writers of the same target in this process are serialised.
void atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view companion_suffix = ".tmp");

// Same, but the target ends with exactly `permissions` (e.g. owner read and write for a file holding
// a secret); the companion is owner-only until its content is complete.
void atomic_write_file_with_permissions(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms permissions,
                                        std::string_view companion_suffix = ".tmp");

// Same, but the content comes from an already written file `source` (renamed over the target after
// its data is fsynced). `source` must be on the same file system; it is left in place on failure.
void atomic_install_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same for a `source` whose data its writer has fsynced already (and seen succeed): every fsync
// costs a flush of the disk's cache, even with nothing left to write.
void install_synced_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Whole file as bytes; nullopt when it (or a directory on its path) does not exist. Throws
// std::system_error on other failures.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Whole file as bytes; throws std::system_error when it cannot be read (also when missing).
std::string read_file(const std::filesystem::path& path);

// Copies bytes, access and modification times and permission bits; replaces `to` atomically through
// `<to name>.tmp`, as atomic_write_file does. Throws std::system_error on failure.
void copy_file_keeping_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` (bytes, access and modification times, permission bits) to a new file in
// `directory` under the first of `name_for(0)`, `name_for(1)`, ... that no file has. The content
// goes to a companion `<name_for(0)>.<random>.tmp` first, and only once it is complete and synced
// is the name claimed, in one step that fails when the name exists: a name never shows a partial
// file, even after a crash, and two copies made at once never share one. Gives the new path.
// Throws std::system_error on failure and removes the companion.
std::filesystem::path copy_file_to_new_name(const std::filesystem::path& from,
                                            const std::filesystem::path& directory,
                                            const std::function<std::string(int attempt)>& name_for);

// Appends `text` with one write(2) on an O_APPEND descriptor, creating the file when missing.
// Returns false on any failure (callers that must not fail on logging ignore it).
bool append_to_file(const std::filesystem::path& path, std::string_view text) noexcept;

// Modification time of a file, or nullopt when it cannot be read. Clamped to the readable range of
// util/time.
std::optional<std::chrono::system_clock::time_point> file_modification_time(
    const std::filesystem::path& path);

// fsync of a directory, so that a rename inside it survives a power cut. Failures are ignored.
void fsync_directory(const std::filesystem::path& directory) noexcept;

}  // namespace halvorn::util
