#include "app/channels/library_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvorn::app::channels {

namespace {

using util::Json;

// Plain printable ASCII is written as it stands; anything the generic serialiser escapes or
// checks (control characters, quote, backslash, DEL and every byte of a multi-byte sequence) goes
// through it. Eight bytes at a time: library strings are mostly plain and this runs on every one.
bool needs_escaping(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Non-zero when any byte of the word is zero.
    auto zero_bytes = [](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // Per byte, with its high bit cleared to c (0..127, so no sum below carries into the next
        // byte): set high bit means >= 0x80, c + 0x01 reaches 0x80 only for DEL, c + 0x60 stays
        // below 0x80 only for a control character.
        const std::uint64_t low = word & ~kHigh;
        const std::uint64_t out_of_range = (word | (low + kOnes) | ~(low + kOnes * 0x60)) & kHigh;
        const std::uint64_t specials = zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
        if (out_of_range | specials) return true;
    }
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') return true;
    }
    return false;
}

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    // False when the value holds something only the generic serialiser lays out (binary).
    bool write(const Json& value, std::size_t indent) {
        switch (value.type()) {
            case Json::value_t::object:
                return write_object(value, indent);
            case Json::value_t::array:
                return write_array(value, indent);
            case Json::value_t::string:
                write_string(value.get_ref<const std::string&>());
                return true;
            case Json::value_t::number_integer:
                write_number(value.get<std::int64_t>());
                return true;
            case Json::value_t::number_unsigned:
                write_number(value.get<std::uint64_t>());
                return true;
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                return true;
            case Json::value_t::null:
                out_ += "null";
                return true;
            case Json::value_t::binary:
                return false;
            default:
                // Floats and the rest are leaves: their text does not depend on the indentation.
                out_ += util::to_stored_json_text(value);
                return true;
        }
    }

  private:
    bool write_object(const Json& value, std::size_t indent) {
        if (value.empty()) {
            out_ += "{}";
            return true;
        }
        out_ += "{\n";
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first) out_ += ",\n";
            first = false;
            out_.append(indent + 2, ' ');
            write_string(key);
            out_ += ": ";
            if (!write(member, indent + 2)) return false;
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += '}';
        return true;
    }

    bool write_array(const Json& value, std::size_t indent) {
        if (value.empty()) {
            out_ += "[]";
            return true;
        }
        out_ += "[\n";
        bool first = true;
        for (const Json& element : value) {
            if (!first) out_ += ",\n";
            first = false;
            out_.append(indent + 2, ' ');
            if (!write(element, indent + 2)) return false;
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += ']';
        return true;
    }

    void write_string(const std::string& text) {
        if (needs_escaping(text)) {
            // Rare in a library (accents, symbols): the generic serialiser's escaping and its
            // replacement of broken sequences, exactly.
            out_ += util::to_stored_json_text(Json(text));
            return;
        }
        out_ += '"';
        out_ += text;
        out_ += '"';
    }

    template <typename Number>
    void write_number(Number number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        out_.append(digits, end);
    }

    std::string& out_;
};

}  // namespace

std::string library_text(const util::Json& value, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint + size_hint / 8 + 4096);
    if (!Writer(out).write(value, 0)) return util::to_stored_json_text(value);
    return out;
}

}  // namespace halvorn::app::channels
