// The HTTP client's requests, redirects, cookie jar, streamed bodies, time-outs and extra trusted CA
// bundle, against real loopback servers (plain and TLS with a CA made by openssl for the test).

#include "web/http_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "test_common.hpp"
#ifndef _WIN32
#include "fake_https_server.hpp"
#endif

namespace halvorn::web {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::ScopedEnv;

// Accepts "timeout" and "timed out" in upper or lower case, so the check does not depend on one
// exact wording of the error.
bool names_a_timeout(const std::string& error) {
    const std::string lower = testing::lower_ascii(error);
    return lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos;
}

TEST(HttpClientRequests, SendTheMethodHeadersAndBodyAndReadTheReply) {
    FakeHttpServer server;
    server.serve("/items", {201, "made", {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}});
    struct Case {
        std::string method;
        std::string body;
        std::string reply_body;  // HEAD gets none
    };
    const std::vector<Case> cases = {
        {"GET", "", "made"},        {"POST", "{\"name\":\"News\"}", "made"},
        {"PUT", "a=1&b=2", "made"}, {"DELETE", "", "made"},
        {"HEAD", "", ""},
    };
    // One client sends the five requests in turn, so a method, body or header left over from the
    // one before would show in the next. The token differs per method, which makes a stale header
    // visible.
    HttpClient client;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method);
        ClientRequest request;
        request.method = c.method;
        request.url = server.url("/items");
        request.body = c.body;
        request.headers = {{"X-Emby-Token", "secret-" + c.method}, {"Content-Type", "application/json"}};
        const ClientResponse response = client.send(request);
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, c.reply_body);
        EXPECT_EQ(response.header("x-reply").value_or(""), "yes");
        EXPECT_EQ(response.effective_url, server.url("/items"));
        EXPECT_EQ(response.redirect_count, 0);
        const auto requests = server.requests();
        // Exactly one new request per send, so nothing was repeated. ASSERT, because back() on an
        // empty list would be undefined behaviour.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.header("X-Emby-Token").value_or(""), "secret-" + c.method);
        // Compression is the caller's business: the client never asks for it by itself.
        EXPECT_FALSE(seen.header("Accept-Encoding").has_value());
    }
}

TEST(HttpClientRedirects, FollowOrStopAndChangeTheMethodAsBrowsersDo) {
    // /found names its target as a relative path and /see-other as a full URL, and both must lead
    // to the same place. /chain goes through /found, so it takes two redirects.
    FakeHttpServer server;
    server.serve("/target?x=1", {200, "arrived"});
    server.serve("/found", {302, "", {{"Location", "/target?x=1"}}});  // relative
    server.serve("/see-other", {303, "", {{"Location", server.url("/target?x=1")}}});
    server.serve("/temporary", {307, "", {{"Location", server.url("/target?x=1")}}});
    server.serve("/chain", {301, "", {{"Location", "/found"}}});
    server.serve("/loop", {302, "", {{"Location", "/loop"}}});

    struct Case {
        const char* target;
        std::string method;
        bool follow;
        int status;
        int redirects;
        std::string effective_target;
        std::string arrived_method;  // what reached /target, empty when nothing did
        std::string arrived_body;
    };
    // What arrives depends on the status: a POST redirected with 302 or 303 comes in as a GET with
    // its body dropped, while 307 repeats the POST together with "payload".
    const std::vector<Case> cases = {
        {"/found", "GET", true, 200, 1, "/target?x=1", "GET", ""},
        {"/found", "GET", false, 302, 0, "/found", "", ""},
        {"/chain", "GET", true, 200, 2, "/target?x=1", "GET", ""},
        {"/see-other", "POST", true, 200, 1, "/target?x=1", "GET", ""},
        {"/found", "POST", true, 200, 1, "/target?x=1", "GET", ""},
        {"/temporary", "POST", true, 200, 1, "/target?x=1", "POST", "payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.method + (c.follow ? " followed" : " not followed"));
        // The server is shared by the cases and its request list keeps growing, so the count
        // before the send is needed to show that new requests arrived.
        const std::size_t before = server.requests().size();
        HttpClient client;
        ClientRequest request;
        request.method = c.method;
        request.url = server.url(c.target);
        request.follow_redirects = c.follow;
        if (c.method == "POST") request.body = "payload";
        const ClientResponse response = client.send(request);
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.redirect_count, c.redirects);
        EXPECT_EQ(response.effective_url, server.url(c.effective_target));
        if (!c.follow) {
            // A redirect that is not followed comes back as the server wrote it, with the relative
            // address unresolved.
            EXPECT_EQ(response.header("Location").value_or(""), "/target?x=1");
        }
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), before + 1);
        const auto& last = requests.back();
        if (c.arrived_method.empty()) {
            EXPECT_EQ(last.target, c.target);
        } else {
            EXPECT_EQ(response.body, "arrived");
            EXPECT_EQ(last.target, "/target?x=1");
            EXPECT_EQ(last.method, c.arrived_method);
            EXPECT_EQ(last.body, c.arrived_body);
        }
    }

    // A redirect loop ends in a failure instead of going round for ever.
    HttpClient client;
    const ClientResponse looped = client.get(server.url("/loop"));
    EXPECT_NE(looped.error, "");
    EXPECT_EQ(looped.failure, ClientFailure::kNetwork);
    // The table above accounts for 12 of these requests (2 + 1 + 3 + 2 + 2 + 2), so the bound
    // leaves at most 28 for the loop. Raising the client's redirect limit beyond that would break
    // this check.
    EXPECT_LE(server.requests().size(), 40u);
}

