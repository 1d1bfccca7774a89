/*
 * Runs a child program that writes a TV guide and puts its file in place of the previous guide
 * once it has been checked. run() prepares the folders, picks a launcher, builds the argument
 * list, waits for the child under a time limit, then checks the XML and installs it. Settings stay
 * fixed after construction; what carries over between runs lies on disk as the guide, the log and
 * the status file. health() and load_status() read that state without starting anything. Two runs
 * at once would share one incoming file, so callers must keep them apart.
 */
#include "app/guide/managed_epg_service.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/guide/automation.hpp"
#include "platform/process.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/xml_check.hpp"

namespace halvorn::app {

namespace {

// The child writes under this name, beside the real output, so the previous guide stays untouched
// until the new one has passed its check.
constexpr std::string_view kIncomingName = "managed-guide.xml.incoming";

// Zero means "not set" and is tested before clamping, which would otherwise turn it into 1. So 0
// gives 20, -5 gives 1 and 500 gives 120.
int clamp_minutes(long long minutes) {
    if (minutes == 0) return kManagedEpgDefaultTimeoutMinutes;
    return static_cast<int>(std::clamp<long long>(minutes, 1, kManagedEpgMaxTimeoutMinutes));
}

// Null keeps "not counted" apart from a checked guide that really holds zero channels or
// programmes.
util::Json optional_json(const std::optional<long long>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

// The root's local name (after any namespace in braces or prefix), lower-cased, is "tv".
bool is_tv_root(std::string_view name) {
    // The brace goes first because a namespace address can hold colons itself; "{urn:x}tv" and
    // "x:TV" both end up as a match.
    if (const auto brace = name.rfind('}'); brace != std::string_view::npos) name.remove_prefix(brace + 1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return util::iequals_ascii(name, "tv");
}

// The error_code overload keeps a locked or missing file from throwing; callers get no word on
// whether the file is gone.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

util::Json ManagedEpgResult::to_json() const {
    util::Json json = util::Json::object();
    json["ok"] = ok;
    json["ran"] = ran;
    json["exit_code"] = exit_code ? util::Json(*exit_code) : util::Json(nullptr);
    json["started_at"] = started_at;
    json["finished_at"] = finished_at;
    json["duration_seconds"] = duration_seconds;
    json["message"] = message;
    json["output_path"] = output_path;
    json["log_path"] = log_path;
    json["channels"] = optional_json(channels);
    json["programmes"] = optional_json(programmes);
    return json;
}

util::Json ManagedEpgHealth::to_json() const {
    util::Json json = util::Json::object();
    json["available"] = available;
    json["launcher"] = launcher;
    json["resource_dir"] = resource_dir;
    json["data_dir"] = data_dir;
    json["output_path"] = output_path;
    json["output_exists"] = output_exists;
    json["output_valid"] = output_valid;
    json["output_error"] = output_error;
    json["status"] = status;
    return json;
}

// Backslashes are special only in front of a double quote, so they are counted and written out
// once the next character is known. An empty argument becomes a pair of quotes, since it would
// otherwise vanish from the line.
std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        std::size_t backslashes = 0;
        for (char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Each held backslash is doubled and the quote gets one of its own: one backslash
                // before a quote comes out as three backslashes and the quote.
                line.append(backslashes * 2, '\\');
                line += "\\\"";
            } else {
                line.append(backslashes, '\\');
                line += c;
            }
            backslashes = 0;
        }
        line.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) line += '"';
    }
    return line;
}

// timeout_minutes_ is read from settings_, not from the moved-from parameter; this relies on
// settings_ being declared first in the class.
ManagedEpgService::ManagedEpgService(ManagedEpgSettings settings)
    : settings_(std::move(settings)), timeout_minutes_(clamp_minutes(settings_.timeout_minutes)) {}

// The braces fill the settings in declaration order, so reordering those fields breaks this call.
// The time-out unit and the platform keep their defaults.
ManagedEpgService::ManagedEpgService(std::filesystem::path resource_dir, std::filesystem::path data_dir,
                                     int timeout_minutes, ManagedEpgStatusCallback status_callback)
    : ManagedEpgService(ManagedEpgSettings{std::move(resource_dir), std::move(data_dir), timeout_minutes,
                                           std::move(status_callback)}) {}

