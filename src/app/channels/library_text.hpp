#pragma once
// The channel library's stored text, written straight into one buffer. A library of 10,000 records
// is 12-17 MB of text; the generic serialiser decodes every byte of every string as UTF-8 and grows
// its output a character at a time, which made the write most of a playlist save.

#include <cstddef>
#include <string>

#include "util/json_file.hpp"

namespace halvorn::app::channels {

// The same bytes as util::to_stored_json_text(value): 2-space indentation, non-ASCII as \u
// escapes, invalid UTF-8 as U+FFFD. `size_hint` reserves the buffer (the last file's size).
std::string library_text(const util::Json& value, std::size_t size_hint = 0);

}  // namespace halvorn::app::channels
