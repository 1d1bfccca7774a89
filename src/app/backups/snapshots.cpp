/*
 * Lists, groups, creates and finds backup files, with the file names as the only index. The prefix
 * of a name tells which live file it restores, and the stamp at its end tells which snapshot it
 * belongs to. Creating a snapshot gives all its copies one stamp; listing scans the directory, and
 * grouping puts files with equal stamps together again. A change to the naming must therefore be
 * made in the code that writes names and in the code that reads them.
 */
#include "app/backups/snapshots.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "app/core/app_module.hpp"
#include "app/core/data_dir.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownKind = "Legacy / unknown";

// Empty text gives false, so a name that ends in a bare dash has no counter.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-YYYYMMDD-HHMMSS" at the very end of `text`: the 15 stamp characters, or nullopt.
std::optional<std::string> trailing_stamp(std::string_view text) {
    // One dash, eight date digits, one dash and six time digits make 16, which puts the dashes at
    // positions 0 and 9. Only the shape is tested here; stamp_as_local_datetime rejects impossible
    // dates.
    constexpr std::size_t kLength = 16;
    if (text.size() < kLength) return std::nullopt;
    std::string_view tail = text.substr(text.size() - kLength);
    if (tail[0] != '-' || tail[9] != '-' || !all_digits(tail.substr(1, 8)) ||
        !all_digits(tail.substr(10, 6))) {
        return std::nullopt;
    }
    return std::string(tail.substr(1));
}

// The last extension with its dot; leading dots do not start one (".m3u" has none).
std::string_view extension_of(std::string_view name) {
    // For ".m3u" the first other character is at 1 and the last dot at 0, so there is no
    // extension; for "a.m3u" they are at 0 and 1, which gives ".m3u".
    const std::size_t first_non_dot = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first_non_dot == std::string_view::npos || dot == std::string_view::npos || dot < first_non_dot)
        return {};
    return name.substr(dot);
}

