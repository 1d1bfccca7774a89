#pragma once
// A streaming reader of documents shaped like guides: one root element holding a long list of
// elements. It checks the document by the rules of the strict check (xml_check.hpp) while it reads,
// and hands over the root's start tag, each element directly under the root and the root's content
// in consecutive segments cut before such elements, all as the bytes that the document holds. A
// tree parser can then parse any of them on its own, so that nothing ever holds the whole document.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/xml_check.hpp"

namespace halvorn::util {

// The encoding of the document's bytes, found as a tree parser finds it: a byte-order mark, the
// byte pattern of "<?xml" or "<" in UTF-16 or UTF-32, or the encoding named by the declaration
// (ISO-8859-1 is the one single-byte encoding besides UTF-8 and US-ASCII).
enum class XmlEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be, kLatin1 };
XmlEncoding detect_xml_encoding(std::string_view head);

struct XmlAttribute {
    std::string_view name;
    std::string_view value;  // UTF-8, as a conforming parser reads it
};

// One element directly under the root, complete.
struct XmlTopElement {
    std::string_view name;                     // UTF-8
    std::span<const XmlAttribute> attributes;  // as written on it (none defaulted by a DTD)
    // The start tag holds a reference ("&..."); a tree parser that keeps references to declared
    // entities as written may read its attribute values differently from `attributes`.
    bool start_tag_has_reference = false;
    std::uint64_t offset = 0;  // of its first byte in the document
    std::string_view bytes;    // start tag to end tag, in the document's encoding
    std::size_t start_tag_bytes = 0;

    // The value of the attribute `name`, or nullopt when it has none.
    std::optional<std::string_view> attribute(std::string_view attribute_name) const;
};

struct XmlTopLevelCallbacks {
    // The root element's start tag, as written, and the document's encoding; called once, first.
    std::function<void(std::string_view start_tag, XmlEncoding encoding)> on_root;
    // Every element directly under the root, in document order.
    std::function<void(const XmlTopElement&)> on_element;
    // The root's content in consecutive pieces: the first starts right after the root's start tag,
    // every other one at an element directly under the root, and the last ends where the root's end
    // tag starts. Each is at least `segment_bytes` long but the last, unless an element is larger.
    // Called after on_element for the elements it holds.
    std::function<void(std::uint64_t offset, std::string_view bytes)> on_segment;
    std::size_t segment_bytes = std::size_t{1} << 20;
};

// Reads the open file `descriptor` from its start (its offset is left alone) with the check's
// `rules` (depth bound; their on_element is not called). Returns the document's first problem, or
// nullopt when it is well-formed; the callbacks may have run for the part before a problem, so
// nothing made from them may be kept before this returns nullopt. A callback that throws ends the
// reading and its exception reaches the caller. Throws std::system_error when the file cannot be
// read.
std::optional<XmlProblem> read_xml_top_level(int descriptor, const XmlCheckOptions& rules,
                                             const XmlTopLevelCallbacks& callbacks);
// The same reading by the conforming parser alone, which read_xml_top_level matches callback for
// callback while it takes its faster path (and falls back to for the documents it cannot vouch for).
std::optional<XmlProblem> read_xml_top_level_conforming(int descriptor, const XmlCheckOptions& rules,
                                                        const XmlTopLevelCallbacks& callbacks);

}  // namespace halvorn::util
