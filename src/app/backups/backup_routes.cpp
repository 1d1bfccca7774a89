/*
 * Carries out the create, restore and delete actions of the backups page and builds the lists it
 * shows. Each handler either throws a UserError to refuse or returns a redirect with a message,
 * and run_form_action wraps them all. Names and stamps from the request are looked up in the
 * backup directory before anything is touched. Both restore handlers hold the playlist lock and
 * copy the live files before overwriting them.
 */
#include "app/backups/backup_routes.hpp"

#include <algorithm>

#include "app/backups/snapshots.hpp"
#include "app/core/app_module.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "web/actions.hpp"

namespace halvorn::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotNotFound = "System snapshot was not found.";
constexpr std::string_view kBackupNotFound = "Backup file was not found.";

web::Response flash_and_redirect(const AppModule& core, web::Request& request, std::string_view category,
                                 std::string_view message) {
    return web::flash_and_redirect(request, category, message, core.web().url_for("backups_page"));
}

// The stamp from the request is only compared with the stamps found by a fresh scan and never
// becomes part of a path.
std::optional<SystemSnapshot> find_snapshot(const AppModule& core, std::string_view stamp) {
    for (auto& snapshot : list_system_snapshots(core.data_path(kBackupDir))) {
        // The list is a temporary that ends with this loop, so its element can be moved out.
        if (snapshot.stamp == stamp) return std::move(snapshot);
    }
    return std::nullopt;
}

// symlink_status does not follow links, so a link is refused even when it leads to a regular file.
// A missing file or a failed query also gives false.
bool is_regular_file_here(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

web::Response create_snapshot(const AppModule& core, web::Request& request) {
    const std::size_t count = create_system_snapshot(core).size();
    // An empty result is a refusal, so success is never reported for a snapshot without files.
    if (count == 0) throw UserError("Nothing is available to back up yet.");
    return flash_and_redirect(
        core, request, "success",
        "Created system snapshot with " + std::to_string(count) + (count == 1 ? " file." : " files."));
}

web::Response restore_snapshot(const AppModule& core, web::Request& request) {
    // The playlist is among the files; no edit may interleave with the restore.
    auto lock = core.lock_playlist();
    const std::string stamp = request.path_param("stamp");
    // Looked up before the safety snapshot is made: an unknown stamp leaves no new files behind,
    // and the list of files to restore is fixed before new copies appear.
    auto snapshot = find_snapshot(core, stamp);
    if (!snapshot) throw UserError(std::string(kSnapshotNotFound));

    // Taken before anything is overwritten, so the restore itself can be undone.
    create_system_snapshot(core);
    int restored = 0;
    const fs::path backup_dir = core.data_path(kBackupDir);
    for (const auto& file : snapshot->files) {
        // Files of unknown origin may share the stamp, but without a target there is nowhere to
        // put them.
        if (!file.restorable || file.target.empty()) continue;
        const fs::path backup = backup_dir / file.filename;
        // A file may have vanished since the scan; it is skipped and not counted. With three
        // files, one of them gone, the message says 2.
        if (!is_regular_file_here(backup)) continue;
        util::copy_file_keeping_metadata(backup, core.data_path(file.target));
        ++restored;
    }
    return flash_and_redirect(core, request, "success",
                              "Restored system snapshot " + stamp + " (" + std::to_string(restored) +
                                  " files). A safety snapshot was created first.");
}

// Removes every file of the group, restorable or not. It takes no playlist lock because it changes
// only the backup directory.
web::Response delete_snapshot(const AppModule& core, web::Request& request) {
    const std::string stamp = request.path_param("stamp");
    auto snapshot = find_snapshot(core, stamp);
    if (!snapshot) throw UserError(std::string(kSnapshotNotFound));
    int deleted = 0;
    const fs::path backup_dir = core.data_path(kBackupDir);
    for (const auto& file : snapshot->files) {
        const fs::path backup = backup_dir / file.filename;
        // fs::remove returns false when the file is already gone, so only real deletions are
        // counted.
        if (is_regular_file_here(backup) && fs::remove(backup)) ++deleted;
    }
    return flash_and_redirect(
        core, request, "success",
        "Deleted system snapshot " + stamp + " (" + std::to_string(deleted) + " files).");
}

web::Response restore_backup(const AppModule& core, web::Request& request) {
    auto lock = core.lock_playlist();
    // Only the last part of the requested name is used, so the request cannot point outside the
    // backup directory.
    auto backup = find_backup_file(core.data_path(kBackupDir), request.path_param("filename"));
    if (!backup) throw UserError(std::string(kBackupNotFound));
    const std::string name = util::path_to_utf8(backup->filename());
    // The name alone decides what is overwritten. "current-20260115-093000.zip" matches no known
    // target and is refused before any file changes.
    auto target = backup_target_for_filename(name);
    if (!target) {
        throw UserError("Halvorn Guide cannot safely determine what this legacy backup should restore.");
    }
    const fs::path live_file = core.data_path(*target);
    // Must come before the copy below, which replaces the live contents.
    core.backup_file(live_file);
    util::copy_file_keeping_metadata(*backup, live_file);
    return flash_and_redirect(core, request, "success",
                              "Restored " + backup_kind_for_path(live_file) + " from \"" + name +
                                  "\". The previously active file was backed up first.");
}

// Needs no known target, unlike a restore, so files of unknown origin can still be removed.
web::Response delete_backup(const AppModule& core, web::Request& request) {
    auto backup = find_backup_file(core.data_path(kBackupDir), request.path_param("filename"));
    if (!backup) throw UserError(std::string(kBackupNotFound));
    fs::remove(*backup);
    return flash_and_redirect(core, request, "success",
                              "Deleted backup \"" + util::path_to_utf8(backup->filename()) + "\".");
}

void add_backup_context(const PageRequest& page, util::Json& context) {
    // One scan serves both lists: the page's entries are the newest of the snapshot scan.
    auto entries = list_backups(page.core.data_path(kBackupDir), kSnapshotScanLimit);
    // Grouping has to happen before the list is shortened, or snapshots would lose the files that
    // fall beyond the page's limit.
    auto snapshots = group_system_snapshots(entries);
    // The minimum makes this only ever shrink the list; a plain resize could append blank entries.
    entries.resize(std::min(entries.size(), kDefaultBackupListLimit));

    util::Json backups = util::Json::array();
    for (const auto& entry : entries) backups.push_back(backup_entry_view(page.core, entry));
    util::Json snapshot_views = util::Json::array();
    for (const auto& snapshot : snapshots)
        snapshot_views.push_back(system_snapshot_view(page.core, snapshot));
    // Booleans for the template, which cannot test a list for items without iterating it.
    context["has_backups"] = !backups.empty();
    context["has_system_snapshots"] = !snapshot_views.empty();
    // Flags and counts are read before their arrays are moved into the context, because a
    // moved-from array can no longer be relied on for its size.
    context["backup_count"] = backups.size();
    context["backups"] = std::move(backups);
    context["snapshot_count"] = snapshot_views.size();
    context["system_snapshots"] = std::move(snapshot_views);
}

}  // namespace

