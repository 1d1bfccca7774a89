#pragma once
// The temporary file of one build beside its target: `<target name>.<random>.tmp`, locked while the
// build runs, removed unless installed, and cleared away by the next build when a killed build left it.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/file_io.hpp"

namespace halvorn::util {

// A build's temporary file untouched for this long, and not locked by a running build, was left
// behind by a build that was killed.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Whether `name` is a build temporary of a file named `target_name` (a retired link included).
bool is_temporary_of(std::string_view name, std::string_view target_name);
// Whether `name` is the link an install kept to the file it replaced: `<target name>.<random>.old.tmp`.
bool is_retired_link_of(std::string_view name, std::string_view target_name);
// Removes temporaries of `target` that builds killed half-way left behind. A running build holds a
// lock on its file, and a file that is still being created is too young to be taken. Retired links
// go at any age: nothing ever writes them.
void remove_abandoned_temporaries(const std::filesystem::path& target);

// Unlinks `path` on a thread of its own, after the unlinks handed over before it.
void remove_in_background(std::filesystem::path path);
// Returns once every unlink handed over so far is done.
void wait_for_background_removals();

// A temporary file of one build beside its target, `<target name>.<random>.tmp`, locked while the
// build runs and removed unless installed.
class BuildTemporary {
  public:
    explicit BuildTemporary(const std::filesystem::path& target);
    BuildTemporary(const BuildTemporary&) = delete;
    BuildTemporary& operator=(const BuildTemporary&) = delete;
    ~BuildTemporary() {
        if (!installed_) remove_file(path_);
    }

    int descriptor() const { return descriptor_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Renames the complete file over the target (after syncing it); the lock goes with the descriptor.
    // The replaced file is freed afterwards on another thread: its last link going in the rename
    // would free its pages (30 ms for a 50 MB guide) while the build waits.
    void install();
    // The same when the caller has fsynced descriptor() and seen it succeed.
    void install_synced();

  private:
    void install_with(void (*rename_over)(const std::filesystem::path&, const std::filesystem::path&));

    std::filesystem::path target_;
    std::filesystem::path path_;
    FileDescriptor descriptor_;
    bool installed_ = false;
};

}  // namespace halvorn::util
