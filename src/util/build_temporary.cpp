#include "util/build_temporary.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/crypto.hpp"
#include "util/fs.hpp"

namespace halvorn::util {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& action, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), action + " " + path.string());
}

}  // namespace

bool is_temporary_of(std::string_view name, std::string_view target_name) {
    return name.size() >= target_name.size() + 4 && name.starts_with(target_name) &&
           name[target_name.size()] == '.' && name.ends_with(".tmp");
}

// Removes temporaries of `target` that builds killed half-way left behind. A running build holds a
// lock on its file, and a file that is still being created is too young to be taken.
void remove_abandoned_temporaries(const fs::path& target) {
    const std::string target_name = target.filename().string();
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::directory_iterator entries(target.parent_path(), error), end; !error && entries != end;
         entries.increment(error)) {
        const fs::path& path = entries->path();
        if (!is_temporary_of(path.filename().string(), target_name)) continue;
        std::error_code stat_error;
        const auto modified = fs::last_write_time(path, stat_error);
        if (stat_error || now - modified < kStaleTemporaryAge) continue;
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlink(path.c_str());
    }
}

BuildTemporary::BuildTemporary(const fs::path& target) : target_(target) {
    remove_abandoned_temporaries(target);
    for (int attempt = 0; !descriptor_.valid(); ++attempt) {
        path_ =
            target.parent_path() / (target.filename().string() + "." + hex_lower(random_bytes(6)) + ".tmp");
        FileDescriptor created(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!created.valid()) {
            if (errno == EEXIST && attempt < 8) continue;
            throw_errno(errno, "Cannot create", path_);
        }
        if (::flock(created.get(), LOCK_EX | LOCK_NB) != 0) throw_errno(errno, "Cannot lock", path_);
        descriptor_ = std::move(created);
    }
}

void BuildTemporary::install() {
    atomic_install_file(path_, target_);
    installed_ = true;
    descriptor_.reset();
}

}  // namespace halvorn::util
