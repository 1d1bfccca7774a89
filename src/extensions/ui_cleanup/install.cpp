/*
 * Hooks the page enhancements into finished responses; the mark is tested and set before the hook
 * is added, so repeated calls cannot stack it.
 */
#include "extensions/ui_cleanup/install.hpp"

#include "app/core/app_module.hpp"
#include "extensions/ui_cleanup/page_enhancements.hpp"

namespace halvorn::extensions::ui_cleanup {

void install(app::AppModule& core) {
    auto& web = core.web();
    if (web.has_mark("ui_cleanup")) return;
    web.mark("ui_cleanup");
    web.add_after_hook("apply_v022_ui_cleanup", [](web::Request&, web::Response response) {
        return apply_v022_ui_cleanup(std::move(response));
    });
}

}  // namespace halvorn::extensions::ui_cleanup
