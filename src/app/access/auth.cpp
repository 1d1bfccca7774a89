/*
 * Decides which administrator account is in force, checks passwords against it and guards
 * signed-in requests. A local account in auth.json comes before the environment credentials, and
 * the identity, the credential check and the session stamp all follow that same order, which has
 * to stay alike in the three. Signing in writes three values into the session, and login_required
 * compares them with the current state on each guarded request. Replacing the password record
 * changes the stamp, so sessions opened under the old record stop being accepted.
 */
#include "app/access/auth.hpp"

#include "app/access/session_keys.hpp"
#include "app/core/app_module.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::app {

namespace {

// Cannot collide with a local stamp, which is 24 characters long.
constexpr const char* kEnvironmentStamp = "environment";

// Compares digests, so the time taken tells neither where two names differ nor their lengths.
bool texts_equal(std::string_view expected, std::string_view submitted) {
    return util::constant_time_equals(util::sha256(expected), util::sha256(submitted));
}

// Null, empty text, an empty object or array, false and 0 all count as not set. A password value
// of the wrong shape, such as plain text, still counts as an account: verify_password then refuses
// it, and the environment credentials are not used in its place.
bool has_local_account(const util::Json& config) {
    auto username = config.find("username");
    auto password = config.find("password");
    auto non_empty = [](const util::Json& value) {
        if (value.is_null()) return false;
        if (value.is_string()) return !value.get_ref<const std::string&>().empty();
        if (value.is_object() || value.is_array()) return !value.empty();
        if (value.is_boolean()) return value.get<bool>();
        if (value.is_number()) return value != 0;
        return true;
    };
    return username != config.end() && non_empty(*username) && password != config.end() &&
           non_empty(*password);
}

// One-way, and useless without the salt that never leaves auth.json, so the session may carry it.
std::string local_account_stamp(const util::Json& config) {
    // Callers test has_local_account first, as at() throws without a password. The dump includes
    // the salt, so saving the same password again gives another stamp. Eighteen bytes encode to
    // exactly 24 characters, with no padding.
    return util::base64url_encode(util::sha256("account\n" + config.at("password").dump()).substr(0, 18));
}

}  // namespace

util::Json hash_password(std::string_view password) {
    std::string salt = util::random_bytes(16);
    std::string hash = util::hex_lower(util::pbkdf2_hmac_sha256(password, salt, kPasswordIterations, 32));
    // The iteration count is stored with each record, so records made under an older constant can
    // still be verified after it changes.
    return util::Json{{"salt", util::hex_lower(salt)}, {"hash", hash}, {"iterations", kPasswordIterations}};
}

bool verify_password(std::string_view password, const util::Json& record) {
    if (!record.is_object()) return false;
    auto hash = record.find("hash");
    if (hash == record.end() || !hash->is_string()) return false;
    std::string salt;
    // A missing salt is taken as empty and a missing iteration count as the current constant, but
    // a field that is present with the wrong type refuses the record.
    if (auto found = record.find("salt"); found != record.end()) {
        if (!found->is_string()) return false;
        salt = found->get<std::string>();
    }
    std::int64_t iterations = kPasswordIterations;
    if (auto found = record.find("iterations"); found != record.end()) {
        if (!found->is_number_integer()) return false;
        iterations = found->get<std::int64_t>();
    }
    std::string salt_bytes, expected;
    // Salt and hash are stored as hexadecimal; the hash is over the salt's bytes.
    if (!util::hex_decode(salt, salt_bytes) || !util::hex_decode(hash->get<std::string>(), expected))
        return false;
    // The range is checked before the cast to 32 bits, where -1 would become 4294967295; the upper
    // limit also bounds the work one sign-in can cost. An empty hash would ask for zero derived
    // bytes and leave nothing to compare.
    if (iterations < 1 || iterations > 10'000'000 || expected.empty()) return false;
    std::string actual = util::pbkdf2_hmac_sha256(password, salt_bytes,
                                                  static_cast<std::uint32_t>(iterations), expected.size());
    return util::constant_time_equals(actual, expected);
}

util::Json load_auth_config(const AppModule& core) {
    return util::load_json(core.data_path(kAuthConfig), util::Json::object());
}

