/*
 * Stores uploaded channel logos as files named after their playlist row, and serves or deletes
 * them later. Upload and removal both lock the playlist, load and sort it, take the route's index
 * as a position in that order, and save the whole list after changing one row's logo field. The
 * URL in that field is what ties a row to its file: hosted_logo_url builds it on upload and
 * hosted_logo_filename takes the name back out on removal. That name, and the one in a GET
 * request, stay unchecked until remove_hosted_logo and resolve_served_logo test them against the
 * logo directory.
 */
#include "app/channels/logos.hpp"

#include <algorithm>
#include <charconv>

#include "app/core/app_module.hpp"
#include "app/core/serve.hpp"
#include "app/model/uploads.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "web/actions.hpp"
#include "web/files.hpp"

namespace halvorn::app {
namespace fs = std::filesystem;

namespace {

// None of the signature's eight bytes is NUL, so the view made from the literal covers all of it.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegSignature = "\xff\xd8\xff";
constexpr std::string_view kLogoNotFound = "Logo not found.";

// Plain range comparisons keep this independent of the locale, and bytes of 0x80 and above fail
// whether char is signed or not.
bool is_safe_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// `path` lies strictly inside `root`; both are absolute and normalised.
bool lies_inside(const fs::path& path, const fs::path& root) {
    // The comparison is textual and by whole components: against /d/logos, the path /d/logos/a.png
    // gives "a.png", the directory itself gives ".", and /d/logos2 gives "../logos2", which is
    // refused.
    fs::path relative = path.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// A position in the sorted rows; a number too long to be an index is beyond every row. Anything but
// digits is no address of this route.
std::size_t row_index(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw web::AbortWithStatus{404};
    }
    std::size_t index = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    // The largest value fails the callers' bounds check, so an overlong number gets their "Channel
    // not found." message instead of a 404.
    if (error != std::errc() || end != text.data() + text.size()) return static_cast<std::size_t>(-1);
    return index;
}

// A route index means a position in this order, so both handlers must look rows up through here.
// They also save the vector as it is, which writes the list back sorted.
std::vector<PlaylistChannel> sorted_rows(const AppModule& core) {
    auto rows = core.load_current();
    sort_channels(rows);
    return rows;
}

std::string display_name(const PlaylistChannel& row) { return row.name.empty() ? "channel" : row.name; }

// The settings with `bind_port` replaced by the port this server really listens on: a port set in
// HALVORN_GUIDE_PORT (a development run always has one) wins over the stored setting, and a logo
// address must point at the running server.
util::Json listening_config(const AppModule& core) {
    util::Json config = core.load_app_config();
    try {
        config["bind_port"] = resolve_listen_address(core.environment(), config).port;
    } catch (const StartupError&) {
        // An invalid override never let the server start; keep the stored port.
    }
    return config;
}

web::Response upload_logo(AppModule& core, web::Request& request) {
    const auto& web = core.web();
    // Taken before the rows are read and held until the function returns, so that no other holder
    // of this lock can change the list between the read and the save.
    auto lock = core.lock_playlist();
    auto rows = sorted_rows(core);
    const std::size_t index = row_index(request.path_param("index"));
    if (index >= rows.size())
        return web::flash_and_redirect(request, "error", "Channel not found.", web.url_for("index"));

    const web::UploadedFile* file = request.form().file("logo_file");
    if (file == nullptr || file->filename.empty()) {
        return web::flash_and_redirect(request, "error", "Choose a logo image first.", web.url_for("index"));
    }
    // The extension comes from the client's file name and is only a claim until
    // validate_logo_bytes compares it with the content.
    const std::string extension = logo_file_extension(file->filename);
    if (!is_allowed_logo_extension(extension)) {
        return web::flash_and_redirect(request, "error", "Logo must be PNG, JPG, JPEG, WEBP, or GIF.",
                                       web.url_for("index"));
    }
    // A refused image is reported on the channel list, before anything is written.
    return web::run_form_action(request, web.url_for("channels_page"), [&] {
        // The view points into the uploaded file held by the request, so the bytes are not copied
        // before they are written.
        const std::string_view bytes = read_upload_limited(*file, kMaxLogoUploadBytes);
        validate_logo_bytes(bytes, extension);

        PlaylistChannel& row = rows[index];
        // The base comes from the row and only the extension from the upload: tvg_id "News 24"
        // with "x.PNG" gives "news-24.png".
        const std::string filename = safe_logo_filename(row, file->filename);
        const fs::path logo_dir = core.data_path(kLogoDir);
        fs::create_directories(logo_dir);
        // The file is written before the list is saved: if this throws, no saved row points at a
        // logo that was never stored.
        util::atomic_write_file(logo_dir / filename, bytes);
        row.logo = hosted_logo_url(listening_config(core), filename);
        core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
        return web::flash_and_redirect(request, "success", "Updated logo for " + display_name(row) + ".",
                                       web.url_for("channels_page") + "#" + channel_anchor(row));
    });
}

web::Response remove_logo(AppModule& core, web::Request& request) {
    const auto& web = core.web();
    auto lock = core.lock_playlist();
    auto rows = sorted_rows(core);
    const std::size_t index = row_index(request.path_param("index"));
    if (index >= rows.size())
        return web::flash_and_redirect(request, "error", "Channel not found.", web.url_for("index"));

    PlaylistChannel& row = rows[index];
    // A logo hosted elsewhere has no file here and only its field is cleared. The result of the
    // deletion is ignored, so a file that is already gone does not keep the row from being
    // cleared.
    if (auto filename = hosted_logo_filename(row.logo))
        remove_hosted_logo(core.data_path(kLogoDir), *filename);
    row.logo.clear();
    core.operation(kSaveChannels)(rows, BackupPolicy::kBackUpFirst);
    return web::flash_and_redirect(request, "success", "Removed logo for " + display_name(row) + ".",
                                   web.url_for("channels_page") + "#" + channel_anchor(row));
}

web::Response serve_logo(const AppModule& core, web::Request& request) {
    if (auto path = resolve_served_logo(core.data_path(kLogoDir), request.path_param("filename"))) {
        web::FileResponseOptions options;
        // A new upload for the same channel reuses the name, so players must revalidate.
        options.cache_control = "no-cache";
        if (auto response = web::send_file(request, *path, options)) return std::move(*response);
    }
    return web::Response::html(std::string(kLogoNotFound), 404);
}

}  // namespace

std::string logo_file_extension(std::string_view file_name) {
    // Both separators count, since a client's name may carry a Windows path: "C:\pics\Logo.PNG" is
    // cut to "Logo.PNG" and gives ".png".
    if (auto separator = file_name.find_last_of("/\\"); separator != std::string_view::npos) {
        file_name.remove_prefix(separator + 1);
    }
    // ".png" alone is a hidden file without an extension, not an extension without a name.
    const std::size_t first_non_dot = file_name.find_first_not_of('.');
    if (first_non_dot == std::string_view::npos) return "";
    const std::size_t dot = file_name.rfind('.');
    // A last dot before the first other character is a leading one: in ".png" the dot is at 0 and
    // that character at 1. In "..a.png" they are at 3 and 2, so ".png" is returned.
    if (dot == std::string_view::npos || dot < first_non_dot) return "";
    return util::to_lower_ascii(file_name.substr(dot));
}

bool is_allowed_logo_extension(std::string_view extension) {
    // The match is exact, so the extension must come with its dot and in lower case, as
    // logo_file_extension returns it.
    return std::find(kAllowedLogoExtensions.begin(), kAllowedLogoExtensions.end(), extension) !=
           kAllowedLogoExtensions.end();
}

void validate_logo_bytes(std::string_view raw, std::string_view extension) {
    if (raw.empty()) throw UserError("Logo file is empty.");
    if (raw.size() > kMaxLogoUploadBytes) throw UserError("Logo file is too large.");
    // Stays false for an extension without a branch below, so a format added to the allowed list
    // is refused until its signature is added here.
    bool matches = false;
    if (extension == ".png") {
        matches = raw.starts_with(kPngSignature);
    } else if (extension == ".jpg" || extension == ".jpeg") {
        matches = raw.starts_with(kJpegSignature);
    } else if (extension == ".gif") {
        matches = raw.starts_with("GIF87a") || raw.starts_with("GIF89a");
    } else if (extension == ".webp") {
        // The four bytes between the two tags hold the RIFF size, which is not compared. The
        // length test must come first, because substr throws when its start lies beyond the end.
        matches = raw.size() >= 12 && raw.substr(0, 4) == "RIFF" && raw.substr(8, 4) == "WEBP";
    }
    if (!matches) throw UserError("The uploaded file does not match its image extension.");
}

std::string safe_logo_filename(const PlaylistChannel& row, std::string_view uploaded_name) {
    std::string extension = logo_file_extension(uploaded_name);
    if (!is_allowed_logo_extension(extension)) extension = ".png";

    // The first field that is not empty wins, even if nothing of it survives the cleaning below;
    // the later fields are not tried then.
    const std::string_view source = !row.tvg_id.empty()    ? std::string_view(row.tvg_id)
                                    : !row.name.empty()    ? std::string_view(row.name)
                                    : !row.channel.empty() ? std::string_view(row.channel)
                                                           : std::string_view("channel");
    // Every byte of a multi-byte character falls outside the kept set, so a run of bytes is a run of
    // characters.
    std::string base;
    // One run of replaced bytes gives one dash: "News & 24" becomes "News-24". A dash in the
    // source is kept and ends the run, so "a - b" becomes "a---b".
    bool in_replaced_run = false;
    for (char c : source) {
        if (is_safe_name_char(c)) {
            base += c;
            in_replaced_run = false;
        } else if (!in_replaced_run) {
            base += '-';
            in_replaced_run = true;
        }
    }
    // Stripping dots from both ends is what keeps "..", "." and hidden names out.
    const std::size_t first = base.find_first_not_of("-_.");
    if (first == std::string::npos) return "channel" + extension;
    const std::size_t last = base.find_last_not_of("-_.");
    // "..Sport 1!" has become "..Sport-1-" by now and ends up as "sport-1" plus the extension.
    return util::to_lower_ascii(base.substr(first, last - first + 1)) + extension;
}

std::string hosted_logo_url(const util::Json& app_config, std::string_view filename) {
    std::string base;
    if (auto found = app_config.find("public_base_url"); found != app_config.end() && found->is_string()) {
        base = util::trim(found->get<std::string>());
        while (!base.empty() && base.back() == '/') base.pop_back();
    }
    if (base.empty()) {
        // The same number as the default in the settings code. Normalised settings hold an integer
        // bind_port, so this serves only a config that lacks one.
        long long port = 8790;
        if (auto found = app_config.find("bind_port");
            found != app_config.end() && found->is_number_integer()) {
            port = found->get<long long>();
        }
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    // The name is inserted without percent-encoding; names from safe_logo_filename hold only
    // lower-case letters, digits, dots, underscores and dashes, which need none.
    return base + "/logos/" + std::string(filename);
}

std::optional<std::string> hosted_logo_filename(std::string_view logo_url) {
    // A URL under public_base_url always has "/logos/" in it too, so this one test covers both
    // the current address and logos stored under an earlier address or host.
    if (logo_url.find("/logos/") == std::string_view::npos) return std::nullopt;
    // The test above guarantees a slash, so rfind finds one. A URL that ends in "/logos/" gives an
    // empty name, which remove_hosted_logo refuses.
    return std::string(logo_url.substr(logo_url.rfind('/') + 1));
}

bool remove_hosted_logo(const fs::path& logo_dir, std::string_view name) {
    // The explicit length 3 makes the NUL one of the searched characters; without it the view
    // would end before the NUL.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return false;
    }
    const fs::path target = logo_dir / std::string(name);
    std::error_code error;
    // symlink_status looks at the entry itself, so a link to a regular file does not pass as one.
    // A missing entry or a failed inspection also ends here with false.
    if (!fs::is_regular_file(fs::symlink_status(target, error))) return false;
    return fs::remove(target, error);
}

std::optional<fs::path> resolve_served_logo(const fs::path& logo_dir, std::string_view requested) {
    // Forward slashes are allowed here, unlike in remove_hosted_logo, so a name may lead into a
    // subdirectory.
    if (requested.empty() || requested.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path relative{std::string(requested)};
    // Joining with an absolute path would discard the root and yield that path alone.
    if (relative.has_root_path()) return std::nullopt;
    std::error_code error;
    // Resolving links in the directory's own path gives both checks below the same real root to
    // compare with. It fails when the directory does not exist yet, and then there is nothing to
    // serve.
    const fs::path root = fs::canonical(logo_dir, error);
    if (error) return std::nullopt;
    // Normalising folds the ".." parts before the check: "a/../../x" under /d/logos becomes /d/x
    // and is refused.
    const fs::path joined = (root / relative).lexically_normal();
    if (!lies_inside(joined, root)) return std::nullopt;
    // Symbolic links inside the directory must not lead out of it either.
    const fs::path real = fs::canonical(joined, error);
    if (error || !lies_inside(real, root) || !fs::is_regular_file(real, error)) return std::nullopt;
    return real;
}

void copy_legacy_logos(const AppModule& core) {
    try {
        const fs::path legacy_dir = core.app_dir() / "static" / "logos";
        const fs::path logo_dir = core.data_path(kLogoDir);
        if (!fs::is_directory(legacy_dir)) return;
        // equivalent reports an error when a path is missing, hence the exists test first. When
        // both names lead to one directory there is nothing to copy.
        if (fs::exists(logo_dir) && fs::equivalent(legacy_dir, logo_dir)) return;
        fs::create_directories(logo_dir);
        for (const auto& entry : fs::directory_iterator(legacy_dir)) {
            // is_regular_file follows links, so links need their own test to be skipped.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            const fs::path target = logo_dir / entry.path().filename();
            // Looks at the entry without following it, so even a dangling link counts as present
            // and is left alone. An interrupted copy can therefore be continued by a later call,
            // which adds only what is absent.
            if (fs::exists(fs::symlink_status(target))) continue;
            util::copy_file_keeping_metadata(entry.path(), target);
        }
    } catch (const std::exception&) {
        // The copy is a convenience for old installations; start-up goes on without it.
    }
}

// The handlers keep a reference to the module, so it must outlive the routes registered here.
void register_logo_routes(AppModule& core) {
    auto& web = core.web();
    web.add_route(
        {"POST"}, "/logo/<index>", "upload_logo",
        [&core](web::Request& request) { return upload_logo(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"POST"}, "/logo/<index>/remove", "remove_logo",
        [&core](web::Request& request) { return remove_logo(core, request); }, web::Access::kSignedIn);
    web.add_route(
        {"GET"}, "/logos/<path:filename>", "serve_logo",
        [&core](web::Request& request) { return serve_logo(core, request); }, web::Access::kPublic);
}

}  // namespace halvorn::app
