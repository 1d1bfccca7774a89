/*
 * Turns a feedback submission into a JSON report, keeps it on disk and sends it to the configured
 * relay. A submission is checked by feedback_submission_problem, given an identifier and optional
 * diagnostics by build_feedback_report, written to the outbox by store_pending_report and posted
 * by deliver_feedback_report; mark_report_sent then moves its file to the sent folder. The calls
 * belong in that order, because the folder a file lies in is what marks the report as pending or
 * sent, and list_feedback_reports takes the status from it. Stored files are read back leniently:
 * a missing or mistyped field becomes text instead of an error.
 */
#include "app/feedback/feedback.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <fstream>
#include <set>

#include "app/core/app_module.hpp"
#include "platform/system_info.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::app {

namespace {

namespace fs = std::filesystem;

// A value of a settings file or stored report as text: strings as they are, null as nothing,
// anything else as its JSON form.
std::string as_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    // With the replace handler invalid UTF-8 becomes the replacement character; the default
    // handler of dump would throw.
    return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// A missing key, a null value and a record that is not an object all give an empty string, so
// callers test for emptiness alone.
std::string text_of(const util::Json& record, const char* key) {
    if (!record.is_object()) return "";
    auto found = record.find(key);
    return found == record.end() ? std::string() : as_text(*found);
}

// JSON as people read it: two-space indentation, non-ASCII characters as themselves.
std::string readable_json(const util::Json& value) {
    return value.dump(2, ' ', false, util::Json::error_handler_t::replace);
}

// Stricter than a prefix test: parse_uri needs a scheme, so a bare host name fails, and an https
// scheme followed by an empty host fails at the last condition. The scheme is compared in lower
// case, so HTTPS passes too.
bool is_complete_https_url(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return false;
    return util::to_lower_ascii(parsed->scheme()) == "https" && parsed->has_authority() &&
           !parsed->encoded_host().empty();
}

bool is_id_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first "ERROR", white space and 8 to 20 of A-Z and 0-9 in a line: those characters (at most 20).
std::optional<std::string> error_id_in_line(std::string_view line) {
    // Each search restarts one character after the last match, so a word without a usable
    // identifier does not hide a later one. In "ERROR ERROR 12AB34CD" the first match is followed
    // by ERROR, only 5 characters long, and the second gives 12AB34CD.
    for (std::size_t at = line.find("ERROR"); at != std::string_view::npos; at = line.find("ERROR", at + 1)) {
        std::size_t position = at + 5;
        const std::size_t space_start = position;
        while (position < line.size() && is_ascii_space(line[position])) ++position;
        if (position == space_start) continue;
        std::size_t end = position;
        while (end < line.size() && end - position < 20 && is_id_character(line[end])) ++end;
        if (end - position >= 8) return std::string(line.substr(position, end - position));
    }
    return std::nullopt;
}

fs::path report_path(const fs::path& folder, std::string_view report_id) {
    return folder / (std::string(report_id) + ".json");
}

}  // namespace

// Later assignments win: the built-in default, then the environment, then the stored file. A key
// that is present in the file wins even when its value is null or blank, which leaves that address
// empty.
FeedbackConfig load_feedback_config(const AppModule& core) {
    FeedbackConfig config;
    config.relay_url = std::string(kDefaultFeedbackRelayUrl);
    config.support_email = std::string(kDefaultSupportEmail);
    if (auto relay = core.environment().get("HALVORN_FEEDBACK_RELAY_URL"))
        config.relay_url = util::trim(*relay);
    if (auto email = core.environment().get("HALVORN_SUPPORT_EMAIL"))
        config.support_email = util::trim(*email);
    const util::Json stored = util::load_json_value(core.data_path(kFeedbackConfig), nullptr);
    if (stored.is_object()) {
        if (auto found = stored.find("relay_url"); found != stored.end()) {
            config.relay_url = util::trim(as_text(*found));
        }
        if (auto found = stored.find("support_email"); found != stored.end()) {
            config.support_email = util::trim(as_text(*found));
        }
    }
    return config;
}

util::Json feedback_config_json(const FeedbackConfig& config) {
    return {{"relay_url", config.relay_url}, {"support_email", config.support_email}};
}

