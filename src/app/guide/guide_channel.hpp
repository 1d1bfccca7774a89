#pragma once
// One XMLTV `channel` element as the matcher sees it, and the key that ties a playlist row to the
// guide map.

#include <string>
#include <vector>

#include "app/model/playlist.hpp"

namespace halvorn::app {

struct GuideChannelEntry {
    std::string id;                  // the `id` attribute; empty when absent
    std::vector<std::string> names;  // trimmed `display-name` texts in document order, empty ones skipped
    std::string icon;                // `src` of the first `icon` child; may be empty

    bool operator==(const GuideChannelEntry&) const = default;
};

// The row's key in the guide map: `tvg_id` when not empty, else `name`, else the channel number text
// (which may itself be empty). Used verbatim: no trimming, no case folding.
std::string channel_key(const PlaylistChannel& row);

}  // namespace halvorn::app
