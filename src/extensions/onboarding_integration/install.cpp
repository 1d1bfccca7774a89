/*
 * Leads a new installation through its first run. A before hook redirects the plain setup page to
 * /onboarding until setup is completed or skipped, or a playlist exists; the page route shows
 * choices and readiness, and three POST routes record a source, finish or skip. They share the
 * stored setup state: the POST routes write it, while the hook and the progress record read it.
 * Choosing a source does not end the diversion by itself, so its setup links carry advanced=1 to
 * get past the hook.
 */
#include "extensions/onboarding_integration/install.hpp"

#include <array>
#include <filesystem>
#include <memory>

#include "app/channels/channel_library.hpp"
#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/pages/setup_state.hpp"
#include "extensions/onboarding_integration/onboarding_progress.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::extensions::onboarding_integration {

namespace {

using app::channels::ChannelLibrary;
using util::Json;

constexpr const char* kMark = "onboarding_integration";
constexpr const char* kOnboardingPath = "/onboarding";
constexpr const char* kChooseSource = "Choose how you want to add channels.";
constexpr const char* kNeedChannels = "Add at least one channel before finishing setup.";

// `value` is both what the form posts and what is stored as `source_choice`, so changing one makes
// an earlier stored choice show as unselected. `redirect` stays on the server and is not passed to
// the template.
struct SourceChoice {
    const char* value;
    const char* redirect;
    const char* title;
    const char* description;
};

// The setup links need advanced=1: without it the hook would send a fresh installation straight
// back to /onboarding after each choice.
constexpr std::array<SourceChoice, 4> kSourceChoices{{
    {"discover", "/discover?onboarding=1", "Choose public channels",
     "Pick free channels from the public iptv-org catalogue, one click each."},
    {"provider", "/setup?advanced=1&onboarding=1&source=provider", "Use my provider's playlist",
     "Import the M3U playlist your IPTV provider gave you."},
    {"m3u", "/setup?advanced=1&onboarding=1&source=m3u", "Upload an M3U file",
     "Bring a playlist file you already keep on this computer."},
    {"advanced", "/setup?advanced=1&onboarding=1", "Advanced setup",
     "Every setting on one page: addresses, guide sources and imports."},
}};

// Requests the diversion never touches: signing in and out, files, health checks, the onboarding
// routes themselves.
constexpr std::array<std::string_view, 8> kPassingEndpoints{
    "login",
    "logout",
    "static",
    "healthz",
    "v1_onboarding_page",
    "v1_onboarding_skip",
    "v1_onboarding_source",
    "v1_onboarding_complete",
};

// A missing or null key counts as false, so a state that has never recorded a decision reads as
// neither completed nor skipped.
bool truthy_flag(const Json& state, const char* key) {
    auto found = state.find(key);
    if (found == state.end() || found->is_null()) return false;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0.0;
    return !found->empty();
}

// The message travels in the query string, hence the encoding; page_view reads it back from
// `error` on the next request.
web::Response back_to_onboarding(std::string_view error) {
    return web::Response::redirect(std::string(kOnboardingPath) +
                                   "?error=" + util::url_encode_component(error));
}

// Returning nullopt lets the request go on, and a response diverts it. The tests run from cheap to
// costly: endpoint and path first, then the stored state, then the file system.
std::optional<web::Response> route_fresh_install_to_v1_onboarding(const app::AppModule& core,
                                                                  web::Request& request) {
    for (auto endpoint : kPassingEndpoints) {
        if (request.endpoint == endpoint) return std::nullopt;
    }
    if (request.path.starts_with("/api/")) return std::nullopt;
    // Only the setup page is ever diverted, so no other request needs to read the setup state.
    if (request.endpoint != "setup_page") return std::nullopt;
    const Json state = app::load_setup_state(core);
    if (truthy_flag(state, "completed") || truthy_flag(state, "skipped")) return std::nullopt;
    std::error_code error;
    // A playlist on disk marks an installation already in use, even if onboarding was never
    // finished. The error_code overload reports a failed lookup as false instead of throwing, so
    // such a failure counts as no playlist.
    if (std::filesystem::exists(core.data_path(app::kCurrentPlaylist), error)) return std::nullopt;
    // Only the exact text "1" opens the full setup page; advanced=true is still diverted.
    if (request.query_value("advanced").value_or("") == "1") return std::nullopt;
    return web::Response::redirect(kOnboardingPath);
}

// One readiness item as the page shows it.
Json readiness_item(const char* key, const char* title, const std::string& state, std::string message,
                    std::string detail, const char* link, const char* link_text) {
    // Any state other than "ready" and "attention", such as "incomplete", gets the "Not yet"
    // badge.
    const char* badge = state == "ready" ? "Ready" : state == "attention" ? "Needs attention" : "Not yet";
    return Json{{"key", key},
                {"title", title},
                {"state", state},
                {"badge", badge},
                {"message", std::move(message)},
                {"detail", std::move(detail)},
                {"link", link},
                {"link_text", link_text}};
}

// The two forms carry the verb as well as the noun, so 1 gives "1 channel is" and 0 or 2 take the
// plural, as in "2 channels are".
std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the template needs beyond the progress record: the choices and the four items worded.
Json page_view(const Json& progress, const web::Request& request) {
    // Expects a record from build_onboarding_progress. The keys are read without a fallback, so
    // one that is renamed or dropped there, or changes its type, must be changed here too.
    const long long channels = progress["channel_count"].get<long long>();
    const bool have_channels = channels > 0;

    Json choices = Json::array();
    // The stored choice is "" until a source has been picked, and then no choice is marked as
    // selected.
    const std::string chosen = progress["source_choice"].get<std::string>();
    for (const auto& choice : kSourceChoices) {
        choices.push_back({{"value", choice.value},
                           {"title", choice.title},
                           {"description", choice.description},
                           {"selected", chosen == choice.value}});
    }

    Json items = Json::array();
    items.push_back(readiness_item("channels", "Channels", have_channels ? "ready" : "incomplete",
                                   have_channels
                                       ? plural(channels, "channel is", "channels are") + " in your line-up."
                                       : "No channels yet. Choose how to add them below.",
                                   "", "/channels", "Open channels"));

    // A guide that is not ready asks for attention only once there are channels to match; before
    // that it is merely incomplete. With 5 channels and 3 matches `guide_attention` is 2, and the
    // detail reads "2 channels have no guide match yet."
    const bool guide_ready = progress["guide_ready"].get<bool>();
    std::string guide_message = progress["guide_message"].get<std::string>();
    if (guide_message.empty()) guide_message = "Guide data has not been built yet.";
    const long long unmatched = progress["guide_attention"].get<long long>();
    items.push_back(
        readiness_item("guide", "Guide data",
                       guide_ready     ? "ready"
                       : have_channels ? "attention"
                                       : "incomplete",
                       guide_message,
                       have_channels && unmatched > 0
                           ? plural(unmatched, "channel has", "channels have") + " no guide match yet."
                           : "",
                       "/guide-discovery", "Find guide data"));

    // Ready means here that a server address is stored; it does not say that the server answered.
    const bool jellyfin_ready = progress["jellyfin_ready"].get<bool>();
    items.push_back(readiness_item(
        "jellyfin", "Jellyfin",
        jellyfin_ready  ? "ready"
        : have_channels ? "attention"
                        : "incomplete",
        jellyfin_ready ? "Jellyfin server: " + progress["jellyfin_server"].get<std::string>()
                       : "Add your Jellyfin server address so Halvorn Guide can check what Jellyfin sees.",
        "", "/jellyfin", "Connect Jellyfin"));

    // The verdict's status is passed through unchanged, so its words must stay the ones
    // readiness_item knows.
    items.push_back(readiness_item(
        "source_health", "Source health", progress["source_health_status"].get<std::string>(),
        progress["source_health_message"].get<std::string>(), "", "/source-health", "Check sources"));

    // Channels alone decide whether setup can be finished, the same rule the complete route
    // applies; guide, Jellyfin and source health may still be open.
    return Json{{"error", request.query_value("error").value_or("")},
                {"choices", std::move(choices)},
                {"items", std::move(items)},
                {"can_finish", have_channels}};
}

}  // namespace

