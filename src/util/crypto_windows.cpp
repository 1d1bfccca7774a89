#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <climits>
#include <stdexcept>

#include "util/crypto.hpp"
#include "util/crypto_backend.hpp"

namespace halvorn::util {
namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kBlockBytes = 64;

// Never null: an empty view may carry a null pointer.
PUCHAR as_input(std::string_view text) {
    static unsigned char nothing = 0;
    return text.empty() ? &nothing : reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

ULONG checked_ulong(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error(what);
    return static_cast<ULONG>(value);
}

// HMAC pads a short key with zero bytes to the block size, so an empty key (which CNG may refuse)
// and a block of zeros give the same MAC.
std::string_view usable_key(std::string_view key) {
    static const std::string zeros(kBlockBytes, '\0');
    return key.empty() ? std::string_view(zeros) : key;
}

// The providers, opened once for the life of the program and shared by every thread (CNG
// algorithm handles may be used concurrently).
class Providers {
  public:
    Providers() {
        if (BCryptOpenAlgorithmProvider(&sha256_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            sha256_ = nullptr;
        if (BCryptOpenAlgorithmProvider(&hmac_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
            hmac_ = nullptr;
    }
    Providers(const Providers&) = delete;
    Providers& operator=(const Providers&) = delete;
    ~Providers() {
        if (sha256_ != nullptr) BCryptCloseAlgorithmProvider(sha256_, 0);
        if (hmac_ != nullptr) BCryptCloseAlgorithmProvider(hmac_, 0);
    }
    BCRYPT_ALG_HANDLE sha256(const char* what) const {
        if (sha256_ == nullptr) throw std::runtime_error(what);
        return sha256_;
    }
    BCRYPT_ALG_HANDLE hmac(const char* what) const {
        if (hmac_ == nullptr) throw std::runtime_error(what);
        return hmac_;
    }

  private:
    BCRYPT_ALG_HANDLE sha256_ = nullptr;
    BCRYPT_ALG_HANDLE hmac_ = nullptr;
};

const Providers& providers() {
    static const Providers opened;
    return opened;
}

// One digest or MAC of `message` (keyed when `key` is given) through a hash object of `algorithm`.
std::string digest_with(BCRYPT_ALG_HANDLE algorithm, const std::string_view* key, std::string_view message,
                        const char* what) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    const NTSTATUS created = key == nullptr ? BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)
                                            : BCryptCreateHash(algorithm, &hash, nullptr, 0, as_input(*key),
                                                               static_cast<ULONG>(key->size()), 0);
    if (created != 0) throw std::runtime_error(what);
    std::string digest(kDigestBytes, '\0');
    const bool done =
        BCryptHashData(hash, as_input(message), checked_ulong(message.size(), "message too long"), 0) == 0 &&
        BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                         0) == 0;
    BCryptDestroyHash(hash);
    if (!done) throw std::runtime_error(what);
    return digest;
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                     checked_ulong(count, "random_bytes: too many bytes"),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("no secure random source is available");
    }
    return bytes;
}

std::string sha256(std::string_view bytes) {
    return digest_with(providers().sha256("SHA-256 failed"), nullptr, bytes, "SHA-256 failed");
}

std::string crypto_backend::hmac_sha256(std::string_view key, std::string_view message) {
    const std::string_view secret = usable_key(key);
    return digest_with(providers().hmac("HMAC-SHA-256 failed"), &secret, message, "HMAC-SHA-256 failed");
}

void crypto_backend::pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                                        std::uint32_t iterations, std::string& key) {
    const std::string_view secret = usable_key(password);
    if (BCryptDeriveKeyPBKDF2(providers().hmac("PBKDF2-HMAC-SHA-256 failed"), as_input(secret),
                              static_cast<ULONG>(secret.size()), as_input(salt),
                              static_cast<ULONG>(salt.size()), iterations,
                              reinterpret_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0) != 0) {
        throw std::runtime_error("PBKDF2-HMAC-SHA-256 failed");
    }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Every byte is looked at whatever the earlier ones were; a length mismatch still reads `a` once.
    const std::string_view other = a.size() == b.size() ? b : a;
    volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<unsigned char>(
            difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(other[i])));
    }
    return difference == 0;
}

}  // namespace halvorn::util
