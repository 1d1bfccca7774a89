// The bounded read of uploaded guide files, plain or gzip-compressed.

#include "app/model/uploads.hpp"

#include <gtest/gtest.h>

#include <random>

#include "util/errors.hpp"
#include "util/gzip.hpp"

namespace halvorn::app {
namespace {

// The file name and content type claim gzip for the plain uploads too, so the cases that accept
// plain bytes show that the content decides, not the label.
web::UploadedFile uploaded(std::string bytes) {
    return {"xmltv", "guide.xml.gz", "application/gzip", std::move(bytes)};
}

std::string random_bytes(std::size_t size) {
    // The fixed seed repeats the same bytes on each run, and random bytes leave gzip nothing to
    // shrink.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(XmlUploadTest, TheLimitBoundsBothTheUploadAndWhatItDecompressesTo) {
    constexpr std::size_t kLimit = 100;
    const std::string at_limit(kLimit, 'x');
    const std::string too_large = "The selected file is too large.";
    const std::string damaged =
        "Programme listings XML file is compressed with gzip but could not be decompressed: it is damaged or "
        "incomplete.";
    struct Case {
        const char* label;
        std::string upload;
        std::string expected;  // the bytes, or the refusal
        bool refused = false;
    };
    // 90 random bytes lie below the limit of 100, but the gzip header and trailer alone add 18.
    // The refusal in this case therefore comes from the size of the upload, not from what it
    // decompresses to.
    const std::string incompressible = util::gzip(random_bytes(kLimit - 10), 9);
    ASSERT_GT(incompressible.size(), kLimit);
    const std::vector<Case> cases = {
        {"plain at the limit", at_limit, at_limit},
        {"plain over the limit", at_limit + "x", too_large, true},
        {"gzip at the limit", util::gzip(at_limit), at_limit},
        {"gzip decompressing past the limit", util::gzip(at_limit + "x"), too_large, true},
        {"gzip of a few bytes bigger than the limit", incompressible, too_large, true},
        {"two members", util::gzip("<tv>") + util::gzip("</tv>"), "<tv></tv>"},
        {"truncated", util::gzip(at_limit).substr(0, 12), damaged, true},
        {"only the magic", "\x1f\x8b", damaged, true},
        {"a member and a stray byte", util::gzip("<tv/>") + "\n", damaged, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const web::UploadedFile file = uploaded(c.upload);
        if (c.refused) {
            try {
                read_xml_upload(file, kLimit, "Programme listings XML");
                // Reached only when nothing was thrown. An exception of another type is not caught
                // here and fails the test by itself.
                ADD_FAILURE() << "accepted";
            } catch (const UserError& refusal) {
                EXPECT_EQ(refusal.what(), c.expected);
            }
            continue;
        }
        const XmlUploadBytes bytes = read_xml_upload(file, kLimit, "Programme listings XML");
        EXPECT_EQ(bytes.view(), c.expected);
        // For accepted cases expected holds the plain content, so the upload differs from it
        // exactly when it was gzip.
        EXPECT_EQ(bytes.was_compressed(), c.upload != c.expected);
    }
}

}  // namespace
}  // namespace halvorn::app
