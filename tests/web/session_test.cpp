/*
 * Checks that session values survive the trip through a signed cookie, and that altered, stale or
 * foreign cookies are refused. A Session holds a JSON object and notes whether it was modified;
 * SessionCodec turns that object into text of payload, time stamp and MAC joined by dots, and
 * decode gives the object back or nothing. Flash messages travel inside the same object, so they
 * share the cookie's size bound with the other values. The tests pass the current time in as an
 * argument, which lets them step to the edge of the lifetime without waiting.
 */
#include "web/session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/crypto.hpp"

namespace halvorn::web {
namespace {

using Json = Session::Json;

constexpr std::int64_t kIssued = 1'700'000'000;
// Has to equal the default lifetime in SessionSettings: the tests expect a cookie to be accepted
// at exactly this age and refused one second later.
constexpr std::int64_t kLifetime = 12 * 60 * 60;

// The token mixes a quote with a three-byte character to exercise escaping. One flash is already
// queued, so a session built from these values pops "Saved." ahead of anything added later.
const Json kValues = {{"halvorn_csrf_token", "tok-\"en\xe2\x98\x83"},
                      {"halvorn_authenticated", true},
                      {"_flashes", Json::array({Json::array({"success", "Saved."})})}};

// Builds a fresh codec at each call, so encoding and decoding share nothing but the key and the
// default settings.
SessionCodec codec(std::string key = "signing-key") {
    return SessionCodec(std::move(key), SessionSettings{});
}

TEST(SessionCodec, ReadsBackWhatItWroteWithinTheLifetime) {
    const std::string cookie = codec().encode(kValues, kIssued);
    EXPECT_EQ(codec().decode(cookie, kIssued), kValues);
    // The lifetime is inclusive: an age of exactly 43,200 seconds still passes.
    EXPECT_EQ(codec().decode(cookie, kIssued + kLifetime), kValues);
    EXPECT_EQ(codec().decode(codec().encode(Json::object(), kIssued), kIssued), Json::object());
}

// Swaps one character for another of the cookie alphabet.
std::string changed_at(std::string cookie, std::size_t at) {
    // The result differs from the input whatever stood there: an 'A' becomes 'B', anything else
    // becomes 'A'.
    cookie[at] = cookie[at] == 'A' ? 'B' : 'A';
    return cookie;
}

TEST(SessionCodec, RefusesEveryAlteredMalformedOrForeignCookie) {
    const std::string cookie = codec().encode(kValues, kIssued);
    // The first dot ends the payload and the last one ends the stamp; the cases below cut and
    // alter the cookie at these two places.
    const std::size_t first_dot = cookie.find('.');
    const std::size_t last_dot = cookie.rfind('.');
    ASSERT_NE(first_dot, last_dot);

    // A payload that is signed but not a JSON object.
    const std::string list_payload = util::base64url_encode("[1,2]") + "." + std::to_string(kIssued);
    // The MAC covers payload and stamp together, dot included, and uses the default key of
    // codec(), so the signature holds and the refusal has to come from the payload being a list.
    const std::string signed_list =
        list_payload + "." + util::base64url_encode(util::hmac_sha256("signing-key", list_payload));

    // The second case replaces the stamp's last digit, turning 1700000000 into 1700000001 under a
    // MAC made for the former. The MAC is altered five characters from its end because the last
    // character of unpadded base64 can hold unused bits, where a change might decode to the same
    // bytes.
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"PayloadChanged", changed_at(cookie, 2)},
        {"StampMovedBySecond", std::string(cookie).replace(last_dot - 1, 1, "1")},
        {"MacChanged", changed_at(cookie, cookie.size() - 5)},
        {"TruncatedMac", cookie.substr(0, cookie.size() - 1)},
        {"MacMissing", cookie.substr(0, last_dot)},
        {"OnlyThePayload", cookie.substr(0, first_dot)},
        {"ExtraByte", cookie + "A"},
        {"Empty", ""},
        {"NotBase64", "!!.1700000000.!!"},
        {"SignedButNotAnObject", signed_list},
    };
    for (const auto& [name, value] : cases) {
        EXPECT_FALSE(codec().decode(value, kIssued).has_value()) << name;
    }
    EXPECT_FALSE(codec("another-key").decode(cookie, kIssued).has_value());
}

