#include "app/channels/channel_routes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "app/channels/file_stamp.hpp"
#include "app/core/app_module.hpp"
#include "app/model/uploads.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/whole_number.hpp"
#include "web/actions.hpp"
#include "web/files.hpp"
#include "web/templates.hpp"

namespace halvorn::app {
namespace {

constexpr const char* kDownloadName = "halvorn-guide-channels.m3u";
constexpr const char* kPlaylistContentType = "audio/x-mpegurl";
constexpr const char* kVersionField = "playlist_version";
constexpr const char* kPlaylistChanged =
    "The playlist changed since this page was loaded. Reload it and apply your changes again.";
// The channels page shows it when its table data comes from another version of the file.
constexpr const char* kTableChanged = "The playlist changed since this page was loaded. Reload the page.";

// Where an edit sends the browser: the dashboard, or the channel list at one row.
std::string dashboard_url(const AppModule& core) { return core.web().url_for("index"); }
std::string channel_list_url(const AppModule& core, std::string_view anchor = {}) {
    std::string url = core.web().url_for("channels_page");
    if (!anchor.empty()) url += "#" + std::string(anchor);
    return url;
}

// Every field is one line: a line break typed or pasted into a field would start a new playlist entry.
std::string form_text(std::string_view value) { return util::trim(single_line(value)); }
std::string form_field(const web::Request& request, std::string_view name) {
    return form_text(request.form().value(name));
}

// A value written as an attribute ends at its first `"`, and the rest of it would be read as more
// attributes, so such a value is refused rather than stored. `label` names the field for the administrator.
void require_attribute_text(std::string_view value, std::string_view label, std::string_view where = {}) {
    if (value.find('"') == std::string_view::npos) return;
    std::string message = "The " + std::string(label);
    if (!where.empty()) message += " " + std::string(where);
    message += " cannot contain a double quote (\").";
    throw UserError(message);
}

// The fields of a row that the playlist stores as attributes, with the labels the page uses.
void require_attribute_fields(const PlaylistChannel& row, std::string_view where = {}) {
    require_attribute_text(row.channel, "number", where);
    require_attribute_text(row.group, "group", where);
    require_attribute_text(row.tvg_id, "guide ID", where);
    require_attribute_text(row.tvg_name, "guide name", where);
    require_attribute_text(row.logo, "logo URL", where);
}

std::vector<PlaylistChannel> load_sorted(const AppModule& core) {
    auto rows = core.load_current();
    sort_channels(rows);
    return rows;
}

// The playlist as stored, read once so that its rows and its version describe the same content.
struct StoredPlaylist {
    std::vector<PlaylistChannel> rows;  // sorted by sort_key
    std::string version;
};
StoredPlaylist read_stored_playlist(const std::filesystem::path& path) {
    const std::string bytes = util::read_file_if_exists(path).value_or("");
    StoredPlaylist stored{parse_stored_playlist(bytes), playlist_version(bytes)};
    sort_channels(stored.rows);
    return stored;
}

util::Json playlist_mtime(const std::filesystem::path& path);
util::Json channel_view(const PlaylistChannel& row, std::size_t index, bool duplicate);
std::string table_rows_json(const std::vector<PlaylistChannel>& rows, const std::vector<bool>& duplicate,
                            std::string_view version);

// One content of current.m3u with what the pages derive from it. Reading, parsing and describing
// 10,000 rows costs more than the rest of a page view, and most views (and the table's save) find
// the file as the last one left it.
struct PlaylistSnapshot {
    explicit PlaylistSnapshot(const std::filesystem::path& path) {
        StoredPlaylist read = read_stored_playlist(path);
        stored.rows = std::move(read.rows);
        stored.version = std::move(read.version);
        const auto& rows = stored.rows;

        std::map<std::string_view, std::size_t> number_uses;
        for (const PlaylistChannel& row : rows) {
            if (!row.channel.empty()) ++number_uses[row.channel];
        }
        channels = util::Json::array();
        duplicate_numbers = util::Json::array();
        std::vector<std::string> group_names;
        duplicates.resize(rows.size());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const PlaylistChannel& row = rows[index];
            const bool duplicate = !row.channel.empty() && number_uses[row.channel] > 1;
            duplicates[index] = duplicate;
            // Listed once, in list order: the rows are sorted, so equal numbers are neighbours.
            if (duplicate && (index == 0 || rows[index - 1].channel != row.channel)) {
                duplicate_numbers.push_back(row.channel);
            }
            if (!row.group.empty()) group_names.push_back(row.group);
            channels.push_back(channel_view(row, index, duplicate));
        }
        std::sort(group_names.begin(), group_names.end());
        group_names.erase(std::unique(group_names.begin(), group_names.end()), group_names.end());
        groups = group_names;
        std::error_code missing;
        loaded = std::filesystem::exists(path, missing);
        mtime = playlist_mtime(path);
    }
    PlaylistSnapshot(const PlaylistSnapshot&) = delete;
    PlaylistSnapshot& operator=(const PlaylistSnapshot&) = delete;

