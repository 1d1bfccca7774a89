/*
 * Decompresses and compresses gzip data through zlib piece by piece, handing each piece of output
 * to a caller's sink. A decoder takes feed() calls and then finish(), which is what detects input
 * cut short; an encoder takes write() calls and then finish(), which emits the rest of the data
 * and the trailer. Each object owns one zlib stream whose state carries over between calls, so
 * pieces must arrive in order. The whole-buffer and file functions are thin loops over these two
 * classes.
 */
#include "util/gzip.hpp"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "util/file_io.hpp"

namespace halvorn::util {
namespace {

// Size of the output buffer given to zlib and of the read buffer in gunzip_file, hence the largest
// piece a sink receives.
constexpr std::size_t kPieceBytes = 64 * 1024;
// 15 window bits, +16 for the gzip wrapper (header, CRC-32 and length checked by zlib).
constexpr int kGzipWindowBits = 15 + 16;

// zlib fills in msg for only some failures, so the numeric code stands in when it is null.
std::string zlib_message(const z_stream& stream, int code) {
    if (stream.msg != nullptr) return stream.msg;
    return "zlib error " + std::to_string(code);
}

}  // namespace

// The casts matter where char is signed: 0x8B would read as a negative number and never match.
bool has_gzip_magic(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
           static_cast<unsigned char>(head[1]) == 0x8B;
}

// Ties inflateEnd to the object's lifetime. Not copyable, because zlib's internal state points
// back to the z_stream it was set up with.
struct GzipDecoder::Stream {
    z_stream z{};
    Stream() {
        if (inflateInit2(&z, kGzipWindowBits) != Z_OK) throw GzipError("Unable to start gzip decompression");
    }
    ~Stream() { inflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

GzipDecoder::GzipDecoder(std::uint64_t max_output_bytes)
    : stream_(std::make_unique<Stream>()), max_output_bytes_(max_output_bytes) {}

GzipDecoder::~GzipDecoder() = default;

// The outer loop runs once per member or input slice, the inner one drains inflate until the slice
// is used up or the member ends. in_member_ persists between calls, so a member may be split at
// any byte, even inside its magic.
void GzipDecoder::feed(std::string_view compressed, const ByteSink& sink) {
    std::array<unsigned char, kPieceBytes> out{};
    auto& z = stream_->z;
    while (!compressed.empty()) {
        if (!in_member_) {
            // A member boundary: what follows must be another member (a stray byte is corruption, not
            // padding to be skipped).
            if (static_cast<unsigned char>(compressed.front()) != 0x1F) throw GzipError("Not a gzip member");
            // When only one byte is at hand, the second magic byte is left to inflate, which
            // checks it on the next call.
            if (compressed.size() >= 2 && static_cast<unsigned char>(compressed[1]) != 0x8B) {
                throw GzipError("Not a gzip member");
            }
            // After Z_STREAM_END inflate decodes nothing more until reset. The first member needs
            // no reset, as the constructor has just set the stream up.
            if (saw_member_ && inflateReset(&z) != Z_OK)
                throw GzipError("Unable to restart gzip decompression");
            in_member_ = true;
            saw_member_ = true;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        // avail_in is narrower than size_t on 64-bit platforms, so input is offered in slices of
        // at most 1 GiB.
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), 1u << 30));
        const uInt offered = z.avail_in;
        int code = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            code = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, so it is judged further down
            // instead of failing here.
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                throw GzipError(zlib_message(z, code));
            }
            const std::size_t produced = out.size() - z.avail_out;
            if (produced > 0) {
                output_bytes_ += produced;
                // Checked before the sink runs, so the sink never gets more than the bound. The
                // count spans all members: with a bound of 100000, a first full piece of 65536
                // passes and a second one throws.
                if (max_output_bytes_ != 0 && output_bytes_ > max_output_bytes_) {
                    throw GzipSizeError("Decompressed data exceeds the size limit");
                }
                sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
            }
            // Happens when the output buffer filled just as the input ran out: the extra round
            // then finds nothing pending.
            if (code == Z_BUF_ERROR && z.avail_in == 0) break;  // needs more input
            if (code == Z_BUF_ERROR && produced == 0) throw GzipError(zlib_message(z, code));
        } while (code != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
        // Input after a member's end stays in avail_in: 500 bytes offered with 200 left removes
        // 300, and the outer loop starts the next member at the rest.
        const std::size_t consumed = offered - z.avail_in;
        compressed.remove_prefix(consumed);
        if (code == Z_STREAM_END) in_member_ = false;
    }
}

