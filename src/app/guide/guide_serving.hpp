#pragma once
// The routes of the merged guide: the build button, the report of channels without listings, the
// filtered download and the public guide address Jellyfin is given; and the guide's page keys.

namespace halvorn::app {

class AppModule;

// /epg/build, /epg/missing.txt, /download-guide, /guide.xml and the page keys `guide_mtime` and
// `epg_source_status`.
void register_guide_serving_routes(AppModule& core);

}  // namespace halvorn::app
