#include "extensions/jellyfin_sync_integration/install.hpp"

#include "app/core/app_module.hpp"
#include "app/jellyfin/jellyfin_operations.hpp"
#include "extensions/jellyfin_sync_integration/generated_guide_status.hpp"

namespace halvorn::extensions::jellyfin_sync_integration {

void install(app::AppModule& core) {
    auto& slot = core.operation(app::kBuildJellyfinSyncHealth);
    auto inner = slot.get();
    slot.set([&core, inner](const std::vector<app::PlaylistChannel>& channels, const util::Json& epg_status,
                            const util::Json& settings) {
        // Read at every call: the back end may have replaced its output since the last page.
        const util::Json corrected =
            augment_epg_status_from_generated_guide(channels, epg_status, generated_guide_files(core));
        return inner(channels, corrected, settings);
    });
}

}  // namespace halvorn::extensions::jellyfin_sync_integration
