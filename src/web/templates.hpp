#pragma once
// Mustache templates from a directory, compiled once and rendered from JSON view data.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvorn::web {

// How much of a top-level view value a render reads.
enum class KeyUse {
    kTest,  // only printed as text or tested for truth (`{{x}}`, `{{^x}}`)
    kFull,  // walked into: a section over it or a dotted name through it
};

// The top-level view keys a render reads, or every key when `all` is set (a template this
// analysis cannot follow, such as one that changes its delimiters).
struct TemplateKeys {
    bool all = false;
    std::map<std::string, KeyUse, std::less<>> keys;
};

// JSON to place inside a <script> element of a page: `<`, `>` and `&` occur only inside strings
// there, and written as escapes they can never close the element or open a comment. Invalid UTF-8
// becomes U+FFFD.
std::string script_json(const nlohmann::ordered_json& value);

class TemplateRenderer {
  public:
    explicit TemplateRenderer(std::filesystem::path directory);
    ~TemplateRenderer();
    // Renders `name` (a file in the directory) with the JSON view; `{{> other.html}}` loads partials
    // from the same directory. Throws std::runtime_error for a missing template or a syntax error.
    // Only the view keys the template and the partials it reaches read are converted for the render.
    std::string render(std::string_view name, const nlohmann::ordered_json& view) const;
    // Renders template text directly (no partials from disk needed).
    static std::string render_text(std::string_view text, const nlohmann::ordered_json& view);
    // The view keys a render of `name` with `view` reads: the names of the template and of every
    // partial it reaches, leaving out top-level sections whose value in `view` is false.
    TemplateKeys used_keys(std::string_view name, const nlohmann::ordered_json& view) const;
    const std::filesystem::path& directory() const { return directory_; }

  private:
    struct Cache;
    std::filesystem::path directory_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace halvorn::web
