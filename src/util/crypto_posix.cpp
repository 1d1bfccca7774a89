/*
 * Implements random bytes, SHA-256 and the comparison through OpenSSL's libcrypto, plus the two
 * keyed back-end functions that rely on argument checks made by their caller. Input views go
 * through data_of, directly or by way of as_bytes, and results are written straight into strings
 * sized beforehand. An OpenSSL failure becomes a std::runtime_error, so no partly filled result is
 * returned.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "util/crypto.hpp"
#include "util/crypto_backend.hpp"

namespace halvorn::util {
namespace {

// Never null: an empty view may carry a null pointer, which some OpenSSL calls refuse.
const char* data_of(std::string_view text) { return text.empty() ? "" : text.data(); }

const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(data_of(text));
}

// Chosen for a non-const string used as output: it must already have its full size, since OpenSSL
// writes through the pointer and cannot grow it.
unsigned char* as_bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// With a 32-bit int, a plain cast would turn 4294967297 into 1, so larger sizes are refused.
int checked_int(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error(what);
    return static_cast<int>(value);
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes reports failure as 0 or -1, hence the test against 1.
    if (count > 0 && RAND_bytes(as_bytes(bytes), checked_int(count, "random_bytes: too many bytes")) != 1) {
        throw std::runtime_error("no secure random source is available");
    }
    return bytes;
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

std::string crypto_backend::hmac_sha256(std::string_view key, std::string_view message) {
    // Room for the largest digest OpenSSL has; the resize below cuts it to the length HMAC
    // reports, 32 for SHA-256.
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), data_of(key), static_cast<int>(key.size()), as_bytes(message), message.size(),
             as_bytes(mac), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    mac.resize(length);
    return mac;
}

void crypto_backend::pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                                        std::uint32_t iterations, std::string& key) {
    if (PKCS5_PBKDF2_HMAC(data_of(password), static_cast<int>(password.size()), as_bytes(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), as_bytes(key)) != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA-256 failed");
    }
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
