/*
 * Brings logos from old installations into the data directory first, then registers the channel
 * and logo routes.
 */
#include "app/channels/install.hpp"

#include "app/channels/channel_routes.hpp"
#include "app/channels/logos.hpp"
#include "app/core/app_module.hpp"

namespace halvorn::app::channels {

void install(AppModule& core) {
    copy_legacy_logos(core);
    register_channel_routes(core);
    register_logo_routes(core);
}

}  // namespace halvorn::app::channels