    // The channel table's rows as the page fetches them, made on the first request for them.
    const std::string& table_json() const {
        std::call_once(table_once_,
                       [this] { table_json_ = table_rows_json(stored.rows, duplicates, stored.version); });
        return table_json_;
    }

    StoredPlaylist stored;
    std::vector<bool> duplicates;
    util::Json channels;
    util::Json groups;
    util::Json duplicate_numbers;
    bool loaded = false;
    util::Json mtime;

  private:
    mutable std::once_flag table_once_;
    mutable std::string table_json_;
};

// The snapshot of the file as it is now. The identity is taken before the file is read, so a change
// in between makes the next call read it again rather than keep a stale content; a failure is not kept.
class PlaylistSnapshots {
  public:
    std::shared_ptr<const PlaylistSnapshot> current(const AppModule& core) {
        const auto path = core.data_path(kCurrentPlaylist);
        const std::optional<channels::FileStamp> stamp = channels::FileStamp::of(path);
        if (auto kept = kept_for(stamp)) return kept;
        // One read at a time: views that arrive together after a change wait for it.
        const std::lock_guard reading(read_mutex_);
        if (auto kept = kept_for(stamp)) return kept;
        auto snapshot = std::make_shared<const PlaylistSnapshot>(path);
        const std::lock_guard guard(mutex_);
        stamp_ = stamp;
        kept_ = snapshot;
        return snapshot;
    }

  private:
    std::shared_ptr<const PlaylistSnapshot> kept_for(const std::optional<channels::FileStamp>& stamp) {
        const std::lock_guard guard(mutex_);
        if (kept_ && stamp_ == stamp) return kept_;
        return nullptr;
    }

    std::mutex read_mutex_;
    std::mutex mutex_;
    std::optional<channels::FileStamp> stamp_;
    std::shared_ptr<const PlaylistSnapshot> kept_;
};

// After a save the browser is sent to a page, whose context must be made afresh for the new
// playlist: the snapshot above and the guide's match records, together as long as the rest of the
// save. A worker makes them while the save goes on (the channel library is brought in step after
// the playlist is written), so the page the save redirects to finds them made, or waits for the
// computation under way instead of starting its own. What it makes is kept by file identity like a
// page view's, so a warm-up that comes too late or too early only costs time.
class PageWarmer {
  public:
    PageWarmer(const AppModule& core, std::shared_ptr<PlaylistSnapshots> snapshots)
        : core_(core), snapshots_(std::move(snapshots)) {}
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer() { stop(); }