TEST(SessionCodec, RefusesCookiesIssuedTooLongAgoOrInTheFuture) {
    const std::string cookie = codec().encode(kValues, kIssued);
    EXPECT_FALSE(codec().decode(cookie, kIssued + kLifetime + 1).has_value());
    EXPECT_FALSE(codec().decode(cookie, kIssued + 30 * 24 * 3600).has_value());
    EXPECT_FALSE(codec().decode(cookie, kIssued - 3600).has_value());

    SessionSettings short_lived;
    short_lived.lifetime = std::chrono::seconds(10);
    // Same key, shorter lifetime: the age limit is that of the codec that reads, not of the one
    // that wrote the cookie.
    const SessionCodec brief("signing-key", short_lived);
    EXPECT_TRUE(brief.decode(cookie, kIssued + 10).has_value());
    EXPECT_FALSE(brief.decode(cookie, kIssued + 11).has_value());
}

TEST(SessionCodec, ValuesThatAreNotUtf8StillMakeACookie) {
    // A flash quoting a file name in another encoding must not make the session unwritable.
    Session session(kValues);
    session.flash("error", "Could not read caf\xe9.m3u");
    const std::string cookie = codec().encode(session.values(), kIssued);
    auto values = codec().decode(cookie, kIssued);
    ASSERT_TRUE(values.has_value());
    Session read_back(*values);
    auto flashes = read_back.pop_flashes();
    ASSERT_EQ(flashes.size(), 2u);
    // The lone byte E9 is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. Index 1,
    // because the flash from kValues is first.
    EXPECT_EQ(flashes[1].second, "Could not read caf\xef\xbf\xbd.m3u");
    EXPECT_EQ(read_back.get_string("halvorn_csrf_token"), kValues["halvorn_csrf_token"].get<std::string>());
}

TEST(Session, FlashesPopInOrderAndOnlyOnce) {
    Session session;
    EXPECT_TRUE(session.pop_flashes().empty());
    EXPECT_FALSE(session.modified());  // reading nothing changes nothing

    session.flash("success", "Saved.");
    session.flash("error", "Guide build failed: boom");
    session.flash("warning", "Check the guide.");
    session.set("other", 1);
    EXPECT_TRUE(session.modified());

    Session reopened(session.values());  // as the next request reads it from the cookie
    EXPECT_EQ(
        reopened.pop_flashes(),
        (std::vector<std::pair<std::string, std::string>>{
            {"success", "Saved."}, {"error", "Guide build failed: boom"}, {"warning", "Check the guide."}}));
    // Popping counts as a change, since the cookie must be written again or the same messages
    // would show on the next page.
    EXPECT_TRUE(reopened.modified());
    EXPECT_TRUE(reopened.pop_flashes().empty());
    // The flash key is gone altogether, not left behind as an empty list.
    EXPECT_EQ(reopened.values(), (Json{{"other", 1}}));
}

TEST(Session, ClearPermanentAndStringAccess) {
    Session session(Json{{"n", 5}, {"s", "text"}});
    EXPECT_EQ(session.get_string("s"), "text");
    EXPECT_EQ(session.get_string("n"), "");  // not a string
    EXPECT_TRUE(session.get("missing").is_null());
    EXPECT_FALSE(session.permanent());
    session.set_permanent(true);
    EXPECT_TRUE(session.permanent());
    session.set_permanent(false);
    EXPECT_FALSE(session.permanent());
    // Turning the flag off removes its key instead of storing false.
    EXPECT_FALSE(session.contains("_permanent"));

    session.clear();
    EXPECT_TRUE(session.empty());
    EXPECT_TRUE(session.modified());
    Session untouched(Json::object());
    untouched.clear();
    // Clearing a session that is already empty changes nothing, so it is not marked modified.
    EXPECT_FALSE(untouched.modified());
}

// The cookie a browser would store for these values.
std::string cookie_for(const Session& session) {
    // The name and the equals sign count towards the bound too, not just the value.
    return SessionSettings{}.cookie_name + "=" + codec().encode(session.values(), kIssued);
}

