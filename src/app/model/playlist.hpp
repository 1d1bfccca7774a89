#pragma once
// The playlist row and the M3U reader and writer.

#include <compare>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::app {

struct PlaylistChannel {
    std::string id;  // fresh UUID per read, never stored
    std::string tvg_id;
    std::string channel;
    std::string tvg_name;
    std::string logo;
    std::string group;
    std::string name;
    std::string url;

    bool operator==(const PlaylistChannel&) const = default;
};

// One `#EXTINF` line to a row with an empty url. Attributes are read from the text before the
// display name, which starts after the first comma outside a quoted attribute value.
PlaylistChannel parse_extinf(std::string_view line);
// M3U text to rows in file order (a leading byte-order mark is skipped).
std::vector<PlaylistChannel> parse_m3u(std::string_view text);
// Rows to M3U text with LF line ends and exactly one final line break. No field can break a line
// or end an attribute value early: line breaks become spaces and `"` in an attribute becomes `'`.
std::string build_m3u(const std::vector<PlaylistChannel>& rows);

// What parse_m3u reads past without keeping, counted in the rows it returns: attributes of the
// `#EXTINF` line other than the five stored ones (`tvg-shift`, `catchup`, ...) and directive lines
// other than `#EXTINF` and `#EXTM3U` (`#EXTVLCOPT`, `#KODIPROP`, ...; a directive belongs to the row
// whose stream URL follows it). Each name maps to the number of rows that carried it at least once;
// plain comments ("# ...") are not counted.
struct DroppedPlaylistContent {
    std::map<std::string, std::size_t, std::less<>> attributes;
    std::map<std::string, std::size_t, std::less<>> directives;
    bool empty() const { return attributes.empty() && directives.empty(); }
};
DroppedPlaylistContent dropped_playlist_content(std::string_view text);
// The warning that names what was not kept and in how many channels, at most kMaxDroppedNamesListed names
// per kind ("... and 3 others"); empty when nothing was dropped.
inline constexpr std::size_t kMaxDroppedNamesListed = 8;
std::string dropped_content_warning(const DroppedPlaylistContent& dropped);

// The bytes of a stored playlist to rows; invalid UTF-8 (a hand-edited file) reads as U+FFFD, so a
// damaged file can still be shown and edited.
std::vector<PlaylistChannel> parse_stored_playlist(std::string_view bytes);
// Identifies one content of the playlist file (SHA-256, lower-case hex), so a form made from one
// version can tell that the file has changed since.
std::string playlist_version(std::string_view bytes);

// The text with every line break the reader knows (CR LF counting as one) replaced by a space.
std::string single_line(std::string_view text);
// Text as an attribute value can hold it: one line, a double quote written as an apostrophe.
std::string attribute_text(std::string_view text);

// Numeric channel numbers first (by value, exact for numbers of any length), then the rest by
// code-point order of `channel`. Comparable with <, ==, <=>.
struct ChannelSortKey {
    bool numeric = false;
    bool negative = false;
    std::string magnitude;  // decimal digits without leading zeros ("0" for zero), numeric only
    std::string text;       // the raw `channel`, non-numeric only
    std::strong_ordering operator<=>(const ChannelSortKey& other) const;
    bool operator==(const ChannelSortKey& other) const { return (*this <=> other) == 0; }
};
ChannelSortKey sort_key(const PlaylistChannel& row);
// Stable sort by sort_key.
void sort_channels(std::vector<PlaylistChannel>& rows);
std::string next_channel_number(const std::vector<PlaylistChannel>& rows);
std::string channel_anchor(const PlaylistChannel& row);

}  // namespace halvorn::app