    void start() {
        const std::lock_guard guard(mutex_);
        if (thread_.joinable() || stopping_) return;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            const std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The playlist was written: make the page context of the new content. Not started, it does nothing.
    void playlist_written() {
        {
            const std::lock_guard guard(mutex_);
            if (!thread_.joinable()) return;
            pending_ = true;
        }
        wake_.notify_all();
    }

  private:
    void run() {
        std::unique_lock guard(mutex_);
        for (;;) {
            wake_.wait(guard, [this] { return pending_ || stopping_; });
            if (stopping_) break;
            pending_ = false;
            guard.unlock();
            warm();
            guard.lock();
        }
    }

    void warm() {
        try {
            // The page after a save fetches the table data at once, so it is made here too.
            snapshots_->current(core_)->table_json();
            // The guide's records are kept by its own contributor, which is run on a scratch context
            // made as for a render, so it does not copy what the page would not carry either.
            web::Request request;
            const PageRequest page{core_, request, "channels", true};
            for (const auto& [name, contributor] : core_.page_context.contributors()) {
                if (name != kGuideContributor) continue;
                util::Json scratch = util::Json::object();
                contributor(page, scratch);
            }
        } catch (...) {
            // Nothing is kept from a failure: the page view computes again and reports it.
        }
    }

    static constexpr std::string_view kGuideContributor = "guide_matching";
    const AppModule& core_;
    std::shared_ptr<PlaylistSnapshots> snapshots_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A row position from the path: ASCII digits only (anything else is no such route); a position
// too large to represent is simply past the last row.
std::size_t row_index_from_path(const web::Request& request) {
    const std::string text = request.path_param("index");
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw web::AbortWithStatus{404};
    }
    std::size_t index = 0;
    for (char c : text) {
        const auto digit = static_cast<std::size_t>(c - '0');
        if (index > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
            return std::numeric_limits<std::size_t>::max();
        }
        index = index * 10 + digit;
    }
    return index;
}

std::string plural_channels(std::size_t count) { return count == 1 ? "channel" : "channels"; }

// Each edit below refuses with a UserError before it writes anything, so a refused edit leaves the
// playlist as it was.
web::Response handle_upload(AppModule& core, web::Request& request) {
    return web::run_form_action(request, dashboard_url(core), [&] {
        const web::UploadedFile* upload = request.form().file("playlist");
        if (upload == nullptr || upload->filename.empty()) throw UserError("Choose an M3U file first.");
        const std::string_view raw = read_upload_limited(*upload, kMaxPlaylistUploadBytes);
        const std::string text = util::sanitize_utf8(util::strip_utf8_bom(raw));
        const auto rows = parse_m3u(text);
        if (rows.empty()) throw UserError("No playable M3U channel entries were found.");
        {
            // A full replacement, not an edit of stored rows, so it bypasses save_channels.
            auto lock = core.lock_playlist();
            const auto path = core.data_path(kCurrentPlaylist);
            core.backup_file(path);
            util::atomic_write_file(path, build_m3u(rows));
        }
        auto response = web::flash_and_redirect(
            request, "success", "Loaded " + std::to_string(rows.size()) + " channels.", dashboard_url(core));
        // The stored rows keep five attributes only; say what else the file carried, so a player
        // option such as a user agent is not lost without a word.
        const std::string warning = dropped_content_warning(dropped_playlist_content(text));
        if (!warning.empty()) request.session.flash("warning", warning);
        return response;
    });
}

web::Response handle_download(AppModule& core, web::Request& request) {
    web::FileResponseOptions options;
    options.content_type = kPlaylistContentType;
    options.download_name = kDownloadName;
    auto file = web::send_file(request, core.data_path(kCurrentPlaylist), options);
    if (!file)
        return web::flash_and_redirect(request, "error", "Upload a playlist first.", dashboard_url(core));
    return std::move(*file);
}

web::Response handle_add_channel(AppModule& core, web::Request& request) {
    return web::run_form_action(request, channel_list_url(core), [&] {
        auto lock = core.lock_playlist();
        auto rows = load_sorted(core);
        PlaylistChannel row;
        row.id = util::uuid4();
        row.channel = form_field(request, "channel");
        row.name = form_field(request, "name");
        row.group = form_field(request, "group");
        row.tvg_id = form_field(request, "tvg_id");
        row.tvg_name = form_field(request, "tvg_name");
        row.logo = form_field(request, "logo");
        row.url = form_field(request, "url");
        if (row.name.empty()) throw UserError("Enter a channel name.");
        if (row.url.empty()) throw UserError("Enter a stream URL.");
        require_attribute_fields(row);
        if (row.channel.empty()) row.channel = next_channel_number(rows);
        if (std::any_of(rows.begin(), rows.end(),
                        [&](const PlaylistChannel& other) { return other.channel == row.channel; })) {
            throw UserError("Channel number " + row.channel + " is already in use.");
        }
        if (row.tvg_name.empty()) row.tvg_name = attribute_text(row.name);
        const std::string message = "Added channel " + row.channel + " — " + row.name + ".";
        const std::string anchor = channel_anchor(row);
        rows.push_back(std::move(row));
        sort_channels(rows);
        core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success", message, channel_list_url(core, anchor));
    });
}

web::Response handle_duplicate_channel(AppModule& core, web::Request& request) {
    const std::size_t index = row_index_from_path(request);
    return web::run_form_action(request, channel_list_url(core), [&] {
        auto lock = core.lock_playlist();
        auto rows = load_sorted(core);
        if (index >= rows.size()) throw UserError("Channel not found.");
        const PlaylistChannel& source = rows[index];
        PlaylistChannel clone;
        clone.id = util::uuid4();
        clone.channel = next_channel_number(rows);
        clone.name = (source.name.empty() ? std::string("Channel") : source.name) + " Copy";
        clone.group = source.group;
        clone.logo = source.logo;
        clone.url = source.url;
        // Two rows with one guide id would share one guide entry.
        clone.tvg_id.clear();
        // A display name may hold a `"`; the guide name taken from it is an attribute and may not.
        clone.tvg_name = attribute_text((!source.tvg_name.empty() ? source.tvg_name
                                         : !source.name.empty()   ? source.name
                                                                  : std::string("Channel")) +
                                        " Copy");
        const std::string message =
            "Cloned \"" + (source.name.empty() ? std::string("channel") : source.name) + "\" as " +
            clone.channel + " — " + clone.name + ". TVG ID was left blank to prevent an EPG collision.";
        const std::string anchor = channel_anchor(clone);
        rows.push_back(std::move(clone));
        sort_channels(rows);
        core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success", message, channel_list_url(core, anchor));
    });
}

web::Response handle_rename_group(AppModule& core, web::Request& request) {
    return web::run_form_action(request, channel_list_url(core), [&] {
        const std::string old_group = form_field(request, "old_group");
        const std::string new_group = form_field(request, "new_group");
        if (old_group.empty()) throw UserError("Choose a group to rename.");
        if (new_group.empty()) throw UserError("Enter the new group name.");
        require_attribute_text(new_group, "new group name");
        auto lock = core.lock_playlist();
        auto rows = core.load_current();  // file order is kept
        std::size_t changed = 0;
        for (PlaylistChannel& row : rows) {
            if (row.group != old_group) continue;
            row.group = new_group;
            ++changed;
        }
        if (changed == 0) throw UserError("No channels found in group \"" + old_group + "\".");
        core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success",
                                       "Renamed group \"" + old_group + "\" to \"" + new_group + "\" for " +
                                           std::to_string(changed) + " " + plural_channels(changed) + ".",
                                       channel_list_url(core));
    });
}

web::Response handle_save(AppModule& core, PlaylistSnapshots& snapshots, web::Request& request) {
    return web::run_form_action(request, channel_list_url(core), [&] {
        // One lookup table for the whole form: the table posts eight fields per row, and a linear
        // search per field would grow with the square of the row count. The first value of a name wins.
        std::unordered_map<std::string_view, std::string_view> fields;
        for (const auto& [name, value] : request.form().fields()) fields.try_emplace(name, value);
        auto field = [&](std::size_t position, std::string_view suffix) {
            auto found = fields.find("ch_" + std::to_string(position) + "_" + std::string(suffix));
            return found == fields.end() ? std::string() : form_text(found->second);
        };

        auto lock = core.lock_playlist();
        const std::shared_ptr<const PlaylistSnapshot> snapshot = snapshots.current(core);
        const StoredPlaylist& stored = snapshot->stored;
        // Rows are matched by position, so a page made from another version of the file would write
        // its rows over different ones. A post without the field (a script) is taken as it is.
        if (auto posted = fields.find(kVersionField);
            posted != fields.end() && util::trim(posted->second) != stored.version) {
            throw UserError(kPlaylistChanged);
        }
        const auto& rows = stored.rows;
        std::vector<PlaylistChannel> kept;
        kept.reserve(rows.size());
        for (std::size_t position = 0; position < rows.size(); ++position) {
            if (field(position, "deleted") == "1") continue;
            PlaylistChannel row;
            row.id = rows[position].id;
            row.channel = field(position, "channel");
            row.name = field(position, "name");
            row.group = field(position, "group");
            row.tvg_id = field(position, "tvg_id");
            row.tvg_name = field(position, "tvg_name");
            row.logo = field(position, "logo");
            row.url = field(position, "url");
            require_attribute_fields(row, "of row " + std::to_string(position + 1));
            kept.push_back(std::move(row));
        }
        // Stored in the old order even when numbers changed, so rows stay where the editor saw them.
        core.operation(kSaveChannels)(kept, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success",
                                       "Saved " + std::to_string(kept.size()) + " channels.",
                                       channel_list_url(core));
    });
}

web::Response handle_bulk_renumber(AppModule& core, web::Request& request) {
    return web::run_form_action(request, channel_list_url(core), [&] {
        const std::string group = form_field(request, "group");
        const auto start = util::parse_whole_number(form_field(request, "start"));
        if (!start) throw UserError("Enter a valid starting channel number.");
        auto lock = core.lock_playlist();
        auto rows = core.load_current();  // file order is kept
        std::vector<std::size_t> selected;
        std::vector<ChannelSortKey> keys(rows.size());
        for (std::size_t position = 0; position < rows.size(); ++position) {
            if (rows[position].group != group) continue;
            selected.push_back(position);
            keys[position] = sort_key(rows[position]);
        }
        if (selected.empty()) throw UserError("No channels found in group \"" + group + "\".");
        std::stable_sort(selected.begin(), selected.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        util::WholeNumber number = *start;
        for (std::size_t position : selected) {
            rows[position].channel = util::to_decimal_text(number);
            number = util::increment(number);
        }
        core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success",
                                       "Renumbered " + std::to_string(selected.size()) + " channels in \"" +
                                           group + "\" starting at " + util::to_decimal_text(*start) + ".",
                                       channel_list_url(core));
    });
}

util::Json channel_view(const PlaylistChannel& row, std::size_t index, bool duplicate) {
    return {{"id", row.id},           {"tvg_id", row.tvg_id},
            {"channel", row.channel}, {"tvg_name", row.tvg_name},
            {"logo", row.logo},       {"group", row.group},
            {"name", row.name},       {"url", row.url},
            {"index", index},         {"anchor", channel_anchor(row)},
            {"duplicate", duplicate}};
}

// The rows of the channel table as compact data: one array per row in the order of kTableFields,
// then the anchor and the duplicate flag, with the version of the file they were read from. The page
// builds only the rows in view from it, and a 10,000-row table stays about two megabytes instead of
// more than ten of markup.
constexpr const char* kTableFields[] = {"channel", "name", "group", "tvg_id", "tvg_name", "logo", "url"};
std::string table_rows_json(const std::vector<PlaylistChannel>& rows, const std::vector<bool>& duplicate,
                            std::string_view version) {
    util::Json table = util::Json::array();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const PlaylistChannel& row = rows[index];
        table.push_back(
            util::Json::array({row.channel, row.name, row.group, row.tvg_id, row.tvg_name, row.logo, row.url,
                               channel_anchor(row), duplicate[index] ? 1 : 0}));
    }
    const util::Json data{{"version", version}, {"fields", kTableFields}, {"rows", std::move(table)}};
    return data.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

util::Json playlist_mtime(const std::filesystem::path& path) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return nullptr;
    const auto system_time =
        std::chrono::time_point_cast<util::SystemTime::duration>(std::chrono::file_clock::to_sys(modified));
    return util::local_log_stamp(system_time);
}

