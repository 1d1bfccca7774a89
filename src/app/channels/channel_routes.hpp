#pragma once

#include <string_view>

namespace halvorn::app {

class AppModule;

// The background worker that makes the page context of a saved playlist while the save finishes.
inline constexpr std::string_view kPageWarmerWorker = "channel_page_warmer";

// The public playlist route, the channel editing routes and the channel page context.
void register_channel_routes(AppModule& core);

// Adds the playlist keys of the dashboard context: `channels` (sorted rows, each with its `index`,
// `anchor` and `duplicate` flag), `groups`, `duplicate_numbers`, `playlist_loaded`,
// `playlist_mtime` and `channel_count`.
void register_channel_page_context(AppModule& core);

}  // namespace halvorn::app
