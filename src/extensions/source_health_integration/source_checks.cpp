/*
 * Probes the stream of each active library channel that has one and the URL of each managed guide
 * source, then stores the outcome as one health object. Between probing and storing, a run can try
 * to replace failing public-catalogue streams with the URL the catalogue now gives, and it probes
 * the channels again if a replacement succeeded. One lock admits a single run at a time, and a
 * separate mutex guards the progress that other threads read meanwhile. A background loop repeats
 * the run on its own thread, sharing its state with the owning object so that the thread can carry
 * on after that object is gone.
 */
#include "extensions/source_health_integration/source_checks.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace halvorn::extensions::source_health_integration {

namespace {

using app::channels::record_text;
using source_health::ProbeResult;
using source_health::SourceHealthService;
using util::Json;

constexpr std::string_view kManagedSourceName = "Managed guide source";
constexpr std::string_view kCustomProvider = "custom";

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trimmed_text(const Json& object, std::string_view key) {
    return util::trim(record_text(object, key));
}

// Texts are not trimmed here, so one made only of spaces counts as non-empty. Gives the empty text
// when no candidate has content.
std::string first_non_empty(std::initializer_list<std::string> texts) {
    for (const std::string& text : texts) {
        if (!text.empty()) return text;
    }
    return "";
}

// A redirected stream counts as recoverable as well as an unreachable one; rows in other states
// are left alone by recover().
bool is_recoverable_state(const Json& row) {
    const std::string state = record_text(row, "state");
    return state == source_health::kStateRedirected || state == source_health::kStateUnreachable;
}

}  // namespace

// Accepts plain URL strings and objects, and skips entries of other types or without a URL.
// Anything but an object holding a `managed_sources` array gives an empty list.
std::vector<GuideTarget> managed_guide_sources(const Json& automation) {
    std::vector<GuideTarget> targets;
    if (!automation.is_object()) return targets;
    auto sources = automation.find("managed_sources");
    if (sources == automation.end() || !sources->is_array()) return targets;
    for (std::size_t i = 0; i < sources->size(); ++i) {
        const Json& entry = (*sources)[i];
        // The index is the position in the stored array, not in the result: if the second of three
        // entries is skipped, the targets carry 0 and 2. Health rows can thus be matched to the
        // configured sources.
        GuideTarget target{.source_index = i};
        if (entry.is_string()) {
            target.url = util::trim(entry.get<std::string>());
            target.name = kManagedSourceName;
            target.provider = kCustomProvider;
        } else if (entry.is_object()) {
            target.url = first_non_empty({trimmed_text(entry, "url"), trimmed_text(entry, "source")});
            target.name = first_non_empty(
                {record_text(entry, "label"), record_text(entry, "site"), std::string(kManagedSourceName)});
            target.provider = first_non_empty({record_text(entry, "provider"), std::string(kCustomProvider)});
        } else {
            continue;
        }
        if (!target.url.empty()) targets.push_back(std::move(target));
    }
    return targets;
}

Json CheckProgress::to_json() const {
    return Json{
        {"running", running}, {"phase", phase}, {"done", done}, {"total", total}, {"started_at", started_at}};
}

SourceChecks::SourceChecks(const app::AppModule& core, std::shared_ptr<SourceHealthService> service,
                           std::shared_ptr<source_catalog::SourceCatalogService> catalog)
    : core_(core), service_(std::move(service)), catalog_(std::move(catalog)) {}

// Returns a copy taken under the mutex, so the caller sees phase and counts that belong together.
CheckProgress SourceChecks::progress() const {
    std::lock_guard lock(progress_mutex_);
    return progress_;
}

// Starts the count again for the new phase; `running` and `started_at` keep the values set at the
// start of the run.
void SourceChecks::set_phase(const char* phase, std::size_t total) {
    std::lock_guard lock(progress_mutex_);
    progress_.phase = phase;
    progress_.done = 0;
    progress_.total = total;
}

std::vector<SourceChecks::ChannelTarget> SourceChecks::channel_targets() const {
    std::vector<ChannelTarget> targets;
    auto library = core_.runtime.get(app::channels::kChannelLibraryRuntime);
    if (!library) return targets;
    for (Json& record : library->active()) {
        // Read before the record is moved into the target. A channel without a stream URL gets no
        // target and therefore no row in the health object.
        std::string url = trimmed_text(record, "stream_url");
        if (!url.empty()) targets.push_back(ChannelTarget{std::move(record), std::move(url)});
    }
    return targets;
}

