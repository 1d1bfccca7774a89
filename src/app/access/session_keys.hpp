#pragma once
// The session signing key, the per-process run identifier and the CSRF token.

#include <string>

#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr const char* kCsrfSessionKey = "halvorn_csrf_token";
inline constexpr const char* kCsrfHeaderName = "X-CSRF-Token";
inline constexpr const char* kCsrfFieldName = "csrf_token";
inline constexpr const char* kAuthenticatedSessionKey = "halvorn_authenticated";
inline constexpr const char* kRuntimeIdSessionKey = "halvorn_runtime_id";
// A value derived from the stored account; a session carrying another one is signed out, so saving
// the account ends every session but the one that saved it.
inline constexpr const char* kAccountStampSessionKey = "halvorn_account_stamp";

// HALVORN_SECRET_KEY (trimmed), else the trimmed `.secret-key`, else 48 fresh random bytes as
// URL-safe Base64 stored in `.secret-key` (used for this run only when the file cannot be written).
// The file is owner-only: created so, and tightened when found readable by others.
std::string load_or_create_secret_key(const AppModule& core);
// 24 random bytes as URL-safe Base64, drawn once per process.
std::string new_runtime_session_id();
// The session's token, created (32 random bytes, URL-safe Base64) when it has none.
std::string csrf_token(web::Request& request);

}  // namespace halvorn::app
