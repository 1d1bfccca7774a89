// Feeds arbitrary UTF-8 text to the playlist reader and checks what the writer promises about
// reading its own output back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/playlist.hpp"
#include "util/text.hpp"
#include "util/whole_number.hpp"

namespace {

using halvorn::app::PlaylistChannel;

void check(bool condition) {
    if (!condition) std::abort();
}

bool has_line_boundary(std::string_view text) {
    for (char32_t c : halvorn::util::decode_utf8(text)) {
        if (c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e ||
            c == 0x85 || c == 0x2028 || c == 0x2029) {
            return true;
        }
    }
    return false;
}

// A row the writer can reproduce exactly: no comma in an attribute value (the display name starts
// after the first comma of the line), no quote in the name (it could form an attribute), and a
// name without surrounding white space (the line is trimmed).
bool survives_a_write(const PlaylistChannel& row) {
    for (const std::string* value : {&row.tvg_id, &row.channel, &row.tvg_name, &row.logo, &row.group}) {
        if (value->find(',') != std::string::npos) return false;
    }
    return row.name.find('"') == std::string::npos && row.name == halvorn::util::trim(row.name);
}

std::vector<PlaylistChannel> without_ids(std::vector<PlaylistChannel> rows) {
    for (PlaylistChannel& row : rows) row.id.clear();
    return rows;
}

void check_written_form(const std::string& text) {
    check(text.starts_with("#EXTM3U\n"));
    check(text.back() == '\n');
    const std::string_view body(text.data(), text.size() - 1);
    check(halvorn::util::trim_right(body) == body);
}

void check_row(const PlaylistChannel& row) {
    check(row.id.size() == 36);
    check(!row.url.empty() && row.url.front() != '#' && halvorn::util::trim(row.url) == row.url);
    for (const std::string* field :
         {&row.tvg_id, &row.channel, &row.tvg_name, &row.logo, &row.group, &row.name, &row.url}) {
        check(!has_line_boundary(*field));
        check(halvorn::util::is_valid_utf8(*field));
    }
    for (const std::string* value : {&row.tvg_id, &row.channel, &row.tvg_name, &row.logo, &row.group}) {
        check(value->find('"') == std::string::npos);
    }
    const std::string anchor = halvorn::app::channel_anchor(row);
    check(anchor.starts_with("channel-") && anchor.size() > 8 && anchor.back() != '-' && anchor[8] != '-');
    for (char c : anchor) {
        check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-');
    }
}

void check_ordering(const std::vector<PlaylistChannel>& rows) {
    std::vector<PlaylistChannel> sorted = rows;
    halvorn::app::sort_channels(sorted);
    check(sorted.size() == rows.size());
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        const auto key = halvorn::app::sort_key(sorted[i]);
        const auto next = halvorn::app::sort_key(sorted[i + 1]);
        check(key <= next);
        if (key == next) {
            // Stable: equal keys keep the order of the input (ids are unique per read).
            std::size_t first = 0;
            std::size_t second = 0;
            for (std::size_t j = 0; j < rows.size(); ++j) {
                if (rows[j].id == sorted[i].id) first = j;
                if (rows[j].id == sorted[i + 1].id) second = j;
            }
            check(first < second);
        }
    }
    const std::string next = halvorn::app::next_channel_number(rows);
    const auto next_number = halvorn::util::parse_whole_number(next);
    check(next_number.has_value() && halvorn::util::to_decimal_text(*next_number) == next);
    bool any_numeric = false;
    for (const PlaylistChannel& row : rows) {
        if (auto number = halvorn::util::parse_whole_number(row.channel)) {
            any_numeric = true;
            check(halvorn::util::compare(*number, *next_number) < 0);
        }
    }
    if (!any_numeric) check(next == "1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!halvorn::util::is_valid_utf8(text)) return 0;  // rejected before it reaches the reader

    const std::vector<PlaylistChannel> rows = halvorn::app::parse_m3u(text);
    for (const PlaylistChannel& row : rows) check_row(row);
    if (rows.size() <= 64) check_ordering(rows);

    const std::string written = halvorn::app::build_m3u(rows);
    check_written_form(written);
    const std::vector<PlaylistChannel> reread = halvorn::app::parse_m3u(written);
    check(reread.size() == rows.size());

    bool exact = true;
    for (const PlaylistChannel& row : rows) exact = exact && survives_a_write(row);
    if (exact) {
        std::vector<PlaylistChannel> expected = without_ids(rows);
        for (PlaylistChannel& row : expected) {
            if (row.name.empty()) row.name = "Unnamed Channel";
        }
        check(without_ids(reread) == expected);
    }
    // A second write keeps the count too; for rows that survive a write the text is a fixed point.
    check(halvorn::app::parse_m3u(halvorn::app::build_m3u(reread)).size() == rows.size());
    if (exact) check(halvorn::app::build_m3u(reread) == written);
    return 0;
}
