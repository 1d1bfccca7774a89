/*
 * Turns posted setup and deployment forms into saved files, with each handler ending in a flash
 * message and a redirect unless it throws. One table drives the registration, and every handler
 * runs inside web::run_form_action with a page to return to on an error. The save handlers lay the
 * form over the current settings, pass the result through the kValidateDeploymentConfig slot and
 * write only when it reports no errors. Uploaded files are imported after that, with the settings
 * locks released. Refused settings are thrown as UserError, while a refused import comes back as a
 * message, because the settings are already stored by then.
 */
#include "app/pages/setup_routes.hpp"

#include <pugixml.hpp>
#include <system_error>

#include "app/core/app_module.hpp"
#include "app/model/playlist.hpp"
#include "app/model/uploads.hpp"
#include "app/pages/setup_state.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/actions.hpp"

namespace halvorn::app {

namespace {

// Appended to the whole file name, so the companion lies in the same folder as the file it is to
// replace.
constexpr const char* kSetupTestSuffix = ".setup-test";
// Starts with a space because it is appended to a finished sentence.
constexpr const char* kRestartNotice = " Restart Halvorn Guide for bind host/port changes to take effect.";

// A browser sends a file field left empty as a part with an empty filename, so that counts as no
// file. A chosen file of zero bytes still counts as chosen and is left to the importer to judge.
const web::UploadedFile* chosen_file(const web::FormData& form, std::string_view field) {
    const web::UploadedFile* file = form.file(field);
    return file != nullptr && !file->filename.empty() ? file : nullptr;
}

std::string url_for(const AppModule& core, const char* endpoint) { return core.web().url_for(endpoint); }

// Takes an endpoint name, not a path, and resolves it while the request is handled.
web::Response flash_to(const AppModule& core, web::Request& request, std::string_view category,
                       std::string_view message, const char* endpoint) {
    return web::flash_and_redirect(request, category, message, url_for(core, endpoint));
}

// Adds warnings only. Both callers have already thrown if the check held errors, so none are lost
// here.
std::string with_warnings(std::string message, const DeploymentCheck& check) {
    if (!check.warnings.empty()) message += " " + join_messages(check.warnings);
    return message;
}

web::Response finish_setup(const AppModule& core, web::Request& request) {
    // The snapshot check does not decide anything here, only the playlist does.
    if (!setup_playlist_ready(core))
        return flash_to(core, request, "error", "Add or upload a playlist before finishing setup.",
                        "setup_page");
    // The stored state is loaded and changed rather than built anew, so other keys in the file
    // survive the save.
    util::Json state = load_setup_state(core);
    state["completed"] = true;
    // Finishing clears an earlier dismissal, so the two flags are not left true together.
    state["skipped"] = false;
    state["completed_at"] = util::local_iso_datetime();
    save_setup_state(core, state);
    return flash_to(core, request, "success", "First-run setup complete. Halvorn Guide is ready.", "index");
}

// Needs no playlist, unlike finishing. It leaves `completed_at` alone, so a time from an earlier
// finish can stand beside `completed` false; read the flag, not the time, to learn whether setup
// is complete.
web::Response skip_setup(const AppModule& core, web::Request& request) {
    util::Json state = load_setup_state(core);
    state["completed"] = false;
    state["skipped"] = true;
    save_setup_state(core, state);
    return flash_to(core, request, "success", "Setup dismissed. You can reopen it from Settings at any time.",
                    "index");
}

// Replaces the playlist with the chosen file; the failure message to show, or nullopt.
std::optional<std::string> import_setup_playlist(const AppModule& core, const web::UploadedFile& file) {
    std::string_view raw;
    try {
        // Only UserError becomes the import message here; any other exception passes up to the
        // caller.
        raw = read_upload_limited(file, kMaxPlaylistUploadBytes);
    } catch (const UserError& error) {
        return std::string("Configuration saved, but playlist import failed: ") + error.what();
    }
    // The byte order mark goes first, so the parser sees the first line without it.
    const auto rows = parse_m3u(util::sanitize_utf8(util::strip_utf8_bom(raw)));
    // Decided before the lock and the backup, so a file without channels leaves the current
    // playlist untouched.
    if (rows.empty()) return "Configuration saved, but the selected playlist contained no playable channels.";
    // A full replacement, not an edit of stored rows, so it bypasses save_channels.
    auto lock = core.lock_playlist();
    const auto path = core.data_path(kCurrentPlaylist);
    // Backup and write happen under one hold of the playlist lock, so no other holder can change
    // the file between them.
    core.backup_file(path);
    // Stores the playlist rebuilt from the parsed rows, not the uploaded bytes, so whatever the
    // parser does not carry into the rows is not kept.
    util::atomic_write_file(path, build_m3u(rows));
    return std::nullopt;
}

// Replaces the uploaded XMLTV file with the chosen file through a checked companion; the failure
// message to show, or nullopt. The file in place stays as it was on any failure.
std::optional<std::string> import_setup_xmltv(const AppModule& core, const web::UploadedFile& file) {
    // The upload is written to the companion, read back and parsed there, and replaces the target
    // only after all of that succeeded.
    const auto target = core.data_path(kCurrentXmltv);
    auto companion = target;
    companion += kSetupTestSuffix;
    try {
        const XmlUploadBytes upload = read_xml_upload(file, kMaxXmlUploadBytes, "XMLTV");
        const std::string_view bytes = upload.view();
        validate_xml_bytes(bytes, "XMLTV");
        util::atomic_write_file(companion, bytes);
        pugi::xml_document document;
        // The parsed document is thrown away; parsing serves only as the check.
        if (auto problem = parse_uploaded_xml(util::read_file(companion), document))
            throw UserError(*problem);
    } catch (const std::exception& failure) {
        // Whatever failed (a refused file, or one that could not be written or read back), the
        // message names it, as the administrator chose this file.
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing, which would lose the
        // message about the real failure.
        std::filesystem::remove(companion, ignored);
        return std::string("Configuration saved, but XMLTV import failed validation: ") + failure.what();
    }
    // Comes after the checks, so a refused upload makes no backup.
    core.backup_file(target);
    util::atomic_install_file(companion, target);
    return std::nullopt;
}

web::Response save_setup_configuration(const AppModule& core, web::Request& request) {
    const web::FormData& form = request.form();
    util::Json config;
    DeploymentCheck check;
    {
        // Code that needs both locks must take them in this order, or two requests could each wait
        // for the other.
        auto app_config_lock = core.lock_app_config();
        auto automation_lock = core.lock_automation_config();
        // Reads the stored settings and lays the form over them, so it must run under the lock;
        // otherwise a save made in between would be overwritten.
        config = deployment_settings_from_form(core, form);
        bool automation_changed = false;
        const util::Json automation = automation_settings_from_form(core, form, &automation_changed);
        // Gets the submitted automation settings, so the check judges what is about to be saved
        // and not what is stored.
        check = core.operation(kValidateDeploymentConfig)(config, automation);
        // Thrown before the first write, so an error in either group of settings leaves both files
        // as they were.
        if (!check.errors.empty())
            throw UserError("Could not save configuration: " + join_messages(check.errors));

        const auto config_path = core.data_path(kAppConfig);
        core.backup_file(config_path);
        util::save_json(config_path, config);
        // A form with only `bind_host` rewrites the deployment settings but leaves the automation
        // file alone.
        if (automation_changed) {
            const auto automation_path = core.data_path(kEpgAutomationConfig);
            core.backup_file(automation_path);
            util::save_json(automation_path, automation);
        }
    }
    // The settings stay saved whatever happens to the imports, as their messages say.
    if (const auto* playlist = chosen_file(form, "setup_playlist")) {
        // Returning here also skips the XMLTV import, so that file has to be submitted again along
        // with a good playlist.
        if (auto failure = import_setup_playlist(core, *playlist))
            return flash_to(core, request, "error", *failure, "setup_page");
    }
    if (const auto* xmltv = chosen_file(form, "setup_xmltv")) {
        if (auto failure = import_setup_xmltv(core, *xmltv))
            return flash_to(core, request, "error", *failure, "setup_page");
    }
    std::string message = with_warnings("Setup configuration saved.", check);
    if (config["bind_host"] != "127.0.0.1" || config["bind_port"] != 8790) message += kRestartNotice;
    return flash_to(core, request, "success", message, "setup_page");
}

// Builds the same candidate settings as the save but writes nothing, so it takes no locks and has
// no use for the `changed` result.
web::Response test_setup_configuration(const AppModule& core, web::Request& request) {
    const util::Json config = deployment_settings_from_form(core, request.form());
    const util::Json automation = automation_settings_from_form(core, request.form(), nullptr);
    const auto outcome = deployment_test_message(core, config, automation);
    return flash_to(core, request, outcome.success ? "success" : "error", outcome.message, "setup_page");
}

web::Response save_deployment_settings(const AppModule& core, web::Request& request) {
    DeploymentCheck check;
    {
        auto app_config_lock = core.lock_app_config();
        const util::Json config = deployment_settings_from_form(core, request.form());
        // Without automation settings the core check loads the effective ones, so this form can
        // also show warnings about the grabber command or the guide sources.
        check = core.operation(kValidateDeploymentConfig)(config, std::nullopt);
        if (!check.errors.empty())
            throw UserError("Could not save deployment settings: " + join_messages(check.errors));
        const auto path = core.data_path(kAppConfig);
        core.backup_file(path);
        util::save_json(path, config);
    }
    return flash_to(core, request, "success",
                    with_warnings(std::string("Deployment settings saved.") + kRestartNotice, check),
                    "settings_page");
}

web::Response test_deployment_settings(const AppModule& core, web::Request& request) {
    const util::Json config = deployment_settings_from_form(core, request.form());
    const auto outcome = deployment_test_message(core, config, std::nullopt);
    return flash_to(core, request, outcome.success ? "success" : "error", outcome.message, "settings_page");
}

// `error_endpoint` is the page to return to when the handler throws; a handler that returns picks
// its own target.
struct SetupRoute {
    const char* path;
    const char* endpoint;
    const char* error_endpoint;
    web::Response (*handler)(const AppModule&, web::Request&);
};

// The endpoint names are what url_for resolves. Dismissing setup falls back to the index, the
// others to the page that holds their form.
constexpr SetupRoute kSetupRoutes[] = {
    {"/setup/finish", "finish_setup", "setup_page", finish_setup},
    {"/setup/skip", "skip_setup", "index", skip_setup},
    {"/setup/config/save", "save_setup_configuration", "setup_page", save_setup_configuration},
    {"/setup/config/test", "test_setup_configuration", "setup_page", test_setup_configuration},
    {"/settings/deployment/save", "save_deployment_settings", "settings_page", save_deployment_settings},
    {"/settings/deployment/test", "test_deployment_settings", "settings_page", test_deployment_settings},
};

}  // namespace

void register_setup_routes(AppModule& core) {
    core.operation(kValidateDeploymentConfig)
        .set([&core](const util::Json& config, const std::optional<util::Json>& automation) {
            return validate_deployment_config_core(core, config, automation);
        });
    for (const auto& route : kSetupRoutes) {
        // The route is copied because the handler outlives the loop variable. The core is held by
        // reference, so it must outlive the registered routes.
        core.web().add_route(
            {"POST"}, route.path, route.endpoint,
            [&core, route](web::Request& request) {
                return web::run_form_action(request, url_for(core, route.error_endpoint),
                                            [&] { return route.handler(core, request); });
            },
            web::Access::kSignedIn);
    }
    // The backups list their snapshots before pages add their keys, so the checklist reads the count.
    core.page_context.add("setup", [](const PageRequest& page, util::Json& context) {
        auto count = context.find("snapshot_count");
        // A missing count, or one that is no integer, reads as no snapshot, so the page still
        // renders with the backup step open. A count of 3 ticks the step, 0 does not.
        const bool snapshot_exists =
            count != context.end() && count->is_number_integer() && count->get<long long>() > 0;
        context["setup"] = setup_summary(page.core, snapshot_exists);
    });
}

}  // namespace halvorn::app
