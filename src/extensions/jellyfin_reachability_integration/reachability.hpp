#pragma once
// The pieces of Jellyfin reachability: the machine's LAN address, the cleaned Jellyfin address, the
// sharing state read from the deployment settings and the panel that shows it.

#include <functional>
#include <string>
#include <string_view>

#include "app/core/operation_slot.hpp"
#include "web/http.hpp"

namespace halvorn::app {
class AppModule;
}

namespace halvorn::extensions::jellyfin_reachability_integration {

inline constexpr int kDefaultPort = 8790;
inline constexpr std::string_view kJellyfinPageEndpoint = "jellyfin_page";
inline constexpr std::string_view kPanelMarker = "id=\"jellyfinReachabilityPanel\"";
inline constexpr std::string_view kPanelAnchor = "<div class=\"integration-grid\">";

// The machine's primary IPv4 address ("192.168.1.20"), or empty. A datagram socket connected to a
// public address makes the system pick the outgoing interface; nothing is sent. Never throws.
std::string detect_lan_ipv4();

// Where the sharing route and panel get the LAN address; install fills it with detect_lan_ipv4.
struct LanAddressSource {
    std::function<std::string()> detect;
};
inline constexpr app::RuntimeKey<LanAddressSource> kLanAddressSource{"jellyfin_lan_address_source"};

// An http(s) address with its fragment dropped, trailing "/" removed and a bare "/web" path (the
// address of Jellyfin's web interface) removed; anything else trimmed and otherwise unchanged.
std::string normalize_jellyfin_url(std::string_view value);

// Scheme http or https and a non-empty network location.
bool is_valid_base_address(std::string_view address);

struct ShareState {
    bool enabled = false;    // listening on every interface
    std::string lan_ip;      // detected, or empty
    std::string suggested;   // "http://<lan_ip>:<port>", or empty
    std::string configured;  // the stored public_base_url
    std::string base;        // the address Jellyfin should use
};

// From the deployment settings (bind_host, bind_port, public_base_url) and a detected LAN address.
ShareState share_state_from(const std::string& bind_host, int port, const std::string& public_base_url,
                            const std::string& lan_ip);
// The share state of this installation now.
ShareState share_state(const app::AppModule& core);

// The panel element (id jellyfinReachabilityPanel) for a share state.
std::string reachability_panel_html(const ShareState& state);

// The after-request hook: puts the panel before the grid of the Jellyfin page (a 200 HTML answer of
// endpoint kJellyfinPageEndpoint that has the anchor and no panel yet). Any other response, and any
// failure, leaves the response as it was.
web::Response inject_jellyfin_reachability_panel(const app::AppModule& core, web::Request& request,
                                                 web::Response response);

}  // namespace halvorn::extensions::jellyfin_reachability_integration
