// The guide map reader on arbitrary bytes, and the writer's promise about reading its own file back.
// Every entry is one whole line of the text (the last with its key) split at its first TAB, no key
// or value spans a line break, and what the writer makes of the map, with either line ending, reads
// back as the same map less the entries without a value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/guide/epg_map.hpp"

namespace {

using halvorn::app::EpgMap;

void check(bool condition) {
    if (!condition) std::abort();
}

// The lines of `text`, cut at the breaks the reader knows, by a plain reading of that list.
std::vector<std::string_view> lines_of(std::string_view text) {
    static constexpr std::string_view kBreaks[] = {
        "\r\n", "\r", "\n", "\v", "\f", "\x1C", "\x1D", "\x1E", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t length = 0;
        for (std::string_view line_break : kBreaks) {
            if (text.substr(position).starts_with(line_break)) {
                length = line_break.size();
                break;
            }
        }
        if (length == 0) {
            ++position;
            continue;
        }
        lines.push_back(text.substr(start, position - start));
        position += length;
        start = position;
    }
    lines.push_back(text.substr(start));
    return lines;
}

EpgMap without_empty_values(EpgMap mapping) {
    std::erase_if(mapping, [](const auto& entry) { return entry.second.empty(); });
    return mapping;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const EpgMap mapping = halvorn::app::parse_epg_map(text);

    EpgMap expected;
    for (std::string_view line : lines_of(text)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        expected.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    check(mapping == expected);

    const EpgMap kept = without_empty_values(mapping);
    for (std::string_view line_ending : {"\n", "\r\n"}) {
        const std::string written = halvorn::app::format_epg_map(mapping, line_ending);
        check(written.empty() || written.ends_with(line_ending));
        check(halvorn::app::parse_epg_map(written) == kept);
        // The file the writer makes of its own reading is the same file.
        check(halvorn::app::format_epg_map(halvorn::app::parse_epg_map(written), line_ending) == written);
    }
    return 0;
}
