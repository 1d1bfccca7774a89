/*
 * Takes the form posts that upload a guide source file or save the guide page's channel mappings.
 * An upload passes through one chain: find the chosen file, read and validate its bytes, back up
 * the stored file, then write the new one, so a refused upload leaves the stored file untouched. A
 * mapping save pairs the posted choices with the sorted playlist rows by position, then changes
 * the stored map under its lock. The merging itself is done by update_epg_map, which works on
 * plain values and touches no file. Outcomes are shown through a flash message and a redirect.
 */
#include "app/guide/guide_routes.hpp"

#include <exception>
#include <map>
#include <string_view>
#include <unordered_map>

#include "app/core/app_module.hpp"
#include "app/guide/guide_channel.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "web/actions.hpp"

namespace halvorn::app {
namespace {

// Written beside the target and renamed over it once complete; a leftover from a failed attempt is
// replaced by the next upload.
constexpr std::string_view kUploadCompanionSuffix = ".upload-test";

// One replaceable guide source file and its upload form.
struct SourceUpload {
    const char* path;
    const char* endpoint;
    // Name of the form's file input, which chosen_file looks up.
    const char* field;
    // File name within the data directory, resolved with data_path for each upload.
    const char* target;
    const char* label;
    const char* missing_file_message;
    const char* success_message;
    // An endpoint name for url_for, not a path; used after success and when no file was chosen.
    const char* redirect_endpoint;
};

constexpr SourceUpload kChannelCatalogUpload = {
    .path = "/epg/source/channels",
    .endpoint = "upload_channels_xml",
    .field = "channels_xml",
    .target = kChannelsXml,
    .label = "Channel catalog XML",
    .missing_file_message = "Choose halvorn-channels.xml first.",
    .success_message = "Channel catalog XML uploaded.",
    .redirect_endpoint = "automation_page",
};
// Its target is also what listing_channel_ids reads, so a new upload can change which overrides
// the next mapping save treats as redundant.
constexpr SourceUpload kProgrammeListingsUpload = {
    .path = "/epg/source/guide",
    .endpoint = "upload_real_guide_xml",
    .field = "real_guide_xml",
    .target = kRealGuideXml,
    .label = "Programme listings XML",
    .missing_file_message = "Choose halvorn-real-guide.xml first.",
    .success_message = "Real guide XML uploaded.",
    .redirect_endpoint = "automation_page",
};

web::Response flash_and_redirect(const AppModule& core, web::Request& request, std::string_view category,
                                 std::string_view message, std::string_view endpoint) {
    return web::flash_and_redirect(request, category, message, core.web().url_for(endpoint));
}

// Browsers submit a file input left blank as a part with an empty filename, so that counts as no
// file too. The pointer refers into the request's form and must not outlive it.
const web::UploadedFile* chosen_file(const web::Request& request, std::string_view field) {
    const web::UploadedFile* file = request.form().file(field);
    return file != nullptr && !file->filename.empty() ? file : nullptr;
}

// Checks the upload and gives its bytes (decompressed when it came as .xml.gz); throws UserError with
// the message to show.
XmlUploadBytes read_checked_xml(const web::UploadedFile& file, std::string_view label) {
    // Validation runs on the bytes as they will be stored, after any decompression, so a valid
    // gzip wrapper around bad XML is still refused.
    XmlUploadBytes bytes = read_xml_upload(file, kMaxXmlUploadBytes, label);
    validate_xml_bytes(bytes.view(), label);
    return bytes;
}

// The backup comes first because the rename inside the atomic write replaces the old content.
// Callers must have validated the bytes: nothing is checked here.
void replace_source_file(const AppModule& core, const std::filesystem::path& target, std::string_view bytes) {
    core.backup_file(target);
    util::atomic_write_file(target, bytes, kUploadCompanionSuffix);
}

web::Response upload_xmltv(const AppModule& core, web::Request& request) {
    const web::UploadedFile* file = chosen_file(request, "xmltv");
    if (file == nullptr) {
        return flash_and_redirect(core, request, "error", "Choose an XMLTV file first.", "index");
    }
    // Declared outside the try block because the success message below still needs it.
    std::size_t channel_count = 0;
    try {
        const XmlUploadBytes bytes = read_checked_xml(*file, "XMLTV");
        // Parsing before the replacement gives the count for the message and also acts as a last
        // check: if it throws, the current file has not been touched.
        channel_count = parse_xmltv_channels_text(bytes.view()).entries.size();
        replace_source_file(core, core.data_path(kCurrentXmltv), bytes.view());
    } catch (const std::exception& failure) {
        // The message of this failure reaches the administrator, whatever its kind: an unreadable or
        // unwritable file is reported on the dashboard like a refused one.
        return flash_and_redirect(core, request, "error",
                                  std::string("XMLTV import failed: ") + failure.what(), "index");
    }
    return flash_and_redirect(core, request, "success",
                              "Loaded XMLTV with " + std::to_string(channel_count) + " guide channels.",
                              "index");
}

web::Response upload_source(const AppModule& core, web::Request& request, const SourceUpload& source) {
    const web::UploadedFile* file = chosen_file(request, source.field);
    if (file == nullptr) {
        return flash_and_redirect(core, request, "error", source.missing_file_message,
                                  source.redirect_endpoint);
    }
    // There is no local catch, unlike in upload_xmltv: whatever the checks throw goes to
    // run_form_action, which has the page to return to.
    return web::run_form_action(request, core.web().url_for(source.redirect_endpoint), [&] {
        const XmlUploadBytes bytes = read_checked_xml(*file, source.label);
        // A file-system failure here is unexpected and ends in the error page.
        replace_source_file(core, core.data_path(source.target), bytes.view());
        return flash_and_redirect(core, request, "success", source.success_message, source.redirect_endpoint);
    });
}

// Ids are trimmed so that they compare equal to the trimmed tvg_id and selections in
// update_epg_map; blank ones are dropped.
std::set<std::string, std::less<>> listing_channel_ids(const AppModule& core) {
    std::set<std::string, std::less<>> ids;
    for (const GuideChannelEntry& entry : parse_xmltv_channels(core.data_path(kRealGuideXml)).entries) {
        std::string id = util::trim(entry.id);
        if (!id.empty()) ids.insert(std::move(id));
    }
    return ids;
}

web::Response save_epg_mapping(const AppModule& core, web::Request& request) {
    std::vector<PlaylistChannel> rows = core.load_current();
    // The guide page sorts its rows with the same function. A field such as epg_3 names its row by
    // position alone, so a different order here would store choices under other channels.
    sort_channels(rows);
    // One lookup table for the whole form: a search of the form per row would grow with the square
    // of the row count. The first value of a name wins, as with FormData::value.
    std::unordered_map<std::string_view, std::string_view> fields;
    // Keys and values are views into the request's form, so this table must not outlive the
    // request.
    for (const auto& [name, value] : request.form().fields()) fields.try_emplace(name, value);
    std::vector<std::string> selections;
    selections.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto found = fields.find("epg_" + std::to_string(i));
        // A missing field becomes an empty selection, which update_epg_map takes as a request to
        // clear that row's entry.
        selections.push_back(found == fields.end() ? std::string() : util::trim(found->second));
    }
    // The ids the merged build resolves mappings against, whatever the guide mode.
    const auto listing_ids = listing_channel_ids(core);

