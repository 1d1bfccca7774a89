// The compressed guide: the .gz written beside every build, gzip negotiation on /guide.xml with its
// own ETag, 304 and ranges, /guide.xml.gz, and a stale or unwritable .gz never served.

#include "app/guide/guide_gzip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.hpp"
#include "app/guide/merged_guide.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "web/files.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Enough programmes that the compressed guide spans several ranges.
std::string listings() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv date=\"20250101\">\n"
        "  <channel id=\"bbc.one\"><display-name>BBC One</display-name></channel>\n";
    // The near-identical programmes compress very well, and the size check of the first test
    // relies on that.
    for (int hour = 0; hour < 200; ++hour) {
        const std::string start = "2025" + std::to_string(1010000 + hour * 100) + "00 +0000";
        xml += "  <programme channel=\"bbc.one\" start=\"" + start + "\"><title>Programme " +
               std::to_string(hour) + "</title></programme>\n";
    }
    return xml + "</tv>\n";
}

// GoogleTest constructs the fixture anew for each test, so no test sees a guide, a compressed file
// or an ETag left by another.
class GuideGzipTest : public ::testing::Test {
  protected:
    // Only the sources are written here. The guide itself appears with the first request for it or
    // with build(), and each test picks one of the two.
    void SetUp() override {
        util::atomic_write_file(server_.data_path(app::kRealGuideXml), listings());
        util::atomic_write_file(server_.data_path(app::kChannelsXml),
                                "<tv><channel xmltv_id=\"bbc.one\"/></tv>\n");
    }

    web::ClientResponse get(std::string_view path, Headers headers = {}, std::string method = "GET") {
        web::ClientRequest request;
        request.method = std::move(method);
        request.url = server_.url(path);
        request.headers = std::move(headers);
        // A redirect must show up as its own status instead of being replaced by the page it leads
        // to.
        request.follow_redirects = false;
        return client_.send(request);
    }
    // Adds Accept-Encoding itself, so callers pass only the other headers, such as conditions and
    // ranges.
    web::ClientResponse get_gzip(Headers headers = {}) {
        headers.emplace_back("Accept-Encoding", "gzip");
        return get("/guide.xml", std::move(headers));
    }
    // Read from disk on each call, so a comparison uses the guide as it is at that moment, even
    // after a test has replaced it.
    std::string plain() const { return util::read_file(server_.data_path(app::kGeneratedGuide)); }
    std::string compressed() const { return util::read_file(server_.data_path(app::kGeneratedGuideGz)); }
    // Runs the build directly on the server's core, without a request, so an exception from it
    // would reach the test.
    void build() { app::build_merged_guide(server_.core()); }

    TestServer server_;
    web::HttpClient client_;
};

TEST_F(GuideGzipTest, GuideXmlNegotiatesGzipByAcceptEncoding) {
    // The first request builds the guide, and with it the compressed file.
    ASSERT_EQ(get("/guide.xml").status, 200);
    ASSERT_TRUE(fs::exists(server_.data_path(app::kGeneratedGuideGz)));
    EXPECT_EQ(util::gunzip(compressed()), plain());
    // Division by four sets a loose bound: it shows that real compression took place without
    // pinning the compressor's exact output size.
    EXPECT_LT(compressed().size(), plain().size() / 4);

    const std::string plain_etag = get("/guide.xml").header("ETag").value_or("");
    struct Case {
        std::string accept_encoding;
        bool gzip;
    };
    // The table covers names in other letter case, the `x-gzip` alias, the wildcard and weights.
    // An explicit `gzip` with weight zero beats a later `*`, and the weight 2, outside the range 0
    // to 1, does not select gzip.
    for (const Case& test_case : std::vector<Case>{
             {"gzip", true},
             {"deflate, gzip;q=0.5, br", true},
             {"GZip", true},
             {"x-gzip", true},
             {"*", true},
             {"br, *;q=0.1", true},
             {"gzip;q=0", false},
             {"gzip ; q=0.000, *", false},
             {"*;q=0", false},
             {"br, identity", false},
             {"gzip;q=2", false},
             {"", false},
         }) {
        SCOPED_TRACE(test_case.accept_encoding);
        Headers headers;
        // The empty entry stands for a request without the header, not for a header with an empty
        // value.
        if (!test_case.accept_encoding.empty())
            headers.emplace_back("Accept-Encoding", test_case.accept_encoding);
        const auto reply = get("/guide.xml", headers);
        ASSERT_EQ(reply.status, 200);
        // Expected on the plain reply as well, since a shared cache must know that the choice hung
        // on this header whichever form it stored.
        EXPECT_EQ(reply.header("Vary").value_or(""), "Accept-Encoding");
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/xml");
        EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache");
        const std::string etag = reply.header("ETag").value_or("");
        if (test_case.gzip) {
            EXPECT_EQ(reply.header("Content-Encoding").value_or(""), "gzip");
            // The body must be the stored file byte for byte; decompressing to the same guide
            // would not be enough for ranges and the ETag to stay consistent.
            EXPECT_EQ(reply.body, compressed());
            EXPECT_EQ(util::gunzip(reply.body), plain());
            EXPECT_THAT(etag, ::testing::EndsWith("-gz\""));
            EXPECT_NE(etag, plain_etag);
        } else {
            // Compared with nullopt and not through value_or, so that a header present but empty
            // fails too.
            EXPECT_EQ(reply.header("Content-Encoding"), std::nullopt);
            EXPECT_EQ(reply.body, plain());
            EXPECT_EQ(etag, plain_etag);
        }
    }
}

