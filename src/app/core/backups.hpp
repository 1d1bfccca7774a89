#pragma once
// Time-stamped copies of data files, made before a file is replaced.

#include <filesystem>
#include <optional>
#include <string>

namespace halvorn::app {

// "current-xmltv-{stamp}.xml" for current.xml, else "{stem}-{stamp}{ext}".
std::string backup_copy_name(const std::string& live_file_name, const std::string& stamp);

// Copies `live_file` into `backup_dir` (bytes, modification time, permission bits) under the name
// above, inserting "-2", "-3", ... before the extension on a collision. `stamp` defaults to the
// current local time ("20260115-093000"). The copy is written to a companion ending in ".tmp" and
// appears under its name only when complete. Gives nullopt and copies nothing when the live file
// does not exist. Throws on a failed copy.
std::optional<std::filesystem::path> create_backup_copy(const std::filesystem::path& backup_dir,
                                                        const std::filesystem::path& live_file,
                                                        std::optional<std::string> stamp = std::nullopt);

}  // namespace halvorn::app
