/*
 * Adds four browser-side script blocks to finished HTML pages, in one insertion before the closing
 * body tag. The server decides only whether a page can take them and which ones it already
 * carries; whether a block does anything on a given page is decided in the browser, from the path,
 * the query or the elements present. Each script also guards against running twice, by a window
 * flag or by looking for its own element. The only state that outlives a page is the setup form's
 * entry in session storage, written on a click and removed when it is read back.
 */
#include "extensions/ui_cleanup/page_enhancements.hpp"

#include <string>

#include "util/text.hpp"

namespace halvorn::extensions::ui_cleanup {

namespace {

// Keeps what the administrator typed into the setup form across "Test configuration", which posts,
// flashes and redirects back to an empty form. Passwords, the CSRF token and chosen files are never
// stored. Radio buttons keep the checked one of their group.
constexpr const char* kSetupTestStateSnippet = R"HTML(<script id="halvorn-v022-setup-test-state">
(function () {
  if (window.halvornSetupTestStateReady) { return; }
  window.halvornSetupTestStateReady = true;
  var KEY = 'halvorn.setup.test.form.v022';
  function isTestButton(node) {
    var action = node && node.getAttribute ? node.getAttribute('formaction') : null;
    return typeof action === 'string' && /\/setup\/config\/test$/.test(action);
  }
  function setupForm() {
    var candidates = document.querySelectorAll('[formaction]');
    for (var i = 0; i < candidates.length; i += 1) {
      if (isTestButton(candidates[i])) { return candidates[i].form || null; }
    }
    return null;
  }
  function typeOf(element) { return String(element.type || '').toLowerCase(); }
  document.addEventListener('click', function (event) {
    var node = event.target;
    while (node && node.nodeType === 1 && !isTestButton(node)) { node = node.parentNode; }
    if (!node || node.nodeType !== 1) { return; }
    var form = setupForm();
    if (!form) { return; }
    var state = {};
    for (var i = 0; i < form.elements.length; i += 1) {
      var element = form.elements[i];
      var type = typeOf(element);
      if (!element.name || element.name === 'csrf_token' || type === 'file' || type === 'password') { continue; }
      if (type === 'checkbox' || type === 'radio') {
        var earlier = state[element.name];
        if (type === 'radio' && earlier && earlier.checked && !element.checked) { continue; }
        state[element.name] = { kind: type, checked: !!element.checked, value: element.value };
      } else {
        state[element.name] = { kind: 'value', value: element.value };
      }
    }
    try { window.sessionStorage.setItem(KEY, JSON.stringify(state)); } catch (ignored) {}
  }, true);
  function restore() {
    var state;
    try {
      var text = window.sessionStorage.getItem(KEY);
      if (text === null) { return; }
      window.sessionStorage.removeItem(KEY);
      state = JSON.parse(text);
    } catch (ignored) { return; }
    if (!state || typeof state !== 'object') { return; }
    var form = setupForm();
    if (!form) { return; }
    for (var i = 0; i < form.elements.length; i += 1) {
      var element = form.elements[i];
      if (!element.name || !Object.prototype.hasOwnProperty.call(state, element.name)) { continue; }
      var entry = state[element.name];
      if (!entry || typeof entry !== 'object') { continue; }
      var type = typeOf(element);
      if (entry.kind === 'checkbox' || entry.kind === 'radio') {
        element.checked = type === 'radio' && entry.kind === 'radio'
          ? !!entry.checked && element.value === String(entry.value)
          : !!entry.checked;
      } else if (entry.kind === 'value' && type !== 'file') {
        element.value = entry.value === undefined || entry.value === null ? '' : String(entry.value);
      }
    }
  }
  if (window.location.pathname === '/setup') {
    if (document.readyState === 'loading') { document.addEventListener('DOMContentLoaded', restore); } else { restore(); }
  }
})();
</script>)HTML";

// The channel page's command bar gets the ways to add public channels and to check the streams.
constexpr const char* kChannelDiscoveryLinkSnippet = R"HTML(<script id="halvorn-v1-channel-discovery-link">
(function () {
  if (window.halvornChannelDiscoveryLinksReady) { return; }
  window.halvornChannelDiscoveryLinksReady = true;
  if (window.location.pathname !== '/channels') { return; }
  function link(id, href, className, text) {
    var anchor = document.createElement('a');
    anchor.id = id;
    anchor.href = href;
    anchor.className = className;
    anchor.textContent = text;
    anchor.style.whiteSpace = 'nowrap';
    return anchor;
  }
  function addLinks() {
    var bar = document.querySelector('.channel-command-main');
    if (!bar) { return; }
    if (!document.getElementById('halvornDiscoverChannelsLink')) {
      var choose = link('halvornDiscoverChannelsLink', '/discover', 'button-link primary-action', 'Choose Channels');
      if (bar.children.length >= 2) { bar.insertBefore(choose, bar.children[1]); } else { bar.appendChild(choose); }
    }
    if (!document.getElementById('halvornSourceHealthLink')) {
      bar.appendChild(link('halvornSourceHealthLink', '/source-health', 'button-link', 'Check Health'));
    }
  }
  if (document.readyState === 'loading') { document.addEventListener('DOMContentLoaded', addLinks); } else { addLinks(); }
})();
</script>)HTML";

