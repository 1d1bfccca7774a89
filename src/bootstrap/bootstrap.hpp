#pragma once
// The process entry: the mode switch, loading the core, the extension install order, serving.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_module.hpp"
#include "app/core/serve.hpp"

namespace halvorn::bootstrap {

// One module of the install order: its name and its `install`.
struct InstallStep {
    const char* name;
    void (*install)(app::AppModule& core);
};
// The core's subsystems, then the extensions, in the order they install.
std::span<const InstallStep> subsystem_install_order();
std::span<const InstallStep> extension_install_order();

// Which program this binary is: the packaged (installed) build or a development run. The entry fixes
// it (see src/main.cpp); it holds for the life of the process.
enum class BuildKind { kDevelopment, kPackaged };
// Options of this process: environment, platform, application and resource directories.
app::CoreOptions default_core_options(BuildKind kind);
// Prepares the core, sets the version, builds the web application and installs every subsystem and
// extension in order.
std::unique_ptr<app::AppModule> build_application(app::CoreOptions options);
// Installs the extensions in their fixed order.
void install_extensions(app::AppModule& core);
// Sends the analytics event "app.started" (in the background), then runs the core's run_server.
app::ServeOutcome run_server(app::AppModule& core, const app::ServeHooks& hooks = {});
// The whole program: returns the process exit status.
int main_entry(const std::vector<std::string>& arguments, BuildKind kind);

}  // namespace halvorn::bootstrap
