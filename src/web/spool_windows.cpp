/*
 * Keeps each spool file as one C runtime descriptor: append writes through it and counts the
 * bytes, and map borrows its Windows handle to build a read-only view of that length. Failures
 * come from two sources, errno for descriptor calls and GetLastError for Windows calls, so each
 * has its own throwing helper.
 */
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/file_io.hpp"
#include "web/spool.hpp"

namespace halvorn::web {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void throw_windows_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

MappedFile::~MappedFile() {
    if (size_ > 0) ::UnmapViewOfFile(address_);
}

std::unique_ptr<SpoolFile> SpoolFile::create(const std::filesystem::path& directory) {
    // Deleted when its last handle closes, so nothing is left behind, not even after a kill.
    const int descriptor = util::open_anonymous_file(directory);
    if (descriptor < 0) throw_errno("cannot create a spool file in " + util::path_to_utf8(directory));
    return std::unique_ptr<SpoolFile>(new SpoolFile(descriptor));
}

SpoolFile::~SpoolFile() { util::close_file(descriptor_); }

void SpoolFile::append(std::string_view bytes) {
    if (!util::write_all(descriptor_, bytes)) throw_errno("cannot write the spool file");
    // Reached only when the write succeeded, so a failed append leaves the count as it was.
    size_ += bytes.size();
}

std::shared_ptr<const MappedFile> SpoolFile::map() const {
    const auto length = static_cast<std::size_t>(size_);
    // Windows cannot map an empty file; the destructor skips this null view because its size is 0.
    if (length == 0) return std::make_shared<const MappedFile>(nullptr, 0);
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_));
    if (file == INVALID_HANDLE_VALUE) throw_errno("cannot map the spool file");
    // The view keeps the mapping alive by itself once the mapping's handle is closed.
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) throw_windows_error("cannot map the spool file");
    void* address = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
    // Saved before CloseHandle, which may overwrite the thread's last error, and put back before
    // throwing.
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    if (!address) {
        ::SetLastError(error);
        throw_windows_error("cannot map the spool file");
    }
    return std::make_shared<const MappedFile>(address, length);
}

}  // namespace halvorn::web
