/*
 * Keeps what guide automation remembers: the settings, the last outcome and the job history live
 * in JSON files that are read again on each call, while the running job lives in memory. A job
 * claims the slot with `JobSlot::begin` and releases it with `finish`; the outcome reaches disk
 * separately, through `record_automation_status` and `append_job_history`. Those two use separate
 * mutexes in the shared `GuideJobState`, each held from load to save. The routes and the page
 * context read all of this and derive health, countdown and duration texts from it.
 * `register_automation_state_routes` has to run first, because it creates the `GuideJobState` that
 * `guide_job_state` otherwise throws for.
 */
#include "app/guide/automation_state.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "app/core/app_module.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/whole_number.hpp"

namespace halvorn::app {

namespace {

// Filled once by `register_automation_state_routes` and read through `guide_job_state`.
constexpr RuntimeKey<GuideJobState> kGuideJobStateSlot{"guide_job_state"};

// Gives null for an absent key, so callers treat "missing" and "stored as null" alike;
// `operator[]` on a const object would require the key to exist.
util::Json value_or_null(const util::Json& record, const char* key) {
    auto found = record.find(key);
    return found == record.end() ? util::Json() : *found;
}

}  // namespace

// Decides by type: null, false, zero and empty strings, arrays or objects are false, the rest is
// true. A string is judged by its length alone, so "false" and "0" both count as true.
bool json_truthy(const util::Json& value) {
    switch (value.type()) {
        case util::Json::value_t::null:
        case util::Json::value_t::discarded:
            return false;
        case util::Json::value_t::boolean:
            return value.get<bool>();
        case util::Json::value_t::number_integer:
        case util::Json::value_t::number_unsigned:
            return value.get<long long>() != 0;
        case util::Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case util::Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

// Reads a whole number from a boolean, number or numeric string, and gives nothing for null,
// arrays, objects, NaN or text that does not parse. Fractions are cut toward zero (-3.7 becomes
// -3), and values beyond the signed range stop at its nearest end, so callers can clamp the result
// without meeting a wrapped number.
std::optional<long long> json_whole_number(const util::Json& value) {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        // Above the signed range it saturates; a plain conversion would wrap to a negative number.
        const auto number = value.get<unsigned long long>();
        return number > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(number);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // NaN has to leave here: it fails both limit comparisons below, and converting it to an
        // integer is undefined.
        if (std::isnan(number)) return std::nullopt;
        // 2^63 is exactly representable; every double below it converts without overflow.
        constexpr double kLimit = 9223372036854775808.0;
        if (number >= kLimit) return kMax;
        if (number <= -kLimit) return kMin;
        return static_cast<long long>(std::trunc(number));
    }
    if (value.is_string()) {
        auto number = util::parse_whole_number(value.get<std::string>());
        if (!number) return std::nullopt;
        unsigned long long magnitude = 0;
        for (char digit : number->magnitude) {
            const auto next = static_cast<unsigned long long>(digit - '0');
            // Tests before multiplying, because unsigned overflow would wrap silently. With
            // 1844674407370955161 gathered so far, a next digit of 5 just fits the unsigned
            // maximum, while 6 makes the right side one smaller and saturates.
            if (magnitude > (std::numeric_limits<unsigned long long>::max() - next) / 10) {
                return number->negative ? kMin : kMax;
            }
            magnitude = magnitude * 10 + next;
        }
        // The negative range reaches one further than the positive one. A magnitude of 2^63 must
        // return `kMin` directly, since it has no positive signed form that could be negated.
        if (number->negative) {
            const auto limit = static_cast<unsigned long long>(kMax) + 1;
            return magnitude >= limit ? kMin : -static_cast<long long>(magnitude);
        }
        return magnitude > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(magnitude);
    }
    return std::nullopt;
}

// Accepts any JSON value: a config that is not an object, or an interval that gives no whole
// number, yields the default, and a number outside the limits is pulled to the nearer one. Callers
// can therefore multiply the result without checking it again.
long long automation_interval_minutes(const util::Json& config) {
    const util::Json stored = config.is_object() ? value_or_null(config, "interval_minutes") : util::Json();
    const auto minutes = json_whole_number(stored);
    return minutes ? std::clamp(*minutes, kMinIntervalMinutes, kMaxIntervalMinutes) : kDefaultIntervalMinutes;
}

// `normalize_automation_config` returns these values unchanged for a config that is not an object,
// so each must already have the type and range that function enforces.
util::Json default_automation_config() {
    return {{"enabled", false},
            {"interval_minutes", 360},
            {"channels_source", ""},
            {"guide_source", ""},
            {"run_grabber", false},
            {"grabber_command", ""},
            {"grabber_timeout_minutes", 20}};
}

// Works on its own copy and rewrites only the seven known settings, so other keys in the file
// survive a load and save. Afterwards the two switches are booleans, the two durations are whole
// numbers within limits and the three texts are strings, possibly empty.
util::Json normalize_automation_config(util::Json config) {
    if (!config.is_object()) return default_automation_config();
    config["enabled"] = json_truthy(value_or_null(config, "enabled"));
    config["run_grabber"] = json_truthy(value_or_null(config, "run_grabber"));
    config["interval_minutes"] = automation_interval_minutes(config);
    // A timeout of 0 becomes 1 and 500 becomes 120; only a value that gives no whole number, such
    // as null, falls back to 20.
    auto timeout = json_whole_number(value_or_null(config, "grabber_timeout_minutes"));
    config["grabber_timeout_minutes"] = timeout ? std::clamp(*timeout, 1LL, 120LL) : 20LL;
    for (const char* key : {"channels_source", "guide_source", "grabber_command"}) {
        auto found = config.find(key);
        if (found == config.end() || !found->is_string()) config[key] = "";
    }
    return config;
}

util::Json load_automation_config_core(const AppModule& core) {
    return normalize_automation_config(
        util::load_json(core.data_path(kEpgAutomationConfig), default_automation_config()));
}

// The null counts and the empty `last_success` matter: `epg_health_summary` reports "UNKNOWN" as
// long as either is unset.
util::Json default_automation_status() {
    return {{"last_attempt", ""},
            {"last_success", ""},
            {"last_error", ""},
            {"last_message", "Automatic updating has not run yet."},
            {"channels", nullptr},
            {"programmes", nullptr},
            {"channels_without_programmes", nullptr},
            {"grabber_last_run", ""},
            {"grabber_last_exit_code", nullptr},
            {"grabber_last_message", "EPG grabber has not run through Halvorn Guide yet."}};
}

// Takes no lock itself, which lets `record_automation_status` call it while holding the
// non-recursive `status_mutex`.
util::Json load_automation_status(const AppModule& core) {
    return util::load_json(core.data_path(kEpgAutomationStatus), default_automation_status());
}

// Updates the stored status in place. A failure changes only the attempt time, the message and the
// error, so the last success and its counts remain for the health summary. A success with a null
// or empty result leaves the counts and the grabber fields as they were.
void record_automation_status(const AppModule& core, bool success, const std::string& message,
                              const util::Json& result) {
    // Held until the save, so that two jobs recording at once cannot each load the old status and
    // lose the other's change.
    std::lock_guard lock(guide_job_state(core).status_mutex);
    util::Json status = load_automation_status(core);
    const std::string now = util::local_iso_datetime();
    status["last_attempt"] = now;
    status["last_message"] = message;
    if (success) {
        status["last_success"] = now;
        status["last_error"] = "";
        if (result.is_object() && !result.empty()) {
            // A key the result lacks is stored as null and replaces the earlier count.
            for (const char* key : {"channels", "programmes", "channels_without_programmes"}) {
                status[key] = value_or_null(result, key);
            }
            // The grabber outcome comes in two shapes: nested under `grabber_result` in a pipeline
            // result, or as the result itself, recognised by its `ran` key.
            util::Json grabber;
            if (auto nested = result.find("grabber_result"); nested != result.end() && nested->is_object()) {
                grabber = *nested;
            } else if (result.contains("ran")) {
                grabber = result;
            }
            // A skipped grabber step has a false `ran`, and the record of the last real run then
            // stays.
            if (grabber.is_object() && json_truthy(value_or_null(grabber, "ran"))) {
                status["grabber_last_run"] = now;
                status["grabber_last_exit_code"] = value_or_null(grabber, "exit_code");
                auto grabber_message = value_or_null(grabber, "message");
                status["grabber_last_message"] = json_truthy(grabber_message) && grabber_message.is_string()
                                                     ? grabber_message
                                                     : util::Json("EPG grabber completed successfully.");
            }
        }
    } else {
        status["last_error"] = message;
    }
    util::save_json(core.data_path(kEpgAutomationStatus), status);
}

// Combines the settings with the stored status. The settings come through the registered operation
// instead of `load_automation_config_core`, so a replaced loader also decides what is shown here.
util::Json epg_health_summary(const AppModule& core) {
    util::Json config = core.operation(kLoadAutomationConfig)();
    util::Json status = load_automation_status(core);
    const std::string last_success = status.value("last_success", util::Json("")).is_string()
                                         ? status["last_success"].get<std::string>()
                                         : std::string();
    const util::Json channels = value_or_null(status, "channels");
    const util::Json missing = value_or_null(status, "channels_without_programmes");
    std::string state = "UNKNOWN";
    // Without a successful run and a channel count there is nothing to judge. Otherwise up to two
    // channels without programmes still count as healthy, and a missing count is taken as 0.
    if (!last_success.empty() && !channels.is_null()) {
        long long missing_count = json_whole_number(missing).value_or(0);
        state = missing_count <= 2 ? "HEALTHY" : "WARNING";
    }
    const bool enabled = json_truthy(value_or_null(config, "enabled"));
    // The loader may be an extension's; the interval is clamped here too, so the arithmetic below
    // cannot overflow whatever it returns.
    const long long interval_minutes = automation_interval_minutes(config);
    // These values stay when automation is off or has not succeeded yet. The seconds also stay
    // null when the last success cannot be parsed, where the text becomes "Scheduled".
    util::Json next_text = "Not scheduled";
    util::Json next_seconds = nullptr;
    if (enabled && !last_success.empty()) {
        if (auto last = util::parse_local_iso_datetime(last_success)) {
            long long interval = interval_minutes * 60;
            long long elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *last)
                    .count();
            // An overdue refresh shows as "0m" instead of a negative time. With an interval of 360
            // minutes and 5400 seconds elapsed, 21600 - 5400 leaves 16200 seconds, shown as "4h
            // 30m".
            long long remaining = std::max(0LL, interval - elapsed);
            long long hours = remaining / 3600;
            long long minutes = (remaining % 3600) / 60;
            next_text = hours > 0 ? std::to_string(hours) + "h " + std::to_string(minutes) + "m"
                                  : std::to_string(minutes) + "m";
            next_seconds = remaining;
        } else {
            next_text = "Scheduled";
        }
    }
    return {{"state", state},
            {"matched", channels},
            {"missing", missing},
            {"last_success", last_success},
            {"next_refresh_text", next_text},
            {"next_refresh_seconds", next_seconds},
            {"automation_enabled", enabled},
            {"interval_minutes", interval_minutes}};
}

// Maps a stage to its progress step. The grabber shares step 1 with the start, so a run without a
// grabber skips no number; an unlisted stage, "idle" included, gives 0.
int stage_index_for(std::string_view stage) {
    if (stage == "starting" || stage == "grabber") return 1;
    if (stage == "sources") return 2;
    if (stage == "build") return 3;
    if (stage == "complete") return 4;
    return 0;
}

util::Json JobState::to_json() const {
    return {{"running", running},       {"stage", stage},     {"stage_label", stage_label},
            {"started_at", started_at}, {"message", message}, {"stage_index", stage_index}};
}

// Returns a copy taken under the lock, so the caller can read and alter it without holding
// anything.
JobState JobSlot::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Changes only the fields that are given, in one locked step, and returns the resulting state.
// Giving a stage also updates its index, which keeps the two in agreement.
JobState JobSlot::set(std::optional<bool> running, std::optional<std::string> stage,
                      std::optional<std::string> stage_label, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    if (running) state_.running = *running;
    if (stage) {
        state_.stage = *stage;
        state_.stage_index = stage_index_for(*stage);
    }
    if (stage_label) state_.stage_label = *stage_label;
    if (message) state_.message = *message;
    // The start time is set only when empty, so repeating `running = true` during a job does not
    // restart its clock.
    if (running && *running && state_.started_at.empty()) state_.started_at = util::local_iso_datetime();
    if (running && !*running) state_.started_at.clear();
    return state_;
}

// Tests and claims the slot under one lock, so of two simultaneous callers just one gets true; the
// other gets false and changes nothing. Whoever gets true must see that `finish`, or `set` with
// running false, is reached on failure too, or later calls keep being refused.
bool JobSlot::begin(const std::string& stage, const std::string& stage_label, const std::string& message) {
    std::lock_guard lock(mutex_);
    if (state_.running) return false;
    state_.running = true;
    state_.stage = stage;
    state_.stage_label = stage_label;
    state_.message = message;
    state_.started_at = util::local_iso_datetime();
    state_.stage_index = stage_index_for(stage);
    return true;
}

void JobSlot::finish(const std::string& message) {
    std::lock_guard lock(mutex_);
    state_.running = false;
    state_.stage = "idle";
    state_.stage_label = "Last Result";
    state_.started_at.clear();
    state_.message = message;
    // Set directly because the stage "idle" would map to 0: a result message shows the job as
    // complete, an empty one as not started.
    state_.stage_index = message.empty() ? 0 : 4;
}

// Throws `std::logic_error` if called before registration. The reference does not own the state,
// so the runtime slot must go on holding it.
GuideJobState& guide_job_state(const AppModule& core) {
    auto state = core.runtime.get(kGuideJobStateSlot);
    if (!state) throw std::logic_error("guide job state not created");
    return *state;
}

// Content that is not an array counts as an empty history. Entries are stored newest first, so
// cutting at the end drops the oldest; the cut applies to the returned value, not to the file. No
// lock is taken, because `append_job_history` calls this with `history_mutex` held.
util::Json load_job_history(const AppModule& core) {
    util::Json history = util::load_json_value(core.data_path(kEpgJobHistory), util::Json::array());
    if (!history.is_array()) return util::Json::array();
    if (history.size() > static_cast<std::size_t>(kJobHistoryLimit)) {
        history.erase(history.begin() + kJobHistoryLimit, history.end());
    }
    return history;
}

// Builds one entry, puts it at the front of the file and returns it. Without times, the end is the
// current time and the start equals the end, which gives a duration of 0.
util::Json append_job_history(const AppModule& core, const std::string& kind, bool success,
                              const std::string& message, const util::Json& result,
                              const std::optional<std::string>& started_at,
                              const std::optional<std::string>& finished_at) {
    const std::string finished = finished_at.value_or(util::local_iso_datetime());
    const std::string started = started_at.value_or(finished);
    util::Json duration = nullptr;
    auto start_time = util::parse_local_iso_datetime(started);
    auto finish_time = util::parse_local_iso_datetime(finished);
    // The duration stays null when either time is unreadable, and is held at 0 when the clock was
    // set back during the job. From 10:00:00 to 10:01:30 it is 90.
    if (start_time && finish_time) {
        duration = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::seconds>(*finish_time - *start_time).count());
    }
    const bool has_result = result.is_object();
    // The id joins the first 8 characters of one UUID with the 4 after the first hyphen of
    // another, giving 12 hexadecimal digits without a hyphen.
    util::Json entry = {
        {"id", util::uuid4().substr(0, 8) + util::uuid4().substr(9, 4)},
        {"kind", kind},
        {"success", success},
        {"message", message},
        {"started_at", started},
        {"finished_at", finished},
        {"duration_seconds", duration},
        {"channels", has_result ? value_or_null(result, "channels") : util::Json()},
        {"programmes", has_result ? value_or_null(result, "programmes") : util::Json()},
        {"missing", has_result ? value_or_null(result, "channels_without_programmes") : util::Json()}};
    // Covers load, insert and save together, so a simultaneous append or clear cannot be
    // overwritten by an older copy of the list.
    std::lock_guard lock(guide_job_state(core).history_mutex);
    util::Json history = load_job_history(core);
    history.insert(history.begin(), entry);
    if (history.size() > static_cast<std::size_t>(kJobHistoryLimit)) {
        history.erase(history.begin() + kJobHistoryLimit, history.end());
    }
    util::save_json(core.data_path(kEpgJobHistory), history);
    return entry;
}

