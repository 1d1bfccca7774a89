#include "util/json_file.hpp"

#include <exception>
#include <optional>

#include "util/fs.hpp"

namespace halvorn::util {
namespace {

// The file's JSON value, or nullopt when it is missing, unreadable or not JSON.
std::optional<Json> read_json(const std::filesystem::path& path) {
    try {
        auto text = read_file_if_exists(path);
        if (!text) return std::nullopt;
        auto value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Json load_json(const std::filesystem::path& path, const Json& defaults) {
    Json result = defaults;
    auto stored = read_json(path);
    if (!stored || !stored->is_object()) return result;
    if (result.is_null()) result = Json::object();
    if (!result.is_object()) return result;
    // Keys already in the defaults keep their place; new ones follow in the file's order.
    for (auto& [key, value] : stored->items()) result[key] = std::move(value);
    return result;
}

Json load_json_value(const std::filesystem::path& path, const Json& fallback) {
    auto stored = read_json(path);
    return stored ? std::move(*stored) : fallback;
}

std::string to_stored_json_text(const Json& value) {
    // Text that is not valid UTF-8 (it can arrive from outside files) is stored with U+FFFD rather
    // than failing the save.
    return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

void save_json(const std::filesystem::path& path, const Json& value) {
    atomic_write_file(path, to_stored_json_text(value), ".tmp");
}

void save_json_with_permissions(const std::filesystem::path& path, const Json& value,
                                std::filesystem::perms permissions) {
    atomic_write_file_with_permissions(path, to_stored_json_text(value), permissions, ".tmp");
}

}  // namespace halvorn::util