// Probes the URLs in parallel and returns the results in the order of `urls`, which lets callers
// pair result i with target i. If a probe throws, the first exception is passed on and the results
// are dropped.
std::vector<ProbeResult> SourceChecks::probe_all(const std::vector<std::string>& urls, const char* phase) {
    set_phase(phase, urls.size());
    std::vector<std::optional<ProbeResult>> results(urls.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        while (!failed) {
            // The atomic counter gives each index to exactly one worker, so each result slot has a
            // single writer and needs no lock.
            const std::size_t i = next++;
            if (i >= urls.size()) return;
            try {
                results[i] = service_->probe(urls[i]);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                // Keeps workers from taking further URLs; probes already under way still finish.
                failed = true;
                return;
            }
            std::lock_guard lock(progress_mutex_);
            ++progress_.done;
        }
    };
    {
        // The calling thread is one of the workers; the others join when the block ends.
        std::vector<std::jthread> helpers;
        const std::size_t workers = std::min(kProbeWorkers, urls.size());
        // Counting from 1 leaves a place for the calling thread: 3 URLs need at most 2 helpers. An
        // empty list starts none, and work() returns at once.
        for (std::size_t k = 1; k < workers; ++k) helpers.emplace_back(work);
        work();
    }
    // Rethrown only after the block above has joined the helpers, because they use this function's
    // local variables by reference.
    if (failure) std::rethrow_exception(failure);
    std::vector<ProbeResult> ordered;
    ordered.reserve(results.size());
    // Without a failure each index was probed, so each optional holds a value here.
    for (auto& result : results) ordered.push_back(std::move(*result));
    return ordered;
}

std::vector<Json> SourceChecks::probe_channels(const std::vector<ChannelTarget>& targets, const char* phase) {
    std::vector<std::string> urls;
    for (const ChannelTarget& target : targets) urls.push_back(target.url);
    std::vector<ProbeResult> results = probe_all(urls, phase);
    std::vector<Json> rows;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Json& record = targets[i].record;
        Json row = results[i].to_json();
        row["kind"] = "channel";
        // recover() uses this id to find the library record behind a row.
        row["library_id"] = record_text(record, "library_id");
        row["channel_id"] = record_text(record, "channel_id");
        row["tvg_id"] = record_text(record, "tvg_id");
        row["name"] = first_non_empty(
            {record_text(record, "name"), record_text(record, "tvg_name"), record_text(record, "tvg_id")});
        row["origin"] = first_non_empty({record_text(record, "origin"), "unknown"});
        row["provider"] = record_text(record, "provider");
        row["source_id"] = record_text(record, "source_id");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Json> SourceChecks::probe_guides() {
    // Read from the file itself on every run: a missing or damaged file gives no guides.
    const Json automation = util::load_json_value(core_.data_path(app::kEpgAutomationConfig), Json());
    const std::vector<GuideTarget> targets = managed_guide_sources(automation);
    std::vector<std::string> urls;
    for (const GuideTarget& target : targets) urls.push_back(target.url);
    std::vector<ProbeResult> results = probe_all(urls, "guides");
    std::vector<Json> rows;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        Json row = results[i].to_json();
        row["kind"] = "guide";
        row["source_index"] = targets[i].source_index;
        row["name"] = targets[i].name;
        row["provider"] = targets[i].provider;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Puts the catalogue item's stream URL into the record's playlist row and notes the change in the
// library. Returns false, with nothing saved, if either URL is missing, both are equal or the row
// is no longer in the playlist.
bool SourceChecks::replace_stream(const Json& record, const Json& item) {
    const std::string old_url = trimmed_text(record, "stream_url");
    const std::string new_url = trimmed_text(item, "stream_url");
    if (old_url.empty() || new_url.empty() || old_url == new_url) return false;
    const std::string channel_id = record_text(record, "channel_id");
    const std::string tvg_id = record_text(record, "tvg_id");
    // The URL is a parameter because the row is looked up twice, under its old URL before the save
    // and its new one after. It only matters for the match by `tvg_id`; a match by channel id
    // ignores it.
    auto row_of = [&](const app::PlaylistChannel& row, const std::string& url) {
        return (!channel_id.empty() && channel_id == row.id) ||
               (!tvg_id.empty() && tvg_id == util::trim(row.tvg_id) && util::trim(row.url) == url);
    };

    // One step from reading the playlist to the new record's provenance.
    auto lock = core_.lock_playlist();
    std::vector<app::PlaylistChannel> rows = core_.load_current();
    auto target =
        std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row_of(row, old_url); });
    if (target == rows.end()) return false;
    target->url = new_url;
    // A logo from the catalogue only fills a gap; one already set is kept.
    if (target->logo.empty()) {
        if (std::string logo = record_text(item, "logo"); !logo.empty()) target->logo = logo;
    }
    core_.operation(app::kSaveChannels)(rows, app::BackupPolicy::kBackUpFirst);

    auto library = core_.runtime.get(app::channels::kChannelLibraryRuntime);
    // Loaded again so that the library record is built from the row as it was saved.
    const std::vector<app::PlaylistChannel> saved = core_.load_current();
    auto changed =
        std::find_if(saved.begin(), saved.end(), [&](const auto& row) { return row_of(row, new_url); });
    // Without a library or a matching saved row only the history is left out; the result is still
    // true, since the playlist has changed.
    if (library && changed != saved.end()) {
        Json metadata = record.contains("metadata") && record["metadata"].is_object() ? record["metadata"]
                                                                                      : Json::object();
        Json history = metadata.contains("recovery_history") && metadata["recovery_history"].is_array()
                           ? metadata["recovery_history"]
                           : Json::array();
        // New entries go to the end and the oldest are dropped from the front once the length
        // limit is passed.
        history.push_back(Json{{"at", unix_now()}, {"old_url", old_url}, {"new_url", new_url}});
        while (history.size() > kRecoveryHistoryLength) history.erase(history.begin());
        metadata["recovery_history"] = std::move(history);
        library->register_channel(
            *changed, app::channels::Provenance{
                          .origin = first_non_empty({record_text(record, "origin"),
                                                     std::string(app::channels::kOriginPublicCatalog)}),
                          .provider = first_non_empty(
                              {record_text(record, "provider"), source_catalog::kCatalogProvider}),
                          .source_id = first_non_empty({record_text(record, "source_id"), tvg_id}),
                          .metadata = std::move(metadata)});
    }
    return true;
}

