// Routing and the handler stage of the pipeline, called directly without a server.

#include "web/application.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorn::web {
namespace {

// The target goes through set_target, which splits off the query, so tests can write whole targets
// such as "/channels?sort=name". A refused target is reported with its text, but the check is not
// fatal and the request is still returned.
Request make_request(std::string method, std::string_view target) {
    Request request;
    request.method = std::move(method);
    EXPECT_TRUE(request.set_target(target)) << target;
    return request;
}

// Answers with the endpoint and its parameters, so a test sees which route ran with what.
Response echo(Request& request) {
    // The endpoint and the parameters are filled in by the routing before the handler is called,
    // so this text is evidence of the match itself. The routes here have at most one parameter, so
    // the order of path_params does not matter to the expected strings.
    std::string text = request.endpoint;
    for (const auto& [name, value] : request.path_params) text += " " + name + "=" + value;
    return Response::text(text);
}

// A route table shaped like the application's: literals, one-segment and rest-of-path parameters,
// registered so that the more general routes come first.
class Routing : public ::testing::Test {
  protected:
    // Each route is public, so these tests need no login guard. The order matters: "pick_guide"
    // stands before "pick_all_guides" and "static" before "special_static", so a router that took
    // the first match would fail the precedence rows below.
    Routing() {
        app_.add_route({"GET"}, "/", "index", echo, Access::kPublic);
        app_.add_route({"GET", "POST"}, "/channels", "channels_page", echo, Access::kPublic);
        app_.add_route({"POST", "DELETE"}, "/api/guide/discover/<path:channel_id>", "pick_guide", echo,
                       Access::kPublic);
        app_.add_route({"POST"}, "/api/guide/discover/auto", "pick_all_guides", echo, Access::kPublic);
        app_.add_route({"GET"}, "/logos/<filename>", "logo", echo, Access::kPublic);
        app_.add_route({"GET"}, "/logo/<index>/edit", "edit_logo", echo, Access::kPublic);
        app_.add_route({"GET"}, "/static/<path:filename>", "static", echo, Access::kPublic);
        app_.add_route({"GET"}, "/static/special/<name>", "special_static", echo, Access::kPublic);
    }

    // Application::handle works on a request it may change, so it needs a named object. The
    // request is gone when this returns; a test that must set headers first builds its own with
    // make_request.
    Response call(std::string method, std::string_view target) {
        Request request = make_request(std::move(method), target);
        return app_.handle(request);
    }

    Application app_;
};

TEST_F(Routing, MatchesLiteralsParametersAndTheRestOfThePath) {
    // Each row is one request against the fixture's table. A null body marks the rows where no
    // route runs and only the status is checked.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;  // endpoint and parameters
    } cases[] = {
        {"GET", "/", 200, "index"},
        {"GET", "/channels", 200, "channels_page"},
        {"GET", "/channels?sort=name", 200, "channels_page"},
        {"GET", "/logos/a.png", 200, "logo filename=a.png"},
        {"GET", "/logo/12/edit", 200, "edit_logo index=12"},
        {"GET", "/static/css/site.css", 200, "static filename=css/site.css"},
        // A literal beats a parameter, and a one-segment parameter beats the rest of the path,
        // whatever the order of registration.
        {"POST", "/api/guide/discover/auto", 200, "pick_all_guides"},
        {"POST", "/api/guide/discover/auto/x", 200, "pick_guide channel_id=auto/x"},
        {"POST", "/api/guide/discover/news.uk", 200, "pick_guide channel_id=news.uk"},
        {"GET", "/static/special/x.css", 200, "special_static name=x.css"},
        // Percent-decoded before matching; an encoded slash then separates segments.
        {"GET", "/logos/caf%C3%A9%20hd.png", 200, "logo filename=caf\xc3\xa9 hd.png"},
        {"POST", "/api/guide/discover/a%2Fb%3F", 200, "pick_guide channel_id=a/b?"},
        {"GET", "/logos/a%2Fb.png", 404, nullptr},
        // Parameters never match empty segments; paths must match whole.
        {"GET", "/logos/", 404, nullptr},
        {"GET", "/static/", 404, nullptr},
        {"GET", "/logos", 404, nullptr},
        {"GET", "/channels/", 404, nullptr},
        {"GET", "/channels/extra", 404, nullptr},
        {"GET", "/logos/a.png/more", 404, nullptr},
        {"GET", "/Channels", 404, nullptr},
    };
    for (const auto& [method, target, status, body] : cases) {
        const Response response = call(method, target);
        EXPECT_EQ(response.status, status) << method << " " << target;
        // The guard is needed because comparing the body with a null pointer would be undefined;
        // in the 404 rows the body is the default error page, which this test leaves open.
        if (body) {
            EXPECT_EQ(response.body, body) << method << " " << target;
        }
    }
}

