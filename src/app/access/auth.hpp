#pragma once
// The administrator account: password records, auth.json, credential precedence, the sign-in guard.

#include <optional>
#include <string>
#include <utility>

#include "util/json_file.hpp"
#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr std::uint32_t kPasswordIterations = 200000;
// Longest `next` carried through sign-in, in bytes as it stands in the address. Longer ones lead to
// "/", so a deep address can never make the redirect's Location header grow without bound.
inline constexpr std::size_t kMaxNextLength = 2048;

struct AuthIdentity {
    std::string source;        // "local", "environment" or "unconfigured"
    std::string source_label;  // "Local account", "Environment variables", "Not configured"
    std::string username;
};

util::Json hash_password(std::string_view password);
bool verify_password(std::string_view password, const util::Json& record);

util::Json load_auth_config(const AppModule& core);
void save_auth_config(const AppModule& core, std::string_view username, std::string_view password);
bool auth_is_configured(const AppModule& core);
// (user, password) when the environment credentials are allowed and both set, else two empty texts.
std::pair<std::string, std::string> environment_auth_credentials(const AppModule& core);
AuthIdentity current_auth_identity(const AppModule& core);
bool credentials_match(const AppModule& core, std::string_view username, std::string_view password);
// The value a signed-in session carries for the current account: derived from the stored password
// record (a new salt at every save), "environment" for environment credentials, empty without any.
std::string account_session_stamp(const AppModule& core);

// Session values of a signed-in browser.
void mark_session_signed_in(const AppModule& core, web::Request& request);
// The guard of every administrative route: a redirect to refuse, nullopt to let the handler run.
std::optional<web::Response> login_required(const AppModule& core, web::Request& request);

}  // namespace halvorn::app