void clear_job_history(const AppModule& core) {
    // The same lock as in `append_job_history`; without it, an append that had already loaded the
    // old list could write the cleared entries back.
    std::lock_guard lock(guide_job_state(core).history_mutex);
    util::save_json(core.data_path(kEpgJobHistory), util::Json::array());
}

// Reports each problem as text in the reply: no path configured, no file yet, or a file that
// cannot be read. The whole file is read before the tail is cut, so memory use follows the size of
// the log and not `max_lines`.
util::Json grabber_log_tail(const AppModule& core, std::size_t max_lines) {
    util::Json config = core.load_app_config();
    std::string path = util::trim(config.value("grabber_log_path", std::string()));
    if (path.empty()) {
        return {{"exists", false},
                {"path", ""},
                {"updated", nullptr},
                {"text", "No grabber log path configured."}};
    }
    std::error_code error;
    // With the `error_code` overload, a failed lookup is treated as a missing log instead of
    // throwing.
    if (!std::filesystem::exists(path, error)) {
        return {{"exists", false},
                {"path", path},
                {"text", "EPG grabber log does not exist yet."},
                {"mtime", nullptr}};
    }
    util::Json mtime = nullptr;
    if (auto modified = util::file_modification_time(path)) mtime = util::local_iso_datetime(*modified);
    std::string text;
    try {
        // The log may hold bytes in another encoding, and JSON serialisation throws on invalid
        // UTF-8 by default.
        text = util::sanitize_utf8(util::read_file(path));
    } catch (const std::exception& failure) {
        return {{"exists", true},
                {"path", path},
                {"text", std::string("Unable to read log: ") + failure.what()},
                {"mtime", mtime}};
    }
    // Lines at any line break, the last `max_lines` of them.
    std::vector<std::string_view> lines;
    // The collected lines are views into `text`, which must stay unchanged until the tail has been
    // copied out.
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, end));
        // Takes "\r\n" as one break, so Windows line ends do not add blank lines. Real blank lines
        // are kept, while a break at the very end adds no extra line.
        std::size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    std::string tail;
    // With 500 lines and a limit of 200, copying starts at index 300; a shorter log is copied
    // whole.
    std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail.append(lines[i]);
    }
    return {{"exists", true}, {"path", path}, {"text", tail}, {"mtime", mtime}};
}

