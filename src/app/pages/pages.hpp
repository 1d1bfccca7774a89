#pragma once
// The shared page template and the page routes.

#include <string_view>

#include "app/core/page_context_registry.hpp"
#include "util/json_file.hpp"
#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

// The dashboard context: every registered contributor's keys.
util::Json build_page_context(const AppModule& core, web::Request& request, std::string_view active_page);
// index.html rendered with the dashboard context plus `active_page`, `active_<page>` true, and the
// flash messages (`flashes`: [{category, message}], consumed here).
web::Response render_halvorn_page(const AppModule& core, web::Request& request, std::string_view active_page);

// Registers the core context contributors and the page routes (/, /channels, /epg, ...).
void register_pages(AppModule& core);

}  // namespace halvorn::app
