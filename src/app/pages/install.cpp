/*
 * Registers the page routes, then the setup routes, on the same application core.
 */
#include "app/pages/install.hpp"

#include "app/core/app_module.hpp"
#include "app/pages/pages.hpp"
#include "app/pages/setup_routes.hpp"

namespace halvorn::app::pages {

void install(AppModule& core) {
    register_pages(core);
    register_setup_routes(core);
}

}  // namespace halvorn::app::pages
