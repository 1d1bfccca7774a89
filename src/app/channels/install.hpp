#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::channels {

// The playlist: the public /channels.m3u, the editing routes and their page keys, the logos and
// the one-time copy of logos kept by older versions.
void install(AppModule& core);

}  // namespace halvorn::app::channels
