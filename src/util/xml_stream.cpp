/*
 * Reads an XML document from a descriptor in pieces and hands its root tag, the root's child
 * elements and the root's content to callbacks. The fast reader goes first; if it refuses, an
 * Expat-based reader starts again at byte 0 and uses the counts in Delivered to skip callbacks
 * already made. Both readers hold file bytes in a ByteWindow and note positions as file offsets,
 * because the buffer can move or be replaced between reads. The Expat reader queues events during
 * a parse call and dispatches them afterwards, while the fast one calls back directly. Their rules
 * for cutting segments and counting must agree, or the skip would lose or repeat callbacks.
 */
#include "util/xml_stream.hpp"

#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/xml_fast.hpp"

namespace halvorn::util {
namespace {

// One read asks Expat to take at most this much, so the length fits the int that XML_Parse
// expects.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// The window the pieces are read into: room for a few, so that the bytes still needed (up to a
// whole segment) are moved to its front only every few pieces rather than after each.
constexpr std::size_t kWindowBytes = 4 * kPieceBytes;

// Lets a unique_ptr own the Expat parser, so it is freed also when a callback throws out of a
// reading.
struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The value of `encoding="..."` in an XML declaration at the start of `head`, or empty.
std::string_view declared_encoding(std::string_view head) {
    // The search is on plain ASCII bytes, so a UTF-16 or UTF-32 head yields nothing here;
    // detect_xml_encoding tells those apart by byte pattern before it asks. The result is a view
    // into `head`.
    if (!head.starts_with("<?xml")) return {};
    // Without a "?>" in `head`, `end` is npos and the whole of `head` is searched.
    const std::size_t end = head.find("?>");
    const std::string_view declaration = head.substr(0, end);
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    // Steps over the 8 letters of "encoding". In <?xml version="1.0" encoding="latin1"?> the word
    // is found at 20, "=" stands at 28, the value starts at 30 and its closing quote is at 36,
    // which gives the 6 bytes latin1.
    at += 8;
    auto skip_space = [&] {
        while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '\t' ||
                                           declaration[at] == '\r' || declaration[at] == '\n'))
            ++at;
    };
    skip_space();
    if (at >= declaration.size() || declaration[at] != '=') return {};
    ++at;
    skip_space();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
    // The value must close with the same kind of quote that opened it; the other kind may stand
    // inside.
    const char quote = declaration[at++];
    const std::size_t close = declaration.find(quote, at);
    if (close == std::string_view::npos) return {};
    return declaration.substr(at, close - at);
}

// Expat's events while one piece is parsed; handed to the callbacks once the parser has returned,
// so that no exception ever passes through the parser's frames.
struct Event {
    enum Kind { kRoot, kElement, kSegment } kind;
    std::uint64_t offset;
    // For kElement this stays 0 until end() fills it in, which may happen several pieces after the
    // start tag.
    std::uint64_t size;
    std::size_t start_tag_bytes = 0;
    bool has_reference = false;
    std::size_t name_at = 0;  // in the event text
    std::size_t name_size = 0;
    std::size_t first_attribute = 0;  // in the attribute table
    std::size_t attribute_count = 0;
};

// A position and length instead of a pointer, because the string or buffer it refers to may
// reallocate or move before the span is turned into a view.
struct TextSpan {
    std::size_t at;
    std::size_t size;
};

}  // namespace

