/*
 * Ties the Jellyfin client to the web application: it fills the two operation slots, adds the
 * Jellyfin keys to the page context and answers the save and test posts. Pages and tests get their
 * settings through the loader slot at the moment of the call, while a save reads and writes the
 * stored file directly. A page build first lays down resting records; just the Jellyfin page goes
 * on to run the diagnostics, then the sync health if the key was accepted, and turns the status
 * into display stages. The test route runs the same diagnostics on the form's values without
 * storing them.
 */
#include "app/jellyfin/jellyfin_routes.hpp"

#include <mutex>

#include "app/core/app_module.hpp"
#include "app/jellyfin/jellyfin_client.hpp"
#include "app/jellyfin/jellyfin_operations.hpp"
#include "util/text.hpp"

namespace halvorn::app::jellyfin {

namespace {

namespace fs = std::filesystem;

// Saves of jellyfin.json read the stored key before they write, so they take turns.
std::mutex& jellyfin_config_write_mutex() {
    // Built on the first call, and C++ guarantees a single construction even when two requests get
    // here together. It orders saves within this process only; the loader does not take it.
    static std::mutex mutex;
    return mutex;
}

RequestOptions request_options(const AppModule& core) { return {core.app_version, kJellyfinRequestTimeout}; }

// The status before any check. The three null counts mean "not asked", which a 0 could not be told
// apart from an empty answer.
util::Json resting_status() {
    return {{"configured", false},
            {"authenticated", false},
            {"reachable", false},
            {"server_name", ""},
            {"version", ""},
            {"operating_system", ""},
            {"live_tv_checked", false},
            {"live_tv_enabled", false},
            {"channel_count", nullptr},
            {"program_count", nullptr},
            {"guide_days", nullptr},
            {"live_tv_error", ""},
            {"message", ""}};
}

// An absent key, null, text or a fraction reads as 0, so callers can add and subtract counts
// without testing them first.
long long context_count(const util::Json& context, const char* key) {
    auto found = context.find(key);
    return found != context.end() && found->is_number_integer() ? found->get<long long>() : 0LL;
}

// Built from what the context already holds, so the channel list and match counts must be in place
// before this runs; otherwise they show as 0. A suggested match still counts as having no guide: 5
// unmatched and 2 suggested give 7.
util::Json resting_sync(const util::Json& context) {
    const auto channels = context.find("channels");
    const std::size_t total = channels != context.end() && channels->is_array() ? channels->size() : 0;
    return {{"available", false},
            {"total", total},
            {"in_jellyfin", 0},
            {"missing_jellyfin", 0},
            {"with_guide", context_count(context, "matched_count")},
            {"without_guide",
             context_count(context, "unmatched_count") + context_count(context, "suggested_count")},
            {"healthy", 0},
            {"jellyfin_only", 0},
            {"rows", util::Json::array()},
            {"extras", util::Json::array()},
            {"error", ""}};
}

// The page's channel rows (the playlist contributor's view of them) back as playlist rows.
std::vector<PlaylistChannel> page_channels(const util::Json& context) {
    std::vector<PlaylistChannel> rows;
    auto channels = context.find("channels");
    if (channels == context.end() || !channels->is_array()) return rows;
    auto text = [](const util::Json& row, const char* key) {
        auto found = row.find(key);
        return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    for (const auto& row : *channels) {
        // A row that is not an object is skipped here but still counted in the resting total,
        // which takes the array's size.
        if (!row.is_object()) continue;
        // The braces fill PlaylistChannel by position, so this order must follow the struct's
        // declaration. The values are all text, so a swapped pair would still compile.
        rows.push_back({text(row, "id"), text(row, "tvg_id"), text(row, "channel"), text(row, "tvg_name"),
                        text(row, "logo"), text(row, "group"), text(row, "name"), text(row, "url")});
    }
    return rows;
}

struct Stage {
    std::string label;
    std::string tone;  // success, warning, danger or muted
    std::string state;
    std::string detail;
};

std::string count_text(const util::Json& value) {
    return value.is_number_integer() ? std::to_string(value.get<long long>()) : "0";
}

// The connection checks as one line each, for the page.
util::Json diagnostic_stages(const util::Json& status, const JellyfinSettings& settings) {
    std::vector<Stage> stages;
    // value() uses its fallback only when the key is missing; a key that is present with an
    // unsuitable type, null included, makes it throw.
    const bool configured = status.value("configured", false);
    const bool reachable = status.value("reachable", false);
    const bool authenticated = status.value("authenticated", false);
    const bool live_tv_checked = status.value("live_tv_checked", false);
    const std::string message = status.value("message", "");

    stages.push_back(configured ? Stage{"Server address", "success", "Set", settings.server_url}
                                : Stage{"Server address", "danger", "Not set",
                                        "Enter the address of your Jellyfin server below."});
    if (!configured) {
        stages.push_back({"Reachable", "muted", "Not checked", ""});
    } else if (reachable) {
        // The parts that are empty are left out together with their separator: version "1.2" and
        // server name "Den" give "Jellyfin 1.2 · Den" when no product name came back.
        std::string detail = status.value("product_name", "Jellyfin");
        if (auto version = status.value("version", ""); !version.empty()) detail += " " + version;
        if (auto name = status.value("server_name", ""); !name.empty()) detail += " · " + name;
        if (auto system = status.value("operating_system", ""); !system.empty()) detail += " · " + system;
        stages.push_back({"Reachable", "success", "Reachable", detail});
    } else {
        stages.push_back({"Reachable", "danger", "Unreachable", message});
    }
    // Testing `reachable` also covers the unconfigured case. The empty key is tested before
    // `authenticated`, otherwise a key that was never entered would be shown as refused.
    if (!reachable) {
        stages.push_back({"API key", "muted", "Not checked", ""});
    } else if (settings.api_key.empty()) {
        stages.push_back({"API key", "warning", "Not set",
                          "Create an API key in Jellyfin's dashboard and save it below."});
    } else if (authenticated) {
        stages.push_back({"API key", "success", "Accepted", ""});
    } else {
        stages.push_back({"API key", "danger", "Refused", message});
    }
    if (!authenticated) {
        stages.push_back({"Live TV", "muted", "Not checked", ""});
    } else if (!live_tv_checked) {
        // The key was accepted but the Live TV request brought no answer, so the reason comes from
        // `live_tv_error` and not from `message`.
        stages.push_back({"Live TV", "danger", "Check failed", status.value("live_tv_error", "")});
    } else {
        const bool enabled = status.value("live_tv_enabled", false);
        // `status` is const, so operator[] cannot add a missing key and must not be used for one:
        // a status with `live_tv_checked` set has to carry `channel_count`, `program_count` and
        // `guide_days`, even if null.
        stages.push_back({"Live TV", enabled ? "success" : "warning", enabled ? "Enabled" : "Not set up",
                          count_text(status["channel_count"]) + " channels in Jellyfin"});
    }
    if (!live_tv_checked) {
        stages.push_back({"Guide", "muted", "Not checked", ""});
    } else {
        const util::Json& days = status["guide_days"];
        const std::string programmes = count_text(status["program_count"]);
        // A null count and a count of 0 both end as "Empty", so the "0" that count_text gives for
        // null does not appear in this stage.
        const bool has_programmes =
            status["program_count"].is_number_integer() && status["program_count"].get<long long>() > 0;
        std::string detail = has_programmes ? programmes + " programmes" : "No programmes yet";
        // Text is taken as it is because dump() would put quotation marks around it; a number such
        // as 14 goes through dump() and gives "14 days of guide".
        if (!days.is_null())
            detail += " · " + (days.is_string() ? days.get<std::string>() : days.dump()) + " days of guide";
        stages.push_back(
            {"Guide", has_programmes ? "success" : "warning", has_programmes ? "Has data" : "Empty", detail});
    }

    util::Json view = util::Json::array();
    for (const auto& stage : stages) {
        view.push_back(
            {{"label", stage.label}, {"tone", stage.tone}, {"state", stage.state}, {"detail", stage.detail}});
    }
    return view;
}

// Runs for every page. Other pages leave after the resting records, so the stages, the two
// has-rows flags and the warning count exist on the Jellyfin page alone.
void add_jellyfin_context(const PageRequest& page, util::Json& context) {
    const AppModule& core = page.core;
    const util::Json stored = core.operation(kLoadJellyfinConfig)();
    const JellyfinSettings settings = settings_from_json(stored);
    // The key itself never reaches a page: templates learn only whether one is stored.
    context["jellyfin_config"] = {{"server_url", settings.server_url},
                                  {"api_key_set", !settings.api_key.empty()}};
    // Set before the early return, so a template finds both records on any page. The resting sync
    // also stays in place when authentication fails below.
    context["jellyfin_status"] = resting_status();
    context["jellyfin_sync"] = resting_sync(context);
    if (page.active_page != "jellyfin") return;

    util::Json status = jellyfin_diagnostics(settings, request_options(core));
    if (status.value("authenticated", false)) {
        const util::Json epg_status = context.value("epg_status", util::Json::object());
        // The slot takes a settings object, so the loader's own record is passed on rather than
        // the cleaned struct.
        context["jellyfin_sync"] =
            core.operation(kBuildJellyfinSyncHealth)(page_channels(context), epg_status, stored);
    }
    const util::Json& sync = context["jellyfin_sync"];
    context["jellyfin_stages"] = diagnostic_stages(status, settings);
    context["jellyfin_sync_has_rows"] = sync.contains("rows") && !sync["rows"].empty();
    context["jellyfin_sync_has_extras"] = sync.contains("extras") && !sync["extras"].empty();
    // Channels that Jellyfin has but that are not healthy: 40 found and 37 healthy give 3.
    context["jellyfin_sync_warning_count"] =
        context_count(sync, "in_jellyfin") - context_count(sync, "healthy");
    // Moved last, because the stages above still read `status`.
    context["jellyfin_status"] = std::move(status);
}

// The reply of a JSON connection test: the diagnostics without the product name.
util::Json test_reply(const util::Json& status) {
    // `ok` means the key was accepted. A reachable server tested without a key gives false here,
    // although the redirect reply in the test route treats it as a success.
    util::Json reply = {{"ok", status.value("authenticated", false)}};
    for (const char* key :
         {"reachable", "authenticated", "live_tv_checked", "server_name", "version", "operating_system",
          "live_tv_enabled", "channel_count", "program_count", "guide_days", "live_tv_error", "message"}) {
        // `status` is const here too, so each name in this list must be a key of the diagnostics
        // record.
        reply[key] = status[key];
    }
    return reply;
}

bool wants_json(const web::Request& request) {
    return request.header("X-Requested-With") == "XMLHttpRequest" ||
           request.header("Accept").find("application/json") != std::string::npos;
}

}  // namespace

// The stored functions hold `core` by reference, so it must outlive the slots. The sync health
// asks the loader slot on each call, so a loader installed later is used as well.
void register_jellyfin_operations(AppModule& core) {
    core.operation(kLoadJellyfinConfig).set([&core] {
        return read_jellyfin_config_file(core.data_path(kJellyfinConfig));
    });
    core.operation(kBuildJellyfinSyncHealth)
        .set([&core](const std::vector<PlaylistChannel>& channels, const util::Json& epg_status,
                     const util::Json& settings) {
            // No settings given: the stored ones.
            const util::Json effective =
                settings.is_object() && !settings.empty() ? settings : core.operation(kLoadJellyfinConfig)();
            return build_jellyfin_sync_health(channels, epg_status, settings_from_json(effective),
                                              request_options(core));
        });
}

void register_jellyfin_page_context(AppModule& core) {
    core.page_context.add("jellyfin", add_jellyfin_context);
}

void register_jellyfin_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/jellyfin/save", "jellyfin_save",
        [&core](web::Request& request) {
            const auto& form = request.form();
            // Trimmed first, because a space after the last "/" would hide it from the stripping:
            // "host/ " becomes "host". An empty address passes the check below and is saved, which
            // leaves the connection unconfigured.
            const std::string server_url = strip_trailing_slashes(util::trim(form.value("server_url")));
            const std::string api_key = util::trim(form.value("api_key"));
            if (!server_url.empty() && !is_complete_http_url(server_url)) {
                return web::flash_and_redirect(
                    request, "error", "Jellyfin server URL must be a complete http:// or https:// URL.",
                    "/jellyfin");
            }
            const fs::path path = core.data_path(kJellyfinConfig);
            {
                // Held from the read to the write. Otherwise a save with an empty key field could
                // read the old key, wait while another save stores a new one, and then put the old
                // one back.
                std::lock_guard lock(jellyfin_config_write_mutex());
                // Read from the file and not through the loader slot, so that nothing a replaced
                // loader makes up is written back as the stored key.
                JellyfinSettings stored = settings_from_json(read_jellyfin_config_file(path));
                // A file left readable by others (written by hand) must not pass that on to its backup.
                std::error_code ignored;
                if (fs::exists(path, ignored))
                    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
                // Has to come before the write, which replaces the content the backup is meant to
                // keep.
                core.backup_file(path);
                // An empty key field keeps the stored key, since the page is never given the key
                // and cannot send it back. It follows that this form cannot clear a key.
                write_jellyfin_config_file(path, {server_url, api_key.empty() ? stored.api_key : api_key});
            }
            return web::flash_and_redirect(
                request, "success",
                "Jellyfin connection saved. Halvorn Guide will use it for read-only diagnostics.",
                "/jellyfin");
        },
        web::Access::kSignedIn);

    web.add_route(
        {"POST"}, "/jellyfin/test", "jellyfin_test",
        [&core](web::Request& request) {
            const auto& form = request.form();
            const JellyfinSettings stored = settings_from_json(core.operation(kLoadJellyfinConfig)());
            JellyfinSettings tested;
            // A form without the field tests the stored address; a field that is present but empty
            // tests an empty address, so the administrator sees what saving it would lead to.
            tested.server_url = form.contains("server_url")
                                    ? strip_trailing_slashes(util::trim(form.value("server_url")))
                                    : stored.server_url;
            tested.api_key = util::trim(form.value("api_key"));
            if (tested.api_key.empty()) tested.api_key = stored.api_key;

            const util::Json status = jellyfin_diagnostics(tested, request_options(core));
            if (wants_json(request)) return web::Response::json(test_reply(status));
            const bool authenticated = status.value("authenticated", false);
            // With no key entered or stored, reaching the server is all the test can show, so that
            // counts as success.
            const bool reachable_without_key = status.value("reachable", false) && tested.api_key.empty();
            return web::flash_and_redirect(request,
                                           authenticated || reachable_without_key ? "success" : "error",
                                           status.value("message", ""), "/jellyfin");
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::app::jellyfin
