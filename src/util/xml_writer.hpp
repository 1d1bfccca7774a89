#pragma once
// The escaping XML writer of the guide files: buffered output to a file descriptor (or to memory)
// that is always well-formed, whatever a lenient parser let through.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::util {

// Bytes buffered before a write to the file.
inline constexpr std::size_t kXmlOutputBufferBytes = std::size_t{1} << 20;

// Buffered writer of XML to a file descriptor, or to memory. Text and attribute values are escaped,
// and whatever a lenient parser let through that XML does not allow (control characters, malformed
// UTF-8) is dropped or replaced by U+FFFD, so the output is always well-formed.
class XmlFileWriter {
  public:
    // Collects the output in memory (see take()).
    XmlFileWriter() = default;
    // Writes to the file; every piece written is also handed to `on_write`, when there is one.
    XmlFileWriter(int descriptor, const std::filesystem::path& path,
                  std::function<void(std::string_view)> on_write = {})
        : descriptor_(descriptor), path_(&path), on_write_(std::move(on_write)) {
        buffer_.reserve(kXmlOutputBufferBytes + 4096);
    }

    void raw(std::string_view bytes) {
        buffer_ += bytes;
        flush_when_full();
    }
    void text(std::string_view text) { escaped(text, false); }
    void attribute_value(std::string_view value) { escaped(value, true); }
    // Text and values that a strict reader passed, characters XML allows in UTF-8 only: escaped the
    // same, without looking for anything to drop or replace.
    void checked_text(std::string_view text) { escaped_checked(text, false); }
    void checked_attribute_value(std::string_view value) { escaped_checked(value, true); }
    // Room for `bytes` more without growing the buffer.
    void reserve(std::size_t bytes) { buffer_.reserve(buffer_.size() + bytes); }
    void indent(int level) {
        buffer_ += '\n';
        buffer_.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    // Writes everything buffered to the file.
    void flush();
    // The output collected in memory.
    std::string take() { return std::exchange(buffer_, std::string()); }

  private:
    void escaped(std::string_view text, bool attribute);
    void escaped_checked(std::string_view text, bool attribute);
    void flush_when_full() {
        if (descriptor_ >= 0 && buffer_.size() >= kXmlOutputBufferBytes) flush();
    }

    int descriptor_ = -1;
    const std::filesystem::path* path_ = nullptr;
    std::function<void(std::string_view)> on_write_;
    std::string buffer_;
};

}  // namespace halvorn::util
