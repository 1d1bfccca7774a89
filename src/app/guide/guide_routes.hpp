#pragma once
// The signed-in routes that replace a guide source file or save the guide map.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/guide/epg_map.hpp"
#include "app/model/playlist.hpp"

namespace halvorn::app {

class AppModule;

// /upload-xmltv, /epg/source/channels, /epg/source/guide and /save-epg-map.
void register_guide_routes(AppModule& core);

struct EpgMapSaveCounts {
    int added = 0;
    int changed = 0;
    int removed = 0;
    int redundant = 0;
};

struct EpgMapUpdate {
    EpgMap mapping;
    EpgMapSaveCounts counts;
};

// Applies the guide page's selections to the saved map. `rows` are in display order and
// `selections[i]` is the trimmed choice for row i (empty for none). An override that only repeats a
// row's own `tvg_id`, when the programme listings (`listing_ids`) carry that id, is redundant and
// removed, as is an empty selection's entry. Entries whose key matches no row are kept.
EpgMapUpdate update_epg_map(const std::vector<PlaylistChannel>& rows,
                            const std::vector<std::string>& selections, const EpgMap& saved,
                            const std::set<std::string, std::less<>>& listing_ids);

// "EPG mappings saved (1 added, 1 changed)." or "EPG mappings saved (no changes).".
std::string epg_map_saved_message(const EpgMapSaveCounts& counts);

}  // namespace halvorn::app