// A path that some route matches, but with no route allowing the method, gives 405; a path no
// route matches gives 404. So DELETE on "/channels" is 405 while DELETE on "/nowhere" is 404.
TEST_F(Routing, WrongMethodIs405AndHeadServesGetRoutes) {
    EXPECT_EQ(call("DELETE", "/channels").status, 405);
    EXPECT_EQ(call("POST", "/logos/a.png").status, 405);
    // The literal refuses DELETE, so the parameter route that allows it takes the request.
    EXPECT_EQ(call("DELETE", "/api/guide/discover/auto").body, "pick_guide channel_id=auto");
    // Both discover routes match this path, the literal and the parameter one, but they allow only
    // POST and POST or DELETE, so no candidate is left for GET.
    EXPECT_EQ(call("GET", "/api/guide/discover/auto").status, 405);
    EXPECT_EQ(call("POST", "/").status, 405);
    EXPECT_EQ(call("DELETE", "/nowhere").status, 404);

    // HEAD is served by a route registered for GET alone, and handle returns the body that the
    // handler made. Leaving it off the wire is therefore not the job of this stage.
    const Response head = call("HEAD", "/logos/a.png");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "logo filename=a.png");
    EXPECT_EQ(call("HEAD", "/api/guide/discover/auto").status, 405);  // POST routes only
}

// The same path may be registered twice as long as the endpoint names differ. Candidates are tried
// in order of precedence, then of registration, and one that refuses the method is passed over:
// POST skips "first_feed" and lands on "second_feed", PUT skips both literals and reaches
// "/<name>" with name=feed, and DELETE finds nobody and gets 405.
TEST(RoutingOrder, OfRoutesForOnePathTheFirstThatAllowsTheMethodWins) {
    Application app;
    app.add_route({"GET"}, "/feed", "first_feed", echo, Access::kPublic);
    app.add_route({"GET", "POST"}, "/feed", "second_feed", echo, Access::kPublic);
    app.add_route({"PUT"}, "/<name>", "any_name", echo, Access::kPublic);
    const struct {
        const char* method;
        int status;
        const char* body;
    } cases[] = {
        {"GET", 200, "first_feed"},         {"HEAD", 200, "first_feed"}, {"POST", 200, "second_feed"},
        {"PUT", 200, "any_name name=feed"}, {"DELETE", 405, nullptr},
    };
    for (const auto& [method, status, body] : cases) {
        // A new request for each row keeps the endpoint and parameters of one match from leaking
        // into the next.
        Request request = make_request(method, "/feed");
        const Response response = app.handle(request);
        EXPECT_EQ(response.status, status) << method;
        if (body) {
            EXPECT_EQ(response.body, body) << method;
        }
    }
}

