/*
 * Works out the address at which Jellyfin can fetch the playlist and guide, and shows it in a
 * panel on the Jellyfin page. The page hook calls share_state, which gathers the app config and a
 * LAN address; share_state_from turns those plain values into a ShareState, and
 * reachability_panel_html renders it in front of the page's grid. The two URL helpers stand apart
 * from that path: one tidies an address leniently, the other only accepts or refuses it. Nothing
 * is kept between calls, so config and LAN address are asked for again each time a panel is built.
 */
#include "extensions/jellyfin_reachability_integration/reachability.hpp"

#include <boost/url/parse.hpp>

#include "app/core/app_module.hpp"
#include "platform/sockets.hpp"
#include "util/text.hpp"
#include "web/http.hpp"

namespace halvorn::extensions::jellyfin_reachability_integration {

namespace {

// Any routable address does: connecting a datagram socket only makes the system choose a route.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr int kRouteProbePort = 80;

// A loopback or unspecified address is no address another device could reach.
std::string usable_address(std::string address) {
    if (address.starts_with("127.") || address == "0.0.0.0") return "";
    return address;
}

// Shortens only the view and copies at the end, so a temporary may be passed in. A text of nothing
// but slashes becomes empty.
std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// The text after the last ":" of an address (its port), or the default port when it is empty.
std::string placeholder_port(const std::string& base) {
    // The base is empty when sharing is enabled but there is neither a configured URL nor a
    // detected LAN address.
    if (base.empty()) return std::to_string(kDefaultPort);
    const auto colon = base.rfind(':');
    return colon == std::string::npos ? base : base.substr(colon + 1);
}

}  // namespace

std::string detect_lan_ipv4() {
    try {
        // The routed address comes first; a loopback or unspecified answer is turned into empty
        // text and falls through to the host name. That second answer needs the same filter,
        // because a host name often resolves to a 127.x address.
        if (auto routed = usable_address(platform::local_ipv4_toward(kRouteProbeAddress, kRouteProbePort));
            !routed.empty())
            return routed;
        return usable_address(platform::host_name_ipv4());
    } catch (...) {
        // A failed lookup counts as no address, which leaves the suggested URL empty instead of
        // failing the page.
        return "";
    }
}

std::string normalize_jellyfin_url(std::string_view value) {
    const std::string trimmed = strip_trailing_slashes(util::trim(value));
    if (trimmed.empty()) return "";
    auto parsed = boost::urls::parse_uri_reference(trimmed);
    if (!parsed || !parsed->has_scheme()) return trimmed;
    const std::string scheme = util::to_lower_ascii(parsed->scheme());
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() ||
        parsed->encoded_authority().empty())
        return trimmed;
    std::string path = strip_trailing_slashes(parsed->encoded_path());
    if (util::iequals_ascii(path, "/web")) path.clear();
    // The encoded parts are joined as they are, so percent escapes survive. The fragment is left
    // out simply by not being added.
    std::string rebuilt = scheme + "://" + std::string(parsed->encoded_authority()) + path;
    if (parsed->has_query() && !parsed->encoded_query().empty())
        rebuilt += "?" + std::string(parsed->encoded_query());
    // Dropping a fragment can expose a slash at the end of the query, as in "?a=b/#top".
    return strip_trailing_slashes(rebuilt);
}

// The text is not trimmed here, so surrounding spaces make it fail; trim it before calling. A
// relative reference fails too, because parse_uri requires a scheme.
bool is_valid_base_address(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return false;
    const std::string scheme = util::to_lower_ascii(parsed->scheme());
    return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
           !parsed->encoded_authority().empty();
}

ShareState share_state_from(const std::string& bind_host, int port, const std::string& public_base_url,
                            const std::string& lan_ip) {
    ShareState state;
    const std::string host = util::trim(bind_host);
    // Only the IPv4 and IPv6 wildcard addresses count as sharing.
    state.enabled = host == "0.0.0.0" || host == "::";
    state.lan_ip = lan_ip;
    if (!lan_ip.empty()) state.suggested = "http://" + lan_ip + ":" + std::to_string(port);
    state.configured = strip_trailing_slashes(util::trim(public_base_url));
    if (!state.configured.empty()) {
        state.base = state.configured;
    } else if (state.enabled) {
        state.base = state.suggested;
    } else {
        state.base = "http://127.0.0.1:" + std::to_string(port);
    }
    return state;
}

