/*
 * Finds guide data for the library's channels, stores the chosen matches and builds the guide from
 * them. Library records become discovery rows, discovery returns candidates, a pick is stored as a
 * match, and saving the matches derives the managed sources that the grabber run is meant to use.
 * GuideSetup keeps nothing between calls but a reference to the core, so the routes and the
 * runtime callbacks share state only through the core and the automation settings file. Matches
 * must be saved before a build, which refuses to run outside managed mode or without a match.
 */
#include "extensions/guide_discovery_integration/install.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/guide_operations.hpp"
#include "app/guide/managed_epg_service.hpp"
#include "guide_discovery/guide_discovery_runtime.hpp"
#include "guide_discovery/guide_discovery_service.hpp"
#include "util/text.hpp"
#include "web/actions.hpp"

namespace halvorn::extensions::guide_discovery_integration {

namespace {

using guide_discovery::DiscoveryChannel;
using guide_discovery::GuideDiscoveryError;
using guide_discovery::GuideDiscoveryService;
using guide_discovery::GuideReadiness;
using util::Json;

// Marks the sources that save_matches owns: entries with this provider are dropped and rebuilt at
// each save. If the value changed, entries stored under the old one would be kept as if they came
// from elsewhere.
constexpr const char* kIptvOrgProvider = "iptv-org";
constexpr std::string_view kNotInLibrary = "That channel is not in the Halvorn Guide library.";
constexpr std::string_view kCandidateGone = "That guide candidate is no longer available.";
constexpr std::string_view kNeedsConfirmation =
    "Halvorn Guide found possible guide matches that need your confirmation.";
constexpr std::string_view kNothingFound = "Halvorn Guide could not find guide data for the current lineup.";
constexpr std::string_view kNotManaged = "Managed Guide is not selected. Choose guide matches first.";
constexpr std::string_view kNoMatches = "No guide matches are configured yet.";
constexpr std::string_view kJobRunning =
    "A guide job is already running. Wait for it to finish, then build the guide again.";

// Reads a field as text without throwing on its type: a non-object, an absent key and null give
// "", and other non-strings give their JSON form, so the number 42 reads as "42".
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// All its methods are const and it holds no data of its own, so one instance serves every handler
// and callback installed below. The core is held by reference and must outlive it.
class GuideSetup {
  public:
    explicit GuideSetup(const app::AppModule& core) : core_(core) {}

    // Builds a new service at each call from the core's data directory and environment, so nothing
    // held in a service object carries over to the next call.
    GuideDiscoveryService service() const {
        return GuideDiscoveryService::from_environment(core_.data_dir(), core_.environment());
    }

