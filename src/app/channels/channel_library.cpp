/*
 * Keeps a JSON library of channel records in step with the playlist's rows, so that a record
 * retains its id, origin and metadata while the row's text changes. A reconcile takes the write
 * lock, gets the library from the kept copy or the file, moves the records out, matches the rows
 * to them through an index of positions, rebuilds the list and stores it. Storing writes the file
 * and then keeps the object with the file's stamp; a load uses that copy only while the stamp
 * still fits. Where both locks are needed, the write lock comes before the mutex of the kept copy.
 */
#include "app/channels/channel_library.hpp"

#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/channels/library_text.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app::channels {

namespace {

using util::Json;

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json empty_library() { return Json{{"version", kLibraryVersion}, {"channels", Json::array()}}; }

// The row as the library sees it: every field trimmed.
struct RowView {
    // Never empty: a row without an id gets its fingerprint text here.
    std::string key;
    std::string id;
    std::string tvg_id;
    std::string name;
    std::string tvg_name;
    std::string channel;
    std::string group;
    std::string logo;
    std::string url;
};

RowView view_of(const PlaylistChannel& row) {
    return RowView{.key = channel_key(row),
                   .id = util::trim(row.id),
                   .tvg_id = util::trim(row.tvg_id),
                   .name = util::trim(row.name),
                   .tvg_name = util::trim(row.tvg_name),
                   .channel = util::trim(row.channel),
                   .group = util::trim(row.group),
                   .logo = util::trim(row.logo),
                   .url = util::trim(row.url)};
}

// The separator keeps pairs apart that would join to the same text, such as "a" with "bc" and "ab"
// with "c". The index and the lookup must both build their keys here, or they would not meet.
std::string tvg_url_key(std::string_view tvg_id, std::string_view url) {
    std::string key(tvg_id);
    key += '\x1f';
    key += url;
    return key;
}

// A save of thousands of rows changes a few of them: text that is already there is left alone
// rather than made again. A missing key is added at the end, as an assignment adds it.
void set_text(Json& record, std::string_view key, const std::string& text) {
    // A value of another type is replaced even if it prints the same: a stored number 5 becomes
    // the text "5".
    if (auto found = record.find(key);
        found != record.end() && found->is_string() && found->get_ref<const std::string&>() == text) {
        return;
    }
    record[key] = text;
}

// Leaves library_id, origin, provider, source_id, metadata and created_at alone, so a record that
// comes back from inactive keeps its history. The time is renewed even when no text differs.
void refresh_from_row(Json& record, const RowView& row, long long now) {
    set_text(record, "channel_key", row.key);
    set_text(record, "channel_id", row.id);
    set_text(record, "tvg_id", row.tvg_id);
    set_text(record, "name", row.name);
    set_text(record, "tvg_name", row.tvg_name);
    set_text(record, "channel_number", row.channel);
    set_text(record, "group", row.group);
    set_text(record, "logo", row.logo);
    set_text(record, "stream_url", row.url);
    record["active"] = true;
    record["updated_at"] = now;
}

// Reuses refresh_from_row for the row fields, so new and refreshed records cannot drift apart in
// what they take from a row.
Json new_record(const RowView& row, const Provenance& provenance, long long now) {
    Json record;
    record["library_id"] = util::uuid4();
    refresh_from_row(record, row, now);
    // Keys in the stored order: provenance sits between the row fields and the flags.
    record.erase("active");
    record.erase("updated_at");
    record["origin"] = provenance.origin;
    record["provider"] = provenance.provider;
    record["source_id"] = provenance.source_id;
    record["metadata"] = provenance.metadata.is_object() ? provenance.metadata : Json::object();
    record["active"] = true;
    record["created_at"] = now;
    record["updated_at"] = now;
    return record;
}

// The entries of `channels` that are objects, moved out of a library that is about to get a new
// list: a library of thousands of records is not copied for every save.
std::vector<Json> take_object_records(Json& library) {
    std::vector<Json> records;
    const auto channels = library.find("channels");
    if (channels == library.end() || !channels->is_array()) return records;
    records.reserve(channels->size());
    for (Json& entry : *channels) {
        // Entries that are not objects are dropped here, and so are missing from the list the
        // caller saves.
        if (entry.is_object()) records.push_back(std::move(entry));
    }
    // Empties the array of moved-out values but leaves the "channels" key in place, so the later
    // assignment fills it without changing the order of the library's keys.
    channels->clear();
    return records;
}

// A missing flag counts as active; a flag with any value other than the boolean true, such as null
// or the text "true", counts as inactive.
bool is_active(const Json& record) {
    auto flag = record.find("active");
    return flag == record.end() || *flag == true;
}

// The text of a record's field as record_text gives it, viewed where it is a string; other values
// (rare) are written into `owned`, whose entries stay where they are.
std::string_view field_text(const Json& record, std::string_view key, std::deque<std::string>& owned) {
    if (!record.is_object()) return {};
    auto found = record.find(key);
    if (found == record.end() || found->is_null()) return {};
    if (found->is_string()) return found->get_ref<const std::string&>();
    return owned.emplace_back(found->dump());
}

// Record positions by each of the three ways a row can match, each key with its positions in
// ascending order as a chain through `next`, the map holding the first one not claimed yet (claims
// are never undone, so a chain's head only moves forward). The keys view the records' own text: the
// records must not change while the index is used.
class MatchIndex {
  public:
    explicit MatchIndex(const std::vector<Json>& records)
        : claimed_(records.size(), false),
          next_key_(records.size(), kNone),
          next_id_(records.size(), kNone),
          next_tvg_url_(records.size(), kNone) {
        by_key_.reserve(records.size());
        by_id_.reserve(records.size());
        by_tvg_url_.reserve(records.size());
        // Backwards, so that each position is put in front of the later ones.
        for (std::size_t i = records.size(); i-- > 0;) {
            const Json& record = records[i];
            // Empty text is not indexed; otherwise all records lacking a field would count as
            // matches for one another.
            if (auto key = field_text(record, "channel_key", owned_); !key.empty())
                link(by_key_, next_key_, key, i);
            if (auto id = field_text(record, "channel_id", owned_); !id.empty())
                link(by_id_, next_id_, id, i);
            auto tvg_id = field_text(record, "tvg_id", owned_);
            auto url = field_text(record, "stream_url", owned_);
            if (!tvg_id.empty() && !url.empty()) {
                // The joined key exists in no record, so it needs storage that lives as long as
                // the map's view of it.
                link(by_tvg_url_, next_tvg_url_, owned_.emplace_back(tvg_url_key(tvg_id, url)), i);
            }
        }
    }

