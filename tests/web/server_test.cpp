// What a hostile client can send to the real server (in-process, raw sockets where no HTTP client
// would send it): the server answers or closes that one connection, and it goes on serving.

#include "web/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "raw_socket.hpp"
#include "test_server.hpp"
#include "util/text.hpp"
#include "web/forms.hpp"
#include "web/session.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// The liveness probe run after the server has been provoked. It uses a new browser for each call,
// so cookies of the test's own browser play no part in the answer.
bool serves_healthz(const TestServer& server) {
    TestBrowser browser(server);
    return browser.get("/healthz").status == 200;
}

// Gives an empty string while no log file exists, so a count taken before the first error is 0
// instead of a failed read.
std::string error_log(const TestServer& server) {
    const auto path = server.data_path("errors.log");
    return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The text counted here, "] ERROR ", cannot overlap itself.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Sends the bytes as they are and waits for the blank line that ends the response header. Callers
// should look at the status line and header fields and not rely on the body being in the result.
std::string raw_exchange(const TestServer& server, const std::string& bytes,
                         std::chrono::milliseconds timeout = 10s) {
    RawConnection connection("127.0.0.1", server.port());
    connection.send_all(bytes);  // the server may answer and stop reading before all is sent
    return connection.receive(timeout, "\r\n\r\n");
}

// ---- faults that ended the process ------------------------------------------------------------

TEST(ServerFaults, OversizedChunkedTrailersAreAnswered431) {
    TestServer server;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // No field here is large, but together the 2,000 lines come to 98,890 bytes, so this case
    // tests the total size of the trailer and not the size of one field.
    std::string many_fields;
    for (int i = 0; i < 2'000; ++i)
        many_fields += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    // With the "X: " in front, 65,533 letters make a line of 65,536 bytes before its line break,
    // and the first case is three bytes longer. The last case has no line break at all, so the
    // server has to answer without waiting for the trailer to end.
    const struct {
        const char* name;
        std::string trailer;
    } cases[] = {
        {"OneFieldOf64KiB", "X: " + std::string(65'536, 'a') + "\r\n\r\n"},
        {"OneFieldJustUnderTheFieldLimit", "X: " + std::string(65'533, 'a') + "\r\n\r\n"},
        {"ManySmallFields", many_fields + "\r\n"},
        {"NeverEnding", "X: " + std::string(1 << 20, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunk of size 0 ends the body, so everything after it is read as trailer fields.
        const std::string reply = raw_exchange(server, request + "0\r\n" + c.trailer);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 80);
        ASSERT_TRUE(serves_healthz(server));
    }
    // A trailer of ordinary size is fine.
    const std::string reply = raw_exchange(server, request + "4\r\nbody\r\n0\r\nX-Checksum: 1\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 80);
}

TEST(ServerFaults, AResponseThatCannotBeSentBecomesTheLoggedErrorPage) {
    TestServer server({.prepare = [](app::AppModule& core) {
        auto& web = core.web();
        web.add_route(
            {"GET"}, "/test/header", "test_header",
            [](web::Request& request) {
                // The size comes from the query, so one route can serve header lines on both sides
                // of the limit.
                auto response = web::Response::text("with a header");
                response.headers.set("X-Big",
                                     std::string(std::stoul(request.query_value("size").value()), 'a'));
                return response;
            },
            web::Access::kPublic);
        web.add_route(
            {"GET"}, "/test/header-break", "test_header_break",
            [](web::Request&) {
                // Written out unchanged, this value would end its own line and start a second
                // header, a Set-Cookie. The loop below checks that no such cookie reaches the
                // client.
                auto response = web::Response::text("with a line break");
                response.headers.set("X-Echo", "a\r\nSet-Cookie: pwn=1");
                return response;
            },
            web::Access::kPublic);
        // A status of more than three digits cannot go on the wire.
        web.add_route(
            {"GET"}, "/test/bad-status", "test_bad_status",
            [](web::Request&) { return web::Response::text("odd", 1000); }, web::Access::kPublic);
    }});
    // The limit covers name, colon, space and value but not the line break. "X-Big: " takes 7
    // bytes, so a value of this length fills the line exactly and one more byte must be refused.
    const std::size_t longest = web::kMaxResponseHeaderLineBytes - std::string_view("X-Big: ").size();
    const struct {
        std::string path;
        std::string logged;
    } refused[] = {
        {"/test/header?size=70000", "UnsendableResponse"},
        {"/test/header?size=" + std::to_string(longest + 1), "UnsendableResponse"},
        {"/test/header-break", "UnsendableResponse"},
        {"/test/bad-status", "invalid status"},
    };
    TestBrowser browser(server);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // The log keeps growing over the cases, so the count before the request is the base: each
        // refused response must add exactly one ERROR record.
        const std::size_t records = count_of(error_log(server), "] ERROR ");
        auto response = browser.get(c.path);
        EXPECT_EQ(response.status, 500) << response.error;
        EXPECT_NE(response.body.find("Error ID: <strong>"), std::string::npos);
        EXPECT_FALSE(response.header("Set-Cookie").value_or("").starts_with("pwn"));
        const std::string log = error_log(server);
        EXPECT_EQ(count_of(log, "] ERROR "), records + 1);
        // The query is cut off before the comparison. For a path without a question mark find()
        // gives npos, and substr() then keeps the whole path.
        EXPECT_NE(log.find("Request: GET " + c.path.substr(0, c.path.find('?'))), std::string::npos);
        EXPECT_NE(log.rfind(c.logged), std::string::npos);
        ASSERT_TRUE(serves_healthz(server));
    }
    auto fits = browser.get("/test/header?size=" + std::to_string(longest));
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.header("X-Big").value_or("").size(), longest);
}

TEST(ServerFaults, AnonymousRequestWithAHugePathNeverEndsTheServer) {
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    // The token and the session cookie come from the same browser, so the raw request carries a
    // matching pair. That browser never signs in, which makes the request anonymous although an
    // account exists.
    const std::string body = "csrf_token=" + browser.csrf_token();
    const std::string cookie = browser.client().cookie("halvorn_session").value_or("");
    // The sign-in redirect echoes the path as `next` (sent raw: a client may drop cookies for such a URL).
    const std::string reply =
        raw_exchange(server, "POST /backups/restore/" + std::string(22'000, ':') +
                                 " HTTP/1.1\r\nHost: x\r\nCookie: halvorn_session=" + cookie +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // Either status will do, because the point is that an answer comes back. A percent-encoded
    // colon takes three bytes, so 22,000 of them can grow to 66,000 in a redirect target.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 302 ") || reply.starts_with("HTTP/1.1 500 "))
        << reply.substr(0, 80);
    // Walks the header line by line. The measured length leaves out the line break, the same way
    // of counting as for the longest X-Big value above.
    for (std::size_t start = 0, end; (end = reply.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        EXPECT_LE(end - start, web::kMaxResponseHeaderLineBytes);
    }
    EXPECT_TRUE(serves_healthz(server));
}

TEST(ServerFaults, AFlashQuotingAHugeValueKeepsTheSessionCookieSmall) {
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // Fetches the messages left over from signing in, so that the later check can expect exactly
    // one flash, the one from the rename.
    browser.get("/test-flashes");

    auto response = browser.post_form("/channels/group/rename",
                                      {{"old_group", std::string(50'000, 'g')}, {"new_group", "x"}});
    ASSERT_EQ(response.status, 302) << response.error;
    const std::string cookie = response.header("Set-Cookie").value_or("");
    ASSERT_TRUE(cookie.starts_with("halvorn_session="));
    // Measures name and value up to the first semicolon; the cookie's attributes are not counted
    // against the limit.
    EXPECT_LT(cookie.substr(0, cookie.find(';')).size(), web::kMaxSessionCookieBytes);

    // The browser kept the cookie: still signed in, and the message arrives, cut.
    auto flashes = util::Json::parse(browser.get("/test-flashes").body);
    ASSERT_EQ(flashes.size(), 1u);
    const std::string message = flashes[0][1];
    EXPECT_TRUE(message.starts_with("No channels found in group \"gggg")) << message.substr(0, 60);
    EXPECT_TRUE(message.ends_with(web::kCutMark));
    EXPECT_EQ(browser.get("/channels").status, 200);
}

// ---- memory before sign-in --------------------------------------------------------------------

std::string post_header(std::string_view path, std::size_t length,
                        std::string_view type = "application/x-www-form-urlencoded") {
    // The length is what the header announces, not what is sent: a test may announce 900,000 bytes
    // and send 1,000. The result ends with the blank line, so a field inserted two characters
    // before the end still belongs to the header.
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ServerMemory, BodiesBeyondTheSharedBudgetAreAnswered503UntilMemoryIsFree) {
    // The budget is 1,048,576 bytes. Uploads of 900,000 and 600,000 bytes do not fit together, but
    // the second fits alone, which is why its answer changes from 503 to 400 once the first is
    // gone.
    constexpr std::size_t kBudget = 1024 * 1024;
    TestServer server(
        {.configure_server = [](web::ServerOptions& options) { options.body_memory_budget = kBudget; }});

    // One upload holds most of the budget and stops short of its end. It waits for the interim
    // answer first: with several I/O threads the server might otherwise read the header of the
    // second request before this one's, and then refuse this one instead, as it should.
    RawConnection holder("127.0.0.1", server.port());
    std::string header = post_header("/login", 900'000);
    header.insert(header.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(holder.send_all(header));
    ASSERT_TRUE(holder.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
    // One byte short of the announced length, so the request stays unfinished and goes on holding
    // its memory.
    ASSERT_TRUE(holder.send_all(std::string(899'999, 'a')));

    // Asked again until the server has read what the first one sent.
    const std::string second = post_header("/login", 600'000) + std::string(600'000, 'b');
    // Repeats the whole request until the wanted status arrives or ten seconds pass, since the
    // server handles the other connection in its own time. The last reply is returned even when it
    // does not match, so the check that follows can print it.
    auto answer_until = [&](std::string_view status) {
        std::string reply;
        for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 10s;) {
            reply = raw_exchange(server, second);
            if (reply.starts_with(status)) break;
            std::this_thread::sleep_for(100ms);
        }
        return reply;
    };
    const std::string busy = answer_until("HTTP/1.1 503 ");
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy.substr(0, 80);
    EXPECT_NE(busy.find("Retry-After: 10\r\n"), std::string::npos);
    // A refused body may be partly unread, and on a reused connection its remaining bytes would be
    // taken for the next request.
    EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(serves_healthz(server));  // requests without a body still pass

    // Once the first upload is gone its memory counts no more: the CSRF check answers again.
    holder.close();
    // The server notices the closed connection at some later moment, so this answer has to be
    // polled for as well.
    const std::string later = answer_until("HTTP/1.1 400 ");
    EXPECT_TRUE(later.starts_with("HTTP/1.1 400 ")) << later.substr(0, 80);
}

// A request whose header was accepted keeps its place in the budget however slowly its body comes:
// a later body that does not fit is the one refused, at its header, whatever the threads do.
TEST(ServerMemory, AnAcceptedBodyKeepsItsShareWhileItsBytesAreStillOnTheirWay) {
    constexpr std::size_t kBudget = 1024 * 1024;
    TestServer server(
        {.configure_server = [](web::ServerOptions& options) { options.body_memory_budget = kBudget; }});
    auto with_expect = [](std::string header) {
        return header.insert(header.size() - 2, "Expect: 100-continue\r\n");
    };

    // The interim answer is sent once the header is read: from then on the request is admitted.
    RawConnection holder("127.0.0.1", server.port());
    ASSERT_TRUE(holder.send_all(with_expect(post_header("/login", 900'000))));
    ASSERT_TRUE(holder.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
    // Only 1,000 of the 900,000 bytes arrive. The refusals below therefore show that the announced
    // length is what counts, not the bytes received so far.
    ASSERT_TRUE(holder.send_all(std::string(1000, 'a')));

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"whole body sent at once", post_header("/login", 600'000) + std::string(600'000, 'b')},
        {"waiting for the interim answer", with_expect(post_header("/login", 600'000))},
        {"small body, over the rest of the budget",
         post_header("/login", 200'000) + std::string(200'000, 'c')},
    };
    // No polling is needed here: the interim answer proved that the first request holds its share,
    // so the first try must give 503. Of the budget 148,576 bytes remain, too few for 600,000 or
    // 200,000 but enough for the 100,000 sent after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string busy = raw_exchange(server, c.bytes);
        EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy.substr(0, 80);
        EXPECT_NE(busy.find("Retry-After: 10\r\n"), std::string::npos);
    }
    // What is left of the budget still serves a body that fits in it.
    const std::string small =
        raw_exchange(server, post_header("/login", 100'000) + std::string(100'000, 'd'));
    EXPECT_TRUE(small.starts_with("HTTP/1.1 400 ")) << small.substr(0, 80);

    // The first request, completed, is answered by the application (the CSRF check), not refused.
    ASSERT_TRUE(holder.send_all(std::string(900'000 - 1000, 'a')));
    const std::string answer = holder.receive(10s, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 80);
}

TEST(ServerMemory, LargeMultipartUploadsWaitInAnUnnamedFileOfTheDataDirectory) {
    // Filled in by the route handler and read by the test once the response is back. The starting
    // values are ones a successful upload cannot leave behind, so a handler that did not run is
    // noticed.
    struct Seen {
        int spool_descriptors = -1;
        bool intact = false;
    };
    auto seen = std::make_shared<Seen>();
    // Numbered lines make every part of the content different, so a lost, repeated or swapped
    // block would fail the comparison in the handler.
    const std::string content = [] {
        std::string bytes;
        for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += "line " + std::to_string(i) + "\n";
        return bytes;
    }();
    // The handler holds references to this path, to the content and to the counting lambda. They
    // are declared before the server and so outlive it; keep that order.
    std::filesystem::path data_dir;
    // Counts this process's open descriptors that point into the directory, which covers the
    // server because it runs in the same process. The path is made canonical because the links in
    // /proc show resolved paths, and the added slash keeps out a sibling directory whose name
    // merely starts the same.
    auto descriptors_into = [](const std::filesystem::path& directory) {
        const std::string prefix = std::filesystem::canonical(directory).string() + "/";
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor may be closed between the listing and this read. The error then yields
            // an empty target, which is not counted.
            std::error_code ignored;
            const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
            if (target.starts_with(prefix)) ++count;
        }
        return count;
    };
    TestServer server({.prepare = [&](app::AppModule& core) {
        data_dir = core.data_dir();
        core.web().add_route(
            {"POST"}, "/test/upload", "test_upload",
            [&, seen](web::Request& request) {
                const web::UploadedFile* file = request.form().file("upload");
                seen->intact = file != nullptr && file->bytes == content;
                // Has to be counted inside the handler, while the request still holds its upload;
                // after the response the expected count is 0.
                seen->spool_descriptors = descriptors_into(data_dir);
                return web::Response::text("ok");
            },
            web::Access::kPublic);
    }});
    const auto entries_before = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir))
            names.push_back(entry.path().string());
        // Directory iteration has no fixed order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries_before();

    TestBrowser browser(server);
    auto upload = [&](std::string_view bytes) {
        const std::string boundary = "----spool-test";
        web::ClientRequest request;
        request.method = "POST";
        request.url = "/test/upload";
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        // Builds the two parts by hand, the token first and then the file. Each delimiter is the
        // boundary with two dashes in front, and the last one has two more behind it.
        request.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                       browser.csrf_token() + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.txt\"\r\n\r\n" +
                       std::string(bytes) + "\r\n--" + boundary + "--\r\n";
        return browser.send(request);
    };
    ASSERT_EQ(upload(content).status, 200);
    EXPECT_TRUE(seen->intact);
    EXPECT_EQ(seen->spool_descriptors, 1);
    // Gone with the request: no descriptor, and nothing was ever named in the directory.
    EXPECT_EQ(descriptors_into(data_dir), 0);
    EXPECT_EQ(entries_before(), before);

    // A small upload stays in memory.
    ASSERT_EQ(upload(std::string_view(content).substr(0, 10'000)).status, 200);
    // The intact flag is not checked for this upload: the handler compares with the full content,
    // so it is false for the first 10,000 bytes.
    EXPECT_EQ(seen->spool_descriptors, 0);
}

TEST(ServerMemory, AFormOfTooManyFieldsIsRefusedWith413) {
    TestServer server;
    std::string body;
    body.reserve(2 * web::kMaxFormFields + 2);
    // The loop includes the limit itself, so the body has one field more than allowed, at two
    // bytes each.
    for (std::size_t i = 0; i <= web::kMaxFormFields; ++i) body += "a&";
    RawConnection connection("127.0.0.1", server.port());
    ASSERT_TRUE(connection.send_all(post_header("/login", body.size()) + body));
    // Waits for the end of the page instead of the end of the header, because the message in the
    // body is checked too.
    const std::string reply = connection.receive(20s, "</html>");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 80);
    EXPECT_NE(reply.find("File too large"), std::string::npos);
}

// ---- connections that never finish --------------------------------------------------------------

TEST(ServerConnections, ARequestThatTricklesInIsClosedAtItsDeadline) {
    TestServer server(
        {.configure_server = [](web::ServerOptions& options) { options.request_read_timeout = 1s; }});
    // Neither request can complete: at about one byte per 100 ms the body gets some 50 of its
    // missing 991 bytes in five seconds, and the header never gets its blank line.
    const struct {
        const char* name;
        std::string start;
        std::string trickle;
    } cases[] = {
        {"Body", post_header("/login", 1'000) + "username=", "a"},
        {"Header", "GET /healthz HTTP/1.1\r\nHost: x\r\n", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection("127.0.0.1", server.port());
        ASSERT_TRUE(connection.send_all(c.start));
        const auto started = std::chrono::steady_clock::now();
        bool closed = false;
        // A failed send also counts as closed. The wait of 100 ms inside closed_by_peer sets the
        // pace of the loop.
        while (!closed && std::chrono::steady_clock::now() - started < 5s) {
            // Every byte arrives well within the idle time-out.
            closed = !connection.send_all(c.trickle) || connection.closed_by_peer(100ms);
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(closed);
        // Shows that the deadline ended the connection and not an earlier refusal. The bound is a
        // little under one second because the server's clock may start before this one.
        EXPECT_GE(elapsed, 900ms);
    }
    EXPECT_TRUE(serves_healthz(server));
}

TEST(ServerConnections, AtTheCapTheLongestIdleConnectionMakesRoom) {
    TestServer server({.configure_server = [](web::ServerOptions& options) { options.max_connections = 4; }});
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<RawConnection> idle;
    for (int i = 0; i < 4; ++i) {
        idle.emplace_back("127.0.0.1", server.port());
        ASSERT_TRUE(idle.back().send_all(healthz));
        // Reads the whole answer, so the connection is idle before the next one opens and nothing
        // is left over for the second exchange on idle[3].
        ASSERT_NE(idle.back().receive(5s, "\"ok\"}").find("200 OK"), std::string::npos) << i;
        std::this_thread::sleep_for(20ms);  // distinct idle times
    }
    EXPECT_TRUE(serves_healthz(server));  // a fifth connection is served
    EXPECT_TRUE(idle[0].closed_by_peer(2s));
    // The others are still open and kept alive.
    ASSERT_TRUE(idle[3].send_all(healthz));
    EXPECT_NE(idle[3].receive(5s, "\"ok\"}").find("200 OK"), std::string::npos);
}

TEST(ServerConnections, AtTheCapTheOldestUnfinishedRequestMakesRoom) {
    TestServer server({.configure_server = [](web::ServerOptions& options) { options.max_connections = 4; }});
    std::vector<RawConnection> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.emplace_back("127.0.0.1", server.port());
        // Sends 13 of the 1,000 announced bytes, so all four places are taken by unfinished
        // requests and no idle connection is there to give way.
        ASSERT_TRUE(stalled.back().send_all(post_header("/login", 1'000) + "username=half"));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(serves_healthz(server));
    EXPECT_TRUE(stalled[0].closed_by_peer(2s));
    // The newest request must survive, since one freed place is enough for the probe.
    EXPECT_FALSE(stalled[3].closed_by_peer(200ms));
}

// ---- text that is not UTF-8 -------------------------------------------------------------------

TEST(ServerInput, InvalidUtf8InFieldsAndQueryParametersArrivesRepaired) {
    TestServer server({.prepare = [](app::AppModule& core) {
        core.web().add_route(
            {"GET", "POST"}, "/test/echo", "test_echo",
            [](web::Request& request) {
                std::string echoed = request.query_value("q").value_or("") + "|";
                for (const auto& [name, value] : request.form().fields())
                    echoed += std::string(name) + "=" + std::string(value) + ";";
                return web::Response::text(echoed, 200, "application/octet-stream");
            },
            web::Access::kPublic);
    }});
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    const std::string r = "\xef\xbf\xbd";
    // E9 starts a three-byte sequence, but C3 cannot continue it, and C3 itself is cut off by the
    // end of the value. Each becomes one replacement character, so two are expected.
    EXPECT_EQ(browser.get("/test/echo?q=caf%E9%C3").body, "caf" + r + r + "|");
    // Raw bytes in the body, which a browser would have escaped.
    web::ClientRequest request;
    request.method = "POST";
    request.url = "/test/echo";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Covers a bad byte in a name and one right before a separator, which must still split the
    // fields. The escaped snowman is valid UTF-8 and has to pass unchanged.
    request.body = "csrf_token=" + browser.csrf_token() + "&na\xffme=caf\xe9&ok=%E2%98%83";
    EXPECT_EQ(browser.send(request).body,
              "|csrf_token=" + browser.csrf_token() + ";na" + r + "me=caf" + r + ";ok=☃;");

    // The finding itself: one such byte in a channel made every signed-in page fail.
    browser.sign_in("admin", "password123");
    auto added =
        browser.post_form("/channels/add", {{"name", "Caf\xff News"}, {"url", "http://example.test/s"}});
    ASSERT_EQ(added.status, 302);
    // Looks at the file itself, to show that the name was repaired before it was stored and not
    // just when a page displays it.
    const std::string stored = read_file(server.data_path("current.m3u"));
    EXPECT_TRUE(util::is_valid_utf8(stored));
    EXPECT_NE(stored.find("Caf" + r + " News"), std::string::npos) << stored;
    for (const char* page : {"/", "/channels"}) EXPECT_EQ(browser.get(page).status, 200) << page;
}

}  // namespace
}  // namespace halvorn::testing
