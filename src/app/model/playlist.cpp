/*
 * Reads and writes M3U playlists as channel rows and reports what reading leaves out. The text is
 * cut into lines; an #EXTINF line opens a pending row, and the next line that is neither blank nor
 * starts with "#" supplies its URL and completes it. A second walk with the same rules counts the
 * attributes and directives that rows cannot store, and writing flattens line breaks and quotes so
 * that a value cannot break the format. The rest orders rows by channel number, proposes the next
 * number and forms page anchors. Numbers are compared as a sign and decimal text, so no integer
 * type limits their length.
 */
#include "app/model/playlist.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/whole_number.hpp"

namespace halvorn::app {
namespace {

// Has no colon, so "#EXTINF -1,News" opens a row as well.
constexpr std::string_view kExtinfPrefix = "#EXTINF";
constexpr std::string_view kUnnamedChannel = "Unnamed Channel";

// How many bytes the code point takes in UTF-8: 1 for "a", 2 for "é", 3 for "€". Adding these up
// follows the byte offset in a line only if the line is valid UTF-8.
std::size_t utf8_size(char32_t code_point) {
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

bool is_attribute_name_code_point(char32_t code_point) {
    return code_point == '-' || util::is_word_code_point(code_point);
}

// Calls `found(name, value)` for every match of `([\w-]+)="([^"]*)"`, left to right, the way a
// regular-expression search finds them. `line` must be valid UTF-8.
template <typename Found>
void scan_attributes(std::string_view line, Found&& found) {
    // Names may hold letters outside ASCII, so the test needs code points, while the results are
    // views into the bytes of `line`. That is why two positions are kept.
    const std::vector<char32_t> code_points = util::decode_utf8(line);
    std::size_t index = 0;   // into code_points
    std::size_t offset = 0;  // byte offset of code_points[index]
    // The one place where either position moves; changing one of them elsewhere would make the
    // views start at the wrong byte.
    auto advance = [&] { offset += utf8_size(code_points[index++]); };
    while (index < code_points.size()) {
        if (!is_attribute_name_code_point(code_points[index])) {
            advance();
            continue;
        }
        // A match can start only at the start of a run of name characters: the name is greedy and
        // a shorter name would be followed by another name character, not by '='.
        const std::size_t name_begin = offset;
        while (index < code_points.size() && is_attribute_name_code_point(code_points[index])) advance();
        const std::size_t name_end = offset;
        // Continuing here cannot loop forever, as the run of name characters has already been
        // passed.
        if (index + 1 >= code_points.size() || code_points[index] != '=' || code_points[index + 1] != '"')
            continue;
        // Skips the "=" and the opening quote, one byte each. In `a="b"` the name is bytes 0 to 1,
        // the value starts at 3 and the closing quote is at 4; the scan then resumes at 5, so that
        // quote cannot open another value.
        const std::size_t value_begin = name_end + 2;
        const std::size_t value_end = line.find('"', value_begin);
        if (value_end == std::string_view::npos) return;  // no quote left, so no later match either
        found(line.substr(name_begin, name_end - name_begin),
              line.substr(value_begin, value_end - value_begin));
        while (offset <= value_end) advance();
    }
}

// Length of the line boundary starting at text[position], or 0. The boundaries are LF, CR, CR LF,
// VT, FF, the file, group and record separators, NEL, and the line and paragraph separators.
std::size_t line_boundary_size(std::string_view text, std::size_t position) {
    // `position` must lie inside the text. Without the unsigned cast, bytes from 0x80 up could be
    // negative and would miss the cases below.
    const auto byte = static_cast<unsigned char>(text[position]);
    const std::size_t remaining = text.size() - position;
    switch (byte) {
        case '\r':
            // CR LF counts as one boundary, so it gives neither an extra empty line here nor two
            // spaces in single_line.
            return remaining >= 2 && text[position + 1] == '\n' ? 2 : 1;
        case '\n':
        case 0x0b:
        case 0x0c:
        case 0x1c:
        case 0x1d:
        case 0x1e:
            return 1;
        // This byte and 0xe2 also begin ordinary characters, such as "©" or a dash, so the
        // following bytes decide. A sequence cut off by the end of the text is no boundary.
        case 0xc2:
            return remaining >= 2 && static_cast<unsigned char>(text[position + 1]) == 0x85 ? 2 : 0;
        case 0xe2:
            if (remaining >= 3 && static_cast<unsigned char>(text[position + 1]) == 0x80) {
                const auto last = static_cast<unsigned char>(text[position + 2]);
                if (last == 0xa8 || last == 0xa9) return 3;
            }
            return 0;
        default:
            return 0;
    }
}

// Passes views without their boundary, empty lines included, but no empty line after a final
// boundary: "a\n\nb\n" gives "a", "" and "b".
template <typename Line>
void for_each_line(std::string_view text, Line&& line) {
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        if (const std::size_t boundary = line_boundary_size(text, position)) {
            line(text.substr(start, position - start));
            position += boundary;
            start = position;
        } else {
            ++position;
        }
    }
    if (start < text.size()) line(text.substr(start));
}

// `out` must not be empty because its last character is read. The space is added only where none
// stands, so the first attribute follows "#EXTINF:-1 " directly and later ones are set apart.
void append_attribute(std::string& out, std::string_view name, const std::string& value) {
    if (value.empty()) return;
    if (out.back() != ' ') out += ' ';
    out += name;
    out += "=\"";
    out += attribute_text(value);
    out += '"';
}

// The magnitudes must have no leading zeros, since the longer one is taken as the larger: "10"
// beats "9" although it sorts before it as text. For two negative numbers the result is turned
// round, so -10 comes before -9.
int compare_numbers(bool negative_a, const std::string& magnitude_a, bool negative_b,
                    const std::string& magnitude_b) {
    if (negative_a != negative_b) return negative_a ? -1 : 1;
    int order = 0;
    if (magnitude_a.size() != magnitude_b.size()) {
        order = magnitude_a.size() < magnitude_b.size() ? -1 : 1;
    } else {
        order = magnitude_a.compare(magnitude_b);
    }
    return negative_a ? -order : order;
}

}  // namespace

namespace {

// Both views point into the line that was scanned, which must stay alive and unchanged while they
// are used.
struct ExtinfAttribute {
    std::string_view name;
    std::string_view value;
};

// The attributes of an `#EXTINF` line that come before its display name, in line order, and the
// display name's comma (npos when there is none). `line` must be valid UTF-8.
std::size_t extinf_attributes(std::string_view line, std::vector<ExtinfAttribute>& kept) {
    struct Attribute {
        std::string_view name;
        std::string_view value;
        std::size_t open;   // offset of the opening quote
        std::size_t close;  // offset of the closing quote
    };
    std::vector<Attribute> attributes;
    scan_attributes(line, [&](std::string_view name, std::string_view value) {
        // The value is a view into `line`, so the pointer difference is its offset, also for an
        // empty value. In `a="b"` the value is at 3, which gives 2 for `open` and 4 for `close`.
        const auto open = static_cast<std::size_t>(value.data() - line.data()) - 1;
        attributes.push_back({name, value, open, open + value.size() + 1});
    });

    // A comma inside a quoted value (group-title="News, World") belongs to that value.
    std::size_t comma = line.find(',');
    // Looks for the first comma outside all quoted values. In `x="a,b",c` the comma at 4 lies
    // between the quotes at 2 and 6, so the search goes on from 7 and finds the real one there.
    // Commas and attributes both run left to right, so `next` never has to go back.
    for (std::size_t next = 0; comma != std::string_view::npos;) {
        while (next < attributes.size() && attributes[next].close < comma) ++next;
        if (next == attributes.size() || attributes[next].open > comma) break;
        comma = line.find(',', attributes[next].close + 1);
    }
    for (const Attribute& attribute : attributes) {
        // Text after the comma is the display name, even where it looks like an attribute.
        if (comma != std::string_view::npos && attribute.open > comma) break;
        kept.push_back({attribute.name, attribute.value});
    }
    return comma;
}

// Must name the same attributes that parse_extinf copies into a row; one missing here would be
// reported as dropped although it is stored.
bool is_stored_attribute(std::string_view name) {
    return name == "tvg-id" || name == "tvg-chno" || name == "tvg-name" || name == "tvg-logo" ||
           name == "group-title";
}

// "#EXTVLCOPT" of "#EXTVLCOPT:http-user-agent=..." or of a line that is only the name; empty for a
// comment ("# note", "#note: text" with a space in the name part, or a name too long for a directive).
std::string_view directive_name(std::string_view line) {
    // The limit includes the "#", so a name has at most 39 further characters. The loop may go one
    // past the limit, which is how a longer name is recognised and turned down.
    constexpr std::size_t kMaxDirectiveName = 40;
    std::size_t end = 1;
    while (end < line.size() && end <= kMaxDirectiveName) {
        const char c = line[end];
        const bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_';
        if (!name_char) break;
        ++end;
    }
    if (end == 1 || end > kMaxDirectiveName) return {};
    // The name has to end at a colon or at the end of the line: "#EXTGRP:News" gives "#EXTGRP",
    // while "#note text" stops at the space and gives nothing.
    if (end < line.size() && line[end] != ':') return {};
    return line.substr(0, end);
}

}  // namespace

PlaylistChannel parse_extinf(std::string_view line) {
    // Declared outside the block because `line` and the attribute views point into it until the
    // function ends.
    std::string repaired;
    if (!util::is_valid_utf8(line)) {
        repaired = util::sanitize_utf8(line);
        line = repaired;
    }
    std::vector<ExtinfAttribute> attributes;
    const std::size_t comma = extinf_attributes(line, attributes);

    PlaylistChannel row;
    // A new id on each parse, so reading the same text twice gives rows with different ids.
    row.id = util::uuid4();
    // If an attribute occurs twice, the later value wins, even when it is empty.
    for (const ExtinfAttribute& attribute : attributes) {
        const std::string_view name = attribute.name;
        if (name == "tvg-id") {
            row.tvg_id = attribute.value;
        } else if (name == "tvg-chno") {
            row.channel = attribute.value;
        } else if (name == "tvg-name") {
            row.tvg_name = attribute.value;
        } else if (name == "tvg-logo") {
            row.logo = attribute.value;
        } else if (name == "group-title") {
            row.group = attribute.value;
        }
    }
    // A missing comma and a blank display name both fall back to the guide name. If that is empty
    // too, the name stays empty and build_m3u writes the placeholder.
    if (comma != std::string_view::npos) row.name = util::trim(line.substr(comma + 1));
    if (row.name.empty()) row.name = row.tvg_name;
    return row;
}

std::vector<PlaylistChannel> parse_m3u(std::string_view text) {
    std::vector<PlaylistChannel> rows;
    std::optional<PlaylistChannel> pending;
    for_each_line(util::strip_utf8_bom(text), [&](std::string_view raw_line) {
        const std::string line = util::trim(raw_line);
        if (line.empty()) return;
        if (line.starts_with(kExtinfPrefix)) {
            // Must be tested before the general "#" case, which would match it too. A second
            // #EXTINF line before any URL replaces the pending row, and one still pending at the
            // end of the text is discarded.
            pending = parse_extinf(line);
        } else if (line.front() == '#') {
            // #EXTM3U and every other directive
        } else if (pending) {
            pending->url = line;
            rows.push_back(std::move(*pending));
            // Moving the row out leaves the optional engaged; without the reset, another plain
            // line would add a second, hollow row.
            pending.reset();
        }
    });
    return rows;
}

DroppedPlaylistContent dropped_playlist_content(std::string_view text) {
    // Walks the lines exactly as parse_m3u does, so only rows it returns are counted.
    DroppedPlaylistContent dropped;
    // Sets, so a name repeated within one row counts that channel once.
    std::set<std::string, std::less<>> row_attributes;  // of the pending row
    std::set<std::string, std::less<>> row_directives;  // since the last row ended
    bool pending = false;
    auto count = [](std::map<std::string, std::size_t, std::less<>>& counts,
                    const std::set<std::string, std::less<>>& names) {
        for (const std::string& name : names) ++counts[name];
    };
    for_each_line(util::strip_utf8_bom(text), [&](std::string_view raw_line) {
        std::string line = util::trim(raw_line);
        if (line.empty()) return;
        if (line.starts_with(kExtinfPrefix)) {
            if (!util::is_valid_utf8(line)) line = util::sanitize_utf8(line);
            // Only the attributes start afresh here. Directives may stand before or after their
            // #EXTINF line, so they are kept until a URL ends the row.
            row_attributes.clear();
            std::vector<ExtinfAttribute> attributes;
            extinf_attributes(line, attributes);
            for (const ExtinfAttribute& attribute : attributes) {
                if (!is_stored_attribute(attribute.name)) row_attributes.emplace(attribute.name);
            }
            pending = true;
        } else if (line.front() == '#') {
            const std::string_view name = directive_name(line);
            // The set stores its own copy of the name, since `line` is gone after this call. The
            // header line is left out because build_m3u writes it again.
            if (!name.empty() && name != "#EXTM3U") row_directives.emplace(name);
        } else if (pending) {
            // Counted only once the URL arrives, so names belonging to a row that was never
            // completed do not appear as lost channels.
            count(dropped.attributes, row_attributes);
            count(dropped.directives, row_directives);
            row_attributes.clear();
            row_directives.clear();
            pending = false;
        }
    });
    return dropped;
}

std::string dropped_content_warning(const DroppedPlaylistContent& dropped) {
    auto list = [](std::string_view singular, std::string_view plural,
                   const std::map<std::string, std::size_t, std::less<>>& counts) {
        // One name gives "attribute catchup (3 channels)". With several, the plural is used and
        // they follow in the map's order, separated by commas.
        std::string text(counts.size() == 1 ? singular : plural);
        std::size_t listed = 0;
        for (const auto& [name, rows] : counts) {
            if (listed == kMaxDroppedNamesListed) break;
            text += listed++ == 0 ? " " : ", ";
            text += name + " (" + std::to_string(rows) + (rows == 1 ? " channel)" : " channels)");
        }
        // Names beyond the limit are not listed but only counted, which keeps the message short
        // for a playlist with many unknown names.
        if (counts.size() > listed) text += " and " + std::to_string(counts.size() - listed) + " others";
        return text;
    };
    std::vector<std::string> parts;
    if (!dropped.attributes.empty()) parts.push_back(list("attribute", "attributes", dropped.attributes));
    if (!dropped.directives.empty())
        parts.push_back(list("directive line", "directive lines", dropped.directives));
    if (parts.empty()) return {};
    std::string text = "Not kept from this playlist: " + parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
    return text +
           ". Only each channel's number, name, group, guide id, guide name, logo and stream URL are "
           "stored.";
}

// Attributes with empty values are left out, so a row with only a name gives "#EXTINF:-1 ,News".
// The comma is written even then, because the reader takes the name from behind it.
std::string build_m3u(const std::vector<PlaylistChannel>& rows) {
    std::string out = "#EXTM3U\n\n";
    for (const PlaylistChannel& row : rows) {
        std::string extinf = "#EXTINF:-1 ";
        append_attribute(extinf, "tvg-id", row.tvg_id);
        append_attribute(extinf, "tvg-chno", row.channel);
        append_attribute(extinf, "tvg-name", row.tvg_name);
        append_attribute(extinf, "tvg-logo", row.logo);
        append_attribute(extinf, "group-title", row.group);
        extinf += ',';
        extinf += single_line(!row.name.empty()       ? std::string_view(row.name)
                              : !row.tvg_name.empty() ? std::string_view(row.tvg_name)
                                                      : kUnnamedChannel);
        out += util::trim_right(extinf);
        out += '\n';
        out += single_line(row.url);
        out += "\n\n";
    }
    // Takes off the blank line after the last row and ends the text with a single line break; no
    // rows at all give "#EXTM3U" and that break.
    std::string text = util::trim_right(out);
    text += '\n';
    // The file is UTF-8 whatever the rows hold, so no later read has to guess.
    if (!util::is_valid_utf8(text)) text = util::sanitize_utf8(text);
    return text;
}

// The whole text is repaired before parsing, because parse_extinf repairs only its own line and
// would leave the URL lines as they were.
std::vector<PlaylistChannel> parse_stored_playlist(std::string_view bytes) {
    if (util::is_valid_utf8(bytes)) return parse_m3u(bytes);
    return parse_m3u(util::sanitize_utf8(bytes));
}

// Taken over the raw bytes, so even a changed line ending gives a different version.
std::string playlist_version(std::string_view bytes) { return util::hex_lower(util::sha256(bytes)); }

// A line break left inside a name would end the #EXTINF line early, and the rest could be read as
// the URL. Each boundary becomes one space: "A\r\nB" gives "A B".
std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        if (const std::size_t boundary = line_boundary_size(text, position)) {
            out += ' ';
            position += boundary;
        } else {
            out += text[position++];
        }
    }
    return out;
}

