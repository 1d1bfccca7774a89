/*
 * Refreshes the programme guide: it runs an external grabber, imports the channel and guide XML,
 * builds the hosted guide and records the outcome. The scheduler, the manual run and the grabber
 * test first claim one job slot with job.begin, so they exclude each other; close_job writes the
 * history and frees the slot. The jobs call the grabber and refresh steps through core.operation,
 * where register_automation_routes puts them. Imports go through an incoming file that is checked
 * before it replaces the real one. Changes made here to the status file and to the settings happen
 * under their own locks.
 */
#include "app/guide/automation.hpp"

#include <array>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/merged_guide.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "platform/process.hpp"
#include "util/build_temporary.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/actions.hpp"
#include "web/http_client.hpp"

namespace halvorn::app {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

constexpr const char* kJobAlreadyRunning = "An EPG job is already running.";
constexpr const char* kSettingsSavedMessage =
    "Automation settings saved. No refresh has run since these settings changed.";

std::string text_value(const util::Json& record, const char* key) {
    auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

util::Json value_or_null(const util::Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto found = record.find(key);
    return found == record.end() ? util::Json() : *found;
}

// A count of a result record as the messages show it.
std::string count_text(const util::Json& result, const char* key) {
    util::Json value = value_or_null(result, key);
    const bool whole = value.is_number_integer() || value.is_number_unsigned();
    return whole ? std::to_string(value.get<long long>()) : value.dump();
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

void report_progress(const AppModule& core, const char* stage, const char* label, const char* message) {
    guide_job_state(core).job.set(std::nullopt, stage, label, message);
}

// Writes the grabber's outcome into the status file (serialised with every other status update).
void record_grabber_outcome(const AppModule& core, const std::string& started_at, const util::Json& exit_code,
                            const std::string& message) {
    std::lock_guard lock(guide_job_state(core).status_mutex);
    // The whole record is loaded and saved back, so keys written elsewhere survive. Doing both
    // under the lock keeps a settings save from overwriting these three, or the reverse.
    util::Json status = load_automation_status(core);
    status["grabber_last_run"] = started_at;
    status["grabber_last_exit_code"] = exit_code;
    status["grabber_last_message"] = message;
    util::save_json(core.data_path(kEpgAutomationStatus), status);
}

bool is_http_url(std::string_view source) {
    return util::istarts_with_ascii(source, "http://") || util::istarts_with_ascii(source, "https://");
}

constexpr const char* kDamagedGzipSource =
    "Source file is compressed with gzip but could not be decompressed: it is damaged or incomplete.";

// The fetched bytes on their way into the incoming file, decompressed on the way when they are gzip
// (as guide feeds often are; recognised by the first two bytes, not by the name).
class IncomingSource {
  public:
    explicit IncomingSource(const std::filesystem::path& path)
        : path_(path), file_(util::open_for_writing(path, util::WriteOpen::kTruncate)) {
        if (!file_.valid())
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot create " + util::path_to_utf8(path));
    }

    // The first two bytes decide between plain and gzip, and a piece may be shorter than that, so
    // bytes wait in head_ until two are there. With pieces of 1 and 500 bytes, the first is held
    // and the second makes head_ 501 bytes, which are passed on together.
    void feed(std::string_view piece) {
        if (!decided_) {
            head_.append(piece);
            if (head_.size() < 2) return;
            // This reads head_, so it has to run before head_ is moved out.
            decide();
            const std::string head = std::move(head_);
            pass(head);
            return;
        }
        pass(piece);
    }

    // To be called once, after the last piece. A source of 0 or 1 bytes is still undecided here,
    // and its byte would otherwise never be written. The decoder is finished last, after it has
    // had all bytes.
    void finish() {
        if (!decided_) {
            decide();
            pass(std::exchange(head_, std::string()));
        }
        if (decoder_) decoder_->finish();
    }

  private:
    void decide() {
        decided_ = true;
        // No bound beyond the plain path's: what the source sends is stored whole either way.
        if (util::has_gzip_magic(head_)) decoder_.emplace(0);
    }
    void pass(std::string_view bytes) {
        if (decoder_) {
            decoder_->feed(bytes, [this](std::string_view out) { write(out); });
        } else {
            write(bytes);
        }
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // One call may write only part: if 6 of 10 bytes go out, the loop continues with the
            // remaining 4. EINTR means a signal interrupted the call, so the same bytes are tried
            // again.
            const long long written = util::write_some(file_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(),
                                        "Cannot write " + util::path_to_utf8(path_));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    std::filesystem::path path_;
    util::FileDescriptor file_;
    std::string head_;
    bool decided_ = false;
    std::optional<util::GzipDecoder> decoder_;
};

void download_to(std::string_view url, const std::filesystem::path& target) {
    IncomingSource incoming(target);
    web::HttpClient client;
    web::ClientRequest request;
    request.url = std::string(url);
    request.headers = {{"User-Agent", std::string(kSourceUserAgent)}};
    request.timeout = kSourceDownloadTimeout;
    request.follow_redirects = true;
    // The body is written while it arrives, before the status is examined, so the target may hold
    // part of a download or an error page. Those cases throw below, and source_to_temp then does
    // not install the file.
    request.body_sink = [&incoming](std::string_view piece) { incoming.feed(piece); };
    web::ClientResponse response;
    try {
        response = client.send(request);
        if (!response.error.empty()) throw UserError(response.error);
        if (response.status < 200 || response.status >= 300) {
            throw UserError("HTTP Error " + std::to_string(response.status));
        }
        incoming.finish();
    } catch (const util::GzipError&) {
        throw UserError(kDamagedGzipSource);
    }
}

bool starts_with_gzip_magic(const std::filesystem::path& path) {
    util::FileDescriptor file(util::open_for_reading(path));
    std::array<char, 2> head{};
    return file.valid() && util::read_at(file.get(), head.data(), head.size(), 0) == 2 &&
           util::has_gzip_magic(std::string_view(head.data(), head.size()));
}

// A local source into the incoming file: decompressed when it is gzip, copied as it is otherwise;
// either way with the source's modification time.
void copy_local_source(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (!starts_with_gzip_magic(source)) {
        util::copy_file_keeping_metadata(source, target);
        return;
    }
    try {
        util::gunzip_file(source, target);
    } catch (const util::GzipError&) {
        throw UserError(kDamagedGzipSource);
    }
    // Set after unpacking, because writing the file gives it the current time.
    std::filesystem::last_write_time(target, std::filesystem::last_write_time(source));
}

void copy_existing_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code error;
    if (!std::filesystem::exists(source, error))
        throw UserError("Source file does not exist: " + util::path_to_utf8(source));
    copy_local_source(source, target);
}

// weakly_canonical also accepts a path that does not exist yet, such as a destination before its
// first import. A path that it cannot resolve counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error_a, error_b;
    auto resolved_a = std::filesystem::weakly_canonical(std::filesystem::absolute(a), error_a);
    auto resolved_b = std::filesystem::weakly_canonical(std::filesystem::absolute(b), error_b);
    return !error_a && !error_b && resolved_a == resolved_b;
}

std::string job_started_at(const AppModule& core) {
    std::string started = guide_job_state(core).job.get().started_at;
    return started.empty() ? util::local_iso_datetime() : started;
}

// Ends a job: history entry, then the job slot is released whatever happened before.
void close_job(const AppModule& core, const char* kind, bool success, const std::string& message,
               const util::Json& result, const std::string& started_at) {
    try {
        append_job_history(core, kind, success, message, result, started_at);
    } catch (...) {
        // The slot must be released even when the history cannot be written.
    }
    guide_job_state(core).job.finish(message);
}

// Runs `body` on a detached thread with the given name. When the thread cannot be started, the
// claimed job slot is released before the failure goes on.
void start_job_thread(const AppModule& core, const char* name, std::function<void()> body) {
    // The caller must have claimed the slot, and body must release it. The thread is detached, so
    // what body refers to has to outlive it, and an exception leaving body would end the process.
    try {
        std::thread([name, body = std::move(body)] {
            platform::set_current_thread_name(name);
            body();
        }).detach();
    } catch (...) {
        guide_job_state(core).job.finish("The EPG job could not be started.");
        throw;
    }
}

// Runs the grabber alone, without importing or building. When run_grabber is off,
// run_external_grabber still returns normally, and the test succeeds with the message that the
// step is disabled.
void run_grabber_test_job(const AppModule& core) {
    const std::string started_at = job_started_at(core);
    bool success = false;
    std::string message;
    try {
        util::Json config = core.operation(kLoadAutomationConfig)();
        util::Json grabber_result = core.operation(kRunEpgGrabber)(config);
        message = text_value(grabber_result, "message");
        record_automation_status(core, true, message, grabber_result);
        success = true;
    } catch (...) {
        message = "Grabber test failed: " + failure_text(std::current_exception());
        try {
            record_automation_status(core, false, message);
        } catch (...) {
            // The history entry and the released slot still report the failure.
        }
    }
    close_job(core, "Grabber Test", success, message, util::Json(), started_at);
}

// kRunAnyway lets a manual run go ahead while automation is switched off. The refresh records its
// status itself, so only the history entry and the slot are left to do here.
void run_manual_refresh_job(const AppModule& core) {
    const std::string started_at = job_started_at(core);
    bool success = false;
    std::string message;
    util::Json result;
    try {
        result =
            core.operation(kRefreshEpgSourcesAndBuild)(WhenDisabled::kRunAnyway, BuildLock::kAlreadyHeld);
        message = "Refresh complete: " + count_text(result, "channels") + " channels, " +
                  count_text(result, "programmes") + " programmes, " +
                  count_text(result, "channels_without_programmes") + " without listings.";
        success = true;
    } catch (...) {
        message = "EPG refresh failed: " + failure_text(std::current_exception());
        result = util::Json();
    }
    close_job(core, "Manual Refresh", success, message, result, started_at);
}

void run_scheduled_refresh_job(const AppModule& core) {
    const std::string started_at = job_started_at(core);
    bool success = false;
    std::string message;
    util::Json result;
    try {
        // Whether automation is enabled was settled by scheduled_refresh_due, hence kRunAnyway.
        // kTake waits until a build in progress has released the build lock.
        result = core.operation(kRefreshEpgSourcesAndBuild)(WhenDisabled::kRunAnyway, BuildLock::kTake);
        message = text_value(load_automation_status(core), "last_message");
        if (message.empty()) message = "Scheduled EPG refresh completed.";
        success = true;
    } catch (...) {
        message = "Scheduled EPG refresh failed: " + failure_text(std::current_exception());
        result = util::Json();
    }
    close_job(core, "Scheduled Refresh", success, message, result, started_at);
}

web::Response flash_to_automation(const AppModule& core, web::Request& request, std::string_view category,
                                  std::string_view message) {
    return web::flash_and_redirect(request, category, message, core.web().url_for("automation_page"));
}

web::Response save_automation_settings(const AppModule& core, web::Request& request) {
    const web::FormData& form = request.form();
    // A field missing from the form takes the default. Both numbers are checked before anything is
    // written, so a bad one leaves settings and status untouched.
    auto interval = json_whole_number(util::Json(form.value("interval_minutes", "360")));
    auto timeout = json_whole_number(util::Json(form.value("grabber_timeout_minutes", "20")));
    if (!interval || !timeout) throw UserError("Refresh interval and grabber timeout must be whole numbers.");
    {
        // Held from load to save so that two settings changes cannot overwrite each other. It ends
        // with the block, before the status lock is taken, so the two locks are not held together
        // here.
        auto lock = lock_automation_config(core);
        util::Json config = core.operation(kLoadAutomationConfig)();
        config["channels_source"] = util::trim(form.value("channels_source"));
        config["guide_source"] = util::trim(form.value("guide_source"));
        config["enabled"] = form.value("enabled") == "on";
        config["run_grabber"] = form.value("run_grabber") == "on";
        config["grabber_command"] = util::trim(form.value("grabber_command"));
        // Out-of-range numbers are moved to the nearest bound, not refused: an interval of 5
        // becomes 15, a timeout of 0 becomes 1 and one of 500 becomes 120. The interval has no
        // upper bound.
        config["interval_minutes"] = std::max(15LL, *interval);
        config["grabber_timeout_minutes"] = std::clamp(*timeout, 1LL, 120LL);
        const auto path = core.data_path(kEpgAutomationConfig);
        core.backup_file(path);
        util::save_json(path, config);
    }
    {
        std::lock_guard lock(guide_job_state(core).status_mutex);
        util::Json status = load_automation_status(core);
        status["last_error"] = "";
        status["last_message"] = kSettingsSavedMessage;
        util::save_json(core.data_path(kEpgAutomationStatus), status);
    }
    guide_job_state(core).job.update([](JobState& state) {
        // A running job keeps its own progress display; only an idle slot shows that settings were
        // saved.
        if (state.running) return;
        state.stage = "idle";
        state.stage_label = "Settings Saved";
        state.started_at.clear();
        state.message = kSettingsSavedMessage;
        state.stage_index = 0;
    });
    return flash_to_automation(core, request, "success", "EPG automation settings saved.");
}

web::Response job_already_running() {
    return web::Response::json({{"ok", false}, {"message", kJobAlreadyRunning}}, 409);
}

}  // namespace

std::mutex& build_lock(const AppModule& core) { return guide_job_state(core).build_mutex; }

std::unique_lock<std::mutex> lock_automation_config(const AppModule& core) {
    return core.lock_automation_config();
}

// Decides how the command runs and in which folder. Outer quotes are dropped to find the script: a
// quoted C:\tools\grab.cmd gives the name grab.cmd, the extension .cmd and the folder C:\tools. A
// command with arguments after the script, such as grab.cmd --all, has the extension ".cmd --all"
// and so keeps the launch's defaults and the application's working directory.
GrabberLaunch plan_grabber_launch(const std::string& command,
                                  const std::filesystem::path& app_working_directory) {
    GrabberLaunch launch;
    launch.working_directory = app_working_directory;
    const auto first = command.find_first_not_of('"');
    const std::string script = first == std::string::npos
                                   ? std::string()
                                   : command.substr(first, command.find_last_not_of('"') - first + 1);
    const auto separator = script.find_last_of("/\\");
    const std::string name = separator == std::string::npos ? script : script.substr(separator + 1);
    const auto dot = name.find_last_of('.');
    const std::string extension =
        dot == std::string::npos ? std::string() : util::to_lower_ascii(name.substr(dot));
    if (extension != ".cmd" && extension != ".bat") return launch;
    launch.through_shell = false;
    // The command goes in with its quotes as configured. /c makes cmd.exe end after the script,
    // and /d keeps AutoRun commands out of the run.
    launch.argv = {"cmd.exe", "/d", "/c", command};
    if (separator != std::string::npos) {
        std::string folder = script.substr(0, separator);
        // The root of a drive or of the file system keeps its separator ("C:\", "/").
        if (folder.empty() || folder.back() == ':') folder.push_back(script[separator]);
        launch.working_directory = util::path_from_utf8(folder);
    }
    return launch;
}

// Walks back over the bytes and counts one for each character start, so valid UTF-8 is not split
// inside a character. For "aé", three bytes, and a count of 1, the walk passes the continuation
// byte, stops at the first byte of é and returns "é". A text with fewer characters comes back
// whole.
std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    std::size_t taken = 0;
    while (start > 0 && taken < count) {
        --start;
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
    }
    return std::string(text.substr(start));
}

