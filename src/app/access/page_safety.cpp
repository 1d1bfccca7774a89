/*
 * Refuses state-changing requests that lack the session's CSRF token, and gives pages the scripts
 * that supply it. The after-hook writes the token into a meta tag, the helper script copies it
 * into forms and fetch calls, and the before-hook compares what comes back with the session's
 * copy. The same after-hook adds a script that notices when the server has stopped, and sets the
 * security headers.
 */
#include "app/access/page_safety.hpp"

#include "app/access/session_keys.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "web/injection.hpp"

namespace halvorn::app {

namespace {

// Compared with the endpoint name of the request, not with its address.
constexpr const char* kCsrfExemptEndpoints[] = {"healthz"};

// The field and header names in this script must match kCsrfFieldName and kCsrfHeaderName, or the
// check refuses what it sends. Forms already in the page are handled at once and later ones
// through the MutationObserver; a form without a method counts as GET and is left alone. The fetch
// wrapper adds the header only for the page's own origin, so the token does not go to other sites.
// Code that uses XMLHttpRequest has to set the header itself.
constexpr const char* kCsrfHelperScript = R"JS(<script id="halvorn-csrf-helper">
(function () {
  if (window.__halvornCsrfHelper) { return; }
  window.__halvornCsrfHelper = true;
  var meta = document.querySelector('meta[name="halvorn-csrf-token"]');
  var token = meta ? meta.getAttribute('content') : '';
  if (!token) { return; }
  function protectForm(form) {
    var method = (form.getAttribute('method') || 'get').toLowerCase();
    if (method !== 'post') { return; }
    if (form.querySelector('input[name="csrf_token"]')) { return; }
    var input = document.createElement('input');
    input.type = 'hidden';
    input.name = 'csrf_token';
    input.value = token;
    form.appendChild(input);
  }
  function protectTree(node) {
    if (!node || node.nodeType !== 1) { return; }
    if (node.tagName === 'FORM') { protectForm(node); }
    if (node.querySelectorAll) {
      var forms = node.querySelectorAll('form');
      for (var i = 0; i < forms.length; i++) { protectForm(forms[i]); }
    }
  }
  protectTree(document.documentElement);
  if (window.MutationObserver) {
    new MutationObserver(function (mutations) {
      mutations.forEach(function (mutation) {
        for (var i = 0; i < mutation.addedNodes.length; i++) { protectTree(mutation.addedNodes[i]); }
      });
    }).observe(document.documentElement, { childList: true, subtree: true });
  }
  if (window.fetch) {
    var pageFetch = window.fetch.bind(window);
    window.fetch = function (input, options) {
      try {
        var isRequest = typeof Request !== 'undefined' && input instanceof Request;
        var method = (options && options.method) || (isRequest ? input.method : '') || 'GET';
        method = String(method).toUpperCase();
        var target = new URL(isRequest ? input.url : String(input), window.location.href);
        if (['POST', 'PUT', 'PATCH', 'DELETE'].indexOf(method) !== -1 && target.origin === window.location.origin) {
          var headers = new Headers((options && options.headers) || (isRequest ? input.headers : undefined));
          headers.set('X-CSRF-Token', token);
          options = Object.assign({}, options || {}, { headers: headers });
        }
      } catch (error) {
        // A request the helper cannot read goes out unchanged.
      }
      return pageFetch(input, options);
    };
  }
})();
</script>)JS";

// Polls after 1.2 seconds and then at every 2-second tick; a good answer resets the count and two
// failures in a row show the final screen. If the server stops just after the tick at 4 seconds,
// the ticks at 6 and 8 fail and the screen appears. A browser may refuse window.close(), so the
// page is overwritten 150 ms later. The health answer must keep the exact service and status texts
// tested here, or a running server would look stopped.
constexpr const char* kShutdownWatcherScript = R"JS(<script id="halvorn-shutdown-watcher">
(function () {
  if (window.__halvornShutdownWatcher) { return; }
  window.__halvornShutdownWatcher = true;
  var failures = 0;
  var handled = false;
  var timer = null;
  function showShutDown() {
    if (handled) { return; }
    handled = true;
    if (timer) { clearInterval(timer); }
    try { window.close(); } catch (error) {}
    setTimeout(function () {
      try {
        document.open();
        document.write('<!doctype html><html lang="en"><head><meta charset="utf-8">' +
          '<title>Halvorn Guide \u2014 Shut Down</title><style>' +
          'body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;' +
          'background:#0f141b;color:#dfe6ee;font:16px/1.55 system-ui,-apple-system,"Segoe UI",sans-serif}' +
          '.card{max-width:30rem;margin:1.5rem;padding:2rem 2.25rem;background:#161d27;border:1px solid #263242;' +
          'border-radius:14px;text-align:center;box-shadow:0 18px 50px rgba(0,0,0,.35)}' +
          '.mark{font-size:2.4rem;color:#5fc28d;line-height:1}h1{font-size:1.4rem;font-weight:600;margin:.7rem 0}' +
          'p{color:#aeb9c6;margin:0}</style></head><body><main class="card" id="halvorn-shutdown-screen">' +
          '<div class="mark">\u2713</div><h1>Halvorn Guide has shut down</h1>' +
          '<p>The server is no longer running. You may close this tab.</p></main></body></html>');
        document.close();
      } catch (error) {}
    }, 150);
  }
  function check() {
    if (handled) { return; }
    var controller = window.AbortController ? new AbortController() : null;
    var abortTimer = setTimeout(function () { if (controller) { controller.abort(); } }, 1200);
    fetch('/healthz?watch=1&t=' + Date.now(), {
      method: 'GET', cache: 'no-store', credentials: 'same-origin', signal: controller ? controller.signal : undefined
    }).then(function (response) {
      if (!response.ok) { throw new Error('status ' + response.status); }
      return response.json();
    }).then(function (body) {
      clearTimeout(abortTimer);
      if (body && body.service === 'Halvorn Guide' && body.status === 'ok') {
        failures = 0;
      } else {
        failed();
      }
    }).catch(function () {
      clearTimeout(abortTimer);
      failed();
    });
  }
  function failed() {
    failures += 1;
    if (failures >= 2) { showShutDown(); }
  }
  setTimeout(check, 1200);
  timer = setInterval(check, 2000);
})();
</script>)JS";