    // The first record in file order that matches the row and is not claimed yet.
    std::optional<std::size_t> first_unclaimed(const RowView& row) {
        // The lowest position wins, not the kind of match: if the key leads to record 7 and the id
        // to record 3, the answer is 3. The caller has to claim the result, or the next row can
        // get the same record.
        std::optional<std::size_t> best;
        auto consider = [&](Heads& heads, const std::vector<std::size_t>& next, std::string_view text) {
            auto found = heads.find(text);
            if (found == heads.end()) return;
            // A reference into the map, so the claimed positions skipped here are gone for later
            // calls too. Many rows sharing one key therefore do not walk the same chain from its
            // start each time.
            std::size_t& head = found->second;
            while (head != kNone && claimed_[head]) head = next[head];
            if (head != kNone && (!best || head < *best)) best = head;
        };
        consider(by_key_, next_key_, row.key);
        if (!row.id.empty()) consider(by_id_, next_id_, row.id);
        if (!row.tvg_id.empty() && !row.url.empty()) {
            consider(by_tvg_url_, next_tvg_url_, tvg_url_key(row.tvg_id, row.url));
        }
        return best;
    }
    void claim(std::size_t position) { claimed_[position] = true; }
    bool claimed(std::size_t position) const { return claimed_[position]; }

  private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    using Heads = std::unordered_map<std::string_view, std::size_t>;

    // Puts the position in front of its chain. With records 2 and 5 under one key, 5 is linked
    // first and becomes the head; then next[2] is set to 5 and the head to 2. This gives ascending
    // chains only because the constructor goes backwards.
    static void link(Heads& heads, std::vector<std::size_t>& next, std::string_view text,
                     std::size_t position) {
        auto [found, inserted] = heads.try_emplace(text, position);
        if (!inserted) {
            next[position] = found->second;
            found->second = position;
        }
    }

    // Text the maps view that is not in the records. A deque, because adding at its end does not
    // move the strings already there, as a growing vector could.
    std::deque<std::string> owned_;
    std::vector<bool> claimed_;
    std::vector<std::size_t> next_key_;
    std::vector<std::size_t> next_id_;
    std::vector<std::size_t> next_tvg_url_;
    Heads by_key_;
    Heads by_id_;
    Heads by_tvg_url_;
};

}  // namespace