XmlEncoding detect_xml_encoding(std::string_view head) {
    // A position past the end of `head` reads as 0x100, which equals no byte, so a short head
    // cannot match a pattern by accident: a lone "<" is not taken for UTF-16.
    auto byte = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0x100u; };
    const unsigned d0 = byte(0), d1 = byte(1), d2 = byte(2), d3 = byte(3);
    if (d0 == 0 && d1 == 0 && d2 == 0xFE && d3 == 0xFF) return XmlEncoding::kUtf32Be;
    // Must come before the UTF-16 little-endian test, since FF FE 00 00 also starts with FF FE.
    // The same holds further down for 3C 00 00 00 and 3C 00.
    if (d0 == 0xFF && d1 == 0xFE && d2 == 0 && d3 == 0) return XmlEncoding::kUtf32Le;
    if (d0 == 0xFE && d1 == 0xFF) return XmlEncoding::kUtf16Be;
    if (d0 == 0xFF && d1 == 0xFE) return XmlEncoding::kUtf16Le;
    if (d0 == 0xEF && d1 == 0xBB && d2 == 0xBF) return XmlEncoding::kUtf8;
    if (d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0x3C) return XmlEncoding::kUtf32Be;
    if (d0 == 0x3C && d1 == 0 && d2 == 0 && d3 == 0) return XmlEncoding::kUtf32Le;
    if (d0 == 0 && d1 == 0x3C) return XmlEncoding::kUtf16Be;
    if (d0 == 0x3C && d1 == 0) return XmlEncoding::kUtf16Le;
    const std::string_view name = declared_encoding(head);
    if (iequals_ascii(name, "iso-8859-1") || iequals_ascii(name, "latin1")) {
        return XmlEncoding::kLatin1;
    }
    // No declaration, US-ASCII and names not listed above end up here as well.
    return XmlEncoding::kUtf8;
}

// A linear search that returns the first match. An attribute written as empty gives an empty view,
// not nullopt, and the view lives no longer than the storage behind `attributes`.
std::optional<std::string_view> XmlTopElement::attribute(std::string_view attribute_name) const {
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name == attribute_name) return attribute.value;
    }
    return std::nullopt;
}

namespace {

// The bytes of a file from `offset` on that a reader still needs; each read lands after `used`.
struct ByteWindow {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t used = 0;
    // The file offset of the buffer's first byte. With 1000 here, file offset 1010 is found at
    // buffer + 10.
    std::uint64_t offset = 0;

    // `file_offset` must not lie before `offset`, as the subtraction is unsigned. The pointer is
    // good until the next make_room, which may shift the bytes or replace the buffer.
    const char* at(std::uint64_t file_offset) const {
        return buffer.get() + static_cast<std::size_t>(file_offset - offset);
    }

    // Drops the bytes before `keep`, which no later callback can point to.
    void drop_before(std::uint64_t keep) {
        // `keep` has to lie between `offset` and `offset + used`; otherwise the unsigned sizes
        // here wrap around.
        const auto drop = static_cast<std::size_t>(keep - offset);
        if (drop == 0) return;
        // The kept bytes may overlap their new place, which memmove allows and memcpy does not.
        std::memmove(buffer.get(), buffer.get() + drop, used - drop);
        used -= drop;
        offset = keep;
    }

    // Room for `more` bytes after `used`; the bytes before `keep` are dropped only when there is
    // none otherwise.
    void make_room(std::uint64_t keep, std::size_t more) {
        if (capacity - used >= more) return;
        drop_before(keep);
        reserve(more);
    }

    // Grows at least twofold, so that an element spanning many pieces is not copied again for each
    // one. With 4 MiB of capacity, 3.5 MiB used and 1 MiB wanted, the new buffer has 8 MiB. The
    // first call starts from no buffer and gets kWindowBytes or more.
    void reserve(std::size_t more) {
        if (capacity - used >= more) return;
        const std::size_t larger_capacity = std::max({capacity * 2, used + more, kWindowBytes});
        auto larger = std::make_unique_for_overwrite<char[]>(larger_capacity);
        if (used > 0) std::memcpy(larger.get(), buffer.get(), used);
        buffer = std::move(larger);
        capacity = larger_capacity;
    }
};

// The callbacks a first reading already made, which a second one over the same document repeats.
struct Delivered {
    bool root = false;
    std::size_t elements = 0;
    std::size_t segments = 0;
};

// The conforming reading. It alternates between one XML_Parse call, whose handlers fill `events_`,
// and dispatch(), which empties it into the callbacks. It refers to the caller's rules and
// callbacks without copying them, so both must outlive it.
class TopLevelReader {
  public:
    TopLevelReader(const XmlCheckOptions& rules, const XmlTopLevelCallbacks& callbacks, Delivered skip = {})
        : rules_(rules), callbacks_(callbacks), skip_(skip), parser_(XML_ParserCreate(nullptr)) {
        // Expat returns null when it cannot allocate the parser. The null encoding passed above
        // leaves Expat to find the encoding in the document itself.
        if (!parser_) throw std::bad_alloc();
        configure_conforming_parser(parser_.get());
        // The parser keeps this object's address for its handlers, so the object must stay in
        // place while it reads.
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &TopLevelReader::on_start, &TopLevelReader::on_end);
    }

