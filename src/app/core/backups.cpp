#include "app/core/backups.hpp"

#include "util/file_io.hpp"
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

}  // namespace

std::string backup_copy_name(const std::string& live_file_name, const std::string& stamp) {
    NameParts parts = backup_name_parts(live_file_name, stamp);
    return parts.stem + parts.extension;
}

std::optional<fs::path> create_backup_copy(const fs::path& backup_dir, const fs::path& live_file,
                                           std::optional<std::string> stamp) {
    if (!fs::exists(live_file)) return std::nullopt;
    NameParts parts = backup_name_parts(util::path_to_utf8(live_file.filename()),
                                        stamp ? *stamp : util::local_backup_stamp());
    fs::create_directories(backup_dir);
    // The copy is complete before its name appears, so a crash never leaves a short backup that
    // could be restored; the name is claimed exclusively, so two copies in one second both survive.
    return util::copy_file_to_new_name(live_file, backup_dir, [&parts](int attempt) {
        if (attempt == 0) return parts.stem + parts.extension;
        return parts.stem + "-" + std::to_string(attempt + 1) + parts.extension;
    });
}

}  // namespace halvorn::app
