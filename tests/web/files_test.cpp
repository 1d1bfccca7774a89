/*
 * Checks how files on disk become HTTP replies: validators, 304 answers, byte ranges, and which
 * names a directory will serve. One fixture writes a ten-byte file with a fixed modification time
 * and records its ETag; its tests send that tag or date back in request headers. A reply holds an
 * open file with an offset and a length instead of the bytes, so a helper reads that window to see
 * what a client would receive. The other fixture puts a file beside the served root and asks for
 * it both directly and through a routed application, where the target is percent-decoded first.
 */
#include "web/files.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "test_common.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "web/application.hpp"

namespace halvorn::web {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kModifiedUnix = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
// A whole second, because HTTP dates carry no fraction: the literal date strings in the tests can
// then match the file time exactly.
const util::SystemTime kModified = std::chrono::system_clock::from_time_t(kModifiedUnix);

void write_with_mtime(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    util::atomic_write_file(path, bytes);
    // Must come after the write, which would otherwise stamp the file with the current time.
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(kModified));
}

// The bytes a pass-through response would stream.
std::string streamed_bytes(const Response& response) {
    if (!response.file) return "";
    std::string bytes(response.file->length, '\0');
    // The read starts at the reply's own offset: for bytes=2-5 that is offset 2 and length 4,
    // giving "2345". A short read is recorded as a failure, but the buffer is still returned at
    // its full length.
    const auto read =
        util::read_at(response.file->file->descriptor(), bytes.data(), bytes.size(), response.file->offset);
    EXPECT_EQ(read, static_cast<long long>(bytes.size()));
    return bytes;
}

Request get(std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
    Request request;
    request.method = std::move(method);
    request.set_target("/file");
    for (auto& [name, value] : headers) request.headers.add(name, std::move(value));
    return request;
}

// Each test gets a fresh directory with a file in which every digit equals its own offset, so a
// wrong range shows at once in the bytes. etag_ keeps the tag of that first version, to be sent
// back later.
class SendFile : public ::testing::Test {
  protected:
    SendFile() {
        write_with_mtime(path_, "0123456789");
        auto plain = send_file(get(), path_);
        // EXPECT instead of ASSERT: a fatal assertion returns from the function in a way a
        // constructor does not allow. If the send fails, etag_ stays empty.
        EXPECT_TRUE(plain.has_value());
        if (plain) etag_ = plain->headers.value("ETag");
    }

    Response send(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
        auto response = send_file(get(std::move(headers), std::move(method)), path_);
        EXPECT_TRUE(response.has_value());
        return response.value_or(Response{});
    }

    testing::TempDir dir_;
    // Initialized from dir_, so it has to stay declared after it.
    std::filesystem::path path_ = dir_ / "guide.txt";
    std::string etag_;
};