// The endpoint and parameter names used for the addresses must match those in
// register_backup_routes. The same holds for the snapshot view.
util::Json backup_entry_view(const AppModule& core, const BackupEntry& entry) {
    const auto& web = core.web();
    return {{"filename", entry.filename},
            {"kind", entry.kind},
            {"restorable", entry.restorable},
            {"size", entry.size},
            {"size_text", entry.size_text},
            {"created", util::local_iso_datetime(entry.created)},
            {"created_text", util::local_log_stamp(entry.created)},
            {"target", entry.target},
            {"restore_url", web.url_for("restore_backup", {{"filename", entry.filename}})},
            {"delete_url", web.url_for("delete_backup", {{"filename", entry.filename}})}};
}

util::Json system_snapshot_view(const AppModule& core, const SystemSnapshot& snapshot) {
    const auto& web = core.web();
    util::Json files = util::Json::array();
    for (const auto& file : snapshot.files) files.push_back(backup_entry_view(core, file));
    std::string created_text = snapshot.created;
    // Turns "2026-01-15T09:30:00" into "2026-01-15 09:30:00" for display.
    std::replace(created_text.begin(), created_text.end(), 'T', ' ');
    return {{"stamp", snapshot.stamp},
            {"created", snapshot.created},
            {"created_text", created_text},
            {"size", snapshot.size},
            {"size_text", snapshot.size_text},
            {"restorable_count", snapshot.restorable_count},
            {"file_count", snapshot.files.size()},
            {"files", std::move(files)},
            {"restore_url", web.url_for("restore_backup_snapshot", {{"stamp", snapshot.stamp}})},
            {"delete_url", web.url_for("delete_backup_snapshot", {{"stamp", snapshot.stamp}})}};
}

// Gives all five actions the same shape: POST only, signed-in users only, and a return to the
// backups page.
void register_backup_routes(AppModule& core) {
    auto& web = core.web();
    // A refusal is a UserError, shown on the backups page like every outcome of these actions.
    auto route = [&](const char* pattern, const char* endpoint,
                     web::Response (*handler)(const AppModule&, web::Request&)) {
        web.add_route(
            {"POST"}, pattern, endpoint,
            [&core, handler](web::Request& request) {
                // The handler pointer is captured by value because the parameters of the route
                // helper are gone when a request arrives. The module is captured by reference and
                // must outlive the routes.
                return web::run_form_action(request, core.web().url_for("backups_page"),
                                            [&] { return handler(core, request); });
            },
            web::Access::kSignedIn);
    };
    route("/backups/create", "create_backup_snapshot", create_snapshot);
    route("/backups/restore-snapshot/<stamp>", "restore_backup_snapshot", restore_snapshot);
    route("/backups/delete-snapshot/<stamp>", "delete_backup_snapshot", delete_snapshot);
    // Whatever slashes the value contains, find_backup_file keeps only the part after the last
    // one.
    route("/backups/restore/<path:filename>", "restore_backup", restore_backup);
    route("/backups/delete/<path:filename>", "delete_backup", delete_backup);
    core.page_context.add("backups", add_backup_context);
}

}  // namespace halvorn::app
