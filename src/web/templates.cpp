#include "web/templates.hpp"

#include <kainjow/mustache.hpp>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/file_io.hpp"
#include "util/fs.hpp"

namespace halvorn::web {

namespace mustache = kainjow::mustache;
using Json = nlohmann::ordered_json;

namespace {

// JSON view data to mustache data. Null and empty text are false, so `{{#x}}` skips them and
// `{{x}}` prints nothing; numbers print in their JSON form.
mustache::data to_mustache(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            mustache::data object{mustache::data::type::object};
            for (const auto& [key, item] : value.items()) object.set(key, to_mustache(item));
            return object;
        }
        case Json::value_t::array: {
            mustache::data list{mustache::data::type::list};
            for (const auto& item : value) list.push_back(to_mustache(item));
            return list;
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return text.empty() ? mustache::data(false) : mustache::data(text);
        }
        case Json::value_t::boolean:
            return mustache::data(value.get<bool>());
        case Json::value_t::null:
        case Json::value_t::discarded:
            return mustache::data(false);
        default:
            return mustache::data(value.dump());
    }
}

// A value that is only printed or tested: mustache prints nothing for a list, an object or a
// boolean, so only text and truth matter and a large list or object stays unconverted.
mustache::data to_mustache_test(const Json& value) {
    if (value.is_array()) {
        return value.empty() ? mustache::data(mustache::data::type::list) : mustache::data(true);
    }
    if (value.is_object()) return mustache::data(true);
    return to_mustache(value);
}

// Truth as a render sees it (see to_mustache); a missing value is false.
bool is_false_value(const Json* value) {
    if (!value) return true;
    switch (value->type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return !value->get<bool>();
        case Json::value_t::string:
            return value->get_ref<const std::string&>().empty();
        case Json::value_t::array:
            return value->empty();
        default:
            return false;
    }
}

// The names one template file reads. Sections at the top level (outside any normal section, where
// names resolve against the view itself) keep their bodies apart, so a render can leave out a
// section whose value is false, with everything its body and its partials would read.
struct UsageSection;
struct Usage {
    bool opaque = false;
    std::map<std::string, KeyUse, std::less<>> names;
    std::vector<std::string> partials;
    std::vector<UsageSection> sections;  // top-level sections only
};
struct UsageSection {
    std::string name;
    Usage body;
};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

void note_name(Usage& usage, std::string_view name, KeyUse use) {
    if (name.empty() || name == ".") return;
    const auto dot = name.find('.');
    if (dot != std::string_view::npos) {
        name = name.substr(0, dot);
        use = KeyUse::kFull;
    }
    auto [found, inserted] = usage.names.try_emplace(std::string(name), use);
    if (!inserted && use == KeyUse::kFull) found->second = KeyUse::kFull;
}

struct Tag {
    char kind;  // '#', '^', '/', '>', '!', '=', or 'v' for a variable
    std::string_view name;
};

std::vector<Tag> scan_tags(std::string_view text) {
    std::vector<Tag> tags;
    std::size_t at = 0;
    while ((at = text.find("{{", at)) != std::string_view::npos) {
        const bool triple = text.compare(at, 3, "{{{") == 0;
        const std::string_view close = triple ? "}}}" : "}}";
        const std::size_t open_end = at + (triple ? 3 : 2);
        const std::size_t end = text.find(close, open_end);
        if (end == std::string_view::npos) {
            tags.push_back({'=', {}});  // unbalanced: the compiler reports it
            break;
        }
        std::string_view content = trim(text.substr(open_end, end - open_end));
        at = end + close.size();
        if (triple) {
            tags.push_back({'v', content});
            continue;
        }
        const char sigil = content.empty() ? 'v' : content.front();
        switch (sigil) {
            case '#':
            case '^':
            case '/':
            case '>':
            case '!':
            case '=':
                tags.push_back({sigil, trim(content.substr(1))});
                break;
            case '&':
                tags.push_back({'v', trim(content.substr(1))});
                break;
            default:
                tags.push_back({'v', content});
        }
    }
    return tags;
}

