#include "app/guide/epg_map.hpp"

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "util/fs.hpp"

namespace halvorn::app {
namespace {

// Length of the line break at `position` (0 when there is none): the breaks a text's line
// splitting recognises, including the Unicode ones in their UTF-8 form.
std::size_t line_break_length(std::string_view text, std::size_t position) {
    const unsigned char c = static_cast<unsigned char>(text[position]);
    if (c == '\r') return position + 1 < text.size() && text[position + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
    if (c != 0xC2 && c != 0xE2) return 0;
    const std::string_view rest = text.substr(position);
    if (rest.starts_with("\xC2\x85")) return 2;                                          // NEL
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // LS, PS
    return 0;
}

void add_line(std::string_view line, EpgMap& mapping) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    mapping.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
}

}  // namespace

EpgMap parse_epg_map(std::string_view text) {
    EpgMap mapping;
    std::size_t line_start = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        if (const std::size_t length = line_break_length(text, position)) {
            add_line(text.substr(line_start, position - line_start), mapping);
            position += length;
            line_start = position;
        } else {
            ++position;
        }
    }
    add_line(text.substr(line_start), mapping);
    return mapping;
}

std::string format_epg_map(const EpgMap& mapping, std::string_view line_ending) {
    std::string text;
    for (const auto& [key, value] : mapping) {
        if (value.empty()) continue;
        text += key;
        text += '\t';
        text += value;
        text += line_ending;
    }
    return text;
}

EpgMap load_epg_map(const AppModule& core) {
    const auto text = util::read_file_if_exists(core.data_path(kEpgMap));
    return text ? parse_epg_map(*text) : EpgMap{};
}

void save_epg_map(const AppModule& core, const EpgMap& mapping) {
    const bool windows = core.options().platform == platform::PlatformKind::kWindows;
    // Replaced through a companion file, like every data file: a failed write never loses the
    // mappings already saved.
    util::atomic_write_file(core.data_path(kEpgMap), format_epg_map(mapping, windows ? "\r\n" : "\n"));
}

std::unique_lock<std::mutex> lock_epg_map(const AppModule& core) {
    return std::unique_lock(guide_job_state(core).epg_map_mutex);
}

}  // namespace halvorn::app
