/*
 * Answers failed web requests for the statuses 404, 413 and 500. Each handler picks between a
 * short JSON body with ok set to false and an HTML page from one shared builder, depending on the
 * request. The 500 handler also makes an error ID, writes a log record under it and gives the
 * client that ID instead of the details, so a reported ID leads back to the log.
 */
#include "app/core/error_pages.hpp"

#include "app/core/app_module.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace halvorn::app {

namespace {

// The trailing slash matters: /api/items matches, /api and /apiary do not.
bool is_api_request(const web::Request& request) { return request.path.starts_with("/api/"); }

// A small self-contained page in the product's dark look; these pages never use the templates, so
// they still render when the templates are the problem.
std::string error_page(std::string_view title, std::string_view heading, std::string_view paragraphs_html) {
    // All three arguments go into the markup unescaped, so callers must pass ready HTML; the
    // handlers below pass fixed text plus, for 500, a hexadecimal ID.
    std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
    page += title;
    page += R"(</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f141b; color: #dfe6ee; font: 16px/1.55 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { max-width: 34rem; margin: 1.5rem; padding: 2rem 2.25rem; background: #161d27; border: 1px solid #263242;
          border-radius: 14px; box-shadow: 0 18px 50px rgba(0, 0, 0, 0.35); text-align: center; }
  h1 { margin: 0 0 0.75rem; font-size: 1.45rem; font-weight: 600; color: #f3f6fa; }
  p { margin: 0 0 0.85rem; color: #aeb9c6; }
  strong { color: #f3f6fa; letter-spacing: 0.04em; }
  a { display: inline-block; margin-top: 0.6rem; padding: 0.55rem 1.1rem; border-radius: 8px; background: #2f6fb2;
      color: #fff; text-decoration: none; font-weight: 500; }
  a:hover { background: #3a80c8; }
</style>
</head>
<body>
<main class="card">
<h1>)";
    page += heading;
    page += "</h1>\n";
    page += paragraphs_html;
    page += "<a href=\"/\">Return to Halvorn Guide</a>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace

std::string new_error_id() { return util::hex_upper(util::random_bytes(6)); }

// The 500 handler keeps a reference to core, so core must outlive the handlers registered on its
// web object.
void register_error_handlers(AppModule& core) {
    auto& web = core.web();
    web.set_error_handler(404, [](web::Request& request, const web::ErrorInfo&) {
        if (is_api_request(request) || request.is_json()) {
            return web::Response::json({{"ok", false}, {"error", "Not found."}}, 404);
        }
        return web::Response::html(
            error_page("Halvorn Guide — Not Found", "Page not found",
                       "<p>The Halvorn Guide page you requested does not exist.</p>\n"),
            404);
    });
    web.set_error_handler(413, [](web::Request& request, const web::ErrorInfo&) {
        // The path is not consulted here, so a non-JSON upload to an /api/ address gets the HTML
        // page.
        if (request.is_json()) {
            return web::Response::json(
                {{"ok", false}, {"error", "The submitted file or request is too large."}}, 413);
        }
        return web::Response::html(
            error_page("Halvorn Guide — File Too Large", "File too large",
                       "<p>The submitted upload or request exceeds Halvorn Guide's allowed size.</p>\n"),
            413);
    });
    web.set_error_handler(500, [&core](web::Request& request, const web::ErrorInfo& info) {
        // One ID is made per failure and used in both log and reply; a second call would give a
        // different one and break the link between them.
        std::string error_id = new_error_id();
        // Method, path and endpoint only: query strings, bodies, cookies and credentials stay out.
        std::string record = "Halvorn Guide v" + core.app_version + "\n";
        record += "Request: " + request.method + " " + (request.path.empty() ? "/" : request.path) + "\n";
        record +=
            "Endpoint: " + (request.endpoint.empty() ? std::string("unknown") : request.endpoint) + "\n";
        // Trailing white space is cut so that the record gets exactly one line break before the
        // separator, and an empty description adds no blank line.
        std::string description = util::trim_right(web::describe_failure(info.failure));
        if (!description.empty()) record += description + "\n";
        record += std::string(72, '-') + "\n";
        // Logged before the reply format is chosen, so JSON and HTML replies alike have a record
        // behind their ID.
        core.write_error_log(error_id, record);

        if (is_api_request(request) || request.is_json()) {
            return web::Response::json({{"ok", false},
                                        {"error", "Halvorn Guide encountered an unexpected error."},
                                        {"error_id", error_id}},
                                       500);
        }
        return web::Response::html(
            error_page(
                "Halvorn Guide — Error", "Something went wrong",
                "<p>Halvorn Guide encountered an unexpected error. No technical details are shown here for "
                "security.</p>\n<p>Error ID: <strong>" +
                    error_id +
                    "</strong></p>\n<p>You can refresh the page and try again. If the problem continues, "
                    "include this Error ID when reporting the issue.</p>\n"),
            500);
    });
}

}  // namespace halvorn::app