// Reads tags from `at` up to the close of the enclosing section (or the end) into `usage`.
// `top` means names here resolve against the view itself: normal sections are kept apart. The body
// of an inverted section stays on its level, since a false value pushed there hides no name.
bool parse_block(const std::vector<Tag>& tags, std::size_t& at, Usage& usage, bool top,
                 std::string_view closing) {
    while (at < tags.size()) {
        const Tag tag = tags[at++];
        switch (tag.kind) {
            case '!':
                break;
            case '=':
                return false;
            case 'v':
                note_name(usage, tag.name, KeyUse::kTest);
                break;
            case '>':
                usage.partials.emplace_back(tag.name);
                break;
            case '/':
                return tag.name == closing;
            case '^':
                note_name(usage, tag.name, KeyUse::kTest);
                if (!parse_block(tags, at, usage, top, tag.name)) return false;
                break;
            case '#':
                if (top) {
                    Usage body;
                    if (!parse_block(tags, at, body, false, tag.name)) return false;
                    usage.sections.push_back(UsageSection{std::string(tag.name), std::move(body)});
                } else {
                    note_name(usage, tag.name, KeyUse::kFull);
                    if (!parse_block(tags, at, usage, false, tag.name)) return false;
                }
                break;
        }
    }
    return closing.empty();
}

Usage analyse(std::string_view text) {
    const std::vector<Tag> tags = scan_tags(text);
    Usage usage;
    std::size_t at = 0;
    if (!parse_block(tags, at, usage, true, {})) usage = Usage{.opaque = true};
    return usage;
}

// The value a top-level name resolves to, or null when the render would find none.
const Json* resolve(const Json& view, std::string_view name) {
    const Json* value = &view;
    while (true) {
        const auto dot = name.find('.');
        const std::string_view part = name.substr(0, dot);
        if (!value->is_object()) return nullptr;
        const auto found = value->find(part);
        if (found == value->end()) return nullptr;
        value = &*found;
        if (dot == std::string_view::npos) return value;
        name.remove_prefix(dot + 1);
    }
}

// Partials nest at most this deep before the analysis gives up and converts the whole view.
constexpr int kMaxPartialDepth = 32;

}  // namespace

struct TemplateRenderer::Cache {
    struct Entry {
        std::filesystem::file_time_type modified;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const Usage> usage;
    };
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
};

namespace {

struct Loaded {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const Usage> usage;
};

struct RenderPlan {
    std::set<std::string, std::less<>> files;  // the directory's regular files: the partials
    TemplateKeys keys;
};

void merge_key(TemplateKeys& keys, const std::string& name, KeyUse use) {
    auto [found, inserted] = keys.keys.try_emplace(name, use);
    if (!inserted && use == KeyUse::kFull) found->second = KeyUse::kFull;
}

template <typename Load>
void collect(const Usage& usage, bool top, const Json& view, RenderPlan& plan, const Load& load, int depth) {
    if (plan.keys.all) return;
    if (usage.opaque || depth > kMaxPartialDepth) {
        plan.keys.all = true;
        return;
    }
    for (const auto& [name, use] : usage.names) merge_key(plan.keys, name, use);
    for (const auto& [name, body] : usage.sections) {
        // A section named like a partial finds the partial when the view has no such key.
        const bool partial_named = !view.contains(name) && plan.files.contains(name);
        if (top && !partial_named && is_false_value(resolve(view, name))) continue;
        Usage own;
        note_name(own, name, KeyUse::kFull);
        collect(own, false, view, plan, load, depth);
        collect(body, false, view, plan, load, depth);
    }
    for (const auto& partial : usage.partials) {
        if (!plan.files.contains(partial)) {
            // No such file: a text of that name in the view would be the partial, and what it reads
            // is not known here. Without one, nothing renders.
            if (view.contains(partial)) plan.keys.all = true;
            continue;
        }
        collect(*load(partial).usage, top, view, plan, load, depth + 1);
    }
}

}  // namespace

