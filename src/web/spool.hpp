#pragma once
// Temporary files that hold large request bodies on disk instead of in memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace halvorn::web {

// A read-only mapping of a whole file; the bytes stay valid while the mapping lives.
class MappedFile {
  public:
    MappedFile(const void* address, std::size_t size) : address_(address), size_(size) {}
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    std::string_view view() const { return {static_cast<const char*>(address_), size_}; }

  private:
    const void* address_;
    std::size_t size_;
};

// A temporary file without a name (O_TMPFILE, or a name removed at once where the file system has
// no O_TMPFILE; on Windows a file deleted when its last handle closes), so it disappears with its last
// descriptor or mapping and nothing is ever left behind, not even after a kill.
class SpoolFile {
  public:
    // Throws std::system_error when the file cannot be created.
    static std::unique_ptr<SpoolFile> create(const std::filesystem::path& directory);
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();

    // Throws std::system_error (a full disk).
    void append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    int descriptor() const { return descriptor_; }
    // Maps what was written so far. Throws std::system_error.
    std::shared_ptr<const MappedFile> map() const;

  private:
    explicit SpoolFile(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
    std::uint64_t size_ = 0;
};

}  // namespace halvorn::web