    std::optional<XmlProblem> read(int descriptor) {
        std::uint64_t read_offset = 0;
        for (;;) {
            make_room(kPieceBytes);
            long long length = 0;
            do {
                length = read_at(descriptor, window_.buffer.get() + window_.used, kPieceBytes, read_offset);
            } while (length < 0 && errno == EINTR);
            if (length < 0)
                throw std::system_error(errno, std::generic_category(), "Cannot read the XML file");
            // Decided once, from the first read, and needed before that piece is parsed because
            // starts_tag() relies on it.
            if (read_offset == 0)
                encoding_ = detect_xml_encoding({window_.buffer.get(), static_cast<std::size_t>(length)});
            const char* piece = window_.buffer.get() + window_.used;
            window_.used += static_cast<std::size_t>(length);
            // A read of zero bytes marks the end of the file. The last XML_Parse call then carries
            // no data and tells Expat that the document is over, which is when an unclosed root is
            // reported.
            const bool last = length == 0;
            // When the parse fails, the events queued from this piece are not dispatched;
            // callbacks made for earlier pieces stand.
            if (XML_Parse(parser_.get(), piece, static_cast<int>(length), last) != XML_STATUS_OK) {
                record_parser_error();
                return std::move(problem_);
            }
            dispatch();
            if (last) return std::nullopt;
            read_offset += static_cast<std::uint64_t>(length);
            feed_end_ = read_offset;
        }
    }

