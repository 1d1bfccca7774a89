#pragma once
// The shared page template and the page routes.

#include <string_view>

#include "app/core/page_context_registry.hpp"
#include "util/json_file.hpp"
#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

// The dashboard context: every registered contributor's keys, each of them on every page.
util::Json build_page_context(const AppModule& core, web::Request& request, std::string_view active_page);
// index.html rendered with the dashboard context plus `active_page`, `active_<page>` true, and the
// flash messages (`flashes`: [{category, message}], consumed here). Its context leaves out the large
// keys that neither the page's template nor a contributor reads on that page (page_needs_key), so the
// page is the same as from the whole context.
web::Response render_halvorn_page(const AppModule& core, web::Request& request, std::string_view active_page);

// Registers the core context contributors and the page routes (/, /channels, /epg, ...).
void register_pages(AppModule& core);

}  // namespace halvorn::app
