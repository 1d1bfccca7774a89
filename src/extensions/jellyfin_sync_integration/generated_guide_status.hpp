#pragma once
// Guide states corrected from the managed back end's output. The matcher compares the line-up with the
// guide the administrator uploaded, so a channel whose programmes arrive through a managed mapping,
// under the provider's own identifier, still looks unmatched there; the generated guide says otherwise.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/playlist.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::jellyfin_sync_integration {

inline constexpr std::string_view kGeneratedGuideSource = "generated_guide";
inline constexpr std::string_view kGeneratedGuideReason =
    "Programme data present in Halvorn Guide generated XMLTV";

// The text up to the first "@", trimmed ("Name.us@HD" gives "Name.us").
std::string base_identifier(std::string_view identifier);
// The text after the last "#", trimmed ("Plex/us#abc" gives "abc").
std::string provider_identifier(std::string_view identifier);

// What the generated guide has programmes for.
struct GeneratedGuideIndex {
    // Every trimmed `channel` of a programme, with its base and its provider identifier.
    std::set<std::string, std::less<>> programme_ids;
    // The normalised display names of the channels that have programmes.
    std::set<std::string, std::less<>> programme_names;
};

// Reads the guide as a stream; a missing, unreadable or malformed file gives an empty index.
GeneratedGuideIndex read_generated_guide_index(const std::filesystem::path& guide);

// The stored guide matches of the automation settings file, read as stored, by trimmed
// `channel_id` (the later of two wins); a missing or damaged file gives none.
std::map<std::string, util::Json, std::less<>> read_stored_selections(
    const std::filesystem::path& automation_config);

// The files the correction reads.
struct GeneratedGuideFiles {
    std::filesystem::path guide;              // managed-epg/managed-guide.xml
    std::filesystem::path automation_config;  // epg-automation.json
};
GeneratedGuideFiles generated_guide_files(const app::AppModule& core);

// A copy of `epg_status` (keyed by the guide-map key; not an object: empty) in which every channel
// that has programmes in the generated guide and is not `matched` or `manual` carries a `matched`
// record from the generated guide. `channels` is a list of channel objects: `catalog_id`, `tvg_id`,
// `tvg-id`, `name`, `tvg_name`, `channel`.
util::Json augment_epg_status_from_generated_guide(const util::Json& channels, const util::Json& epg_status,
                                                   const GeneratedGuideFiles& files);
// The same for playlist rows.
util::Json augment_epg_status_from_generated_guide(const std::vector<app::PlaylistChannel>& channels,
                                                   const util::Json& epg_status,
                                                   const GeneratedGuideFiles& files);

}  // namespace halvorn::extensions::jellyfin_sync_integration
