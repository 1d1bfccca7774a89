#include "app/core/backups.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "util/fs.hpp"
#include "util/time.hpp"

namespace halvorn::app {
namespace fs = std::filesystem;

namespace {

struct NameParts {
    std::string stem;
    std::string extension;  // with its dot, or empty
};

// The last extension as a file manager sees it: ".secret-key" and "name." have none.
NameParts split_extension(const std::string& file_name) {
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == file_name.size()) return {file_name, ""};
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

NameParts backup_name_parts(const std::string& live_file_name, const std::string& stamp) {
    // The uploaded guide gets its own prefix so its copies are not mistaken for playlist copies.
    if (live_file_name == "current.xml") return {"current-xmltv-" + stamp, ".xml"};
    NameParts parts = split_extension(live_file_name);
    parts.stem += "-" + stamp;
    return parts;
}

// Creates the file only when no file of that name exists, so that two backups made at the same
// moment cannot pick the same name. Gives 0 or the errno of the failure.
int reserve_name(const fs::path& path) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wx"), &std::fclose);
    return file != nullptr ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

std::string backup_copy_name(const std::string& live_file_name, const std::string& stamp) {
    NameParts parts = backup_name_parts(live_file_name, stamp);
    return parts.stem + parts.extension;
}

std::optional<fs::path> create_backup_copy(const fs::path& backup_dir, const fs::path& live_file,
                                           std::optional<std::string> stamp) {
    if (!fs::exists(live_file)) return std::nullopt;
    NameParts parts =
        backup_name_parts(live_file.filename().string(), stamp ? *stamp : util::local_backup_stamp());
    fs::create_directories(backup_dir);

    fs::path copy = backup_dir / (parts.stem + parts.extension);
    for (int suffix = 2;; ++suffix) {
        const int error = reserve_name(copy);
        if (error == 0) break;
        if (error != EEXIST) {
            throw fs::filesystem_error("cannot create backup copy", copy,
                                       std::error_code(error, std::generic_category()));
        }
        copy = backup_dir / (parts.stem + "-" + std::to_string(suffix) + parts.extension);
    }
    try {
        util::copy_file_keeping_metadata(live_file, copy);
    } catch (...) {
        std::error_code ignored;
        fs::remove(copy, ignored);
        throw;
    }
    return copy;
}

}  // namespace halvorn::app
