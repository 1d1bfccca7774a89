#pragma once
// Contributors to the dashboard context of every page. Each owning module adds its keys with one
// function registered at load time; the page renderer calls them in registration order.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_file.hpp"
#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

struct PageRequest {
    const AppModule& core;
    web::Request& request;
    std::string active_page;
    // Set when the context is made for a render of the page: a contributor may then leave out a large
    // key that nothing on this page reads (see PageContextRegistry::reads). Unset, every key is given.
    bool rendering = false;
};

// Adds keys to `context` (a JSON object). Runs on request threads; must not keep state between calls.
using PageContextContributor = std::function<void(const PageRequest& page, util::Json& context)>;

class PageContextRegistry {
  public:
    void add(std::string name, PageContextContributor contributor) {
        contributors_.emplace_back(std::move(name), std::move(contributor));
    }
    const std::vector<std::pair<std::string, PageContextContributor>>& contributors() const {
        return contributors_;
    }

    // A contributor reads another module's `key` on `page` (empty: on every page). Large keys, such as
    // the guide's channels and match records, are copied into a context only for pages whose
    // template or whose contributors read them, so every reader says so here when it is registered.
    void reads(std::string key, std::string page = {}) {
        readers_.emplace_back(std::move(key), std::move(page));
    }
    bool read_on(std::string_view key, std::string_view page) const {
        return std::any_of(readers_.begin(), readers_.end(), [&](const auto& reader) {
            return reader.first == key && (reader.second.empty() || reader.second == page);
        });
    }

  private:
    std::vector<std::pair<std::string, PageContextContributor>> contributors_;
    std::vector<std::pair<std::string, std::string>> readers_;
};

// Whether a context for `page` carries the large `key`: always outside a render; in one, when the
// page is among `template_pages` (those whose template reads the key) or a contributor reads it there.
inline bool page_needs_key(const PageRequest& page, const PageContextRegistry& registry, std::string_view key,
                           std::initializer_list<std::string_view> template_pages) {
    if (!page.rendering) return true;
    if (std::find(template_pages.begin(), template_pages.end(), page.active_page) != template_pages.end())
        return true;
    return registry.read_on(key, page.active_page);
}

}  // namespace halvorn::app
