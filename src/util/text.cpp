/*
 * Handles UTF-8 text: decoding, encoding, validation, trimming, character classes, ASCII-only case
 * folding and escaping for HTML and URLs. What needs code points goes through one strict decoder,
 * which reports an invalid sequence as a single bad byte; its callers then reject it, stop there
 * or replace it, and scanning resumes at the next byte. Encoding goes through append_utf8, which
 * turns values that are not encodable into U+FFFD. The functions share no state, and those
 * returning a string_view point into the caller's text.
 */
#include "util/text.hpp"

#include <utf8proc.h>

namespace halvorn::util {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// When valid is false, code_point is U+FFFD and length is 1, so loops that add length always
// advance.
struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes taken; 1 for an invalid byte
    bool valid;
};

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at `pos` by the well-formed byte ranges of UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). An invalid sequence yields its first byte alone.
Decoded decode_at(std::string_view text, std::size_t pos) {
    // Unsigned values are needed for the range tests below; a signed char would make bytes from
    // 0x80 up negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length;
    char32_t code_point;
    // Range allowed for the second byte; four lead bytes narrow it below.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // E0 80 80 would be an overlong U+0000; three-byte forms start at E0 A0 80, which is
        // U+0800.
        if (lead == 0xE0) second_low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        // Below F0 90 the value would fit in three bytes.
        if (lead == 0xF0) second_low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    // Must precede the reads of later bytes, which are not bounds-checked. A sequence cut off by
    // the end of the text is invalid.
    if (pos + length > text.size()) return {kReplacementCharacter, 1, false};
    if (byte(1) < second_low || byte(1) > second_high) return {kReplacementCharacter, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) return {kReplacementCharacter, 1, false};
        // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    return {code_point, length, true};
}

// Length of leading white space, stopping at the first invalid byte.
std::size_t leading_space_length(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded decoded = decode_at(text, pos);
        if (!decoded.valid || !is_unicode_space(decoded.code_point)) break;
        pos += decoded.length;
    }
    return pos;
}

// Length of the text without trailing white space, stepping back one whole sequence at a time.
std::size_t length_without_trailing_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Walks back over continuation bytes to a possible lead byte, at most four bytes in all,
        // the longest sequence.
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Decoded decoded = decode_at(text.substr(0, end), start);
        // The length test catches stray continuation bytes: for a space followed by 0x80, decoding
        // starts at the space and takes one byte of two, so nothing is trimmed. For "a" plus C2 A0
        // (U+00A0) both bytes match and end drops from 3 to 1.
        if (!decoded.valid || start + decoded.length != end || !is_unicode_space(decoded.code_point)) break;
        end = start;
    }
    return end;
}

// Leaves bytes outside A-Z alone, so multi-byte UTF-8 sequences pass through unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Does no bounds check: the caller must ensure that pos + needle.size() does not exceed
// text.size().
bool iequals_at(std::string_view text, std::size_t pos, std::string_view needle) {
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (lower_ascii(text[pos + i]) != lower_ascii(needle[i])) return false;
    }
    return true;
}

}  // namespace

// Surrogates and values above U+10FFFF become U+FFFD, so what is appended is always well-formed.
// The branches pick one to four bytes by size: U+20AC is below 0x10000 and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        code_point = kReplacementCharacter;
    }
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Leading space goes first, so text made only of white space is already empty when the end is
// measured.
std::string trim(std::string_view text) {
    text.remove_prefix(leading_space_length(text));
    return std::string(text.substr(0, length_without_trailing_space(text)));
}

// The result is valid only as long as the caller's buffer; use trim() to keep a copy.
std::string_view trim_view(std::string_view text) {
    text.remove_prefix(leading_space_length(text));
    return text.substr(0, length_without_trailing_space(text));
}

std::string trim_right(std::string_view text) {
    return std::string(text.substr(0, length_without_trailing_space(text)));
}

std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lower_ascii(c);
    return lower;
}

// The size test comes first because iequals_at reads b.size() bytes of a unchecked.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && iequals_at(a, 0, b);
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_at(text, 0, prefix);
}

std::size_t ifind_last_ascii(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    // Counts down from one past the last possible start, and the test-then-decrement ends after 0
    // without wrapping. For "abcABC" and "bc" it starts at 5, tests 4 first and returns 4. An
    // empty needle matches at haystack.size().
    for (std::size_t pos = haystack.size() - needle.size() + 1; pos-- > 0;) {
        if (iequals_at(haystack, pos, needle)) return pos;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        if (!decoded.valid) return false;
        pos += decoded.length;
    }
    return true;
}

// Each invalid byte yields one U+FFFD, so the original bytes cannot be recovered from the result.
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> code_points;
    // An upper bound, since every code point takes at least one byte.
    code_points.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        code_points.push_back(decoded.code_point);
        pos += decoded.length;
    }
    return code_points;
}

std::string encode_utf8(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

std::string encode_utf8(const std::vector<char32_t>& code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t code_point : code_points) append_utf8(out, code_point);
    return out;
}

// Valid sequences are copied byte for byte. A text ending in a cut-off E2 82 gets two U+FFFD, one
// per byte, and each takes three bytes, so the result can be longer than the input.
std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        if (decoded.valid) {
            out.append(text.substr(pos, decoded.length));
        } else {
            append_utf8(out, kReplacementCharacter);
        }
        pos += decoded.length;
    }
    return out;
}

// Counts an invalid byte as one, which agrees with the size of decode_utf8's result.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
    return count;
}

bool is_word_code_point(char32_t code_point) {
    if (code_point == U'_') return true;
    // ASCII is settled here without a table lookup.
    if (code_point < 0x80) {
        return (code_point >= U'a' && code_point <= U'z') || (code_point >= U'A' && code_point <= U'Z') ||
               (code_point >= U'0' && code_point <= U'9');
    }
    if (code_point > 0x10FFFF) return false;
    // Letters and numbers of every kind; combining marks are not word characters.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        // Marks end up here, so a precomposed U+00E9 is a word character while the U+0301 of its
        // decomposed form is not.
        default:
            return false;
    }
}

bool is_unicode_space(char32_t code_point) {
    // Category Zs plus the controls whose bidirectional class is white space or a separator.
    switch (code_point) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The run of typographic spaces U+2000 to U+200A. The zero-width space U+200B and the
            // byte order mark U+FEFF do not count, so trimming keeps them.
            return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

// Removes one mark at most, and only at the very start.
std::string_view strip_utf8_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Going byte by byte works for UTF-8, as these five ASCII characters never occur inside a
    // multi-byte sequence. One pass leaves the added ampersands alone, but escaping a result again
    // turns "&lt;" into "&amp;lt;".
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Encodes bytes, not code points: U+00E9 is C3 A9 and gives "%C3%A9". A slash becomes "%2F" and a
// space "%20", so this suits a single component and not a whole URL.
std::string url_encode_component(std::string_view text) {
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the unsigned type, a byte such as 0xC3 could give a negative index into the
        // digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace halvorn::util
