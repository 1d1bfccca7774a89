#pragma once
// Setup progress (`setup.json`), the checklist summary, and the check of the deployment settings
// (listening address and port, public base address, grabber log path) together with the paths the
// guide automation settings name.

#include <optional>
#include <string>
#include <vector>

#include "app/core/operation_slot.hpp"
#include "util/json_file.hpp"
#include "web/forms.hpp"

namespace halvorn::app {

class AppModule;

// {completed: false, completed_at: "", skipped: false} with every key of the file laid over it;
// a missing, unreadable or malformed file, or one that is no object, gives these defaults.
util::Json load_setup_state(const AppModule& core);
// Writes `state` as the whole file.
void save_setup_state(const AppModule& core, const util::Json& state);

// The checklist: {state, checks: {playlist, xmltv, automation, backup}, required_ready,
// completed_steps, total_steps: 4}. The backup check (a system snapshot exists) is the backups'
// business, which pages read from the backups' page keys and hand in here.
util::Json setup_summary(const AppModule& core, bool snapshot_exists);
// The playlist check alone: `current.m3u` exists and is not empty.
bool setup_playlist_ready(const AppModule& core);

struct DeploymentCheck {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// The replaceable check of deployment settings against automation settings (the effective ones
// when none are given). The guide modes wrap it with warnings of their own, so every caller goes
// through the slot.
using ValidateDeploymentConfig = DeploymentCheck(const util::Json& config,
                                                 const std::optional<util::Json>& automation);
inline constexpr OperationKey<ValidateDeploymentConfig> kValidateDeploymentConfig{
    "validate_deployment_config"};

// The core check behind the slot: errors first (host, port, public address), then warnings (log
// path, grabber command, channel catalogue and programme listings sources).
DeploymentCheck validate_deployment_config_core(const AppModule& core, const util::Json& config,
                                                const std::optional<util::Json>& automation);

struct DeploymentTestMessage {
    bool success = false;
    std::string message;
};
// Checks through the slot and words the outcome for a flash message.
DeploymentTestMessage deployment_test_message(const AppModule& core, const util::Json& config,
                                              const std::optional<util::Json>& automation);

// The current deployment settings with the deployment fields the form carries: `bind_host` and
// `grabber_log_path` trimmed, `public_base_url` trimmed without trailing "/", `bind_port` as a
// whole number or, when it is none, the submitted text (so the check reports it).
util::Json deployment_settings_from_form(const AppModule& core, const web::FormData& form);
// The effective automation settings with the trimmed `grabber_command`, `channels_source` and
// `guide_source` the form carries. `changed` tells whether the form carried any of them.
util::Json automation_settings_from_form(const AppModule& core, const web::FormData& form, bool* changed);

// Messages joined by single spaces.
std::string join_messages(const std::vector<std::string>& messages);

}  // namespace halvorn::app