TEST(HttpClientCookies, TheJarKeepsSendsScopesAndForgetsCookies) {
    FakeHttpServer server;
    server.serve("/login",
                 {302, "", {{"Location", "/home"}, {"Set-Cookie", "sid=abc123; Path=/; HttpOnly"}}});
    server.serve("/home", {200, "home"});
    server.serve("/admin/enter", {200, "", {{"Set-Cookie", "scoped=1; Path=/admin"}}});
    server.serve("/admin/page", {200, "admin"});
    server.serve("/logout",
                 {200, "", {{"Set-Cookie", "sid=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0"}}});

    // Gives the Cookie header of the last request the server saw. For /login that is the
    // redirected request to /home and not the login itself. An empty string stands for no cookie.
    auto cookie_sent_to = [&](HttpClient& client, const std::string& target) {
        EXPECT_EQ(client.get(server.url(target)).error, "");
        return server.requests().back().header("Cookie").value_or("");
    };

    HttpClient browser(true);
    // The cookie set on a redirect goes with the request the redirect leads to.
    EXPECT_EQ(cookie_sent_to(browser, "/login"), "sid=abc123");
    EXPECT_EQ(browser.cookie("sid").value_or(""), "abc123");
    // The scoped cookie comes with this very reply, so the request that fetched it still carries
    // sid alone.
    EXPECT_EQ(cookie_sent_to(browser, "/admin/enter"), "sid=abc123");
    // Searched piece by piece, since the order of the two cookies in the header is left open.
    const std::string both = cookie_sent_to(browser, "/admin/page");
    EXPECT_NE(both.find("sid=abc123"), std::string::npos) << both;
    EXPECT_NE(both.find("scoped=1"), std::string::npos) << both;
    EXPECT_EQ(cookie_sent_to(browser, "/home"), "sid=abc123");  // outside the scoped cookie's path
    // It is the reply, with a date in the past and Max-Age=0, that removes sid from the jar. The
    // scoped cookie has another name and path, so it stays until the jar is cleared.
    cookie_sent_to(browser, "/logout");
    EXPECT_FALSE(browser.cookie("sid").has_value());
    EXPECT_EQ(cookie_sent_to(browser, "/home"), "");
    EXPECT_EQ(browser.cookie("scoped").value_or(""), "1");
    browser.clear_cookies();
    EXPECT_FALSE(browser.cookie("scoped").has_value());
    EXPECT_EQ(cookie_sent_to(browser, "/admin/page"), "");

    // Without a jar nothing is kept or sent.
    HttpClient plain;
    EXPECT_EQ(cookie_sent_to(plain, "/login"), "");
    EXPECT_FALSE(plain.cookie("sid").has_value());
    EXPECT_EQ(cookie_sent_to(plain, "/home"), "");
}

TEST(HttpClientSink, StreamsSuccessBodiesAndKeepsErrorBodies) {
    FakeHttpServer server;
    std::string big(3 * 1024 * 1024, 'x');
    // Puts a changing letter at every 997th byte, 'a' at 0 and 'j' at 997 (997 % 26 is 9), so that
    // lost or reordered pieces can be noticed in a body that is otherwise one repeated character.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    server.serve("/big", {200, big});
    server.serve("/moved", {302, "", {{"Location", server.url("/big")}}});
    server.serve("/gone", {404, "no such feed"});

    // At most one of sunk and body is filled: a successful reply goes to the sink and leaves body
    // empty, while an error reply goes to body, so its message does not end up in the caller's
    // output.
    struct Case {
        const char* target;
        int status;
        std::string sunk;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/big", 200, big, ""},
        {"/moved", 200, big, ""},  // a followed redirect's own body never reaches the sink
        {"/gone", 404, "", "no such feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpClient client;
        ClientRequest request;
        request.url = server.url(c.target);
        std::string sunk;
        int pieces = 0;
        request.body_sink = [&](std::string_view piece) {
            sunk.append(piece);
            ++pieces;
        };
        const auto response = client.send(request);
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.status, c.status);
        // Compared as a bool, so that a mismatch prints a size and not three megabytes of text.
        EXPECT_EQ(sunk == c.sunk, true) << "sunk " << sunk.size() << " bytes";
        EXPECT_EQ(response.body, c.body);
        if (!c.sunk.empty()) {
            // The sink gets the body in more than one piece, so a caller has to append and must
            // not expect a whole document per call.
            EXPECT_GT(pieces, 1);
        }
    }
}

