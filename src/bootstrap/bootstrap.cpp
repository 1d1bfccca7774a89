#include "bootstrap/bootstrap.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/access/install.hpp"
#include "app/backups/install.hpp"
#include "app/channels/install.hpp"
#include "app/core/core.hpp"
#include "app/core/serve.hpp"
#include "app/feedback/install.hpp"
#include "app/guide/install.hpp"
#include "app/jellyfin/install.hpp"
#include "app/pages/install.hpp"
#include "bootstrap/release_version.hpp"
#include "extensions/channel_library_integration/install.hpp"
#include "extensions/guide_discovery_integration/install.hpp"
#include "extensions/jellyfin_reachability_integration/install.hpp"
#include "extensions/jellyfin_sync_integration/install.hpp"
#include "extensions/managed_epg_integration/install.hpp"
#include "extensions/onboarding_integration/install.hpp"
#include "extensions/source_catalog_integration/install.hpp"
#include "extensions/source_health_integration/install.hpp"
#include "extensions/telemetry_features/install.hpp"
#include "extensions/telemetry_integration/install.hpp"
#include "extensions/ui_cleanup/install.hpp"
#include "managed_epg_backend/backend.hpp"
#include "telemetry/telemetry_runtime.hpp"
#include "util/file_io.hpp"

namespace halvorn::bootstrap {

namespace {

std::filesystem::path executable_path() {
#ifdef _WIN32
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (length == 0) return {};
        if (length < self.size()) {
            self.resize(length);
            return std::filesystem::path(self);
        }
        self.resize(self.size() * 2);
    }
#else
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
#endif
}

std::filesystem::path executable_directory() {
    const auto self = executable_path();
    return self.empty() ? std::filesystem::current_path() : self.parent_path();
}

// Many keep-alive browsers and Jellyfin together can exceed the default soft limit of descriptors.
// Windows has no such limit on sockets.
void raise_descriptor_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

// Sets a variable of this process (UTF-8 text), seen by children started afterwards.
void set_process_variable(const char* name, const std::string& value) {
#ifdef _WIN32
    // The process block, which children inherit, and the C run-time's copy both.
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const std::wstring wide_value = util::path_from_utf8(value).native();
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// The one install order. Access comes first: its after-hook must run last over every response and
// its CSRF check first before every other hook. The Jellyfin keys come after the playlist and guide
// keys they count.
constexpr InstallStep kSubsystems[] = {
    {"access", app::access::install},     {"channels", app::channels::install},
    {"backups", app::backups::install},   {"guide", app::guide::install},
    {"pages", app::pages::install},       {"jellyfin", app::jellyfin::install},
    {"feedback", app::feedback::install},
};

// The extensions, each from its own folder under src/extensions/, in their fixed order: one line here
// per extension.
constexpr std::array<InstallStep, 11> kExtensions{{
    {"telemetry_integration", extensions::telemetry_integration::install},
    {"telemetry_features", extensions::telemetry_features::install},
    {"managed_epg_integration", extensions::managed_epg_integration::install},
    {"channel_library_integration", extensions::channel_library_integration::install},
    {"source_catalog_integration", extensions::source_catalog_integration::install},
    {"guide_discovery_integration", extensions::guide_discovery_integration::install},
    {"source_health_integration", extensions::source_health_integration::install},
    {"jellyfin_reachability_integration", extensions::jellyfin_reachability_integration::install},
    {"jellyfin_sync_integration", extensions::jellyfin_sync_integration::install},
    {"onboarding_integration", extensions::onboarding_integration::install},
    {"ui_cleanup", extensions::ui_cleanup::install},
}};

}  // namespace

app::CoreOptions default_core_options(BuildKind kind) {
    app::CoreOptions options;
    options.packaged_build = kind == BuildKind::kPackaged;
    if (options.packaged_build) {
        options.app_dir = executable_directory();
        // Beside the executable when unpacked as one folder; under share/ when installed as a package
        // (/usr/bin/halvorn-guide with /usr/share/halvorn-guide/resources).
        options.resource_dir = options.app_dir / "resources";
        const auto installed = options.app_dir.parent_path() / "share" / "halvorn-guide" / "resources";
        std::error_code ignored;
        if (!std::filesystem::is_directory(options.resource_dir, ignored) &&
            std::filesystem::is_directory(installed, ignored)) {
            options.resource_dir = installed;
        }
    } else {
        // A development run serves the source tree's resources and keeps a legacy data folder there.
        options.app_dir = HALVORN_SOURCE_DIR;
        options.resource_dir = std::filesystem::path(HALVORN_SOURCE_DIR) / "resources";
    }
    if (auto override_dir = options.environment.get_non_empty("HALVORN_RESOURCE_DIR")) {
        options.resource_dir = *override_dir;
    }
    return options;
}

std::span<const InstallStep> subsystem_install_order() { return kSubsystems; }
std::span<const InstallStep> extension_install_order() { return kExtensions; }

void install_extensions(app::AppModule& core) {
    for (const auto& step : kExtensions) step.install(core);
}

std::unique_ptr<app::AppModule> build_application(app::CoreOptions options) {
    auto core = app::prepare_core(std::move(options));
    core->app_version = release_version::kAppVersion;
    app::build_web_application(*core);
    for (const auto& step : kSubsystems) step.install(*core);
    install_extensions(*core);
    return core;
}

app::ServeOutcome run_server(app::AppModule& core, const app::ServeHooks& hooks) {
    // Before the port check, so a start that only hands over to a running instance counts as well.
    if (auto analytics = core.runtime.get(telemetry::kTelemetryRuntime)) analytics->send_event("app.started");
    return app::run_server(core, hooks);
}

int main_entry(const std::vector<std::string>& arguments, BuildKind kind) {
    auto backend_switch = std::find(arguments.begin(), arguments.end(), "--managed-epg-backend");
    if (backend_switch != arguments.end()) {
        // The batch mode loads nothing else: no core, no data directory, no server.
        return managed_epg_backend::main(std::vector<std::string>(backend_switch + 1, arguments.end()));
    }
    try {
        raise_descriptor_limit();
        // The managed guide wrapper (resources/managed-epg/halvorn-epg) starts this very binary in its
        // batch mode; it finds it here. Set before any thread starts.
        if (const auto self = executable_path(); !self.empty()) {
            set_process_variable("HALVORN_GUIDE_EXECUTABLE", util::path_to_utf8(self));
        }
        app::CoreOptions options = default_core_options(kind);
        if (!options.packaged_build && !options.environment.get("HALVORN_GUIDE_PORT")) {
            set_process_variable("HALVORN_GUIDE_PORT", "8791");
            options.environment.set("HALVORN_GUIDE_PORT", "8791");
        }
        auto core = build_application(std::move(options));
        bootstrap::run_server(*core);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

}  // namespace halvorn::bootstrap