TEST_F(GuideGzipTest, EachEncodingKeepsItsOwnValidatorsAndRanges) {
    build();
    const auto whole = get_gzip();
    const std::string gz_etag = whole.header("ETag").value_or("");
    const std::string plain_etag = get("/guide.xml").header("ETag").value_or("");
    ASSERT_THAT(gz_etag, ::testing::EndsWith("-gz\""));
    // Taken once and compared with all later replies, so a rewrite between the requests that
    // changed the bytes would show.
    const std::string gz = compressed();
    const std::string size = std::to_string(gz.size());

    // 304 only for the tag of the representation the request selects.
    auto not_modified = get_gzip({{"If-None-Match", gz_etag}});
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.header("ETag").value_or(""), gz_etag);
    EXPECT_EQ(not_modified.header("Vary").value_or(""), "Accept-Encoding");
    EXPECT_EQ(not_modified.body, "");
    EXPECT_EQ(get_gzip({{"If-None-Match", plain_etag}}).status, 200);
    EXPECT_EQ(get("/guide.xml", {{"If-None-Match", gz_etag}}).status, 200);
    EXPECT_EQ(get("/guide.xml", {{"If-None-Match", plain_etag}}).status, 304);
    EXPECT_EQ(get_gzip({{"If-Modified-Since", whole.header("Last-Modified").value_or("")}}).status, 304);

    // Ranges count compressed bytes; two halves put together decompress to the guide.
    const auto head = get_gzip({{"Range", "bytes=0-99"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Encoding").value_or(""), "gzip");
    EXPECT_EQ(head.header("Content-Range").value_or(""), "bytes 0-99/" + size);
    const auto tail = get_gzip({{"Range", "bytes=100-"}, {"If-Range", gz_etag}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(head.body + tail.body, gz);
    EXPECT_EQ(util::gunzip(head.body + tail.body), plain());
    // A range validated by the plain tag no longer applies: the whole compressed guide comes back.
    const auto mismatched = get_gzip({{"Range", "bytes=100-"}, {"If-Range", plain_etag}});
    EXPECT_EQ(mismatched.status, 200);
    EXPECT_EQ(mismatched.body, gz);
    // Offsets run from 0 to size - 1, so a range starting at `size` is the first that cannot be
    // satisfied.
    const auto beyond = get_gzip({{"Range", "bytes=" + size + "-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range").value_or(""), "bytes */" + size);

    // HEAD must announce the length of the compressed form, the same number that a GET with these
    // headers would transfer.
    const auto head_request = get("/guide.xml", {{"Accept-Encoding", "gzip"}}, "HEAD");
    EXPECT_EQ(head_request.status, 200);
    EXPECT_EQ(head_request.header("Content-Length").value_or(""), size);
    EXPECT_EQ(head_request.header("Content-Encoding").value_or(""), "gzip");
    EXPECT_EQ(head_request.header("ETag").value_or(""), gz_etag);

    // The compressed file at its own address: a gzip file, not an encoding of the XML.
    const auto file = get("/guide.xml.gz");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Type").value_or(""), "application/gzip");
    // With a Content-Encoding here, a client would unpack the download and save plain XML under a
    // .gz name.
    EXPECT_EQ(file.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(file.body, gz);
    EXPECT_EQ(get("/guide.xml.gz", {{"If-None-Match", file.header("ETag").value_or("")}}).status, 304);
    // Bytes 10 to 19 inclusive are ten bytes, hence substr(10, 10).
    const auto file_range = get("/guide.xml.gz", {{"Range", "bytes=10-19"}});
    EXPECT_EQ(file_range.status, 206);
    EXPECT_EQ(file_range.body, gz.substr(10, 10));
}

TEST_F(GuideGzipTest, ACompressedFileOfAnotherGuideIsNeverServed) {
    const fs::path guide = server_.data_path(app::kGeneratedGuide);
    const fs::path gz = server_.data_path(app::kGeneratedGuideGz);
    // Each `make_stale` captures the two paths above by reference and runs right after a fresh
    // build, when guide and compressed file still belong together.
    struct Case {
        const char* name;
        std::function<void()> make_stale;
    };
    const std::vector<Case> cases = {
        // /download-guide and restores replace the guide without a merged build.
        {"guide replaced", [&] { util::atomic_write_file(guide, "<tv><!-- another guide --></tv>\n"); }},
        {"same size, rewritten",
         [&] {
             // The bytes stay identical and only the modification time moves; the short sleep
             // makes the new time differ from the one the build left.
             const std::string bytes = util::read_file(guide);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             util::atomic_write_file(guide, bytes);
         }},
        {"same time, another guide",
         [&] {
             // A valid gzip file of other content is given the guide's own modification time, so a
             // comparison of times alone would accept it.
             util::atomic_write_file(gz, util::gzip("<tv/>\n"));
             fs::last_write_time(gz, fs::last_write_time(guide));
         }},
        {"same time, cut short",
         [&] {
             // The first 40 bytes keep the gzip header but lose the end of the file, where the
             // format stores the checksum and length. Equal times again hide the damage from a
             // comparison of times.
             util::atomic_write_file(gz, util::read_file(gz).substr(0, 40));
             fs::last_write_time(gz, fs::last_write_time(guide));
         }},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Restores a matching pair from the listings, so the damage done by one case does not
        // carry over into the next.
        build();
        const auto fresh = get_gzip();
        // Without this the later check for a missing Content-Encoding would prove nothing, as gzip
        // might not have been served in the first place.
        ASSERT_EQ(fresh.header("Content-Encoding").value_or(""), "gzip");
        const std::string old_tag = fresh.header("ETag").value_or("");
        test_case.make_stale();

        const auto reply = get_gzip();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Encoding"), std::nullopt);
        EXPECT_EQ(reply.body, plain());
        // Nor is the tag of the compressed copy confirmed once that copy is no longer the guide's.
        const auto revalidated = get_gzip({{"If-None-Match", old_tag}});
        EXPECT_EQ(revalidated.status, 200);
        EXPECT_EQ(revalidated.body, plain());

        // The address of the compressed file writes it afresh from the guide that is there now.
        const auto file = get("/guide.xml.gz");
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(util::gunzip(file.body), plain());
        // No build has run since the file went stale; the request for the .gz address alone brings
        // negotiation back to gzip.
        EXPECT_EQ(get_gzip().header("Content-Encoding").value_or(""), "gzip");
    }
}

TEST_F(GuideGzipTest, AFailedCompressionLeavesTheBuildAndThePlainGuide) {
    // A directory in the way makes every rename of the compressed file fail.
    fs::create_directories(server_.data_path(app::kGeneratedGuideGz) / "in-the-way");
    EXPECT_NO_THROW(build());
    EXPECT_TRUE(fs::exists(server_.data_path(app::kGeneratedGuide)));
    // The build swallows the failure, so the error log is the place where it has to be visible,
    // with the name of the file concerned.
    EXPECT_THAT(util::read_file_if_exists(server_.data_path(app::kErrorLog)).value_or(""),
                ::testing::HasSubstr("generated-guide.xml.gz"));

    const auto reply = get_gzip();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(reply.body, plain());
    // Unlike the negotiated address, this one has no plain form to fall back on, so it reports
    // that the file is unavailable.
    EXPECT_EQ(get("/guide.xml.gz").status, 503);
    // No companion is left behind by the failed attempts.
    for (const auto& entry : fs::directory_iterator(server_.data_dir())) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::EndsWith(".tmp")));
    }
}

TEST(GuideGzipPages, DashboardShowsBothGuideAddresses) {
    TestServer server;
    server.create_account("admin", "password123");
    util::atomic_write_file(server.data_path(app::kCurrentPlaylist), "#EXTM3U\n");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    const auto page = browser.get("/");
    ASSERT_EQ(page.status, 200);
    // The surrounding tags make the match cover the whole address; the plain one would otherwise
    // also be found inside the .gz one.
    EXPECT_THAT(page.body, ::testing::HasSubstr("<code>" + server.url("/guide.xml") + "</code>"));
    EXPECT_THAT(page.body, ::testing::HasSubstr("<code>" + server.url("/guide.xml.gz") + "</code>"));
    // Both follow the public address when one is set.
    util::atomic_write_file(server.data_path(app::kAppConfig),
                            R"({"public_base_url": "http://tv.home:8790/"})");
    // The configuration was written while the server runs and the session is open, so the next
    // page must already reflect it. The configured base ends in a slash, and the expected address
    // still has just one before the file name.
    EXPECT_THAT(browser.get("/").body, ::testing::HasSubstr("<code>http://tv.home:8790/guide.xml.gz</code>"));
}

}  // namespace
}  // namespace halvorn::testing
