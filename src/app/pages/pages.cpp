#include "app/pages/pages.hpp"

#include "app/access/auth.hpp"
#include "app/core/app_module.hpp"
#include "app/core/desktop.hpp"

namespace halvorn::app {

namespace {

struct PageRoute {
    const char* path;
    const char* endpoint;
    const char* active_page;
};

constexpr PageRoute kPageRoutes[] = {
    {"/channels", "channels_page", "channels"},
    {"/epg", "epg_page", "epg"},
    {"/automation", "automation_page", "automation"},
    {"/backups", "backups_page", "backups"},
    {"/setup", "setup_page", "setup"},
    {"/settings", "settings_page", "settings"},
};

util::Json default_jellyfin_status() {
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

// Keys the core itself owns: version, directories, settings and the sign-in identity.
void add_core_context(const PageRequest& page, util::Json& context) {
    const AppModule& core = page.core;
    context["app_version"] = core.app_version;
    context["app_config"] = core.load_app_config();
    context["data_dir"] = core.data_dir().string();
    context["base_dir"] = core.app_dir().string();
    // The addresses to give Jellyfin: the public base address when set, else the one this page came from.
    std::string base = context["app_config"].value("public_base_url", std::string());
    if (base.empty()) {
        std::string host = page.request.header("Host");
        base = host.empty() ? browser_url_for_runtime(
                                  context["app_config"].value("bind_host", std::string("127.0.0.1")),
                                  context["app_config"].value("bind_port", 8790))
                            : "http://" + host;
    }
    context["published_playlist_url"] = base + "/channels.m3u";
    context["published_guide_url"] = base + "/guide.xml";
    auto identity = current_auth_identity(core);
    context["auth_identity"] = {{"username", identity.username},
                                {"source", identity.source},
                                {"source_label", identity.source_label}};
}

// Jellyfin is contacted only on its own page; everywhere else these are the resting records.
void add_jellyfin_defaults(const PageRequest&, util::Json& context) {
    auto count_of = [&](const char* key) {
        auto found = context.find(key);
        return found != context.end() && found->is_number_integer() ? found->get<long long>() : 0LL;
    };
    long long total = context.contains("channels") && context["channels"].is_array()
                          ? static_cast<long long>(context["channels"].size())
                          : 0;
    auto duplicates = context.find("duplicate_numbers");
    context["has_duplicate_numbers"] =
        duplicates != context.end() && duplicates->is_array() && !duplicates->empty();
    if (auto groups = context.find("groups"); groups != context.end() && groups->is_array()) {
        context["group_count"] = groups->size();
    }
    context["jellyfin_status"] = default_jellyfin_status();
    context["jellyfin_sync"] = {{"available", false},
                                {"total", total},
                                {"in_jellyfin", 0},
                                {"missing_jellyfin", 0},
                                {"with_guide", count_of("matched_count")},
                                {"without_guide", count_of("unmatched_count") + count_of("suggested_count")},
                                {"healthy", 0},
                                {"jellyfin_only", 0},
                                {"rows", util::Json::array()},
                                {"extras", util::Json::array()},
                                {"error", ""}};
}

}  // namespace

util::Json build_page_context(const AppModule& core, web::Request& request, std::string_view active_page) {
    util::Json context = util::Json::object();
    PageRequest page{core, request, std::string(active_page)};
    for (const auto& [name, contributor] : core.page_context.contributors()) contributor(page, context);
    add_jellyfin_defaults(page, context);
    return context;
}

web::Response render_halvorn_page(const AppModule& core, web::Request& request,
                                  std::string_view active_page) {
    util::Json context = build_page_context(core, request, active_page);
    context["active_page"] = std::string(active_page);
    context["active_" + std::string(active_page)] = true;
    util::Json flashes = util::Json::array();
    for (auto& [category, message] : request.session.pop_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    context["flashes"] = std::move(flashes);
    return web::Response::html(core.templates().render("index.html", context));
}

void register_pages(AppModule& core) {
    core.page_context.add("core", add_core_context);
    auto& web = core.web();
    web.add_route(
        {"GET"}, "/", "index",
        [&core](web::Request& request) {
            if (!std::filesystem::exists(core.data_path(kSetupState)) &&
                !std::filesystem::exists(core.data_path(kCurrentPlaylist))) {
                return web::Response::redirect("/setup");
            }
            return render_halvorn_page(core, request, "dashboard");
        },
        true);
    for (const auto& route : kPageRoutes) {
        std::string active_page = route.active_page;
        web.add_route(
            {"GET"}, route.path, route.endpoint,
            [&core, active_page](web::Request& request) {
                return render_halvorn_page(core, request, active_page);
            },
            true);
    }
    // Two addresses, one page.
    auto logs = [&core](web::Request& request) { return render_halvorn_page(core, request, "logs"); };
    web.add_route({"GET"}, "/logs", "logs_page", logs, true);
    web.add_route_alias("/diagnostics", "logs_page");
}

}  // namespace halvorn::app