util::Json run_external_grabber(const AppModule& core, const util::Json& config,
                                std::chrono::milliseconds timeout_unit) {
    // Tested before the command, so a blank command is no error while the step is off. This way
    // out does not touch the status file.
    if (!json_truthy(value_or_null(config, "run_grabber"))) {
        report_progress(core, "sources", "Importing source XML",
                        "Grabber disabled; using the existing source XML files.");
        return {{"ran", false},
                {"exit_code", nullptr},
                {"message", "EPG grabber step disabled; using existing source files."}};
    }
    report_progress(core, "grabber", "Running EPG grabber",
                    "The EPG grabber is running. This can take several minutes.");
    const std::string command = util::trim(text_value(config, "grabber_command"));
    if (command.empty()) throw UserError("Run EPG grabber is enabled but no command is configured.");
    // The limits are applied again on reading, whatever the stored file holds: a missing or
    // unusable value gives 20, 0 gives 1 and 500 gives 120.
    const long long minutes = std::clamp(
        json_whole_number(value_or_null(config, "grabber_timeout_minutes")).value_or(20), 1LL, 120LL);
    const std::string started_at = util::local_iso_datetime();

    const GrabberLaunch launch = plan_grabber_launch(command, core.options().working_directory);
    platform::ProcessOptions options;
    options.working_directory = launch.working_directory;
    // The unit comes from the caller: 20 minutes with a unit of 10 milliseconds is a limit of 200
    // milliseconds, while the message below still says 20 minutes.
    options.timeout = timeout_unit * minutes;
    // A failure to start is the system's own error text, and leaves the status as it was.
    const platform::ProcessResult run = launch.through_shell ? platform::run_shell_command(command, options)
                                                             : platform::run_process(launch.argv, options);

    // Handled first, and with -1 in place of an exit code, so a stopped run is reported as a
    // timeout rather than as a failed command.
    if (run.timed_out) {
        const std::string message = "EPG grabber timed out after " + std::to_string(minutes) + " minutes.";
        record_grabber_outcome(core, started_at, -1, message);
        throw UserError(message);
    }
    if (run.exit_code != 0) {
        // Standard output is used only when standard error is empty. The text is sanitised before
        // the cut, because last_characters finds characters by their UTF-8 lead bytes; the end of
        // the text is what is kept.
        const std::string& chosen = !run.standard_error.empty() ? run.standard_error : run.standard_output;
        const std::string detail =
            last_characters(util::trim(util::sanitize_utf8(chosen)), kGrabberDetailCharacters);
        std::string message = "EPG grabber failed with exit code " + std::to_string(run.exit_code);
        message += detail.empty() ? "." : ": " + detail;
        record_grabber_outcome(core, started_at, run.exit_code, message);
        throw UserError(message);
    }
    const std::string message = "EPG grabber completed successfully.";
    record_grabber_outcome(core, started_at, 0, message);
    return {{"ran", true}, {"exit_code", 0}, {"message", message}};
}