  private:
    // Expat is a C library and takes plain function pointers, so these static functions recover
    // the object from the user data.
    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<TopLevelReader*>(data)->start(name, attributes);
    }
    static void XMLCALL on_end(void* data, const XML_Char*) { static_cast<TopLevelReader*>(data)->end(); }

    void start(const XML_Char* name, const XML_Char** attributes) {
        ++depth_;
        // Elements brought in by entities count too, since `depth_` rises before they are filtered
        // out below. With a bound of 3, an element at the fourth level stops the parse.
        if (rules_.max_depth != 0 && depth_ > rules_.max_depth) {
            stop("element nested deeper than " + std::to_string(rules_.max_depth) + " levels");
            return;
        }
        if (depth_ > 2) return;
        const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_.get()));
        const auto offset = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get()));
        // An element that a reference to an entity brought in has no start tag of its own (its
        // event covers the reference): a tree parser that keeps references as written sees text.
        if (count == 0 || !starts_tag(offset, count)) return;
        // The root's content starts right after its start tag, and so does the first segment.
        if (depth_ == 1) {
            root_seen_ = true;
            segment_start_ = offset + count;
            events_.push_back({Event::kRoot, offset, count});
            return;
        }
        // The second condition prevents an empty segment when `segment_bytes` is 0. With a segment
        // start of 100 and the 1 MiB default, a child at 1048675 does not cut, while one at
        // 1048676 does. The cut is queued before the new child, so it follows the elements it
        // holds.
        if (offset - segment_start_ >= callbacks_.segment_bytes && offset > segment_start_) {
            events_.push_back({Event::kSegment, segment_start_, offset - segment_start_});
            segment_start_ = offset;
        }
        in_child_ = true;
        child_start_ = offset;
        child_start_tag_ = count;
        Event event{Event::kElement, offset, 0};
        event.start_tag_bytes = count;
        const char* tag = bytes_at(offset);
        event.has_reference = std::memchr(tag, '&', count) != nullptr;
        event.name_at = text_.size();
        // Expat's name and attribute strings are gone after the handler returns, hence the copies
        // into `text_`.
        event.name_size = std::strlen(name);
        text_.append(name, event.name_size);
        event.first_attribute = attribute_spans_.size() / 2;
        // Expat counts names and values separately and puts defaulted attributes after the
        // specified ones. For <a x="1" y="2"> this is 4: the loop stores the spans x, 1, y, 2, and
        // `attribute_count` becomes 2.
        const int specified = XML_GetSpecifiedAttributeCount(parser_.get());
        for (int i = 0; i < specified; ++i) {
            const std::size_t size = std::strlen(attributes[i]);
            attribute_spans_.push_back({text_.size(), size});
            text_.append(attributes[i], size);
        }
        event.attribute_count = static_cast<std::size_t>(specified) / 2;
        events_.push_back(event);
        open_event_ = events_.size() - 1;
    }

    // Expat reports a byte count of 0 for the end of an empty-element tag, so the element then
    // ends where its start tag does: <a/> at 50 gives 54. For <a>hi</a> at 50 the end tag is at 55
    // with 4 bytes, which gives an end of 59 and a size of 9. An element that start() filtered out
    // leaves `in_child_` false and changes nothing but the depth.
    void end() {
        if (depth_ == 2 && in_child_) {
            const auto count = static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser_.get()));
            const std::uint64_t end =
                count > 0 ? static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get())) + count
                          : child_start_ + child_start_tag_;
            events_[open_event_].size = end - child_start_;
            in_child_ = false;
        } else if (depth_ == 1 && XML_GetCurrentByteCount(parser_.get()) > 0) {
            const auto offset = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get()));
            events_.push_back({Event::kSegment, segment_start_, offset - segment_start_});
            segment_start_ = offset;
        }
        --depth_;
    }

    // Whether the bytes at `offset` start with "<" in the document's encoding.
    bool starts_tag(std::uint64_t offset, std::size_t count) const {
        std::size_t at = 0;
        if (encoding_ == XmlEncoding::kUtf16Be) at = 1;
        if (encoding_ == XmlEncoding::kUtf32Be) at = 3;
        return at < count && bytes_at(offset)[at] == '<';
    }

    const char* bytes_at(std::uint64_t offset) const { return window_.at(offset); }

    // Runs outside the parser, so a callback may throw. The views it hands out point into
    // `window_`, `text_` and `attributes_`, and hold only during the callback.
    void dispatch() {
        // The element still open at the end of the piece is handed over once it is complete.
        std::size_t complete = events_.size();
        if (in_child_) complete = open_event_;
        for (std::size_t i = 0; i < complete; ++i) {
            const Event& event = events_[i];
            const std::string_view bytes(bytes_at(event.offset), static_cast<std::size_t>(event.size));
            switch (event.kind) {
                case Event::kRoot:
                    if (skip_.root) break;
                    if (callbacks_.on_root) callbacks_.on_root(bytes, encoding_);
                    break;
                case Event::kSegment:
                    // The skip count drops before the callback is looked up, in step with the fast
                    // reader, which counts whether or not a callback is set.
                    if (skip_.segments > 0) {
                        --skip_.segments;
                        break;
                    }
                    if (callbacks_.on_segment) callbacks_.on_segment(event.offset, bytes);
                    break;
                case Event::kElement: {
                    if (skip_.elements > 0) {
                        --skip_.elements;
                        break;
                    }
                    if (!callbacks_.on_element) break;
                    attributes_.clear();
                    for (std::size_t a = 0; a < event.attribute_count; ++a) {
                        const TextSpan& name = attribute_spans_[(event.first_attribute + a) * 2];
                        const TextSpan& value = attribute_spans_[(event.first_attribute + a) * 2 + 1];
                        attributes_.push_back({std::string_view(text_).substr(name.at, name.size),
                                               std::string_view(text_).substr(value.at, value.size)});
                    }
                    XmlTopElement element;
                    element.name = std::string_view(text_).substr(event.name_at, event.name_size);
                    element.attributes = attributes_;
                    element.start_tag_has_reference = event.has_reference;
                    element.offset = event.offset;
                    element.bytes = bytes;
                    element.start_tag_bytes = event.start_tag_bytes;
                    callbacks_.on_element(element);
                    break;
                }
            }
        }
        if (complete == events_.size()) {
            events_.clear();
            text_.clear();
            attribute_spans_.clear();
            return;
        }
        // Keep the open element's event and its text for the next piece.
        Event open = events_[complete];
        // The open element's event is the last one queued, so all text and spans from its first on
        // belong to it. They move to the front: with a name at 40, an attribute name at 45 ends up
        // at 5.
        std::string text = text_.substr(open.name_at);
        std::vector<TextSpan> spans(
            attribute_spans_.begin() + static_cast<std::ptrdiff_t>(open.first_attribute * 2),
            attribute_spans_.end());
        const std::size_t shift = open.name_at;
        for (TextSpan& span : spans) span.at -= shift;
        open.name_at = 0;
        open.first_attribute = 0;
        events_.assign(1, open);
        open_event_ = 0;
        text_ = std::move(text);
        attribute_spans_ = std::move(spans);
    }

    // Room for `more` bytes, dropping those no later event can point to when needed.
    void make_room(std::size_t more) {
        std::uint64_t keep = feed_end_;
        if (root_seen_) keep = std::min(keep, segment_start_);
        if (in_child_) keep = std::min(keep, child_start_);
        window_.make_room(keep, more);
    }

    // Expat counts columns from 0, hence the + 1. XML_FALSE makes the stop final, so XML_Parse
    // returns an error and read() hands back the problem set here.
    void stop(std::string description) {
        problem_ = XmlProblem{std::move(description), XML_GetCurrentLineNumber(parser_.get()),
                              XML_GetCurrentColumnNumber(parser_.get()) + 1};
        XML_StopParser(parser_.get(), XML_FALSE);
    }

    void record_parser_error() {
        // A problem set by stop() takes precedence over Expat's own "parsing aborted" error.
        if (problem_) return;
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser_.get()));
        problem_ =
            XmlProblem{text != nullptr ? text : "not well-formed", XML_GetCurrentLineNumber(parser_.get()),
                       XML_GetCurrentColumnNumber(parser_.get()) + 1};
    }

    const XmlCheckOptions& rules_;
    const XmlTopLevelCallbacks& callbacks_;
    Delivered skip_;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    XmlEncoding encoding_ = XmlEncoding::kUtf8;
    std::optional<XmlProblem> problem_;
    std::size_t depth_ = 0;
    bool root_seen_ = false;
    bool in_child_ = false;
    std::uint64_t child_start_ = 0;
    std::size_t child_start_tag_ = 0;
    std::size_t open_event_ = 0;
    std::uint64_t segment_start_ = 0;

    std::vector<Event> events_;
    std::string text_;
    std::vector<TextSpan> attribute_spans_;
    std::vector<XmlAttribute> attributes_;

    // The bytes read and still needed; feed_end_ is where the next read starts.
    ByteWindow window_;
    std::uint64_t feed_end_ = 0;
};

