// The HTTP client's streamed bodies, stall time-out and extra trusted CA bundle, against real loopback
// servers (plain and TLS with a CA made by openssl for the test).

#include "web/http_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "fake_https_server.hpp"
#include "test_common.hpp"

namespace halvorn::web {
namespace {

using testing::FakeHttpServer;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::TestCertificateAuthority;

TEST(HttpClientSink, StreamsSuccessBodiesAndKeepsErrorBodies) {
    FakeHttpServer server;
    std::string big(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    server.serve("/big", {200, big});
    server.serve("/moved", {302, "", {{"Location", server.url("/big")}}});
    server.serve("/gone", {404, "no such feed"});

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
        EXPECT_EQ(sunk == c.sunk, true) << "sunk " << sunk.size() << " bytes";
        EXPECT_EQ(response.body, c.body);
        if (!c.sunk.empty()) {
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
        throw std::runtime_error("disk full");
    };
    try {
        client.send(request);
        FAIL() << "the sink's failure was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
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
    const std::vector<Case> cases = {
        {"/big", 200, 2048, true, 0, "/big"},
        {"/small", 200, 4, false, 0, "/small"},
        {"/moved", 200, 2048, true, 1, "/big"},
        {"/gone", 404, 2048, true, 0, "/gone"},
    };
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

TEST(HttpClientFailures, TellNetworkFailuresFromUnusableAddresses) {
    HttpClient client;
    struct Case {
        std::string url;
        ClientFailure failure;
    };
    // Port 9 (discard) on loopback has nothing listening here.
    const std::vector<Case> cases = {{"http://127.0.0.1:9/x", ClientFailure::kNetwork},
                                     {"http://", ClientFailure::kUnusableRequest},
                                     {"gopherx://127.0.0.1/", ClientFailure::kUnusableRequest}};
    for (const Case& c : cases) {
        ClientRequest request;
        request.url = c.url;
        request.timeout = std::chrono::milliseconds(3000);
        const ClientResponse response = client.send(request);
        EXPECT_FALSE(response.error.empty()) << c.url;
        EXPECT_EQ(response.failure, c.failure) << c.url << ": " << response.error;
    }
}

TEST(HttpClientTimeouts, AStalledPeerFailsAfterTheIdleTimeout) {
    FakeHttpServer server;
    server.serve("/slow", {200, "late", {}, std::chrono::milliseconds(4000)});
    server.serve("/quick", {200, "fine"});
    HttpClient client;
    ClientRequest request;
    request.timeout = std::chrono::milliseconds(0);
    request.idle_timeout = std::chrono::seconds(1);
    request.url = server.url("/slow");
    const auto started = std::chrono::steady_clock::now();
    const auto stalled = client.send(request);
    EXPECT_NE(stalled.error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    request.url = server.url("/quick");
    const auto quick = client.send(request);
    EXPECT_EQ(quick.error, "");
    EXPECT_EQ(quick.body, "fine");
}

TEST(HttpClientTrust, TheNamedBundleIsTrustedBesidesTheSystemStore) {
    TestCertificateAuthority authority;
    FakeHttpsServer server(authority);
    server.serve("/guide.xml", {200, "<tv/>"});
    testing::TempDir scratch;
    const auto unrelated = scratch / "unrelated.pem";
    testing::write_file(unrelated,
                        "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");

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

}  // namespace
}  // namespace halvorn::web
