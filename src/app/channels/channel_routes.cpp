#include "app/channels/channel_routes.hpp"

#include "app/core/app_module.hpp"
#include "web/files.hpp"

namespace halvorn::app {

void register_channel_routes(AppModule& core) {
    // Jellyfin's tuner list: public, the stored file byte for byte, with conditional requests.
    core.web().add_route({"GET"}, "/channels.m3u", "channels_m3u", [&core](web::Request& request) {
        web::FileResponseOptions options;
        options.content_type = "audio/x-mpegurl";
        auto file = web::send_file(request, core.data_path(kCurrentPlaylist), options);
        if (!file) return web::Response::html("No playlist loaded.", 404);
        return std::move(*file);
    });
}

}  // namespace halvorn::app