int ManagedEpgService::timeout_minutes_from_setting(const util::Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values are capped before the cast, because one above the signed range would
        // turn negative and end up as 1 minute instead of 120.
        return clamp_minutes(value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                                              value.get<std::uint64_t>(), 1000000))
                                                        : value.get<long long>());
    }
    if (value.is_number_float()) {
        const double minutes = value.get<double>();
        if (!std::isfinite(minutes)) return kManagedEpgDefaultTimeoutMinutes;
        // The fraction is dropped, so 2.9 gives 2 and 0.5 gives 0, which then counts as the
        // default 20. Limiting to a million either way keeps the cast to an integer defined for
        // huge values.
        return clamp_minutes(static_cast<long long>(std::clamp(std::trunc(minutes), -1e6, 1e6)));
    }
    if (value.is_string()) {
        const std::string text = util::trim(value.get_ref<const std::string&>());
        if (text.empty()) return kManagedEpgDefaultTimeoutMinutes;
        std::size_t used = 0;
        try {
            const long long minutes = std::stoll(text, &used);
            // The whole text must be a number: "15" is taken, while "15 min" stops after two
            // characters and falls through to the default. Text without digits or beyond the range
            // of long long makes stoll throw and ends there too.
            if (used == text.size()) return clamp_minutes(std::clamp<long long>(minutes, -1000000, 1000000));
        } catch (const std::exception&) {
        }
    }
    return kManagedEpgDefaultTimeoutMinutes;
}

std::filesystem::path ManagedEpgService::managed_resource_dir() const {
    return settings_.resource_dir / "managed-epg";
}
std::filesystem::path ManagedEpgService::managed_data_dir() const {
    return settings_.data_dir / "managed-epg";
}
// Lies directly in the data directory, unlike the log and the guide, which sit one level down in
// the managed folder.
std::filesystem::path ManagedEpgService::status_path() const {
    return settings_.data_dir / "managed-epg-status.json";
}
std::filesystem::path ManagedEpgService::log_path() const { return managed_data_dir() / "managed-epg.log"; }
std::filesystem::path ManagedEpgService::output_path() const {
    return managed_data_dir() / "managed-guide.xml";
}

void ManagedEpgService::ensure_data_directories() const {
    std::filesystem::create_directories(settings_.data_dir);
    std::filesystem::create_directories(managed_data_dir());
}

// The order is the preference: resolve_launcher() and health() both take the first entry that
// exists as a regular file.
std::vector<std::filesystem::path> ManagedEpgService::launcher_candidates() const {
    std::vector<std::filesystem::path> candidates;
    const auto managed = managed_resource_dir();
    if (settings_.platform == platform::PlatformKind::kWindows) {
        candidates.push_back(settings_.resource_dir.parent_path() / "HalvornGuide.exe");
        candidates.push_back(settings_.resource_dir / "HalvornGuide.exe");
        for (const char* name : {"halvorn-epg.exe", "halvorn-epg.cmd", "halvorn-epg.bat"}) {
            candidates.push_back(managed / name);
        }
    } else {
        candidates.push_back(managed / "halvorn-epg");
        candidates.push_back(managed / "halvorn-epg.sh");
    }
    return candidates;
}

std::filesystem::path ManagedEpgService::resolve_launcher() const {
    const auto candidates = launcher_candidates();
    std::string names;
    for (const auto& candidate : candidates) {
        std::error_code error;
        // With the error_code overload a path that cannot be examined counts as absent, and the
        // search goes on to the next candidate.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
        if (!names.empty()) names += ", ";
        names += util::path_to_utf8(candidate.filename());
    }
    throw ManagedEpgError("Halvorn Guide's managed EPG component is missing. Expected one of: " + names +
                          ". Reinstall or repair Halvorn Guide.");
}

std::vector<std::string> ManagedEpgService::build_args(
    const std::filesystem::path& launcher, const std::optional<std::filesystem::path>& config_path) const {
    // The output argument names the incoming file, not output_path(); run() moves it into place
    // after checking it.
    std::vector<std::string> backend = {"--output", util::path_to_utf8(managed_data_dir() / kIncomingName),
                                        "--data-dir", util::path_to_utf8(managed_data_dir())};
    if (config_path) {
        backend.emplace_back("--config");
        backend.push_back(util::path_to_utf8(*config_path));
    }
    const std::string file_name = util::path_to_utf8(launcher.filename());
    std::vector<std::string> argv{util::path_to_utf8(launcher)};
    // The main program needs this switch ahead of the shared arguments to act as the back end; the
    // wrappers receive those arguments alone.
    if (util::iequals_ascii(file_name, "halvornguide.exe")) {
        argv.emplace_back("--managed-epg-backend");
    } else if (settings_.platform == platform::PlatformKind::kWindows) {
        const std::string extension = util::to_lower_ascii(util::path_to_utf8(launcher.extension()));
        if (extension == ".bat" || extension == ".cmd") {
            std::vector<std::string> line{util::path_to_utf8(launcher)};
            line.insert(line.end(), backend.begin(), backend.end());
            // Batch files are run by cmd.exe, which takes the command as text after /c, so the
            // launcher and its arguments are joined into one element here.
            return {"cmd.exe", "/d", "/s", "/c", windows_command_line(line)};
        }
    }
    argv.insert(argv.end(), backend.begin(), backend.end());
    return argv;
}

