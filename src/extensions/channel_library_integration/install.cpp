/*
 * Keeps the channel library in step with the playlist. At install it reconciles the library with
 * the current playlist rows and then restores provenance from the older library file, both under
 * the library lock, which draws on the core's playlist lock. It then wraps the core's
 * save-channels operation, so that one call writes the playlist and updates the library from the
 * same rows. The one shared library object is finally offered through a runtime slot and a
 * signed-in route that only reads it.
 */
#include "extensions/channel_library_integration/install.hpp"

#include <memory>
#include <set>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "util/text.hpp"

namespace halvorn::extensions::channel_library_integration {

namespace {

using app::channels::ChannelLibrary;
using app::channels::Provenance;
using util::Json;

// The same hosted playlist under the address Jellyfin is given.
constexpr const char* kPlaylistUrl = "/channels.m3u";

// Absent and null both become "", so the stored metadata has these keys in either case; a value of
// another type passes through unchanged.
Json text_or_empty(const Json& entry, const char* key) {
    auto found = entry.find(key);
    return found == entry.end() || found->is_null() ? Json("") : *found;
}

// Channels that an older version added from the public catalogue get their provenance again. The
// older file stays as it is, so this repeats at every start.
void import_legacy_library(const app::AppModule& core, const ChannelLibrary& library,
                           const std::vector<app::PlaylistChannel>& rows) {
    // The fallback is a null value, which the shape check below turns into a quiet return when
    // nothing could be loaded.
    Json legacy = util::load_json_value(core.data_path(app::channels::kLegacyChannelLibraryFile), Json());
    if (!legacy.is_object() || !legacy.contains("channels") || !legacy["channels"].is_array()) return;
    for (const Json& entry : legacy["channels"]) {
        if (!entry.is_object()) continue;
        const std::string catalog_id = util::trim(app::channels::record_text(entry, "catalog_id"));
        if (catalog_id.empty()) continue;
        // Only channels still in the playlist are restored: an older entry whose catalogue id
        // matches no row's trimmed tvg_id is skipped.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const app::PlaylistChannel& r) {
            return util::trim(r.tvg_id) == catalog_id;
        });
        if (row == rows.end()) continue;
        std::string provider = app::channels::record_text(entry, "source");
        if (provider.empty()) provider = "iptv-org";
        Json metadata = Json::object();
        // An absent count is stored as null, which keeps "unknown" apart from a real 0.
        metadata["stream_count"] = entry.contains("stream_count") ? entry["stream_count"] : Json();
        for (const char* key : {"quality", "label", "country"}) metadata[key] = text_or_empty(entry, key);
        auto categories = entry.find("categories");
        metadata["categories"] =
            categories == entry.end() || categories->is_null() ? Json::array() : *categories;
        for (const char* key : {"referrer", "user_agent", "feed"}) metadata[key] = text_or_empty(entry, key);
        library.register_channel(*row, Provenance{.origin = std::string(app::channels::kOriginPublicCatalog),
                                                  .provider = provider,
                                                  .source_id = catalog_id,
                                                  .metadata = std::move(metadata)});
    }
}

}  // namespace

void install(app::AppModule& core) {
    auto library =
        std::make_shared<ChannelLibrary>(core.data_dir(), [&core] { return core.lock_playlist(); });
    auto& save_slot = core.operation(app::kSaveChannels);
    // Taken before the slot is replaced below. The wrapper must call this earlier save; fetching
    // the operation from the slot inside the wrapper would make it call itself.
    auto inner = save_slot.get();

    {
        auto lock = library->lock();
        const std::vector<app::PlaylistChannel> rows = core.load_current();
        // A playlist that yields no rows is not reconciled at startup, so the library is left as
        // it was.
        if (!rows.empty()) library->reconcile(rows, app::channels::kOriginImportedPlaylist);
        import_legacy_library(core, *library, rows);
    }

    save_slot.set([library, inner](const std::vector<app::PlaylistChannel>& rows, app::BackupPolicy backup) {
        // One step from the write of the playlist to the end of the reconcile; callers that read the
        // playlist first already hold the same lock.
        auto lock = library->lock();
        // Read before the playlist is written, so an exception here leaves the playlist untouched.
        // Likewise, if the inner save throws, the reconcile below is not reached.
        Json current = library->load_for_change();
        const auto before = ChannelLibrary::active_keys(current);
        inner(rows, backup);
        std::set<std::string, std::less<>> new_keys;
        // With a and b active before, saving a, b, c gives one new key and the manual origin;
        // saving a, b, c, d gives two and the imported origin. The set counts rows that share a
        // key once, and a save without new keys also passes the manual origin.
        for (const app::PlaylistChannel& row : rows) {
            std::string key = app::channels::channel_key(row);
            if (!before.contains(key)) new_keys.insert(std::move(key));
        }
        // A save that brings several unknown rows at once is an import; one new row is a hand edit.
        library->reconcile_loaded(
            std::move(current), rows,
            new_keys.size() > 1 ? app::channels::kOriginImportedPlaylist : app::channels::kOriginManual);
    });

    core.runtime.fill(app::channels::kChannelLibraryRuntime, library);

    core.web().add_route(
        {"GET"}, "/api/channels/library", "channel_library_api",
        [library](web::Request&) {
            Json summary = library->summary();
            return web::Response::json(Json{{"ok", true},
                                            {"version", app::channels::kLibraryVersion},
                                            {"channels", Json(library->active())},
                                            {"count", summary["count"]},
                                            {"by_origin", summary["by_origin"]},
                                            {"playlist_url", kPlaylistUrl}});
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::extensions::channel_library_integration
