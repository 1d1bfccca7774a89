#pragma once
// Gzip as a stream: decompression of any number of members (each checked against its CRC-32 and
// length) and compression into one member. Neither holds more than one piece in memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvorn::util {

// Corrupt, truncated or not gzip at all; the text is zlib's or ours, meant for logs.
struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using ByteSink = std::function<void(std::string_view)>;

// True when the bytes start with the gzip magic 0x1F 0x8B.
bool has_gzip_magic(std::string_view head);

class GzipDecoder {
  public:
    // `max_output_bytes` bounds the decompressed size (0: no bound); beyond it feed() throws
    // GzipSizeError.
    explicit GzipDecoder(std::uint64_t max_output_bytes = 0);
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decompresses the next piece of input; output goes to `sink` piece by piece.
    void feed(std::string_view compressed, const ByteSink& sink);
    // Throws when the input ended inside a member or held no member at all.
    void finish();
    std::uint64_t output_bytes() const { return output_bytes_; }

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::uint64_t max_output_bytes_;
    std::uint64_t output_bytes_ = 0;
    bool in_member_ = false;
    bool saw_member_ = false;
};

// Thrown when the decompressed bytes pass the decoder's bound.
struct GzipSizeError : GzipError {
    using GzipError::GzipError;
};

class GzipEncoder {
  public:
    explicit GzipEncoder(int level = 6);
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    void write(std::string_view data, const ByteSink& sink);
    // Ends the member (trailer with CRC-32 and length); call once.
    void finish(const ByteSink& sink);

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// Whole-buffer forms, for small payloads and tests.
std::string gunzip(std::string_view compressed, std::uint64_t max_output_bytes = 0);
std::string gzip(std::string_view data, int level = 6);

// Decompresses one file into another piece by piece (the output is written as given, not atomically;
// callers write to a companion and rename). Returns the decompressed size.
std::uint64_t gunzip_file(const std::filesystem::path& input, const std::filesystem::path& output,
                          std::uint64_t max_output_bytes = 0);

}  // namespace halvorn::util
