// The real server in-process: error pages, the hook pipeline, the playlist route and connection faults.

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "raw_socket.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// A missing header reads as empty text here, so it shows up as an ordinary mismatch. The tests
// call this for normal pages, error pages and answers given by hooks, because the headers have to
// be on each of these.
void expect_security_headers(const web::ClientResponse& response) {
    EXPECT_EQ(response.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(response.header("X-Frame-Options").value_or(""), "DENY");
    EXPECT_EQ(response.header("Referrer-Policy").value_or(""), "no-referrer");
    EXPECT_EQ(response.header("Permissions-Policy").value_or(""), "camera=(), microphone=(), geolocation=()");
}

// The form of a 404 depends on the request: a path under /api/ or a JSON body gets a JSON object,
// and other requests get the HTML page. A missing static file counts as a page.
TEST(ErrorPages, NotFoundAnswersPagesWithHtmlAndApiOrJsonWithJson) {
    TestServer server;
    TestBrowser browser(server);

    auto page = browser.get("/no-such-page");
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(page.body.find("<title>Halvorn Guide — Not Found</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Page not found"), std::string::npos);
    EXPECT_NE(page.body.find("The Halvorn Guide page you requested does not exist."), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"/\">Return to Halvorn Guide</a>"), std::string::npos);
    // Error pages are not 200, so nothing is injected; the security headers still are set.
    EXPECT_EQ(page.body.find("halvorn-csrf-helper"), std::string::npos);
    expect_security_headers(page);

    auto api = browser.get("/api/no-such-thing");
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(util::Json::parse(api.body), util::Json::parse(R"({"ok": false, "error": "Not found."})"));

    auto json_post = browser.post_json("/no-such-path", "{}");
    EXPECT_EQ(json_post.status, 404);
    EXPECT_EQ(util::Json::parse(json_post.body)["error"], "Not found.");

    auto missing_static = browser.get("/static/no-such-file.css");
    EXPECT_EQ(missing_static.status, 404);
    EXPECT_NE(missing_static.body.find("Page not found"), std::string::npos);
}

TEST(ErrorPages, UnexpectedFailureIsLoggedUnderAnIdShownOnThePage) {
    TestServer server({.prepare = [](app::AppModule& core) {
        // Two routes that only throw, one for a page and one under /api/, drive the same failure
        // through both forms of the error answer.
        core.web().add_route(
            {"GET", "POST"}, "/explode", "explode_page",
            [](web::Request&) -> web::Response { throw std::runtime_error("disk on fire"); },
            web::Access::kPublic);
        core.web().add_route(
            {"GET"}, "/api/explode", "explode_api",
            [](web::Request&) -> web::Response { throw std::runtime_error("api on fire"); },
            web::Access::kPublic);
    }});
    TestBrowser browser(server);

    // The query carries made-up secrets. The log may name the path but not the query, which the
    // searches for "hunter2" and "SECRET" below confirm.
    auto page = browser.get("/explode?password=hunter2&api_key=SECRET", {{"Cookie", "other=1"}});
    EXPECT_EQ(page.status, 500);
    std::smatch match;
    // The ID is taken out of the page so that it can be matched with the log record; it is the
    // only link between the two.
    ASSERT_TRUE(std::regex_search(page.body, match, std::regex("Error ID: <strong>([0-9A-F]{12})</strong>")));
    const std::string error_id = match[1];
    EXPECT_NE(page.body.find("<title>Halvorn Guide — Error</title>"), std::string::npos);
    EXPECT_NE(page.body.find("No technical details are shown here for security."), std::string::npos);
    // The exception text must stay off the page, while the log record below has to contain it.
    EXPECT_EQ(page.body.find("disk on fire"), std::string::npos);

    std::string log = read_file(server.data_path("errors.log"));
    std::istringstream lines(log);
    std::vector<std::string> record;
    for (std::string line; std::getline(lines, line);) record.push_back(line);
    // A record has a headline, the version, the request, the endpoint, at least one line about the
    // failure and a closing rule. Stopping here on a shorter one keeps the indexing below within
    // range.
    ASSERT_GE(record.size(), 6u);
    EXPECT_TRUE(
        std::regex_match(record[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ERROR [0-9A-F]{12})")));
    EXPECT_TRUE(record[0].ends_with(error_id));
    EXPECT_EQ(record[1], "Halvorn Guide v1.0.0");
    EXPECT_EQ(record[2], "Request: GET /explode");
    EXPECT_EQ(record[3], "Endpoint: explode_page");
    EXPECT_NE(record[4].find("disk on fire"), std::string::npos);
    // Only one failure has been logged so far, so the last line of the file is also the last line
    // of this record.
    EXPECT_EQ(record.back(), std::string(72, '-'));
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos);

    auto api = browser.get("/api/explode");
    EXPECT_EQ(api.status, 500);
    auto body = util::Json::parse(api.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], "Halvorn Guide encountered an unexpected error.");
    EXPECT_TRUE(std::regex_match(body["error_id"].get<std::string>(), std::regex("[0-9A-F]{12}")));
    // The log is read again because the API failure has added a second record since the first
    // reading.
    EXPECT_NE(read_file(server.data_path("errors.log")).find(body["error_id"].get<std::string>()),
              std::string::npos);
}

