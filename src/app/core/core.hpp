#pragma once
// Loading the core: the web application, the data directory, the session key and every core route.

#include <memory>

#include "app/core/app_module.hpp"

namespace halvorn::app {

// Performs the core's loading steps in order and returns the ready core (extensions not installed).
// Throws when the data directory cannot be created.
std::unique_ptr<AppModule> load_core(CoreOptions options);

}  // namespace halvorn::app
