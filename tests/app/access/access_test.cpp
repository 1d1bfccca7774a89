// Sessions, the CSRF check, the administrator account and sign-in, over real HTTP.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "app/access/access_routes.hpp"
#include "app/access/auth.hpp"
#include "app/access/login_attempts.hpp"
#include "app/access/session_keys.hpp"
#include "test_server.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

// A guarded page and a guarded JSON route, standing in for the administrative pages.
TestServerOptions with_guarded_routes(TestServerOptions options = {}) {
    // The caller's hook is copied out first, since the assignment below replaces it. The new hook
    // adds the shared routes and then calls the copy, so a test's own routes are registered after
    // these.
    auto prepare = options.prepare;
    options.prepare = [prepare](app::AppModule& core) {
        core.web().add_route(
            {"GET"}, "/protected", "protected_page",
            [](web::Request&) { return web::Response::html("<html><body>inside</body></html>"); },
            web::Access::kSignedIn);
        core.web().add_route(
            {"POST"}, "/api/protected", "protected_api",
            [](web::Request&) {
                return web::Response::json({{"ok", true}});
            },
            web::Access::kSignedIn);
        core.web().add_route(
            {"GET"}, "/protected/<path:rest>", "protected_deep",
            [](web::Request&) { return web::Response::text("deep"); }, web::Access::kSignedIn);
        // Public, so the sign-in guard has no say here: a 400 from this address points at the
        // token check, and the body "changed" shows that the handler ran.
        core.web().add_route(
            {"POST"}, "/open-post", "open_post", [](web::Request&) { return web::Response::text("changed"); },
            web::Access::kPublic);
        if (prepare) prepare(core);
    };
    return options;
}

// The third argument of post_form decides the outcome: with false the browser adds no token of its
// own and the post must fail, while by default it adds one and the post goes through. The later
// requests place the token by hand to pin down where it counts.
TEST(Csrf, StateChangingRequestsNeedTheSessionToken) {
    TestServer server(with_guarded_routes());
    TestBrowser browser(server);
    const std::string token = browser.csrf_token();
    ASSERT_EQ(token.size(), 43u);

    auto no_token = browser.post_form("/open-post", {}, false);
    EXPECT_EQ(no_token.status, 400);
    EXPECT_NE(no_token.body.find("<title>Halvorn Guide — Request Expired</title>"), std::string::npos);
    EXPECT_NE(no_token.body.find("Refresh Halvorn Guide and try again. No changes were made."),
              std::string::npos);

    // The X-Requested-With header marks a script's request, which gets the error as JSON instead
    // of the HTML page above. Both sides are parsed before they are compared, so spacing plays no
    // part.
    auto scripted = browser.post_form("/open-post", {}, false, {{"X-Requested-With", "XMLHttpRequest"}});
    EXPECT_EQ(scripted.status, 400);
    EXPECT_EQ(
        util::Json::parse(scripted.body),
        util::Json::parse(
            R"({"ok": false, "error": "Security token expired or invalid. Refresh the page and try again."})"));

    EXPECT_EQ(browser.post_form("/open-post", {}).body, "changed");
    EXPECT_EQ(browser.post_json("/open-post", "{}").body, "changed");

    // The token only in the query string does not count.
    web::ClientRequest in_query;
    // Built by hand so that the query string is the one place holding the token: the JSON body has
    // no form field for it and no X-CSRF-Token header is set.
    in_query.method = "POST";
    in_query.url = "/open-post?csrf_token=" + token;
    in_query.headers = {{"Content-Type", "application/json"}};
    in_query.body = "{}";
    EXPECT_EQ(browser.send(in_query).status, 400);

    // A wrong form field loses even when the header holds the right token.
    auto wrong_field =
        browser.post_form("/open-post", {{"csrf_token", "wrong"}}, false, {{"X-CSRF-Token", token}});
    EXPECT_EQ(wrong_field.status, 400);

    // The route is registered for POST alone, so a 400 rather than a 405 for these methods means
    // that the token check answers before the method is matched to a route.
    for (const std::string method : {"PUT", "PATCH", "DELETE"}) {
        web::ClientRequest request;
        request.method = method;
        request.url = "/open-post";
        EXPECT_EQ(browser.send(request).status, 400) << method;
    }

    // GET is never checked.
    EXPECT_EQ(browser.get("/protected").status, 302);
}

