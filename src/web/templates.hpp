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

class TemplateRenderer {
  public:
    explicit TemplateRenderer(std::filesystem::path directory);
    ~TemplateRenderer();
    // Renders `name` (a file in the directory) with the JSON view; `{{> other.html}}` loads partials
    // from the same directory. Throws std::runtime_error for a missing template or a syntax error.
    std::string render(std::string_view name, const nlohmann::ordered_json& view) const;
    // Renders template text directly (no partials from disk needed).
    static std::string render_text(std::string_view text, const nlohmann::ordered_json& view);
    const std::filesystem::path& directory() const { return directory_; }

  private:
    struct Cache;
    std::filesystem::path directory_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace halvorn::web
