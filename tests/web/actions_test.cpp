// The error policy of handler bodies: a UserError is answered on the page, anything else goes on.

#include "web/actions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/errors.hpp"
#include "web/application.hpp"

namespace halvorn::web {
namespace {

// An earlier message is already queued, so the test can see that the error is added behind it: the
// list must then hold two entries, with the error at index 1 and nothing lost or replaced.
TEST(FormAction, UserErrorBecomesOneErrorFlashAndARedirect) {
    Request request;
    request.session.flash("success", "Earlier message.");
    // The lambda only throws, so without the written return type it would be deduced as void and
    // could not stand in for a body that gives a Response.
    const Response response = run_form_action(
        request, "/channels#row-3", [&]() -> Response { throw UserError("Enter a channel name."); });
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.value("Location"), "/channels#row-3");
    const auto flashes = request.session.pop_flashes();
    ASSERT_EQ(flashes.size(), 2u);
    EXPECT_EQ(flashes[1], (std::pair<std::string, std::string>{"error", "Enter a channel name."}));
}

// Status 303 and the target "/done" both differ from what the error path would give, a 302 to
// "/error", so a mix-up of the two paths cannot pass.
TEST(FormAction, ReturnsTheBodysResponseUntouched) {
    Request request;
    const Response response =
        run_form_action(request, "/error", [] { return Response::redirect("/done", 303); });
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.headers.value("Location"), "/done");
    EXPECT_TRUE(request.session.pop_flashes().empty());
}

// Unexpected failures belong to the 500 handler and its error log, never to a flash.
TEST(FormAction, OtherExceptionsPassThroughWithoutAFlash) {
    Request request;
    EXPECT_THROW(run_form_action(request, "/", []() -> Response { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_THROW(run_form_action(request, "/", []() -> Response { throw AbortWithStatus{404}; }),
                 AbortWithStatus);
    // The status 400 is meant for a UserError alone; a logic_error leaves run_json_action as it
    // came and is not turned into a 400 answer.
    EXPECT_THROW(run_json_action(400, []() -> Response { throw std::logic_error("bug"); }), std::logic_error);
    EXPECT_TRUE(request.session.pop_flashes().empty());
}

TEST(JsonAction, UserErrorBecomesTheErrorObjectWithTheRoutesStatus) {
    // Two statuses are tried to show that the answer takes the one passed in and not a fixed one.
    for (const int status : {400, 409}) {
        const Response response =
            run_json_action(status, []() -> Response { throw UserError("An EPG job is already running."); });
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.headers.value("Content-Type"), "application/json");
        EXPECT_EQ(Json::parse(response.body),
                  (Json{{"ok", false}, {"error", "An EPG job is already running."}}));
    }
    // A body that returns normally keeps its own status, here 200, although 400 was passed for the
    // error case.
    const Response fine = run_json_action(400, [] { return Response::json({{"ok", true}}); });
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(Json::parse(fine.body), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace halvorn::web