// Walks the log backwards block by block and cuts each block into lines from its end, so
// identifiers come out newest first. What stands before the first line break of a block may be the
// tail of a line begun earlier in the file; it is carried over and appended to the next block
// read, which makes the line whole before it is searched. A failure to read, even halfway, gives
// an empty list rather than a partial one.
std::vector<std::string> recent_error_ids(const fs::path& error_log, std::size_t limit) {
    std::vector<std::string> ids;
    try {
        std::ifstream in(error_log, std::ios::binary);
        if (!in) return ids;
        in.seekg(0, std::ios::end);
        std::streamoff position = in.tellg();
        if (position < 0) return {};
        // Read from the end in blocks: the newest records are at the end, and five are found long
        // before a large log is read whole.
        constexpr std::streamoff kBlock = 65536;
        std::string carry;  // the start of a line whose beginning lies in an earlier block
        std::set<std::string, std::less<>> seen;
        auto take_line = [&](std::string_view line) {
            auto id = error_id_in_line(line);
            if (id && seen.insert(*id).second) ids.push_back(*id);
            return ids.size() >= limit;
        };
        // For a log of 150000 bytes the reads start at 84464, 18928 and 0; the last one is only
        // 18928 bytes long.
        while (position > 0) {
            const std::streamoff size = std::min(kBlock, position);
            position -= size;
            std::string block(static_cast<std::size_t>(size), '\0');
            in.seekg(position);
            if (!in.read(block.data(), size)) return {};
            block += carry;
            std::size_t end = block.size();
            std::size_t line_break = block.rfind('\n', end == 0 ? 0 : end - 1);
            while (line_break != std::string::npos) {
                if (take_line(std::string_view(block).substr(line_break + 1, end - line_break - 1)))
                    return ids;
                end = line_break;
                // At end 0 the position end - 1 would wrap round and rfind would search the whole
                // block again, so a line break at the very start has to end the loop.
                line_break = end == 0 ? std::string::npos : block.rfind('\n', end - 1);
            }
            carry = block.substr(0, end);
        }
        // The first line of the file has no line break before it and is still in carry here.
        take_line(carry);
    } catch (...) {
        return {};
    }
    return ids;
}

util::Json build_feedback_diagnostics(const AppModule& core) {
    const util::Json jellyfin =
        util::load_json(core.data_path(kJellyfinConfig), {{"server_url", ""}, {"api_key", ""}});
    const bool jellyfin_configured = !util::trim(text_of(jellyfin, "server_url")).empty() &&
                                     !util::trim(text_of(jellyfin, "api_key")).empty();
    util::Json error_ids = util::Json::array();
    for (auto& id : recent_error_ids(core.data_path(kErrorLog))) error_ids.push_back(std::move(id));
    return {{"halvorn_guide_version", core.app_version},
            {"platform", std::string(platform::platform_family(core.options().platform))},
            {"runtime_version", platform::runtime_version()},
            {"packaged_build", core.packaged_build()},
            {"jellyfin_configured", jellyfin_configured},
            {"recent_error_ids", std::move(error_ids)}};
}

std::string new_feedback_report_id(std::string_view kind, util::SystemTime when) {
    // The first ten characters are the date: 2026-12-15 becomes 20261215. Three random bytes add
    // six hexadecimal digits, which gives the 15 characters after the kind that
    // is_feedback_report_id expects.
    std::string date = util::local_iso_datetime(when).substr(0, 10);
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    return "HG-" + std::string(kind == "bug" ? "BUG" : "FB") + "-" + date + "-" +
           util::hex_upper(util::random_bytes(3));
}

