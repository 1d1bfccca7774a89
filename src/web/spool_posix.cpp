/*
 * Keeps each spool file as one nameless descriptor: append writes at its current offset and counts
 * the bytes, and map uses that count as the length of a read-only view. A mapping stays valid
 * after its descriptor is closed, so a MappedFile may outlive its SpoolFile.
 */
#include "web/spool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace halvorn::web {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A named file removed at once, for file systems without O_TMPFILE.
int create_unlinked(const std::filesystem::path& directory) {
    std::string pattern = (directory / ".halvorn-spool-XXXXXX").string();
    int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) return -1;
    ::unlink(pattern.c_str());
    return descriptor;
}

}  // namespace

MappedFile::~MappedFile() {
    // An empty file has a null address and size 0; it was never mapped, so it must not reach
    // munmap.
    if (size_ > 0) ::munmap(const_cast<void*>(address_), size_);
}

std::unique_ptr<SpoolFile> SpoolFile::create(const std::filesystem::path& directory) {
    int descriptor = -1;
#ifdef O_TMPFILE
    descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (descriptor < 0) descriptor = create_unlinked(directory);
    if (descriptor < 0) throw_errno("cannot create a spool file in " + directory.string());
    return std::unique_ptr<SpoolFile>(new SpoolFile(descriptor));
}

SpoolFile::~SpoolFile() { ::close(descriptor_); }

void SpoolFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write the spool file");
        }
        // write may take fewer bytes than offered: of 10 bytes with 4 taken, 6 stay for the next
        // turn and size_ grows by 4.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

std::shared_ptr<const MappedFile> SpoolFile::map() const {
    const auto length = static_cast<std::size_t>(size_);
    // mmap refuses a length of zero.
    if (length == 0) return std::make_shared<const MappedFile>(nullptr, 0);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor_, 0);
    if (address == MAP_FAILED) throw_errno("cannot map the spool file");
    return std::make_shared<const MappedFile>(address, length);
}

}  // namespace halvorn::web