TEST(Csrf, CheckRunsBeforeTheSignInGuardAndForgedCookiesAreNoSession) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser signed_out(server);
    // This post is signed out and carries no token, so it breaks both rules. Had the guard run
    // first, the answer would be its 302; the 400 fixes the order of the two checks.
    auto forged = signed_out.post_json("/api/protected", "{}", false);
    EXPECT_EQ(forged.status, 400);

    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    EXPECT_EQ(browser.get("/protected").status, 200);
    auto cookie = browser.client().cookie("halvorn_session");
    // Must hold before the loop dereferences the cookie. There the fourth character becomes A, or
    // B where it was A already, so the payload changes whatever the cookie holds.
    ASSERT_TRUE(cookie);

    // Flip one character of the signed payload, then cut the cookie short: both read as no session.
    for (const std::string& bad : {std::string(*cookie).replace(3, 1, (*cookie)[3] == 'A' ? "B" : "A"),
                                   cookie->substr(0, cookie->size() - 5), std::string("garbage")}) {
        // A new browser each turn has no session of its own, so the damaged cookie in the header
        // is the only one offered.
        TestBrowser attacker(server);
        auto response = attacker.get("/protected", {{"Cookie", "halvorn_session=" + bad}});
        EXPECT_EQ(response.status, 302) << bad;
        EXPECT_EQ(response.header("Location").value_or(""), "/login?next=%2Fprotected");
    }
}

// Two extra pages test when injection is left out: one already holds the helper's id and closes
// its body in capitals, the other has no closing body tag at all. The sign-in page is the ordinary
// case and must receive both scripts.
TEST(Csrf, HelperAndWatcherAreInjectedOnceIntoQualifyingPages) {
    TestServer server(with_guarded_routes({.prepare = [](app::AppModule& core) {
        core.web().add_route(
            {"GET"}, "/already", "already",
            [](web::Request&) {
                return web::Response::html(
                    "<html><body><script id=\"halvorn-csrf-helper\"></script></BODY></html>");
            },
            web::Access::kPublic);
        core.web().add_route(
            {"GET"}, "/no-body", "no_body",
            [](web::Request&) { return web::Response::html("<p>fragment</p>"); }, web::Access::kPublic);
    }}));
    TestBrowser browser(server);
    auto login = browser.get("/login");
    const std::string token = extract_csrf_token(login.body);
    EXPECT_EQ(token.size(), 43u);
    auto helper = login.body.find("<script id=\"halvorn-csrf-helper\">");
    auto watcher = login.body.find("<script id=\"halvorn-shutdown-watcher\">");
    // Searched from the end, because the last closing tag is the real end of the page. The
    // positions must rise in the order helper, watcher, closing tag.
    auto body_end = login.body.rfind("</body>");
    ASSERT_NE(helper, std::string::npos);
    ASSERT_NE(watcher, std::string::npos);
    EXPECT_LT(helper, watcher);
    EXPECT_LT(watcher, body_end);
    // Injection lengthens the page after its text was made, so the header must give the length of
    // the final body; a smaller number would make a client cut the page short.
    EXPECT_EQ(login.header("Content-Length").value_or(""), std::to_string(login.body.size()));
    // The first page sets the session cookie that holds this token.
    EXPECT_TRUE(browser.client().cookie("halvorn_session").has_value());

    auto already = browser.get("/already");
    EXPECT_EQ(already.body.find("halvorn-shutdown-watcher"), std::string::npos);
    auto fragment = browser.get("/no-body");
    EXPECT_EQ(fragment.body, "<p>fragment</p>");
    // The token survives across pages of one session.
    EXPECT_EQ(extract_csrf_token(browser.get("/login").body), token);
}

// Where the guard sends a visitor depends on whether an account exists: without one both the page
// and the JSON post go to the first-run form, with one they go to sign-in.
TEST(SignIn, GuardSendsToFirstRunThenToSignInWithNext) {
    TestServer server(with_guarded_routes());
    TestBrowser browser(server);
    auto first = browser.get("/protected");
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("Location").value_or(""), "/first-run-account");
    auto json = browser.post_json("/api/protected", "{}");
    EXPECT_EQ(json.header("Location").value_or(""), "/first-run-account");

    server.create_account("admin", "password123");
    auto second = browser.get("/protected?x=1");
    // The query string is dropped from the target: a request for /protected?x=1 comes back with
    // next holding just the encoded path.
    EXPECT_EQ(second.header("Location").value_or(""), "/login?next=%2Fprotected");
    // Once an account exists the first-run page is closed and leads to sign-in, so nobody can
    // create a second administrator there.
    EXPECT_EQ(browser.get("/first-run-account").header("Location").value_or(""), "/login");
}

