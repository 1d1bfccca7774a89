/*
 * Connects the feedback page and its form posts to the report functions. A submit cleans the form
 * into a FeedbackSubmission, builds the report, stores it and only then tries to deliver it; a
 * retry loads a stored report by its identifier and delivers it again. Both move the file to the
 * sent folder after a successful delivery and answer with a flash message and a redirect to the
 * Feedback page. The page context lists the stored reports, each with its link to the retry route.
 */
#include "app/feedback/install.hpp"

#include <chrono>

#include "app/core/app_module.hpp"
#include "app/feedback/feedback.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app::feedback {

namespace {

constexpr const char* kFeedbackPage = "/feedback";

// The first `limit` characters (code points) of UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
    // Text has at least as many bytes as characters, so this skips decoding for short text. With a
    // limit of 160, 200 bytes holding 100 characters pass the second test and come back unchanged.
    if (text.size() <= limit) return text;
    auto code_points = util::decode_utf8(text);
    if (code_points.size() <= limit) return text;
    code_points.resize(limit);
    return util::encode_utf8(code_points);
}

// Cleans without refusing: an unknown kind becomes feedback and a blank severity normal. Subject,
// contact and error identifier are cut silently, but message and steps keep their full length so
// that feedback_submission_problem can refuse them instead of text being lost.
FeedbackSubmission read_submission(const web::FormData& form) {
    FeedbackSubmission submission;
    const std::string kind = util::to_lower_ascii(util::trim(form.value("kind")));
    submission.kind = kind == "bug" ? "bug" : "feedback";
    submission.subject = cut_characters(util::trim(form.value("subject")), kFeedbackMaxSubject);
    submission.message = util::trim(form.value("message"));
    submission.contact_email = cut_characters(util::trim(form.value("contact_email")), kFeedbackMaxContact);
    const std::string severity = util::to_lower_ascii(util::trim(form.value("severity")));
    submission.severity = severity.empty() ? "normal" : severity;
    submission.steps = util::trim(form.value("steps"));
    submission.expected = util::trim(form.value("expected"));
    // Upper-cased before the cut: an identifier is ASCII, so the cut sees the same characters.
    std::string error_id = util::trim(form.value("error_id"));
    for (char& c : error_id) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    submission.error_id = cut_characters(error_id, kFeedbackMaxErrorId);
    submission.include_diagnostics = form.value("include_diagnostics") == "1";
    return submission;
}

web::Response submit_feedback(const AppModule& core, web::Request& request) {
    const FeedbackSubmission submission = read_submission(request.form());
    if (auto problem = feedback_submission_problem(submission); !problem.empty()) {
        return web::flash_and_redirect(request, "error", problem, kFeedbackPage);
    }
    const util::Json report = build_feedback_report(core, submission, std::chrono::system_clock::now());
    const std::string report_id = report["report_id"].get<std::string>();
    // A failure to write the outbox is unexpected: it goes to the error page and nothing is sent.
    store_pending_report(core, report);
    // The report is on disk by now, so after a failed delivery it is still there to be retried
    // from the page.
    auto [delivered, error] = deliver_feedback_report(core, report);
    if (delivered) {
        mark_report_sent(core, report_id);
        return web::flash_and_redirect(request, "success", "Report " + report_id + " sent. Thank you.",
                                       kFeedbackPage);
    }
    return web::flash_and_redirect(
        request, "warning", "Report " + report_id + " was saved locally as Pending. " + error, kFeedbackPage);
}

web::Response retry_feedback(const AppModule& core, web::Request& request) {
    const std::string report_id = request.path_param("report_id");
    // Checked before the identifier is joined to a path: the accepted form has no separator or
    // dot, so the lookup stays in the outbox.
    if (!is_feedback_report_id(report_id)) {
        return web::flash_and_redirect(request, "error", "Invalid report ID.", kFeedbackPage);
    }
    const auto path = feedback_outbox_dir(core) / (report_id + ".json");
    std::error_code missing;
    if (!std::filesystem::is_regular_file(path, missing)) {
        return web::flash_and_redirect(request, "error", "Pending report was not found.", kFeedbackPage);
    }
    util::Json report;
    try {
        report = util::Json::parse(util::read_file(path));
    } catch (...) {
        report = nullptr;
    }
    // Covers both a file that could not be read or parsed, set to null above, and JSON of another
    // type.
    if (!report.is_object()) {
        return web::flash_and_redirect(request, "error", "Pending report could not be read.", kFeedbackPage);
    }
    auto [delivered, error] = deliver_feedback_report(core, report);
    if (delivered) {
        mark_report_sent(core, report_id);
        return web::flash_and_redirect(request, "success", "Report " + report_id + " sent.", kFeedbackPage);
    }
    return web::flash_and_redirect(request, "warning", "Report " + report_id + " is still pending. " + error,
                                   kFeedbackPage);
}

void add_feedback_context(const PageRequest& page, util::Json& context) {
    context["feedback_config"] = feedback_config_json(load_feedback_config(page.core));
    util::Json reports = util::Json::array();
    // The report files are read for the Feedback page only; on other pages the list is empty and
    // feedback_has_reports is false.
    if (page.active_page == "feedback") {
        for (const auto& row : list_feedback_reports(page.core, kFeedbackPageReportLimit)) {
            reports.push_back(
                {{"report_id", row.report_id},
                 {"kind", row.kind},
                 {"subject", row.subject},
                 {"created_at", row.created_at},
                 {"status", row.status},
                 {"pending", row.status == "Pending"},
                 {"retry_url", page.core.web().url_for("retry_feedback", {{"report_id", row.report_id}})}});
        }
    }
    // Has to be read before the next line moves the array away.
    context["feedback_has_reports"] = !reports.empty();
    context["feedback_reports"] = std::move(reports);
    util::Json diagnostics = build_feedback_diagnostics(page.core);
    // The page shows the record as it would be sent.
    context["feedback_diagnostics_text"] =
        diagnostics.dump(2, ' ', false, util::Json::error_handler_t::replace);
    context["feedback_diagnostics"] = std::move(diagnostics);
}

}  // namespace

// The handlers keep a reference to core, so it must outlive the routes. The route name
// retry_feedback and the parameter report_id are also used where the link is built and where the
// request is read, so they have to change together.
void install(AppModule& core) {
    core.page_context.add("feedback", add_feedback_context);
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/feedback/submit", "submit_feedback",
        [&core](web::Request& request) { return submit_feedback(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/feedback/retry/<report_id>", "retry_feedback",
        [&core](web::Request& request) { return retry_feedback(core, request); }, web::Access::kSignedIn);
}

}  // namespace halvorn::app::feedback
