/*
 * Keeps a visitor's session as a JSON object and carries it in a signed cookie value. Changes go
 * through set, erase and clear, which record that the values were modified; flash messages are
 * queued under a reserved key in the same object, so they share its size bound. The codec turns
 * the values into text with a time stamp and an HMAC, and accepts such text back only after
 * checking the signature, then the age, then the JSON. One serializer serves both the size check
 * and the cookie, so what is measured is what gets encoded.
 */
#include "web/session.hpp"

#include <charconv>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace halvorn::web {

namespace {
constexpr const char* kFlashesKey = "_flashes";
constexpr const char* kPermanentKey = "_permanent";

// The cookie's form of the values. Text that is not valid UTF-8 (a flash quoting an odd file name)
// is stored with U+FFFD rather than making the whole session unwritable.
std::string serialize(const Session::Json& values) {
    return values.dump(-1, ' ', true, Session::Json::error_handler_t::replace);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` cut to at most `bytes` bytes, at the start of a character.
std::string_view cut_at_character(std::string_view text, std::size_t bytes) {
    // The early return also keeps text[bytes] below in range. Cutting the three bytes of "aé" to 2
    // lands on the second byte of é, steps back to 1 and gives "a".
    if (bytes >= text.size()) return text;
    while (bytes > 0 && is_continuation_byte(text[bytes])) --bytes;
    return text.substr(0, bytes);
}
}  // namespace

bool Session::contains(std::string_view key) const { return values_.contains(key); }

// Returns a copy. A missing key and a stored null both come back as null.
Session::Json Session::get(std::string_view key) const {
    auto found = values_.find(key);
    return found == values_.end() ? Json() : *found;
}

std::string Session::get_string(std::string_view key) const {
    auto found = values_.find(key);
    return found != values_.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void Session::set(std::string_view key, Json value) {
    values_[std::string(key)] = std::move(value);
    modified_ = true;
}

// Erasing a key that is not there leaves the session unmodified.
void Session::erase(std::string_view key) {
    if (values_.erase(std::string(key)) > 0) modified_ = true;
}

void Session::clear() {
    if (!values_.empty()) modified_ = true;
    values_ = Json::object();
}

bool Session::permanent() const {
    auto found = values_.find(kPermanentKey);
    return found != values_.end() && found->is_boolean() && found->get<bool>();
}

void Session::set_permanent(bool permanent) {
    if (permanent) {
        set(kPermanentKey, true);
    } else {
        erase(kPermanentKey);
    }
}

// Appends a [category, message] pair, replacing a stored value that is not an array. The trimming
// further down edits values_ directly, which is sound because set has already marked the session
// modified.
void Session::flash(std::string_view category, std::string_view message) {
    Json flashes = get(kFlashesKey);
    if (!flashes.is_array()) flashes = Json::array();
    flashes.push_back(Json::array({std::string(category), std::string(message)}));
    set(kFlashesKey, std::move(flashes));
    if (serialized_size() <= kMaxSessionJsonBytes) return;

    // The newest message matters most: the ones queued before it give way first, oldest first.
    auto& queued = values_[kFlashesKey];
    while (queued.size() > 1 && serialized_size() > kMaxSessionJsonBytes) queued.erase(queued.begin());
    if (serialized_size() <= kMaxSessionJsonBytes) return;

    // Then it is cut. Escaping never shortens text, so the longest prefix that fits is at most the
    // bound itself; search it by length, cutting only between characters.
    Json& newest = queued.back()[1];
    const std::string_view whole = cut_at_character(message, kMaxSessionJsonBytes);
    // Each probe overwrites the stored message, so the last call decides what stays in the
    // session.
    auto fits_with = [&](std::size_t bytes) {
        newest = std::string(cut_at_character(whole, bytes)) + std::string(kCutMark);
        return serialized_size() <= kMaxSessionJsonBytes;
    };
    std::size_t low = 0;  // the longest cut known to fit (or nothing fits: other values fill the session)
    std::size_t high = whole.size();
    // When not even the bare mark fits, the mark is what remains of the message.
    if (!fits_with(0)) return;
    while (low < high) {
        // Rounded up so that the range always shrinks: with low 4 and high 5 it probes 5, whereas
        // rounding down would probe 4 again and again.
        const std::size_t middle = low + (high - low + 1) / 2;
        if (fits_with(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    // The last probe may have been one that was too long, so the best cut is stored again.
    fits_with(low);
}

std::size_t Session::serialized_size() const { return serialize(values_).size(); }

std::vector<std::pair<std::string, std::string>> Session::pop_flashes() {
    auto messages = peek_flashes();
    if (!get(kFlashesKey).is_null()) erase(kFlashesKey);
    return messages;
}

std::vector<std::pair<std::string, std::string>> Session::peek_flashes() const {
    std::vector<std::pair<std::string, std::string>> messages;
    const Json flashes = get(kFlashesKey);
    if (!flashes.is_array()) return messages;
    for (const auto& entry : flashes) {
        // Entries of another shape are skipped, so the typed reads cannot throw.
        if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            messages.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
        }
    }
    return messages;
}

SessionCodec::SessionCodec(std::string key, SessionSettings settings)
    : key_(std::move(key)), settings_(std::move(settings)) {}

// The form is payload.stamp.mac. The MAC covers the stamp too, so changing the issue time breaks
// the signature.
std::string SessionCodec::encode(const Session::Json& values, std::int64_t issued_at_unix) const {
    const std::string payload = serialize(values);
    std::string signed_part = util::base64url_encode(payload) + "." + std::to_string(issued_at_unix);
    return signed_part + "." + util::base64url_encode(util::hmac_sha256(key_, signed_part));
}

// Every failure gives nullopt. With a lifetime count of 600 and a current time of 1000, stamps
// from 400 to 1060 are accepted; the 60 allow for clocks that disagree.
std::optional<Session::Json> SessionCodec::decode(std::string_view cookie_value,
                                                  std::int64_t now_unix) const {
    auto last_dot = cookie_value.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    std::string_view signed_part = cookie_value.substr(0, last_dot);
    std::string mac;
    if (!util::base64url_decode(cookie_value.substr(last_dot + 1), mac)) return std::nullopt;
    if (!util::constant_time_equals(mac, util::hmac_sha256(key_, signed_part))) return std::nullopt;

    auto middle_dot = signed_part.rfind('.');
    if (middle_dot == std::string_view::npos) return std::nullopt;
    std::string_view stamp_text = signed_part.substr(middle_dot + 1);
    std::int64_t issued_at = 0;
    auto [end, error] = std::from_chars(stamp_text.data(), stamp_text.data() + stamp_text.size(), issued_at);
    // The whole stamp must be a number: "12x" stops early and is refused.
    if (error != std::errc() || end != stamp_text.data() + stamp_text.size() || stamp_text.empty())
        return std::nullopt;
    // Compared without subtracting the stamp, which can be any 64-bit number.
    if (issued_at > now_unix + 60 || issued_at < now_unix - settings_.lifetime.count()) return std::nullopt;

    std::string payload;
    if (!util::base64url_decode(signed_part.substr(0, middle_dot), payload)) return std::nullopt;
    // With exceptions turned off, a parse error yields a discarded value, tested next.
    Session::Json values = Session::Json::parse(payload, nullptr, false);
    if (values.is_discarded() || !values.is_object()) return std::nullopt;
    return values;
}

// The first cookie with exactly this name wins. In `a=1; b="x"`, looking up b gives x without the
// quotes; an empty value gives an empty string, not nullopt.
std::optional<std::string> find_cookie(std::string_view cookie_header, std::string_view name) {
    std::size_t start = 0;
    while (start < cookie_header.size()) {
        std::size_t end = cookie_header.find(';', start);
        if (end == std::string_view::npos) end = cookie_header.size();
        std::string_view piece = cookie_header.substr(start, end - start);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        auto equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
            std::string_view value = piece.substr(equals + 1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace halvorn::web