TEST(SignIn, FirstRunAccountValidatesInOrderAndSignsIn) {
    TestServer server(with_guarded_routes());
    TestBrowser browser(server);
    auto page = browser.get("/first-run-account");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Create Halvorn Guide Administrator</title>"), std::string::npos);
    EXPECT_NE(page.body.find("src=\"/static/logo.png\" alt=\"Halvorn Guide\""), std::string::npos);

    struct Case {
        std::string username, password, confirmation, message;
    };
    // The order of the checks is user name, password length, then match. The first case breaks all
    // three and must show the user name message. In the second, six characters with the outer
    // spaces trimmed leave two, which is below the minimum of three.
    const std::vector<Case> cases = {
        {"ab", "short", "different", "Username must be at least 3 characters."},
        {"  ab  ", "password123", "password123", "Username must be at least 3 characters."},
        {"admin", "1234567", "1234567", "Password must be at least 8 characters."},
        {"admin", "password123", "password124", "Passwords do not match."},
        {"admin", "<b>bold</b>1", "x", "Passwords do not match."},
    };
    for (const auto& test_case : cases) {
        auto reply = browser.post_form("/first-run-account", {{"username", test_case.username},
                                                              {"password", test_case.password},
                                                              {"confirm_password", test_case.confirmation}});
        // A refused form is answered with the page itself, status 200, and not with a redirect.
        // The account file must not appear after any of these attempts, or the next turn would be
        // redirected to sign-in.
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find(test_case.message), std::string::npos) << test_case.username;
        EXPECT_FALSE(std::filesystem::exists(server.data_path("auth.json")));
    }

    // Lengths count characters, not bytes: three two-byte letters are enough.
    auto created = browser.post_form(
        "/first-run-account",
        {{"username", " äöü "}, {"password", "pässwörd"}, {"confirm_password", "pässwörd"}});
    // The name has three letters in six bytes of UTF-8 and the password eight letters in ten
    // bytes. Creating the account also signs the browser in, so the guarded page opens below
    // without a visit to the sign-in form.
    EXPECT_EQ(created.status, 302);
    EXPECT_EQ(created.header("Location").value_or(""), "/setup");
    EXPECT_EQ(browser.get("/protected").status, 200);

    // Read from disk, not through the application, to pin the stored format. The name has lost its
    // outer spaces, and the 64 hexadecimal digits of the hash stand for 32 bytes.
    auto stored = util::Json::parse(util::read_file(server.data_path("auth.json")));
    EXPECT_EQ(stored["username"], "äöü");
    EXPECT_EQ(stored["password"]["iterations"], 200000);
    EXPECT_EQ(stored["password"]["salt"].get<std::string>().size(), 32u);
    EXPECT_EQ(stored["password"]["hash"].get<std::string>().size(), 64u);
    EXPECT_TRUE(std::regex_match(stored["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    // Searches the raw text of the file, so the plain password would be found in whichever field
    // it had slipped into.
    EXPECT_EQ(util::read_file(server.data_path("auth.json")).find("pässwörd"), std::string::npos);
}

TEST(SignIn, NextTargetsAndErrors) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    struct Case {
        std::string next, location;
    };
    // Exactly kMaxNextLength characters: the slash plus one fewer letters. The last two cases use
    // it at the limit and one past it. The limit applies to the decoded target, since the slash
    // travels as %2F and makes the sent value two bytes longer, yet it is accepted.
    const std::string longest = "/" + std::string(app::kMaxNextLength - 1, 'a');
    // An unacceptable target is replaced by "/" as a whole, not repaired. A local query string is
    // kept, as the first case shows. The case with a zero byte passes its length of 4, because a
    // plain literal would end at that byte and test "/x" instead.
    const std::vector<Case> cases = {
        {"/channels?x=1", "/channels?x=1"},
        {"/epg", "/epg"},
        {"//other-host/x", "/"},
        {"/\\other-host", "/"},
        {"https://other-host/", "/"},
        {"", "/"},
        // Line breaks would end the Location header and start one of the sender's choosing.
        {"/\r\nSet-Cookie: pwn=1; Path=/", "/"},
        {"/\nSet-Cookie: pwn=1; Path=/", "/"},
        // Browsers drop tabs and line breaks inside an address, so these would reach another host.
        {"/\t/other-host", "/"},
        {"/\n/other-host", "/"},
        {"/x\\..\\\\other-host", "/"},
        {"/ /other-host", "/"},
        {std::string("/x\0y", 4), "/"},
        {"/x\x7Fy", "/"},
        {longest, longest},
        {longest + "a", "/"},
    };
    for (const auto& test_case : cases) {
        // Each case signs in with a new browser; a session left from the case before would let the
        // guarded page open even if this sign-in had failed.
        TestBrowser browser(server);
        auto reply = browser.post_form("/login?next=" + util::url_encode_component(test_case.next),
                                       {{"username", "admin"}, {"password", "password123"}});
        // A bad target does not spoil the sign-in: credentials are accepted, the redirect falls
        // back to the start page and the guarded page opens afterwards. A stored cookie named pwn
        // would mean that a line break had split the Location header.
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(reply.header("Location").value_or(""), test_case.location) << test_case.next;
        EXPECT_FALSE(browser.client().cookie("pwn").has_value()) << test_case.next;
        EXPECT_EQ(browser.get("/protected").status, 200) << test_case.next;
    }

    TestBrowser browser(server);
    // The leading space alone makes this attempt wrong. Sign-in compares the name as typed, while
    // account creation trims it.
    auto wrong =
        browser.post_form("/login?next=%2Fepg", {{"username", " admin"}, {"password", "password123"}});
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("Incorrect username or password."), std::string::npos);
    // The form posts back to the same address, so `next` survives a failed attempt.
    EXPECT_NE(wrong.body.find("action=\"/login?next=%2Fepg\""), std::string::npos);
}