// Brings a URL, a file address or a plain path into destination: fetch or copy to the incoming
// file, check it, back up the old file, then swap. An exception before the swap leaves destination
// as it was. Returns false only when destination is itself the source and needs no unpacking.
bool source_to_temp(const AppModule& core, std::string_view source_text,
                    const std::filesystem::path& destination) {
    const std::string source = util::trim(source_text);
    if (source.empty()) throw UserError("Source path/URL is blank.");
    std::filesystem::path incoming = destination;
    incoming += std::string(kIncomingSuffix);
    // Clears what an earlier failed import may have left; a missing file is no error.
    std::filesystem::remove(incoming);

    if (is_http_url(source)) {
        download_to(source, incoming);
    } else if (util::istarts_with_ascii(source, "file:")) {
        copy_existing_file(util::file_url_path(source), incoming);
    } else {
        const std::filesystem::path path = util::path_from_utf8(source);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) throw UserError("Source file does not exist: " + source);
        if (same_file(path, destination)) {
            // A grabber that writes its gzip output straight into place still needs it unpacked.
            if (!starts_with_gzip_magic(destination)) return false;
        }
        copy_local_source(path, incoming);
    }
    // Checked as uploads are, without building a tree; the destination stays as it was.
    if (auto problem = xml_file_problem(incoming)) throw XmlParseError(*problem);
    core.backup_file(destination);
    util::atomic_install_file(incoming, destination);
    return true;
}

