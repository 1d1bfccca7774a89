/*
 * Picks a row's guide-map key by fixed preference, returning the text unchanged.
 */
#include "app/guide/guide_channel.hpp"

namespace halvorn::app {

std::string channel_key(const PlaylistChannel& row) {
    if (!row.tvg_id.empty()) return row.tvg_id;
    if (!row.name.empty()) return row.name;
    return row.channel;
}

}  // namespace halvorn::app
