#pragma once
// The Jellyfin connection's replaceable operations. The reachability extension replaces the loader
// (it cleans up the address) and the generated-guide extension wraps the sync health, so every caller
// goes through the slot at the moment of the call.

#include <vector>

#include "app/core/operation_slot.hpp"
#include "app/model/playlist.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

// The Jellyfin settings: an object with exactly `server_url` and `api_key` (both text, maybe empty).
using LoadJellyfinConfig = util::Json();
// The sync health record of the line-up against Jellyfin's channel list. `epg_status` maps a
// channel's guide-map key to its page match record; `settings` is a Jellyfin settings object.
using BuildJellyfinSyncHealth = util::Json(const std::vector<PlaylistChannel>& channels,
                                           const util::Json& epg_status, const util::Json& settings);

inline constexpr OperationKey<LoadJellyfinConfig> kLoadJellyfinConfig{"load_jellyfin_config"};
inline constexpr OperationKey<BuildJellyfinSyncHealth> kBuildJellyfinSyncHealth{"build_jellyfin_sync_health"};

}  // namespace halvorn::app
