#pragma once
// The programmes of a piece of the listings formatted as the merged guide writes them, straight from
// their bytes, for the plain shapes that nearly every guide holds. Parsing such a piece into a tree
// first costs more than all the rest of the formatting; anything beyond those shapes is left to the
// tree, so the bytes written are the same either way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::app {

// Which programmes are written, by their trimmed `channel` attribute.
using ProgrammeFilter = std::function<bool(std::string_view channel)>;

// The programmes directly in `piece` (UTF-8 bytes that a strict reader passed: the content of the
// listings root, or a run of it cut before an element) that pass `keep`, each on a line of its own
// at level 1 with two spaces per level, their text repaired; with `channel`, their `channel`
// attribute is written with that value. Nullopt when the piece holds anything but elements, blank
// text between them, text without markup in the innermost ones and the predefined entities and
// character references; comments, processing instructions and CDATA sections are only allowed
// between the piece's own elements.
std::optional<std::string> format_plain_programmes(std::string_view piece, const ProgrammeFilter& keep,
                                                   std::optional<std::string_view> channel = std::nullopt);

// The same piece formatted through the tree parser, as every piece that the plain formatter leaves
// is written; so that both can be held to the same bytes.
std::string format_programmes_through_tree(std::string_view piece, const ProgrammeFilter& keep,
                                           std::optional<std::string_view> channel = std::nullopt);

}  // namespace halvorn::app
