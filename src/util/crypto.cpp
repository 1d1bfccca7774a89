#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <stdexcept>

namespace halvorn::util {
namespace {

// Never null: an empty view may carry a null pointer, which some OpenSSL calls refuse.
const char* data_of(std::string_view text) { return text.empty() ? "" : text.data(); }

const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(data_of(text));
}

unsigned char* as_bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Position of `c` in the URL-safe alphabet, or -1.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_encode(std::string_view bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0x0f];
    }
    return text;
}

int checked_int(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error(what);
    return static_cast<int>(value);
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(as_bytes(bytes), checked_int(count, "random_bytes: too many bytes")) != 1) {
        throw std::runtime_error("no secure random source is available");
    }
    return bytes;
}

std::string base64url_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int length = checked_int(bytes.size(), "base64url_encode: input too long");
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(as_bytes(text), as_bytes(bytes), length);
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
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
    if (tail == 1) return false;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0) return false;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    if (tail == 2 && (base64url_value(text.back()) & 0x0f) != 0) return false;
    if (tail == 3 && (base64url_value(text.back()) & 0x03) != 0) return false;
    if (tail != 0) standard.append(4 - tail, '=');

    std::string bytes(standard.size() / 4 * 3, '\0');
    if (!standard.empty()) {
        const int length = checked_int(standard.size(), "base64url_decode: input too long");
        if (EVP_DecodeBlock(as_bytes(bytes), as_bytes(standard), length) < 0) return false;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (tail != 0) bytes.resize(bytes.size() - (4 - tail));
    out = std::move(bytes);
    return true;
}

std::string hex_lower(std::string_view bytes) { return hex_encode(bytes, "0123456789abcdef"); }

std::string hex_upper(std::string_view bytes) { return hex_encode(bytes, "0123456789ABCDEF"); }

bool hex_decode(std::string_view text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>((high << 4) | low);
    }
    out = std::move(bytes);
    return true;
}

std::string uuid4() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = hex_lower(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

std::string sha256(std::string_view bytes) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data_of(bytes), bytes.size(), as_bytes(digest), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    digest.resize(length);
    return digest;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), data_of(key), checked_int(key.size(), "hmac_sha256: key too long"),
             as_bytes(message), message.size(), as_bytes(mac), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    mac.resize(length);
    return mac;
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                               std::size_t length) {
    if (iterations == 0) throw std::invalid_argument("pbkdf2_hmac_sha256: iterations must be at least 1");
    if (iterations > static_cast<std::uint32_t>(INT_MAX)) {
        throw std::invalid_argument("pbkdf2_hmac_sha256: too many iterations");
    }
    std::string key(length, '\0');
    if (length == 0) return key;
    if (PKCS5_PBKDF2_HMAC(data_of(password),
                          checked_int(password.size(), "pbkdf2_hmac_sha256: password too long"),
                          as_bytes(salt), checked_int(salt.size(), "pbkdf2_hmac_sha256: salt too long"),
                          static_cast<int>(iterations), EVP_sha256(),
                          checked_int(length, "pbkdf2_hmac_sha256: key too long"), as_bytes(key)) != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA-256 failed");
    }
    return key;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        // Same work as a full comparison, so only the fact that the lengths differ can be learnt.
        (void)CRYPTO_memcmp(data_of(a), data_of(a), a.size());
        return false;
    }
    return CRYPTO_memcmp(data_of(a), data_of(b), a.size()) == 0;
}

}  // namespace halvorn::util
