#pragma once
// Random bytes, encodings, digests and key derivation (OpenSSL libcrypto; CNG on Windows).

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn::util {

// Bytes from a cryptographically secure source; throws std::runtime_error when none is available.
std::string random_bytes(std::size_t count);
// URL-safe Base64 (RFC 4648 section 5) without padding, and its inverse (false on bad input). The
// decoder accepts the text with or without "=" padding and refuses non-zero unused trailing bits.
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& out);
std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
// Decodes hexadecimal of either case; false on odd length or a non-hex character.
bool hex_decode(std::string_view text, std::string& out);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);
// Random version-4 UUID, canonical lower-case 36-character form.
std::string uuid4();
// Digests, MACs and derived keys are raw bytes (pass them to hex_lower or base64url_encode for text).
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);
// Throws std::invalid_argument when `iterations` is 0 or above INT_MAX.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                               std::size_t length);
// Time depends only on the lengths, never on where the contents differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace halvorn::util
