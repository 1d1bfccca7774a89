/*
 * Decides whether guide data comes from the managed back end, an existing XMLTV source or an
 * external grabber, and loads, saves, runs and checks accordingly. Every branch rests on
 * infer_legacy_mode, which reads the mode from a settings object. Two views of the settings exist:
 * core_loader_ gives the stored ones, while load_automation_config returns a copy adjusted to the
 * mode, with the sources blanked in managed mode. A managed run writes the back end's source list,
 * runs the service, checks its output and then copies it over both guide inputs.
 */
#include "extensions/managed_epg_integration/guide_modes.hpp"

#include <algorithm>
#include <system_error>

#include "app/core/app_module.hpp"
#include "app/guide/automation_state.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app::guide_modes {

namespace {

namespace fs = std::filesystem;

constexpr const char* kManagedDataFolder = "managed-epg";
constexpr const char* kBackendConfigName = "backend-config.json";
constexpr const char* kPromotionSuffix = ".managed-incoming";

// A value as text, as a stored setting is read: null is empty, other non-texts their JSON form.
std::string text_of(const util::Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    // Non-texts become visible text: 30 gives "30" and false gives "false", which is not blank.
    return value.dump();
}

std::string field_text(const util::Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto found = record.find(key);
    return found == record.end() ? std::string() : text_of(*found);
}

bool flag_of(const util::Json& record, const char* key) {
    if (!record.is_object()) return false;
    auto found = record.find(key);
    return found != record.end() && json_truthy(*found);
}

// The value a kept source names: a text's own value, an object's url, else path, else source.
std::string source_value(const util::Json& source) {
    if (source.is_string()) return util::trim(source.get<std::string>());
    // A key that is present but blank counts as absent: a blank url with path "a.xml" gives
    // "a.xml". A source that is neither text nor object gives empty text.
    for (const char* key : {"url", "path", "source"}) {
        std::string value = util::trim(field_text(source, key));
        if (!value.empty()) return value;
    }
    return {};
}

bool path_exists(const fs::path& path) {
    // With the error code, a path that cannot be examined reads as absent instead of throwing.
    std::error_code error;
    return fs::exists(path, error);
}

// Copies the checked managed output over one guide source file through a checked companion; the
// destination stays as it was when the copy fails its check (its backup is taken first).
void promote_into(const AppModule& core, const fs::path& output, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    core.backup_file(destination);
    // The suffix follows the full name, so "guide.xml" gets the companion
    // "guide.xml.managed-incoming" in the same folder.
    fs::path incoming = destination;
    incoming += kPromotionSuffix;
    try {
        util::copy_file_keeping_metadata(output, incoming);
        // The copy itself is checked, not just the output it came from, so a truncated copy cannot
        // replace the destination.
        ManagedEpgService::validate_xmltv(incoming);
    } catch (...) {
        // A failed removal is ignored so that the caller sees the original error.
        std::error_code ignored;
        fs::remove(incoming, ignored);
        throw;
    }
    util::atomic_install_file(incoming, destination);
}

}  // namespace

// Gives nullopt for blank or unknown text, so a caller can tell that apart from a real choice of
// managed mode. Case and outer spaces do not matter: " External-Grabber " is external mode.
std::optional<std::string> known_mode(const util::Json& value) {
    const std::string text = util::to_lower_ascii(util::trim(text_of(value)));
    if (text == kManaged || text == kExistingXmltv || text == kExternal) return text;
    if (text == "existing" || text == "xmltv" || text == "existing-xmltv") return std::string(kExistingXmltv);
    if (text == "advanced" || text == "external_grabber" || text == "external-grabber")
        return std::string(kExternal);
    return std::nullopt;
}

std::string normalize_mode(const util::Json& value) {
    // Unknown text selects managed mode and raises no error, so use known_mode where a wrong value
    // has to be noticed.
    return known_mode(value).value_or(std::string(kManaged));
}

std::string infer_legacy_mode(const util::Json& settings) {
    if (settings.is_object()) {
        auto stored = settings.find("epg_mode");
        // A non-blank stored mode settles the matter, even an unknown one, which becomes managed;
        // the older fields below are then not consulted.
        if (stored != settings.end() && !util::trim(text_of(*stored)).empty()) return normalize_mode(*stored);
    }
    // Both parts are required: a command with the flag off, or the flag without a command, falls
    // through to the next test.
    if (flag_of(settings, "run_grabber") && !util::trim(field_text(settings, "grabber_command")).empty())
        return std::string(kExternal);
    if (!util::trim(field_text(settings, "guide_source")).empty()) return std::string(kExistingXmltv);
    return std::string(kManaged);
}