void install(app::AppModule& core) {
    auto& web = core.web();
    // The mark keeps a second install from adding the hook and the routes again.
    if (web.has_mark(kMark)) return;
    web.mark(kMark);

    // The page and complete routes hold their own copy of this pointer, so a library created here
    // lives as long as they do. The core is captured by reference and must outlive the routes and
    // the hook.
    std::shared_ptr<ChannelLibrary> library = core.runtime.get(app::channels::kChannelLibraryRuntime);
    if (!library) {
        // Without the library extension the same file is read directly, under the playlist's lock.
        library = std::make_shared<ChannelLibrary>(core.data_dir(), [&core] { return core.lock_playlist(); });
    }

    web.add_before_hook("route_fresh_install_to_v1_onboarding", [&core](web::Request& request) {
        return route_fresh_install_to_v1_onboarding(core, request);
    });

    web.add_route(
        {"GET"}, kOnboardingPath, "v1_onboarding_page",
        [&core, library](web::Request& request) {
            Json progress = build_onboarding_progress(core, *library);
            Json view = Json::object();
            // page_view reads the record, so it has to run before `progress` is moved into the
            // view below.
            view["page"] = page_view(progress, request);
            // A form elsewhere that redirects to the dashboard of a fresh installation ends up here
            // (dashboard, setup, onboarding): its message is shown rather than left queued.
            Json flashes = Json::array();
            for (auto& [category, message] : request.session.pop_flashes()) {
                flashes.push_back({{"category", category}, {"message", message}});
            }
            view["flashes"] = std::move(flashes);
            view["progress"] = std::move(progress);
            return web::Response::html(core.templates().render("onboarding.html", view));
        },
        web::Access::kSignedIn);

    web.add_route(
        {"POST"}, "/onboarding/source", "v1_onboarding_source",
        [&core](web::Request& request) {
            // Trimming and lower-casing let " M3U " match "m3u". Text that matches no choice falls
            // out of the loop and returns to the page with an error, leaving the state as it was.
            const std::string source = util::to_lower_ascii(util::trim(request.form().value("source")));
            for (const auto& choice : kSourceChoices) {
                if (source != choice.value) continue;
                // Changes the loaded record instead of building a new one, so keys not set here,
                // such as `completed_at`, are handed back as they were.
                Json state = app::load_setup_state(core);
                // Clearing both flags reopens a setup that was finished or skipped, so the hook
                // diverts again as long as no playlist exists.
                state["completed"] = false;
                state["skipped"] = false;
                state["wizard"] = "v1";
                state["source_choice"] = source;
                app::save_setup_state(core, state);
                return web::Response::redirect(choice.redirect);
            }
            return back_to_onboarding(kChooseSource);
        },
        web::Access::kSignedIn);

    web.add_route(
        {"POST"}, "/onboarding/complete", "v1_onboarding_complete",
        [&core, library](web::Request&) {
            // The count is taken afresh on submit, since channels may have been removed after the
            // page was shown and the form can be posted without the page.
            const Json progress = build_onboarding_progress(core, *library);
            if (progress["channel_count"].get<long long>() <= 0) return back_to_onboarding(kNeedChannels);
            // The record is built anew, so the earlier choice of source has to be carried over
            // from the progress.
            app::save_setup_state(core, Json{{"completed", true},
                                             {"completed_at", util::local_iso_datetime()},
                                             {"skipped", false},
                                             {"wizard", "v1"},
                                             {"source_choice", progress["source_choice"]}});
            return web::Response::redirect("/");
        },
        web::Access::kSignedIn);

    web.add_route(
        {"POST"}, "/onboarding/skip", "v1_onboarding_skip",
        [&core](web::Request&) {
            // Skipping asks for no channels. `skipped` stops the diversion just as `completed`
            // does, but progress still reports setup as not completed.
            app::save_setup_state(core, Json{{"completed", false},
                                             {"completed_at", ""},
                                             {"skipped", true},
                                             {"wizard", "v1"},
                                             {"source_choice", "advanced"}});
            return web::Response::redirect("/setup?advanced=1");
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::extensions::onboarding_integration
