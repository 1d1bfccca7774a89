/*
 * Checks whether stream and guide addresses answer, and keeps the outcome of the last check in a
 * JSON file. A probe sorts one address into healthy, redirected, unreachable or unsupported, and
 * throws only for failures that fit none of these. Probing and storing are separate: nothing here
 * saves a probe's result by itself, so a caller turns results into JSON rows, may count them by
 * state, and passes the whole health object to be saved. Loading tolerates a missing or broken
 * file by giving an empty object.
 */
#include "source_health/source_health_service.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::source_health {

namespace {

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The scheme before the first ':', lower-cased; empty when the text has none.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    // A leading colon gives no scheme. The character check below also rejects a colon found later
    // in a path: "a/b:80" yields "a/b", whose slash makes the result empty.
    if (colon == std::string_view::npos || colon == 0) return "";
    const std::string_view scheme = url.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    });
    return valid ? util::to_lower_ascii(scheme) : "";
}

// Works on its own copy of the result, so the address and start time already filled in by the
// probe are kept.
ProbeResult unreachable_with_status(ProbeResult result, int status, std::string final_url) {
    result.state = kStateUnreachable;
    result.status_code = status;
    result.final_url = std::move(final_url);
    result.message = "HTTP " + std::to_string(status);
    return result;
}

}  // namespace

util::Json ProbeResult::to_json() const {
    util::Json json = util::Json::object();
    json["state"] = state;
    json["url"] = url;
    json["final_url"] = final_url;
    json["status_code"] = status_code ? util::Json(*status_code) : util::Json();
    json["message"] = message;
    json["checked_at"] = checked_at;
    return json;
}

SourceHealthService::SourceHealthService(std::filesystem::path data_dir, std::optional<int> timeout_seconds)
    : data_dir_(std::move(data_dir)) {
    // None and 0 both choose the default of 8; other values are clamped, so 1 and -5 become 2, and
    // 45 becomes 30.
    const int requested = timeout_seconds.value_or(0);
    timeout_seconds_ = requested == 0
                           ? kDefaultProbeTimeoutSeconds
                           : std::clamp(requested, kMinProbeTimeoutSeconds, kMaxProbeTimeoutSeconds);
}

ProbeResult SourceHealthService::probe(std::string_view url) const {
    ProbeResult result;
    result.url = util::trim(url);
    result.checked_at = unix_now();
    const std::string scheme = scheme_of(result.url);
    // Decided before any request is made, so an unsupported result has no status code and an empty
    // final address.
    if (scheme != "http" && scheme != "https") {
        result.state = kStateUnsupported;
        result.message = kUnsupportedMessage;
        return result;
    }

    web::ClientRequest request;
    request.url = result.url;
    request.headers = {{"User-Agent", kProbeUserAgent}, {"Accept", kProbeAccept}, {"Range", kProbeRange}};
    // No bound on the whole transfer: the time-out applies to the connection and to each wait for
    // bytes, so a slow but live stream still answers.
    request.timeout = std::chrono::milliseconds(0);
    request.idle_timeout = std::chrono::seconds(timeout_seconds_);
    request.follow_redirects = true;
    request.max_body_bytes = kProbeBodyBytes;
    web::HttpClient client;
    const web::ClientResponse response = client.send(request);

    const bool redirected = response.redirect_count > 0 && !response.effective_url.empty();
    const std::string answered_by = redirected ? response.effective_url : result.url;
    // Reaching the 2048-byte limit counts as an answer even when an error is set, since a live
    // stream may never end by itself.
    const bool answered = response.error.empty() || response.body_limit_reached;
    if (answered) {
        if (response.status >= 200 && response.status < 300) {
            // A redirect chain that ends at the address it started from is healthy, not
            // redirected.
            const bool moved = redirected && response.effective_url != result.url;
            result.state = moved ? kStateRedirected : kStateHealthy;
            result.message = moved ? kRedirectedMessage : kHealthyMessage;
            result.final_url = answered_by;
            result.status_code = response.status;
            return result;
        }
        return unreachable_with_status(std::move(result), response.status, answered_by);
    }
    // A redirect the client could not follow (too many, or to an address it cannot use) is the
    // redirect's own error status.
    if (response.status >= 300 && response.status < 400) {
        return unreachable_with_status(std::move(result), response.status, answered_by);
    }
    if (response.failure == web::ClientFailure::kNetwork) {
        // An error status whose body then failed to arrive is still that error.
        if (response.status >= 400)
            return unreachable_with_status(std::move(result), response.status, answered_by);
        result.state = kStateUnreachable;
        result.message = response.error;
        return result;
    }
    // Neither an HTTP answer nor a network failure, so no state describes it and the caller gets
    // an exception instead of a result.
    throw ProbeError("Probe of " + result.url + " failed: " + response.error);
}

nlohmann::json SourceHealthService::load() const {
    std::ifstream in(path(), std::ios::binary);
    if (!in) return nlohmann::json::object();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so becomes the empty one below.
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

util::Json SourceHealthService::load_ordered() const {
    util::Json stored = util::load_json_value(path(), util::Json::object());
    return stored.is_object() ? stored : util::Json::object();
}

util::Json SourceHealthService::save(const util::Json& health) const {
    // Works on a copy: the caller's object stays unchanged, and any `updated_at` it holds is
    // replaced in the written one.
    util::Json written = health.is_object() ? health : util::Json::object();
    written["updated_at"] = unix_now();
    std::filesystem::create_directories(data_dir_);
    util::save_json(path(), written);
    return written;
}

util::Json SourceHealthService::summary(const std::vector<util::Json>& rows) {
    util::Json counts = util::Json::object();
    // Seeding with zeros keeps the four known states present, and first, even when no row has
    // them.
    for (std::string_view state : {kStateHealthy, kStateRedirected, kStateUnreachable, kStateUnsupported}) {
        counts[std::string(state)] = 0;
    }
    for (const util::Json& row : rows) {
        std::string state;
        if (row.is_object()) {
            auto found = row.find("state");
            if (found != row.end() && found->is_string())
                state = found->get<std::string>();
            else if (found != row.end() && !found->is_null())
                state = found->dump();
        }
        // Rows that are not objects, or whose state is missing, null or empty, end up here. Rows
        // with states "healthy", null and 5 give healthy 1, unsupported 1, "5" 1 and a count of 3.
        if (state.empty()) state = kStateUnsupported;
        counts[state] = counts.value(state, 0LL) + 1;
    }
    counts["count"] = rows.size();
    return counts;
}

}  // namespace halvorn::source_health