// Runs the whole refresh in order: grabber, channel catalog, programme listings, build. The first
// failure among them ends it, is recorded in the status file and is thrown on to the caller.
// Returns the build's record with the grabber's added, or null when automation is off and the
// caller asked to skip.
util::Json refresh_epg_sources_and_build_core(const AppModule& core, WhenDisabled when_disabled,
                                              BuildLock build_lock_state) {
    // defer_lock leaves the mutex alone until lock is called, and only kTake calls it; it is then
    // held until return. std::mutex is not recursive, so a thread that owns it must not pass
    // kTake.
    std::unique_lock<std::mutex> held(build_lock(core), std::defer_lock);
    if (build_lock_state == BuildLock::kTake) held.lock();

    // Loaded after any wait for the lock, so settings saved meanwhile count. A failure to load,
    // and the early return below, happen outside the try and record nothing in the status.
    util::Json config = core.operation(kLoadAutomationConfig)();
    if (when_disabled == WhenDisabled::kSkip && !json_truthy(value_or_null(config, "enabled")))
        return nullptr;
    try {
        // Runs before the imports, because the sources may be the files it writes.
        util::Json grabber_result = core.operation(kRunEpgGrabber)(config);

        report_progress(core, "sources", "Importing source XML",
                        "Copying and validating the refreshed channel catalog and programme listings.");
        const std::string channels_source = text_value(config, "channels_source");
        const auto channels_path = core.data_path(kChannelsXml);
        // With a blank source the file already in the data folder is used as it is; only its
        // absence is an error.
        if (!channels_source.empty()) {
            source_to_temp(core, channels_source, channels_path);
        } else if (!std::filesystem::exists(channels_path)) {
            throw UserError("No Channel Catalog source is configured or uploaded.");
        }
        const std::string guide_source = text_value(config, "guide_source");
        const auto guide_path = core.data_path(kRealGuideXml);
        // The catalog is in place by now and stays so if this source fails; the hosted guide is
        // then not rebuilt.
        if (!guide_source.empty()) {
            source_to_temp(core, guide_source, guide_path);
        } else if (!std::filesystem::exists(guide_path)) {
            throw UserError("No Programme Listings source is configured or uploaded.");
        }

        report_progress(core, "build", "Building hosted guide",
                        "Source XML validated. Building the last-known-good hosted /guide.xml.");
        util::Json result = build_merged_guide(core).to_json();
        result["grabber_result"] = grabber_result;

        report_progress(core, "complete", "Finalizing", "Guide build succeeded. Saving job status.");
        std::string message =
            json_truthy(value_or_null(grabber_result, "ran")) ? "Grabber ran successfully. " : "";
        message += "Guide refreshed successfully: " + count_text(result, "channels") + " channels, " +
                   count_text(result, "programmes") + " programmes, " +
                   count_text(result, "channels_without_programmes") + " channels without listings.";
        record_automation_status(core, true, message, result);
        return result;
    } catch (...) {
        // Kept in a variable so that the original failure, and not one from recording it, is
        // thrown on after the nested try.
        const auto failure = std::current_exception();
        try {
            record_automation_status(core, false, "Automatic EPG refresh failed: " + failure_text(failure));
        } catch (...) {
            // The caller still receives the failure itself.
        }
        std::rethrow_exception(failure);
    }
}