util::Json managed_source_list(const util::Json& stored_settings) {
    util::Json sources = util::Json::array();
    std::vector<std::string> values;
    auto stored =
        stored_settings.is_object() ? stored_settings.find("managed_sources") : stored_settings.end();
    if (stored_settings.is_object() && stored != stored_settings.end() && stored->is_array()) {
        for (const auto& element : *stored) {
            if (!element.is_string() && !element.is_object()) continue;
            std::string value = source_value(element);
            if (value.empty()) continue;
            // Objects are kept whole, so their other fields reach the back end; a text is stored
            // trimmed.
            sources.push_back(element.is_string() ? util::Json(value) : element);
            values.push_back(std::move(value));
        }
    }
    const std::string guide_source = util::trim(field_text(stored_settings, "guide_source"));
    // The single guide_source is added only when no kept source names the same value: with "a.xml"
    // in both places the list holds it once. Repeats within managed_sources itself are kept.
    if (!guide_source.empty() && std::find(values.begin(), values.end(), guide_source) == values.end()) {
        sources.push_back(
            {{"source", guide_source}, {"label", "Configured XMLTV source"}, {"kind", "xmltv"}});
    }
    return sources;
}

// core_loader supplies the settings before any adjustment to the mode, core_grabber is called only
// in external mode, and core_check runs first in each deployment check.
GuideModes::GuideModes(
    const AppModule& core, std::function<util::Json()> core_loader,
    std::function<util::Json(const util::Json&)> core_grabber,
    std::function<DeploymentCheck(const util::Json&, const std::optional<util::Json>&)> core_check)
    : core_(core),
      core_loader_(std::move(core_loader)),
      core_grabber_(std::move(core_grabber)),
      core_check_(std::move(core_check)) {}

util::Json GuideModes::load_automation_config() const {
    util::Json settings = core_loader_();
    const std::string mode = infer_legacy_mode(settings);
    // Making the mode explicit lets infer_legacy_mode give the same answer for this result later,
    // although the fields it might have been inferred from are changed below.
    settings["epg_mode"] = mode;
    if (mode == kManaged) {
        // Blanked only in the returned copy. Saving this copy would erase the stored sources, so
        // save_epg_mode starts from core_loader_, and code that needs the real sources must do the
        // same.
        settings["channels_source"] = "";
        settings["guide_source"] = "";
        settings["run_grabber"] = false;
    } else if (mode == kExistingXmltv) {
        settings["run_grabber"] = false;
    } else {
        settings["run_grabber"] = true;
    }
    return settings;
}

util::Json GuideModes::save_epg_mode(const util::Json& requested) const {
    const std::string mode = normalize_mode(requested);
    {
        // The lock covers both the read and the write, so a change made by another holder of it in
        // between cannot be lost. The block releases it before the settings are loaded again.
        auto lock = core_.lock_automation_config();
        util::Json settings = core_loader_();
        settings["epg_mode"] = mode;
        settings["run_grabber"] = mode == kExternal;
        util::save_json(core_.data_path(kEpgAutomationConfig), settings);
    }
    return load_automation_config();
}

ManagedEpgService GuideModes::managed_service(const std::optional<util::Json>& settings) const {
    const util::Json effective = settings ? *settings : load_automation_config();
    ManagedEpgSettings service;
    service.resource_dir = core_.resource_dir();
    service.data_dir = core_.data_dir();
    // Calling value on something other than an object would throw, so such settings pass a null
    // timeout on, as does an object without the key.
    const util::Json timeout =
        effective.is_object() ? effective.value("grabber_timeout_minutes", util::Json()) : util::Json();
    service.timeout_minutes = ManagedEpgService::timeout_minutes_from_setting(timeout);
    // Captures the module and not this object, so the returned service may outlive the GuideModes
    // but not the module.
    service.status_callback = [&core = core_](std::string_view stage, std::string_view message) {
        const char* label = stage == "grabber" ? "Building guide data" : "Importing guide data";
        guide_job_state(core).job.set(std::nullopt, std::string(stage), label, std::string(message));
    };
    return ManagedEpgService(std::move(service));
}