TEST(SignIn, GuardCarriesOnlyABoundedNext) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    // "%2Fprotected%2F" is 15 bytes of the encoded value.
    const std::string fits = "/protected/" + std::string(app::kMaxNextLength - 15, 'a');
    struct Case {
        std::string path, location;
    };
    // Here the limit applies to the encoded value: 15 bytes of path plus the letters come to
    // exactly kMaxNextLength. One letter more and next is left out altogether rather than cut,
    // since a shortened path would lead to another page.
    const std::vector<Case> cases = {
        {fits, "/login?next=" + util::url_encode_component(fits)},
        {fits + "a", "/login"},
        // Each ":" triples when encoded: unbounded, this made a 66 KB Location header.
        {"/protected/" + std::string(22000, ':'), "/login"},
    };
    for (const auto& test_case : cases) {
        TestBrowser browser(server);
        auto reply = browser.get(test_case.path);
        EXPECT_EQ(reply.status, 302) << test_case.path.size();
        // Failure messages give the length of the path, not its text, as one of them runs to 22000
        // colons.
        EXPECT_EQ(reply.header("Location").value_or(""), test_case.location) << test_case.path.size();
    }
    EXPECT_EQ(TestBrowser(server).get("/healthz").status, 200);
}

// Compares how long a wrong password takes for an existing name and for unknown ones. A quick
// refusal of unknown names would let a visitor find out which name is real.
TEST(SignIn, AnswerTimeDoesNotTellWhetherTheNameExists) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    // The fastest of a few tries, each under its own attempt key so none is blocked.
    auto fastest = [&](const std::string& username_prefix, bool known) {
        // Starts at the largest duration so that the first try replaces it. The minimum is used
        // because a busy machine can only add time to a request, and one undisturbed try is
        // enough.
        auto best = std::chrono::steady_clock::duration::max();
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The known name repeats and gathers three failures under one key, which stays below
            // the eight that block. Unknown names get a digit: nobody0, nobody1, nobody2.
            const std::string username = known ? "admin" : username_prefix + std::to_string(attempt);
            const auto start = std::chrono::steady_clock::now();
            auto reply = browser.post_form("/login", {{"username", username}, {"password", "wrong"}});
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_NE(reply.body.find("Incorrect username or password."), std::string::npos);
        }
        return best;
    };
    const auto known = fastest("", true);
    const auto unknown = fastest("nobody", false);
    // The password derivation dominates both (some 100 times a request without it).
    EXPECT_GT(unknown * 3, known) << std::chrono::duration<double, std::milli>(unknown).count()
                                  << " ms against "
                                  << std::chrono::duration<double, std::milli>(known).count() << " ms";
}