std::string record_text(const util::Json& record, std::string_view key) {
    if (!record.is_object()) return "";
    auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// Group and logo are left out, so changing them keeps the fingerprint. The separators keep the
// field borders distinct, and the order of the fields must stay, since stored keys were built with
// it.
std::string channel_fingerprint(const PlaylistChannel& row) {
    std::string joined = util::trim(row.tvg_id);
    for (const std::string* field : {&row.url, &row.name, &row.channel}) {
        joined += '\x1f';
        joined += util::trim(*field);
    }
    return util::hex_lower(util::sha256(joined)).substr(0, 24);
}

// For a row without an id the key changes with its name, number, tvg_id or url. After a mere
// rename the record can still be found by tvg_id and url together, if both are filled; after a new
// url it cannot.
std::string channel_key(const PlaylistChannel& row) {
    std::string id = util::trim(row.id);
    return id.empty() ? "legacy:" + channel_fingerprint(row) : id;
}

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
    const std::optional<util::FileStatus> info = util::file_status(path);
    if (!info) return std::nullopt;
    return FileStamp{info->device, info->file_id, static_cast<long long>(info->size), info->modified_ns(),
                     info->changed_ns()};
}

ChannelLibrary::ChannelLibrary(std::filesystem::path data_dir, WriteLock write_lock)
    : path_(std::move(data_dir) / kChannelLibraryFile), write_lock_(std::move(write_lock)) {}

ChannelLibrary::~ChannelLibrary() = default;

// The mutex is recursive because the calls nest: reconcile holds it while reconcile_loaded takes
// it again on the same thread.
std::unique_lock<std::recursive_mutex> ChannelLibrary::lock() const {
    return write_lock_ ? write_lock_() : std::unique_lock(own_mutex_);
}

util::Json ChannelLibrary::read_file() const {
    Json library = util::load_json_value(path_, Json());
    // Anything without a "channels" array is replaced as a whole, so callers can rely on an object
    // with that array.
    if (!library.is_object() || !library.contains("channels") || !library["channels"].is_array()) {
        return empty_library();
    }
    if (!library.contains("version")) library["version"] = kLibraryVersion;
    return library;
}

util::Json ChannelLibrary::load() const {
    {
        // Readers need not hold lock(), so this mutex alone keeps the copy from being moved away
        // or replaced while it is being duplicated. It is released before the slower read of the
        // file.
        const std::lock_guard guard(kept_mutex_);
        // The stamp must be present, not just equal: two empty optionals compare equal, and a file
        // whose status cannot be read would then pass as unchanged.
        if (kept_ && kept_stamp_ && kept_stamp_ == FileStamp::of(path_)) return *kept_;
    }
    return read_file();
}

util::Json ChannelLibrary::load_for_change() const {
    {
        const std::lock_guard guard(kept_mutex_);
        if (kept_ && kept_stamp_ && kept_stamp_ == FileStamp::of(path_)) {
            Json taken = std::move(*kept_);
            // A moved-from optional still holds a value, so without the reset the next load would
            // return the emptied object. The stamp stays, because store still takes the last size
            // from it.
            kept_.reset();
            return taken;
        }
        kept_.reset();
    }
    return read_file();
}

// The reference points into kept_ and outlives the mutex guard, so the caller must go on holding
// lock() while using it; the next load_for_change or store ends its validity.
const util::Json& ChannelLibrary::store(util::Json library) const {
    Json written = library.is_object() ? std::move(library) : Json::object();
    written["version"] = kLibraryVersion;
    written["updated_at"] = now_seconds();
    if (!written.contains("channels")) written["channels"] = Json::array();
    const std::lock_guard guard(kept_mutex_);
    // Dropped before the write, so that if the write throws, no copy remains and the next load
    // goes to the file.
    kept_.reset();
    const std::size_t last_size = kept_stamp_ ? static_cast<std::size_t>(kept_stamp_->size) : 0;
    std::filesystem::create_directories(path_.parent_path());
    util::atomic_write_file(path_, library_text(written, last_size), ".tmp");
    // Taken after the write: a change by anyone else from here on gives the file another identity.
    kept_stamp_ = FileStamp::of(path_);
    kept_ = std::move(written);
    return *kept_;
}

util::Json ChannelLibrary::save(util::Json library) const {
    auto guard = lock();
    return store(std::move(library));
}

util::Json ChannelLibrary::reconcile(const std::vector<PlaylistChannel>& rows,
                                     std::string_view new_origin) const {
    auto guard = lock();
    // The result is copied out of the kept library before the guard is released, so no other
    // writer can replace it during the copy.
    return reconcile_loaded(load_for_change(), rows, new_origin);
}