    // Held from the load to the save, so that another holder of this lock cannot change the map in
    // between and have its change overwritten. The listings are parsed before this point to keep
    // that work outside the lock.
    auto lock = lock_epg_map(core);
    const EpgMap saved = load_epg_map(core);
    const EpgMapUpdate update = update_epg_map(rows, selections, saved, listing_ids);
    // The backup is skipped when the mapping is equal to the saved one, so repeated saves without
    // changes do not add backups of the same content; the map itself is written either way.
    if (update.mapping != saved) core.backup_file(core.data_path(kEpgMap));
    save_epg_map(core, update.mapping);
    lock.unlock();
    return flash_and_redirect(core, request, "success", epg_map_saved_message(update.counts), "epg_page");
}

std::string count_text(int count, std::string_view what) {
    return std::to_string(count) + " " + std::string(what);
}

}  // namespace

EpgMapUpdate update_epg_map(const std::vector<PlaylistChannel>& rows,
                            const std::vector<std::string>& selections, const EpgMap& saved,
                            const std::set<std::string, std::less<>>& listing_ids) {
    // Starting from a copy of the saved map is what keeps entries for channels that are not in the
    // current playlist.
    EpgMapUpdate update{saved, {}};
    EpgMap& working = update.mapping;
    EpgMapSaveCounts& counts = update.counts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string key = channel_key(rows[i]);
        // Rows beyond the end of `selections` count as having no choice. The conditional gives a
        // temporary string, which lives as long as this reference.
        const std::string& selected = i < selections.size() ? selections[i] : std::string();
        const std::string automatic = util::trim(rows[i].tvg_id);
        const auto entry = working.find(key);
        // Copied, because the entry may be overwritten before the old value is compared for the
        // counts.
        const std::string previous = entry == working.end() ? std::string() : entry->second;
        // With tvg_id " news.1 " and selection "news.1", the override is dropped if the listings
        // carry news.1. If they do not, the selection is stored like any other choice.
        if (!selected.empty() && selected == automatic && listing_ids.contains(automatic)) {
            // The row's own id already reaches the listings; an override would only repeat it.
            if (entry != working.end()) {
                working.erase(entry);
                ++counts.redundant;
            }
        } else if (!selected.empty()) {
            working.insert_or_assign(key, selected);
            // No entry before and "a" now counts as added, "a" then "b" as changed, and "a" again
            // as neither. An entry stored with an empty value counts as absent here.
            if (previous.empty()) {
                ++counts.added;
            } else if (previous != selected) {
                ++counts.changed;
            }
        } else if (entry != working.end()) {
            working.erase(entry);
            ++counts.removed;
        }
    }

    // When rows share a key the last one wins, as in the loop above, where a later row's selection
    // overwrites an earlier one's.
    std::map<std::string, const PlaylistChannel*> row_by_key;
    for (const PlaylistChannel& row : rows) row_by_key.insert_or_assign(channel_key(row), &row);
    for (auto entry = working.begin(); entry != working.end();) {
        const auto row = row_by_key.find(entry->first);
        // An entry without a row gets an empty id here, which fails the test below and so keeps
        // the entry.
        const std::string tvg_id = row == row_by_key.end() ? std::string() : util::trim(row->second->tvg_id);
        if (!tvg_id.empty() && entry->second == tvg_id && listing_ids.contains(tvg_id)) {
            // erase returns the following entry, so the loop advances by itself only when an entry
            // is kept.
            entry = working.erase(entry);
            ++counts.redundant;
        } else {
            ++entry;
        }
    }
    return update;
}

