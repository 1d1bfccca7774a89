/*
 * Builds on the descriptor and path functions declared in the header: one function loops until a
 * whole buffer is written, the other turns a file: address into a path.
 */
#include "util/file_io.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include "util/crypto.hpp"

namespace halvorn::util {

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const long long put = write_some(fd, bytes.data(), bytes.size());
        if (put < 0) return false;
        // Zero bytes moved would repeat this loop forever, and errno is not set by such a result,
        // so it is reported as EIO.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

std::filesystem::path file_url_path(std::string_view url) {
    // The min keeps substr from throwing when the text is shorter than the prefix.
    std::string_view rest = url.substr(std::min(url.size(), std::string_view("file:").size()));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Cutting before decoding keeps an encoded %3F or %23 as part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // In "a%20b" the index i is 1, so 1 + 2 < 5 holds and the three characters become one
        // space.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int high = hex_digit_value(rest[i + 1]);
            const int low = hex_digit_value(rest[i + 2]);
            if (high >= 0 && low >= 0) {
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += rest[i];
    }
#ifdef _WIN32
    if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
        path[2] == ':') {
        path.erase(0, 1);
    }
#endif
    return path_from_utf8(path);
}

}  // namespace halvorn::util
