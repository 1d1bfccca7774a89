/*
 * Marks channels as matched in the guide status when the generated XMLTV holds programmes for
 * them. The guide is streamed into an index of programme ids and display names, the
 * administrator's selections are read from the automation settings, and each channel is tested
 * directly, through its selection's ids and by name. Records that are already manual or matched
 * are kept, and the input status is never changed, only a copy of it. An absent or damaged guide
 * yields an empty index, and the status then goes back uncorrected. The overload for playlist rows
 * turns them into objects and takes the same path.
 */
#include "extensions/jellyfin_sync_integration/generated_guide_status.hpp"

#include <cerrno>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <utility>

#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/guide/guide_channel.hpp"
#include "app/guide/managed_epg_service.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/jellyfin/jellyfin_client.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/xml_stream.hpp"

namespace halvorn::extensions::jellyfin_sync_integration {
namespace {

namespace fs = std::filesystem;

// The character data of an element up to its first child element.
std::string leading_text(const pugi::xml_node& element) {
    std::string text;
    // A name split between plain text and CDATA is joined, but "News<b>HD</b> East" gives only
    // "News".
    for (pugi::xml_node node = element.first_child(); node && node.type() != pugi::node_element;
         node = node.next_sibling()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    }
    return text;
}

// One channel element held back until the whole guide has been read. The names are already
// normalised and non-empty; the list itself may be empty.
struct GuideChannelNames {
    std::string id;  // trimmed
    std::vector<std::string> names;
};

// Both sets, or nullopt when the stream refuses the document.
std::optional<GeneratedGuideIndex> stream_index(int descriptor) {
    std::set<std::string, std::less<>> programme_channels;
    std::vector<GuideChannelNames> channels;
    util::XmlEncoding encoding = util::XmlEncoding::kUtf8;
    util::XmlTopLevelCallbacks callbacks;
    // A channel element cut out of the file carries no XML declaration of its own, so the encoding
    // found at the root is remembered for parsing it.
    callbacks.on_root = [&encoding](std::string_view, util::XmlEncoding found) { encoding = found; };
    callbacks.on_element = [&](const util::XmlTopElement& element) {
        if (element.name == "programme") {
            if (auto channel = element.attribute("channel")) {
                // An empty id must stay out of the set: a channel element without an id would then
                // count as having programmes in the last loop.
                if (std::string id = util::trim(*channel); !id.empty())
                    programme_channels.insert(std::move(id));
            }
            return;
        }
        if (element.name != "channel") return;
        // Only display names are needed: the element alone goes through the tree parser.
        pugi::xml_document piece;
        app::parse_xml_piece(piece, element.bytes, pugi::parse_default | pugi::parse_fragment, encoding);
        const pugi::xml_node node = piece.first_child();
        // A missing id attribute reads as empty text, which the check against programme ids later
        // rejects.
        GuideChannelNames entry{util::trim(node.attribute("id").value()), {}};
        for (const pugi::xml_node& display_name : node.children("display-name")) {
            if (std::string name = app::jellyfin::sync_normalize(leading_text(display_name)); !name.empty())
                entry.names.push_back(std::move(name));
        }
        channels.push_back(std::move(entry));
    };
    // A true result means the stream gave up, so whatever was collected up to then is thrown away.
    if (util::read_xml_top_level(descriptor, {}, callbacks)) return std::nullopt;

    GeneratedGuideIndex index;
    // Each id is stored in up to three forms. "News.us@HD" adds itself and "News.us";
    // "Plex/us#abc" adds itself and "abc". Equal forms collapse in the set.
    for (const std::string& id : programme_channels) {
        index.programme_ids.insert(id);
        index.programme_ids.insert(base_identifier(id));
        index.programme_ids.insert(provider_identifier(id));
    }
    // A channel element may come before or after its programmes, so names are kept only now.
    for (GuideChannelNames& channel : channels) {
        if (!programme_channels.contains(channel.id)) continue;
        for (std::string& name : channel.names) index.programme_names.insert(std::move(name));
    }
    return index;
}

// A field of a channel or selection object as text: strings as they are, whole numbers in decimal,
// anything else empty.
std::string field_text(const util::Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer() || found->is_number_unsigned()) return found->dump();
    return {};
}

// The index holds base forms as well, so variants of one channel meet there: "News.us@SD" is found
// when the guide has programmes only for "News.us@HD", because both reduce to "News.us".
bool found_with_base(const GeneratedGuideIndex& index, std::string_view identifier) {
    return index.programme_ids.contains(identifier) ||
           index.programme_ids.contains(base_identifier(identifier));
}

util::Json corrected_record(const util::Json* earlier, std::string_view epg_id) {
    // Starting from the earlier record keeps the fields not set below. An existing array of
    // candidates survives; a missing one or one of another type is replaced by an empty array.
    util::Json record = earlier != nullptr && earlier->is_object() ? *earlier : util::Json::object();
    const bool had_candidates = record.contains("candidates") && record["candidates"].is_array();
    record["status"] = "matched";
    record["epg_id"] = epg_id;
    record["score"] = 1.0;
    record["source"] = kGeneratedGuideSource;
    record["reason"] = kGeneratedGuideReason;
    record["confidence"] = "generated";
    if (!had_candidates) record["candidates"] = util::Json::array();
    return record;
}

}  // namespace

