#pragma once
// What each system's crypto library computes for crypto.cpp, which has already checked the
// arguments: every length of a key, password, salt or derived key fits an int, `iterations` is from
// 1 to INT_MAX, and a derived key is at least one byte long.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn::util::crypto_backend {

std::string hmac_sha256(std::string_view key, std::string_view message);
// Fills `key` (its size is the length wanted) with the derived bytes.
void pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                        std::string& key);

}  // namespace halvorn::util::crypto_backend