TEST(ErrorPages, FailureStillAnswersWhenTheLogCannotBeWritten) {
    TestServer server({.prepare = [](app::AppModule& core) {
        core.web().add_route(
            {"GET"}, "/explode", "explode_page",
            [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }, web::Access::kPublic);
    }});
    // A directory where the log file should be makes every append fail.
    std::filesystem::create_directory(server.data_path("errors.log"));
    TestBrowser browser(server);
    auto page = browser.get("/explode");
    // The visitor still gets an ID, although no record could be stored under it: a failed log
    // write must not replace the error page.
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(std::regex_search(page.body, std::regex("Error ID: <strong>[0-9A-F]{12}</strong>")));
}

TEST(ErrorPages, OversizedBodiesAreRefusedBeforeAnyHandlerRuns) {
    // Handlers run on the server's threads while the test reads the count, so it has to be atomic.
    std::atomic<int> handler_runs{0};
    TestServer server({.prepare = [&](app::AppModule& core) {
        core.web().add_route(
            {"POST"}, "/test/upload", "test_upload",
            [&](web::Request&) {
                ++handler_runs;
                return web::Response::text("ran");
            },
            web::Access::kPublic);
        core.web().add_route(
            {"POST"}, "/api/test-upload", "test_api_upload",
            [&](web::Request&) {
                ++handler_runs;
                return web::Response::text("ran");
            },
            web::Access::kPublic);
    }});
    struct Case {
        std::string path;
        std::string content_type;
        bool expect_json;
    };
    // The content type decides the form of the answer here. A form post to /api/test-upload gets
    // HTML, while application/problem+json gets JSON even on a path outside /api/.
    const std::vector<Case> cases = {
        {"/upload", "multipart/form-data; boundary=x", false},
        {"/test/upload", "multipart/form-data; boundary=x", false},
        {"/api/test-upload", "application/x-www-form-urlencoded",
         false},  // the path alone does not make it JSON
        {"/anything", "application/json", true},
        {"/test/upload", "application/problem+json", true},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.path + " " + test_case.content_type);
        RawConnection connection("127.0.0.1", server.port());
        // Only the headers are sent, announcing 209715200 bytes (200 MiB) with no body after them.
        // The refusal therefore has to come from Content-Length alone.
        ASSERT_TRUE(connection.send_all("POST " + test_case.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                                        test_case.content_type + "\r\nContent-Length: 209715200\r\n\r\n"));
        // An HTML answer is complete at "</html>". A JSON answer never contains that text, so a
        // second read picks up whatever is left to its closing brace.
        std::string reply = connection.receive(10s, "</html>");
        if (test_case.expect_json) reply += connection.receive(1s, "}");
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
        EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos);
        if (test_case.expect_json) {
            EXPECT_NE(reply.find(R"({"ok":false,"error":"The submitted file or request is too large."})"),
                      std::string::npos);
        } else {
            EXPECT_NE(reply.find("<title>Halvorn Guide — File Too Large</title>"), std::string::npos);
            EXPECT_NE(reply.find("The submitted upload or request exceeds Halvorn Guide's allowed size."),
                      std::string::npos);
        }
    }
    EXPECT_EQ(handler_runs.load(), 0);

    // A real 200 MB upload through an ordinary client gets the page too (the body is drained, not reset).
    TestBrowser browser(server);
    web::ClientRequest upload;
    upload.method = "POST";
    upload.url = "/test/upload";
    upload.headers = {{"Content-Type", "application/octet-stream"}};
    // This time the whole 200 MiB is really sent. If the server closed the connection with data
    // still arriving, the client could see a reset instead of the 413 page.
    upload.body.assign(200 * 1024 * 1024, 'x');
    auto response = browser.send(upload);
    EXPECT_EQ(response.status, 413) << response.error;
    EXPECT_EQ(handler_runs.load(), 0);

    // A chunked body that grows past the limit is refused while it is read.
    RawConnection chunked("127.0.0.1", server.port());
    // With chunked transfer no total is announced, so the server can notice the excess only by
    // counting while it reads.
    ASSERT_TRUE(
        chunked.send_all("POST /test/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(8 * 1024 * 1024, 'y');
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 8 MiB gives the line "800000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // Up to 17 chunks of 8 MiB make 136 MiB. The loop stops early once sending fails, as it may
    // when the server has already refused. The closing zero chunk is never sent, so the answer
    // cannot depend on the body being complete.
    for (int i = 0; i < 17 && chunked.send_all(size_line + chunk + "\r\n"); ++i) {
    }
    std::string reply = chunked.receive(10s, "</html>");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
    EXPECT_EQ(handler_runs.load(), 0);
}

TEST(Pipeline, HooksRunInOrderAndEveryResponsePassesTheAfterHooks) {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Hooks and handler run on server threads, so the shared list is written under a lock. Each
    // entry names the stage and the hook, which lets one comparison check the whole order.
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    };
    TestServer server({.prepare = [&](app::AppModule& core) {
        auto& web = core.web();
        web.add_before_hook("first", [&](web::Request& request) -> std::optional<web::Response> {
            record("before:first");
            // The value goes into the request's own store, and the after-hook "registered-first"
            // reads it back, which proves that both ends of the pipeline see the same request.
            request.store["seen"] = std::string("captured");
            return std::nullopt;
        });
        web.add_before_hook("answering", [&](web::Request& request) -> std::optional<web::Response> {
            record("before:answering");
            // Returning a response ends the before-stage: the later before-hooks and the handler
            // are skipped, but the after-hooks still run. Returning nullopt passes the request on.
            if (request.query_value("answer")) return web::Response::text("from hook", 418);
            return std::nullopt;
        });
        web.add_before_hook("last", [&](web::Request&) -> std::optional<web::Response> {
            record("before:last");
            return std::nullopt;
        });
        web.add_after_hook("registered-first", [&](web::Request& request, web::Response response) {
            auto seen = request.store.find("seen");
            record("after:registered-first:" + (seen == request.store.end()
                                                    ? std::string("-")
                                                    : std::any_cast<std::string>(seen->second)));
            // Each marking hook appends its digit, so the header spells out the order:
            // "session-writer" runs first and adds 3, then this one adds 1, giving "31".
            response.headers.set("X-Order", response.headers.value("X-Order") + "1");
            return response;
        });
        // Changes its response and then throws. The change must be dropped with the failure, and
        // the next hook has to receive the response as it was before, which the missing
        // X-Half-Done header shows.
        web.add_after_hook("failing", [&](web::Request&, web::Response response) -> web::Response {
            record("after:failing");
            response.headers.set("X-Half-Done", "yes");
            throw std::runtime_error("hook failure is contained");
        });
        web.add_after_hook("session-writer", [&](web::Request& request, web::Response response) {
            record("after:session-writer");
            // The session is changed after the handler has finished, so the cookie has to be
            // written later than this hook.
            request.session.set("written_by_hook", "yes");
            response.headers.set("X-Order", response.headers.value("X-Order") + "3");
            return response;
        });
        web.add_route(
            {"GET"}, "/hooked", "hooked",
            [&](web::Request&) {
                record("handler");
                return web::Response::text("handled");
            },
            web::Access::kPublic);
    }});
    TestBrowser browser(server);

    auto handled = browser.get("/hooked");
    EXPECT_EQ(handled.status, 200);
    EXPECT_EQ(handled.body, "handled");
    // After-hooks run in reverse registration order (the core's own hook was registered first, so it runs
    // last).
    EXPECT_EQ(handled.header("X-Order").value_or(""), "31");
    EXPECT_FALSE(handled.header("X-Half-Done"));
    expect_security_headers(handled);
    // The session value set by an after-hook reaches the browser.
    EXPECT_TRUE(handled.header("Set-Cookie").has_value());
    {
        // The lock is held for this block only. The hooks of the next request need it, and keeping
        // it during browser.get would leave both sides waiting.
        std::lock_guard lock(mutex);
        std::vector<std::string> expected = {"before:first",
                                             "before:answering",
                                             "before:last",
                                             "handler",
                                             "after:session-writer",
                                             "after:failing",
                                             "after:registered-first:captured"};
        // The core's CSRF check is the first before-hook and passes GET requests silently.
        EXPECT_EQ(calls, expected);
        calls.clear();
    }

    // With "answer" in the query, the second before-hook replies with 418 itself. "before:last"
    // and "handler" are therefore missing from the expected calls, while the three after entries
    // are the same as before.
    auto answered = browser.get("/hooked?answer=1");
    EXPECT_EQ(answered.status, 418);
    EXPECT_EQ(answered.body, "from hook");
    EXPECT_EQ(answered.header("X-Order").value_or(""), "31");
    expect_security_headers(answered);
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> expected = {"before:first", "before:answering", "after:session-writer",
                                             "after:failing", "after:registered-first:captured"};
        EXPECT_EQ(calls, expected);
        calls.clear();
    }

    // No route matches this path, yet its error page goes through the after-hooks and gets the
    // same "31".
    auto missing = browser.get("/not-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("X-Order").value_or(""), "31");
}