// Pages outside the shared shell (the standalone discovery and health pages) get the same places to
// go. The bar is fixed rather than sticky so that it also sits above pages whose body is a centred
// flex box; the body is padded by its height.
constexpr const char* kPrimaryNavSnippet = R"HTML(<style id="halvorn-v1-primary-nav-style">
#halvornV1Nav { position: fixed; top: 0; left: 0; right: 0; z-index: 4900; display: flex; justify-content: center;
  align-items: center; gap: 0.3rem; padding: 0.5rem 0.9rem; box-sizing: border-box; background: rgba(15, 20, 27, 0.9);
  -webkit-backdrop-filter: blur(8px); backdrop-filter: blur(8px); border-bottom: 1px solid #263242;
  font: 500 0.9rem/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
#halvornV1Nav a { flex: none; padding: 0.32rem 0.75rem; border-radius: 8px; border: 1px solid transparent;
  color: #dfe6ee; text-decoration: none; white-space: nowrap; }
#halvornV1Nav a:hover { background: #1d2734; color: #f3f6fa; }
#halvornV1Nav a:focus-visible { outline: 2px solid #4d8fd6; outline-offset: 1px; }
#halvornV1Nav a.active { color: #5fc28d; border-color: rgba(95, 194, 141, 0.35); background: rgba(95, 194, 141, 0.08); }
@media (max-width: 620px) {
  #halvornV1Nav { justify-content: flex-start; overflow-x: auto; -webkit-overflow-scrolling: touch; scrollbar-width: thin; }
}
</style>
<script id="halvorn-v1-primary-nav">
(function () {
  if (window.halvornPrimaryNavReady) { return; }
  window.halvornPrimaryNavReady = true;
  var path = window.location.pathname;
  if (path === '/login' || path === '/onboarding') { return; }
  if (document.querySelector('.app-nav') || !document.body) { return; }
  var GROUPS = [
    ['dashboard', 'Dashboard', '/', ['/']],
    ['channels', 'Channels', '/channels', ['/channels', '/discover']],
    ['guide', 'Guide', '/epg', ['/epg', '/guide-discovery', '/automation']],
    ['jellyfin', 'Jellyfin', '/jellyfin', ['/jellyfin']],
    ['backups', 'Backups', '/backups', ['/backups']],
    ['diagnostics', 'Diagnostics', '/diagnostics', ['/diagnostics', '/logs', '/source-health']],
    ['settings', 'Settings', '/settings', ['/settings', '/setup', '/feedback']]
  ];
  var active = null;
  for (var g = 0; g < GROUPS.length && active === null; g += 1) {
    for (var p = 0; p < GROUPS[g][3].length; p += 1) {
      var prefix = GROUPS[g][3][p];
      if (path === prefix || path.indexOf(prefix + '/') === 0) { active = GROUPS[g][0]; break; }
    }
  }
  var nav = document.createElement('nav');
  nav.id = 'halvornV1Nav';
  nav.setAttribute('aria-label', 'Halvorn Guide');
  for (var i = 0; i < GROUPS.length; i += 1) {
    var link = document.createElement('a');
    link.href = GROUPS[i][2];
    link.textContent = GROUPS[i][1];
    link.setAttribute('data-key', GROUPS[i][0]);
    if (GROUPS[i][0] === active) { link.className = 'active'; link.setAttribute('aria-current', 'page'); }
    nav.appendChild(link);
  }
  var body = document.body;
  body.insertBefore(nav, body.firstChild);
  var padding = parseFloat(window.getComputedStyle(body).paddingTop) || 0;
  body.style.paddingTop = (padding + nav.offsetHeight) + 'px';
  document.documentElement.style.scrollPaddingTop = nav.offsetHeight + 'px';
  var links = document.querySelectorAll('a[href]');
  for (var k = 0; k < links.length; k += 1) {
    var url;
    try { url = new URL(links[k].getAttribute('href'), window.location.href); } catch (ignored) { continue; }
    if (url.origin !== window.location.origin) { continue; }
    var text = String(links[k].textContent || '').toLowerCase();
    if (url.pathname === '/automation' && (text.indexOf('epg') >= 0 || text.indexOf('automation') >= 0)) {
      links[k].textContent = 'Guide Automation';
    } else if (url.pathname === '/guide-discovery' &&
               (text.indexOf('find guide data') >= 0 || text.indexOf('guide discovery') >= 0)) {
      links[k].textContent = 'Guide';
    }
  }
})();
</script>)HTML";

