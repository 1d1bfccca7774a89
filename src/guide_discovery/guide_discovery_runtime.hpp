#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/operation_slot.hpp"

namespace halvorn::guide_discovery {

class GuideDiscoveryService;

// Whether an XMLTV programme listings file is usable: valid, with at least one channel and one
// programme directly under the root.
struct GuideReadiness {
    bool ready = false;
    long long channels = 0;
    long long programmes = 0;
    std::string output_path;
    std::string message;
};

nlohmann::json to_json(const GuideReadiness& readiness);

// The operations guide discovery offers the other modules once installed; readers treat an empty
// slot as "guide discovery not available".
struct GuideDiscoveryRuntime {
    std::function<std::shared_ptr<GuideDiscoveryService>()> guide_service;
    std::function<nlohmann::json(bool force_refresh)> discovery_results;
    std::function<nlohmann::json()> current_matches;
    std::function<nlohmann::json(const nlohmann::json& matches)> save_matches;
    std::function<GuideReadiness()> guide_readiness;
    std::function<std::pair<nlohmann::json, GuideReadiness>()> build_managed_guide;
};

inline constexpr app::RuntimeKey<GuideDiscoveryRuntime> kGuideDiscoveryRuntime{"guide_discovery_runtime"};

}  // namespace halvorn::guide_discovery
