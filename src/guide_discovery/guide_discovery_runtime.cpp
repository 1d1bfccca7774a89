#include "guide_discovery/guide_discovery_runtime.hpp"

namespace halvorn::guide_discovery {

nlohmann::json to_json(const GuideReadiness& readiness) {
    return {
        {"ready", readiness.ready},           {"channels", readiness.channels},
        {"programmes", readiness.programmes}, {"output_path", readiness.output_path},
        {"message", readiness.message},
    };
}

}  // namespace halvorn::guide_discovery