// Other methods pass unchecked, so a GET handler must not change any state.
bool is_checked_method(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void set_security_headers(web::Response& response) {
    static const std::pair<const char*, const char*> kHeaders[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    };
    // A header that a handler has already set wins; these values only fill the gaps.
    for (const auto& [name, value] : kHeaders) {
        if (!response.headers.contains(name)) response.headers.set(name, value);
    }
}

}  // namespace

// The meta tag has to come before the script, which reads it as soon as it runs. The token is
// escaped because it lands inside an attribute.
std::string csrf_helper_snippet(std::string_view token) {
    return "<meta name=\"halvorn-csrf-token\" content=\"" + util::html_escape(token) + "\">\n" +
           kCsrfHelperScript;
}

std::string shutdown_watcher_snippet() { return kShutdownWatcherScript; }

// Returning nullopt means no objection; a returned response is the refusal, with status 400 in
// both of its forms.
std::optional<web::Response> enforce_csrf_protection(web::Request& request) {
    if (!is_checked_method(request.method)) return std::nullopt;
    for (const char* exempt : kCsrfExemptEndpoints) {
        if (request.endpoint == exempt) return std::nullopt;
    }
    // The form field comes first and the header counts only when the field is empty, so a wrong
    // field is refused even beside a correct header.
    std::string supplied = request.form().value(kCsrfFieldName);
    if (supplied.empty()) supplied = request.header(kCsrfHeaderName);
    std::string expected = request.session.get_string(kCsrfSessionKey);
    // Both emptiness tests matter: without them a session that has no token would match a request
    // that sends none. The constant-time comparison does not reveal through its duration how much
    // of a guess was right.
    if (!expected.empty() && !supplied.empty() && util::constant_time_equals(expected, supplied))
        return std::nullopt;

    // Script callers get JSON they can parse, while an ordinary form post gets a readable page.
    if (request.is_json() || request.header("X-Requested-With") == "XMLHttpRequest") {
        return web::Response::json(
            {{"ok", false}, {"error", "Security token expired or invalid. Refresh the page and try again."}},
            400);
    }
    return web::Response::html(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Halvorn Guide — Request Expired</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f141b; color: #dfe6ee; font: 16px/1.55 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { max-width: 32rem; margin: 1.5rem; padding: 2rem 2.25rem; background: #161d27; border: 1px solid #263242;
          border-radius: 14px; text-align: center; box-shadow: 0 18px 50px rgba(0, 0, 0, 0.35); }
  h1 { margin: 0 0 0.75rem; font-size: 1.4rem; font-weight: 600; }
  p { margin: 0; color: #aeb9c6; }
</style>
</head>
<body>
<main class="card">
<h1>Request expired</h1>
<p>Refresh Halvorn Guide and try again. No changes were made.</p>
</main>
</body>
</html>
)",
                               400);
}

web::Response inject_shutdown_watcher(web::Request& request, web::Response response) {
    try {
        // Looking for both script ids keeps a page from receiving the snippet twice, so the ids
        // here must stay equal to those in the scripts. A fragment without a closing body tag is
        // left as it is. The token is requested only inside this branch, so other responses do not
        // create one in the session.
        if (web::qualifies_for_injection(response) &&
            util::ifind_last_ascii(response.body, "</body>") != std::string::npos &&
            response.body.find("id=\"halvorn-shutdown-watcher\"") == std::string::npos &&
            response.body.find("id=\"halvorn-csrf-helper\"") == std::string::npos) {
            std::string snippet =
                csrf_helper_snippet(csrf_token(request)) + "\n" + shutdown_watcher_snippet() + "\n";
            web::insert_before_body_end(response, snippet);
        }
    } catch (...) {
        // The page goes out without the helper; its forms are then refused by the check.
    }
    // Placed after the try block so that the headers are set even when the injection failed.
    set_security_headers(response);
    return response;
}

}  // namespace halvorn::app
