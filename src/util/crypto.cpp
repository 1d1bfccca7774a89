/*
 * Converts bytes to and from URL-safe Base64 and hexadecimal text, makes random UUIDs, and checks
 * the arguments of the keyed functions before passing them to crypto_backend. The decoders report
 * malformed text by returning false and assign their output only on success, so a refused text
 * leaves the caller's string as it was. The keyed functions throw on arguments out of range.
 */
#include "util/crypto.hpp"

#include <climits>
#include <stdexcept>

#include "util/crypto_backend.hpp"

namespace halvorn::util {
namespace {

// The order must match base64url_value, which computes the same positions from character ranges.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Position of `c` in the URL-safe alphabet, or -1.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

void check_length(std::size_t value, const char* what) {
    // Sizes above INT_MAX are refused before they reach the backend.
    if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error(what);
}

std::string hex_encode(std::string_view bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Plain char may be signed, and a negative value would index outside the digits. Byte 0xaf
        // gives digits 10 and 15, "af".
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0x0f];
    }
    return text;
}

}  // namespace

// Three bytes become four characters of six bits each. No "=" is written, so one leftover byte
// gives two characters and two give three.
std::string base64url_encode(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups, so it is never too small: five bytes reserve 8 characters and use
    // 7.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto group = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                           (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: the single byte 0xff yields the values 63 and 48,
        // written "_w".
        unsigned group = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        if (rest == 2) text += kAlphabet[(group >> 6) & 63];
    }
    return text;
}

bool base64url_decode(std::string_view text, std::string& out) {
    // Padding is optional; a text whose unused trailing bits are not zero is refused, so that every
    // byte string has exactly one accepted form.
    if (text.size() % 4 == 0 && !text.empty()) {
        if (text.back() == '=') text.remove_suffix(1);
        if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    }
    const std::size_t tail = text.size() % 4;
    // One leftover character carries six bits, too few for a byte.
    if (tail == 1) return false;
    for (const char c : text) {
        if (base64url_value(c) < 0) return false;
    }
    // Two leftover characters hold 12 bits, of which four are unused; three hold 18, of which two
    // are unused. So "_w", ending in value 48, is accepted, and "_x", ending in 49, is refused.
    if (tail == 2 && (base64url_value(text.back()) & 0x0f) != 0) return false;
    if (tail == 3 && (base64url_value(text.back()) & 0x03) != 0) return false;

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned group = 0;
    int bits = 0;
    for (const char c : text) {
        // Bits already written move up and finally drop out of the unsigned value; the mask below
        // ignores them. At most six bits are pending between characters.
        group = (group << 6) | static_cast<unsigned>(base64url_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xff);
        }
    }
    // Assigned last, so `text` may even be a view of `out`.
    out = std::move(bytes);
    return true;
}

// Accepts both letter cases and gives -1 for other characters, which hex_decode relies on to
// refuse a text.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_lower(std::string_view bytes) { return hex_encode(bytes, "0123456789abcdef"); }

std::string hex_upper(std::string_view bytes) { return hex_encode(bytes, "0123456789ABCDEF"); }

bool hex_decode(std::string_view text, std::string& out) {
    // Checked first, so reading text[i + 1] below stays in range. An empty text decodes to no
    // bytes and succeeds.
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the upper half: "4f" gives 4 * 16 + 15 = 79.
        bytes += static_cast<char>((high << 4) | low);
    }
    out = std::move(bytes);
    return true;
}

std::string uuid4() {
    std::string bytes = random_bytes(16);
    // Overwrites the upper half of byte 6 with version 4 (0xab becomes 0x4b) and the top two bits
    // of byte 8 with the variant 10 (0xff becomes 0xbf). The other 122 bits stay random.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = hex_lower(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    check_length(key.size(), "hmac_sha256: key too long");
    return crypto_backend::hmac_sha256(key, message);
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                               std::size_t length) {
    // The iteration count is checked even when no key bytes are wanted; the lengths of password
    // and salt are checked only after the early return for a zero length.
    if (iterations == 0) throw std::invalid_argument("pbkdf2_hmac_sha256: iterations must be at least 1");
    if (iterations > static_cast<std::uint32_t>(INT_MAX)) {
        throw std::invalid_argument("pbkdf2_hmac_sha256: too many iterations");
    }
    // Sized in advance: the backend receives the key at its full requested length.
    std::string key(length, '\0');
    if (length == 0) return key;
    check_length(password.size(), "pbkdf2_hmac_sha256: password too long");
    check_length(salt.size(), "pbkdf2_hmac_sha256: salt too long");
    check_length(length, "pbkdf2_hmac_sha256: key too long");
    crypto_backend::pbkdf2_hmac_sha256(password, salt, iterations, key);
    return key;
}

}  // namespace halvorn::util