// Tries each recoverable row once and returns only the replacements that were made. The records
// are read once up front, so they hold the streams as they were before this pass.
std::vector<Json> SourceChecks::recover(const std::vector<Json>& channel_rows) {
    std::vector<Json> recoveries;
    auto library = core_.runtime.get(app::channels::kChannelLibraryRuntime);
    const std::vector<Json> records = library ? library->active() : std::vector<Json>();
    std::size_t candidates = 0;
    // The total covers recoverable rows only, matching the loop below, which skips the others
    // before it counts.
    for (const Json& row : channel_rows) candidates += is_recoverable_state(row) ? 1 : 0;
    set_phase("recovery", candidates);
    for (const Json& row : channel_rows) {
        if (!is_recoverable_state(row)) continue;
        const std::string library_id = record_text(row, "library_id");
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const Json& r) { return record_text(r, "library_id") == library_id; });
        // Each early return skips this channel; the run goes on with the next.
        [&] {
            if (record == records.end()) return;
            if (record_text(*record, "origin") != app::channels::kOriginPublicCatalog ||
                record_text(*record, "provider") != source_catalog::kCatalogProvider) {
                return;
            }
            const std::string catalog_id =
                first_non_empty({trimmed_text(*record, "source_id"), trimmed_text(*record, "tvg_id")});
            if (catalog_id.empty()) return;
            std::optional<Json> item;
            try {
                item = catalog_->get(catalog_id);
            } catch (const source_catalog::SourceCatalogError&) {
                return;
            }
            if (!item) return;
            const std::string stream = trimmed_text(*item, "stream_url");
            // The URL that just did badly is no alternative, so an unchanged catalogue entry ends
            // the attempt without another probe.
            if (stream.empty() || stream == trimmed_text(*record, "stream_url")) return;
            // The new stream is probed before the playlist is touched, so a URL that fails the
            // probe never replaces the old one. A redirected alternative is accepted.
            const ProbeResult alternative = service_->probe(stream);
            if (alternative.state != source_health::kStateHealthy &&
                alternative.state != source_health::kStateRedirected) {
                return;
            }
            if (!replace_stream(*record, *item)) return;
            recoveries.push_back(Json{{"library_id", library_id},
                                      {"name", record_text(row, "name")},
                                      {"old_url", trimmed_text(*record, "stream_url")},
                                      {"new_url", stream},
                                      {"reason", record_text(row, "state")}});
        }();
        // Placed after the lambda so that a skipped channel counts as done too and the progress
        // can reach its total.
        std::lock_guard lock(progress_mutex_);
        ++progress_.done;
    }
    return recoveries;
}