TEST(Pipeline, HooksThatFindNothingInTheStoreTreatItAsEmpty) {
    TestServer server({.prepare = [&](app::AppModule& core) {
        auto& web = core.web();
        web.add_after_hook("reader", [](web::Request& request, web::Response response) {
            // Counting the key gives 0 when nothing was stored. An after-hook must look first like
            // this, because an earlier before-hook may have answered before the value was set.
            response.headers.set("X-Store-Size", std::to_string(request.store.count("captured")));
            return response;
        });
    }});
    TestBrowser browser(server);
    // A CSRF rejection answers before any later before-hook could capture anything.
    auto rejected = browser.post_form("/login", {}, false);
    EXPECT_EQ(rejected.status, 400);
    EXPECT_EQ(rejected.header("X-Store-Size").value_or(""), "0");
    expect_security_headers(rejected);
}

TEST(PlaylistRoute, ServesTheStoredFileWithConditionalRequestsAndRanges) {
    TestServer server;
    TestBrowser browser(server);

    // Without a stored playlist the route gives its own short text with status 404, not the
    // general "Page not found" page.
    auto missing = browser.get("/channels.m3u");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "No playlist loaded.");
    EXPECT_TRUE(missing.header("Content-Type").value_or("").starts_with("text/html"));

    // Stored bytes go out unchanged, even ones the writer would not produce.
    const std::string stored = "#EXTM3U\r\n#EXTINF:-1 x-custom=\"1\",One\r\nhttp://one\r\n";
    // The file is written straight to the data directory while the server is running, so the route
    // has to pick it up on the next request. The CRLF line ends and the unknown attribute would
    // show any rewriting on the way out.
    util::atomic_write_file(server.data_path("current.m3u"), stored);
    auto full = browser.get("/channels.m3u");
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, stored);
    EXPECT_EQ(full.header("Content-Type").value_or(""), "audio/x-mpegurl");
    EXPECT_FALSE(full.header("Content-Disposition").has_value());
    expect_security_headers(full);
    auto etag = full.header("ETag");
    auto modified = full.header("Last-Modified");
    // Both validators are dereferenced in the requests below, so the test stops here if either is
    // missing.
    ASSERT_TRUE(etag && modified);

    auto by_etag = browser.get("/channels.m3u", {{"If-None-Match", *etag}});
    EXPECT_EQ(by_etag.status, 304);
    EXPECT_TRUE(by_etag.body.empty());
    auto by_date = browser.get("/channels.m3u", {{"If-Modified-Since", *modified}});
    EXPECT_EQ(by_date.status, 304);
    // An unknown tag must bring the full answer, which shows that the 304 above came from
    // comparing the tags and not from the header merely being present.
    auto other_etag = browser.get("/channels.m3u", {{"If-None-Match", "\"something-else\""}});
    EXPECT_EQ(other_etag.status, 200);

    struct RangeCase {
        std::string range;
        int status;
        std::string body;
        // Left empty where the header is not compared.
        std::string content_range;
    };
    const std::vector<RangeCase> ranges = {
        {"bytes=0-6", 206, "#EXTM3U", "bytes 0-6/" + std::to_string(stored.size())},
        {"bytes=-5", 206, stored.substr(stored.size() - 5), ""},
        {"bytes=9-", 206, stored.substr(9), ""},
        {"bytes=9999-", 416, "", "bytes */" + std::to_string(stored.size())},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.range);
        auto partial = browser.get("/channels.m3u", {{"Range", range.range}});
        EXPECT_EQ(partial.status, range.status);
        EXPECT_EQ(partial.body, range.body);
        if (!range.content_range.empty()) {
            EXPECT_EQ(partial.header("Content-Range").value_or(""), range.content_range);
        }
    }
    // A stale If-Range gives the whole file.
    auto stale = browser.get("/channels.m3u", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, stored);

    // The route is public and never redirects, even with an account configured.
    server.create_account("admin", "password123");
    EXPECT_EQ(browser.get("/channels.m3u").status, 200);
}