// Cuts at both kinds of slash on every platform: "a/b\c.xml" gives "c.xml". A name that ends in a
// slash gives an empty result.
std::string_view final_component(std::string_view name) {
    if (auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    return name;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string format_file_size(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    constexpr const char* kUnits[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB". The second condition stops at GB, so
    // larger sizes stay in that unit and the index stays inside the table.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// A file that is not in the table is called by its own name.
std::string backup_kind_for_path(const fs::path& live_file) {
    const std::string name = util::path_to_utf8(live_file.filename());
    for (const auto& file : kRestorableFiles) {
        if (file.file_name == name) return std::string(file.label);
    }
    return name;
}

// Compares in lower case and looks only at the last path component. The result is a fixed name
// from this list, never text taken from the backup's name.
std::optional<std::string> backup_target_for_filename(std::string_view backup_name) {
    const std::string name = util::to_lower_ascii(final_component(backup_name));
    // A copy still being written (or cut short by a crash) restores to nothing.
    if (is_companion_name(name)) return std::nullopt;
    const std::string_view extension = extension_of(name);
    // The longer prefixes first: "current-xmltv-" is also a "current-" name.
    if (name.starts_with("halvorn-real-guide-")) return "halvorn-real-guide.xml";
    if (name.starts_with("halvorn-channels-")) return "halvorn-channels.xml";
    if (name.starts_with("epg-automation-")) return "epg-automation.json";
    if (name.starts_with("epg-map-")) return "epg-map.txt";
    if (name.starts_with("current-xmltv-")) return "current.xml";
    // Playlists and guides share this prefix, so the extension decides. An .m3u8 copy also
    // restores to current.m3u, and any other extension has no target.
    if (name.starts_with("current-")) {
        if (extension == ".m3u" || extension == ".m3u8") return "current.m3u";
        if (extension == ".xml") return "current.xml";
    }
    return std::nullopt;
}

std::optional<std::string> snapshot_stamp_for_filename(std::string_view backup_name) {
    const std::size_t dot = backup_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == backup_name.size()) return std::nullopt;
    const std::string_view stem = backup_name.substr(0, dot);
    // Tried before removing a counter, because the time half of a stamp is itself a dash followed
    // by digits and would be cut off as one.
    if (auto stamp = trailing_stamp(stem)) return stamp;
    // A collision counter: "current-20260115-093000-2.m3u".
    const std::size_t dash = stem.rfind('-');
    if (dash == std::string_view::npos || !all_digits(stem.substr(dash + 1))) return std::nullopt;
    // With the "-2" of the example removed, the stem ends in the stamp and yields
    // "20260115-093000".
    return trailing_stamp(stem.substr(0, dash));
}

// Turns "20260115-093000" into "2026-01-15T09:30:00", or gives nullopt when the shape, date or
// time is impossible.
std::optional<std::string> stamp_as_local_datetime(std::string_view stamp) {
    if (stamp.size() != 15 || stamp[8] != '-' || !all_digits(stamp.substr(0, 8)) ||
        !all_digits(stamp.substr(9))) {
        return std::nullopt;
    }
    // Cannot throw or overflow, because the digits were checked above and at most four are read.
    auto number = [&](std::size_t pos, std::size_t count) {
        return std::stoi(std::string(stamp.substr(pos, count)));
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const int hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
    constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it is used as an index below.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // February has 29 days in 2028 and 28 in 2026, so "20260229-093000" is refused.
    const int days = kDaysInMonth[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    if (day > days) return std::nullopt;
    std::string text;
    for (auto [pos, count, separator] :
         {std::tuple{0, 4, "-"}, {4, 2, "-"}, {6, 2, "T"}, {9, 2, ":"}, {11, 2, ":"}, {13, 2, ""}}) {
        text.append(stamp.substr(pos, count)).append(separator);
    }
    return text;
}

// Returns the newest entries first, at most `limit` of them. A directory that cannot be opened
// gives an empty list, and a file whose size or time cannot be read is left out.
std::vector<BackupEntry> list_backups(const fs::path& backup_dir, std::size_t limit) {
    std::vector<BackupEntry> found;
    std::error_code error;
    fs::directory_iterator iterator(backup_dir, error);
    if (error) return {};
    for (const auto& item : iterator) {
        // Only files that are what they seem: a link could lead to a file outside the directory.
        if (!item.is_regular_file(error) || item.is_symlink(error)) continue;
        // Copies in progress are not backups yet.
        if (is_companion_name(util::path_to_utf8(item.path().filename()))) continue;
        const auto size = item.file_size(error);
        if (error) continue;
        // Read from the file itself, clamped: a copy keeps the live file's time stamp, which can be
        // any time, even one that the file clock cannot hold.
        const auto modified = util::file_modification_time(item.path());
        if (!modified) continue;

        BackupEntry entry;
        entry.filename = util::path_to_utf8(item.path().filename());
        // The entry is restorable exactly when it has a target; the restore code relies on the two
        // together.
        if (auto target = backup_target_for_filename(entry.filename)) {
            entry.target = *target;
            entry.kind = backup_kind_for_path(*target);
            entry.restorable = true;
        } else {
            entry.kind = std::string(kUnknownKind);
        }
        entry.size = size;
        entry.size_text = format_file_size(size);
        entry.created = *modified;
        found.push_back(std::move(entry));
    }
    // Sorting before the cut makes the limit drop the oldest files. Files with equal times keep
    // the order in which the directory listed them.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.created > b.created; });
    if (found.size() > limit) found.resize(limit);
    return found;
}

std::vector<SystemSnapshot> group_system_snapshots(const std::vector<BackupEntry>& entries) {
    std::map<std::string, SystemSnapshot> groups;
    for (const auto& entry : entries) {
        auto stamp = snapshot_stamp_for_filename(entry.filename);
        if (!stamp) continue;
        // The first file with a stamp creates its group, and later ones join it in the order of
        // the entries.
        SystemSnapshot& group = groups[*stamp];
        group.stamp = *stamp;
        group.files.push_back(entry);
    }
    std::vector<SystemSnapshot> snapshots;
    for (auto& [stamp, group] : groups) {
        auto created = stamp_as_local_datetime(stamp);
        // A stamp carried by a single file is not shown as a snapshot, and neither is one that
        // spells an impossible date.
        if (!created || group.files.size() < 2) continue;
        group.created = *created;
        for (const auto& file : group.files) {
            group.size += file.size;
            if (file.restorable) ++group.restorable_count;
        }
        group.size_text = format_file_size(group.size);
        snapshots.push_back(std::move(group));
    }
    // Fixed-width stamps order like the date-times they spell.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const auto& a, const auto& b) { return a.stamp > b.stamp; });
    return snapshots;
}

std::vector<SystemSnapshot> list_system_snapshots(const fs::path& backup_dir) {
    return group_system_snapshots(list_backups(backup_dir, kSnapshotScanLimit));
}

std::vector<fs::path> create_system_snapshot(const AppModule& core) {
    // Taken once for all files. A stamp per file could change when the second turns over and split
    // the snapshot into two groups.
    const std::string stamp = util::local_backup_stamp();
    std::vector<fs::path> copies;
    for (const auto& file : kRestorableFiles) {
        // A file for which no copy was made is skipped, so the result may be shorter than the
        // table or empty.
        if (auto copy = core.create_backup_copy(core.data_path(file.file_name), stamp))
            copies.push_back(*copy);
    }
    return copies;
}

std::optional<fs::path> find_backup_file(const fs::path& backup_dir, std::string_view requested) {
    // "../../current.m3u" becomes "current.m3u", which is then looked for only in the backup
    // directory. Names that mean a directory are refused, as is one with a NUL character, which
    // would end the path early in system calls.
    const std::string_view name = final_component(requested);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path path = backup_dir / std::string(name);
    std::error_code error;
    // The link itself is examined and not what it leads to, so links are refused along with
    // directories and missing files.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
    return path;
}

}  // namespace halvorn::app
