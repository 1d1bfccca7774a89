/*
 * Wires guide building into one application core: first the operation that loads the automation
 * config, then the guide's routes and page context.
 */
#include "app/guide/install.hpp"

#include "app/core/app_module.hpp"
#include "app/guide/automation.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/guide_page.hpp"
#include "app/guide/guide_routes.hpp"
#include "app/guide/guide_serving.hpp"

namespace halvorn::app::guide {

void install(AppModule& core) {
    // The lambda holds the core by reference, so it must not outlive it.
    core.operation(kLoadAutomationConfig).set([&core] { return load_automation_config_core(core); });
    register_guide_routes(core);
    register_guide_serving_routes(core);
    register_automation_state_routes(core);
    register_guide_page_context(core);
    register_automation_routes(core);
}

}  // namespace halvorn::app::guide
