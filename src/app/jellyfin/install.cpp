/*
 * Registers Jellyfin with the core in sequence: operations first, then page context, then routes.
 */
#include "app/jellyfin/install.hpp"

#include "app/jellyfin/jellyfin_routes.hpp"

namespace halvorn::app::jellyfin {

void install(AppModule& core) {
    register_jellyfin_operations(core);
    register_jellyfin_page_context(core);
    register_jellyfin_routes(core);
}

}  // namespace halvorn::app::jellyfin