// Carries out one complete run and returns what was saved. If a run is already in progress, the
// caller does not wait but gets the stored result of an earlier one.
util::Json SourceChecks::run_checks(bool attempt_recovery) {
    std::unique_lock run(run_lock_, std::try_to_lock);
    if (!run.owns_lock()) return service_->load_ordered();
    {
        std::lock_guard lock(progress_mutex_);
        progress_ = CheckProgress{
            .running = true, .phase = "channels", .done = 0, .total = 0, .started_at = unix_now()};
    }
    // Clears `running` on an exception too. It is declared after the run lock and so is destroyed
    // before the lock is released; otherwise it could clear the flag of a run that had just
    // started.
    struct Finish {
        SourceChecks& checks;
        ~Finish() {
            std::lock_guard lock(checks.progress_mutex_);
            checks.progress_.running = false;
        }
    } finish{*this};

    std::vector<Json> channels = probe_channels(channel_targets(), "channels");
    std::vector<Json> guides = probe_guides();
    std::vector<Json> recoveries;
    if (attempt_recovery) recoveries = recover(channels);
    // Recoveries changed the library: the rows describe the line-up as it is now.
    if (!recoveries.empty()) channels = probe_channels(channel_targets(), "recheck");

    Json health = Json::object();
    health["checked_at"] = unix_now();
    health["channels"] = Json(channels);
    health["guides"] = Json(guides);
    // Each entry keeps the state that led to the replacement as `reason`, because after a recheck
    // the channel rows show the new state.
    health["recoveries"] = Json(recoveries);
    health["channel_summary"] = SourceHealthService::summary(channels);
    health["guide_summary"] = SourceHealthService::summary(guides);
    // Reached only when all phases have finished, so a run that throws leaves the stored result as
    // it was.
    return service_->save(health);
}

SourceHealthLoop::SourceHealthLoop(std::shared_ptr<SourceChecks> checks, LoopTiming timing)
    : shared_(std::make_shared<Shared>()) {
    // The thread holds its own shares of `checks` and the shared state and does not capture
    // `this`, which is what allows release() and detach() to leave it running.
    thread_ = std::thread([checks = std::move(checks), timing, shared = shared_] {
        platform::set_current_thread_name("halvorn-source-health");
        auto pause = timing.initial_delay;
        while (true) {
            {
                std::unique_lock lock(shared->mutex);
                // The predicate covers a stop requested before the wait began as well as spurious
                // wake-ups; a timeout without a stop request starts the next run.
                if (shared->wake.wait_for(lock, pause, [&] { return shared->stopping; })) return;
                // Set under the same lock that checked `stopping`, so release() sees either a
                // waiting loop or a running one, with no gap between.
                shared->running = true;
            }
            try {
                checks->run_checks(true);
            } catch (...) {
                // A failed run is tried again after the interval.
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->running = false;
            }
            // Failed runs count too, as do those that returned early because another run held the
            // lock.
            ++shared->runs;
            // The interval is measured from the end of a run, so a long run pushes the next one
            // back.
            pause = timing.interval;
        }
    });
}

SourceHealthLoop::~SourceHealthLoop() { stop(); }

// Ends the loop and waits for its thread, including a run in progress. Later calls return at once
// because the thread is no longer joinable.
void SourceHealthLoop::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    thread_.join();
}

// Differs from stop() in not waiting for a run in progress. A loop that is merely waiting is woken
// and joined.
void SourceHealthLoop::release() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        if (shared_->running) {
            // A run in progress is abandoned, as at the end of the process; the loop ends after it.
            thread_.detach();
            // No wake-up is needed here: the loop finds `stopping` set when it next comes to its
            // wait, and it returns there.
            return;
        }
    }
    shared_->wake.notify_all();
    thread_.join();
}

// Does not set `stopping`, so the loop keeps running without an owner, and the destructor then has
// nothing to join.
void SourceHealthLoop::detach() {
    if (thread_.joinable()) thread_.detach();
}

int SourceHealthLoop::completed_runs() const { return shared_->runs.load(); }

}  // namespace halvorn::extensions::source_health_integration