// The same reading with the fast reader, which makes the same callbacks as the conforming parser's
// reading for every document it vouches for. When it does not, that reading follows and skips the
// callbacks already made.
class FastTopLevelReader final : public FastXmlEvents {
  public:
    // `reader_` just stores the pointer to this object, so passing it before construction is
    // complete is harmless. The rules are not kept beyond the depth bound.
    FastTopLevelReader(const XmlCheckOptions& rules, const XmlTopLevelCallbacks& callbacks)
        : callbacks_(callbacks), reader_(this, rules.max_depth) {}

    // True when the fast reader vouched for the whole document.
    bool read(int descriptor) {
        std::uint64_t read_offset = 0;
        for (;;) {
            // A long token is read again only once the bytes after it at least doubled.
            const auto held = window_.used - static_cast<std::size_t>(reader_.consumed() - window_.offset);
            // With 6 MiB of an unfinished token held, the next read asks for 6 MiB, not 1, which
            // keeps the total rescanning proportional to the token's length.
            const std::size_t want = std::max(kPieceBytes, held);
            make_room(want);
            long long length = 0;
            do {
                length = read_at(descriptor, window_.buffer.get() + window_.used, want, read_offset);
            } while (length < 0 && errno == EINTR);
            if (length < 0)
                throw std::system_error(errno, std::generic_category(), "Cannot read the XML file");
            window_.used += static_cast<std::size_t>(length);
            const bool last = length == 0;
            // Computed after make_room, which may have changed the window's offset. The reader
            // gets the unfinished rest once more, followed by the new bytes.
            const auto unread = static_cast<std::size_t>(reader_.consumed() - window_.offset);
            reader_.read({window_.buffer.get() + unread, window_.used - unread}, last);
            // False means no verdict, not a malformed document; the caller then turns to the
            // conforming reading.
            if (reader_.refused()) return false;
            if (last) return reader_.accepted();
            read_offset += static_cast<std::uint64_t>(length);
        }
    }

