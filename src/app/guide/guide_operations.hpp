#pragma once
// The guide's replaceable operations. The guide modes and the analytics wrap or replace them, so
// every caller goes through the slot at the moment of the call.

#include "app/core/automation_settings.hpp"
#include "app/core/operation_slot.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

// Whether a refresh runs while automation is switched off (a manual refresh) or is skipped then.
enum class WhenDisabled { kSkip, kRunAnyway };
// Whether the refresh takes the build lock itself or its caller already holds it.
enum class BuildLock { kTake, kAlreadyHeld };

// The grabber step of a guide refresh.
using RunEpgGrabber = util::Json(const util::Json& config);
// The refresh pipeline: grabber step, sources, merged build.
using RefreshEpgSourcesAndBuild = util::Json(WhenDisabled when_disabled, BuildLock build_lock);

inline constexpr OperationKey<RunEpgGrabber> kRunEpgGrabber{"run_epg_grabber"};
inline constexpr OperationKey<RefreshEpgSourcesAndBuild> kRefreshEpgSourcesAndBuild{
    "refresh_epg_sources_and_build"};

}  // namespace halvorn::app
