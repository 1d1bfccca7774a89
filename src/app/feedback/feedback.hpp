#pragma once
// Feedback reports: the settings, report identifiers, the local outbox and sent folders, the
// diagnostics a report may carry, delivery to the feedback relay and the report list.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_file.hpp"
#include "util/time.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr std::size_t kFeedbackMaxMessage = 12000;  // characters
inline constexpr std::size_t kFeedbackMaxSteps = 8000;
inline constexpr std::size_t kFeedbackMaxSubject = 160;
inline constexpr std::size_t kFeedbackMaxContact = 254;
inline constexpr std::size_t kFeedbackMaxErrorId = 32;
inline constexpr std::chrono::milliseconds kFeedbackDeliveryTimeout{12000};
inline constexpr std::size_t kRecentErrorIdLimit = 5;
inline constexpr std::size_t kFeedbackPageReportLimit = 12;

// There is no maker's relay or support address for this product: delivery stays off until
// HALVORN_FEEDBACK_RELAY_URL or feedback.json names a relay.
inline constexpr std::string_view kDefaultFeedbackRelayUrl = "";
inline constexpr std::string_view kDefaultSupportEmail = "";

inline constexpr std::string_view kFeedbackNotConfigured = "Feedback delivery is not configured yet.";
inline constexpr std::string_view kFeedbackRelayNotHttps =
    "Feedback service URL must use a complete HTTPS URL.";

struct FeedbackConfig {
    std::string relay_url;
    std::string support_email;
};

// The environment's addresses (HALVORN_FEEDBACK_RELAY_URL, HALVORN_SUPPORT_EMAIL) under the keys of
// feedback.json; a file that is unreadable or not an object is ignored.
FeedbackConfig load_feedback_config(const AppModule& core);
util::Json feedback_config_json(const FeedbackConfig& config);

// The newest distinct error identifiers of errors.log, at most `limit`, newest first.
std::vector<std::string> recent_error_ids(const std::filesystem::path& error_log,
                                          std::size_t limit = kRecentErrorIdLimit);
// Version, platform, run-time, packaged flag, whether Jellyfin is configured and the recent error
// identifiers; never an address, a key, channel data or form contents.
util::Json build_feedback_diagnostics(const AppModule& core);

// "HG-BUG-20261215-3FA09C": kind, local date and three random bytes.
std::string new_feedback_report_id(std::string_view kind, util::SystemTime when);
// Exactly the form of a report identifier (upper-case hexadecimal).
bool is_feedback_report_id(std::string_view text);

// The report fields as the form gives them, already cleaned.
struct FeedbackSubmission {
    std::string kind = "feedback";  // bug or feedback
    std::string subject;
    std::string message;
    std::string contact_email;
    std::string severity = "normal";
    std::string steps;
    std::string expected;
    std::string error_id;
    bool include_diagnostics = false;
};
// The refusal message of a submission, or empty when it may be stored.
std::string feedback_submission_problem(const FeedbackSubmission& submission);
// The stored report record (feedback leaves the bug-only fields empty).
util::Json build_feedback_report(const AppModule& core, const FeedbackSubmission& submission,
                                 util::SystemTime when);

std::filesystem::path feedback_outbox_dir(const AppModule& core);
std::filesystem::path feedback_sent_dir(const AppModule& core);
// Writes the report to the outbox (atomically, UTF-8 as it is); gives its path. Throws on failure.
std::filesystem::path store_pending_report(const AppModule& core, const util::Json& report);
// Moves a delivered report from the outbox to the sent folder, replacing a file of that name there.
void mark_report_sent(const AppModule& core, std::string_view report_id);

// The relay's message for a report (its description joins the report's parts).
util::Json build_relay_message(const AppModule& core, const util::Json& report);
std::string relay_description(const util::Json& report);

// (delivered, error text); the text is empty on success. Never throws.
using FeedbackDelivery = std::pair<bool, std::string>;
FeedbackDelivery deliver_feedback_report(const AppModule& core, const util::Json& report,
                                         std::chrono::milliseconds timeout = kFeedbackDeliveryTimeout);

struct FeedbackReportRow {
    std::string report_id;
    std::string kind;
    std::string subject;
    std::string created_at;
    std::string status;  // "Pending" or "Sent"
};
// Pending then sent reports, newest first by `created_at` (ties keep that order), at most `limit`.
std::vector<FeedbackReportRow> list_feedback_reports(const AppModule& core,
                                                     std::size_t limit = kFeedbackPageReportLimit);

}  // namespace halvorn::app