void save_auth_config(const AppModule& core, std::string_view username, std::string_view password) {
    util::Json record{{"username", util::trim(username)},
                      {"password", hash_password(password)},
                      {"created_at", util::local_iso_datetime()}};
    // Owner-only from the first byte: the record lets anyone who reads it guess passwords offline.
    util::save_json_with_permissions(
        core.data_path(kAuthConfig), record,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool auth_is_configured(const AppModule& core) { return has_local_account(load_auth_config(core)); }

std::pair<std::string, std::string> environment_auth_credentials(const AppModule& core) {
    const auto& environment = core.environment();
    // Only the exact value "1" counts, and ignoring wins over allowing. Packaged builds need the
    // permission; other builds use the credentials unless told to ignore them.
    if (environment.get("HALVORN_IGNORE_ENV_AUTH").value_or("") == "1") return {};
    if (core.packaged_build() && environment.get("HALVORN_ALLOW_ENV_AUTH").value_or("") != "1") return {};
    std::string user = environment.get("HALVORN_GUIDE_USER").value_or("");
    std::string password = environment.get("HALVORN_GUIDE_PASSWORD").value_or("");
    // One variable without the other counts as none, which lets callers test the user name alone.
    if (user.empty() || password.empty()) return {};
    return {user, password};
}

AuthIdentity current_auth_identity(const AppModule& core) {
    if (auto config = load_auth_config(core); has_local_account(config)) {
        const auto& username = config["username"];
        return {"local", "Local account",
                username.is_string() ? username.get<std::string>() : username.dump()};
    }
    auto [user, password] = environment_auth_credentials(core);
    if (!user.empty()) return {"environment", "Environment variables", user};
    return {"unconfigured", "Not configured", ""};
}

bool credentials_match(const AppModule& core, std::string_view username, std::string_view password) {
    // With a local account present the answer is final: a failed match does not fall through to
    // the environment credentials.
    if (auto config = load_auth_config(core); has_local_account(config)) {
        const auto& stored = config["username"];
        const bool name_matches = stored.is_string() && texts_equal(stored.get<std::string>(), username);
        // The password is derived whatever the name, with the stored record's own salt, iteration
        // count and length, so the time taken does not tell whether the name exists.
        const bool password_matches = verify_password(password, config["password"]);
        return name_matches && password_matches;
    }
    auto [user, secret] = environment_auth_credentials(core);
    if (user.empty()) return false;
    // Both compared in full so the time taken does not tell which one differed.
    const bool user_matches = texts_equal(user, username);
    const bool password_matches = texts_equal(secret, password);
    return user_matches && password_matches;
}

std::string account_session_stamp(const AppModule& core) {
    if (auto config = load_auth_config(core); has_local_account(config)) return local_account_stamp(config);
    // Empty text means no account at all, which login_required turns into a redirect to account
    // creation.
    return environment_auth_credentials(core).first.empty() ? "" : kEnvironmentStamp;
}

void mark_session_signed_in(const AppModule& core, web::Request& request) {
    // These are the three values login_required tests; a change to one side needs the same change
    // on the other.
    request.session.set(kAuthenticatedSessionKey, true);
    request.session.set(kRuntimeIdSessionKey, core.runtime_session_id());
    request.session.set(kAccountStampSessionKey, account_session_stamp(core));
    request.session.set_permanent(true);
}

std::optional<web::Response> login_required(const AppModule& core, web::Request& request) {
    const std::string stamp = account_session_stamp(core);
    // Leaving here also keeps an empty stamp out of the comparison below, where a session without
    // a stamp could otherwise seem to match.
    if (stamp.empty()) return web::Response::redirect("/first-run-account");
    auto authenticated = request.session.get(kAuthenticatedSessionKey);
    bool signed_in = authenticated.is_boolean() && authenticated.get<bool>() &&
                     request.session.get_string(kRuntimeIdSessionKey) == core.runtime_session_id() &&
                     request.session.get_string(kAccountStampSessionKey) == stamp;
    if (!signed_in) {
        request.session.clear();
        // Only the path is carried, without its query. Its length is measured after encoding,
        // which can turn one byte into three; a path that is too long is dropped whole, since a
        // cut one would lead elsewhere.
        std::string next = util::url_encode_component(request.path);
        return web::Response::redirect(next.size() <= kMaxNextLength ? "/login?next=" + next : "/login");
    }
    return std::nullopt;
}

}  // namespace halvorn::app
