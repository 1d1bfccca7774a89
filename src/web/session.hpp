#pragma once
// The browser session: a JSON object kept in a signed cookie, plus flash messages.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn::web {

// Browsers drop a cookie whose name and value exceed 4096 bytes; the session cookie stays below this.
inline constexpr std::size_t kMaxSessionCookieBytes = 4000;
// The serialised session that fits in such a cookie: Base64 adds a third, and the cookie name, the
// issue time and the MAC take about a hundred bytes.
inline constexpr std::size_t kMaxSessionJsonBytes = 2900;
// Ends a flash message that was cut to fit.
inline constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS

class Session {
  public:
    using Json = nlohmann::ordered_json;

    Session() = default;
    explicit Session(Json values) : values_(std::move(values)) {}

    bool contains(std::string_view key) const;
    // Null JSON when absent.
    Json get(std::string_view key) const;
    std::string get_string(std::string_view key) const;
    void set(std::string_view key, Json value);
    void erase(std::string_view key);
    // Removes every value; the cookie is deleted when the response is written.
    void clear();
    bool empty() const { return values_.empty(); }

    // A permanent session's cookie carries an expiry; others last until the browser closes.
    bool permanent() const;
    void set_permanent(bool permanent);

    // Queues a message for the next page. When the session would grow past kMaxSessionJsonBytes
    // (a message quoting what a visitor sent), messages queued before it go first, oldest first, and
    // then the message is cut and ends in kCutMark.
    void flash(std::string_view category, std::string_view message);
    // The size of the session as the cookie stores it, before Base64.
    std::size_t serialized_size() const;
    // The queued messages, removed from the session.
    std::vector<std::pair<std::string, std::string>> pop_flashes();
    // The queued messages, left in the session (for hooks that watch what a request queued).
    std::vector<std::pair<std::string, std::string>> peek_flashes() const;

    bool modified() const { return modified_; }
    const Json& values() const { return values_; }

    // A background request (a page's status poll) answers without renewing an unchanged permanent
    // session: its copy of the cookie may be older than one a form post has just set, and sending it
    // back would undo that post's flash message.
    void skip_renewal() { renewal_skipped_ = true; }
    bool renewal_skipped() const { return renewal_skipped_; }

  private:
    Json values_ = Json::object();
    bool modified_ = false;
    bool renewal_skipped_ = false;
};

struct SessionSettings {
    std::string cookie_name = "halvorn_session";
    std::chrono::seconds lifetime{12 * 60 * 60};
    bool http_only = true;
    std::string same_site = "Lax";
};

// Signs and checks session cookies: base64url(json) "." issue-time "." base64url(HMAC-SHA-256 of
// both under the key). A cookie is refused when its MAC is wrong, it does not parse, or it was
// issued more than `lifetime` ago (or in the future).
class SessionCodec {
  public:
    SessionCodec(std::string key, SessionSettings settings);
    const SessionSettings& settings() const { return settings_; }
    std::string encode(const Session::Json& values, std::int64_t issued_at_unix) const;
    // nullopt for a tampered, truncated, malformed or expired cookie.
    std::optional<Session::Json> decode(std::string_view cookie_value, std::int64_t now_unix) const;

  private:
    std::string key_;
    SessionSettings settings_;
};

// The value of one cookie in a Cookie header, or nullopt.
std::optional<std::string> find_cookie(std::string_view cookie_header, std::string_view name);

}  // namespace halvorn::web