void add_channel_context(PlaylistSnapshots& snapshots, const PageRequest& page, util::Json& context) {
    const std::shared_ptr<const PlaylistSnapshot> snapshot = snapshots.current(page.core);
    const auto& rows = snapshot->stored.rows;
    // Templates cannot test a list or a number for emptiness (0 prints and counts as true), so the
    // pages get flags beside the lists.
    context["has_channels"] = !rows.empty();
    context["has_duplicate_numbers"] = !snapshot->duplicate_numbers.empty();
    context["group_count"] = snapshot->groups.size();
    context["channels"] = snapshot->channels;
    context["groups"] = snapshot->groups;
    context["duplicate_numbers"] = snapshot->duplicate_numbers;
    context["playlist_loaded"] = snapshot->loaded;
    context["playlist_mtime"] = snapshot->mtime;
    context["channel_count"] = rows.size();
    // The table form posts it back, so /save can tell that the file changed after this page was made.
    context["playlist_version"] = snapshot->stored.version;
}

// The channel table's rows, fetched by the channels page beside its markup: two megabytes of inline
// data cost the browser's HTML parser most of a second, a fetch of the same text a fraction of it.
// The page names the version it was made from; rows of another version would be edited under the
// positions of a different file, so they are refused and the page says so. The text is made once
// per content of the file; an unchanged one is answered with its validator alone.
web::Response handle_table_data(const AppModule& core, PlaylistSnapshots& snapshots,
                                const web::Request& request) {
    const std::shared_ptr<const PlaylistSnapshot> snapshot = snapshots.current(core);
    const std::string& version = snapshot->stored.version;
    if (const auto asked = request.query_value("version"); asked && util::trim(*asked) != version) {
        return web::Response::json({{"error", kTableChanged}, {"version", version}}, 409);
    }
    web::Response response;
    const std::string etag = "\"" + version + "\"";
    // Only this browser may keep it, and only to ask again with the validator, which needs sign-in.
    response.headers.set("Cache-Control", "private, no-cache");
    response.headers.set("ETag", etag);
    if (web::etag_matches(request.header("If-None-Match"), etag)) {
        response.status = 304;
        return response;
    }
    response.headers.set("Content-Type", "application/json");
    response.body = snapshot->table_json();
    return response;
}

