#pragma once
// Pass-through file responses with Last-Modified, ETag, 304 and byte ranges.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace halvorn::web {

struct FileResponseOptions {
    std::string content_type;                  // guessed from the extension when empty
    std::optional<std::string> download_name;  // Content-Disposition: attachment
    std::optional<std::string> cache_control;
    // For one of several representations of a resource: the `Content-Encoding` of the bytes sent,
    // the `Vary` header of every answer (304 included), and a suffix inside the entity tag's quotes
    // that keeps it apart from the other representations' tags (e.g. "-gz").
    std::optional<std::string> content_encoding;
    std::optional<std::string> vary;
    std::string etag_suffix;
};

// Whether an If-None-Match list names `etag` (weak comparison, or "*").
bool etag_matches(std::string_view header, std::string_view etag);

// The file as a streamed response honouring If-None-Match, If-Modified-Since, Range and If-Range;
// nullopt when the path is not a readable regular file. The file is opened here, so a later atomic
// replacement of the path does not disturb the response.
std::optional<Response> send_file(const Request& request, const std::filesystem::path& path,
                                  const FileResponseOptions& options = {});

// The 304 that send_file would give, from one stat of the path and nothing else: for a GET or HEAD
// whose If-None-Match or If-Modified-Since the file still matches; nullopt otherwise. Never blocks
// longer than the stat (an I/O thread may call it).
std::optional<Response> not_modified_file(const Request& request, const std::filesystem::path& path,
                                          const FileResponseOptions& options = {});
// The same for a file the caller has opened already (one fstat).
std::optional<Response> not_modified_open_file(const Request& request, const OpenFile& file,
                                               const FileResponseOptions& options);

// The same for a file the caller has opened already (so that it could check what it opened);
// nullopt when it is not a regular file. `options.content_type` is sent as given.
std::optional<Response> send_open_file(const Request& request, std::shared_ptr<OpenFile> file,
                                       const FileResponseOptions& options);

// Whether an `Accept-Encoding` value accepts `coding`: named (or as "x-<coding>") with a q-value
// above 0, or covered by "*" with one when it is not named. A malformed q-value counts as 0.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

std::string guess_content_type(const std::filesystem::path& path);

// Serves `<root>/<relative>` when `relative` stays inside `root`; nullopt otherwise.
std::optional<Response> send_from_directory(const Request& request, const std::filesystem::path& root,
                                            std::string_view relative,
                                            const FileResponseOptions& options = {});

}  // namespace halvorn::web
