/*
 * Supplies the key that signs sessions and draws the random identifiers and tokens used with them.
 * The signing key comes from the environment, then from the key file, then from fresh random
 * bytes, and the first usable source ends the search.
 */
#include "app/access/session_keys.hpp"

#include "app/core/app_module.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app {

std::string load_or_create_secret_key(const AppModule& core) {
    if (auto configured = core.environment().get_non_empty("HALVORN_SECRET_KEY"))
        return util::trim(*configured);
    auto path = core.data_path(kSecretKeyFile);
    constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    try {
        if (auto stored = util::read_file_if_exists(path)) {
            std::string key = util::trim(*stored);
            if (!key.empty()) {
                // Whoever reads the key can forge a signed-in session.
                std::error_code ignored;
                // An error is ignored here because the key remains usable even when the
                // permissions cannot be changed.
                std::filesystem::permissions(
                    path, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
                    std::filesystem::perm_options::remove, ignored);
                return key;
            }
        }
    } catch (...) {
        // Unreadable: fall through to a key for this run.
    }
    // Reached when the file is missing, blank or unreadable. The 48 bytes become 64 characters.
    std::string key = util::base64url_encode(util::random_bytes(48));
    try {
        util::atomic_write_file_with_permissions(path, key, kOwnerOnly);
    } catch (...) {
        // Not writable: sessions will not survive a restart.
    }
    return key;
}

std::string new_runtime_session_id() { return util::base64url_encode(util::random_bytes(24)); }

// A new token is stored in the session at once, so the page and the later check work with the same
// value.
std::string csrf_token(web::Request& request) {
    std::string token = request.session.get_string(kCsrfSessionKey);
    if (token.empty()) {
        token = util::base64url_encode(util::random_bytes(32));
        request.session.set(kCsrfSessionKey, token);
    }
    return token;
}

}  // namespace halvorn::app