util::Json ManagedEpgService::load_status() const {
    util::Json status = util::load_json_value(status_path(), nullptr);
    // Null is the fallback for loading, so an absent file and JSON of another type, such as a
    // list, both lead to the default below.
    if (status.is_object()) return status;
    return util::Json{
        {"ok", false}, {"ran", false}, {"message", "Managed EPG has not run yet."}, {"last_success", ""}};
}

// Looks for a launcher without resolve_launcher(), which throws when there is none; here that
// simply leaves available false. The installed guide is parsed in full on each call, so the cost
// grows with its size.
ManagedEpgHealth ManagedEpgService::health() const {
    ManagedEpgHealth health;
    for (const auto& candidate : launcher_candidates()) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            health.available = true;
            health.launcher = util::path_to_utf8(candidate);
            break;
        }
    }
    health.resource_dir = util::path_to_utf8(managed_resource_dir());
    health.data_dir = util::path_to_utf8(managed_data_dir());
    health.output_path = util::path_to_utf8(output_path());
    std::error_code error;
    health.output_exists = std::filesystem::exists(output_path(), error);
    try {
        // A missing guide is reported through output_error as well, since validation throws for
        // it.
        validate_xmltv(output_path());
        health.output_valid = true;
    } catch (const ManagedEpgError& failure) {
        health.output_error = failure.what();
    }
    health.status = load_status();
    return health;
}

XmltvCounts ManagedEpgService::validate_xmltv(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw ManagedEpgError("Managed EPG did not produce an XMLTV file.");
    }
    const auto size = std::filesystem::file_size(path, error);
    // When the size cannot be read the check moves on, leaving it to the XML parser to report the
    // problem.
    if (!error && size == 0) throw ManagedEpgError("Managed EPG produced an empty XMLTV file.");
    XmltvCounts counts;
    std::string root;
    util::XmlCheckOptions options;
    // Only direct children of the root count; a "channel" element at depth 3 is ignored. The
    // lambda refers to locals, so it must not be kept beyond this call.
    options.on_element = [&](std::string_view name, std::size_t depth) {
        if (depth == 1) {
            root = std::string(name);
        } else if (depth == 2) {
            if (name == "channel") ++counts.channels;
            if (name == "programme") ++counts.programmes;
        }
    };
    std::optional<util::XmlProblem> problem;
    try {
        problem = util::check_xml_file(path, options);
    } catch (const std::system_error& failure) {
        throw ManagedEpgError("Unable to read managed EPG output: " + failure.code().message());
    }
    // Tested before the root name, because a broken file may have delivered a proper root before
    // the parser met the error.
    if (problem) throw ManagedEpgError("Managed EPG produced invalid XML: " + problem->to_string());
    // With no element seen, root is still empty and fails here. A bare tv root without children
    // passes, with both counts zero.
    if (!is_tv_root(root)) {
        throw ManagedEpgError("Managed EPG output is XML, but it is not XMLTV (<tv> root missing).");
    }
    return counts;
}

// Catches everything, including exceptions not derived from std::exception, since the callback is
// supplied from outside.
void ManagedEpgService::report(std::string_view stage, std::string_view message) const {
    if (!settings_.status_callback) return;
    try {
        settings_.status_callback(stage, message);
    } catch (...) {
        // Progress is advice: a failing callback never stops the run.
    }
}

void ManagedEpgService::write_status(const ManagedEpgResult& result) const {
    util::Json status = result.to_json();
    if (result.ok) status["last_success"] = result.finished_at;
    try {
        util::save_json(status_path(), status);
    } catch (const std::exception&) {
        // A record of the outcome; failing to keep it must not hide the outcome itself.
    }
}

