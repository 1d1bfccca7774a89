#pragma once
// The guide map `epg-map.txt`: the administrator's chosen guide channel id per channel key.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace halvorn::app {

class AppModule;

// Channel key to guide channel id, in code-point order of the keys (UTF-8 byte order).
using EpgMap = std::map<std::string, std::string>;

// One mapping per line, split at the first TAB (key before it, everything after it the value,
// neither trimmed); lines without a TAB are ignored; a later line wins over an earlier one with the
// same key. Lines end at any line break (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS).
EpgMap parse_epg_map(std::string_view text);
// "key TAB value" lines sorted by key, each ended by `line_ending`; entries with an empty value are
// left out.
std::string format_epg_map(const EpgMap& mapping, std::string_view line_ending);

// The stored map; empty when the file does not exist. Throws std::system_error when unreadable.
EpgMap load_epg_map(const AppModule& core);
// Replaces the stored map (no backup: the caller decides), with the platform's line ending.
// Throws std::system_error on failure, leaving the previous file intact.
void save_epg_map(const AppModule& core, const EpgMap& mapping);

// Held across a read-change-write of the guide map.
std::unique_lock<std::mutex> lock_epg_map(const AppModule& core);

}  // namespace halvorn::app