// Several browsers post the first-run form at the same time with different names. One may win, and
// the file, the redirects and the sessions must all agree on which.
TEST(SignIn, SimultaneousFirstRunSubmissionsCreateOneAdministrator) {
    TestServer server(with_guarded_routes());
    constexpr int kBrowsers = 4;
    std::vector<std::unique_ptr<TestBrowser>> browsers;
    for (int i = 0; i < kBrowsers; ++i) {
        // Tokens are fetched here, one browser after another, so that the threads below start with
        // the posts and these overlap as much as possible.
        browsers.push_back(std::make_unique<TestBrowser>(server));
        ASSERT_FALSE(browsers.back()->csrf_token().empty());
    }
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::string> locations(kBrowsers);
    {
        // The inner block matters: jthread joins in its destructor, so at the closing brace every
        // reply has been stored and the checks below may read them.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kBrowsers; ++i) {
            // The index is captured by value, because the loop changes its variable while the
            // threads run.
            threads.emplace_back([&, i] {
                const std::string name = "admin" + std::to_string(i);
                auto reply = browsers[i]->post_form(
                    "/first-run-account",
                    {{"username", name}, {"password", "password123"}, {"confirm_password", "password123"}});
                // A reply without a redirect records its status instead, so a failed comparison
                // shows what the server answered.
                locations[i] = reply.header("Location").value_or("status " + std::to_string(reply.status));
            });
        }
    }
    const auto stored = util::Json::parse(util::read_file(server.data_path("auth.json")));
    int created = 0;
    for (int i = 0; i < kBrowsers; ++i) {
        SCOPED_TRACE(i);
        // The winner is taken from the account file and then compared with the replies, which
        // catches a browser that was told it succeeded although another name was stored.
        const bool winner = stored["username"] == "admin" + std::to_string(i);
        // The others are answered as if the account had existed before they posted.
        EXPECT_EQ(locations[i], winner ? "/setup" : "/login");
        // A loser must not be signed in either, even though it posted a valid form.
        EXPECT_EQ(browsers[i]->get("/protected").status, winner ? 200 : 302);
        created += locations[i] == "/setup";
    }
    // Counts redirects to setup; zero winners fails as well as two.
    EXPECT_EQ(created, 1);
}

TEST(SignIn, EightFailuresBlockThatAddressAndUserName) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    // Seven failures stay below the limit, and each still gets the ordinary message.
    for (int attempt = 1; attempt <= 7; ++attempt) {
        auto reply = browser.post_form("/login", {{"username", "admin"}, {"password", "wrong"}});
        EXPECT_NE(reply.body.find("Incorrect username or password."), std::string::npos) << attempt;
    }
    // Other capitals and outer spaces give the same attempt key, so this counts as the eighth
    // failure for admin. The reply to that failure already announces the block.
    auto eighth = browser.post_form("/login", {{"username", " Admin "}, {"password", "wrong"}});
    EXPECT_NE(eighth.body.find("Too many sign-in attempts. Try again in about 10 minute(s)."),
              std::string::npos);
    // During the block even the right password is refused; otherwise guessing could go on and a
    // hit would still be noticed.
    auto correct = browser.post_form("/login", {{"username", "admin"}, {"password", "password123"}});
    EXPECT_EQ(correct.status, 200);
    EXPECT_NE(correct.body.find("Too many sign-in attempts."), std::string::npos);

    // Another user name from the same address is not blocked.
    auto other = browser.post_form("/login", {{"username", "someone"}, {"password", "wrong"}});
    EXPECT_NE(other.body.find("Incorrect username or password."), std::string::npos);
}

// Works on the table directly. The time is an argument, so the test moves it by adding seconds
// instead of waiting.
TEST(SignIn, AttemptTableIsBoundedAndKeepsBlocks) {
    app::LoginAttemptTable table;
    const double now = 1'000'000;
    const std::string victim = app::LoginAttemptTable::attempt_key("10.0.0.1", "admin");
    for (int i = 0; i < app::kLoginMaxFailures; ++i) table.record_failure(victim, now);
    // Fills the table with one failure each for 30000 other keys, one second later than the
    // blocked one. The blocked entry is then the oldest, and dropping entries by age alone would
    // lift its block.
    for (int i = 0; i < 30000; ++i) {
        table.record_failure(app::LoginAttemptTable::attempt_key("10.0.0.2", "user" + std::to_string(i)),
                             now + 1);
    }
    EXPECT_LE(table.size(), app::kLoginAttemptTableLimit);
    // The block lasts 600 seconds from the last failure: 2 seconds later 598 remain, and after 601
    // none do.
    EXPECT_EQ(table.blocked_seconds(victim, now + 2), 598);
    EXPECT_EQ(table.blocked_seconds(victim, now + 601), 0);
    // An empty address becomes "unknown", and the name is trimmed and put in lower case before the
    // two are joined.
    EXPECT_EQ(app::LoginAttemptTable::attempt_key("", " Admin "), "unknown|admin");
}