TEST(HttpClientSink, AFailingSinkEndsTheTransferWithItsException) {
    FakeHttpServer server;
    server.serve("/feed", {200, std::string(2 * 1024 * 1024, 'y')});
    HttpClient client;
    ClientRequest request;
    request.url = server.url("/feed");
    std::size_t received = 0;
    request.body_sink = [&](std::string_view piece) {
        received += piece.size();
        // Thrown while the transfer is still running, so the client has to end the transfer and
        // let the exception come out of send() with its message intact.
        throw std::runtime_error("disk full");
    };
    try {
        client.send(request);
        FAIL() << "the sink's failure was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
    // Counting comes before the throw, so pieces delivered after the first failure would add up
    // here. Less than the full size means that the transfer stopped early.
    EXPECT_LT(received, std::size_t{2 * 1024 * 1024});
    // The client stays usable after an aborted transfer.
    server.serve("/small", {200, "ok"});
    EXPECT_EQ(client.get(server.url("/small")).body, "ok");
}

TEST(HttpClientBodyLimit, StopsAtTheLimitAndReportsTheReplyAndItsRedirects) {
    FakeHttpServer server;
    const std::string big(256 * 1024, 'b');
    server.serve("/big", {200, big});
    server.serve("/small", {200, "tiny"});
    server.serve("/moved", {302, "", {{"Location", server.url("/big")}}});
    server.serve("/gone", {404, std::string(5000, 'e')});

    struct Case {
        const char* target;
        int status;
        std::size_t body_size;
        bool limit_reached;
        int redirects;
        std::string effective_target;
    };
    // /big is cut from 262144 bytes to 2048, and the limit holds for error replies too, where 5000
    // bytes become 2048. Reaching it is no failure: error stays empty, status and redirect count
    // are still reported, and body_limit_reached is what tells a cut body from a complete one.
    const std::vector<Case> cases = {
        {"/big", 200, 2048, true, 0, "/big"},
        {"/small", 200, 4, false, 0, "/small"},
        {"/moved", 200, 2048, true, 1, "/big"},
        {"/gone", 404, 2048, true, 0, "/gone"},
    };
    // Reused across the cases, so a transfer abandoned at the limit must not disturb the next one.
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ClientRequest request;
        request.url = server.url(c.target);
        request.max_body_bytes = 2048;
        const ClientResponse response = client.send(request);
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.failure, ClientFailure::kNone);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.size(), c.body_size);
        EXPECT_EQ(response.body_limit_reached, c.limit_reached);
        EXPECT_EQ(response.redirect_count, c.redirects);
        EXPECT_EQ(response.effective_url, server.url(c.effective_target));
    }
}

TEST(HttpClientFailures, TellNetworkFailuresFromUnusableAddressesAndForeignPeers) {
    HttpClient client;
    // A program on the port that speaks something else than HTTP.
    testing::LoopbackListener foreign("foreign peer", [](int peer) {
        // Reads the request before answering, so the client has sent its part when the bytes that
        // are not HTTP arrive.
        testing::read_request(peer);
        testing::send_all(peer, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nProtocol mismatch.\r\n");
        testing::shutdown_sending(peer);
    });
    // A plain HTTP peer asked for TLS: it answers the handshake with an HTTP reply.
    testing::LoopbackListener plain("plain HTTP peer", [](int peer) {
        testing::send_all(peer, testing::reply_head(200, {}, 10) + "plain text");
        testing::shutdown_sending(peer);
    });
    const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
    // Three kinds of failure are told apart: a URL that cannot be used at all (no host, unknown
    // scheme), a connection or handshake that fails, and a peer that answers with something other
    // than HTTP. A plain HTTP server behind an https address counts as the second kind, since the
    // handshake fails before a reply is read as HTTP.
    struct Case {
        std::string url;
        ClientFailure failure;
    };
    // Port 9 (discard) on loopback has nothing listening here.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9/x", ClientFailure::kNetwork},
        {"http://", ClientFailure::kUnusableRequest},
        {"gopherx://127.0.0.1/", ClientFailure::kUnusableRequest},
        {"http://127.0.0.1:" + std::to_string(foreign.port()) + "/", ClientFailure::kNotHttp},
        {plain_as_tls, ClientFailure::kNetwork},
    };
    for (const Case& c : cases) {
        ClientRequest request;
        request.url = c.url;
        request.timeout = std::chrono::milliseconds(3000);
        const ClientResponse response = client.send(request);
        EXPECT_FALSE(response.error.empty()) << c.url;
        EXPECT_EQ(response.failure, c.failure) << c.url << ": " << response.error;
        EXPECT_EQ(response.body, "") << c.url;
    }
}

