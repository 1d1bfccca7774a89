/*
 * Serves the public pages that create the administrator, sign in and sign out, and the signed-in
 * form that changes the account. Credential checks, the writing of auth.json and the session
 * values are left to auth.cpp. Creating or changing the account saves first and marks the session
 * afterwards, because the mark includes a stamp computed from the stored record. The two handlers
 * that write the account share one mutex, and the login handler keeps one attempt table; the
 * registered lambdas own both. They hold the module by reference, so it must outlive its routes.
 */
#include "app/access/access_routes.hpp"

#include <memory>
#include <mutex>

#include "app/access/auth.hpp"
#include "app/access/login_attempts.hpp"
#include "app/core/app_module.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/actions.hpp"

namespace halvorn::app {

namespace {

bool environment_credentials_set(const AppModule& core) {
    // The credentials come back both set or both empty, so looking at the user name alone is
    // enough.
    return !environment_auth_credentials(core).first.empty();
}

web::Response render_access_page(const AppModule& core, std::string_view template_name,
                                 const util::Json& view) {
    return web::Response::html(core.templates().render(template_name, view));
}

web::Response first_run_page(const AppModule& core, const std::string& error) {
    return render_access_page(core, "first_run_account.html", {{"error", error}});
}

web::Response login_page(const AppModule& core, const web::Request& request, const std::string& error) {
    std::string action = "/login";
    // The login handler reads `next` from the query, not from the form, so the form's address has
    // to repeat the query or the target would be lost on POST.
    if (!request.raw_query.empty()) action += "?" + request.raw_query;
    return render_access_page(core, "login.html", {{"error", error}, {"action", action}});
}

web::Response first_run_account(const AppModule& core, std::mutex& account_lock, web::Request& request) {
    // The route is public, so this test is what stops a visitor from replacing an existing
    // administrator. It covers GET and POST alike.
    if (auth_is_configured(core) || environment_credentials_set(core))
        return web::Response::redirect("/login");
    if (request.method != "POST") return first_run_page(core, "");
    const auto& form = request.form();
    // The name is trimmed before it is measured, so "  ab " counts as 2 characters and is refused.
    // The password is taken exactly as typed, spaces included.
    std::string username = util::trim(form.value("username"));
    std::string password = form.value("password");
    std::string confirmation = form.value("confirm_password");
    if (util::utf8_length(username) < 3)
        return first_run_page(core, "Username must be at least 3 characters.");
    if (util::utf8_length(password) < 8)
        return first_run_page(core, "Password must be at least 8 characters.");
    if (password != confirmation) return first_run_page(core, "Passwords do not match.");
    std::lock_guard guard(account_lock);
    // Another submission may have created the account while this one was checked: it is then
    // answered as if the account had been there all along.
    if (auth_is_configured(core) || environment_credentials_set(core))
        return web::Response::redirect("/login");
    // The save must come before the mark: the session stamp is read back from the stored account,
    // and a session marked earlier would not match it at the next guarded request.
    save_auth_config(core, username, password);
    mark_session_signed_in(core, request);
    return web::Response::redirect("/setup");
}

}  // namespace

bool is_local_redirect_target(std::string_view next) {
    if (next.empty() || next.size() > kMaxNextLength || next.front() != '/') return false;
    // A browser reads "//host/x" as an address on another host, although it begins with a slash. A
    // lone "/" has no second character and passes.
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
    // Line breaks would end the Location header early (and start a header of the sender's choosing);
    // browsers drop tabs and line breaks inside an address and read "\" as "/", so "/\t/host" and
    // "/\\host" would lead to another host.
    for (const char c : next) {
        // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20
        // test; the cast keeps UTF-8 paths acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == ' ' || byte == '\\') return false;
    }
    return true;
}

void register_access_routes(AppModule& core) {
    auto& web = core.web();
    // Shared ownership keeps the table alive after this function returns, so failures counted in
    // one request are seen by the next.
    auto attempts = std::make_shared<LoginAttemptTable>();
    // Held across every check-and-write of auth.json, so two first-run submissions at once cannot
    // both create the administrator.
    auto account_lock = std::make_shared<std::mutex>();

    web.add_route(
        {"GET", "POST"}, "/first-run-account", "first_run_account",
        [&core, account_lock](web::Request& request) {
            return first_run_account(core, *account_lock, request);
        },
        web::Access::kPublic);

    web.add_route(
        {"GET", "POST"}, "/login", "login",
        [&core, attempts](web::Request& request) {
            if (request.method != "POST") return login_page(core, request, "");
            const auto& form = request.form();
            std::string username = form.value("username");
            std::string password = form.value("password");
            const std::string key = LoginAttemptTable::attempt_key(request.remote_address, username);
            // Asked before the password is looked at: during a block even the right password is
            // refused, and no password derivation is spent on it.
            long blocked = attempts->blocked_seconds(key, util::unix_seconds_now());
            if (blocked == 0 && credentials_match(core, username, password)) {
                attempts->clear(key);
                mark_session_signed_in(core, request);
                std::string next = request.query_value("next").value_or("");
                return web::Response::redirect(is_local_redirect_target(next) ? next : "/");
            }
            // A zero here means the credentials were wrong, since a match has already returned.
            // The failure is recorded and the block asked for again with the same time, so the
            // attempt that sets off a block is answered with the waiting time at once.
            if (blocked == 0) {
                double now = util::unix_seconds_now();
                attempts->record_failure(key, now);
                blocked = attempts->blocked_seconds(key, now);
            }
            if (blocked > 0) {
                // Rounds up to whole minutes: 60 seconds give 1 and 61 give 2, so the wait is not
                // understated.
                long minutes = std::max(1L, (blocked + 59) / 60);
                return login_page(core, request,
                                  "Too many sign-in attempts. Try again in about " + std::to_string(minutes) +
                                      " minute(s).");
            }
            return login_page(core, request, "Incorrect username or password.");
        },
        web::Access::kPublic);

    web.add_route(
        {"GET"}, "/logout", "logout",
        [](web::Request& request) {
            request.session.clear();
            return web::Response::redirect("/login");
        },
        web::Access::kPublic);

    web.add_route(
        {"POST"}, "/settings/account/save", "save_account_settings",
        [&core, account_lock](web::Request& request) {
            constexpr const char* kAccountSection = "/settings#account-security";
            return web::run_form_action(request, kAccountSection, [&] {
                // Taken before the identity is read, so the password is checked against the same
                // record that the save replaces. Each refusal below is thrown before anything is
                // written.
                std::lock_guard guard(*account_lock);
                const auto identity = current_auth_identity(core);
                const auto& form = request.form();
                std::string username = util::trim(form.value("username"));
                std::string current_password = form.value("current_password");
                std::string new_password = form.value("new_password");
                std::string confirmation = form.value("confirm_password");
                if (util::utf8_length(username) < 3)
                    throw UserError("Username must be at least 3 characters.");
                // The check uses the current name, not the submitted one, which may be a new name.
                // An empty name means no account is configured.
                if (identity.username.empty() ||
                    !credentials_match(core, identity.username, current_password)) {
                    throw UserError("Current password is incorrect.");
                }
                // A blank new password keeps the current one, and the confirmation is then
                // ignored. The record is still hashed again with a new salt, so even a mere change
                // of name ends the other sessions.
                std::string password_to_save = current_password;
                if (!new_password.empty()) {
                    if (util::utf8_length(new_password) < 8) {
                        throw UserError("New password must be at least 8 characters.");
                    }
                    if (new_password != confirmation) throw UserError("New passwords do not match.");
                    password_to_save = new_password;
                }
                core.backup_file(core.data_path(kAuthConfig));
                save_auth_config(core, username, password_to_save);
                // The save has changed the stamp; without a new mark this browser would be sent to
                // sign in again too.
                mark_session_signed_in(core, request);
                std::string message = "Administrator account updated.";
                // The identity was read before the save, so it still names the old source. From
                // now on the local record takes precedence over the environment.
                if (identity.source == "environment") {
                    message += " Authentication is now stored locally for this Halvorn Guide installation.";
                }
                return web::flash_and_redirect(request, "success", message, kAccountSection);
            });
        },
        web::Access::kSignedIn);
}

}  // namespace halvorn::app