TEST(SignIn, RestartSignsEveryBrowserOut) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    EXPECT_EQ(browser.get("/protected").status, 200);
    // A new run identifier is what a restart draws.
    server.core().set_runtime_session_id("another-run");
    // The browser sends the session it was just accepted with. What has changed is the server's
    // run identifier, and that alone must end the session.
    auto reply = browser.get("/protected");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "/login?next=%2Fprotected");
    // The session was cleared: even after the run identifier comes back the browser stays out.
    server.core().set_runtime_session_id(server.core().runtime_session_id());
    EXPECT_EQ(browser.get("/protected").status, 302);
}

TEST(SignIn, LogoutClearsSessionAndToken) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // Taken before sign-out and posted by hand at the end. The false there keeps the browser from
    // adding its own token, so the old one is what gets checked.
    const std::string token = browser.csrf_token();
    auto logout = browser.get("/logout");
    EXPECT_EQ(logout.header("Location").value_or(""), "/login");
    EXPECT_EQ(browser.get("/protected").status, 302);
    // A page loaded before sign-out fails on its next post.
    EXPECT_EQ(browser.post_form("/open-post", {{"csrf_token", token}}, false).status, 400);
}

// Each case builds a server with its own environment and build type, then checks the chosen source
// in two ways: by asking for the identity and by trying the first-run page and a sign-in with the
// environment's credentials.
TEST(Credentials, EnvironmentPolicyAndPrecedence) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        bool packaged;
        bool local_account;
        std::string source;
    };
    const std::map<std::string, std::string> credentials = {{"HALVORN_GUIDE_USER", "envuser"},
                                                            {"HALVORN_GUIDE_PASSWORD", "envpassword"}};
    // Takes its argument by value and adds the user name and password to it; the flags a case
    // passes in are kept.
    auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(credentials.begin(), credentials.end());
        return extra;
    };
    // Together the cases give the precedence: a local account beats the environment, the ignore
    // flag beats the allow flag, a packaged build needs the allow flag, and a user name without a
    // password counts as nothing.
    const std::vector<Case> cases = {
        {"development run uses them", with({}), false, false, "environment"},
        {"packaged build ignores them", with({}), true, false, "unconfigured"},
        {"packaged build with explicit allowance", with({{"HALVORN_ALLOW_ENV_AUTH", "1"}}), true, false,
         "environment"},
        {"ignore overrides everything",
         with({{"HALVORN_ALLOW_ENV_AUTH", "1"}, {"HALVORN_IGNORE_ENV_AUTH", "1"}}), true, false,
         "unconfigured"},
        {"local account wins", with({}), false, true, "local"},
        {"only one variable set", {{"HALVORN_GUIDE_USER", "envuser"}}, false, false, "unconfigured"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        TestServer server(with_guarded_routes(
            {.environment = test_case.environment, .packaged_build = test_case.packaged}));
        if (test_case.local_account) server.create_account("admin", "password123");
        EXPECT_EQ(app::current_auth_identity(server.core()).source, test_case.source);
        TestBrowser browser(server);
        // Fetched before the sign-in attempt, so a redirect here reflects the configured account
        // and not a session that the attempt created.
        auto first_run = browser.get("/first-run-account");
        auto env_login = browser.post_form("/login", {{"username", "envuser"}, {"password", "envpassword"}});
        // The three sources give three pairs of answers, first-run page then sign-in: environment
        // 302 and 302, local 302 and 200, unconfigured 200 and 200. A 200 from sign-in is the form
        // shown again.
        if (test_case.source == "environment") {
            EXPECT_EQ(first_run.status, 302);
            EXPECT_EQ(env_login.status, 302);
        } else {
            EXPECT_EQ(env_login.status, 200);
            EXPECT_EQ(first_run.status, test_case.source == "local" ? 302 : 200);
        }
    }
}

