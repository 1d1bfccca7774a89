#pragma once
// Contributors to the dashboard context of every page. Each owning module adds its keys with one
// function registered at load time; the page renderer calls them in registration order.

#include <functional>
#include <string>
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

  private:
    std::vector<std::pair<std::string, PageContextContributor>> contributors_;
};

}  // namespace halvorn::app