// A one-segment parameter has its slash encoded, so "1/2" becomes "1%2F2", while a rest-of-path
// parameter keeps its slashes as separators. Arguments the pattern does not use go into the query,
// where "b" comes before "next" although the call lists them the other way round.
TEST_F(Routing, UrlForFillsParametersAndPutsTheRestInTheQuery) {
    EXPECT_EQ(app_.url_for("index"), "/");
    EXPECT_EQ(app_.url_for("channels_page"), "/channels");
    EXPECT_EQ(app_.url_for("logo", {{"filename", "caf\xc3\xa9 1/2.png"}}), "/logos/caf%C3%A9%201%2F2.png");
    EXPECT_EQ(app_.url_for("static", {{"filename", "css/site a.css"}}), "/static/css/site%20a.css");
    EXPECT_EQ(app_.url_for("logo", {{"filename", "a.png"}, {"next", "/channels?x=1"}, {"b", "x y"}}),
              "/logos/a.png?b=x%20y&next=%2Fchannels%3Fx%3D1");
    EXPECT_EQ(app_.url_for("channels_page", {{"sort", "name"}}), "/channels?sort=name");

    // What url_for writes routes back to the same parameters.
    const std::string url = app_.url_for("pick_guide", {{"channel_id", "news/uk?#"}});
    EXPECT_EQ(call("POST", url).body, "pick_guide channel_id=news/uk?#");

    // A missing parameter and an unknown endpoint are both mistakes of the calling code, so they
    // throw logic_error instead of giving a broken link.
    EXPECT_THROW(app_.url_for("logo"), std::logic_error);
    EXPECT_THROW(app_.url_for("no_such_endpoint"), std::logic_error);
    EXPECT_TRUE(app_.has_endpoint("static"));
    // The name is a registered one plus a letter, so a lookup by prefix would show up here.
    EXPECT_FALSE(app_.has_endpoint("statics"));
}

// The name is refused even though the path is new, because url_for finds a route by its endpoint
// name and two routes under one name would make that ambiguous. After the exception the table must
// be as it was: "/other" is unknown and "logo" still builds its first address.
TEST_F(Routing, AnEndpointNameIsRegisteredOnce) {
    EXPECT_THROW(app_.add_route({"GET"}, "/other", "logo", echo, Access::kPublic), std::logic_error);
    EXPECT_EQ(call("GET", "/other").status, 404);  // the refused route was not added
    EXPECT_EQ(app_.url_for("logo", {{"filename", "a"}}), "/logos/a");
}

// An AbortWithStatus thrown by a handler and a path without a route both end in the error handler
// registered for the status. Without one, handle builds a default page, as the 413 case shows.
TEST(Application, AbortedRequestsGoToTheErrorHandlerOfTheirStatus) {
    Application app;
    app.add_route(
        {"GET"}, "/missing", "missing", [](Request&) -> Response { throw AbortWithStatus{404}; },
        Access::kPublic);
    app.add_route(
        {"GET"}, "/large", "large", [](Request&) -> Response { throw AbortWithStatus{413}; },
        Access::kPublic);
    app.set_error_handler(404, [](Request& request, const ErrorInfo& info) {
        // An abort is a chosen answer and no failure, so the handler gets its status but no
        // exception to describe.
        EXPECT_FALSE(info.failure);
        // Response::text answers 200 when no status is named, so the handler has to pass the
        // status of the error on.
        return Response::text("custom 404 for " + request.path + " at " + request.endpoint, info.status);
    });

    Request missing = make_request("GET", "/missing");
    const Response not_found = app.handle(missing);
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.body, "custom 404 for /missing at missing");

    Request unknown = make_request("GET", "/unknown");
    // No route matched, so the endpoint is still empty and the text ends right after "at ". An
    // error handler must be ready for that.
    EXPECT_EQ(app.handle(unknown).body, "custom 404 for /unknown at ");

    // No 413 handler: the plain default page of that status.
    Request large = make_request("GET", "/large");
    const Response too_large = app.handle(large);
    EXPECT_EQ(too_large.status, 413);
    EXPECT_NE(too_large.body.find("413 Request Entity Too Large"), std::string::npos);
}

