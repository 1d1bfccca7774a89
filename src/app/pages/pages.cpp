/*
 * Serves the dashboard pages from one template, index.html, each with a JSON context built for the
 * request. Route handlers call render_halvorn_page, which lets the contributors registered on the
 * core fill the context and then adds the active page and the flash messages. Handlers hold the
 * core by reference, so it must outlive the routes.
 */
#include "app/pages/pages.hpp"

#include "app/core/app_module.hpp"
#include "app/pages/settings_logs_context.hpp"

namespace halvorn::app {

namespace {

struct PageRoute {
    const char* path;
    const char* endpoint;
    const char* active_page;
};

// Pages that need nothing beyond rendering. "/" and "/logs" are registered separately because one
// may redirect and the other has a second address.
constexpr PageRoute kPageRoutes[] = {
    {"/channels", "channels_page", "channels"},
    {"/epg", "epg_page", "epg"},
    {"/automation", "automation_page", "automation"},
    {"/backups", "backups_page", "backups"},
    {"/setup", "setup_page", "setup"},
    {"/settings", "settings_page", "settings"},
    {"/jellyfin", "jellyfin_page", "jellyfin"},
    {"/feedback", "feedback_page", "feedback"},
};

}  // namespace

namespace {

// Contributors run in registry order and write into one shared object. `rendering` reaches them
// through PageRequest: true for a template render, false when build_page_context wants the whole
// context.
util::Json make_page_context(const AppModule& core, web::Request& request, std::string_view active_page,
                             bool rendering) {
    util::Json context = util::Json::object();
    PageRequest page{core, request, std::string(active_page), rendering};
    for (const auto& [name, contributor] : core.page_context.contributors()) contributor(page, context);
    return context;
}

}  // namespace

util::Json build_page_context(const AppModule& core, web::Request& request, std::string_view active_page) {
    return make_page_context(core, request, active_page, false);
}

web::Response render_halvorn_page(const AppModule& core, web::Request& request,
                                  std::string_view active_page) {
    // Without the large keys no reader on this page needs: copying and freeing the guide's records
    // for every view cost more than the rest of a kept view.
    util::Json context = make_page_context(core, request, active_page, true);
    // Set after the contributors have run, so these values replace any they stored under the same
    // keys. For "epg" this gives active_page "epg" and active_epg true.
    context["active_page"] = std::string(active_page);
    context["active_" + std::string(active_page)] = true;
    util::Json flashes = util::Json::array();
    for (auto& [category, message] : request.session.pop_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    // Set even when there are no messages, so the template finds an array in either case.
    context["flashes"] = std::move(flashes);
    return web::Response::html(core.templates().render("index.html", context));
}

void register_pages(AppModule& core) {
    register_settings_logs_context(core);
    auto& web = core.web();
    web.add_route(
        {"GET"}, "/", "index",
        [&core](web::Request& request) {
            // Either file is enough to show the dashboard. The check runs on each request, so the
            // redirect stops as soon as one of them exists.
            if (!std::filesystem::exists(core.data_path(kSetupState)) &&
                !std::filesystem::exists(core.data_path(kCurrentPlaylist))) {
                return web::Response::redirect("/setup");
            }
            return render_halvorn_page(core, request, "dashboard");
        },
        web::Access::kSignedIn);
    for (const auto& route : kPageRoutes) {
        // The handler runs long after this loop, so it captures its own copy of the page name.
        std::string active_page = route.active_page;
        web.add_route(
            {"GET"}, route.path, route.endpoint,
            [&core, active_page](web::Request& request) {
                return render_halvorn_page(core, request, active_page);
            },
            web::Access::kSignedIn);
    }
    // Two addresses, one page.
    auto logs = [&core](web::Request& request) { return render_halvorn_page(core, request, "logs"); };
    web.add_route({"GET"}, "/logs", "logs_page", logs, web::Access::kSignedIn);
    // The alias refers to its target by endpoint name, so "logs_page" must match the route above.
    web.add_route_alias("/diagnostics", "logs_page");
}

}  // namespace halvorn::app
