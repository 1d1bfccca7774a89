#pragma once
// The three guide modes: the managed guide (the back end fetches and merges the selected feeds),
// existing XMLTV (the configured source or the uploads, no grabber) and an external grabber command.
// The mode is stored as `epg_mode` in epg-automation.json and inferred for installations that never
// stored one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/guide/managed_epg_service.hpp"
#include "app/pages/setup_state.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::guide_modes {

inline constexpr std::string_view kManaged = "managed";
inline constexpr std::string_view kExistingXmltv = "existing_xmltv";
inline constexpr std::string_view kExternal = "external";

struct ModeRecord {
    std::string_view id;
    std::string_view label;
    std::string_view description;
};
inline constexpr ModeRecord kModes[] = {
    {kManaged, "Managed EPG", "Recommended. Halvorn Guide builds and maintains guide data for you."},
    {kExistingXmltv, "Existing XMLTV", "Use guide data you already have as a URL or file."},
    {kExternal, "Advanced / External Grabber", "Keep using your own grabber command or custom workflow."},
};

// The mode a value names (text of the value, trimmed, lower-cased; other spellings accepted), or
// nullopt when it names none.
std::optional<std::string> known_mode(const util::Json& value);
// As known_mode, with `managed` for anything else (the empty value included).
std::string normalize_mode(const util::Json& value);
// The effective mode of a settings record: a stored non-empty `epg_mode`; else `external` for a
// grabber that runs with a command; else `existing_xmltv` for a configured listings source; else
// `managed`.
std::string infer_legacy_mode(const util::Json& settings);

// The managed guide sources of stored settings for the back end: non-blank texts (trimmed) and
// objects with a non-blank `url`, `path` or `source` (copied whole), then the stored `guide_source`
// as "Configured XMLTV source" unless a kept source already has that value.
util::Json managed_source_list(const util::Json& stored_settings);

// The operations of the modes over one core. `core_loader`, `core_grabber` and `core_check` are
// the implementations the slots held before the modes replaced them.
class GuideModes {
  public:
    GuideModes(
        const AppModule& core, std::function<util::Json()> core_loader,
        std::function<util::Json(const util::Json&)> core_grabber,
        std::function<DeploymentCheck(const util::Json&, const std::optional<util::Json>&)> core_check);

    // The core reading with `epg_mode` set and the fields the mode fixes: in `managed` no sources
    // and no grabber, in `existing_xmltv` no grabber, in `external` the grabber on. Writes nothing.
    util::Json load_automation_config() const;
    // Stores the normalised mode (and whether the grabber runs) without a backup; the new reading.
    util::Json save_epg_mode(const util::Json& mode) const;
    // The service for these settings (the reading when none are given), reporting its progress to
    // the guide job state.
    ManagedEpgService managed_service(const std::optional<util::Json>& settings = std::nullopt) const;

    struct BackendConfig {
        std::filesystem::path path;
        std::size_t sources = 0;
    };
    // Writes managed-epg/backend-config.json from the stored settings.
    BackendConfig managed_backend_config() const;

    // The grabber step of the settings' mode; a managed run promotes its output into both guide
    // source files.
    util::Json run_epg_grabber(const util::Json& settings) const;
    // The core check plus warnings about the selected mode (never errors).
    DeploymentCheck validate_deployment_config(const util::Json& config,
                                               const std::optional<util::Json>& automation) const;
    // The health of the managed service with `selected` and `configured_sources`.
    util::Json managed_health() const;

  private:
    const AppModule& core_;
    std::function<util::Json()> core_loader_;
    std::function<util::Json(const util::Json&)> core_grabber_;
    std::function<DeploymentCheck(const util::Json&, const std::optional<util::Json>&)> core_check_;
};

}  // namespace halvorn::app::guide_modes
