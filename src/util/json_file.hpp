#pragma once
// JSON settings files: read laid over defaults (never fails), written atomically.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace halvorn::util {

using Json = nlohmann::ordered_json;

// A copy of `defaults` with every top-level key of the file's JSON object laid over it (the file's
// value wins; keys absent from `defaults` are kept). A missing or unreadable file, text that is not
// JSON, or a top level that is not an object all give a plain copy of `defaults`, silently.
Json load_json(const std::filesystem::path& path, const Json& defaults);

// Reads any JSON value; nullopt-like: gives `fallback` when the file is missing or malformed.
Json load_json_value(const std::filesystem::path& path, const Json& fallback);

// The stored text form: 2-space indentation, non-ASCII written as \u escapes, keys in map order.
std::string to_stored_json_text(const Json& value);

// Writes `value` through `<name>.tmp`, fsync, rename and directory fsync. Throws on failure; the
// previous file is left intact.
void save_json(const std::filesystem::path& path, const Json& value);

// Same, but the file ends with exactly `permissions` and its companion is owner-only from creation
// (for files holding secrets).
void save_json_with_permissions(const std::filesystem::path& path, const Json& value,
                                std::filesystem::perms permissions);

}  // namespace halvorn::util
