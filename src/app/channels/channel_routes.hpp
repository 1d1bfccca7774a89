#pragma once

namespace halvorn::app {

class AppModule;

// The public playlist route and the channel editing routes.
void register_channel_routes(AppModule& core);

}  // namespace halvorn::app