std::string base_identifier(std::string_view identifier) {
    const std::string trimmed = util::trim(identifier);
    // Without an "@", find gives npos and substr takes the whole text. The second trim handles a
    // space before the sign, as in "News.us @HD".
    return util::trim(std::string_view(trimmed).substr(0, trimmed.find('@')));
}

std::string provider_identifier(std::string_view identifier) {
    const std::string trimmed = util::trim(identifier);
    // The last "#" counts, so "a#b#c" gives "c". A text ending in "#" gives empty text, which the
    // candidate list drops.
    const auto hash = trimmed.rfind('#');
    if (hash == std::string::npos) return trimmed;
    return util::trim(std::string_view(trimmed).substr(hash + 1));
}

GeneratedGuideIndex read_generated_guide_index(const fs::path& guide) {
    const util::FileDescriptor file(util::open_for_reading(guide));
    if (!file.valid()) return {};
    try {
        // An XML parse error or a system error ends in the same empty index as a refused document;
        // other exceptions reach the caller.
        if (std::optional<GeneratedGuideIndex> index = stream_index(file.get())) return std::move(*index);
    } catch (const app::XmlParseError&) {
    } catch (const std::system_error&) {
    }
    return {};
}

std::map<std::string, util::Json, std::less<>> read_stored_selections(const fs::path& automation_config) {
    std::map<std::string, util::Json, std::less<>> selections;
    const util::Json settings = util::load_json_value(automation_config, util::Json::object());
    if (!settings.is_object()) return selections;
    const auto matches = settings.find("managed_guide_matches");
    if (matches == settings.end() || !matches->is_array()) return selections;
    for (const util::Json& entry : *matches) {
        if (!entry.is_object()) continue;
        // Read through field_text like the channel ids looked up later, so a numeric 101 and the
        // text "101" meet under one key.
        std::string channel_id = util::trim(field_text(entry, "channel_id"));
        if (channel_id.empty()) continue;
        selections.insert_or_assign(std::move(channel_id), entry);
    }
    return selections;
}

GeneratedGuideFiles generated_guide_files(const app::AppModule& core) {
    // Asking the service for the path keeps this reader on the file that a managed run checks and
    // promotes.
    const app::ManagedEpgService service(core.resource_dir(), core.data_dir());
    return {service.output_path(), core.data_path(app::kEpgAutomationConfig)};
}

