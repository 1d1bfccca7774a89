#pragma once
// The compressed copy of the hosted guide, `generated-guide.xml.gz`, written beside it after every
// build. It carries the guide's modification time, and its gzip trailer the guide's size, so a reader
// can tell whether it was written from the guide that is there now; a copy of an older guide is
// never served.

#include <filesystem>
#include <memory>

#include "web/http.hpp"

namespace halvorn::app {

class AppModule;

inline constexpr const char* kGeneratedGuideGz = "generated-guide.xml.gz";

// Compresses `guide` as a stream into `compressed` (a companion of its own, synced, then renamed
// over it). Returns false, installing nothing, when the guide was replaced while it was read. Writers
// of one process are serialised. Throws std::system_error or util::GzipError on failure; the previous
// compressed file then stays as it was.
bool write_guide_gzip(const std::filesystem::path& guide, const std::filesystem::path& compressed);

// The same for the hosted guide; a failure is logged to errors.log and never thrown, since the plain
// guide is already in place.
void write_hosted_guide_gzip(const AppModule& core) noexcept;

// The open compressed file when it was written from the guide as it is now; nullptr otherwise
// (missing, older, or from another guide).
std::shared_ptr<web::OpenFile> open_current_guide_gzip(const std::filesystem::path& guide,
                                                       const std::filesystem::path& compressed);

// The hosted guide's current compressed file, written now when it is missing or older than the guide
// (after a filtered download or a restored guide replaced it). A failure to write it is logged once
// per guide and given as nullptr; requests for the same guide then do not try again.
std::shared_ptr<web::OpenFile> current_hosted_guide_gzip(const AppModule& core);

}  // namespace halvorn::app