// Leaves out leading units that are zero: 3725 gives "1h 2m 5s", 65 gives "1m 5s" and a negative
// number gives "0s". A value without a whole number, such as the null duration of an entry with
// unreadable times, gives a dash.
std::string format_duration(const util::Json& seconds) {
    auto value = json_whole_number(seconds);
    if (seconds.is_null() || !value) return "—";
    long long total = std::max(0LL, *value);
    long long hours = total / 3600, minutes = (total % 3600) / 60, rest = total % 60;
    if (hours > 0)
        return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(rest) + "s";
    if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
    return std::to_string(rest) + "s";
}

// Creates the shared state before adding the routes, since the job-status handler needs it. The
// handlers keep a reference to `core`, which must outlive them.
void register_automation_state_routes(AppModule& core) {
    core.runtime.fill(kGuideJobStateSlot, std::make_shared<GuideJobState>());
    auto& web = core.web();
    web.add_route(
        {"GET"}, "/epg/job-status", "epg_job_status",
        [&core](web::Request&) {
            JobState state = guide_job_state(core).job.get();
            // With no job running and no message of its own, the reply shows the outcome stored on
            // disk, so the last result is still visible after a restart. Only the local copy
            // changes; the slot keeps its state.
            if (!state.running && (state.message.empty() || state.message == kIdleJobMessage)) {
                util::Json status = load_automation_status(core);
                state.stage_label = "Last Result";
                // Treats a missing or non-string field as empty, so a damaged status file leads to
                // the next fallback text instead of an exception.
                auto pick = [&](const char* key) {
                    auto found = status.find(key);
                    return found != status.end() && found->is_string() ? found->get<std::string>()
                                                                       : std::string();
                };
                state.message = pick("last_message");
                if (state.message.empty()) state.message = pick("grabber_last_message");
                if (state.message.empty()) state.message = "No EPG job has run yet.";
            }
            util::Json reply = state.to_json();
            // Tells the page to ask again after 2 seconds while a job runs and after 10 seconds
            // otherwise.
            reply["poll_interval_ms"] = state.running ? 2000 : 10000;
            reply["health"] = epg_health_summary(core);
            return web::Response::json(reply);
        },
        web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/epg/history.json", "epg_history_json",
        [&core](web::Request&) {
            return web::Response::json({{"history", load_job_history(core)}});
        },
        web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/epg/grabber-log.json", "epg_grabber_log_json",
        [&core](web::Request&) { return web::Response::json(grabber_log_tail(core)); },
        web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/epg/history/clear", "clear_epg_history",
        [&core](web::Request&) {
            clear_job_history(core);
            return web::Response::json({{"ok", true}});
        },
        web::Access::kSignedIn);

    core.page_context.add("automation", [](const PageRequest& page, util::Json& context) {
        context["epg_automation_config"] = page.core.operation(kLoadAutomationConfig)();
        context["epg_automation_status"] = load_automation_status(page.core);
        context["epg_health"] = epg_health_summary(page.core);
        util::Json history = load_job_history(page.core);
        // Templates cannot call functions: each entry carries its formatted duration.
        for (auto& entry : history) {
            // An entry that is not an object is passed on untouched, because `value()` would throw
            // on it. The added text exists only in this page's copy of the history.
            if (entry.is_object())
                entry["duration_text"] = format_duration(entry.value("duration_seconds", util::Json()));
        }
        context["epg_job_history"] = history;
    });
}

}  // namespace halvorn::app