// With an interval of 360 and a last success at 06:00, the refresh is due from 12:00; an interval
// of 5 counts as 15. A missing or unreadable time is due at once. Only last_success is looked at,
// not the time of a failed attempt.
bool scheduled_refresh_due(const util::Json& config, const util::Json& status, SystemTime now) {
    if (!json_truthy(value_or_null(config, "enabled"))) return false;
    const long long interval_minutes =
        std::max(15LL, json_whole_number(value_or_null(config, "interval_minutes")).value_or(360));
    const std::string last_success = text_value(status, "last_success");
    if (last_success.empty()) return true;
    const auto last = util::parse_local_iso_datetime(last_success);
    return !last || now - *last >= std::chrono::minutes(interval_minutes);
}

// Runs on the caller's thread and returns when the refresh has ended. True means that a refresh
// ran, even a failed one; false means it was not due or the slot was taken, and a later round
// looks again.
bool run_scheduler_round(const AppModule& core, SystemTime now) {
    util::Json config = core.operation(kLoadAutomationConfig)();
    if (!scheduled_refresh_due(config, load_automation_status(core), now)) return false;
    if (!guide_job_state(core).job.begin("starting", "Starting scheduled EPG refresh",
                                         "The scheduled EPG refresh is starting...")) {
        return false;
    }
    run_scheduled_refresh_job(core);
    return true;
}

