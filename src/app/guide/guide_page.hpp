#pragma once

namespace halvorn::app {

class AppModule;

// The guide page's context: the matching file's guide channels, every row's match record and the
// four counts, computed once per page view from one parse of the file.
void register_guide_page_context(AppModule& core);

}  // namespace halvorn::app
