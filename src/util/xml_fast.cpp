/*
 * Recognises well-formed XML by scanning the caller's bytes in place with lookup tables, and
 * refuses whatever it cannot settle itself, well-formed or not. FastXmlReader::read() drives the
 * scan: it picks a step method from the bytes after "<" and goes on while the steps return kDone.
 * A step that returns kMore leaves the cut-off part unconsumed, to be passed again with more bytes
 * behind it. Open element names, the phase in where_ and the consumed_ count carry over between
 * calls. Start and end tags go out through events_, and the decode functions turn raw slices into
 * their characters.
 */
#include "util/xml_fast.hpp"

#include <array>
#include <cstring>

#include "util/text.hpp"

namespace halvorn::util {
namespace {

using Table = std::array<unsigned char, 256>;

// 0 for the bytes a scan passes over: the ASCII characters XML allows, but for `stops`.
constexpr Table scan_table(std::string_view stops) {
    Table table{};
    for (unsigned c = 0; c < 256; ++c) {
        // Bytes from 0x80 on are marked as well, so that a scan halts there and its caller checks
        // the whole UTF-8 sequence. A halt is therefore not an error in itself.
        const bool allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x80);
        table[c] = allowed ? 0 : 1;
    }
    for (const char stop : stops) table[static_cast<unsigned char>(stop)] = 1;
    return table;
}

// "]" is a stop for the sake of "]]>", which text may not contain; a lone ">" is passed over.
constexpr Table kTextStops = scan_table("<&]");
// White space too: a conforming parser folds it, so the value must be decoded.
constexpr Table kAttributeStops = scan_table("<&\"'\t\n\r");
constexpr Table kCommentStops = scan_table("-");
constexpr Table kCdataStops = scan_table("]");
constexpr Table kPiStops = scan_table("?");

// ASCII names only: a name with any other character is left to the conforming parser.
constexpr Table name_table(bool start) {
    // The sense is the reverse of the scan tables: 1 marks a byte that belongs to a name. A colon
    // counts as a letter, and nothing here looks at namespace prefixes.
    Table table{};
    for (unsigned c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool more = (c >= '0' && c <= '9') || c == '.' || c == '-';
        table[c] = (letter || (!start && more)) ? 1 : 0;
    }
    return table;
}

constexpr Table kNameStart = name_table(true);
constexpr Table kNameChar = name_table(false);

inline unsigned char byte(const char* p) { return static_cast<unsigned char>(*p); }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the first byte marked in `stops`, or `end` when there is none. The rounds of four run
// only while four bytes are left, and the loop below takes the last one to three, so nothing at or
// past `end` is read.
inline const char* skip(const char* p, const char* end, const Table& stops) {
    while (end - p >= 4) {
        if (stops[byte(p)]) return p;
        if (stops[byte(p + 1)]) return p + 1;
        if (stops[byte(p + 2)]) return p + 2;
        if (stops[byte(p + 3)]) return p + 3;
        p += 4;
    }
    while (p < end && !stops[byte(p)]) ++p;
    return p;
}

// A result equal to `end` does not mean that the name is over, as it may go on in the next piece;
// callers answer it with kMore.
inline const char* skip_name(const char* p, const char* end) {
    while (p < end && kNameChar[byte(p)]) ++p;
    return p;
}

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

// The length of the UTF-8 sequence at `p` when it encodes a character XML allows (never a
// surrogate, U+FFFE or U+FFFF, an overlong form or beyond U+10FFFF); 0 when it does not, -1 when
// it is cut off at `end`.
int utf8_character(const char* p, const char* end) {
    const unsigned char lead = byte(p);
    const auto available = end - p;
    auto continuation = [&](int i) { return (byte(p + i) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes: C1 BF would be
    // 0x7F.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (available < 2) return -1;
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The length is tested before the other bytes, so E2 followed by a letter at the end of a
        // piece gives -1 now and 0 once a third byte is there.
        if (available < 3) return -1;
        const unsigned char second = byte(p + 1);
        if (!continuation(1) || !continuation(2)) return 0;
        // Ranges on the later bytes replace decoding: a second byte below A0 after E0 is overlong,
        // ED A0 80 is the surrogate U+D800, and EF BF BE is U+FFFE.
        if (lead == 0xE0 && second < 0xA0) return 0;
        if (lead == 0xED && second > 0x9F) return 0;
        if (lead == 0xEF && second == 0xBF && byte(p + 2) > 0xBD) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4) return -1;
        const unsigned char second = byte(p + 1);
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        // A second byte below 90 after F0 would stay under U+10000, which three bytes can hold; F4
        // 90 80 80 would be U+110000.
        if (lead == 0xF0 && second < 0x90) return 0;
        if (lead == 0xF4 && second > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// utf8_character, with the sequences of most non-ASCII text (two bytes, and three bytes without
// a lead that needs a closer look) taken without the call.
inline int utf8_length(const char* p, const char* end) {
    const unsigned char lead = byte(p);
    const auto available = end - p;
    if (lead >= 0xC2 && lead <= 0xDF && available >= 2 && (byte(p + 1) & 0xC0) == 0x80) return 2;
    if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE) && available >= 3 && (byte(p + 1) & 0xC0) == 0x80 &&
        (byte(p + 2) & 0xC0) == 0x80)
        return 3;
    // Leads E0, ED and EF, four-byte sequences, and anything cut off or malformed end up here, so
    // this call alone decides on 0 and -1.
    return utf8_character(p, end);
}

// Needed for numeric references, whose value can be any number; raw bytes are held to the same set
// by the scan tables and utf8_character.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

enum class Ref { kDone, kMore, kRefuse };

// A reference at `p` ("&"); on kDone `p` is past its ";" and `value` holds what it stands for.
Ref reference(const char*& p, const char* end, std::uint32_t& value) {
    // `p` is not moved until the reference is complete, so after kMore the same "&" can be read
    // again with more bytes behind it.
    const char* r = p + 1;
    if (r == end) return Ref::kMore;
    if (*r == '#') {
        ++r;
        if (r == end) return Ref::kMore;
        // A capital "X" does not open a hexadecimal reference: in "&#X41;" the digit loop stops at
        // once and the reference is refused.
        const bool hex = *r == 'x';
        if (hex) ++r;
        const char* digits = r;
        std::uint32_t number = 0;
        for (; r < end; ++r) {
            const char c = *r;
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                break;
            }
            number = number * (hex ? 16 : 10) + digit;
            // Testing after each digit also keeps the sum from overflowing: the number is below
            // 0x110000 before the next digit, so 16 times it plus 15 still fits in 32 bits.
            // "&#x41;" goes 4, then 4 * 16 + 1 = 65, an "A".
            if (number >= 0x110000) return Ref::kRefuse;
        }
        if (r == end) return Ref::kMore;
        // Refuses "&#;" (no digits), a stray character before the ";", and values such as 0 that
        // XML does not allow even as a reference.
        if (r == digits || *r != ';' || !is_xml_char(number)) return Ref::kRefuse;
        value = number;
        p = r + 1;
        return Ref::kDone;
    }
    if (!kNameStart[byte(r)]) return Ref::kRefuse;
    const char* name_end = skip_name(r + 1, end);
    if (name_end == end) return Ref::kMore;
    if (*name_end != ';') return Ref::kRefuse;
    // Without a document type declaration only the predefined entities exist.
    const std::string_view name(r, static_cast<std::size_t>(name_end - r));
    if (name == "lt") {
        value = '<';
    } else if (name == "gt") {
        value = '>';
    } else if (name == "amp") {
        value = '&';
    } else if (name == "apos") {
        value = '\'';
    } else if (name == "quot") {
        value = '"';
    } else {
        return Ref::kRefuse;
    }
    p = name_end + 1;
    return Ref::kDone;
}

}  // namespace