// Owned jointly by the scheduler object and its thread, so the thread can go on using it after
// detach and the end of the object.
struct AutomationScheduler::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<int> rounds{0};
};

AutomationScheduler::AutomationScheduler(const AppModule& core, SchedulerTiming timing)
    : shared_(std::make_shared<Shared>()) {
    // Captures a copy of the shared pointer and not this, because a detached thread outlives the
    // object. core is held by reference and must outlive the thread. The first round runs at once,
    // before any pause.
    thread_ = std::thread([&core, timing = std::move(timing), shared = shared_] {
        platform::set_current_thread_name("halvorn-epg-automation");
        while (true) {
            try {
                run_scheduler_round(core, timing.now ? timing.now() : std::chrono::system_clock::now());
            } catch (...) {
                // A failed round is tried again after the pause.
            }
            ++shared->rounds;
            std::unique_lock lock(shared->mutex);
            // Waits for the pause or for stop, whichever comes first. The predicate is tested
            // before sleeping, so a stop requested during a round ends the thread straight after
            // it. The lock is released at the end of the pass and not held during a round.
            if (shared->wake.wait_for(lock, timing.pause, [&] { return shared->stopping; })) return;
        }
    });
}

AutomationScheduler::~AutomationScheduler() { stop(); }

// Blocks until a round in progress has ended, which can take long while a grabber runs. After an
// earlier stop or detach it returns at once, as the thread is no longer joinable.
void AutomationScheduler::stop() {
    if (!thread_.joinable()) return;
    {
        // The flag is set under the mutex so that the wake-up cannot fall between the thread's
        // test of it and its sleep.
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    thread_.join();
}

void AutomationScheduler::detach() {
    if (thread_.joinable()) thread_.detach();
}

int AutomationScheduler::completed_rounds() const { return shared_->rounds.load(); }

void register_automation_routes(AppModule& core) {
    core.operation(kRunEpgGrabber).set([&core](const util::Json& config) {
        return run_external_grabber(core, config);
    });
    core.operation(kRefreshEpgSourcesAndBuild).set([&core](WhenDisabled when_disabled, BuildLock build_lock) {
        return refresh_epg_sources_and_build_core(core, when_disabled, build_lock);
    });
    // The scheduler object is a temporary that ends with this statement; detach keeps its
    // destructor from waiting for the thread, which then runs until the process ends.
    core.set_background_worker(kAutomationWorkerName, [&core] { AutomationScheduler(core).detach(); });

    auto& web = core.web();
    web.add_route(
        {"POST"}, "/epg/automation/save", "save_epg_automation",
        [&core](web::Request& request) {
            return web::run_form_action(request, core.web().url_for("automation_page"),
                                        [&] { return save_automation_settings(core, request); });
        },
        web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/epg/automation/test-grabber", "test_epg_grabber",
        [&core](web::Request&) {
            // The slot is claimed in the request, not in the thread, so of two quick clicks the
            // second gets the 409 answer. The reply means only that the job started; its outcome
            // goes to the job state and the history.
            if (!guide_job_state(core).job.begin("grabber", "Starting EPG grabber",
                                                 "Starting the EPG grabber...")) {
                return job_already_running();
            }
            start_job_thread(core, "halvorn-grabber-test", [&core] { run_grabber_test_job(core); });
            return web::Response::json({{"ok", true}, {"message", "EPG grabber started."}});
        },
        web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/epg/automation/run", "run_epg_automation_now",
        [&core](web::Request&) {
            if (!guide_job_state(core).job.begin("starting", "Starting EPG refresh",
                                                 "Preparing the EPG refresh pipeline...")) {
                return job_already_running();
            }
            start_job_thread(core, "halvorn-epg-refresh", [&core] { run_manual_refresh_job(core); });
            return web::Response::json({{"ok", true}, {"message", "EPG refresh started."}});
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::app
