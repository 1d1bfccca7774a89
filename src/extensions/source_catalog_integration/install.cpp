/*
 * Serves the discovery page and the JSON routes that search the public catalogue and put its
 * channels into the playlist or take them out. A search asks the catalogue for all matches, cuts
 * one page out of them and marks the entries that the channel library already holds as public
 * records. Adding and removing both work under the playlist lock: they load the rows, change them,
 * save through the core's save operation and rely on the library record for provenance. That
 * record's `source_id`, the trimmed catalogue id, ties a catalogue entry to its playlist row, so
 * the search marks and the removal both depend on it.
 */
#include "extensions/source_catalog_integration/install.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "source_catalog/source_catalog.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/whole_number.hpp"
#include "web/actions.hpp"

namespace halvorn::extensions::source_catalog_integration {

namespace {

using app::channels::ChannelLibrary;
using app::channels::record_text;
using source_catalog::SourceCatalogService;
using util::Json;

// search_page clamps the requested size into this range: 500 becomes 120 and 5 becomes 12, while a
// missing size or 0 takes the default of 60.
constexpr long long kDefaultPageSize = 60;
constexpr long long kMaxPageSize = 120;
constexpr long long kMinPageSize = 12;
// The same hosted playlist under the address Jellyfin is given.
constexpr const char* kPlaylistUrl = "/channels.m3u";

constexpr std::string_view kNotInCatalog = "Channel was not found in the public catalog.";
constexpr std::string_view kNoUsableStream = "This channel does not currently have a usable stream.";
constexpr std::string_view kNotInLineup = "That channel is not part of the public discovery lineup.";

// Throws when the runtime slot is empty, so callers can use the reference without a null check.
ChannelLibrary& library_of(const app::AppModule& core) {
    auto library = core.runtime.get(app::channels::kChannelLibraryRuntime);
    if (!library) throw std::logic_error("channel discovery needs the channel library");
    return *library;
}

// A new service object is built for each call, so nothing kept in the object itself carries over
// from one request to the next.
SourceCatalogService catalog_of(const app::AppModule& core) {
    return SourceCatalogService(core.data_dir(), source_catalog::catalog_base_url(core.environment()));
}

// Active library records that came from the public catalogue.
std::vector<Json> public_rows(const ChannelLibrary& library) {
    std::vector<Json> rows = library.active();
    std::erase_if(rows, [](const Json& record) {
        // Both fields have to match. add_channel writes them through its provenance, so what it
        // stores there decides whether search marks the channel as selected and whether
        // remove_channel can find it.
        return record_text(record, "origin") != app::channels::kOriginPublicCatalog ||
               record_text(record, "provider") != source_catalog::kCatalogProvider;
    });
    return rows;
}

// A whole number query parameter; `fallback` when missing, not a whole number or 0. Values beyond
// the range of long long saturate.
long long whole_parameter(const web::Request& request, std::string_view name, long long fallback) {
    auto text = request.query_value(name);
    if (!text) return fallback;
    auto number = util::parse_whole_number(*text);
    if (!number || number->magnitude == "0") return fallback;
    if (number->magnitude.size() > 18) return number->negative ? -1 : kMaxPageSize * 1000000;
    const long long magnitude = std::stoll(number->magnitude);
    return number->negative ? -magnitude : magnitude;
}

// Only a missing or null value turns into the empty text; a number or array passes through with
// its type unchanged.
Json text_or_empty(const Json& item, const char* key) {
    auto found = item.find(key);
    return found == item.end() || found->is_null() ? Json("") : *found;
}

// Each key is written even when the item lacks it, but the filler differs: null for
// `stream_count`, an empty array for `categories` and the empty text for the rest.
Json catalog_metadata(const Json& item) {
    Json metadata = Json::object();
    // The contains test has to come first, because operator[] on a const object must not be used
    // with an absent key.
    metadata["stream_count"] = item.contains("stream_count") ? item["stream_count"] : Json();
    for (const char* key : {"quality", "label", "country"}) metadata[key] = text_or_empty(item, key);
    auto categories = item.find("categories");
    metadata["categories"] = categories == item.end() || categories->is_null() ? Json::array() : *categories;
    for (const char* key : {"network", "referrer", "user_agent"}) metadata[key] = text_or_empty(item, key);
    return metadata;
}

// "news" gives "News", "kids_family" gives "Kids_Family": each run of letters starts upper-case.
std::string title_case(std::string_view text) {
    std::string out;
    bool in_letters = false;
    for (char32_t c : util::decode_utf8(text)) {
        const auto code = static_cast<utf8proc_int32_t>(c);
        const auto category = utf8proc_category(code);
        // Relies on the letter categories of utf8proc being consecutive, from upper-case to other
        // letters. Digits and punctuation fall outside and end a run, so "4k" gives "4K" and
        // "kid's" gives "Kid'S".
        const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
        if (letter) {
            out += util::encode_utf8(
                static_cast<char32_t>(in_letters ? utf8proc_tolower(code) : utf8proc_totitle(code)));
        } else {
            out += util::encode_utf8(c);
        }
        in_letters = letter;
    }
    return out;
}

// Only the first category names the group: ["news", "sports"] gives "News". A first entry that is
// not a string is used as its JSON text, and a missing, empty or non-array list gives "Public".
std::string group_for(const Json& item) {
    auto categories = item.find("categories");
    if (categories != item.end() && categories->is_array() && !categories->empty()) {
        const Json& first = categories->front();
        return title_case(first.is_string() ? first.get<std::string>() : first.dump());
    }
    return "Public";
}

Json row_json(const app::PlaylistChannel& row) {
    return Json{
        {"id", row.id},     {"tvg_id", row.tvg_id}, {"channel", row.channel}, {"tvg_name", row.tvg_name},
        {"logo", row.logo}, {"group", row.group},   {"name", row.name},       {"url", row.url}};
}

web::Response search_page(const app::AppModule& core, web::Request& request) {
    return web::run_json_action(502, [&] {
        long long page = std::max(1LL, whole_parameter(request, "page", 1));
        const long long page_size =
            std::clamp(whole_parameter(request, "page_size", kDefaultPageSize), kMinPageSize, kMaxPageSize);
        const std::string refresh = request.query_value("refresh").value_or("");
        // No limit is passed because the total and the page count need the full list of matches;
        // the page is cut out of it below.
        source_catalog::CatalogQuery query{
            .query = request.query_value("q").value_or(""),
            .country = request.query_value("country").value_or(""),
            .category = request.query_value("category").value_or(""),
            .limit = std::nullopt,
            .force_refresh = refresh == "1" || refresh == "yes" || refresh == "true"};
        const source_catalog::CatalogMatches matches = catalog_of(core).search(query);

        const auto total = static_cast<long long>(matches.size());
        // Rounds up: 61 matches at 60 per page give (61 + 59) / 60 = 2 pages. No matches still
        // give one page, so the page number stays at least 1 and `start` cannot become negative.
        const long long total_pages = std::max(1LL, (total + page_size - 1) / page_size);
        // A page past the end shows the last one. With 130 matches at 60 per page, page 9 becomes
        // 3, which covers the indexes from 120 up to but not including 130.
        page = std::min(page, total_pages);
        const long long start = (page - 1) * page_size;
        const long long end = std::min(start + page_size, total);

        std::set<std::string, std::less<>> selected;
        for (const Json& record : public_rows(library_of(core)))
            selected.insert(record_text(record, "source_id"));
        Json results = Json::array();
        for (long long i = start; i < end; ++i) {
            Json result = matches[static_cast<std::size_t>(i)];
            result["selected"] = selected.contains(record_text(result, "id"));
            results.push_back(std::move(result));
        }
        // Taken before `results` is moved into the response, after which its size could no longer
        // be relied on.
        const auto count = static_cast<long long>(results.size());
        return web::Response::json(Json{{"ok", true},
                                        {"provider", source_catalog::kCatalogProvider},
                                        {"results", std::move(results)},
                                        {"count", count},
                                        {"total", total},
                                        {"page", page},
                                        {"page_size", page_size},
                                        {"total_pages", total_pages},
                                        {"start", total != 0 ? start + 1 : 0},
                                        {"end", std::min(start + count, total)},
                                        {"selected_count", selected.size()}});
    });
}

// Adds a catalogue channel to the playlist, or adopts the row that already carries its id. The
// catalogue lookup and both refusals come before the playlist lock is taken, so the lock is not
// held during the lookup.
web::Response add_channel(app::AppModule& core, web::Request& request) {
    return web::run_json_action(502, [&] {
        std::optional<Json> item = catalog_of(core).get(request.path_param("catalog_id"));
        if (!item) return web::json_error(kNotInCatalog, 404);
        if (record_text(*item, "stream_url").empty()) return web::json_error(kNoUsableStream, 409);

        const ChannelLibrary& library = library_of(core);
        // Trimmed because it is compared with trimmed `tvg_id` values here and with the trimmed
        // path parameter in remove_channel.
        const std::string catalog_id = util::trim(record_text(*item, "id"));
        std::string provider = record_text(*item, "source");
        if (provider.empty()) provider = source_catalog::kCatalogProvider;
        const app::channels::Provenance provenance{.origin = std::string(app::channels::kOriginPublicCatalog),
                                                   .provider = provider,
                                                   .source_id = catalog_id,
                                                   .metadata = catalog_metadata(*item)};

        // One step from reading the playlist to the record's provenance.
        auto lock = core.lock_playlist();
        std::vector<app::PlaylistChannel> rows = core.load_current();
        // A row with the same id is reused as it stands: its name, number and URL are kept,
        // nothing is saved and `created` stays false. This keeps a repeated request from adding a
        // second row.
        auto existing = std::find_if(rows.begin(), rows.end(), [&](const app::PlaylistChannel& row) {
            return util::trim(row.tvg_id) == catalog_id;
        });
        bool created = false;
        app::PlaylistChannel row;
        if (existing != rows.end()) {
            row = *existing;
        } else {
            std::string name = record_text(*item, "name");
            if (name.empty()) name = catalog_id;
            // The channel number is worked out from the rows before the new one joins them.
            row = app::PlaylistChannel{.id = util::uuid4(),
                                       .tvg_id = catalog_id,
                                       .channel = app::next_channel_number(rows),
                                       .tvg_name = name,
                                       .logo = record_text(*item, "logo"),
                                       .group = group_for(*item),
                                       .name = name,
                                       .url = record_text(*item, "stream_url")};
            rows.push_back(row);
            core.operation(app::kSaveChannels)(rows, app::BackupPolicy::kBackUpFirst);
            created = true;
        }
        // Runs for a reused row as well, so a channel that was in the playlist before gets the
        // catalogue provenance too. For a new row it follows the save, so the record refers to a
        // row the playlist already holds.
        library.register_channel(row, provenance);
        return web::Response::json(
            Json{{"ok", true}, {"created", created}, {"channel", row_json(row)}, {"source", *item}});
    });
}

// Removes a channel only if the library lists it as an active public record; a playlist row that
// merely shares the id gives 404 and stays. The reply echoes the id as it was sent, while matching
// uses the trimmed form.
web::Response remove_channel(app::AppModule& core, web::Request& request) {
    const std::string raw_id = request.path_param("catalog_id");
    const std::string catalog_id = util::trim(raw_id);
    const ChannelLibrary& library = library_of(core);

    auto lock = core.lock_playlist();
    const std::vector<Json> records = public_rows(library);
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const Json& r) { return record_text(r, "source_id") == catalog_id; });
    if (record == records.end()) return web::json_error(kNotInLineup, 404);
    const std::string channel_id = record_text(*record, "channel_id");