    const Delivered& delivered() const { return delivered_; }

  private:
    // Called from within reader_.read(), with views into the window. Nothing moves the window
    // during that call, so they can go straight to the callbacks.
    void start(const FastXmlStartTag& tag) override {
        if (tag.depth == 1) {
            segment_start_ = tag.offset + tag.bytes.size();
            root_seen_ = true;
            root_empty_ = tag.empty;
            delivered_.root = true;
            if (callbacks_.on_root) callbacks_.on_root(tag.bytes, XmlEncoding::kUtf8);
            return;
        }
        if (tag.depth != 2) return;
        // The same cut as in TopLevelReader::start. A change to one must be made to the other, or
        // the segments skipped after a refusal would not be those delivered.
        if (tag.offset - segment_start_ >= callbacks_.segment_bytes && tag.offset > segment_start_) {
            ++delivered_.segments;
            if (callbacks_.on_segment)
                callbacks_.on_segment(segment_start_, bytes(segment_start_, tag.offset - segment_start_));
            segment_start_ = tag.offset;
        }
        in_child_ = true;
        child_start_ = tag.offset;
        child_start_tag_ = tag.bytes.size();
        has_reference_ = false;
        name_size_ = tag.name.size();
        // Where the names and values are, not their bytes: the element's bytes stay in the window
        // until its end tag, though they may move. Only a decoded value is kept apart.
        spans_.clear();
        decoded_.clear();
        const char* start = tag.bytes.data();
        for (const FastXmlAttributeBytes& attribute : *tag.attributes) {
            has_reference_ = has_reference_ || attribute.has_reference;
            if (!callbacks_.on_element) continue;
            // Positions count from the "<" of the start tag. In <a t="x&amp;y"> the name is at 3
            // and the raw value at 6 with 7 bytes; because of the reference, the span is replaced
            // by one for the 3 decoded bytes x&y in `decoded_`.
            AttributeSpans spans{
                {static_cast<std::size_t>(attribute.name.data() - start), attribute.name.size()},
                {static_cast<std::size_t>(attribute.raw_value.data() - start), attribute.raw_value.size()},
                false};
            if (attribute.has_reference || attribute.has_white_space) {
                decode_xml_attribute_value(attribute.raw_value, value_);
                spans.value = {decoded_.size(), value_.size()};
                spans.decoded = true;
                decoded_.append(value_);
            }
            spans_.push_back(spans);
        }
    }