ManagedEpgResult ManagedEpgService::run(const std::optional<std::filesystem::path>& config_path) const {
    try {
        ensure_data_directories();
    } catch (const std::filesystem::filesystem_error& failure) {
        throw ManagedEpgError("Unable to create the managed EPG data folder " +
                              util::path_to_utf8(managed_data_dir()) + ": " + failure.code().message());
    }
    // Resolved before the clock starts and before anything is deleted, so a missing launcher ends
    // the run with the earlier files and status as they were.
    const auto launcher = resolve_launcher();
    // Durations come from the steady clock, so a change of the system time during a long run
    // cannot distort them; the text timestamps use local time.
    const auto started_clock = std::chrono::steady_clock::now();
    ManagedEpgResult result;
    result.started_at = util::local_iso_datetime();
    // Must be called before write_status(), otherwise the record carries an empty end time and a
    // duration of 0.
    auto finish = [&] {
        result.finished_at = util::local_iso_datetime();
        const auto elapsed = std::chrono::steady_clock::now() - started_clock;
        result.duration_seconds =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    };

    report("grabber", "Halvorn Guide is building guide data. This may take several minutes.");

    const auto incoming = managed_data_dir() / kIncomingName;
    // A leftover from an earlier run must go first: if the child then exited with 0 without
    // writing anything, the old file would pass the check as new.
    remove_quietly(incoming);
    remove_quietly(std::filesystem::path(incoming) += ".tmp");  // what a killed back end left half-written
    const auto argv = build_args(launcher, config_path);

    platform::ProcessOptions options;
    options.working_directory = managed_resource_dir();
    // With the default unit of one minute, a setting of 20 becomes 1,200,000 milliseconds.
    options.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout_unit * timeout_minutes_);
    result.log_path = util::path_to_utf8(log_path());

    platform::ProcessResult process;
    try {
        process = platform::run_process(argv, options);
    } catch (const std::system_error& failure) {
        // exit_code stays empty on this path and is stored as null, which tells a failed launch
        // from a child that ran and failed.
        finish();
        result.ran = false;
        result.message =
            "Unable to launch Halvorn Guide's managed EPG component: " + std::string(failure.what());
        write_status(result);
        throw ManagedEpgError(result.message);
    }
    result.ran = true;
    // Handled before the exit code, which says nothing useful about a child that was cut off; -1
    // is recorded instead.
    if (process.timed_out) {
        finish();
        remove_quietly(incoming);
        remove_quietly(std::filesystem::path(incoming) += ".tmp");
        result.exit_code = -1;
        result.message = "Managed EPG timed out after " + std::to_string(timeout_minutes_) + " minutes.";
        write_status(result);
        throw ManagedEpgError(result.message);
    }

    // Standard output comes first, then standard error, with a line break only between non-empty
    // parts. Bytes are cleaned to UTF-8 because the text goes to the log and, on failure, into the
    // status JSON.
    std::string joined;
    for (const std::string* stream : {&process.standard_output, &process.standard_error}) {
        const std::string text = util::trim(util::sanitize_utf8(*stream));
        if (text.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += text;
    }
    try {
        // Written before the exit code is looked at, so a failed child leaves its output too.
        // Keeping the end rather than the start preserves the last messages.
        util::atomic_write_file(log_path(), last_characters(joined, kManagedEpgLogCharacters));
    } catch (const std::exception&) {
        // The log is a convenience; the run's outcome does not depend on it.
    }

    if (process.exit_code != 0) {
        finish();
        // Trimmed again, since cutting to the last 1200 characters can leave white space at the
        // new start.
        const std::string detail = util::trim(last_characters(joined, kManagedEpgDetailCharacters));
        result.exit_code = process.exit_code;
        result.message = "Managed EPG failed with exit code " + std::to_string(process.exit_code) + ".";
        if (!detail.empty()) result.message += " " + detail;
        write_status(result);
        throw ManagedEpgError(result.message);
    }

    // An exit code of 0 is not enough: the file must exist and be XMLTV. If this throws, the
    // previous guide is still in place.
    const XmltvCounts counts = validate_xmltv(incoming);
    try {
        util::atomic_install_file(incoming, output_path());
    } catch (const std::system_error& failure) {
        throw ManagedEpgError("Unable to install the managed guide: " + failure.code().message());
    }

    // Taken after the check and the installation, so a successful run's duration includes both.
    finish();
    result.ok = true;
    result.exit_code = 0;
    result.channels = counts.channels;
    result.programmes = counts.programmes;
    // Set only on success; in a failed result the path stays empty.
    result.output_path = util::path_to_utf8(output_path());
    result.message = "Managed EPG completed successfully: " + std::to_string(counts.channels) +
                     " channels and " + std::to_string(counts.programmes) + " programmes.";
    write_status(result);
    // Comes after installing the guide and saving the status, so a listener reacting to "sources"
    // finds the new guide at output_path().
    report("sources", "Guide data generated. Halvorn Guide is validating and importing it.");
    return result;
}

}  // namespace halvorn::app