void add_channel_context_to(AppModule& core, std::shared_ptr<PlaylistSnapshots> snapshots) {
    core.page_context.add("channels", [snapshots](const PageRequest& page, util::Json& context) {
        add_channel_context(*snapshots, page, context);
    });
}

}  // namespace

void register_channel_page_context(AppModule& core) {
    add_channel_context_to(core, std::make_shared<PlaylistSnapshots>());
}

void register_channel_routes(AppModule& core) {
    auto& web = core.web();
    // The table's save and the page views read the same kept snapshot of the playlist.
    auto snapshots = std::make_shared<PlaylistSnapshots>();
    // Jellyfin's tuner list: public, the stored file byte for byte, with conditional requests.
    web::FileResponseOptions playlist_options;
    playlist_options.content_type = kPlaylistContentType;
    web.add_route(
        {"GET"}, "/channels.m3u", "channels_m3u",
        [&core, playlist_options](web::Request& request) {
            auto file = web::send_file(request, core.data_path(kCurrentPlaylist), playlist_options);
            if (!file) return web::Response::html("No playlist loaded.", 404);
            return std::move(*file);
        },
        web::Access::kPublic);
    // Jellyfin's repeated "changed?" is answered from a stat, without the handler threads.
    web.set_not_modified_probe("channels_m3u", [&core, playlist_options](const web::Request& request) {
        return web::not_modified_file(request, core.data_path(kCurrentPlaylist), playlist_options);
    });

    struct EditRoute {
        const char* method;
        const char* path;
        const char* endpoint;
        web::Response (*handler)(AppModule&, web::Request&);
    };
    constexpr EditRoute kEditRoutes[] = {
        {"POST", "/upload", "upload", handle_upload},
        {"GET", "/download", "download", handle_download},
        {"POST", "/channels/add", "add_channel", handle_add_channel},
        {"POST", "/channels/duplicate/<index>", "duplicate_channel", handle_duplicate_channel},
        {"POST", "/channels/group/rename", "rename_group", handle_rename_group},
        {"POST", "/bulk-renumber", "bulk_renumber", handle_bulk_renumber},
    };
    for (const EditRoute& route : kEditRoutes) {
        auto handler = route.handler;
        web.add_route(
            {route.method}, route.path, route.endpoint,
            [&core, handler](web::Request& request) { return handler(core, request); },
            web::Access::kSignedIn);
    }

    web.add_route(
        {"GET"}, "/channels/table-data", "channel_table_data",
        [&core, snapshots](web::Request& request) { return handle_table_data(core, *snapshots, request); },
        web::Access::kSignedIn);

    web.add_route(
        {"POST"}, "/save", "save",
        [&core, snapshots](web::Request& request) { return handle_save(core, *snapshots, request); },
        web::Access::kSignedIn);

    add_channel_context_to(core, snapshots);

    // Every save of the playlist warms the page it leads to, once this process serves. The core
    // owns the worker among its background loops, which end first, so the thread stops while
    // everything it reads still lives.
    auto warmer = std::make_shared<PageWarmer>(core, snapshots);
    auto& save_slot = core.operation(kSaveChannels);
    auto inner = save_slot.get();
    save_slot.set([inner, warmer](const std::vector<PlaylistChannel>& rows, BackupPolicy backup) {
        inner(rows, backup);
        warmer->playlist_written();
    });
    struct OwnedWarmer {
        explicit OwnedWarmer(std::shared_ptr<PageWarmer> owned) : warmer(std::move(owned)) {}
        OwnedWarmer(const OwnedWarmer&) = delete;
        OwnedWarmer& operator=(const OwnedWarmer&) = delete;
        ~OwnedWarmer() { warmer->stop(); }
        std::shared_ptr<PageWarmer> warmer;
    };
    auto owned = std::make_shared<OwnedWarmer>(warmer);
    core.set_background_worker(std::string(kPageWarmerWorker), [owned] { owned->warmer->start(); });
}

}  // namespace halvorn::app
