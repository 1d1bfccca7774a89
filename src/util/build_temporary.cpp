/*
 * Gives a build a locked temporary file next to its target and later renames it over the target.
 * Creating one first clears leftovers of earlier builds in the same directory. Installing keeps a
 * second hard link to the old file where possible, so the rename does not free its data; that link
 * is then handed to a single background thread for unlinking. Retired links that were never
 * unlinked are picked up by the next cleaning.
 */
#include "util/build_temporary.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/crypto.hpp"
#include "util/fs.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;

// Takes the error number by value, so building the message cannot disturb it.
[[noreturn]] void throw_errno(int error, const std::string& action, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), action + " " + path_to_utf8(path));
}

constexpr std::string_view kRetiredSuffix = ".old.tmp";

// Stays in the target's directory so that renames and hard links remain within one directory. Six
// random bytes give 12 hexadecimal digits: "guide" becomes "guide.", 12 digits and the suffix.
fs::path random_companion(const fs::path& target, std::string_view suffix) {
    return target.parent_path() / path_from_utf8(path_to_utf8(target.filename()) + "." +
                                                 hex_lower(random_bytes(6)) + std::string(suffix));
}

// One thread that unlinks what it is handed, in order; started with the first removal and joined
// when the program ends.
class BackgroundRemover {
  public:
    BackgroundRemover() = default;
    BackgroundRemover(const BackgroundRemover&) = delete;
    BackgroundRemover& operator=(const BackgroundRemover&) = delete;
    ~BackgroundRemover() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so the worker cannot miss it between testing its condition and
            // going to sleep.
            stopping_ = true;
        }
        changed_.notify_all();
        if (!worker_.joinable()) return;
#ifndef _WIN32
        // A forked child has no such thread to join.
        if (owner_ != ::getpid()) {
            // Destroying a std::thread that is still joinable would terminate the process, so the
            // handle is given up instead.
            worker_.detach();
            return;
        }
#endif
        worker_.join();
    }

    void add(fs::path path) {
        {
            std::lock_guard lock(mutex_);
            // Tested and started under the mutex, so two first callers cannot start two threads.
            // If the thread cannot be started, the exception leaves before the path is queued or
            // counted.
            if (!worker_.joinable()) {
#ifndef _WIN32
                owner_ = ::getpid();
#endif
                worker_ = std::thread([this] { run(); });
            }
            queue_.push_back(std::move(path));
            ++pending_;
        }
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        // Waits on the count, not on the queue: a path already taken from the queue may not be
        // unlinked yet.
        changed_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            // Reached with an empty queue only when stopping, so paths queued before the end are
            // still removed.
            if (queue_.empty()) return;
            const fs::path path = std::move(queue_.front());
            queue_.pop_front();
            // The unlink may be slow; releasing the mutex lets add() queue further paths
            // meanwhile.
            lock.unlock();
            remove_file(path);
            lock.lock();
            --pending_;
            changed_.notify_all();
        }
    }

    // Guards the queue, the count and the stop flag. One condition variable serves both the worker
    // and the waiters, hence notify_all throughout.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<fs::path> queue_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
#ifndef _WIN32
    // The process that started the worker; a fork copies this object but not the thread.
    pid_t owner_ = 0;
#endif
    std::thread worker_;
};

BackgroundRemover& background_remover() {
    static BackgroundRemover remover;
    return remover;
}

// A second link to `target`, so that replacing it does not free it; nothing when there is no
// target or the file system refuses links (the rename then frees it as before).
std::optional<fs::path> retire(const fs::path& target) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path link = random_companion(target, kRetiredSuffix);
        if (make_hard_link(target, link)) return link;
        // Only a name collision is worth another random name; any other error would recur.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void remove_in_background(fs::path path) { background_remover().add(std::move(path)); }

void wait_for_background_removals() { background_remover().wait(); }

bool is_retired_link_of(std::string_view name, std::string_view target_name) {
    // The length test keeps the separator dot and the suffix from overlapping. For "guide" at
    // least 5 + 1 + 8 = 14 characters are needed, so "guide.old.tmp" with 13 is no retired link.
    return is_temporary_of(name, target_name) &&
           name.size() >= target_name.size() + 1 + kRetiredSuffix.size() && name.ends_with(kRetiredSuffix);
}

bool is_temporary_of(std::string_view name, std::string_view target_name) {
    // The length test comes first because it also keeps the index of the separator dot within the
    // name.
    return name.size() >= target_name.size() + 4 && name.starts_with(target_name) &&
           name[target_name.size()] == '.' && name.ends_with(".tmp");
}

// Removes temporaries of `target` that builds killed half-way left behind. A running build holds a
// lock on its file, and a file that is still being created is too young to be taken.
void remove_abandoned_temporaries(const fs::path& target) {
    const std::string target_name = path_to_utf8(target.filename());
    const auto now = fs::file_time_type::clock::now();
    // An unreadable directory ends the loop quietly: cleaning is best effort and does not stop a
    // build. Errors about a single file go to stat_error, so they skip only that file.
    std::error_code error;
    for (fs::directory_iterator entries(target.parent_path(), error), end; !error && entries != end;
         entries.increment(error)) {
        const fs::path& path = entries->path();
        const std::string name = path_to_utf8(path.filename());
        if (!is_temporary_of(name, target_name)) continue;
        // Decided before age and lock, which say nothing about a link to an already replaced file.
        if (is_retired_link_of(name, target_name)) {
            remove_file(path);
            continue;
        }
        std::error_code stat_error;
        const auto modified = fs::last_write_time(path, stat_error);
        // The age limit covers the moment between a build creating its file and locking it: at 59
        // seconds a file is left alone, at 60 it may go.
        if (stat_error || now - modified < kStaleTemporaryAge) continue;
        // Opening a symbolic link would lock the file it points to instead of the link.
        if (entries->is_symlink(stat_error)) continue;
        FileDescriptor file(open_for_reading(path));
        // Failing to get the lock means the file may belong to a running build, so it stays.
        if (!file.valid() || !lock_file(file.get(), true, false)) continue;
        remove_file(path);
    }
}

BuildTemporary::BuildTemporary(const fs::path& target) : target_(target) {
    remove_abandoned_temporaries(target);
    for (int attempt = 0; !descriptor_.valid(); ++attempt) {
        path_ = random_companion(target, ".tmp");
        FileDescriptor created(open_for_writing(path_, WriteOpen::kCreateNew));
        if (!created.valid()) {
            // Up to eight collisions are retried with a new name; the ninth is thrown like any
            // other error.
            if (errno == EEXIST && attempt < 8) continue;
            throw_errno(errno, "Cannot create", path_);
        }
        if (!lock_file(created.get(), true, false)) throw_errno(errno, "Cannot lock", path_);
        // Stored only once locked, which also ends the loop.
        descriptor_ = std::move(created);
    }
}

void BuildTemporary::install() { install_with(&atomic_install_file); }

void BuildTemporary::install_synced() { install_with(&install_synced_file); }

void BuildTemporary::install_with(void (*rename_over)(const fs::path&, const fs::path&)) {
    // The link must exist before the rename, which takes the target's name away from the old file.
    const std::optional<fs::path> retired = retire(target_);
    try {
        rename_over(path_, target_);
    } catch (...) {
        // A failed rename needs no extra link. installed_ stays false, so the destructor removes
        // the temporary file.
        if (retired) remove_file(*retired);
        throw;
    }
    // Set right after the rename, so the destructor does not unlink a path that is no longer this
    // build's.
    installed_ = true;
    descriptor_.reset();
    if (retired) remove_in_background(*retired);
}

}  // namespace halvorn::util
