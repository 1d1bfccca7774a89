/*
 * Checks that markup goes into an HTML page right before its last closing body tag, and that a
 * response which does not qualify is left unchanged. The tests build a Response with page(), run
 * the injection, which changes that response in place, and compare the returned flag, the body and
 * often the Content-Length header. The flag says whether something was inserted, so a page without
 * a body end gives false.
 */
#include "web/injection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace halvorn::web {
namespace {

// Sets Content-Length from the starting body, so a test can see whether injection brought the
// header up to date: the 34-byte page that gains the 3 bytes of [S] must end with 37.
Response page(std::string body, int status = 200, std::string content_type = "text/html; charset=utf-8") {
    Response response = Response::text(std::move(body), status, std::move(content_type));
    response.update_content_length();
    return response;
}

TEST(Injection, OnlyOrdinaryHtmlPagesOfStatus200Qualify) {
    // Three responses change one property each of the qualifying page and keep its closing tag in
    // the body, so a refusal in the table below comes from that property.
    Response passthrough = page("<body></body>");
    passthrough.passthrough = true;
    Response streamed = page("<body></body>");
    streamed.file = FileBody{nullptr, 0, 0};
    Response untyped = page("<body></body>");
    untyped.headers.remove("Content-Type");

    const struct {
        const char* name;
        Response response;
        bool qualifies;
    } cases[] = {
        {"HtmlWithCharset", page("<body></body>"), true},
        {"BareHtml", page("<body></body>", 200, "text/html"), true},
        {"UpperCaseType", page("<body></body>", 200, "TEXT/HTML; Charset=UTF-8"), true},
        {"NotFound", page("<body></body>", 404), false},
        {"ServerError", page("<body></body>", 500), false},
        {"Redirect", Response::redirect("/login"), false},
        {"Created", page("<body></body>", 201), false},
        {"Json", page("<body></body>", 200, "application/json"), false},
        {"XhtmlIsNotTextHtml", page("<body></body>", 200, "application/xhtml+xml"), false},
        {"PlainText", page("<body></body>", 200, "text/plain"), false},
        {"NoContentType", untyped, false},
        {"PassThroughFile", passthrough, false},
        {"StreamedFile", streamed, false},
    };
    for (const auto& [name, response, qualifies] : cases) {
        EXPECT_EQ(qualifies_for_injection(response), qualifies) << name;
        // Injection writes into its argument and the table is const, so each row works on a copy.
        // The qualifying bodies have a body end and no marker yet, so one flag predicts all three
        // checks.
        Response injected = response;
        EXPECT_EQ(inject_before_body_end(injected, {{"m", "<script id=\"m\"></script>"}}), qualifies) << name;
        EXPECT_EQ(injected.body.find("id=\"m\"") != std::string::npos, qualifies) << name;
    }
}

TEST(Injection, InsertsBeforeTheLastBodyEndOfAnyCase) {
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"Plain", "<html><body><p>x</p></body></html>", "<html><body><p>x</p>[S]</body></html>"},
        {"UpperCase", "<BODY>x</BODY>", "<BODY>x[S]</BODY>"},
        {"MixedCase", "x</Body >y</bOdY>z", "x</Body >y[S]</bOdY>z"},
        // A "</body>" inside a script or a comment comes first; the real one is the last.
        {"LastOfSeveral", "<script>'</body>'</script><!-- </body> --></body>\n",
         "<script>'</body>'</script><!-- </body> -->[S]</body>\n"},
        {"NoBodyEnd", "<html><p>fragment</p></html>", "<html><p>fragment</p></html>"},
        {"BrokenBodyEnd", "<p>x</bod y>", "<p>x</bod y>"},
        {"Empty", "", ""},
    };
    for (const auto& [name, body, expected] : cases) {
        Response response = page(body);
        const bool inserted = inject_before_body_end(response, {{"s", "[S]"}});
        EXPECT_EQ(response.body, expected) << name;
        // Derived from the row: where the text is expected to stay the same, for want of a body
        // end, the call must report false.
        EXPECT_EQ(inserted, expected != body) << name;
        EXPECT_EQ(response.headers.value("Content-Length"), std::to_string(expected.size())) << name;
    }
}

TEST(Injection, SkipsSnippetsWhoseMarkerIsAlreadyThereAndKeepsTheOrder) {
    const std::vector<Snippet> snippets = {
        {"first-marker", "<style id=\"first-marker\">a{}</style>"},
        {"second-marker", "<script id=\"second-marker\">1</script>"},
        {"third-marker", "<script id=\"third-marker\">\xe2\x98\x83</script>"},
    };
    // The second marker sits on an unrelated div, and that is enough to skip the script with the
    // same id. The first and third snippets go in, in vector order.
    Response response = page("<body><div id=\"second-marker\"></div></body>");
    EXPECT_TRUE(inject_before_body_end(response, snippets));
    EXPECT_EQ(response.body,
              "<body><div id=\"second-marker\"></div><style id=\"first-marker\">a{}</style>"
              "<script id=\"third-marker\">\xe2\x98\x83</script></body>");
    EXPECT_EQ(response.headers.value("Content-Length"), std::to_string(response.body.size()));

    // A second run over the same page inserts nothing more.
    const std::string once = response.body;
    EXPECT_FALSE(inject_before_body_end(response, snippets));
    EXPECT_EQ(response.body, once);

    // The marker must be the exact attribute text; a longer id or a mention elsewhere does not count.
    Response lookalike = page("<p>first-marker</p><b id=\"first-marker-old\"></b></body>");
    // The match includes the closing quote, so the longer id does not block the snippet.
    EXPECT_TRUE(inject_before_body_end(lookalike, {snippets[0]}));
    EXPECT_NE(lookalike.body.find("<style id=\"first-marker\">"), std::string::npos);
}

TEST(Injection, RawInsertionFollowsTheSameRule) {
    Response response = page("<body>a</body>");
    EXPECT_TRUE(insert_before_body_end(response, "<aside>panel</aside>"));
    EXPECT_EQ(response.body, "<body>a<aside>panel</aside></body>");
    EXPECT_EQ(response.headers.value("Content-Length"), std::to_string(response.body.size()));

    // The page has a body end, so the 404 status alone keeps the text out.
    Response error = page("<body>a</body>", 404);
    EXPECT_FALSE(insert_before_body_end(error, "<aside>panel</aside>"));
    EXPECT_EQ(error.body, "<body>a</body>");
}

}  // namespace
}  // namespace halvorn::web