ShareState share_state(const app::AppModule& core) {
    const util::Json config = core.load_app_config();
    auto source = core.runtime.get(kLanAddressSource);
    // Both tests are needed: the slot may be unfilled, and calling an empty std::function would
    // throw.
    const std::string lan_ip = source && source->detect ? source->detect() : detect_lan_ipv4();
    return share_state_from(config.value("bind_host", std::string()), config.value("bind_port", kDefaultPort),
                            config.value("public_base_url", std::string()), lan_ip);
}

std::string reachability_panel_html(const ShareState& state) {
    const std::string value = state.configured.empty() ? state.suggested : state.configured;
    std::string html;
    html += "<div id=\"jellyfinReachabilityPanel\" class=\"integration-card\">\n";
    html += "  <div class=\"card-header\"><h2>Halvorn Guide address visible to Jellyfin</h2>";
    html += state.enabled ? "<span class=\"badge badge-success\">Shared</span>"
                          : "<span class=\"badge\">This machine only</span>";
    html += "</div>\n";
    html += "  <p><strong>";
    html += state.enabled ? "LAN/public sharing enabled" : "Localhost-only (safe default)";
    html += "</strong></p>\n";
    html +=
        "  <p class=\"muted\">Jellyfin must fetch the M3U and XMLTV from the machine running Halvorn Guide. "
        "127.0.0.1 only works when both apps run on the same machine.</p>\n";
    html += "  <form method=\"post\" action=\"/jellyfin/share\">\n";
    html += "    <label for=\"jellyfin-public-base-url\">Reachable base URL</label>\n";
    // The stored URL is free text, so it is escaped; a quote in it would otherwise end the
    // attribute.
    html += "    <input type=\"text\" id=\"jellyfin-public-base-url\" name=\"public_base_url\" value=\"" +
            util::html_escape(value) +
            "\" placeholder=\"http://192.168.1.25:" + util::html_escape(placeholder_port(state.base)) +
            "\" inputmode=\"url\" autocomplete=\"off\">\n";
    html += "    <div class=\"reachability-actions\">\n";
    // Both buttons share the name "action", and a browser sends only the pressed one, so the route
    // can tell enable from disable while getting the same URL field.
    html +=
        "      <button type=\"submit\" name=\"action\" value=\"enable\" class=\"mini-button\">Enable LAN / "
        "remote "
        "access</button>\n";
    html +=
        "      <button type=\"submit\" name=\"action\" value=\"disable\" class=\"mini-button\">Use localhost "
        "only</button>\n";
    html += "    </div>\n";
    html += "  </form>\n";
    html +=
        "  <p class=\"secret-note\">If Halvorn Guide is inside a VM, container, or NAT network, Jellyfin may "
        "still "
        "need bridged networking or port forwarding to reach this address. Changing the bind address "
        "requires a "
        "Halvorn Guide restart.</p>\n";
    html += "</div>";
    return html;
}

web::Response inject_jellyfin_reachability_panel(const app::AppModule& core, web::Request& request,
                                                 web::Response response) {
    if (request.endpoint != kJellyfinPageEndpoint || response.status != 200 || response.passthrough ||
        response.file || !util::istarts_with_ascii(response.headers.value("Content-Type"), "text/html"))
        return response;
    try {
        const auto anchor = response.body.find(kPanelAnchor);
        // Looking for the marker keeps a page that already holds the panel from getting a second
        // one.
        if (anchor == std::string::npos || response.body.find(kPanelMarker) != std::string::npos)
            return response;
        // The panel goes into a copy, so a failure while reading the config or building the text
        // leaves the original body whole.
        std::string body = response.body;
        body.insert(anchor, reachability_panel_html(share_state(core)) + "\n");
        response.body = std::move(body);
        // The body has grown, so a length set earlier would no longer fit it.
        response.update_content_length();
    } catch (...) {
        // The page goes out without the panel rather than not at all.
    }
    return response;
}

}  // namespace halvorn::extensions::jellyfin_reachability_integration