// Pages opened from onboarding (`?onboarding=1`) offer the way back.
constexpr const char* kOnboardingReturnSnippet = R"HTML(<style id="halvorn-v1-onboarding-return-style">
#halvornOnboardingReturn { position: fixed; right: 18px; bottom: 18px; z-index: 5000; display: inline-flex;
  align-items: center; gap: 0.4rem; padding: 0.65rem 1.05rem; border-radius: 12px; background: #161d27;
  border: 1px solid #285a46; color: #5fc28d; text-decoration: none; box-shadow: 0 12px 32px rgba(0, 0, 0, 0.45);
  font: 600 0.95rem/1.3 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
#halvornOnboardingReturn:hover { background: #16302a; color: #86dcae; }
#halvornOnboardingReturn:focus-visible { outline: 2px solid #5fc28d; outline-offset: 2px; }
</style>
<script id="halvorn-v1-onboarding-return">
(function () {
  var onboarding = null;
  try { onboarding = new URLSearchParams(window.location.search).get('onboarding'); } catch (ignored) { return; }
  if (onboarding !== '1' || !document.body || document.getElementById('halvornOnboardingReturn')) { return; }
  var link = document.createElement('a');
  link.id = 'halvornOnboardingReturn';
  link.href = '/onboarding';
  link.textContent = '\u2190 Continue setup';
  document.body.appendChild(link);
})();
</script>)HTML";

}  // namespace

// Pairs each block with the marker that shows it is already in a page. A marker must equal an id
// written in its block, because apply_v022_ui_cleanup searches for exactly that id; if the two
// drift apart, a page that has the block gets it again. The list is built on the first call and
// lives until the process ends, so the returned reference may be kept.
const std::vector<web::Snippet>& page_enhancement_snippets() {
    // The setup script listens in the capture phase, so it saves the form before the button's own
    // handlers and the submission. In a radio group with "a" checked and "b" not, "a" is saved and
    // "b" is skipped; on return only the button whose value is "a" is checked. The entry is
    // deleted before it is parsed, so neither a broken entry nor an old one can come back on a
    // later visit.
    static const std::vector<web::Snippet> snippets = {
        {kSetupTestStateMarker, kSetupTestStateSnippet},
        {kChannelDiscoveryLinkMarker, kChannelDiscoveryLinkSnippet},
        {kPrimaryNavMarker, kPrimaryNavSnippet},
        {kOnboardingReturnMarker, kOnboardingReturnSnippet},
    };
    // In the navigation script, a group is active when the path equals one of its prefixes or
    // continues it after a slash: "/discover/x" selects Channels, while "/" matches only the root,
    // since its longer form would be "//". Pages that have an ".app-nav" element keep their own
    // navigation. Where the bar is added, the body's top padding grows by the bar's height, so 16
    // px of padding and a 44 px bar give 60 px and the content starts below it.
    return snippets;
}

// Takes the response by value and hands the same object back, changed or not, so a caller can move
// its response in and pass the result on. Running it again on its own output adds nothing as long
// as the markers match the ids.
web::Response apply_v022_ui_cleanup(web::Response response) {
    try {
        // Responses that do not qualify leave before their body is searched, which keeps the text
        // scans below away from them.
        if (!web::qualifies_for_injection(response)) return response;
        // The tag is matched without regard to case, so "</BODY>" serves too. A fragment without
        // it has no place for the blocks and goes out untouched.
        if (util::ifind_last_ascii(response.body, "</body>") == std::string::npos) return response;
        // The missing blocks are gathered here first, so the page is rewritten once rather than
        // once for each block, and a failure while gathering leaves the page as it was.
        std::string block;
        for (const auto& snippet : page_enhancement_snippets()) {
            // The quotes are part of the search. Without the closing one, "halvorn-v1-primary-nav"
            // would also be found inside the id "halvorn-v1-primary-nav-style", and the style
            // alone would pass for the script. The test is made for each block separately, so a
            // page that carries one of them still receives the other three.
            if (response.body.find("id=\"" + snippet.marker + "\"") != std::string::npos) continue;
            block += '\n';
            block += snippet.html;
        }
        // Nothing is missing when the page already went through here or its template contains all
        // the blocks; the body and its length then stay as they are.
        if (block.empty()) return response;
        // With two blocks missing the text is newline, first, newline, second, newline, which
        // keeps the blocks and the closing tag on separate lines. The position at the end of the
        // body matters: the navigation and onboarding scripts run at once, without waiting for the
        // document to load, and need the body and any ".app-nav" element to exist by then.
        block += '\n';
        // Sets Content-Length, and changes nothing when it fails.
        web::insert_before_body_end(response, block);
    } catch (...) {
        // The page goes out as it was.
    }
    // Reached after a successful insertion and after a caught exception alike, so the hook has a
    // response to pass on in both cases.
    return response;
}

}  // namespace halvorn::extensions::ui_cleanup
