#include "app/pages/install.hpp"

#include "app/core/app_module.hpp"
#include "app/pages/pages.hpp"

namespace halvorn::app::pages {

void install(AppModule& core) { register_pages(core); }

}  // namespace halvorn::app::pages
