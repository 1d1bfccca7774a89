#pragma once
// The browser-side enhancements every qualifying HTML page receives. Each snippet's script decides
// in the browser whether it acts on the page (by path, elements and query), so the server only
// applies the injection rule.

#include <vector>

#include "web/http.hpp"
#include "web/injection.hpp"

namespace halvorn::extensions::ui_cleanup {

inline constexpr const char* kSetupTestStateMarker = "halvorn-v022-setup-test-state";
inline constexpr const char* kChannelDiscoveryLinkMarker = "halvorn-v1-channel-discovery-link";
inline constexpr const char* kPrimaryNavMarker = "halvorn-v1-primary-nav";
inline constexpr const char* kOnboardingReturnMarker = "halvorn-v1-onboarding-return";

// The four snippets in insertion order, each under the marker id that suppresses it.
const std::vector<web::Snippet>& page_enhancement_snippets();

// The hook's work: on a 200 text/html page (not a file) with a `</body>`, inserts before the last
// `</body>` a line feed, the snippets whose marker is not yet in the body separated by line feeds,
// and a line feed, then fixes Content-Length. Anything else, or any failure, leaves it as it was.
web::Response apply_v022_ui_cleanup(web::Response response);

}  // namespace halvorn::extensions::ui_cleanup
