#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/core/operation_slot.hpp"

namespace halvorn::source_health {

class SourceHealthService;

// Filled by the source-health extension: one check run (with or without recovery) giving the saved
// health object, and the service whose load() reads the stored results.
struct SourceHealthRuntime {
    std::function<nlohmann::json(bool attempt_recovery)> run_checks;
    std::shared_ptr<SourceHealthService> service;
};

inline constexpr app::RuntimeKey<SourceHealthRuntime> kSourceHealthRuntime{"source_health_runtime"};

}  // namespace halvorn::source_health