const util::Json& ChannelLibrary::reconcile_loaded(util::Json library,
                                                   const std::vector<PlaylistChannel>& rows,
                                                   std::string_view new_origin) const {
    auto guard = lock();
    if (!library.is_object()) library = empty_library();
    std::vector<Json> records = take_object_records(library);
    // Taken once, so all records changed by this call carry the same time.
    const long long now = now_seconds();
    MatchIndex index(records);

    // Every row finds its record before any record changes: the index views the records' text.
    std::vector<RowView> views;
    std::vector<std::optional<std::size_t>> matched;
    views.reserve(rows.size());
    matched.reserve(rows.size());
    for (const PlaylistChannel& row : rows) {
        views.push_back(view_of(row));
        matched.push_back(index.first_unclaimed(views.back()));
        // Gives a record to one row at most. Of two rows with the same id, the first takes the
        // earliest matching record and the second the next one, or becomes a new record if none is
        // left.
        if (matched.back()) index.claim(*matched.back());
    }

    // With records A, B, C and rows that match B and nothing, the list becomes B, the new record,
    // then A and C as inactive.
    Json channels = Json::array();
    channels.get_ref<Json::array_t&>().reserve(records.size() + rows.size());
    const Provenance fresh{.origin = std::string(new_origin), .metadata = Json::object()};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (const auto found = matched[i]) {
            Json record = std::move(records[*found]);
            refresh_from_row(record, views[i], now);
            channels.push_back(std::move(record));
        } else {
            channels.push_back(new_record(views[i], fresh, now));
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Claimed records were moved out above and must not be read again.
        if (index.claimed(i)) continue;
        Json record = std::move(records[i]);
        record["active"] = false;
        record["updated_at"] = now;
        channels.push_back(std::move(record));
    }
    library["channels"] = std::move(channels);
    return store(std::move(library));
}

// Touches one record only: a match stays at its position, a new record goes to the end, and the
// others keep their active flag, unlike in a reconcile.
util::Json ChannelLibrary::register_channel(const PlaylistChannel& row, const Provenance& provenance) const {
    auto guard = lock();
    Json library = load_for_change();
    std::vector<Json> records = take_object_records(library);
    const long long now = now_seconds();
    RowView view = view_of(row);

    // The index is a temporary that is gone after this statement. Only a position remains, so the
    // records may be changed and the vector may grow below.
    const std::optional<std::size_t> match = MatchIndex(records).first_unclaimed(view);
    Json stored;
    if (auto found = match) {
        Json& record = records[*found];
        refresh_from_row(record, view, now);
        record["origin"] = provenance.origin;
        record["provider"] = provenance.provider;
        record["source_id"] = provenance.source_id;
        // Starts from the stored metadata and lays the given keys over it: {"a":1,"b":2} with
        // {"b":3} gives {"a":1,"b":3}. Stored metadata that is not an object is discarded.
        Json metadata = record.contains("metadata") && record["metadata"].is_object() ? record["metadata"]
                                                                                      : Json::object();
        if (provenance.metadata.is_object()) {
            for (const auto& [name, value] : provenance.metadata.items()) metadata[name] = value;
        }
        record["metadata"] = std::move(metadata);
        // A copy, because the records are moved into the library that is stored next.
        stored = record;
    } else {
        records.push_back(new_record(view, provenance, now));
        stored = records.back();
    }
    library["channels"] = Json(std::move(records));
    store(std::move(library));
    return stored;
}

std::vector<util::Json> ChannelLibrary::active() const { return active_records(load()); }

std::vector<util::Json> ChannelLibrary::active_records(const util::Json& library) {
    std::vector<Json> records;
    const auto channels = library.find("channels");
    if (channels == library.end() || !channels->is_array()) return records;
    for (const Json& entry : *channels) {
        if (entry.is_object() && is_active(entry)) records.push_back(entry);
    }
    return records;
}

ChannelLibrary::KeySet ChannelLibrary::active_keys(const util::Json& library) {
    KeySet keys;
    const auto channels = library.find("channels");
    if (channels == library.end() || !channels->is_array()) return keys;
    keys.views_.reserve(channels->size());
    for (const Json& entry : *channels) {
        // Equal keys count once, and active records without a key together add one empty text.
        if (entry.is_object() && is_active(entry))
            keys.views_.insert(field_text(entry, "channel_key", keys.owned_));
    }
    return keys;
}

util::Json ChannelLibrary::summary() const {
    std::vector<Json> records = active();
    Json by_origin = Json::object();
    for (const Json& record : records) {
        // Origins that differ only in outer spaces are counted together. Records with the origins
        // "manual", "" and "manual" give a count of 3 and {"manual":2,"unknown":1}.
        std::string origin = util::trim(record_text(record, "origin"));
        if (origin.empty()) origin = "unknown";
        by_origin[origin] = by_origin.value(origin, 0) + 1;
    }
    return Json{{"count", records.size()}, {"by_origin", std::move(by_origin)}};
}

}  // namespace halvorn::app::channels
