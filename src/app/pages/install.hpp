#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::pages {

// The shared page routes (/, /channels, /epg, ...), rendered with every module's page keys.
void install(AppModule& core);

}  // namespace halvorn::app::pages
