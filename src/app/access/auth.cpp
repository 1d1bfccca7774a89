#include "app/access/auth.hpp"

#include "app/access/session_keys.hpp"
#include "app/core/app_module.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::app {

util::Json hash_password(std::string_view password) {
    std::string salt = util::random_bytes(16);
    std::string hash = util::hex_lower(util::pbkdf2_hmac_sha256(password, salt, kPasswordIterations, 32));
    return util::Json{{"salt", util::hex_lower(salt)}, {"hash", hash}, {"iterations", kPasswordIterations}};
}

bool verify_password(std::string_view password, const util::Json& record) {
    if (!record.is_object()) return false;
    auto hash = record.find("hash");
    if (hash == record.end() || !hash->is_string()) return false;
    std::string salt;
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
    util::save_json(core.data_path(kAuthConfig), record);
}

bool auth_is_configured(const AppModule& core) {
    auto config = load_auth_config(core);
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

std::pair<std::string, std::string> environment_auth_credentials(const AppModule& core) {
    const auto& environment = core.environment();
    if (environment.get("HALVORN_IGNORE_ENV_AUTH").value_or("") == "1") return {};
    if (core.packaged_build() && environment.get("HALVORN_ALLOW_ENV_AUTH").value_or("") != "1") return {};
    std::string user = environment.get("HALVORN_GUIDE_USER").value_or("");
    std::string password = environment.get("HALVORN_GUIDE_PASSWORD").value_or("");
    if (user.empty() || password.empty()) return {};
    return {user, password};
}

AuthIdentity current_auth_identity(const AppModule& core) {
    if (auth_is_configured(core)) {
        auto config = load_auth_config(core);
        auto username = config["username"];
        return {"local", "Local account",
                username.is_string() ? username.get<std::string>() : username.dump()};
    }
    auto [user, password] = environment_auth_credentials(core);
    if (!user.empty()) return {"environment", "Environment variables", user};
    return {"unconfigured", "Not configured", ""};
}

bool credentials_match(const AppModule& core, std::string_view username, std::string_view password) {
    if (auth_is_configured(core)) {
        auto config = load_auth_config(core);
        const auto& stored = config["username"];
        if (!stored.is_string() || !util::constant_time_equals(stored.get<std::string>(), username))
            return false;
        return verify_password(password, config["password"]);
    }
    auto [user, secret] = environment_auth_credentials(core);
    if (user.empty()) return false;
    // Both compared in full so the time taken does not tell which one differed.
    bool user_matches = util::constant_time_equals(user, username);
    bool password_matches = util::constant_time_equals(secret, password);
    return user_matches && password_matches;
}

void mark_session_signed_in(const AppModule& core, web::Request& request) {
    request.session.set(kAuthenticatedSessionKey, true);
    request.session.set(kRuntimeIdSessionKey, core.runtime_session_id());
    request.session.set_permanent(true);
}

std::optional<web::Response> login_required(const AppModule& core, web::Request& request) {
    if (!auth_is_configured(core) && environment_auth_credentials(core).first.empty()) {
        return web::Response::redirect("/first-run-account");
    }
    auto authenticated = request.session.get(kAuthenticatedSessionKey);
    bool signed_in = authenticated.is_boolean() && authenticated.get<bool>() &&
                     request.session.get_string(kRuntimeIdSessionKey) == core.runtime_session_id();
    if (!signed_in) {
        request.session.clear();
        return web::Response::redirect("/login?next=" + util::url_encode_component(request.path));
    }
    return std::nullopt;
}

}  // namespace halvorn::app
