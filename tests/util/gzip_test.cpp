/*
 * Checks gzip compression and decompression by packing generated text, unpacking it and comparing
 * the result byte for byte. The same kind of packed data is also damaged, joined, size-limited or
 * fed in small pieces to reach the error and streaming paths. One case takes its input from the
 * external gzip tool, so the two halves under test cannot merely agree with each other.
 */
#include "util/gzip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_common.hpp"

namespace halvorn::util {
namespace {

// The multiplier shares no factor with 1000, so the numbers run 0, 919, 838 and so on, and repeat
// only after 1000 lines. The resize cuts the last line to hit the exact size.
std::string sample_text(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += "<programme n=\"" + std::to_string(i * 7919 % 1000) + "\"/>\n";
    text.resize(bytes);
    return text;
}

TEST(GzipTest, RoundTripsInOnePieceAndInSmallPieces) {
    const auto text = sample_text(300'000);
    const auto packed = gzip(text);
    ASSERT_TRUE(has_gzip_magic(packed));
    EXPECT_LT(packed.size(), text.size() / 4);
    EXPECT_EQ(gunzip(packed), text);

    // Fed a few bytes at a time, as a download arrives.
    std::string out;
    GzipDecoder decoder;
    // Seven bytes is less than the 10-byte fixed header and the 8-byte trailer, so both are split
    // between calls.
    for (std::size_t at = 0; at < packed.size(); at += 7) {
        decoder.feed(std::string_view(packed).substr(at, 7),
                     [&](std::string_view piece) { out.append(piece); });
    }
    decoder.finish();
    EXPECT_EQ(out, text);
    EXPECT_EQ(decoder.output_bytes(), text.size());
}

TEST(GzipTest, DecompressesEveryMember) {
    // The empty middle member must not end decoding early.
    const auto joined = gzip("first member\n") + gzip("") + gzip("second member\n");
    EXPECT_EQ(gunzip(joined), "first member\nsecond member\n");
}

TEST(GzipTest, RefusesDamagedInput) {
    const auto packed = gzip(sample_text(50'000));
    std::string bad_crc = packed;
    bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
    std::string bad_length = packed;
    // Flips bit 16 of the little-endian length, making it wrong by 65536.
    bad_length[bad_length.size() - 2] ^= 0x01;  // inside the length of the trailer
    std::string bad_body = packed;
    bad_body[bad_body.size() / 2] ^= 0xFF;
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"truncated", packed.substr(0, packed.size() - 10)},
        {"cut after the header", packed.substr(0, 12)},
        {"wrong crc", bad_crc},
        {"wrong length", bad_length},
        {"corrupt body", bad_body},
        {"not gzip", "<tv></tv>"},
        {"empty", ""},
        {"garbage after a member", packed + "junk"},
    };
    for (const auto& entry : cases) {
        EXPECT_THROW(gunzip(entry.input), GzipError) << entry.name;
    }
}

TEST(GzipTest, BoundsTheDecompressedSize) {
    const auto packed = gzip(std::string(1'000'000, 'a'));
    EXPECT_EQ(gunzip(packed, 1'000'000).size(), 1'000'000u);
    // The limit is inclusive, so only one byte less than the real size throws.
    EXPECT_THROW(gunzip(packed, 999'999), GzipSizeError);
}

TEST(GzipTest, DecompressesAFileMadeByTheGzipTool) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no gzip tool to make the file with";
#endif
    testing::TempDir dir;
    const auto text = sample_text(200'000);
    testing::write_file(dir.path() / "guide.xml", text);
    ASSERT_EQ(std::system(("gzip -k -9 '" + (dir.path() / "guide.xml").string() + "'").c_str()), 0);
    EXPECT_EQ(gunzip_file(dir.path() / "guide.xml.gz", dir.path() / "out.xml"), text.size());
    EXPECT_EQ(testing::read_file(dir.path() / "out.xml"), text);
}

}  // namespace
}  // namespace halvorn::util
