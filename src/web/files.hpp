#pragma once
// Pass-through file responses with Last-Modified, ETag, 304 and byte ranges.

#include <filesystem>
#include <optional>
#include <string>

#include "web/http.hpp"

namespace halvorn::web {

struct FileResponseOptions {
    std::string content_type;                  // guessed from the extension when empty
    std::optional<std::string> download_name;  // Content-Disposition: attachment
    std::optional<std::string> cache_control;
};

// The file as a streamed response honouring If-None-Match, If-Modified-Since, Range and If-Range;
// nullopt when the path is not a readable regular file. The file is opened here, so a later atomic
// replacement of the path does not disturb the response.
std::optional<Response> send_file(const Request& request, const std::filesystem::path& path,
                                  const FileResponseOptions& options = {});

std::string guess_content_type(const std::filesystem::path& path);

// Serves `<root>/<relative>` when `relative` stays inside `root`; nullopt otherwise.
std::optional<Response> send_from_directory(const Request& request, const std::filesystem::path& root,
                                            std::string_view relative,
                                            const FileResponseOptions& options = {});

}  // namespace halvorn::web
