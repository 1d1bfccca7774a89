#pragma once
// The playlist row and the M3U reader and writer.

#include <compare>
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

// One `#EXTINF` line to a row with an empty url.
PlaylistChannel parse_extinf(std::string_view line);
// M3U text to rows in file order (a leading byte-order mark is skipped).
std::vector<PlaylistChannel> parse_m3u(std::string_view text);
// Rows to M3U text with LF line ends and exactly one final line break.
std::string build_m3u(const std::vector<PlaylistChannel>& rows);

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