// Strips the prefix and the kind, then checks what is left by position: eight digits, a hyphen,
// six hexadecimal digits. Neither a dot nor a path separator can pass, which matters because the
// text becomes a file name. The date is not checked against the calendar, so 20269999 passes.
bool is_feedback_report_id(std::string_view text) {
    if (!text.starts_with("HG-")) return false;
    text.remove_prefix(3);
    if (text.starts_with("BUG-")) {
        text.remove_prefix(4);
    } else if (text.starts_with("FB-")) {
        text.remove_prefix(3);
    } else {
        return false;
    }
    if (text.size() != 15 || text[8] != '-') return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    for (std::size_t i = 9; i < 15; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Returns the first problem found, so the order decides which message a form with several gets.
// The fields must be trimmed already, as a subject of blanks would count as filled.
std::string feedback_submission_problem(const FeedbackSubmission& submission) {
    if (submission.subject.empty()) return "Please enter a subject.";
    if (submission.message.empty()) return "Please describe your feedback or issue.";
    if (util::utf8_length(submission.message) > kFeedbackMaxMessage ||
        util::utf8_length(submission.steps) > kFeedbackMaxSteps) {
        return "The report is too long. Please shorten it and try again.";
    }
    const std::string& contact = submission.contact_email;
    // An @ with something on both sides is enough: "a@b" passes, "@b" and "a@" do not.
    if (!contact.empty() &&
        (contact.find('@') == std::string::npos || contact.front() == '@' || contact.back() == '@')) {
        return "Please enter a valid contact email or leave it blank.";
    }
    return "";
}

util::Json build_feedback_report(const AppModule& core, const FeedbackSubmission& submission,
                                 util::SystemTime when) {
    const bool bug = submission.kind == "bug";
    // The identifier and created_at come from the same moment. Diagnostics are collected now and
    // stored, so a later retry sends the state at submission; when they were not asked for, the
    // field is null.
    return {
        {"report_id", new_feedback_report_id(submission.kind, when)},
        {"kind", bug ? "bug" : "feedback"},
        {"subject", submission.subject},
        {"message", submission.message},
        {"contact_email", submission.contact_email},
        {"created_at", util::local_iso_datetime(when)},
        {"severity", bug ? submission.severity : ""},
        {"steps", bug ? submission.steps : ""},
        {"expected", bug ? submission.expected : ""},
        {"error_id", bug ? submission.error_id : ""},
        {"diagnostics", submission.include_diagnostics ? build_feedback_diagnostics(core) : util::Json()}};
}

fs::path feedback_outbox_dir(const AppModule& core) { return core.data_path(kFeedbackOutbox); }
fs::path feedback_sent_dir(const AppModule& core) { return core.data_path(kFeedbackSent); }

fs::path store_pending_report(const AppModule& core, const util::Json& report) {
    const fs::path folder = feedback_outbox_dir(core);
    fs::create_directories(folder);
    const fs::path path = report_path(folder, text_of(report, "report_id"));
    util::atomic_write_file(path, readable_json(report) + "\n");
    return path;
}

// Call this only after a delivery succeeded. A failing rename throws and leaves the file in the
// outbox, where it is still listed as Pending.
void mark_report_sent(const AppModule& core, std::string_view report_id) {
    const fs::path sent = feedback_sent_dir(core);
    fs::create_directories(sent);
    fs::rename(report_path(feedback_outbox_dir(core), report_id), report_path(sent, report_id));
    // The move is a change to the directory, so the directory is flushed for the move to survive a
    // power loss.
    util::fsync_directory(sent);
}

// Builds the text from blocks separated by a blank line: message, metadata lines, steps, expected
// behaviour, diagnostics. Blank blocks are left out, so feedback without bug fields gives its
// message, then the identifier, then diagnostics if they were stored.
std::string relay_description(const util::Json& report) {
    std::vector<std::string> parts;
    if (auto message = util::trim(text_of(report, "message")); !message.empty()) parts.push_back(message);

    std::string metadata;
    auto add_line = [&metadata](std::string_view label, const std::string& value) {
        if (value.empty()) return;
        if (!metadata.empty()) metadata += '\n';
        metadata += std::string(label) + value;
    };
    add_line("Halvorn Guide Report ID: ", text_of(report, "report_id"));
    add_line("Severity: ", text_of(report, "severity"));
    add_line("Error ID: ", text_of(report, "error_id"));
    if (!metadata.empty()) parts.push_back(metadata);

    if (auto steps = util::trim(text_of(report, "steps")); !steps.empty()) {
        parts.push_back("Steps to reproduce:\n" + steps);
    }
    if (auto expected = util::trim(text_of(report, "expected")); !expected.empty()) {
        parts.push_back("Expected behavior:\n" + expected);
    }
    if (report.is_object()) {
        auto diagnostics = report.find("diagnostics");
        if (diagnostics != report.end() && !diagnostics->is_null() &&
            !((diagnostics->is_object() || diagnostics->is_array() || diagnostics->is_string()) &&
              diagnostics->empty())) {
            parts.push_back("Diagnostics:\n" + readable_json(*diagnostics));
        }
    }

    std::string description;
    for (const auto& part : parts) {
        if (!description.empty()) description += "\n\n";
        description += part;
    }
    return description;
}

// The report may have been read back from disk, so the text fields are trimmed and the kind
// normalised again. Version and platform describe the program that sends, which after an upgrade
// can differ from the stored diagnostics.
util::Json build_relay_message(const AppModule& core, const util::Json& report) {
    const std::string kind = util::to_lower_ascii(util::trim(text_of(report, "kind")));
    const std::string contact = util::trim(text_of(report, "contact_email"));
    return {{"app_slug", "halvorn-guide"},
            {"app_name", "Halvorn Guide"},
            {"app_version", core.app_version},
            {"report_type", kind == "bug" ? "bug" : "general_feedback"},
            {"title", util::trim(text_of(report, "subject"))},
            {"description", relay_description(report)},
            {"platform", std::string(platform::platform_family(core.options().platform))},
            {"os_version", platform::os_description()},
            {"device_model", nullptr},
            {"build_number", nullptr},
            {"user_contact", contact.empty() ? util::Json() : util::Json(contact)}};
}

// Each outcome becomes a pair, so callers can keep the report pending and show the text. Settings
// are loaded anew for each delivery, so a relay configured after a failure is used by the next
// retry.
FeedbackDelivery deliver_feedback_report(const AppModule& core, const util::Json& report,
                                         std::chrono::milliseconds timeout) {
    try {
        const std::string relay = util::trim(load_feedback_config(core).relay_url);
        if (relay.empty()) return {false, std::string(kFeedbackNotConfigured)};
        if (!is_complete_https_url(relay)) return {false, std::string(kFeedbackRelayNotHttps)};

        web::ClientRequest request;
        request.method = "POST";
        request.url = relay;
        request.body =
            build_relay_message(core, report).dump(-1, ' ', false, util::Json::error_handler_t::replace);
        request.headers = {{"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                           {"User-Agent", "Halvorn-Guide/" + core.app_version}};
        request.timeout = timeout;
        // A report goes to the configured relay only, never on to where a redirect points.
        request.follow_redirects = false;
        web::HttpClient client;
        const web::ClientResponse reply = client.send(request);
        if (!reply.error.empty() || reply.status == 0) {
            return {false, "Unable to reach the feedback service: " +
                               (reply.error.empty() ? std::string("no reply") : reply.error)};
        }
        const std::string status = std::to_string(reply.status);
        // Only 2xx counts as delivered. As redirects are not followed, a 302 falls through to the
        // plain status message at the end.
        if (reply.status >= 200 && reply.status <= 299) return {true, ""};
        if (reply.status >= 400) {
            // Parsing without exceptions gives a discarded value for a body that is not JSON; it
            // fails the object test, and the plain status message is used.
            const auto body = util::Json::parse(reply.body, nullptr, false);
            if (body.is_object()) {
                auto error = body.find("error");
                if (error != body.end() && error->is_string()) {
                    if (auto text = util::trim(error->get<std::string>()); !text.empty()) {
                        return {false, "Feedback service returned HTTP " + status + ": " + text};
                    }
                }
            }
        }
        return {false, "Feedback service returned HTTP " + status + "."};
    } catch (const std::exception& failure) {
        return {false, std::string("Unable to reach the feedback service: ") + failure.what()};
    } catch (...) {
        return {false, "Unable to reach the feedback service: unexpected failure"};
    }
}

std::vector<FeedbackReportRow> list_feedback_reports(const AppModule& core, std::size_t limit) {
    std::vector<FeedbackReportRow> rows;
    const std::pair<fs::path, const char*> folders[] = {{feedback_outbox_dir(core), "Pending"},
                                                        {feedback_sent_dir(core), "Sent"}};
    for (const auto& [folder, status] : folders) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) continue;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = util::path_to_utf8(it->path().filename());
            if (name.starts_with("HG-") && name.ends_with(".json")) files.push_back(it->path());
        }
        // Directory order is unspecified; sorting the names makes the order of reports with equal
        // times repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            util::Json record;
            // A damaged file is left out of the list, so that one bad report does not hide the
            // others.
            try {
                record = util::Json::parse(util::read_file(file));
            } catch (...) {
                continue;
            }
            if (!record.is_object()) continue;
            auto value = [&record](const char* key, std::string fallback) {
                return record.contains(key) ? as_text(record[key]) : fallback;
            };
            rows.push_back({value("report_id", util::path_to_utf8(file.stem())), value("kind", "feedback"),
                            value("subject", ""), value("created_at", ""), status});
        }
    }
    // The times are compared as text, which works because ISO date-times put the largest unit
    // first. Records without created_at sort last.
    std::stable_sort(rows.begin(), rows.end(), [](const FeedbackReportRow& a, const FeedbackReportRow& b) {
        return a.created_at > b.created_at;
    });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

}  // namespace halvorn::app