TEST(HttpClientTimeouts, AStalledPeerFailsAfterTheIdleTimeout) {
    FakeHttpServer server;
    server.serve("/slow", {200, "late", {}, std::chrono::milliseconds(4000)});
    server.serve("/quick", {200, "fine"});
    HttpClient client;
    ClientRequest request;
    // Zero does not mean an immediate time-out, as /quick succeeds with it below. That leaves the
    // one-second idle limit to end the stalled request.
    request.timeout = std::chrono::milliseconds(0);
    request.idle_timeout = std::chrono::seconds(1);
    request.url = server.url("/slow");
    const auto started = std::chrono::steady_clock::now();
    const auto stalled = client.send(request);
    EXPECT_NE(stalled.error, "");
    // Less than the server's delay of 4000 ms, so passing shows that the client gave up and did
    // not just wait for the late reply. The 2.5 seconds above the limit leave room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    request.url = server.url("/quick");
    const auto quick = client.send(request);
    EXPECT_EQ(quick.error, "");
    EXPECT_EQ(quick.body, "fine");
}

TEST(HttpClientTimeouts, TheWholeTimeoutBoundsASlowReply) {
    FakeHttpServer server;
    server.serve("/slow", {200, "late", {}, std::chrono::milliseconds(4000)});
    HttpClient client;
    ClientRequest request;
    request.url = server.url("/slow");
    request.timeout = std::chrono::milliseconds(1000);
    const auto started = std::chrono::steady_clock::now();
    const ClientResponse response = client.send(request);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(names_a_timeout(response.error)) << response.error;
    EXPECT_EQ(response.failure, ClientFailure::kNetwork);
    EXPECT_EQ(response.body, "");
    // The lower bound shows that the request was given nearly its full second, with 100 ms of
    // slack for timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

#ifdef _WIN32
// The HTTPS fake needs OpenSSL and its test CA in the trust store; on Windows the client trusts the
// Windows certificate store only, which a test cannot add a CA to without touching the machine.
TEST(HttpClientTrust, TheNamedBundleIsTrustedBesidesTheSystemStore) {
    // Has the same test name as the other branch, so the test is listed as skipped on Windows
    // instead of disappearing.
    GTEST_SKIP() << "no HTTPS fake on Windows: the test CA cannot be put into the Windows store here";
}
#else
using testing::FakeHttpsServer;
using testing::TestCertificateAuthority;

TEST(HttpClientTrust, TheNamedBundleIsTrustedBesidesTheSystemStore) {
    TestCertificateAuthority authority;
    FakeHttpsServer server(authority);
    server.serve("/guide.xml", {200, "<tv/>"});
    testing::TempDir scratch;
    const auto unrelated = scratch / "unrelated.pem";
    // A readable file whose content is not a certificate. It differs from the missing bundle,
    // where the error has to name the path.
    testing::write_file(unrelated,
                        "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");

    // nullopt is the case without a bundle. An empty error_part accepts whatever message comes, as
    // the wording is fixed for the missing file alone.
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        bool succeeds;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"system store alone does not know the test CA", std::nullopt, false, ""},
        {"the named bundle is trusted", authority.ca_file().string(), true, ""},
        {"an unrelated bundle does not help", unrelated.string(), false, ""},
        {"a missing bundle is reported", (scratch / "missing.pem").string(), false,
         "Unable to read the CA bundle " + (scratch / "missing.pem").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the client is created, so the value is in place whether it is read when the
        // client is built or when it sends.
        ScopedEnv bundle("HALVORN_CA_BUNDLE", c.bundle);
        HttpClient client;
        const auto response = client.get(server.url("/guide.xml"));
        if (c.succeeds) {
            EXPECT_EQ(response.error, "");
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "<tv/>");
        } else {
            EXPECT_NE(response.error, "");
            EXPECT_EQ(response.body, "");
            if (!c.error_part.empty()) {
                EXPECT_NE(response.error.find(c.error_part), std::string::npos) << response.error;
            }
        }
    }
}

#endif

}  // namespace
}  // namespace halvorn::web