// The reader ends a value at the next double quote and knows no escape, so these become single
// quotes: `6" TV` is read back as `6' TV`.
std::string attribute_text(std::string_view text) {
    std::string out = single_line(text);
    std::replace(out.begin(), out.end(), '"', '\'');
    return out;
}

// Numbers come before text. Text is compared character by character, so "A10" stands before "A2",
// whereas the numbers 2 and 10 are in numeric order.
std::strong_ordering ChannelSortKey::operator<=>(const ChannelSortKey& other) const {
    if (numeric != other.numeric) return numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!numeric) return text <=> other.text;
    return compare_numbers(negative, magnitude, other.negative, other.magnitude) <=> 0;
}

ChannelSortKey sort_key(const PlaylistChannel& row) {
    ChannelSortKey key;
    if (auto number = util::parse_whole_number(row.channel)) {
        key.numeric = true;
        key.negative = number->negative;
        key.magnitude = std::move(number->magnitude);
    } else {
        key.text = row.channel;
    }
    return key;
}

// Sorts indexes instead of rows, so each channel number is parsed once and the keys stay aligned
// with their rows: "10", "2", "A" gives the order 1, 0, 2. The stable sort leaves rows with equal
// keys as they stood.
void sort_channels(std::vector<PlaylistChannel>& rows) {
    std::vector<ChannelSortKey> keys;
    keys.reserve(rows.size());
    for (const PlaylistChannel& row : rows) keys.push_back(sort_key(row));
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<PlaylistChannel> sorted;
    sorted.reserve(rows.size());
    // The order holds each index exactly once, so no row is moved from twice.
    for (std::size_t index : order) sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

// One more than the largest number, not the first gap: 1, 2 and 7 give 8. Rows whose channel is
// not a whole number are passed over, and if none has one the result is "1".
std::string next_channel_number(const std::vector<PlaylistChannel>& rows) {
    std::optional<util::WholeNumber> largest;
    for (const PlaylistChannel& row : rows) {
        auto number = util::parse_whole_number(row.channel);
        if (number && (!largest || util::compare(*number, *largest) > 0)) largest = std::move(number);
    }
    return largest ? util::to_decimal_text(util::increment(*largest)) : "1";
}

// Uses the first of number, guide id and name that is not empty, so two rows with the same number
// share an anchor.
std::string channel_anchor(const PlaylistChannel& row) {
    const std::string_view source = !row.channel.empty()  ? std::string_view(row.channel)
                                    : !row.tvg_id.empty() ? std::string_view(row.tvg_id)
                                    : !row.name.empty()   ? std::string_view(row.name)
                                                          : std::string_view("channel");
    // Every byte of a multi-byte character falls outside the kept set, so a run of bytes is a run
    // of characters.
    auto kept = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    };
    std::string value;
    bool in_replaced_run = false;
    for (char c : source) {
        if (kept(c)) {
            value += c;
            in_replaced_run = false;
        } else if (!in_replaced_run) {
            // A run of replaced bytes gives one hyphen, so "BBC  One" becomes "BBC-One". Hyphens
            // of the source are kept and end the run, which is why "a - b" becomes "a---b".
            value += '-';
            in_replaced_run = true;
        }
    }
    const std::size_t first = value.find_first_not_of('-');
    // Nothing but hyphens is left, for instance from "é". Otherwise hyphens at both ends are cut,
    // including those of the source: "-5" gives "channel-5".
    if (first == std::string::npos) return "channel-channel";
    const std::size_t last = value.find_last_not_of('-');
    return "channel-" + value.substr(first, last - first + 1);
}

}  // namespace halvorn::app
