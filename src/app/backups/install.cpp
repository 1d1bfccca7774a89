/*
 * Connects backups to the application by registering their routes and page data.
 */
#include "app/backups/install.hpp"

#include "app/backups/backup_routes.hpp"
#include "app/core/app_module.hpp"

namespace halvorn::app::backups {

void install(AppModule& core) { register_backup_routes(core); }

}  // namespace halvorn::app::backups