util::Json augment_epg_status_from_generated_guide(const util::Json& channels, const util::Json& epg_status,
                                                   const GeneratedGuideFiles& files) {
    util::Json result = epg_status.is_object() ? epg_status : util::Json::object();
    const GeneratedGuideIndex index = read_generated_guide_index(files.guide);
    // Names are indexed only for channels that have programmes, so no ids also means no names, and
    // the selections need not be read.
    if (index.programme_ids.empty() || !channels.is_array()) return result;
    const auto selections = read_stored_selections(files.automation_config);

    for (const util::Json& channel : channels) {
        std::string channel_id;
        // The first key with a non-blank value wins. A channel with none of the three is skipped,
        // even if its name would have matched.
        for (const char* key : {"catalog_id", "tvg_id", "tvg-id"}) {
            channel_id = util::trim(field_text(channel, key));
            if (!channel_id.empty()) break;
        }
        if (channel_id.empty()) continue;

        const bool direct = found_with_base(index, channel_id);
        const util::Json* selection = nullptr;
        // An exact selection goes before one stored under the base id: channel "News.us@HD" uses
        // the selection for "News.us" when it has none of its own.
        if (auto found = selections.find(channel_id); found != selections.end()) {
            selection = &found->second;
        } else if (auto by_base = selections.find(base_identifier(channel_id)); by_base != selections.end()) {
            selection = &by_base->second;
        }

        std::vector<std::string> candidate_ids;
        std::vector<std::string> candidate_names;
        if (selection != nullptr) {
            const std::string site_id = util::trim(field_text(*selection, "site_id"));
            // The order decides which id ends up in the record, because the first one present in
            // the guide is taken. A site_id of "Plex/us#abc" is tried whole and then as "abc".
            for (std::string id :
                 {util::trim(field_text(*selection, "channel")), site_id, provider_identifier(site_id)})
                if (!id.empty()) candidate_ids.push_back(std::move(id));
            const auto add_name = [&candidate_names](const util::Json& source, std::string_view key) {
                if (std::string name = app::jellyfin::sync_normalize(field_text(source, key)); !name.empty())
                    candidate_names.push_back(std::move(name));
            };
            // Names are gathered only inside this branch, so a matching name alone never corrects
            // a channel without a stored selection.
            add_name(channel, "name");
            add_name(channel, "tvg_name");
            add_name(*selection, "channel_name");
            add_name(*selection, "site_name");
        }
        // Points into candidate_ids, which must not change again before the record is written.
        const std::string* mapped_id = nullptr;
        for (const std::string& id : candidate_ids) {
            if (found_with_base(index, id)) {
                mapped_id = &id;
                break;
            }
        }
        bool mapped_by_name = false;
        for (const std::string& name : candidate_names)
            mapped_by_name = mapped_by_name || index.programme_names.contains(name);
        // One of the three signs is enough.
        if (!direct && mapped_id == nullptr && !mapped_by_name) continue;

        app::PlaylistChannel row;
        row.tvg_id = field_text(channel, "tvg_id");
        row.name = field_text(channel, "name");
        row.channel = field_text(channel, "channel");
        // The status is keyed by channel_key, not by the channel_id used for the lookups above, so
        // the row is filled with the fields as they stand, untrimmed.
        const std::string key = app::channel_key(row);
        const auto current = result.find(key);
        const util::Json* earlier = current != result.end() ? &*current : nullptr;
        if (earlier != nullptr && earlier->is_object()) {
            const std::string status = field_text(*earlier, "status");
            // This also settles duplicates in the line-up: a second channel with the same key
            // finds the record just written and leaves it alone.
            if (status == "manual" || status == "matched") continue;
        }
        // The id found through the selection goes before the channel's own, even when both are in
        // the guide. With only a direct or name match, the channel's own id is recorded. The new
        // record is complete before result[key] can insert, so the earlier pointer is still valid
        // while it is read.
        result[key] = corrected_record(earlier, mapped_id != nullptr ? *mapped_id : channel_id);
    }
    return result;
}

util::Json augment_epg_status_from_generated_guide(const std::vector<app::PlaylistChannel>& channels,
                                                   const util::Json& epg_status,
                                                   const GeneratedGuideFiles& files) {
    util::Json maps = util::Json::array();
    for (const app::PlaylistChannel& row : channels) {
        // The keys must be those the other overload reads. There is no catalog_id here, so tvg_id
        // alone identifies a row, and a row with a blank one is skipped.
        maps.push_back({{"tvg_id", row.tvg_id},
                        {"name", row.name},
                        {"tvg_name", row.tvg_name},
                        {"channel", row.channel}});
    }
    return augment_epg_status_from_generated_guide(maps, epg_status, files);
}

}  // namespace halvorn::extensions::jellyfin_sync_integration