// The guard decides by its result: nullopt lets the request go on to the handler, a Response is
// sent in the handler's place. Both counters run on through all four requests, so each expected
// number is a total: the guard is called for the two private requests and stays at 2 after the
// unknown path.
TEST(Application, LoginGuardRunsOnlyForRoutesThatRequireSignIn) {
    Application app;
    int guard_calls = 0;
    int handler_calls = 0;
    app.add_route(
        {"GET"}, "/public", "public_page",
        [&](Request&) {
            ++handler_calls;
            return Response::text("public");
        },
        Access::kPublic);
    app.add_route(
        {"GET"}, "/private", "private_page",
        [&](Request&) {
            ++handler_calls;
            return Response::text("private");
        },
        Access::kSignedIn);
    app.set_login_guard([&](Request& request) -> std::optional<Response> {
        ++guard_calls;
        if (request.header("X-Signed-In") == "yes") return std::nullopt;
        return Response::redirect("/login");
    });

    Request anonymous_public = make_request("GET", "/public");
    EXPECT_EQ(app.handle(anonymous_public).body, "public");
    EXPECT_EQ(guard_calls, 0);

    Request anonymous_private = make_request("GET", "/private");
    const Response refused = app.handle(anonymous_private);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.headers.value("Location"), "/login");
    EXPECT_EQ(guard_calls, 1);
    EXPECT_EQ(handler_calls, 1);  // only the public one ran

    Request signed_in = make_request("GET", "/private");
    signed_in.headers.set("X-Signed-In", "yes");
    EXPECT_EQ(app.handle(signed_in).body, "private");
    EXPECT_EQ(guard_calls, 2);
    EXPECT_EQ(handler_calls, 2);

    // Unknown paths never reach the guard.
    Request unknown = make_request("GET", "/private/x");
    EXPECT_EQ(app.handle(unknown).status, 404);
    EXPECT_EQ(guard_calls, 2);
}

// An exception that leaves a handler reaches the 500 handler inside ErrorInfo, and
// describe_failure turns it into text: the type and message, then one "Caused by" line for the
// nested exception, with the outer one first.
TEST(Application, HandlerFailuresReachThe500HandlerWithTheirDescription) {
    Application app;
    app.add_route(
        {"GET"}, "/nested", "nested",
        [](Request&) -> Response {
            try {
                throw std::invalid_argument("bad channel number");
            } catch (...) {
                // This has to stand inside the catch block, because throw_with_nested stores the
                // exception being handled at that moment; elsewhere there would be no cause to
                // report.
                std::throw_with_nested(std::runtime_error("could not save the playlist"));
            }
        },
        Access::kPublic);
    app.add_route(
        {"GET"}, "/plain", "plain", [](Request&) -> Response { throw std::out_of_range("index 7"); },
        Access::kPublic);
    // An int is no std::exception and has neither type name nor message to read, so the failure
    // must still be caught and described in general words.
    app.add_route(
        {"GET"}, "/odd", "odd", [](Request&) -> Response { throw 42; }, Access::kPublic);
    // The error handler writes here through a reference, so each request replaces the text of the
    // one before and the checks must follow their own request directly.
    std::string described;
    app.set_error_handler(500, [&](Request& request, const ErrorInfo& info) {
        described = describe_failure(info.failure);
        return Response::text("failed at " + request.endpoint, info.status);
    });

    Request nested = make_request("GET", "/nested");
    const Response failed = app.handle(nested);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "failed at nested");
    EXPECT_EQ(described,
              "std::runtime_error: could not save the playlist\n"
              "Caused by: std::invalid_argument: bad channel number");

    Request plain = make_request("GET", "/plain");
    EXPECT_EQ(app.handle(plain).status, 500);
    EXPECT_EQ(described, "std::out_of_range: index 7");

    Request odd = make_request("GET", "/odd");
    EXPECT_EQ(app.handle(odd).status, 500);
    EXPECT_EQ(described, "unknown failure");

    // A null exception pointer, as an abort leaves in ErrorInfo, gives an empty text, so a caller
    // need not test for it first.
    EXPECT_EQ(describe_failure(nullptr), "");
}

// The exception of the error handler must not escape from handle or call the same handler again;
// the default page of the status is used in its place.
TEST(Application, AFailingErrorHandlerFallsBackToThePlainPage) {
    Application app;
    app.add_route(
        {"GET"}, "/boom", "boom", [](Request&) -> Response { throw std::runtime_error("boom"); },
        Access::kPublic);
    app.set_error_handler(500,
                          [](Request&, const ErrorInfo&) -> Response { throw std::runtime_error("again"); });
    Request request = make_request("GET", "/boom");
    const Response response = app.handle(request);
    EXPECT_EQ(response.status, 500);
    EXPECT_NE(response.body.find("500 Internal Server Error"), std::string::npos);
    EXPECT_EQ(response.body.find("boom"), std::string::npos);  // nothing technical reaches the page
    // The page replaces the answer that failed, so its length must be counted from this body; a
    // wrong length would make the client wait for more bytes or cut the page off.
    EXPECT_EQ(response.headers.value("Content-Length"), std::to_string(response.body.size()));
}

