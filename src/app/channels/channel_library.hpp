#pragma once
// The channel library: every playlist row mirrored into a record that also says how the channel
// entered the line-up (origin, catalogue provider and id, free metadata). Records whose row is gone
// stay as inactive history and come back when a row matches them again.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/channels/file_stamp.hpp"
#include "app/core/operation_slot.hpp"
#include "app/model/playlist.hpp"
#include "util/json_file.hpp"

namespace halvorn::app::channels {

inline constexpr const char* kChannelLibraryFile = "channel-library.json";
// Written by older versions for channels added from the public catalogue; read, never changed.
inline constexpr const char* kLegacyChannelLibraryFile = "managed-channel-library.json";
inline constexpr int kLibraryVersion = 1;

inline constexpr std::string_view kOriginImportedPlaylist = "imported_playlist";
inline constexpr std::string_view kOriginManual = "manual";
inline constexpr std::string_view kOriginPublicCatalog = "public_catalog";

// First 24 hex digits of SHA-256 over the trimmed tvg_id, url, name and channel joined by U+001F.
std::string channel_fingerprint(const PlaylistChannel& row);
// The row's trimmed id, else "legacy:" and its fingerprint. Not the guide map's key.
std::string channel_key(const PlaylistChannel& row);

// Where a registered channel came from.
struct Provenance {
    std::string origin;
    std::string provider;
    std::string source_id;
    // Laid over the record's old metadata (given keys win); null leaves it as it was.
    util::Json metadata;
};

// Reads and writes `channel-library.json`. Every read-change-write holds the write lock, which the
// application makes the playlist's own lock: a save of the playlist and the reconcile that mirrors
// it form one step, so the library never describes another version of the playlist than the file.
class ChannelLibrary {
  public:
    using WriteLock = std::function<std::unique_lock<std::recursive_mutex>()>;

    // Without `write_lock` the library serialises its writers with a lock of its own.
    explicit ChannelLibrary(std::filesystem::path data_dir, WriteLock write_lock = {});

    const std::filesystem::path& path() const { return path_; }
    std::unique_lock<std::recursive_mutex> lock() const;

    // The stored object; a missing or damaged file gives an empty library (version 1, no channels).
    util::Json load() const;
    // The same for a caller that holds lock() and will save a changed library: the library kept
    // from the last write is handed over instead of copied (the next load reads the file again).
    util::Json load_for_change() const;
    // Writes the object with the current time and version 1; gives what was written.
    util::Json save(util::Json library) const;
    // Matches the rows (in order) to records, refreshes matched ones, creates the others with
    // `new_origin`, turns unmatched records inactive and saves: active records first, in row order.
    util::Json reconcile(const std::vector<PlaylistChannel>& rows,
                         std::string_view new_origin = kOriginManual) const;
    // The same on a library the caller loaded under the lock it still holds (one read per save);
    // gives what was written, valid until the next change of the library.
    const util::Json& reconcile_loaded(util::Json library, const std::vector<PlaylistChannel>& rows,
                                       std::string_view new_origin) const;
    // Refreshes the first record that matches the row (or appends a new one) with this provenance;
    // gives the stored record. (`register` is a reserved word.)
    util::Json register_channel(const PlaylistChannel& row, const Provenance& provenance) const;
    // Records whose `active` is true or missing, in file order.
    std::vector<util::Json> active() const;
    static std::vector<util::Json> active_records(const util::Json& library);
    // Keys viewed in a loaded library (and text of its own for the rare key that is not a string).
    class KeySet {
      public:
        KeySet() = default;
        KeySet(KeySet&&) = default;  // the owned text stays where the views point
        KeySet& operator=(KeySet&&) = default;
        KeySet(const KeySet&) = delete;
        KeySet& operator=(const KeySet&) = delete;
        bool contains(std::string_view key) const { return views_.contains(key); }
        std::size_t size() const { return views_.size(); }

      private:
        friend class ChannelLibrary;
        std::unordered_set<std::string_view> views_;
        std::deque<std::string> owned_;
    };
    // The `channel_key` of every active record of a loaded library, valid while it stays unchanged.
    static KeySet active_keys(const util::Json& library);
    // {"count": active records, "by_origin": {origin: count}} in order of first occurrence.
    util::Json summary() const;

    ~ChannelLibrary();
    ChannelLibrary(const ChannelLibrary&) = delete;
    ChannelLibrary& operator=(const ChannelLibrary&) = delete;

  private:
    util::Json read_file() const;
    // Writes the library (the caller holds lock()) and keeps it; gives the kept object.
    const util::Json& store(util::Json library) const;

    std::filesystem::path path_;
    WriteLock write_lock_;
    mutable std::recursive_mutex own_mutex_;
    // The library as last written, while the file is still the file written: a save of thousands
    // of rows does not parse the library it wrote itself a moment ago.
    mutable std::mutex kept_mutex_;
    mutable std::optional<util::Json> kept_;
    mutable std::optional<FileStamp> kept_stamp_;
};

// The application's library, filled by the library extension at start.
inline constexpr RuntimeKey<ChannelLibrary> kChannelLibraryRuntime{"channel_library_runtime"};

// A record field as text ("" when missing or null; numbers and booleans in their JSON form).
std::string record_text(const util::Json& record, std::string_view key);

}  // namespace halvorn::app::channels
