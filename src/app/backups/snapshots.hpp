#pragma once
// What the backups directory holds: single backup copies, system snapshots (copies that share one
// stamp), which live file each copy restores to, and the copies a snapshot makes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"
#include "util/time.hpp"

namespace halvorn::app {

class AppModule;

struct RestorableFile {
    std::string_view file_name;  // in the data directory
    std::string_view label;
};

// The live files a backup can be restored to, in the order a snapshot copies them.
inline constexpr std::array<RestorableFile, 6> kRestorableFiles = {{
    {"current.m3u", "Playlist"},
    {"current.xml", "Uploaded XMLTV"},
    {"epg-map.txt", "EPG mappings"},
    {"epg-automation.json", "Automation settings"},
    {"halvorn-channels.xml", "Channel catalog"},
    {"halvorn-real-guide.xml", "Programme listings"},
}};

inline constexpr std::size_t kDefaultBackupListLimit = 100;
inline constexpr std::size_t kSnapshotScanLimit = 1000;

struct BackupEntry {
    std::string filename;  // in the backups directory
    std::string kind;      // label of the live file, or "Legacy / unknown"
    bool restorable = false;
    std::uintmax_t size = 0;
    std::string size_text;
    // The copy's modification time, which is the live file's last change before the copy.
    util::SystemTime created;
    std::string target;  // live file name, empty when not restorable
};

struct SystemSnapshot {
    std::string stamp;               // "20260115-093000"
    std::vector<BackupEntry> files;  // newest first
    std::uintmax_t size = 0;
    std::string created;  // the stamp as a local date-time, "2026-01-15T09:30:00"
    std::string size_text;
    int restorable_count = 0;
};

// "512 B", "1.5 KB", "1.0 MB", ... up to GB, one decimal above bytes.
std::string format_file_size(std::uintmax_t bytes);

// The label of a live file ("Playlist"), else its file name.
std::string backup_kind_for_path(const std::filesystem::path& live_file);

// The live file name a backup restores to, decided by the name's prefix and extension only.
std::optional<std::string> backup_target_for_filename(std::string_view backup_name);

// The "YYYYMMDD-HHMMSS" stamp at the end of a backup name (before an optional "-N" counter and the
// extension), or nullopt.
std::optional<std::string> snapshot_stamp_for_filename(std::string_view backup_name);

// The stamp as "YYYY-MM-DDTHH:MM:SS", or nullopt when it is no real date and time.
std::optional<std::string> stamp_as_local_datetime(std::string_view stamp);

// Every regular file directly in the directory (symbolic links and companions of copies in progress
// excluded), newest first (equal times keep directory order), at most `limit`. Empty when the
// directory is missing.
std::vector<BackupEntry> list_backups(const std::filesystem::path& backup_dir,
                                      std::size_t limit = kDefaultBackupListLimit);

// Groups listed entries by stamp; groups of fewer than two files or with an impossible date are no
// snapshot. Newest first.
std::vector<SystemSnapshot> group_system_snapshots(const std::vector<BackupEntry>& entries);
std::vector<SystemSnapshot> list_system_snapshots(const std::filesystem::path& backup_dir);

// Copies every restorable live file that exists under one fresh stamp; the copies made.
std::vector<std::filesystem::path> create_system_snapshot(const AppModule& core);

// The backup a requested name refers to: only its final component counts (after the last "/" or
// "\"), and only a regular file directly inside the directory is found.
std::optional<std::filesystem::path> find_backup_file(const std::filesystem::path& backup_dir,
                                                      std::string_view requested);

}  // namespace halvorn::app