TemplateRenderer::TemplateRenderer(std::filesystem::path directory)
    : directory_(std::move(directory)), cache_(std::make_unique<Cache>()) {}

TemplateRenderer::~TemplateRenderer() = default;

namespace {

// Template text is cached and re-read when the file changes, so edits show without a restart.
// (A template on the cache type, which is private to the renderer.)
template <typename TemplateCache>
Loaded load_template(const std::filesystem::path& directory, TemplateCache& cache,
                     std::string_view template_name) {
    const std::filesystem::path name = util::path_from_utf8(template_name);
    // On Windows a drive or a backslash roots a path too, not only a leading slash.
    if (template_name.find("..") != std::string_view::npos || template_name.starts_with('/') ||
        name.has_root_path()) {
        throw std::runtime_error("invalid template name");
    }
    auto path = directory / name;
    std::error_code error;
    auto modified = std::filesystem::last_write_time(path, error);
    if (error) throw std::runtime_error("template not found: " + std::string(template_name));
    {
        std::lock_guard lock(cache.mutex);
        auto found = cache.entries.find(template_name);
        if (found != cache.entries.end() && found->second.modified == modified) {
            return {found->second.text, found->second.usage};
        }
    }
    auto text = std::make_shared<const std::string>(util::read_file(path));
    auto usage = std::make_shared<const Usage>(analyse(*text));
    std::lock_guard lock(cache.mutex);
    cache.entries[std::string(template_name)] = {modified, text, usage};
    return {std::move(text), std::move(usage)};
}

std::string render_compiled(std::string_view text, mustache::data& data) {
    mustache::mustache compiled{std::string(text)};
    if (!compiled.is_valid()) throw std::runtime_error("template error: " + compiled.error_message());
    std::string rendered = compiled.render(data);
    if (!compiled.is_valid()) throw std::runtime_error("template error: " + compiled.error_message());
    return rendered;
}

// The mustache data of the keys a render reads, in the view's order.
mustache::data view_data(const Json& view, const TemplateKeys& keys) {
    if (keys.all || !view.is_object()) return to_mustache(view);
    mustache::data object{mustache::data::type::object};
    for (const auto& [key, item] : view.items()) {
        const auto use = keys.keys.find(key);
        if (use == keys.keys.end()) continue;
        object.set(key, use->second == KeyUse::kFull ? to_mustache(item) : to_mustache_test(item));
    }
    return object;
}

}  // namespace

namespace {

template <typename Load>
RenderPlan plan_render(const std::filesystem::path& directory, const Usage& usage, const Json& view,
                       const Load& load) {
    RenderPlan plan;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file()) plan.files.insert(entry.path().filename().string());
    }
    if (!view.is_object()) {
        plan.keys.all = true;
        return plan;
    }
    collect(usage, true, view, plan, load, 0);
    return plan;
}

}  // namespace

TemplateKeys TemplateRenderer::used_keys(std::string_view name, const Json& view) const {
    auto load = [this](std::string_view template_name) {
        return load_template(directory_, *cache_, template_name);
    };
    return plan_render(directory_, *load(name).usage, view, load).keys;
}

std::string script_json(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string TemplateRenderer::render(std::string_view name, const Json& view) const {
    auto load = [this](std::string_view template_name) {
        return load_template(directory_, *cache_, template_name);
    };
    const Loaded main = load(name);
    RenderPlan plan = plan_render(directory_, *main.usage, view, load);
    mustache::data data = view_data(view, plan.keys);
    // Partials resolve lazily by file name.
    for (const auto& partial_name : plan.files) {
        data.set(partial_name, mustache::partial([load, partial_name] { return *load(partial_name).text; }));
    }
    return render_compiled(*main.text, data);
}

std::string TemplateRenderer::render_text(std::string_view text, const Json& view) {
    mustache::data data = to_mustache(view);
    return render_compiled(text, data);
}

}  // namespace halvorn::web