    // Turns active library records into discovery input. The id is the trimmed source_id, or else
    // the trimmed tvg_id; a record with neither is left out and so cannot be matched. For example,
    // a blank source_id with tvg_id "news.uk" gives catalog_id "news.uk", which is also the name
    // when name and tvg_name are empty.
    std::vector<DiscoveryChannel> guide_rows() const {
        // The slot is read at each call and not at install, so the library has to be there by the
        // first use, not when the routes are registered.
        auto library = core_.runtime.get(app::channels::kChannelLibraryRuntime);
        if (!library) throw std::logic_error("guide discovery needs the channel library");
        std::vector<DiscoveryChannel> rows;
        for (const Json& record : library->active()) {
            std::string id = util::trim(app::channels::record_text(record, "source_id"));
            if (id.empty()) id = util::trim(app::channels::record_text(record, "tvg_id"));
            if (id.empty()) continue;
            DiscoveryChannel row;
            row.catalog_id = id;
            row.name = app::channels::record_text(record, "name");
            if (row.name.empty()) row.name = app::channels::record_text(record, "tvg_name");
            if (row.name.empty()) row.name = id;
            // The default applies only when the key is absent. A stored null comes through as
            // null, and text_of then reads its fields as empty text.
            const Json metadata =
                record.is_object() ? record.value("metadata", Json::object()) : Json::object();
            row.network = text_of(metadata, "network");
            row.feed = text_of(metadata, "feed");
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The automation settings file as stored: anything but an object reads as an empty one.
    Json stored_settings() const {
        Json stored = util::load_json_value(core_.data_path(app::kEpgAutomationConfig), Json::object());
        return stored.is_object() ? stored : Json::object();
    }

    // Only the outer array is checked here. Elements may be of any type, so callers test each one
    // with is_object before they rely on it.
    Json current_matches() const {
        const Json stored = stored_settings();
        auto matches = stored.find("managed_guide_matches");
        return matches != stored.end() && matches->is_array() ? *matches : Json::array();
    }

    // Stores the matches, rebuilds the iptv-org managed sources from them and selects the managed
    // guide; other sources stay as they are.
    Json save_matches(const Json& matches) const {
        // Held from the read to the write, so that another writer using this lock cannot change
        // the file in between and have its change overwritten.
        auto lock = core_.lock_automation_config();
        Json settings = stored_settings();
        // This is the mode build_managed_guide insists on. It is set even for an empty list: after
        // the last match is removed the mode stays managed, and a build is then refused for lack
        // of matches.
        settings["epg_mode"] = "managed";
        settings["run_grabber"] = false;
        settings["managed_guide_matches"] = matches.is_array() ? matches : Json::array();

        Json sources = Json::array();
        // Addresses already in the new source list. It is filled from the kept entries first, so a
        // source from elsewhere wins over a match with the same address.
        std::set<std::string, std::less<>> known;
        if (auto stored = settings.find("managed_sources"); stored != settings.end() && stored->is_array()) {
            for (const Json& entry : *stored) {
                // Sources made from earlier matches are left out here and added again below only
                // if a current match still needs them, so removing a match also removes its
                // source.
                if (entry.is_object() && text_of(entry, "provider") == kIptvOrgProvider) continue;
                std::string value;
                if (entry.is_string()) {
                    value = util::trim(entry.get<std::string>());
                } else if (entry.is_object()) {
                    // The first non-blank field of the three serves as the entry's address.
                    for (const char* key : {"url", "path", "source"}) {
                        value = util::trim(text_of(entry, key));
                        if (!value.empty()) break;
                    }
                }
                // An entry without a recognisable address is still kept; it just takes no part in
                // the duplicate check.
                if (!value.empty()) known.insert(value);
                sources.push_back(entry);
            }
        }
        for (const Json& match : settings["managed_guide_matches"]) {
            const std::string url = util::trim(text_of(match, "source_url"));
            // Several channels often share one guide file, so each address is added once. If U1 is
            // a kept source and the matches name U1, U2 and U2, only one entry for U2 is added. A
            // match without an address stays in the match list but gives no source.
            if (url.empty() || !known.insert(url).second) continue;
            std::string label = text_of(match, "site_name");
            if (label.empty()) label = text_of(match, "site");
            if (label.empty()) label = "Guide source";
            sources.push_back({{"url", url},
                               {"label", label},
                               {"kind", "xmltv"},
                               {"provider", kIptvOrgProvider},
                               {"site", text_of(match, "site")}});
        }
        settings["managed_sources"] = std::move(sources);
        util::save_json(core_.data_path(app::kEpgAutomationConfig), settings);
        // Returns the settings exactly as they were written, including the rebuilt sources.
        return settings;
    }

    // The readiness rule itself belongs to guide_discovery; this supplies the generated file's
    // path and a callback that validates it and reports its channel and programme counts.
    GuideReadiness guide_readiness() const {
        return guide_discovery::generated_guide_readiness(
            core_.data_path(app::kRealGuideXml), [](const std::filesystem::path& path) {
                const app::XmltvCounts counts = app::ManagedEpgService::validate_xmltv(path);
                return guide_discovery::XmltvChildCounts{counts.channels, counts.programmes};
            });
    }

    // Runs discovery over the whole library and joins each result with the stored match of the
    // same channel id, keeping the order of the results.
    Json discovery_results(bool force_refresh) const {
        const std::vector<DiscoveryChannel> rows = guide_rows();
        const auto results = service().discover(rows, force_refresh);
        // The later of two stored matches for one channel wins.
        std::map<std::string, Json, std::less<>> selected;
        for (const Json& match : current_matches()) {
            if (match.is_object()) selected[text_of(match, "channel_id")] = match;
        }
        Json list = Json::array();
        for (const auto& result : results) {
            Json item = result.to_json();
            auto found = selected.find(result.channel_id);
            // Null means that no match is stored, which is what discover tests when it counts
            // selections. Otherwise this is the record as saved, which need not be among the
            // candidates found now.
            item["selected"] = found == selected.end() ? Json() : found->second;
            list.push_back(std::move(item));
        }
        return list;
    }

    // Returns the grabber's result with the readiness of the finished guide. Refusals and a guide
    // that is not ready are thrown as UserError, which build_failure turns into the text of the
    // response.
    std::pair<Json, GuideReadiness> build_managed_guide() const {
        const Json settings = core_.operation(app::kLoadAutomationConfig)();
        if (text_of(settings, "epg_mode") != "managed") throw UserError(std::string(kNotManaged));
        if (current_matches().empty()) throw UserError(std::string(kNoMatches));

        // Two managed runs must never overlap: the build takes the one guide job slot.
        app::JobSlot& job = app::guide_job_state(core_).job;
        // A refused begin throws before the release guard below exists. That order matters:
        // otherwise this call would finish the job slot that another run still holds.
        if (!job.begin("grabber", "Building guide data",
                       "Halvorn Guide is building the guide from your guide matches."))
            throw UserError(std::string(kJobRunning));
        // Frees the job slot on every way out from here, exceptions included. The message starts
        // as the failure text and is replaced only once the guide has proved ready, so an early
        // exit is reported as a failed build.
        struct Release {
            app::JobSlot& job;
            std::string message = "Guide build failed.";
            ~Release() { job.finish(message); }
        } release{job};

        Json run = core_.operation(app::kRunEpgGrabber)(settings);
        // A grabber run that returns normally is not yet a success: the guide file it leaves
        // behind is checked, and that decides the outcome.
        GuideReadiness readiness = guide_readiness();
        if (!readiness.ready) throw UserError(readiness.message);
        release.message = readiness.message;
        return {std::move(run), std::move(readiness)};
    }

  private:
    const app::AppModule& core_;
};

Json readiness_json(const GuideReadiness& readiness) { return guide_discovery::to_json(readiness); }

// Counts the results whose flag is true; a result without the flag counts as false.
long long count_where(const Json& results, const char* flag) {
    long long count = 0;
    for (const Json& result : results) count += result.value(flag, false) ? 1 : 0;
    return count;
}

// The candidate's fields are copied last, so a candidate field called channel_id or channel_name
// would replace the value set here. An empty name falls back to the id.
Json match_for(const std::string& channel_id, const std::string& name, const Json& candidate) {
    Json match;
    match["channel_id"] = channel_id;
    match["channel_name"] = name.empty() ? channel_id : name;
    for (const auto& [key, value] : candidate.items()) match[key] = value;
    return match;
}

// The text of a failed build for the administrator. Its own messages, and the managed guide's, are
// written for them; a file-system failure is described by its system message.
template <typename Body>
std::optional<std::string> build_failure(Body&& body) {
    // An empty optional means success. filesystem_error derives from system_error, so its handler
    // has to come first to be reached. Both use the error code's message and not what(), which can
    // include file paths. Other exception types pass through to the caller.
    try {
        body();
        return std::nullopt;
    } catch (const UserError& failure) {
        return failure.what();
    } catch (const std::filesystem::filesystem_error& failure) {
        return "Guide build failed: " + failure.code().message();
    } catch (const std::system_error& failure) {
        return "Guide build failed: " + failure.code().message();
    }
}

web::Response discover(const GuideSetup& setup, const web::Request& request) {
    const auto refresh = request.query_value("refresh");
    // The comparison is exact: "1", "yes" and "true" force a refresh, while "TRUE" or an empty
    // value does not.
    const bool force = refresh && (*refresh == "1" || *refresh == "yes" || *refresh == "true");
    return web::run_json_action(502, [&] {
        const Json results = setup.discovery_results(force);
        // Missing is whatever is not matched: 10 results with 7 matched give 3 missing. The
        // ambiguous and selected counts are taken separately and can overlap with either group.
        const long long count = static_cast<long long>(results.size());
        const long long matched = count_where(results, "matched");
        long long selected = 0;
        for (const Json& result : results) selected += result["selected"].is_null() ? 0 : 1;
        return web::Response::json(Json{{"ok", true},
                                        {"results", results},
                                        {"count", count},
                                        {"matched_count", matched},
                                        {"missing_count", count - matched},
                                        {"selected_count", selected},
                                        {"ambiguous_count", count_where(results, "ambiguous")},
                                        {"guide", readiness_json(setup.guide_readiness())}});
    });
}

// Goes through matching, storing and building in one request, and the "stage" field tells the
// caller how far it got. Failed discovery answers 502 and a lack of automatic picks 409, both
// before anything is stored; a failed build answers 502 with the new matches already saved.
web::Response auto_pick(const GuideSetup& setup) {
    Json results;
    try {
        results = setup.discovery_results(false);
    } catch (const GuideDiscoveryError& failure) {
        return web::Response::json({{"ok", false}, {"stage", "matching"}, {"error", failure.what()}}, 502);
    }
    Json matches = Json::array();
    for (const Json& result : results) {
        // Having a best candidate is not enough; the result must also be marked as fit for
        // automatic selection. The others are left for the user to confirm.
        if (result["best"].is_null() || !result.value("auto_selectable", false)) continue;
        matches.push_back(match_for(text_of(result, "channel_id"), text_of(result, "name"), result["best"]));
    }
    const long long count = static_cast<long long>(results.size());
    if (matches.empty()) {
        // Any ambiguous result changes the advice from "nothing found" to "needs your
        // confirmation", since the user can then settle it by picking a candidate.
        const long long ambiguous = count_where(results, "ambiguous");
        return web::Response::json({{"ok", false},
                                    {"stage", "matching"},
                                    {"error", ambiguous > 0 ? kNeedsConfirmation : kNothingFound},
                                    {"matched_count", 0},
                                    {"missing_count", count},
                                    {"ambiguous_count", ambiguous}},
                                   409);
    }
    // Replaces the whole stored list, so a channel without an automatic pick has no match
    // afterwards, even if one was picked by hand before. The save must come first because the
    // build reads the matches back from the settings file; they stay stored if the build fails,
    // and the build route can then try again.
    setup.save_matches(matches);
    // Here matched means automatically picked: with 10 results and 4 picks the response says 4
    // matched and 6 missing, even if more results carry the "matched" flag that discover counts.
    const long long matched = static_cast<long long>(matches.size());
    std::pair<Json, GuideReadiness> built;
    if (auto failure = build_failure([&] { built = setup.build_managed_guide(); })) {
        return web::Response::json({{"ok", false},
                                    {"stage", "generation"},
                                    {"error", *failure},
                                    {"matched_count", matched},
                                    {"missing_count", count - matched},
                                    {"guide", readiness_json(setup.guide_readiness())}},
                                   502);
    }
    return web::Response::json({{"ok", true},
                                {"stage", "ready"},
                                {"matched_count", matched},
                                {"missing_count", count - matched},
                                {"matches", matches},
                                {"guide", readiness_json(built.second)},
                                {"run", built.first}});
}

// Builds from the matches already stored, without a new discovery.
web::Response build(const GuideSetup& setup) {
    std::pair<Json, GuideReadiness> built;
    // The body fills built as a side effect, so it holds a result only when no failure text comes
    // back. On failure the readiness is therefore read afresh for the response.
    if (auto failure = build_failure([&] { built = setup.build_managed_guide(); })) {
        return web::Response::json({{"ok", false},
                                    {"stage", "generation"},
                                    {"error", *failure},
                                    {"guide", readiness_json(setup.guide_readiness())}},
                                   502);
    }
    return web::Response::json(
        {{"ok", true}, {"stage", "ready"}, {"guide", readiness_json(built.second)}, {"run", built.first}});
}

// DELETE drops the channel's match; POST replaces it with the first candidate that fits the
// request body. Both start from the stored matches without this channel, so a channel never ends
// up with two, and deleting one that has no match still succeeds.
web::Response pick_or_remove(const GuideSetup& setup, const web::Request& request) {
    const std::string channel_id = request.path_param("channel_id");
    Json remaining = Json::array();
    for (const Json& match : setup.current_matches()) {
        if (match.is_object() && text_of(match, "channel_id") != channel_id) remaining.push_back(match);
    }
    // Handled before the library lookup below, so a match can still be removed after its channel
    // has left the library.
    if (request.method == "DELETE") {
        setup.save_matches(remaining);
        return web::Response::json(
            {{"ok", true}, {"removed", channel_id}, {"guide", readiness_json(setup.guide_readiness())}});
    }

    // Parsing is told not to throw, so a malformed body gives a value that is not an object and is
    // treated as an empty one, the same as a request without filters.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) body = Json::object();
    std::vector<std::pair<const char*, std::string>> filters;
    // Blank fields set no condition. A body with only "site" takes the first candidate of that
    // site, and an empty body takes the first candidate of all.
    for (const char* key : {"site", "site_id", "source_url", "feed"}) {
        std::string value = util::trim(text_of(body, key));
        if (!value.empty()) filters.emplace_back(key, std::move(value));
    }

    std::optional<DiscoveryChannel> row;
    for (DiscoveryChannel& candidate : setup.guide_rows()) {
        if (candidate.catalog_id == channel_id) {
            // The rows are a temporary that lives only for this loop, so the matching one can be
            // moved out; the break follows at once.
            row = std::move(candidate);
            break;
        }
    }
    if (!row) return web::json_error(kNotInLibrary, 404);

    std::vector<guide_discovery::DiscoveryResult> results;
    try {
        // Only this one channel is looked up, which is why the first result below is the one that
        // belongs to it.
        results = setup.service().discover({*row}, false);
    } catch (const GuideDiscoveryError& failure) {
        return web::json_error(failure.what(), 502);
    }
    std::optional<Json> chosen;
    if (!results.empty()) {
        for (const auto& candidate : results.front().candidates) {
            Json fields = candidate.to_json();
            const bool fits = std::all_of(filters.begin(), filters.end(), [&](const auto& filter) {
                // Only the request's value was trimmed; the candidate's field is compared as it
                // stands, with non-string values in their JSON form.
                return text_of(fields, filter.first) == filter.second;
            });
            if (fits) {
                chosen = std::move(fields);
                break;
            }
        }
    }
    // Nothing has been saved at this point, so when no candidate fits, the channel's earlier match
    // stays in force.
    if (!chosen) return web::json_error(kCandidateGone, 404);
    Json match = match_for(channel_id, row->name, *chosen);
    remaining.push_back(match);
    setup.save_matches(remaining);
    return web::Response::json(
        {{"ok", true}, {"match", match}, {"guide", readiness_json(setup.guide_readiness())}});
}

}  // namespace

void install(app::AppModule& core) {
    // The handlers and runtime callbacks below each hold a share of this one object, so it lives
    // as long as any of them does.
    auto setup = std::make_shared<const GuideSetup>(core);

    // Offers the same operations to other modules as the routes use, so a pick saved through the
    // slot and one saved through a route go through the same lock and source rebuild.
    guide_discovery::GuideDiscoveryRuntime runtime;
    runtime.guide_service = [setup] { return std::make_shared<GuideDiscoveryService>(setup->service()); };
    runtime.discovery_results = [setup](bool force_refresh) {
        return setup->discovery_results(force_refresh);
    };
    runtime.current_matches = [setup] { return setup->current_matches(); };
    runtime.save_matches = [setup](const Json& matches) { return setup->save_matches(matches); };
    runtime.guide_readiness = [setup] { return setup->guide_readiness(); };
    runtime.build_managed_guide = [setup] { return setup->build_managed_guide(); };
    core.runtime.fill(guide_discovery::kGuideDiscoveryRuntime,
                      std::make_shared<guide_discovery::GuideDiscoveryRuntime>(std::move(runtime)));

    auto& web = core.web();
    web.add_route(
        {"GET"}, "/guide-discovery", "guide_discovery_page",
        [&core](web::Request&) {
            return web::Response::html(core.templates().render("guide_discovery.html", Json::object()));
        },
        web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/api/guide/discover", "guide_discover",
        [setup](web::Request& request) { return discover(*setup, request); }, web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/api/guide/discover/auto", "guide_discover_auto",
        [setup](web::Request&) { return auto_pick(*setup); }, web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/api/guide/build", "guide_build", [setup](web::Request&) { return build(*setup); },
        web::Access::kSignedIn);
    web.add_route(
        {"POST", "DELETE"}, "/api/guide/discover/<path:channel_id>", "guide_discover_channel",
        [setup](web::Request& request) { return pick_or_remove(*setup, request); }, web::Access::kSignedIn);
}

}  // namespace halvorn::extensions::guide_discovery_integration