// Zero counts are left out. For example, added 2 and redundant 1 give "EPG mappings saved (2
// added, 1 redundant exact-match override cleaned)."
std::string epg_map_saved_message(const EpgMapSaveCounts& counts) {
    std::vector<std::string> parts;
    if (counts.added != 0) parts.push_back(count_text(counts.added, "added"));
    if (counts.changed != 0) parts.push_back(count_text(counts.changed, "changed"));
    if (counts.removed != 0) parts.push_back(count_text(counts.removed, "cleared"));
    if (counts.redundant != 0) {
        parts.push_back(count_text(counts.redundant, counts.redundant == 1
                                                         ? "redundant exact-match override cleaned"
                                                         : "redundant exact-match overrides cleaned"));
    }
    std::string detail;
    for (const std::string& part : parts) detail += (detail.empty() ? "" : ", ") + part;
    return "EPG mappings saved (" + (detail.empty() ? std::string("no changes") : detail) + ").";
}

// The handlers hold `core` by reference, so it must outlive the routes.
void register_guide_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/upload-xmltv", "upload_xmltv",
        [&core](web::Request& request) { return upload_xmltv(core, request); }, web::Access::kSignedIn);
    // The handler copies the pointer, since the loop variable ends with its iteration; the
    // constants it points to have static storage.
    for (const SourceUpload* source : {&kChannelCatalogUpload, &kProgrammeListingsUpload}) {
        web.add_route(
            {"POST"}, source->path, source->endpoint,
            [&core, source](web::Request& request) { return upload_source(core, request, *source); },
            web::Access::kSignedIn);
    }
    web.add_route(
        {"POST"}, "/save-epg-map", "save_epg_mapping",
        [&core](web::Request& request) { return save_epg_mapping(core, request); }, web::Access::kSignedIn);
}

}  // namespace halvorn::app