// Appends to `out` without clearing it. On false, for a reference that is cut off or refused, both
// `p` and `out` are as they were.
bool decode_xml_reference(const char*& p, const char* end, std::string& out) {
    std::uint32_t value = 0;
    if (reference(p, end, value) != Ref::kDone) return false;
    append_utf8(out, value);
    return true;
}

// `raw` must be the inside of a value that start_tag() accepted: the result of reference() is not
// looked at, and the loop counts on it to move `p` on.
void decode_xml_attribute_value(std::string_view raw, std::string& out) {
    out.clear();
    const char* p = raw.data();
    const char* end = p + raw.size();
    while (p < end) {
        const char c = *p;
        if (c == '&') {
            std::uint32_t value = 0;
            reference(p, end, value);
            append_utf8(out, value);
            continue;
        }
        if (c == '\r') {
            out += ' ';
            // CR LF gives a single space, as line ends are folded before white space is. White
            // space written as a reference is kept: a, CR LF, "b&#10;c" becomes "a b", a line
            // feed, then "c".
            p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
            continue;
        }
        out += (c == '\t' || c == '\n') ? ' ' : c;
        ++p;
    }
}

// Takes a run of element content without tags: text, CDATA sections, comments and processing
// instructions. Comments and instructions are dropped, so the text on both sides joins up. `out`
// is appended to, and a reference that cannot be read ends the work with what was gathered so far.
void append_xml_character_data(std::string_view raw, std::string& out) {
    const char* p = raw.data();
    const char* end = p + raw.size();
    // Line ends of `from` to `to` as one LF each.
    const auto append_lines = [&out](const char* from, const char* to) {
        while (from < to) {
            // memchr jumps from one CR to the next, so text without any is appended in one piece.
            const char* cr =
                static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(to - from)));
            if (cr == nullptr) {
                out.append(from, static_cast<std::size_t>(to - from));
                return;
            }
            out.append(from, static_cast<std::size_t>(cr - from));
            out += '\n';
            from = (cr + 1 < to && cr[1] == '\n') ? cr + 2 : cr + 1;
        }
    };
    const auto find = [&](const char* from, std::string_view what) {
        const std::string_view rest(from, static_cast<std::size_t>(end - from));
        const std::size_t at = rest.find(what);
        return at == std::string_view::npos ? end : from + at;
    };
    while (p < end) {
        const char c = *p;
        if (c == '&') {
            std::uint32_t value = 0;
            if (reference(p, end, value) != Ref::kDone) return;
            append_utf8(out, value);
            continue;
        }
        if (c == '<') {
            const std::string_view rest(p, static_cast<std::size_t>(end - p));
            if (rest.starts_with("<![CDATA[")) {
                const char* close = find(p + 9, "]]>");
                // Inside a CDATA section "&" and "<" are plain characters, so its content gets the
                // line-end folding and nothing else.
                append_lines(p + 9, close);
                p = close == end ? end : close + 3;
            } else if (rest.starts_with("<!--")) {
                // The search starts behind the opening "<!--", whose own hyphens must not count
                // towards "-->".
                const char* close = find(p + 4, "-->");
                p = close == end ? end : close + 3;
            } else {
                // Whatever else starts with "<" is taken for a processing instruction, which is
                // why `raw` must hold no tags.
                const char* close = find(p + 2, "?>");
                p = close == end ? end : close + 2;
            }
            continue;
        }
        // The run breaks at "&" and "<" and nowhere else, so a CR LF pair is not split between two
        // calls of append_lines. A CR that comes from "&#13;" does not pass through it and stays a
        // CR.
        const char* stop = p;
        while (stop < end && *stop != '&' && *stop != '<') ++stop;
        append_lines(p, stop);
        p = stop;
    }
}

