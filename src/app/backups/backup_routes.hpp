#pragma once

#include "util/json_file.hpp"

namespace halvorn::app {

class AppModule;
struct BackupEntry;
struct SystemSnapshot;

// View data of the backups page, with the form addresses of each entry.
util::Json backup_entry_view(const AppModule& core, const BackupEntry& entry);
util::Json system_snapshot_view(const AppModule& core, const SystemSnapshot& snapshot);

// The snapshot, restore and delete routes, and the `backups`, `backup_count`, `system_snapshots` and
// `snapshot_count` keys of the page context.
void register_backup_routes(AppModule& core);

}  // namespace halvorn::app