TEST(Connections, IdleKeepAliveConnectionsDoNotStarveOrdinaryRequests) {
    // The server runs in this process, so both ends of 1000 connections count against one limit,
    // about 2000 descriptors in all.
    raise_descriptor_limit();
    TestServer server;
    std::vector<RawConnection> idle;
    // Room for all connections is reserved up front, so the open ones are not moved as the list
    // grows.
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back("127.0.0.1", server.port());
        ASSERT_TRUE(idle.back().connected()) << "connection " << i;
        // Half of them finish one request and then sit idle on a kept-alive connection.
        if (i % 2 == 0) {
            ASSERT_TRUE(idle.back().send_all("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
    }
    // Only the even connections sent a request. Reading their replies here makes sure those
    // requests are finished and the connections are truly idle before the timed request starts.
    for (int i = 0; i < 1000; i += 2) {
        ASSERT_NE(idle[static_cast<std::size_t>(i)].receive(10s, "\"ok\"}").find("200 OK"), std::string::npos)
            << i;
    }
    TestBrowser browser(server);
    auto start = std::chrono::steady_clock::now();
    auto response = browser.get("/healthz");
    EXPECT_EQ(response.status, 200);
    // The bound fails the test if an ordinary request has to wait for idle connections to be given
    // up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Connections, MalformedOrOversizedRequestsDoNotHurtTheServer) {
    TestServer server;
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected_status;  // empty: only "closed without crashing"
    };
    // The binary case passes its length of 8 because it begins with a zero byte, at which a plain
    // C string would end. The last case accepts any outcome for its own connection and relies on
    // the health check after the loop.
    const std::vector<Case> cases = {
        {"garbage request line", "THIS IS NOT HTTP\r\n\r\n", "400"},
        {"bad version", "GET / HTTP/9\r\n\r\n", "400"},
        {"binary noise", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "400"},
        {"megabyte of headers",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024 * 1024, 'a') + "\r\n\r\n", "431"},
        {"bad target", "GET http//:nothing HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        RawConnection connection("127.0.0.1", server.port());
        // The result is ignored on purpose: the server may answer and close before it has taken
        // the whole megabyte of headers, and the reply is what counts.
        connection.send_all(test_case.bytes);
        std::string reply = connection.receive(5s);
        if (!test_case.expected_status.empty()) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + test_case.expected_status)) << reply.substr(0, 80);
        }
    }
    // A new client on a new connection shows that the server still works after all the bad input.
    TestBrowser browser(server);
    EXPECT_EQ(browser.get("/healthz").status, 200);
}

