// The session cookie reader under a fixed key: arbitrary text is never accepted, text signed with
// the key is read without harm whatever it holds, and a cookie the writer made reads back exactly
// while any change to what it signs (a changed, removed or added byte, a cut) is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "web/session.hpp"

namespace {

using halvorn::web::Session;
using halvorn::web::SessionCodec;

constexpr std::string_view kKey = "fuzz-session-signing-key-0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::int64_t kNow = 1'700'000'000;

void check(bool condition) {
    if (!condition) std::abort();
}

const SessionCodec& codec() {
    static const SessionCodec instance{std::string(kKey), halvorn::web::SessionSettings{}};
    return instance;
}

// A cookie as the writer signs it, over any text.
std::string signed_with_key(std::string_view signed_part) {
    return std::string(signed_part) + "." +
           halvorn::util::base64url_encode(halvorn::util::hmac_sha256(kKey, signed_part));
}

// Every change to a cookie is refused, save one that touches nothing signed: the "=" padding that
// Base64 allows after the MAC, which reads back the very same values.
void check_refused_changes(const std::string& cookie, const Session::Json& values, std::int64_t issued,
                           unsigned char mask, std::size_t at) {
    const auto refused = [&](const std::string& changed) {
        const auto accepted = codec().decode(changed, issued);
        return !accepted || (changed == cookie + "=" && *accepted == values);
    };
    if (mask == 0) mask = 1;
    // Short cookies get every position changed; long ones the position the input picks.
    const std::size_t first = cookie.size() <= 160 ? 0 : at % cookie.size();
    const std::size_t last = cookie.size() <= 160 ? cookie.size() : first + 1;
    for (std::size_t i = first; i < last; ++i) {
        std::string changed = cookie;
        changed[i] = static_cast<char>(changed[i] ^ mask);
        check(refused(changed));
        check(refused(cookie.substr(0, i)));
        check(refused(std::string(cookie).erase(i, 1)));
        check(refused(std::string(cookie).insert(i, 1, static_cast<char>(mask))));
    }
    check(refused(cookie + static_cast<char>(mask)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const SessionCodec& sessions = codec();

    // Nothing unsigned gets in (forging the MAC is out of reach).
    check(!sessions.decode(input, kNow));

    // Signed text reaches the stamp and payload readers; whatever they accept is an object.
    if (auto values = sessions.decode(signed_with_key(input), kNow)) {
        check(values->is_object());
        check(input.find('.') != std::string_view::npos);
    }

    if (size < 4) return 0;
    const std::size_t at = static_cast<std::size_t>(data[0]) << 8 | data[1];
    const unsigned char mask = data[2];
    const std::string text = halvorn::util::sanitize_utf8(input.substr(3));

    // A session as the application fills it.
    Session session;
    session.set("halvorn_csrf_token", text);
    session.set("halvorn_authenticated", (mask & 1) != 0);
    session.set("count", static_cast<std::int64_t>(at) - 32768);
    std::size_t middle = text.size() / 2;  // on a character boundary
    while (middle > 0 && (static_cast<unsigned char>(text[middle]) & 0xc0) == 0x80) --middle;
    session.flash("error", text.substr(0, middle));
    session.flash("success", text.substr(middle));
    session.set_permanent((mask & 2) != 0);
    const std::int64_t issued = kNow - static_cast<std::int64_t>(at);

    const std::string cookie = sessions.encode(session.values(), issued);
    const auto lifetime = sessions.settings().lifetime.count();
    auto read_back = sessions.decode(cookie, issued);
    check(read_back.has_value() && *read_back == session.values());
    check(sessions.decode(cookie, issued + lifetime) == session.values());
    check(!sessions.decode(cookie, issued + lifetime + 1));
    check(!sessions.decode(cookie, issued - 3600));
    check_refused_changes(cookie, session.values(), issued, mask, at);

    // Raw bytes in a value (not valid UTF-8) still make a cookie that reads back as an object.
    const std::string raw_cookie = sessions.encode(Session::Json{{"raw", std::string(input)}}, issued);
    auto raw_back = sessions.decode(raw_cookie, issued);
    check(raw_back.has_value() && raw_back->is_object() && raw_back->contains("raw"));
    return 0;
}