// Flags suffice here: inflate reports the end of a member, which clears in_member_, only after its
// trailer has matched.
void GzipDecoder::finish() {
    if (!saw_member_) throw GzipError("No gzip data");
    if (in_member_) throw GzipError("Gzip data ends inside a member");
}

struct GzipEncoder::Stream {
    z_stream z{};
    bool finished = false;
    explicit Stream(int level) {
        if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw GzipError("Unable to start gzip compression");
        }
    }
    ~Stream() { deflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Expects at most 1 GiB of data, which write() ensures, so the cast to uInt loses nothing.
    void run(std::string_view data, int flush, const ByteSink& sink) {
        std::array<unsigned char, kPieceBytes> out{};
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        int code = Z_OK;
        // Spare room in the output buffer shows that deflate has taken all the input; with
        // Z_FINISH the loop also goes on until the trailer is out.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            code = deflate(&z, flush);
            if (code == Z_STREAM_ERROR) throw GzipError(zlib_message(z, code));
            const std::size_t produced = out.size() - z.avail_out;
            if (produced > 0) sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
        } while (z.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    }
};

GzipEncoder::GzipEncoder(int level) : stream_(std::make_unique<Stream>(level)) {}
GzipEncoder::~GzipEncoder() = default;

// deflate may hold data back, so the sink can receive nothing until later writes or finish().
void GzipEncoder::write(std::string_view data, const ByteSink& sink) {
    if (stream_->finished) throw GzipError("Gzip stream already finished");
    // deflate takes at most 4 GiB per call.
    constexpr std::size_t kMaxCall = 1u << 30;
    while (!data.empty()) {
        auto piece = data.substr(0, kMaxCall);
        stream_->run(piece, Z_NO_FLUSH, sink);
        data.remove_prefix(piece.size());
    }
}

void GzipEncoder::finish(const ByteSink& sink) {
    if (stream_->finished) return;
    // Also runs when nothing was written, which gives a valid member with empty content.
    stream_->run({}, Z_FINISH, sink);
    stream_->finished = true;
}

std::string gunzip(std::string_view compressed, std::uint64_t max_output_bytes) {
    std::string result;
    GzipDecoder decoder(max_output_bytes);
    decoder.feed(compressed, [&](std::string_view piece) { result.append(piece); });
    decoder.finish();
    return result;
}

std::string gzip(std::string_view data, int level) {
    std::string result;
    GzipEncoder encoder(level);
    auto sink = [&](std::string_view piece) { result.append(piece); };
    encoder.write(data, sink);
    encoder.finish(sink);
    return result;
}

std::uint64_t gunzip_file(const std::filesystem::path& input, const std::filesystem::path& output,
                          std::uint64_t max_output_bytes) {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path_to_utf8(input));
    // Truncates an existing output before any input is decoded, and a later throw leaves partial
    // content there.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "create " + path_to_utf8(output));
    GzipDecoder decoder(max_output_bytes);
    auto sink = [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw std::system_error(EIO, std::generic_category(), "write " + path_to_utf8(output));
    };
    std::string buffer(kPieceBytes, '\0');
    // The last short read sets the stream's fail state but still delivers gcount() bytes, which
    // are fed before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        decoder.feed(std::string_view(buffer.data(), got), sink);
    }
    // Must come before finish(), or a read error would be reported as truncated gzip data.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path_to_utf8(input));
    decoder.finish();
    // Buffered bytes may fail to reach the file only now, so the stream is tested again after the
    // flush.
    out.flush();
    if (!out) throw std::system_error(EIO, std::generic_category(), "write " + path_to_utf8(output));
    return decoder.output_bytes();
}

}  // namespace halvorn::util