    std::vector<app::PlaylistChannel> rows = core.load_current();
    std::erase_if(rows, [&](const app::PlaylistChannel& row) {
        // A row goes if it has the recorded channel id or the catalogue id as its `tvg_id`, so one
        // request can drop several rows. The empty check keeps a record without a channel id from
        // matching rows whose id is empty.
        return (!channel_id.empty() && channel_id == row.id) || util::trim(row.tvg_id) == catalog_id;
    });
    // Saved also when nothing was dropped: the reconcile inside turns the record inactive.
    core.operation(app::kSaveChannels)(rows, app::BackupPolicy::kBackUpFirst);
    return web::Response::json(Json{{"ok", true}, {"removed", raw_id}});
}

}  // namespace

// The handlers keep a reference to `core`, so it has to outlive the routes registered here.
void install(app::AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"GET"}, "/discover", "discover_page",
        [&core](web::Request&) {
            return web::Response::html(core.templates().render("discover.html", Json::object()));
        },
        web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/api/channels/discover", "discover_search",
        [&core](web::Request& request) { return search_page(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/api/channels/discover/<path:catalog_id>", "discover_add",
        [&core](web::Request& request) { return add_channel(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"DELETE"}, "/api/channels/discover/<path:catalog_id>", "discover_remove",
        [&core](web::Request& request) { return remove_channel(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/api/channels/managed-library", "discover_managed_library",
        [&core](web::Request&) {
            Json channels = Json(public_rows(library_of(core)));
            // Counted before the array is moved into the response.
            const std::size_t count = channels.size();
            return web::Response::json(Json{{"ok", true},
                                            {"channels", std::move(channels)},
                                            {"count", count},
                                            {"playlist_url", kPlaylistUrl}});
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::extensions::source_catalog_integration