// The cookie is checked at three sizes: one where dropping the messages makes the session fit, one
// where even that does not help and no cookie is sent, and a small one that goes out as usual.
TEST(Application, ASessionTooLargeForACookieIsNeverSent) {
    Application app;
    app.set_session_codec(std::make_shared<SessionCodec>("signing-key", SessionSettings{}));
    app.add_route(
        {"GET"}, "/grow", "grow",
        [](Request& request) {
            // The value call throws when the query has no size, which would show as a 500 without
            // the expected cookie, so each target below names one.
            const auto size = std::stoul(request.query_value("size").value());
            request.session.set("halvorn_csrf_token", std::string(43, 't'));
            // Queued before the session grew, so it was not cut to fit then.
            if (request.query_value("flash")) request.session.flash("error", std::string(2'000, 'f'));
            // When the message was queued the session held 43 + 2,000 characters; this line brings
            // the values to 3,543 in the first case, before any encoding. The size can thus be
            // judged only after the handler has finished.
            request.session.set("other", std::string(size, 'o'));
            return Response::text("grown");
        },
        Access::kPublic);
    auto cookie_of = [&](std::string_view target) {
        Request request = make_request("GET", target);
        return app.handle(request).headers.get("Set-Cookie");
    };
    // The messages give way first; the sign-in values stay.
    const auto without_flashes = cookie_of("/grow?size=1500&flash=1");
    ASSERT_TRUE(without_flashes.has_value());
    // The limit is compared with the name and value together, up to the first semicolon; the
    // attributes after it are not counted.
    EXPECT_LT(without_flashes->substr(0, without_flashes->find(';')).size(), kMaxSessionCookieBytes);
    const std::string prefix = "halvorn_session=";
    // The value lies between the prefix and the first semicolon. The prefix has 16 characters, so
    // with the semicolon at position p the value is p - 16 characters long.
    const std::string value =
        without_flashes->substr(prefix.size(), without_flashes->find(';') - prefix.size());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A second codec with the same key and settings can read the cookie, since the values travel
    // in it and are not kept by the application. The time is passed in as whole seconds since the
    // epoch.
    auto values = SessionCodec("signing-key", SessionSettings{})
                      .decode(value, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    ASSERT_TRUE(values.has_value());
    // The whole entry of queued messages is gone, not just shortened, while "other" keeps its
    // 1,500 characters.
    EXPECT_FALSE(values->contains("_flashes"));
    EXPECT_EQ((*values)["other"], std::string(1'500, 'o'));
    // A session that cannot fit at all leaves the browser's cookie as it was.
    EXPECT_FALSE(cookie_of("/grow?size=5000").has_value());
    // The small session shows that the missing cookie above comes from the size and not from the
    // route or the setup.
    EXPECT_TRUE(cookie_of("/grow?size=100").has_value());
}

// The shortcut for unchanged files runs the whole pipeline around the probe's 304, or nothing at all
// (so that the handler thread that then takes the request does not run the hooks a second time).
TEST(Application, AnUnchangedConditionalRequestIsAnsweredByItsProbeInsideThePipeline) {
    Application app;
    int handler_calls = 0;
    int probe_calls = 0;
    int before_calls = 0;
    // One handler serves all three routes and counts its calls. The total must still be 0 at the
    // end, since handle_not_modified never falls through to a handler.
    auto handler = [&](Request&) {
        ++handler_calls;
        return Response::text("whole file");
    };
    app.add_route({"GET"}, "/file", "file", handler, Access::kPublic);
    app.add_route({"GET"}, "/private-file", "private_file", handler, Access::kSignedIn);
    app.add_route({"GET"}, "/plain", "plain", handler, Access::kPublic);
    // The probe's 304 stands only for the tag "current".
    auto probe = [&](const Request& request) -> std::optional<Response> {
        ++probe_calls;
        // A request passes with the current tag or with any date at all; a stale tag without a
        // date yields nullopt. That is enough here, as the test is about the steps around the
        // probe and not about comparing dates.
        if (request.header("If-None-Match") != "\"current\"" &&
            !request.headers.contains("If-Modified-Since"))
            return std::nullopt;
        Response response;
        response.status = 304;
        response.headers.set("ETag", "\"current\"");
        return response;
    };
    app.set_not_modified_probe("file", probe);
    app.set_not_modified_probe("private_file", probe);
    // The alias gets no probe of its own; the probe belongs to the endpoint "file", so it also
    // answers for the second address.
    app.add_route_alias("/file-again", "file");
    // The query lets a single row choose to be refused by the hook, while the others pass through
    // with nullopt.
    app.add_before_hook("count", [&](Request& request) -> std::optional<Response> {
        ++before_calls;
        if (request.query_value("refuse")) return Response::text("refused by a hook", 403);
        return std::nullopt;
    });
    // The header is the proof that the after-hooks ran, and it is expected on the redirect and the
    // 403 as well as on the 304.
    app.add_after_hook("mark", [](Request&, Response response) {
        response.headers.set("X-After", "yes");
        return response;
    });
    // This guard turns everybody away, so the signed-in route must give a 302 even though its
    // probe would have said 304.
    app.set_login_guard([](Request&) -> std::optional<Response> { return Response::redirect("/login"); });
    EXPECT_THROW(app.set_not_modified_probe("nowhere", probe), std::logic_error);

    // The probe is asked first and decides whether the pipeline is run at all. With a stale tag it
    // is called once, says nullopt, and no hook runs; with "refuse=1" it is called once, the
    // pipeline starts, and the hook's 403 takes the place of the 304.
    const struct {
        const char* name;
        const char* method;
        const char* target;
        std::vector<std::pair<const char*, const char*>> headers;
        std::optional<int> status;  // nullopt: left to the handler thread, nothing run
        bool probed;
    } cases[] = {
        {"current tag", "GET", "/file", {{"If-None-Match", "\"current\""}}, 304, true},
        {"HEAD by date",
         "HEAD",
         "/file",
         {{"If-Modified-Since", "Mon, 21 Dec 2026 10:00:00 GMT"}},
         304,
         true},
        {"second address", "GET", "/file-again", {{"If-None-Match", "\"current\""}}, 304, true},
        {"stale tag", "GET", "/file", {{"If-None-Match", "\"old\""}}, std::nullopt, true},
        {"no validators", "GET", "/file", {}, std::nullopt, false},
        {"not a GET", "POST", "/file", {{"If-None-Match", "\"current\""}}, std::nullopt, false},
        {"route without a probe", "GET", "/plain", {{"If-None-Match", "\"current\""}}, std::nullopt, false},
        {"unknown path", "GET", "/nothing", {{"If-None-Match", "\"current\""}}, std::nullopt, false},
        // The sign-in guard and the before-hooks still decide first.
        {"signed-in route", "GET", "/private-file", {{"If-None-Match", "\"current\""}}, 302, true},
        {"hook answers", "GET", "/file?refuse=1", {{"If-None-Match", "\"current\""}}, 403, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = make_request(c.method, c.target);
        for (const auto& [name, value] : c.headers) request.headers.add(name, value);
        // The counters add up over the rows, so each row compares with the values just before its
        // own call.
        const int probes_before = probe_calls;
        const int hooks_before = before_calls;
        const std::optional<Response> answer = app.handle_not_modified(request);
        EXPECT_EQ(probe_calls - probes_before, c.probed ? 1 : 0);
        // Fatal on purpose: the lines below read both optionals, which is allowed only when the
        // two agree on having a value.
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        // The hook runs exactly when there is an answer. The signed-in row expects it too, which
        // means the before-hooks come ahead of the login guard; with the order swapped the
        // redirect would leave this count at 0.
        EXPECT_EQ(before_calls - hooks_before, c.status ? 1 : 0);
        if (!answer) continue;
        EXPECT_EQ(answer->status, *c.status);
        EXPECT_EQ(answer->headers.value("X-After"), "yes");
        if (answer->status == 304) {
            EXPECT_EQ(answer->headers.value("ETag"), "\"current\"");
            EXPECT_EQ(answer->body, "");
        }
    }
    EXPECT_EQ(handler_calls, 0);
}

}  // namespace
}  // namespace halvorn::web
