#pragma once
// Channel logos: uploads stored flat in the `logos` directory, served publicly at /logos/<name> so
// players can fetch them, and referenced by absolute URL from each row's `logo` field.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/playlist.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr std::array<std::string_view, 5> kAllowedLogoExtensions = {".gif", ".jpg", ".png", ".jpeg",
                                                                           ".webp"};

// The last extension of a file name, dot included and lower-cased ("Logo.PNG" -> ".png"); empty when
// there is none. Only the final path component counts, and leading dots do not start an extension.
std::string logo_file_extension(std::string_view file_name);
bool is_allowed_logo_extension(std::string_view extension);

// Throws halvorn::UserError with the administrator's message when the bytes are empty, too large, or
// do not begin with the signature of the image format the extension names.
void validate_logo_bytes(std::string_view raw, std::string_view extension);

// The stored name: a cleaned, lower-cased base from the row's tvg_id, name or channel, plus the
// uploaded extension (".png" when it is not an allowed one). Never holds a path separator or "..".
std::string safe_logo_filename(const PlaylistChannel& row, std::string_view uploaded_name);

// The absolute URL of a stored logo: under `public_base_url` when set, else the local address on
// `bind_port`. `app_config` is the normalised deployment settings.
std::string hosted_logo_url(const util::Json& app_config, std::string_view filename);

// The stored file a row's logo URL points at (its last path segment when the URL has a "/logos/"
// path), or nullopt when it is not a hosted logo. The name is not checked here.
std::optional<std::string> hosted_logo_filename(std::string_view logo_url);

// Deletes `name` from the logo directory only when it names a regular file directly inside it;
// anything else (empty, ".", "..", separators, symbolic links, directories) deletes nothing.
// Returns whether a file was deleted.
bool remove_hosted_logo(const std::filesystem::path& logo_dir, std::string_view name);

// The file to serve for GET /logos/<name>, or nullopt when the name leads outside the logo
// directory or names no regular file.
std::optional<std::filesystem::path> resolve_served_logo(const std::filesystem::path& logo_dir,
                                                         std::string_view requested);

// Copies logos that older installations kept in `static/logos` of the application directory into
// the data directory's logo directory, keeping files already there. Never throws.
void copy_legacy_logos(const AppModule& core);

// POST /logo/<index>, POST /logo/<index>/remove and the public GET /logos/<filename>.
void register_logo_routes(AppModule& core);

}  // namespace halvorn::app
