#pragma once
// The guide Jellyfin downloads: the merge of the channel catalogue with the programme listings plus
// an alias channel for every playlist row mapped through the guide map, and the simpler filtered
// copy of the uploaded XMLTV file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/guide/epg_map.hpp"
#include "app/model/playlist.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

class AppModule;

struct ManualAlias {
    std::string source;  // the mapped guide channel id
    std::string alias;   // the id the row receives its listings under

    bool operator==(const ManualAlias&) const = default;
};

struct MergedGuideResult {
    std::size_t channels = 0;    // channel elements written, aliases included
    std::size_t programmes = 0;  // programme elements written, alias copies included
    // Catalogue ids the listings do not define, written channels without programmes and mapped ids
    // the listings do not define; sorted in code-point order.
    std::vector<std::string> missing_ids;
    std::vector<ManualAlias> manual_aliases;  // in the order created
    std::size_t manual_alias_programmes = 0;

    std::size_t channels_without_programmes() const { return missing_ids.size(); }
    // The record the status file and the job history store: `channels`, `programmes`,
    // `channels_without_programmes`, `missing_ids`, `manual_aliases`, `manual_alias_count`,
    // `manual_alias_programmes`.
    util::Json to_json() const;
};

// The files and data of one merged build, so that it can also run outside a data directory.
struct MergedGuideInputs {
    std::filesystem::path catalogue;  // the wanted guide ids
    std::filesystem::path listings;   // the full guide
    std::filesystem::path output;     // installed only when the build succeeds
    // Playlist rows in file order and the guide map; asked for once the sources have been checked.
    std::function<std::vector<PlaylistChannel>()> load_rows;
    std::function<EpgMap()> load_map;
    // `date` of a listings root that has none (YYYYMMDD); today's local date when empty.
    std::string today;
};

// Builds the merged guide and installs it at `inputs.output`. Every channel element comes before the
// first programme (XMLTV requires it): catalogue channels in requested order, then alias channels in
// the order created; then catalogue programmes in document order, then each alias's copies row by
// row (rows that share an alias and its mapping, such as backup streams, add them once). The
// document goes to a temporary file of this build's own, is parsed back completely and
// only then renamed over the output, so concurrent builds and a build killed half-way never leave a
// partial guide behind. Throws UserError with the administrator's message (XmlParseError for a
// malformed source), std::system_error on a file-system failure; the output is then untouched.
MergedGuideResult build_merged_guide(const MergedGuideInputs& inputs);
// The same on the data directory's catalogue, listings, playlist and guide map, writing the hosted
// guide file and then its compressed copy (whose failure is logged, not thrown).
MergedGuideResult build_merged_guide(const AppModule& core);

// Which guide source files exist (`channels_xml`, `real_guide_xml`, `generated`) and when the two
// sources were last changed (`channels_xml_mtime`, `real_guide_xml_mtime`, null when missing).
util::Json guide_source_status(const AppModule& core);

// Local modification time of a file as "2025-01-31 14:05:09", or null when it is missing.
util::Json local_modification_time(const std::filesystem::path& path);

// Guide ids the playlist wants from the matcher's source file: per row in display order, the saved
// mapping when the source has that id, else the automatic match when it is exact. May repeat ids;
// empty when the source file does not exist.
std::vector<std::string> get_desired_epg_ids(const AppModule& core);

// Writes a copy of the XMLTV file `source_path` (text repaired) keeping only the channels and
// programmes of the non-empty `desired_ids`; everything else stays as parsed, in its order and
// layout. Comments, processing instructions and a document type declaration are not carried over.
// The output is replaced atomically. Throws XmlParseError when the source is malformed.
void build_filtered_xmltv(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                          const std::vector<std::string>& desired_ids);

}  // namespace halvorn::app