TEST(Connections, ABodyThatStopsHalfWayHoldsNoWorker) {
    TestServer server;
    // More stalled uploads than there are workers: none of them may occupy one.
    std::vector<RawConnection> stalled;
    // Each request promises 1000 bytes and sends the 13 of "username=half", so its body stays
    // incomplete while the connection is open.
    for (int i = 0; i < 20; ++i) {
        stalled.emplace_back("127.0.0.1", server.port());
        ASSERT_TRUE(stalled.back().send_all(
            "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 1000\r\n\r\nusername=half"));
    }
    TestBrowser browser(server);
    // Answered while all 20 uploads are still waiting for the rest of their bodies.
    EXPECT_EQ(browser.get("/healthz").status, 200);
    // Uploads that break off mid-body close cleanly.
    for (auto& connection : stalled) connection.close();
    // Asked again after the connections were dropped, since cleaning up 20 broken uploads must not
    // disturb the server either.
    EXPECT_EQ(browser.get("/healthz").status, 200);
}

// An open page polls /healthz every two seconds. A poll that set the cookie again would send back the
// copy it left with, and one crossing a form post would undo the post's flash message.
TEST(SessionRenewal, TheStatusPollNeverRewritesTheSessionCookie) {
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // The positive half of the check: an ordinary page does set the cookie, so its absence on the
    // poll below means something.
    EXPECT_TRUE(browser.get("/channels").header("Set-Cookie")) << "a page renews the signed-in session";
    // Kept as it was before the post, to play the part of the older copy that a crossing poll
    // carries.
    const auto before_post = browser.client().cookie("halvorn_session");
    ASSERT_TRUE(before_post);

    auto saved =
        browser.post_form("/channels/add", {{"name", "News"}, {"url", "http://example.invalid/news"}});
    // The redirect itself is checked, and the page that shows the message is requested only after
    // the poll. Loading that page earlier could use the message up.
    ASSERT_EQ(saved.status, 302);
    // The poll that left before the post answered, carrying the older cookie.
    auto poll = browser.get("/healthz", {{"Cookie", "halvorn_session=" + *before_post}});
    EXPECT_EQ(poll.status, 200);
    EXPECT_FALSE(poll.header("Set-Cookie"));
    // This request goes out with the cookie the browser holds by itself, so finding the message
    // proves that the post's session is still the current one.
    const auto page = browser.get("/channels");
    EXPECT_NE(page.body.find("flash-success"), std::string::npos) << "the post's message survives the poll";
}

}  // namespace
}  // namespace halvorn::testing