TEST_F(SendFile, StreamsTheWholeFileWithValidators) {
    const Response response = send({});
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.passthrough);
    EXPECT_EQ(streamed_bytes(response), "0123456789");
    EXPECT_EQ(response.headers.value("Content-Length"), "10");
    EXPECT_EQ(response.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.value("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
    EXPECT_EQ(response.headers.value("Accept-Ranges"), "bytes");
    EXPECT_TRUE(etag_.size() > 2 && etag_.front() == '"' && etag_.back() == '"') << etag_;

    // A changed file gets another validator.
    util::atomic_write_file(path_, "0123456789ab");
    const Response changed = send({});
    EXPECT_NE(changed.headers.value("ETag"), etag_);
    EXPECT_EQ(streamed_bytes(changed), "0123456789ab");
}

// The tag is modification seconds, nanoseconds, size and file id in hex; a replacement that keeps
// size and times to the nanosecond is still another file, so another tag.
TEST_F(SendFile, TheTagNamesTheFileAndAReplacementWithTheSameTimesGetsAnother) {
    const auto status = util::file_status(path_);
    ASSERT_TRUE(status);
    // Hex without a prefix or leading zeros, so the file size 10 becomes the "a" in the middle of
    // the expected tag. The 24 characters leave room for the 16 digits of a 64-bit value.
    auto hex = [](unsigned long long value) {
        char text[24];
        return std::string(text, std::to_chars(text, text + sizeof text, value, 16).ptr);
    };
    EXPECT_EQ(etag_, "\"" + hex(kModifiedUnix) + "-" + hex(status->modified_nanoseconds) + "-a-" +
                         hex(status->file_id) + "\"");

    const std::filesystem::path replacement = dir_ / "guide.txt.new";
    testing::write_file(replacement, "0123456789");
    {
        // The inner block closes the descriptor before the rename. The times are copied after the
        // content is written, because writing would change them again.
        const util::FileDescriptor file(util::open_for_writing(replacement, util::WriteOpen::kReadWrite));
        ASSERT_TRUE(file.valid());
        ASSERT_TRUE(util::set_file_times(file.get(), *status));
    }
    // The new file takes over the old name with equal size and times, which leaves the file id as
    // the one part of the tag that can differ.
    std::filesystem::rename(replacement, path_);
    const Response replaced = send({{"If-None-Match", etag_}});
    EXPECT_EQ(replaced.status, 200);
    EXPECT_NE(replaced.headers.value("ETag"), etag_);
    EXPECT_EQ(replaced.headers.value("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
}

TEST_F(SendFile, AFileBeingSentCanBeReplacedAndRemoved) {
    // A guide rebuild replaces the file while a download of the old one is still going out.
    const Response sending = send({});
    util::atomic_write_file(path_, "replaced!");
    EXPECT_EQ(streamed_bytes(send({})), "replaced!");
    // Read after the replacement, this reply still gives the old bytes, because it holds the file
    // opened when it was made and not the path.
    EXPECT_EQ(streamed_bytes(sending), "0123456789");
    const Response second = send({});
    EXPECT_TRUE(util::remove_file(path_));
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(streamed_bytes(second), "replaced!");
}

TEST_F(SendFile, ConditionalRequestsAnswerNotModified) {
    const std::string an_hour_later = util::http_date(kModified + 1h);
    // One second is the smallest step an HTTP date can express, so this is the closest date that
    // still counts as older than the file.
    const std::string a_second_earlier = util::http_date(kModified - 1s);
    // Tags compare weakly, so a W/ prefix makes no difference, and a list matches when one member
    // does. A date matches when the file is not newer than it: 03:04:05 and an hour later give
    // 304, 03:04:04 gives 200. A date that cannot be parsed is ignored.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"SameTag", {{"If-None-Match", etag_}}, 304},
        {"TagInAList", {{"If-None-Match", "\"other\", " + etag_ + " ,\"more\""}}, 304},
        {"WeakFormOfTheTag", {{"If-None-Match", "W/" + etag_}}, 304},
        {"AnyTag", {{"If-None-Match", "*"}}, 304},
        {"OtherTag", {{"If-None-Match", "\"other\""}}, 200},
        {"TagWithoutQuotes", {{"If-None-Match", etag_.substr(1, etag_.size() - 2)}}, 200},
        // A tag that does not match wins over a date that would.
        {"OtherTagAndMatchingDate",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
         200},
        {"SameDate", {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}}, 304},
        {"LaterDate", {{"If-Modified-Since", an_hour_later}}, 304},
        {"EarlierDate", {{"If-Modified-Since", a_second_earlier}}, 200},
        {"UnreadableDate", {{"If-Modified-Since", "yesterday"}}, 200},
    };
    for (const auto& [name, headers, status] : cases) {
        const Response response = send(headers);
        EXPECT_EQ(response.status, status) << name;
        EXPECT_EQ(response.headers.value("ETag"), etag_) << name;
        if (status == 304) {
            EXPECT_FALSE(response.file.has_value()) << name;
            EXPECT_FALSE(response.headers.contains("Content-Type")) << name;
        } else {
            EXPECT_EQ(streamed_bytes(response), "0123456789") << name;
        }
    }
    // Only reads are answered from the browser's copy.
    EXPECT_EQ(send({{"If-None-Match", etag_}}, "POST").status, 200);
}

TEST_F(SendFile, ByteRanges) {
    // Both ends of a range are inclusive, so bytes=2-5 is four bytes. A suffix counts from the
    // end: -3 of 10 bytes starts at 7. An end past the file is cut to 9, while a start at 10 or a
    // suffix of 0 selects nothing and gives 416. An empty content_range means that no such header
    // value is expected.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string bytes;
        std::string content_range;
    } cases[] = {
        {"Closed", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
        {"OneByte", {{"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
        {"OpenEnded", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {"Suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"SuffixLongerThanTheFile", {{"Range", "bytes=-20"}}, 206, "0123456789", "bytes 0-9/10"},
        {"EndPastTheFile", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        {"StartAtTheEnd", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
        {"EmptySuffix", {{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
        // Ranges that cannot be read are ignored, and several ranges get the whole file.
        {"Reversed", {{"Range", "bytes=5-2"}}, 200, "0123456789", ""},
        {"NotNumbers", {{"Range", "bytes=a-b"}}, 200, "0123456789", ""},
        {"OtherUnit", {{"Range", "items=0-1"}}, 200, "0123456789", ""},
        {"SeveralRanges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
        // If-Range: the range only when the validator still holds; weak tags never do.
        {"IfRangeSameTag", {{"Range", "bytes=2-5"}, {"If-Range", etag_}}, 206, "2345", "bytes 2-5/10"},
        {"IfRangeOtherTag", {{"Range", "bytes=2-5"}, {"If-Range", "\"stale\""}}, 200, "0123456789", ""},
        {"IfRangeWeakTag", {{"Range", "bytes=2-5"}, {"If-Range", "W/" + etag_}}, 200, "0123456789", ""},
        {"IfRangeSameDate",
         {{"Range", "bytes=2-5"}, {"If-Range", "Tue, 02 Jan 2024 03:04:05 GMT"}},
         206,
         "2345",
         "bytes 2-5/10"},
        {"IfRangeOlderDate",
         {{"Range", "bytes=2-5"}, {"If-Range", "Mon, 01 Jan 2024 03:04:05 GMT"}},
         200,
         "0123456789",
         ""},
    };
    for (const auto& [name, headers, status, bytes, content_range] : cases) {
        const Response response = send(headers);
        EXPECT_EQ(response.status, status) << name;
        EXPECT_EQ(streamed_bytes(response), bytes) << name;
        EXPECT_EQ(response.headers.value("Content-Range"), content_range) << name;
        if (status != 416) {
            EXPECT_EQ(response.headers.value("Content-Length"), std::to_string(bytes.size())) << name;
        }
    }
}

TEST_F(SendFile, OptionsAndFilesThatCannotBeSent) {
    // Quotes, CR and LF each become an underscore: a quote would end the quoted filename and a
    // line break would end the header line. The four of them here give one underscore before
    // "list" and three after it.
    const Response download = send_file(get(), path_,
                                        {.content_type = "audio/x-mpegurl",
                                         .download_name = "my \"list\"\r\n.m3u",
                                         .cache_control = "no-cache"})
                                  .value();
    EXPECT_EQ(download.headers.value("Content-Type"), "audio/x-mpegurl");
    EXPECT_EQ(download.headers.value("Content-Disposition"), "attachment; filename=\"my _list___.m3u\"");
    EXPECT_EQ(download.headers.value("Cache-Control"), "no-cache");

    EXPECT_FALSE(send_file(get(), dir_ / "missing.txt").has_value());
    // A directory exists but cannot be streamed, so it is refused like a missing file.
    EXPECT_FALSE(send_file(get(), dir_.path()).has_value());
}

TEST(GuessContentType, ByExtensionOfAnyCase) {
    EXPECT_EQ(guess_content_type("a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(guess_content_type("logo.PNG"), "image/png");
    EXPECT_EQ(guess_content_type("guide.xml"), "application/xml");
    EXPECT_EQ(guess_content_type("channels.m3u"), "audio/x-mpegurl");
    EXPECT_EQ(guess_content_type("archive.tar"), "application/octet-stream");
    EXPECT_EQ(guess_content_type("noextension"), "application/octet-stream");
}

// dir_ is the parent of the served root and holds secret.txt, so ../secret.txt names a real file:
// its refusal cannot come from the file merely being absent.
class SendFromDirectory : public ::testing::Test {
  protected:
    SendFromDirectory() {
        write_with_mtime(root_ / "css" / "site.css", "body{}");
        write_with_mtime(root_ / "top.js", "1;");
        write_with_mtime(dir_ / "secret.txt", "secret");
        app_.add_route(
            {"GET"}, "/static/<path:filename>", "static",
            [this](Request& request) {
                auto response = send_from_directory(request, root_, request.path_param("filename"));
                if (!response) throw AbortWithStatus{404};
                return std::move(*response);
            },
            Access::kPublic);
    }

    testing::TempDir dir_;
    std::filesystem::path root_ = dir_ / "static";
    Application app_;
};

TEST_F(SendFromDirectory, ServesFilesInsideTheRootOnly) {
    const auto nested = send_from_directory(get(), root_, "css/site.css");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(streamed_bytes(*nested), "body{}");
    EXPECT_EQ(nested->headers.value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_TRUE(send_from_directory(get(), root_, "top.js").has_value());

    // Refusal goes by how a name is written and not just by where it leads: ./top.js would resolve
    // to a served file and is still turned down. The explicit length 11 keeps the zero byte and
    // the .css after it; without it the string would stop at top.js, which is served.
    for (const std::string& relative : std::vector<std::string>{
             "../secret.txt", "css/../../secret.txt", "a/../../secret.txt", "css/../site.css", "./top.js",
             "css/./site.css", "/etc/passwd", (dir_ / "secret.txt").string(),
             (dir_ / "secret.txt").generic_string(), "css\\..\\..\\secret.txt", "css\\site.css",
             std::string("top.js\0.css", 11), "", "css", "nosuch.js", "..", "."}) {
        EXPECT_FALSE(send_from_directory(get(), root_, relative).has_value()) << relative;
    }
}

TEST_F(SendFromDirectory, EncodedTraversalIsRefusedAfterDecoding) {
    // css%2Fsite.css answers 200 because the decoded slash works as a separator, so the path check
    // has to see the decoded name, in which %2E%2E has become "..".
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/static/css/site.css", 200},
        {"/static/css%2Fsite.css", 200},
        {"/static/%2E%2E/secret.txt", 404},
        {"/static/css/%2e%2e/%2e%2e/secret.txt", 404},
        {"/static/a/..%2F..%2Fsecret.txt", 404},
        {"/static/%2Fetc%2Fpasswd", 404},
        {"/static/css%5C..%5C..%5Csecret.txt", 404},
        {"/static/top.js%00.css", 404},
        {"/static/C:/Windows/win.ini", 404},
        {"/static/C%3A%5CWindows%5Cwin.ini", 404},
    };
    for (const auto& [target, status] : cases) {
        Request request;
        request.method = "GET";
        ASSERT_TRUE(request.set_target(target)) << target;
        const Response response = app_.handle(request);
        EXPECT_EQ(response.status, status) << target;
        // Several targets contain this word themselves, so the check also demands that the error
        // page does not echo the requested path.
        EXPECT_EQ(response.body.find("secret"), std::string::npos) << target;
    }
}

}  // namespace
}  // namespace halvorn::web
