#include "web/templates.hpp"

#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "util/fs.hpp"

namespace halvorn::web {

namespace mustache = kainjow::mustache;

namespace {

// JSON view data to mustache data. Null and empty text are false, so `{{#x}}` skips them and
// `{{x}}` prints nothing; numbers print in their JSON form.
mustache::data to_mustache(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            mustache::data object{mustache::data::type::object};
            for (const auto& [key, item] : value.items()) object.set(key, to_mustache(item));
            return object;
        }
        case nlohmann::ordered_json::value_t::array: {
            mustache::data list{mustache::data::type::list};
            for (const auto& item : value) list.push_back(to_mustache(item));
            return list;
        }
        case nlohmann::ordered_json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return text.empty() ? mustache::data(false) : mustache::data(text);
        }
        case nlohmann::ordered_json::value_t::boolean:
            return mustache::data(value.get<bool>());
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded:
            return mustache::data(false);
        default:
            return mustache::data(value.dump());
    }
}

std::string render_compiled(std::string_view text, mustache::data& data) {
    mustache::mustache compiled{std::string(text)};
    if (!compiled.is_valid()) throw std::runtime_error("template error: " + compiled.error_message());
    std::string rendered = compiled.render(data);
    if (!compiled.is_valid()) throw std::runtime_error("template error: " + compiled.error_message());
    return rendered;
}

}  // namespace

struct TemplateRenderer::Cache {
    struct Entry {
        std::filesystem::file_time_type modified;
        std::string text;
    };
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
};

TemplateRenderer::TemplateRenderer(std::filesystem::path directory)
    : directory_(std::move(directory)), cache_(std::make_unique<Cache>()) {}

TemplateRenderer::~TemplateRenderer() = default;

std::string TemplateRenderer::render(std::string_view name, const nlohmann::ordered_json& view) const {
    // Template text is cached and re-read when the file changes, so edits show without a restart.
    auto load = [this](std::string_view template_name) -> std::string {
        if (template_name.find("..") != std::string_view::npos || template_name.starts_with('/')) {
            throw std::runtime_error("invalid template name");
        }
        auto path = directory_ / std::string(template_name);
        std::error_code error;
        auto modified = std::filesystem::last_write_time(path, error);
        if (error) throw std::runtime_error("template not found: " + std::string(template_name));
        std::lock_guard lock(cache_->mutex);
        auto found = cache_->entries.find(template_name);
        if (found != cache_->entries.end() && found->second.modified == modified) return found->second.text;
        std::string text = util::read_file(path);
        cache_->entries[std::string(template_name)] = {modified, text};
        return text;
    };
    std::string text = load(name);
    mustache::data data = to_mustache(view);
    // Partials resolve lazily by file name.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        if (!entry.is_regular_file()) continue;
        std::string partial_name = entry.path().filename().string();
        data.set(partial_name, mustache::partial([load, partial_name] { return load(partial_name); }));
    }
    return render_compiled(text, data);
}

std::string TemplateRenderer::render_text(std::string_view text, const nlohmann::ordered_json& view) {
    mustache::data data = to_mustache(view);
    return render_compiled(text, data);
}

}  // namespace halvorn::web