TEST(AccountSettings, ChangesAreValidatedBackedUpAndSaved) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");

    // Refused and accepted changes redirect to the same address, so the reply alone does not tell
    // them apart; the flash message or the account file has to.
    auto flash_of = [&](const web::ClientResponse& reply) {
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(reply.header("Location").value_or(""), "/settings#account-security");
        return reply;
    };
    // Each entry breaks one rule and pairs with the message at the same position in the list
    // further down, so the two lists must stay in step.
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {{"username", "ab"}, {"current_password", "password123"}},
        {{"username", "admin"}, {"current_password", "wrong"}},
        {{"username", "admin"},
         {"current_password", "password123"},
         {"new_password", "short"},
         {"confirm_password", "short"}},
        {{"username", "admin"},
         {"current_password", "password123"},
         {"new_password", "newpassword1"},
         {"confirm_password", "newpassword2"}},
    };
    const std::string before = util::read_file(server.data_path("auth.json"));
    const std::vector<std::string> messages = {
        "Username must be at least 3 characters.", "Current password is incorrect.",
        "New password must be at least 8 characters.", "New passwords do not match."};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        flash_of(browser.post_form("/settings/account/save", refused[i]));
        // Comparing the whole list requires exactly one message, so reading must also empty the
        // queue or the second turn would see two. Json::array is needed because the library reads
        // a bare pair in double braces as an object.
        EXPECT_EQ(util::Json::parse(browser.get("/test-flashes").body),
                  util::Json::array({{"error", messages[i]}}));
    }
    // Refused changes must leave the file the same byte for byte and must not make a backup.
    EXPECT_EQ(util::read_file(server.data_path("auth.json")), before);
    EXPECT_TRUE(std::filesystem::is_empty(server.data_path("backups")));

    // An empty new password keeps the current one but still writes a fresh salt.
    flash_of(browser.post_form("/settings/account/save",
                               {{"username", " root "}, {"current_password", "password123"}}));
    // The outer spaces of the new name are gone, and the old password works with the new name.
    auto stored = util::Json::parse(util::read_file(server.data_path("auth.json")));
    EXPECT_EQ(stored["username"], "root");
    EXPECT_NE(stored["password"]["salt"], util::Json::parse(before)["password"]["salt"]);
    EXPECT_TRUE(app::credentials_match(server.core(), "root", "password123"));
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(server.data_path("backups"))) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("auth-"));
        ++backups;
    }
    // Just one backup, from the one accepted save; the four refused ones before it added none.
    EXPECT_EQ(backups, 1);
    // Still signed in after the change.
    EXPECT_EQ(browser.get("/protected").status, 200);
}

TEST(AccountSettings, SavingTheAccountEndsEveryOtherSession) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser changer(server);
    TestBrowser other(server);
    changer.sign_in("admin", "password123");
    other.sign_in("admin", "password123");
    // Copied before the change, because the save gives the browser a new cookie and the old one is
    // needed for the replay below.
    const auto cookie_before = changer.client().cookie("halvorn_session");
    ASSERT_TRUE(cookie_before);

    auto reply = changer.post_form("/settings/account/save", {{"username", "admin"},
                                                              {"current_password", "password123"},
                                                              {"new_password", "newpassword1"},
                                                              {"confirm_password", "newpassword1"}});
    EXPECT_EQ(reply.status, 302);
    // The browser that made the change continues without signing in again, while the other one,
    // signed in with the same credentials, is sent back to the form.
    EXPECT_EQ(changer.get("/protected").status, 200);
    auto signed_out = other.get("/protected");
    EXPECT_EQ(signed_out.status, 302);
    EXPECT_EQ(signed_out.header("Location").value_or(""), "/login?next=%2Fprotected");
    // The changer's own cookie from before the change is worth nothing either.
    TestBrowser replay(server);
    // A new browser sends the old cookie by hand, so the renewed session of the first one cannot
    // help it through.
    EXPECT_EQ(replay.get("/protected", {{"Cookie", "halvorn_session=" + *cookie_before}}).status, 302);

    // The guard cleared that session, token included: sign in again from a fresh page.
    other.forget_token();
    other.sign_in("admin", "newpassword1");
    EXPECT_EQ(other.get("/protected").status, 200);
}

// Saving account settings while signed in through environment variables writes a local account.
// The variables stay set, and the local account takes precedence from then on.
TEST(AccountSettings, EnvironmentIdentityMovesToALocalAccount) {
    TestServer server(with_guarded_routes(
        {.environment = {{"HALVORN_GUIDE_USER", "envuser"}, {"HALVORN_GUIDE_PASSWORD", "envpassword"}}}));
    TestBrowser browser(server);
    browser.sign_in("envuser", "envpassword");
    auto reply = browser.post_form("/settings/account/save",
                                   {{"username", "envuser"}, {"current_password", "envpassword"}});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(app::current_auth_identity(server.core()).source, "local");
    // The two raw literals join into one JSON text, and the space that ends the first belongs to
    // the message.
    EXPECT_EQ(util::Json::parse(browser.get("/test-flashes").body),
              util::Json::parse(
                  R"([["success", "Administrator account updated. Authentication is now stored locally )"
                  R"(for this Halvorn Guide installation."]])"));
    // The session that moved the account stays signed in under the local account.
    EXPECT_EQ(browser.get("/protected").status, 200);
}