TEST(SessionFlash, LongMessagesAreCutSoTheCookieStaysUnderTheBound) {
    const std::string cut_mark(kCutMark);
    auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    const struct {
        const char* name;
        std::string message;
        bool valid_utf8;
    } cases[] = {
        {"Ascii", "No channels found in group \"" + std::string(50'000, 'a') + "\".", true},
        {"TwoByteLetters", repeated("\xc3\xa9", 20'000), true},  // each escapes to six characters
        {"Emoji", repeated("\xf0\x9f\x98\x80", 10'000), true},   // twelve characters each
        {"ControlCharacters", std::string(10'000, '\x01'), true},
        {"InvalidBytes", std::string(10'000, '\xff'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(kValues);
        session.set("halvorn_runtime_id", std::string(32, 'r'));
        session.flash("error", c.message);
        EXPECT_LE(cookie_for(session).size(), kMaxSessionCookieBytes);

        // The message queued before gave way; the new one is cut to fit, not emptied.
        auto flashes =
            Session(*codec().decode(codec().encode(session.values(), kIssued), kIssued)).pop_flashes();
        ASSERT_EQ(flashes.size(), 1u);
        const std::string& cut = flashes[0].second;
        ASSERT_TRUE(cut.ends_with(cut_mark));
        const std::string kept = cut.substr(0, cut.size() - cut_mark.size());
        // Even the costliest text keeps a useful part: 400 control characters escape to 2,400
        // characters of JSON, about 3,200 in base64.
        EXPECT_GT(kept.size(), 400u);
        // A character cut in half would have come back as U+FFFD and broken the prefix. Invalid
        // bytes are replaced that way throughout, so their case cannot be compared.
        if (c.valid_utf8) {
            EXPECT_TRUE(c.message.starts_with(kept));  // and only between characters
        }
    }
}

TEST(SessionFlash, MessagesThatFitAreKeptWholeAndAFullQueueGivesWayOldestFirst) {
    Session session(kValues);
    session.flash("success", "Saved again.");
    session.flash("warning", std::string(2'000, 'w'));
    EXPECT_EQ(session.pop_flashes(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"success", "Saved."}, {"success", "Saved again."}, {"warning", std::string(2'000, 'w')}}));

    // Long messages queued without a page in between: the newest one stays whole, older ones go.
    for (int i = 0; i < 10; ++i) session.flash("error", std::to_string(i) + std::string(1'500, 'x'));
    EXPECT_LE(cookie_for(session).size(), kMaxSessionCookieBytes);
    // Two of these messages hold 3,002 characters, over 4,000 in base64, so each new one pushes
    // out the one before.
    EXPECT_EQ(session.pop_flashes(),
              (std::vector<std::pair<std::string, std::string>>{{"error", "9" + std::string(1'500, 'x')}}));
}

TEST(FindCookie, PicksTheNamedCookieFromTheHeader) {
    const struct {
        const char* header;
        const char* name;
        // An empty value and no value differ: "name=" gives an empty string, while a bare name
        // without the equals sign gives nullopt. Names must match whole, and the first of two
        // equal names wins.
        std::optional<std::string> value;
    } cases[] = {
        {"halvorn_session=abc", "halvorn_session", "abc"},
        {"a=1; halvorn_session=x.y.z; b=2", "halvorn_session", "x.y.z"},
        {"a=1;halvorn_session=v", "halvorn_session", "v"},
        {"halvorn_session=\"quoted\"", "halvorn_session", "quoted"},
        {"halvorn_session=", "halvorn_session", ""},
        {"first=1; first=2", "first", "1"},
        {"xhalvorn_session=1; halvorn_sessionx=2", "halvorn_session", std::nullopt},
        {"halvorn_session", "halvorn_session", std::nullopt},
        {"", "halvorn_session", std::nullopt},
    };
    for (const auto& [header, name, value] : cases) {
        EXPECT_EQ(find_cookie(header, name), value) << header;
    }
}

}  // namespace
}  // namespace halvorn::web
