/*
 * Controls whether Jellyfin can reach this application over the network. A form route writes the
 * bind address and the public base address to the application config under its lock, and the new
 * bind address takes effect at the next start. Install also publishes the LAN address detector in
 * a runtime slot, wraps the Jellyfin config loader so that loaded settings carry a normalised
 * server address, and adds a hook that passes responses through the reachability panel code.
 */
#include "extensions/jellyfin_reachability_integration/install.hpp"

#include "app/core/app_module.hpp"
#include "app/jellyfin/jellyfin_operations.hpp"
#include "extensions/jellyfin_reachability_integration/reachability.hpp"
#include "util/text.hpp"

namespace halvorn::extensions::jellyfin_reachability_integration {

namespace {

web::Response share_route(app::AppModule& core, web::Request& request) {
    const auto& form = request.form();
    // A missing action counts as "enable", and so does any other value than "disable".
    const std::string action = util::to_lower_ascii(util::trim(form.value("action", "enable")));
    // Other writers of app-config.json (the deployment settings) read, change and write it too.
    auto lock = core.lock_app_config();
    util::Json config = core.load_app_config();
    if (action == "disable") {
        config["bind_host"] = "127.0.0.1";
        config["public_base_url"] = "";
        core.save_json(core.data_path(app::kAppConfig), config);
        return web::flash_and_redirect(
            request, "success",
            "Jellyfin sharing set back to localhost-only. Restart Halvorn Guide to apply the bind change.",
            "/jellyfin");
    }
    std::string base = util::trim(form.value("public_base_url"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = share_state(core).suggested;
    // The suggested address is checked like a typed one. On failure nothing is saved, so the
    // earlier settings stay.
    if (base.empty() || !is_valid_base_address(base)) {
        return web::flash_and_redirect(
            request, "error", "Enter a complete http:// or https:// address that Jellyfin can reach.",
            "/jellyfin");
    }
    config["bind_host"] = "0.0.0.0";
    config["public_base_url"] = base;
    core.save_json(core.data_path(app::kAppConfig), config);
    return web::flash_and_redirect(
        request, "success",
        "Jellyfin-facing endpoints enabled. Restart Halvorn Guide, then verify Jellyfin "
        "can reach the displayed M3U and XMLTV URLs.",
        "/jellyfin");
}

}  // namespace

void install(app::AppModule& core) {
    core.runtime.fill(kLanAddressSource,
                      std::make_shared<LanAddressSource>(LanAddressSource{detect_lan_ipv4}));

    auto& loader = core.operation(app::kLoadJellyfinConfig);
    // Kept before the slot is replaced, so the wrapper calls the earlier loader and not itself.
    auto inner = loader.get();
    loader.set([inner] {
        util::Json settings = inner();
        auto url = settings.find("server_url");
        settings["server_url"] =
            normalize_jellyfin_url(url != settings.end() && url->is_string() ? url->get<std::string>() : "");
        return settings;
    });

    core.web().add_route(
        {"POST"}, "/jellyfin/share", "jellyfin_share",
        [&core](web::Request& request) { return share_route(core, request); }, web::Access::kSignedIn);
    core.web().add_after_hook(
        "inject_jellyfin_reachability_panel", [&core](web::Request& request, web::Response response) {
            return inject_jellyfin_reachability_panel(core, request, std::move(response));
        });
}

}  // namespace halvorn::extensions::jellyfin_reachability_integration
