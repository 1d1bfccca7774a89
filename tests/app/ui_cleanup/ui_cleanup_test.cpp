// The page enhancements: which responses receive which snippets, where, in what order and framing,
// and that the real pipeline adds them to pages before the CSRF helper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/ui_cleanup/install.hpp"
#include "extensions/ui_cleanup/page_enhancements.hpp"
#include "test_server.hpp"

namespace halvorn::testing {
namespace {

namespace cleanup = extensions::ui_cleanup;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared directly with what markers_in returns, so the list order is part of the check: it is
// the order in which the snippets must appear in a page.
const std::vector<std::string> kAllMarkers = {cleanup::kSetupTestStateMarker,
                                              cleanup::kChannelDiscoveryLinkMarker,
                                              cleanup::kPrimaryNavMarker, cleanup::kOnboardingReturnMarker};

// The markers whose element occurs in the body, in the order of their first occurrence.
std::vector<std::string> markers_in(const std::string& body) {
    // The offset comes first in each pair so that the plain sort orders by position in the body;
    // the marker name would only break a tie.
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const auto& marker : kAllMarkers) {
        // The closing quote is part of the search text, so id="halvorn-v1-primary-nav-style" does
        // not count as the nav marker, and neither does a bare mention of the name inside a
        // script.
        auto at = body.find("id=\"" + marker + "\"");
        if (at != std::string::npos) found.emplace_back(at, marker);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [at, marker] : found) names.push_back(marker);
    return names;
}

web::Response page(std::string body, int status = 200,
                   std::string content_type = "text/html; charset=utf-8") {
    web::Response response = web::Response::text(std::move(body), status, std::move(content_type));
    return response;
}

TEST(UiCleanupInjection, WhichResponsesGetWhichSnippets) {
    const std::string plain = "<html><body><p>x</p></body></html>";
    // Same HTML, status and content type as the first case, so only the passthrough flag can keep
    // the snippets out.
    web::Response file_like = page(plain);
    file_like.passthrough = true;
    struct Case {
        const char* name;
        web::Response response;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"html page", page(plain), kAllMarkers});
    cases.push_back({"content type in capitals", page(plain, 200, "TEXT/HTML"), kAllMarkers});
    cases.push_back({"closing tag in capitals", page("<html><BODY>x</BODY></html>"), kAllMarkers});
    cases.push_back({"not found page", page(plain, 404), {}});
    cases.push_back({"error page", page(plain, 500), {}});
    cases.push_back({"redirect", page(plain, 302), {}});
    cases.push_back({"json", page(plain, 200, "application/json"), {}});
    cases.push_back({"plain text", page(plain, 200, "text/plain"), {}});
    cases.push_back({"file streamed from disk", std::move(file_like), {}});
    cases.push_back({"no closing body tag", page("<html><body><p>x</p></html>"), {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Body and headers are copied first because the response is moved into the call. An empty
        // expected list means that both must come back unchanged, not merely without markers.
        const std::string before = c.response.body;
        const auto before_headers = c.response.headers.entries();
        web::Response result = cleanup::apply_v022_ui_cleanup(std::move(c.response));
        if (c.expected.empty()) {
            EXPECT_EQ(result.body, before);
            EXPECT_EQ(result.headers.entries(), before_headers);
        } else {
            EXPECT_EQ(markers_in(result.body), c.expected);
            EXPECT_EQ(result.headers.value("Content-Length"), std::to_string(result.body.size()));
        }
    }

    // A page that has the navigation marker gets the other three, and only once.
    web::Response has_nav =
        cleanup::apply_v022_ui_cleanup(page("<body><style></style>"
                                            "<b id=\"halvorn-v1-primary-nav\"></b></body>"));
    // The nav element already stands in the page, ahead of the insertion point, so it is found
    // first; the three added markers follow in their usual order.
    EXPECT_EQ(
        markers_in(has_nav.body),
        (std::vector<std::string>{cleanup::kPrimaryNavMarker, cleanup::kSetupTestStateMarker,
                                  cleanup::kChannelDiscoveryLinkMarker, cleanup::kOnboardingReturnMarker}));
    // Style and script of the navigation share one snippet, so skipping it for its marker must
    // leave out the style as well.
    EXPECT_THAT(has_nav.body, Not(HasSubstr("id=\"halvorn-v1-primary-nav-style\"")));
}

TEST(UiCleanupInjection, InsertsBeforeTheLastClosingBodyFramedByLineFeedsAndOnlyOnce) {
    // The first closing body tag sits inside the pre element as a decoy. Inserting at the first
    // match would split head, while the expected text keeps head whole and puts the block before
    // tail.
    const std::string head = "<html><body><pre></body></pre>";
    const std::string tail = "</body></html>";
    web::Response once = cleanup::apply_v022_ui_cleanup(page(head + tail));
    // Each snippet is preceded by a line feed and one more ends the block, so two snippets A and B
    // would give "\nA\nB\n".
    std::string expected_block;
    for (const auto& snippet : cleanup::page_enhancement_snippets()) expected_block += "\n" + snippet.html;
    expected_block += "\n";
    EXPECT_EQ(once.body, head + expected_block + tail);

    // Every snippet is present now: a second pass changes nothing.
    const std::string first = once.body;
    web::Response twice = cleanup::apply_v022_ui_cleanup(std::move(once));
    EXPECT_EQ(twice.body, first);

    // Each style comes right before its script, under its own id.
    const auto& snippets = cleanup::page_enhancement_snippets();
    EXPECT_THAT(snippets[2].html, ::testing::StartsWith("<style id=\"halvorn-v1-primary-nav-style\">"));
    EXPECT_THAT(snippets[3].html, ::testing::StartsWith("<style id=\"halvorn-v1-onboarding-return-style\">"));
    for (const char* text :
         {"'halvorn.setup.test.form.v022'", "'Choose Channels'", "'Check Health'",
          "'halvornDiscoverChannelsLink'", "'halvornSourceHealthLink'", "'halvornV1Nav'",
          "'halvornOnboardingReturn'", "z-index: 4900", "z-index: 5000", "'\\u2190 Continue setup'"}) {
        EXPECT_THAT(first, HasSubstr(text));
    }
}

class UiCleanupPipelineTest : public ::testing::Test {
  protected:
    static void add_test_pages(app::AppModule& core) {
        core.web().add_route(
            {"GET"}, "/test-page", "test_page",
            [](web::Request&) { return web::Response::html("<html><body><main>page</main></body></html>"); },
            web::Access::kPublic);
    }
    // The browser is built from the server, so the server has to be declared first; members are
    // constructed in this order and destroyed in reverse.
    TestServer server_{TestServerOptions{.prepare = add_test_pages}};
    TestBrowser browser_{server_};
};

TEST_F(UiCleanupPipelineTest, PagesGetTheSnippetsBeforeTheCsrfHelperAndNothingElseDoes) {
    for (const char* path : {"/test-page", "/first-run-account"}) {
        SCOPED_TRACE(path);
        auto response = browser_.get(path);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(markers_in(response.body), kAllMarkers);
        // The marker list was just matched in order, with this one last, so if it precedes the
        // helper the other three do too.
        const auto last_snippet = response.body.find("id=\"halvorn-v1-onboarding-return\"");
        const auto helper = response.body.find("id=\"halvorn-csrf-helper\"");
        // Must stop the test here: npos is the largest offset, so a missing helper would let the
        // comparison below pass.
        ASSERT_NE(helper, std::string::npos);
        EXPECT_LT(last_snippet, helper);
        // The length has to cover the snippets and the helper together. A missing header becomes
        // an empty string and fails as a mismatch.
        EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(response.body.size()));
    }
    EXPECT_EQ(markers_in(browser_.get("/healthz").body), std::vector<std::string>{});
    auto missing = browser_.get("/no-such-page");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(markers_in(missing.body), std::vector<std::string>{});
    auto css = browser_.get("/static/halvorn.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(markers_in(css.body), std::vector<std::string>{});
}

TEST_F(UiCleanupPipelineTest, TheHookRunsFirstAndInstallsOnce) {
    // The server already has the hook, as the page test above gets its snippets without this call;
    // a second install must therefore leave the count at one.
    cleanup::install(server_.core());
    const auto hooks = server_.core().web().after_hook_names();
    EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "apply_v022_ui_cleanup"), 1);
    // Registered last, so it runs first over every response.
    EXPECT_EQ(hooks.back(), "apply_v022_ui_cleanup");
}

}  // namespace
}  // namespace halvorn::testing