GuideModes::BackendConfig GuideModes::managed_backend_config() const {
    // The stored settings, so a listings source configured before the managed mode still counts.
    const util::Json sources = managed_source_list(core_loader_());
    const fs::path folder = core_.data_dir() / kManagedDataFolder;
    fs::create_directories(folder);
    const fs::path path = folder / kBackendConfigName;
    // Written on every call, including those from the health and deployment checks, so the file
    // follows the stored sources. The count returned with the path lets those checks spot an empty
    // list.
    util::save_json(path, {{"version", 1}, {"sources", sources}});
    return {path, sources.size()};
}

util::Json GuideModes::run_epg_grabber(const util::Json& settings) const {
    const std::string mode = infer_legacy_mode(settings);
    if (mode == kExistingXmltv) {
        guide_job_state(core_).job.set(std::nullopt, "sources", "Importing existing guide data",
                                       "Using the XMLTV source already configured in Halvorn Guide.");
        // The exit code is null because no process ran.
        return {{"ran", false},
                {"managed", false},
                {"exit_code", nullptr},
                {"message", "Using existing XMLTV; no grabber was run."}};
    }
    if (mode == kExternal) return core_grabber_(settings);

    const ManagedEpgService service = managed_service(settings);
    // The back end reads its sources from this file, so it has to be written before the run.
    const BackendConfig backend = managed_backend_config();
    const ManagedEpgResult result = service.run(backend.path);
    // Both guide inputs become the managed guide, so the merged build takes every channel of it.
    const fs::path output = service.output_path();
    // Checked before either input is touched, so output that fails the check leaves both of them
    // as they were.
    ManagedEpgService::validate_xmltv(output);
    promote_into(core_, output, core_.data_path(kRealGuideXml));
    promote_into(core_, output, core_.data_path(kChannelsXml));
    const util::Json run = result.to_json();
    // These three keys must exist in the result's JSON, because operator[] on a const value cannot
    // add a missing one.
    return {{"ran", true},
            {"managed", true},
            {"exit_code", run["exit_code"]},
            {"message", result.message},
            {"channels", run["channels"]},
            {"programmes", run["programmes"]},
            {"output_path", util::path_to_utf8(output)}};
}

DeploymentCheck GuideModes::validate_deployment_config(const util::Json& config,
                                                       const std::optional<util::Json>& automation) const {
    // Without given settings, the registered load operation is asked, so a replacement installed
    // there takes effect here too.
    const util::Json settings = automation ? *automation : core_.operation(kLoadAutomationConfig)();
    // The core's findings come first; the mode checks below only append warnings to them.
    DeploymentCheck check = core_check_(config, settings);
    const std::string mode = infer_legacy_mode(settings);
    if (mode == kManaged) {
        if (!managed_service(settings).health().available) {
            check.warnings.push_back(
                "Managed EPG is selected, but the bundled EPG component is missing. Repair or reinstall "
                "Halvorn Guide before running guide setup.");
        }
        // Independent of the component check above, so a fresh installation can get both warnings.
        if (managed_backend_config().sources == 0) {
            check.warnings.push_back(
                "Managed EPG is ready, but no guide source has been selected yet. Choose guide data during "
                "setup before running a refresh.");
        }
    } else if (mode == kExistingXmltv) {
        // Either a stored source or a guide file already in place is enough to avoid the warning.
        if (util::trim(field_text(core_loader_(), "guide_source")).empty() &&
            !path_exists(core_.data_path(kRealGuideXml))) {
            check.warnings.push_back(
                "Existing XMLTV mode is selected, but no programme listings source is configured or "
                "uploaded.");
        }
    } else if (util::trim(field_text(settings, "grabber_command")).empty()) {
        check.warnings.push_back("External grabber mode is selected, but no grabber command is configured.");
    }
    return check;
}

util::Json GuideModes::managed_health() const {
    const util::Json settings = load_automation_config();
    // Health is reported in every mode; "selected" tells whether the managed back end is the one
    // in use.
    util::Json health = managed_service(settings).health().to_json();
    const BackendConfig backend = managed_backend_config();
    health["selected"] = infer_legacy_mode(settings) == kManaged;
    health["configured_sources"] = backend.sources;
    return health;
}

}  // namespace halvorn::app::guide_modes