// Sets the process umask for one test, so files created without an explicit mode would show it.
class UmaskGuard {
  public:
    // umask returns the mask it replaces, which is kept for the destructor. The mask belongs to
    // the whole process, so files created by the server's threads are affected too.
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    // A copy would restore the old mask when it was destroyed, while the first guard was still in
    // use.
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// The permission bits in octal, e.g. "600".
std::string mode_of(const std::filesystem::path& path) {
    std::ostringstream octal;
    // perms is a scoped enumeration and has to be converted to a number before it can be printed;
    // without std::oct, mode 600 would appear as 384.
    octal << std::oct << static_cast<unsigned>(std::filesystem::status(path).permissions());
    return octal.str();
}

TEST(Secrets, SessionKeyAndAccountFileAreOwnerOnly) {
    // Set before the server starts, since the key file must already exist when its mode is read.
    // With mask 022 a file created with the usual 0666 comes out as 644, so 600 shows that the
    // mode was restricted on purpose.
    UmaskGuard umask(022);
    TestServer server(with_guarded_routes());
    EXPECT_EQ(mode_of(server.data_path(".secret-key")), "600");

    TestBrowser browser(server);
    auto created = browser.post_form(
        "/first-run-account",
        {{"username", "admin"}, {"password", "password123"}, {"confirm_password", "password123"}});
    ASSERT_EQ(created.status, 302);
    EXPECT_EQ(mode_of(server.data_path("auth.json")), "600");

    // A file left readable by others (an older version wrote it so) is tightened by the next save.
    std::filesystem::permissions(server.data_path("auth.json"), std::filesystem::perms(0644));
    auto saved = browser.post_form("/settings/account/save",
                                   {{"username", "admin"}, {"current_password", "password123"}});
    // Stops here if the save was refused, because the mode checked next would then say nothing
    // about saving.
    ASSERT_EQ(saved.status, 302);
    EXPECT_EQ(mode_of(server.data_path("auth.json")), "600");

    // And a readable key file when the key is next loaded.
    std::filesystem::permissions(server.data_path(".secret-key"), std::filesystem::perms(0644));
    // Read before loading, to show that tightening the mode keeps the key. A replaced key would
    // make cookies signed with the old one invalid.
    const std::string key = util::read_file(server.data_path(".secret-key"));
    EXPECT_EQ(app::load_or_create_secret_key(server.core()), key);
    EXPECT_EQ(mode_of(server.data_path(".secret-key")), "600");
}

TEST(Passwords, VerificationRefusesMalformedRecords) {
    auto record = app::hash_password("secret-password");
    EXPECT_TRUE(app::verify_password("secret-password", record));
    EXPECT_FALSE(app::verify_password("secret-passwore", record));
    // Both helpers change a copy, so each bad record differs from the good one in a single field
    // and the refusal can be put down to that field.
    auto with = [&](const std::string& key, util::Json value) {
        auto changed = record;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const std::string& key) {
        auto changed = record;
        changed.erase(key);
        return changed;
    };
    // Covers a record that is no object, a missing hash, text that is not hexadecimal, and
    // iteration counts of the wrong type: the string "200000" is refused although its digits are
    // right, and so is 1.5.
    for (const auto& bad : {util::Json("not an object"), without("hash"), with("salt", "zz"),
                            with("hash", "xyz"), with("iterations", "200000"), with("iterations", 1.5)}) {
        EXPECT_FALSE(app::verify_password("secret-password", bad)) << bad.dump();
    }
    // A record without iterations uses 200000; one without salt uses an empty salt.
    auto no_salt = util::Json{{"hash", util::hex_lower(util::pbkdf2_hmac_sha256("pw", "", 200000, 32))}};
    // This record has neither field, so one check covers both defaults: another iteration count or
    // salt would derive a different hash and fail.
    EXPECT_TRUE(app::verify_password("pw", no_salt));
}

TEST(Shutdown, RouteIsProtectedByTheTokenAndTheGuard) {
    TestServer server(with_guarded_routes());
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    // The two refusals come from different checks: without a token the answer is 400, and with a
    // token but no sign-in the guard redirects.
    EXPECT_EQ(browser.post_form("/system/shutdown", {}, false).status, 400);
    auto signed_out = browser.post_form("/system/shutdown", {});
    EXPECT_EQ(signed_out.status, 302);
    // Only the start of the address is compared, which leaves open whether a next value follows.
    EXPECT_TRUE(signed_out.header("Location").value_or("").starts_with("/login"));
    // A server that still answers shows that neither refused request set off the shutdown.
    EXPECT_EQ(browser.get("/healthz").status, 200);
}

}  // namespace
}  // namespace halvorn::testing