FastXmlReader::Step FastXmlReader::document_start(const char*& p, const char* end, bool last) {
    // Nine is the three bytes of the mark plus the six of "<?xml" and the white space after it.
    // Until they are there where_ stays kStart and nothing is consumed, so the next read() begins
    // here again.
    const char* q = p;
    // Enough bytes to tell a byte-order mark and an XML declaration from anything else.
    if (end - q < 9 && !last) return Step::kMore;
    bool bom = false;
    if (end - q >= 3 && byte(q) == 0xEF && byte(q + 1) == 0xBB && byte(q + 2) == 0xBF) {
        q += 3;
        bom = true;
        if (end - q < 6 && !last) return Step::kMore;
    }
    const std::string_view head(q, static_cast<std::size_t>(end - q));
    if (head.starts_with("<?xml") && head.size() > 5 && is_space(head[5])) {
        // The first "?>" is the right end: a "?" is not among the characters a pseudo-attribute
        // value may have, so a quoted one makes the declaration fail below.
        const std::size_t close = head.find("?>");
        if (close == std::string_view::npos) return last ? Step::kRefuse : Step::kMore;
        const char* c = q + 5;
        const char* e = q + close;
        // One pseudo-attribute, name="value" after white space; 0 at the end, -1 when malformed.
        auto pseudo = [&](std::string_view& name, std::string_view& value) {
            const char* before = c;
            c = skip_space(c, e);
            if (c == e) return 0;
            if (c == before) return -1;
            const char* name_start = c;
            while (c < e && *c >= 'a' && *c <= 'z') ++c;
            name = std::string_view(name_start, static_cast<std::size_t>(c - name_start));
            c = skip_space(c, e);
            if (c == e || *c != '=') return -1;
            c = skip_space(c + 1, e);
            if (c == e || (*c != '"' && *c != '\'')) return -1;
            const char quote = *c++;
            const char* value_start = c;
            while (c < e && *c != quote) {
                const char v = *c;
                if (!((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') ||
                      v == '.' || v == '-' || v == '_'))
                    return -1;
                ++c;
            }
            if (c == e) return -1;
            value = std::string_view(value_start, static_cast<std::size_t>(c - value_start));
            ++c;
            return 1;
        };
        std::string_view name;
        std::string_view value;
        // The calls fix the order version, encoding, standalone, since each one takes the next
        // pseudo-attribute and the tests accept it in that place only. A version other than 1.0 is
        // left to the conforming parser.
        if (pseudo(name, value) != 1 || name != "version" || value != "1.0") return Step::kRefuse;
        int more = pseudo(name, value);
        if (more == 1 && name == "encoding") {
            // With a UTF-8 mark in front, "us-ascii" falls through to the next test and is
            // refused, as the two contradict each other.
            if (iequals_ascii(value, "us-ascii") && !bom) {
                ascii_only_ = true;
            } else if (!iequals_ascii(value, "utf-8")) {
                return Step::kRefuse;  // other encodings are the conforming parser's
            }
            more = pseudo(name, value);
        }
        if (more == 1 && name == "standalone") {
            if (value != "yes" && value != "no") return Step::kRefuse;
            more = pseudo(name, value);
        }
        // Zero means the declaration was used up; a leftover or malformed pseudo-attribute gives 1
        // or -1.
        if (more != 0) return Step::kRefuse;
        q += close + 2;
    } else if (head.starts_with("<?xml") && (head.size() == 5 || !kNameChar[byte(q + 5)])) {
        // "<?xml-stylesheet" does not come here, as "-" is a name character: it is an ordinary
        // instruction and is read as one in the prolog.
        return Step::kRefuse;
    }
    // UTF-16 input gets this far, but its first bytes are neither white space nor a "<" followed
    // by a name, so the prolog refuses it.
    p = q;
    where_ = Where::kProlog;
    return Step::kDone;
}

// Unlike the tag steps, this one moves `p` as it goes, so on kMore only the cut-off reference, "]"
// or character is left for the next call. It returns kDone at a "<" or at the end of the bytes,
// and reports no event.
FastXmlReader::Step FastXmlReader::text(const char*& p, const char* end, bool last) {
    for (;;) {
        p = skip(p, end, kTextStops);
        if (p == end) return Step::kDone;
        const char c = *p;
        if (c == '<') return Step::kDone;
        if (c == '&') {
            std::uint32_t value = 0;
            switch (reference(p, end, value)) {
                case Ref::kDone:
                    continue;
                case Ref::kMore:
                    return last ? Step::kRefuse : Step::kMore;
                case Ref::kRefuse:
                    return Step::kRefuse;
            }
        }
        if (c == ']') {
            // "]]>" never stands in text.
            if (end - p < 3) {
                // One or two bytes cannot rule out "]]>" while more may follow. At the end of the
                // input they can, and the reader is then refused by read() for the element still
                // open.
                if (!last) return Step::kMore;
                ++p;
                continue;
            }
            if (p[1] == ']' && p[2] == '>') return Step::kRefuse;
            ++p;
            continue;
        }
        if (byte(p) >= 0x80 && !ascii_only_) {
            const int length = utf8_length(p, end);
            if (length > 0) {
                p += length;
                continue;
            }
            if (length < 0 && !last) return Step::kMore;
        }
        return Step::kRefuse;
    }
}

// read() has made sure of the byte after "<". Until the whole tag is scanned `p`, where_ and the
// name stack stay as they are, so a tag cut off by the piece is simply scanned again from its "<".
FastXmlReader::Step FastXmlReader::start_tag(const char*& p, const char* end) {
    const char* q = p + 1;
    if (!kNameStart[byte(q)]) return Step::kRefuse;
    q = skip_name(q + 1, end);
    if (q == end) return Step::kMore;
    const std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
    attributes_.clear();
    bool empty = false;
    for (;;) {
        const char* before = q;
        q = skip_space(q, end);
        if (q == end) return Step::kMore;
        const char c = *q;
        if (c == '>') {
            ++q;
            break;
        }
        if (c == '/') {
            if (q + 1 == end) return Step::kMore;
            if (q[1] != '>') return Step::kRefuse;
            q += 2;
            empty = true;
            break;
        }
        // Attributes stand apart by white space.
        if (q == before || !kNameStart[byte(q)]) return Step::kRefuse;
        const char* attribute_name = q;
        q = skip_name(q + 1, end);
        if (q == end) return Step::kMore;
        const std::string_view attribute(attribute_name, static_cast<std::size_t>(q - attribute_name));
        q = skip_space(q, end);
        if (q == end) return Step::kMore;
        if (*q != '=') return Step::kRefuse;
        q = skip_space(q + 1, end);
        if (q == end) return Step::kMore;
        const char quote = *q;
        if (quote != '"' && quote != '\'') return Step::kRefuse;
        const char* value = ++q;
        bool has_reference = false;
        bool has_white_space = false;
        for (;;) {
            q = skip(q, end, kAttributeStops);
            if (q == end) return Step::kMore;
            const char v = *q;
            if (v == quote) break;
            // Both quotes are in the table, which does not know which one opened the value; the
            // other one is an ordinary character here.
            if (v == '"' || v == '\'') {
                ++q;
                continue;
            }
            if (v == '\t' || v == '\n' || v == '\r') {
                has_white_space = true;
                ++q;
                continue;
            }
            if (v == '&') {
                std::uint32_t decoded = 0;
                const Ref ref = reference(q, end, decoded);
                if (ref == Ref::kMore) return Step::kMore;
                if (ref == Ref::kRefuse) return Step::kRefuse;
                has_reference = true;
                continue;
            }
            if (byte(q) >= 0x80 && !ascii_only_) {
                const int length = utf8_length(q, end);
                if (length < 0) return Step::kMore;
                if (length > 0) {
                    q += length;
                    continue;
                }
            }
            return Step::kRefuse;  // "<", a control character or a malformed sequence
        }
        for (const FastXmlAttributeBytes& earlier : attributes_) {
            // Names are compared as written: "a:x" and "b:x" count as different whatever their
            // prefixes stand for.
            if (earlier.name == attribute) return Step::kRefuse;
        }
        // The value is kept raw, without its quotes. When neither flag is set it is already the
        // final value and needs no decoding.
        attributes_.push_back({attribute, std::string_view(value, static_cast<std::size_t>(q - value)),
                               has_reference, has_white_space});
        ++q;
    }
    // The document element has depth 1. With max_depth_ at 2 and two elements open, the next one
    // would be at depth 3 and is refused, even when it is empty.
    const std::size_t depth = name_sizes_.size() + 1;
    if (max_depth_ != 0 && depth > max_depth_) return Step::kRefuse;
    // A second document element.
    if (where_ == Where::kEpilog) return Step::kRefuse;
    where_ = Where::kContent;
    FastXmlStartTag tag;
    tag.name = name;
    tag.depth = depth;
    tag.offset = consumed_ + static_cast<std::uint64_t>(p - base_);
    tag.bytes = std::string_view(p, static_cast<std::size_t>(q - p));
    tag.empty = empty;
    tag.attributes = &attributes_;
    if (empty) {
        if (depth == 1) where_ = Where::kEpilog;
    } else {
        // The open names lie end to end in one string, with their lengths beside it: after
        // "<a><bc>" they are "abc" and 1, 2. An empty element is not pushed, as no end tag will
        // ask for it.
        names_.append(name);
        name_sizes_.push_back(name.size());
    }
    p = q;
    // The reader's state is settled before the handler runs. The tag points at attributes_, which
    // the next start tag clears, so a handler must use the attributes during the call.
    events_->start(tag);
    if (empty) events_->end(depth, tag.offset, tag.offset + tag.bytes.size());
    return Step::kDone;
}

FastXmlReader::Step FastXmlReader::end_tag(const char*& p, const char* end) {
    // Past this test an element is open, since where_ is kContent exactly while name_sizes_ has an
    // entry; back() below relies on it.
    if (where_ != Where::kContent) return Step::kRefuse;
    const char* q = p + 2;
    if (q == end) return Step::kMore;
    if (!kNameStart[byte(q)]) return Step::kRefuse;
    q = skip_name(q + 1, end);
    if (q == end) return Step::kMore;
    const std::string_view name(p + 2, static_cast<std::size_t>(q - p - 2));
    q = skip_space(q, end);
    if (q == end) return Step::kMore;
    if (*q != '>') return Step::kRefuse;
    ++q;
    // With "abc" and 1, 2 on the stack, "</bc>" is compared with the last two characters and
    // leaves "a" and 1.
    const std::size_t open = name_sizes_.back();
    if (name.size() != open) return Step::kRefuse;
    // Names are short: a loop beats a call to memcmp.
    const char* open_name = names_.data() + names_.size() - open;
    for (std::size_t i = 0; i < open; ++i) {
        if (name[i] != open_name[i]) return Step::kRefuse;
    }
    const std::size_t depth = name_sizes_.size();
    names_.resize(names_.size() - open);
    name_sizes_.pop_back();
    if (name_sizes_.empty()) where_ = Where::kEpilog;
    // Offsets count from the start of the document: consumed_ covers the earlier calls and `p -
    // base_` this one. With 1000 bytes consumed, a tag 24 bytes into the piece is at 1024. They
    // are taken before `p` moves.
    const std::uint64_t offset = consumed_ + static_cast<std::uint64_t>(p - base_);
    const std::uint64_t end_offset = consumed_ + static_cast<std::uint64_t>(q - base_);
    p = q;
    events_->end(depth, offset, end_offset);
    return Step::kDone;
}

// For a byte at which the caller's scan halted and which is not the caller's own delimiter. An
// ASCII byte can then only be a control character XML does not allow.
FastXmlReader::Step FastXmlReader::pass_character(const char*& q, const char* end) const {
    if (byte(q) < 0x80 || ascii_only_) return Step::kRefuse;
    const int length = utf8_character(q, end);
    if (length < 0) return Step::kMore;
    if (length == 0) return Step::kRefuse;
    q += length;
    return Step::kDone;
}

FastXmlReader::Step FastXmlReader::processing_instruction(const char*& p, const char* end) {
    const char* q = p + 2;
    if (q == end) return Step::kMore;
    if (!kNameStart[byte(q)]) return Step::kRefuse;
    // The whole target is compared with "xml" below, so a longer one such as "xml-stylesheet"
    // passes.
    q = skip_name(q + 1, end);
    if (q == end) return Step::kMore;
    // "xml" in any case is reserved: a declaration past the start is an error.
    if (iequals_ascii(std::string_view(p + 2, static_cast<std::size_t>(q - p - 2)), "xml"))
        return Step::kRefuse;
    if (*q == '?') {
        if (q + 1 == end) return Step::kMore;
        if (q[1] != '>') return Step::kRefuse;
        p = q + 2;
        return Step::kDone;
    }
    if (!is_space(*q)) return Step::kRefuse;
    for (;;) {
        q = skip(q, end, kPiStops);
        if (q == end) return Step::kMore;
        if (*q == '?') {
            if (q + 1 == end) return Step::kMore;
            if (q[1] == '>') {
                p = q + 2;
                return Step::kDone;
            }
            ++q;
            continue;
        }
        if (const Step step = pass_character(q, end); step != Step::kDone) return step;
    }
}

FastXmlReader::Step FastXmlReader::comment(const char*& p, const char* end) {
    if (end - p < 4) return Step::kMore;
    if (p[3] != '-') return Step::kRefuse;
    // Starting behind the opening hyphens keeps "<!-->" from counting as a whole comment. For the
    // same reason as any "--" inside, an ending of "--->" is refused.
    const char* q = p + 4;
    for (;;) {
        q = skip(q, end, kCommentStops);
        if (q == end) return Step::kMore;
        if (*q == '-') {
            if (q + 1 == end) return Step::kMore;
            if (q[1] != '-') {
                ++q;
                continue;
            }
            // "--" ends the comment or is an error.
            if (q + 2 == end) return Step::kMore;
            if (q[2] != '>') return Step::kRefuse;
            p = q + 3;
            return Step::kDone;
        }
        if (const Step step = pass_character(q, end); step != Step::kDone) return step;
    }
}

FastXmlReader::Step FastXmlReader::cdata(const char*& p, const char* end) {
    constexpr std::string_view kOpen = "<![CDATA[";
    // Nine bytes are needed to compare the opening. The section is consumed as a whole, so a long
    // one must be passed complete in one call.
    if (static_cast<std::size_t>(end - p) < kOpen.size()) return Step::kMore;
    if (std::string_view(p, kOpen.size()) != kOpen) return Step::kRefuse;
    const char* q = p + kOpen.size();
    for (;;) {
        q = skip(q, end, kCdataStops);
        if (q == end) return Step::kMore;
        if (*q == ']') {
            if (end - q < 3) return Step::kMore;
            if (q[1] == ']' && q[2] == '>') {
                p = q + 3;
                return Step::kDone;
            }
            // Moving on by one lets "]]]>" work: the first "]" is content, and the three bytes
            // from the second one on close the section.
            ++q;
            continue;
        }
        if (const Step step = pass_character(q, end); step != Step::kDone) return step;
    }
}

// A document type declaration with no internal subset: nothing is declared and nothing is loaded,
// so the document reads as without it (a reference to anything but the predefined entities, which
// the conforming parser then lets pass, is still refused here).
FastXmlReader::Step FastXmlReader::doctype(const char*& p, const char* end) {
    constexpr std::string_view kOpen = "<!DOCTYPE";
    if (static_cast<std::size_t>(end - p) < kOpen.size() + 1) return Step::kMore;
    if (std::string_view(p, kOpen.size()) != kOpen || !is_space(p[kOpen.size()])) return Step::kRefuse;
    const char* q = skip_space(p + kOpen.size(), end);
    if (q == end) return Step::kMore;
    if (!kNameStart[byte(q)]) return Step::kRefuse;
    q = skip_name(q + 1, end);
    // A quoted literal after white space; `public_id` allows only the characters of a public id.
    auto literal = [&](bool public_id) {
        // Used for both literals, and `q` is shared with the code around it. Needing white space
        // in front refuses a public and a system literal that touch.
        const char* before = q;
        q = skip_space(q, end);
        if (q == end) return Step::kMore;
        if (q == before || (*q != '"' && *q != '\'')) return Step::kRefuse;
        const char quote = *q++;
        for (; q < end && *q != quote; ++q) {
            const char c = *q;
            const bool alphanumeric =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            const bool allowed = public_id ? alphanumeric || std::string_view(" -'()+,./:=?;!*@$_").find(c) !=
                                                                 std::string_view::npos
                                           : alphanumeric || std::string_view(" -()+,./:=?;!*@$_~").find(c) !=
                                                                 std::string_view::npos;
            if (!allowed) return Step::kRefuse;
        }
        if (q == end) return Step::kMore;
        ++q;
        return Step::kDone;
    };
    const char* before = q;
    q = skip_space(q, end);
    if (q == end) return Step::kMore;
    if (q != before && *q != '>') {
        const std::string_view rest(q, static_cast<std::size_t>(end - q));
        // "SYSTEM" and "PUBLIC" both have six letters. "PUBLIC" must be followed by two literals,
        // the public id and then the system id.
        if (rest.size() < 6) return Step::kMore;
        Step step = Step::kRefuse;
        if (rest.starts_with("SYSTEM")) {
            q += 6;
            step = literal(false);
        } else if (rest.starts_with("PUBLIC")) {
            q += 6;
            step = literal(true);
            if (step == Step::kDone) step = literal(false);
        }
        if (step != Step::kDone) return step;
        q = skip_space(q, end);
        if (q == end) return Step::kMore;
    }
    if (*q != '>') return Step::kRefuse;  // an internal subset is the conforming parser's
    // Together with where_ this lets read() accept one declaration, ahead of the document element.
    doctype_seen_ = true;
    p = q + 1;
    return Step::kDone;
}

// Returns how many bytes were used. The caller must begin the next call with the first unused
// byte, or the tokens and the reported offsets go wrong. Set `last` with the final piece; after a
// refusal or the end, further calls use nothing. Events already sent are not taken back by a later
// refusal.
std::size_t FastXmlReader::read(std::string_view bytes, bool last) {
    if (refused_ || finished_) return 0;
    const char* begin = bytes.data();
    const char* p = begin;
    const char* end = begin + bytes.size();
    // Steps measure offsets from here while consumed_ still holds the total of the earlier calls;
    // it is raised once, after the loop.
    base_ = begin;
    Step step = Step::kDone;
    if (where_ == Where::kStart) step = document_start(p, end, last);
    while (step == Step::kDone && p < end) {
        if (where_ == Where::kContent) {
            if (*p != '<') {
                // Most text runs up to the next tag: passed here without the call.
                p = skip(p, end, kTextStops);
                if (p == end) break;
                if (*p != '<') {
                    // The scan halted at a reference, a "]", a non-ASCII character or a forbidden
                    // one, which text() sorts out.
                    step = text(p, end, last);
                    continue;
                }
            }
        } else {
            // Before and after the document element: white space, comments and instructions.
            p = skip_space(p, end);
            if (p == end) break;
            if (*p != '<') {
                step = Step::kRefuse;
                break;
            }
        }
        // The byte after "<" chooses the step, and start_tag() reads it without a test of its own.
        if (end - p < 2) {
            step = Step::kMore;
            break;
        }
        switch (p[1]) {
            case '/':
                step = end_tag(p, end);
                break;
            case '?':
                step = processing_instruction(p, end);
                break;
            case '!':
                if (end - p < 3) {
                    step = Step::kMore;
                } else if (p[2] == '-') {
                    step = comment(p, end);
                } else if (p[2] == '[' && where_ == Where::kContent) {
                    step = cdata(p, end);
                } else if (p[2] == 'D' && where_ == Where::kProlog && !doctype_seen_) {
                    step = doctype(p, end);
                } else {
                    step = Step::kRefuse;
                }
                break;
            default:
                step = start_tag(p, end);
                break;
        }
    }
    const auto used = static_cast<std::size_t>(p - begin);
    consumed_ += used;
    // With `last` set no more bytes will come, so a token that is cut off is as bad as a malformed
    // one.
    if (step == Step::kRefuse || (step == Step::kMore && last)) {
        refused_ = true;
        return used;
    }
    if (last) {
        // Reaching the end is not enough: where_ must be kEpilog, which refuses an empty document,
        // one with a prolog alone and one with elements still open.
        finished_ = true;
        if (where_ != Where::kEpilog || p != end) refused_ = true;
    }
    return used;
}

}  // namespace halvorn::util