    void end(std::size_t depth, std::uint64_t tag_offset, std::uint64_t end_offset) override {
        if (depth == 1) {
            if (root_empty_) return;
            // Counted before the callback runs and even when none is set, because the second
            // reading counts down in the same way.
            ++delivered_.segments;
            if (callbacks_.on_segment)
                callbacks_.on_segment(segment_start_, bytes(segment_start_, tag_offset - segment_start_));
            segment_start_ = tag_offset;
            return;
        }
        // Ends of deeper elements need no action, as their bytes are part of the child's.
        if (depth != 2) return;
        in_child_ = false;
        ++delivered_.elements;
        if (!callbacks_.on_element) return;
        // Looked up afresh, since the window may have moved between the start tag and this end.
        // The spans taken in start() become views here.
        const char* start = window_.at(child_start_);
        attributes_.clear();
        for (const AttributeSpans& spans : spans_) {
            const char* value = spans.decoded ? decoded_.data() : start;
            attributes_.push_back({std::string_view(start + spans.name.at, spans.name.size),
                                   std::string_view(value + spans.value.at, spans.value.size)});
        }
        XmlTopElement element;
        element.name = std::string_view(start + 1, name_size_);
        element.attributes = attributes_;
        element.start_tag_has_reference = has_reference_;
        element.offset = child_start_;
        element.bytes = bytes(child_start_, end_offset - child_start_);
        element.start_tag_bytes = child_start_tag_;
        callbacks_.on_element(element);
    }

    std::string_view bytes(std::uint64_t offset, std::uint64_t size) const {
        return {window_.at(offset), static_cast<std::size_t>(size)};
    }

    // Room for `more` bytes, dropping those no later callback can point to when needed.
    void make_room(std::size_t more) {
        // Bytes the reader has not consumed will be passed to it again, so they must stay, along
        // with the undelivered segment and the open child.
        std::uint64_t keep = reader_.consumed();
        if (root_seen_) keep = std::min(keep, segment_start_);
        if (in_child_) keep = std::min(keep, child_start_);
        window_.make_room(keep, more);
    }

    const XmlTopLevelCallbacks& callbacks_;
    FastXmlReader reader_;
    Delivered delivered_;
    bool root_seen_ = false;
    bool root_empty_ = false;
    bool in_child_ = false;
    bool has_reference_ = false;
    std::uint64_t segment_start_ = 0;
    std::uint64_t child_start_ = 0;
    std::size_t child_start_tag_ = 0;
    std::size_t name_size_ = 0;
    // Of the open element's attributes: the name in its start tag, the value there or in `decoded_`.
    struct AttributeSpans {
        TextSpan name;
        TextSpan value;
        bool decoded = false;
    };
    std::vector<AttributeSpans> spans_;
    std::string decoded_;
    std::string value_;
    std::vector<XmlAttribute> attributes_;

    ByteWindow window_;  // the bytes read and still needed
};

}  // namespace

std::optional<XmlProblem> read_xml_top_level(int descriptor, const XmlCheckOptions& rules,
                                             const XmlTopLevelCallbacks& callbacks) {
    Delivered delivered;
    {
        // The inner scope frees the fast reader's window before the second reader allocates its
        // own.
        FastTopLevelReader fast(rules, callbacks);
        if (fast.read(descriptor)) return std::nullopt;
        delivered = fast.delivered();
    }
    // Starts again from the beginning of the file. If the fast reader delivered the root, 120
    // elements and 1 segment before refusing, exactly those are skipped and the callbacks resume
    // with the next one. This relies on the file holding the same bytes in both readings.
    TopLevelReader reader(rules, callbacks, delivered);
    return reader.read(descriptor);
}

std::optional<XmlProblem> read_xml_top_level_conforming(int descriptor, const XmlCheckOptions& rules,
                                                        const XmlTopLevelCallbacks& callbacks) {
    // With no Delivered passed, nothing is skipped.
    TopLevelReader reader(rules, callbacks);
    return reader.read(descriptor);
}

}  // namespace halvorn::util
