#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/operation_slot.hpp"
#include "util/json_file.hpp"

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

// {"ready", "channels", "programmes", "output_path", "message"}, in this order.
util::Json to_json(const GuideReadiness& readiness);

// The counts of a file the XMLTV check accepted: `channel` and `programme` children of the root.
struct XmltvChildCounts {
    long long channels = 0;
    long long programmes = 0;
};
// The XMLTV check of a produced guide; throws halvorn::UserError with the administrator's message.
using XmltvValidator = std::function<XmltvChildCounts(const std::filesystem::path&)>;

inline constexpr const char* kGuideNotUsableMessage =
    "Guide XMLTV is valid, but it does not contain usable programme listings yet.";

// The readiness of an XMLTV file by `validate`. Never fails: any failure is a not-ready record
// carrying its message.
GuideReadiness generated_guide_readiness(const std::filesystem::path& path, const XmltvValidator& validate);

// The operations guide discovery offers the other modules once installed; readers treat an empty
// slot as "guide discovery not available".
struct GuideDiscoveryRuntime {
    std::function<std::shared_ptr<GuideDiscoveryService>()> guide_service;
    // Throws GuideDiscoveryError when the catalogue is unavailable.
    std::function<util::Json(bool force_refresh)> discovery_results;
    std::function<util::Json()> current_matches;
    // Returns the stored settings object.
    std::function<util::Json(const util::Json& matches)> save_matches;
    std::function<GuideReadiness()> guide_readiness;
    // The production result and the readiness; throws ManagedEpgError, UserError, file-system errors.
    std::function<std::pair<util::Json, GuideReadiness>()> build_managed_guide;
};

inline constexpr app::RuntimeKey<GuideDiscoveryRuntime> kGuideDiscoveryRuntime{"guide_discovery_runtime"};

}  // namespace halvorn::guide_discovery
