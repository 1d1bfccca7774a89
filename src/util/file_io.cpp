#include "util/file_io.hpp"

#include <cerrno>

namespace halvorn::util {

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const long long put = write_some(fd, bytes.data(), bytes.size());
        if (put < 0) return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace halvorn::util
