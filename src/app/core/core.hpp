#pragma once
// Loading the core in two steps, so that a mode without the web application (the managed guide back
// end) can stop after the first.

#include <memory>

#include "app/core/app_module.hpp"

namespace halvorn::app {

// The core object with its data directory resolved, created and cleared of what killed writers left
// behind, ready for logs. No web application, sessions or hooks yet. Throws when the data directory
// cannot be created.
std::unique_ptr<AppModule> prepare_core(CoreOptions options);

// The core's own part of the web application: body limit and spool directory, the system routes
// (static files, health, shutdown), the error handlers and the core's page context. The subsystems
// and extensions install after it.
void build_web_application(AppModule& core);

}  // namespace halvorn::app
