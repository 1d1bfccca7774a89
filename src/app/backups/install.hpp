#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::backups {

// Backups and snapshots: their page keys and the restore and delete routes.
void install(AppModule& core);

}  // namespace halvorn::app::backups
