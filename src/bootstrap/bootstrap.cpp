#include "bootstrap/bootstrap.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/core/core.hpp"
#include "app/core/serve.hpp"
#include "bootstrap/release_version.hpp"

namespace halvorn::bootstrap {

namespace {

std::filesystem::path executable_directory() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

// Many keep-alive browsers and Jellyfin together can exceed the default soft limit of descriptors.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

bool is_packaged_build() {
#ifdef HALVORN_PACKAGED
    return true;
#else
    return false;
#endif
}

app::CoreOptions default_core_options() {
    app::CoreOptions options;
    options.packaged_build = is_packaged_build();
    if (options.packaged_build) {
        options.app_dir = executable_directory();
        options.resource_dir = options.app_dir / "resources";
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

void install_extensions(app::AppModule&) {
    // Extensions are installed here in their fixed order as they are built.
}

std::unique_ptr<app::AppModule> build_application(app::CoreOptions options) {
    auto core = app::load_core(std::move(options));
    core->app_version = release_version::kAppVersion;
    install_extensions(*core);
    return core;
}

int main_entry(const std::vector<std::string>& arguments) {
    auto backend_switch = std::find(arguments.begin(), arguments.end(), "--managed-epg-backend");
    if (backend_switch != arguments.end()) {
        std::cerr << "The managed guide back end is not available in this build." << std::endl;
        return 2;
    }
    try {
        raise_descriptor_limit();
        app::CoreOptions options = default_core_options();
        if (!options.packaged_build && !options.environment.get("HALVORN_GUIDE_PORT")) {
            ::setenv("HALVORN_GUIDE_PORT", "8791", 1);
            options.environment.set("HALVORN_GUIDE_PORT", "8791");
        }
        auto core = build_application(std::move(options));
        app::run_server(*core);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

}  // namespace halvorn::bootstrap
