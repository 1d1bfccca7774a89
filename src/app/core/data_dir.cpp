#include "app/core/data_dir.hpp"

#include <optional>
#include <system_error>

#include "app/core/config.hpp"
#include "platform/data_roots.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowsAppFolder = "Halvorn Guide";

template <std::size_t N>
bool holds_any(const fs::path& directory, const char* const (&names)[N]) {
    for (const char* name : names) {
        std::error_code error;
        if (fs::exists(directory / name, error)) return true;
    }
    return false;
}

// Without "." and "..", links resolved where the path exists, and without a trailing
// separator (which a path that does not exist yet would keep).
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    if (error) return std::nullopt;
    while (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

bool same_location(const fs::path& a, const fs::path& b) {
    auto resolved_a = resolved(a);
    auto resolved_b = resolved(b);
    return resolved_a && resolved_b && *resolved_a == *resolved_b;
}

// Copies one entry and everything below it. Files keep their time stamps and permission bits, as
// do directories once their content is in place. Entries that fail are left out; gives false when
// anything was left out.
bool copy_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (!fs::is_directory(from, error)) {
        try {
            util::copy_file_keeping_metadata(from, to);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (!fs::create_directory(to, error) && !fs::is_directory(to, error)) return false;
    bool complete = true;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
        complete = copy_entry(entry->path(), to / entry->path().filename()) && complete;
    }
    if (error) complete = false;
    fs::file_time_type modified = fs::last_write_time(from, error);
    if (!error) fs::last_write_time(to, modified, error);
    fs::file_status status = fs::status(from, error);
    if (!error) fs::permissions(to, status.permissions(), error);
    return complete;
}

}  // namespace

std::string resolve_data_dir(const DataDirInputs& inputs) {
    if (auto override_dir = inputs.environment.get_non_empty("HALVORN_DATA_DIR")) {
        std::string path =
            platform::expand_user(inputs.environment, inputs.platform, util::trim(*override_dir));
        if (platform::is_absolute_platform_path(inputs.platform, path)) return path;
        return platform::join_platform_path(inputs.platform, util::path_to_utf8(inputs.working_directory),
                                            path);
    }
    fs::path legacy = inputs.app_dir / "data";
    std::error_code error;
    if (fs::is_directory(legacy, error) && holds_any(legacy, kLegacyDataMarkers))
        return util::path_to_utf8(legacy);
    return platform::platform_data_root(inputs.environment, inputs.platform, inputs.packaged_build);
}

void migrate_previous_windows_data_location(
    const DataDirInputs& inputs, const std::string& resolved_data_dir,
    const std::function<fs::path(const std::string&)>& to_local_path) {
    try {
        if (inputs.platform != platform::PlatformKind::kWindows || !inputs.packaged_build) return;
        auto program_data = inputs.environment.get_non_empty("PROGRAMDATA");
        auto local_app_data = inputs.environment.get_non_empty("LOCALAPPDATA");
        if (!program_data || !local_app_data) return;

        using platform::join_platform_path;
        const auto kWindows = platform::PlatformKind::kWindows;
        fs::path target = to_local_path(join_platform_path(kWindows, *program_data, kWindowsAppFolder));
        if (!same_location(to_local_path(resolved_data_dir), target)) return;
        if (holds_any(target, kMigrationMarkers)) return;
        fs::path old_location = to_local_path(join_platform_path(
            kWindows, join_platform_path(kWindows, *local_app_data, kWindowsAppFolder), "data"));
        std::error_code error;
        if (!fs::is_directory(old_location, error) || !holds_any(old_location, kMigrationMarkers)) return;

        fs::create_directories(target, error);
        if (error) return;
        for (fs::directory_iterator entry(old_location, error), end; !error && entry != end;
             entry.increment(error)) {
            fs::path destination = target / entry->path().filename();
            std::error_code ignored;
            if (fs::exists(fs::symlink_status(destination, ignored))) continue;
            copy_entry(entry->path(), destination);
        }
    } catch (const std::exception&) {
        // A failed copy must never stop start-up; the old location still holds everything.
    }
}

void prepare_data_dir(const fs::path& data_dir) {
    for (const fs::path& directory : {data_dir, data_dir / "backups", data_dir / "logos"}) {
        fs::create_directories(directory);
        if (!fs::is_directory(directory)) {
            throw fs::filesystem_error("not a directory", directory,
                                       std::make_error_code(std::errc::not_a_directory));
        }
    }
}

namespace {

// Files the program keeps directly in the data directory. Other files there may be the
// administrator's own (the directory can be anywhere), so only companions of these are removed.
constexpr std::string_view kDataFileNames[] = {
    kSecretKeyFile,
    kAuthConfig,
    kAppConfig,
    kSetupState,
    kJellyfinConfig,
    kCurrentPlaylist,
    kCurrentXmltv,
    kChannelsXml,
    kRealGuideXml,
    kEpgMap,
    kGeneratedGuide,
    kEpgAutomationConfig,
    kEpgAutomationStatus,
    kEpgJobHistory,
    "channel-library.json",
    "source-catalog-cache.json",
    "guide-catalog-cache.json",
    "source-health.json",
    "managed-epg-status.json",
    "telemetry.json",
};

// Directories below the data directory that hold nothing but the program's own files.
constexpr std::string_view kOwnDirectories[] = {kBackupDir, kLogoDir, "managed-epg", kFeedbackOutbox,
                                                kFeedbackSent};

bool is_companion_of_data_file(std::string_view name) {
    // Request bodies spooled to disk are unlinked at once; a crash in between leaves the name.
    if (name.starts_with(".halvorn-spool-")) return true;
    if (!is_companion_name(name)) return false;
    for (std::string_view file : kDataFileNames) {
        if (name.size() > file.size() && name.starts_with(file) && name[file.size()] == '.') return true;
    }
    return false;
}

// Removes the file unless a running build holds its lock (a build in progress keeps its temporary
// locked for as long as it writes). The caller has seen a regular file, not a link, at the path.
bool remove_unless_locked(const fs::path& path) {
    util::FileDescriptor file(util::open_for_reading(path));
    if (!file.valid()) return false;
    const bool unlocked = util::lock_file(file.get(), true, false);
    return unlocked && util::remove_file(path);
}

std::size_t remove_in(const fs::path& directory, bool (*is_leftover)(std::string_view),
                      util::SystemTime older_than) {
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator entries(directory, error), end; !error && entries != end;
         entries.increment(error)) {
        const fs::path& path = entries->path();
        if (!is_leftover(util::path_to_utf8(path.filename()))) continue;
        std::error_code stat_error;
        if (!fs::is_regular_file(entries->symlink_status(stat_error)) || stat_error) continue;
        const auto modified = util::file_modification_time(path);
        if (!modified || *modified >= older_than) continue;
        if (remove_unless_locked(path)) ++removed;
    }
    return removed;
}

}  // namespace

bool is_companion_name(std::string_view file_name) {
    for (std::string_view suffix : kCompanionSuffixes) {
        if (file_name.size() > suffix.size() && file_name.ends_with(suffix)) return true;
    }
    return false;
}

std::size_t remove_leftover_companions(const fs::path& data_dir, util::SystemTime older_than) {
    std::size_t removed = remove_in(data_dir, &is_companion_of_data_file, older_than);
    for (std::string_view directory : kOwnDirectories) {
        removed += remove_in(data_dir / directory, &is_companion_name, older_than);
    }
    return removed;
}

}  // namespace halvorn::app
