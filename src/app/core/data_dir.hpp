#pragma once
// Where the data directory is, the one-time copy of the earlier Windows location, and the standing
// subdirectories. Pure functions of their inputs so every platform's rule is testable anywhere.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "util/time.hpp"

namespace halvorn::app {

// Files whose presence marks a directory as holding an installation's data.
inline constexpr const char* kLegacyDataMarkers[] = {"current.m3u", "current.xml", "app-config.json",
                                                     "setup.json", "jellyfin.json"};
inline constexpr const char* kMigrationMarkers[] = {"auth.json",       "current.m3u", "current.xml",
                                                    "app-config.json", "setup.json",  "jellyfin.json",
                                                    "epg-map.txt"};

struct DataDirInputs {
    platform::Environment environment;
    platform::PlatformKind platform = platform::PlatformKind::kOther;
    bool packaged_build = false;
    std::filesystem::path app_dir;            // holds the legacy `data` directory
    std::filesystem::path working_directory;  // a relative HALVORN_DATA_DIR counts from here
};

// HALVORN_DATA_DIR (trimmed, "~" expanded, relative to the working directory), else the legacy
// `data` directory inside the application directory when it holds a marker file, else the platform
// data root. Returned as a platform path text.
std::string resolve_data_dir(const DataDirInputs& inputs);

// Copies %LOCALAPPDATA%\Halvorn Guide\data into the resolved directory once, under the conditions of
// a packaged Windows build moving to %PROGRAMDATA%\Halvorn Guide. `to_local_path` maps a platform
// path text to a path of this host (identity on the real platform; tests map Windows texts into a
// temporary tree). Never throws; entries that fail to copy are skipped.
void migrate_previous_windows_data_location(
    const DataDirInputs& inputs, const std::string& resolved_data_dir,
    const std::function<std::filesystem::path(const std::string&)>& to_local_path);

// Creates the directory with `backups` and `logos` (and missing parents). Throws on failure.
void prepare_data_dir(const std::filesystem::path& data_dir);

// Endings of the files that writers fill beside a file before renaming them over it.
inline constexpr std::string_view kCompanionSuffixes[] = {".tmp", ".incoming", ".managed-incoming",
                                                          ".upload-test", ".setup-test"};
// Whether a file name is such a companion (or a build's temporary, "<name>.<random>.tmp").
bool is_companion_name(std::string_view file_name);

// Removes the companions and build temporaries that writers killed half-way left behind: in the data
// directory those of its own files ("current.m3u.tmp", "generated-guide.xml.3f9a0c1b2d4e.tmp") and
// request bodies spooled there (".halvorn-spool-*"), in the directories only the program writes
// (`backups`, `logos`, ...) every companion. Only regular files last changed before `older_than`
// go, and none that a running build holds locked, so a write that another instance has in progress
// is left alone. Never throws; gives the count removed.
std::size_t remove_leftover_companions(const std::filesystem::path& data_dir, util::SystemTime older_than);

}  // namespace halvorn::app
