#pragma once
// The replaceable loader of the guide automation settings. Declared in the core because setup and
// the guide modes read the effective settings too; the guide installs the core reading and the
// guide modes wrap it.

#include "app/core/operation_slot.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

// The effective guide automation settings.
using LoadAutomationConfig = util::Json();
inline constexpr OperationKey<LoadAutomationConfig> kLoadAutomationConfig{"load_automation_config"};

}  // namespace halvorn::app
