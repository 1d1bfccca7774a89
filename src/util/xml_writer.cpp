#include "util/xml_writer.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "util/file_io.hpp"

namespace halvorn::util {
namespace {

// What a byte means for the escaping writer.
enum ByteClass : std::uint8_t {
    kPlain,      // copied as it is
    kReference,  // written as a character reference
    kDropped,    // a control character XML does not allow
    kMultibyte,  // starts a UTF-8 sequence that is checked
};

using ByteClasses = std::array<std::uint8_t, 256>;

constexpr ByteClasses make_byte_classes(bool attribute) {
    ByteClasses classes{};
    for (int byte = 0; byte < 256; ++byte) {
        if (byte >= 0x80) {
            classes[byte] = kMultibyte;
        } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            classes[byte] = kDropped;
        } else if (byte == '&' || byte == '<' || byte == '>' || byte == '\r' ||
                   (attribute && (byte == '"' || byte == '\t' || byte == '\n'))) {
            classes[byte] = kReference;
        } else {
            classes[byte] = kPlain;
        }
    }
    return classes;
}

constexpr ByteClasses kTextBytes = make_byte_classes(false);
constexpr ByteClasses kAttributeBytes = make_byte_classes(true);

std::string_view reference_for(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\t':
            return "&#9;";
        case '\n':
            return "&#10;";
        default:
            return "&#13;";
    }
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the eight bytes of `word` is below `limit` (at most 0x80), or has its high bit set.
constexpr bool has_byte_below(std::uint64_t word, std::uint64_t limit) {
    return ((word - kEveryByte * limit) | word) & kHighBits;
}
constexpr bool has_byte(std::uint64_t word, unsigned char value) {
    const std::uint64_t equal_is_zero = word ^ (kEveryByte * value);
    return (equal_is_zero - kEveryByte) & ~equal_is_zero & kHighBits;
}

// Eight bytes that the escaping writer copies as they are (a quick test; it may say no to plain bytes
// such as tabs and line feeds, which the byte table then takes).
bool all_plain_ascii(const unsigned char* bytes, bool attribute) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if (has_byte_below(word, 0x20)) return false;
    if (has_byte(word, '&') || has_byte(word, '<') || has_byte(word, '>')) return false;
    return !attribute || !has_byte(word, '"');
}

// Eight bytes without a character that is written as a reference, other bytes below 0x20 aside (the
// table takes them). Bytes of UTF-8 sequences are copied as they are.
bool no_markup(const unsigned char* bytes, bool attribute) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if ((word - kEveryByte * 0x20) & ~word & kHighBits) return false;
    if (has_byte(word, '&') || has_byte(word, '<') || has_byte(word, '>')) return false;
    return !attribute || !has_byte(word, '"');
}

// Length of the well-formed UTF-8 sequence of an XML character at `text`; or, when there is none,
// minus the number of bytes that one U+FFFD replaces: a whole sequence for U+FFFE and U+FFFF, else
// the one byte that cannot start a character (a stray byte, an overlong form, a surrogate, a value
// past U+10FFFF, a truncated sequence).
int xml_character_length(const unsigned char* text, std::size_t available) {
    const unsigned lead = text[0];
    if (lead < 0xC2) return -1;
    if (lead < 0xE0) return available >= 2 && is_continuation(text[1]) ? 2 : -1;
    if (lead < 0xF0) {
        if (available < 3 || !is_continuation(text[1]) || !is_continuation(text[2])) return -1;
        if (lead == 0xE0 && text[1] < 0xA0) return -1;
        if (lead == 0xED && text[1] > 0x9F) return -1;
        if (lead == 0xEF && text[1] == 0xBF && text[2] >= 0xBE) return -3;
        return 3;
    }
    if (lead > 0xF4 || available < 4) return -1;
    if (!is_continuation(text[1]) || !is_continuation(text[2]) || !is_continuation(text[3])) return -1;
    if (lead == 0xF0 && text[1] < 0x90) return -1;
    if (lead == 0xF4 && text[1] > 0x8F) return -1;
    return 4;
}

}  // namespace

void XmlFileWriter::flush() {
    if (descriptor_ < 0) return;
    if (on_write_) on_write_(buffer_);
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        const long long written = write_some(descriptor_, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot write " + path_to_utf8(*path_));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    buffer_.clear();
}

void XmlFileWriter::escaped_checked(std::string_view text, bool attribute) {
    const ByteClasses& classes = attribute ? kAttributeBytes : kTextBytes;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    std::size_t position = 0;
    while (position < size) {
        while (size - position >= 8 && no_markup(bytes + position, attribute)) position += 8;
        if (position == size) break;
        if (classes[bytes[position]] != kReference) {
            ++position;
            continue;
        }
        buffer_.append(text.data() + run_start, position - run_start);
        buffer_ += reference_for(text[position]);
        run_start = ++position;
    }
    buffer_.append(text.data() + run_start, size - run_start);
    flush_when_full();
}

void XmlFileWriter::escaped(std::string_view text, bool attribute) {
    const ByteClasses& classes = attribute ? kAttributeBytes : kTextBytes;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    std::size_t position = 0;
    while (position < size) {
        // Eight plain ASCII bytes at a time: most text needs no escaping at all.
        while (size - position >= 8 && all_plain_ascii(bytes + position, attribute)) position += 8;
        if (position == size) break;
        const std::uint8_t kind = classes[bytes[position]];
        if (kind == kPlain) {
            ++position;
            continue;
        }
        std::size_t replaced = 1;
        if (kind == kMultibyte) {
            const int length = xml_character_length(bytes + position, size - position);
            if (length > 0) {
                position += static_cast<std::size_t>(length);
                continue;
            }
            replaced = static_cast<std::size_t>(-length);
        }
        buffer_.append(text.data() + run_start, position - run_start);
        if (kind == kReference) buffer_ += reference_for(text[position]);
        if (kind == kMultibyte) buffer_ += "\xEF\xBF\xBD";
        position += replaced;
        run_start = position;
    }
    buffer_.append(text.data() + run_start, size - run_start);
    flush_when_full();
}

}  // namespace halvorn::util
