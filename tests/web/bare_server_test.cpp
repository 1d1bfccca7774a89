// The server over a bare application (no application modules): how file and memory bodies go out on
// the wire, and how a large upload waits in an unnamed spool file, on every system the server runs on.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_common.hpp"
#include "util/fs.hpp"
#include "web/application.hpp"
#include "web/files.hpp"
#include "web/http_client.hpp"
#include "web/server.hpp"

namespace halvorn::web {
namespace {

// Bytes that show a misplaced piece: every 4 KiB block starts with its number.
std::string numbered_bytes(std::size_t size) {
    // Whole blocks are added until the size is reached and the surplus is cut off at the end. For
    // 5 MiB + 123 bytes that is 1,281 blocks, the last one cut to 123 bytes; 600 KiB is exactly
    // 150 blocks and loses nothing.
    std::string bytes;
    bytes.reserve(size + 16);
    for (std::size_t block = 0; bytes.size() < size; ++block) {
        std::string piece = "<" + std::to_string(block) + ">";
        // The rest of the block is filled with a letter that changes with its number: block 27
        // starts with "<27>" and goes on with "b", as 27 % 26 is 1. Bytes inside a block thus
        // differ from those of its neighbours too.
        piece.resize(4096, static_cast<char>('a' + block % 26));
        bytes += piece;
    }
    bytes.resize(size);
    return bytes;
}

// Runs a real server on its own thread and talks to it over the loopback address. A test adds its
// routes first and calls start afterwards, because from then on the server thread reads the
// application.
class BareServer : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        application_.set_spool_directory(spool_.path());
        server_ = std::make_unique<Server>(application_, std::move(options));
        // Listening starts on the test's thread, before the other one exists, so the port is known
        // and a client can connect as soon as start returns.
        server_->listen();
        runner_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        // The stop has to come before the join, since run goes on until it is told to end.
        // TearDown is also reached after a fatal check, and a thread left joinable would end the
        // whole program when destroyed.
        if (server_) server_->stop();
        if (runner_.joinable()) runner_.join();
    }
    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
    }

    // Members are destroyed in reverse order, so the server goes before the application it refers
    // to, and the two directories go last.
    testing::TempDir files_;
    testing::TempDir spool_;
    Application application_;
    std::unique_ptr<Server> server_;
    std::thread runner_;
};

TEST_F(BareServer, FileAndMemoryBodiesArriveWholeAndInRanges) {
    // Larger than one write turn, so the socket fills and the rest follows later.
    const std::string content = numbered_bytes(5 * 1024 * 1024 + 123);
    util::atomic_write_file(files_ / "guide.xml", content);
    application_.add_route(
        {"GET", "HEAD"}, "/file", "file",
        [this](Request& request) {
            // The request is passed along because send_file reads the Range header from it. If it
            // has no file to send, the 404 shows up as a wrong status in the table.
            return send_file(request, files_ / "guide.xml").value_or(Response::text("gone", 404));
        },
        Access::kPublic);
    application_.add_route(
        {"GET"}, "/memory", "memory", [&content](Request&) { return Response::text(content); },
        Access::kPublic);
    start();

    struct Case {
        const char* name;
        std::string method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    // Both ends of a range count, so bytes 4000 to 1200000 are 1200000 - 4000 + 1 = 1196001 bytes.
    // A range without a start, "-100", asks for the last 100.
    const std::vector<Case> cases = {
        {"whole file", "GET", "/file", {}, 200, content},
        {"a range inside",
         "GET",
         "/file",
         {{"Range", "bytes=4000-1200000"}},
         206,
         content.substr(4000, 1196001)},
        {"the last bytes",
         "GET",
         "/file",
         {{"Range", "bytes=-100"}},
         206,
         content.substr(content.size() - 100)},
        {"head of the file", "HEAD", "/file", {}, 200, ""},
        {"memory body", "GET", "/memory", {}, 200, content},
    };
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest request;
        request.method = c.method;
        request.url = url(c.target);
        request.headers = c.headers;
        const ClientResponse response = client.send(request);
        // Without a completed exchange the status and body mean nothing, so a transport error ends
        // the test here.
        ASSERT_EQ(response.error, "");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.size(), c.body.size());
        // The comparison stands inside EXPECT_TRUE so that a mismatch does not print megabytes of
        // content; the size check above already tells a short body from a garbled one.
        EXPECT_TRUE(response.body == c.body) << "the bytes differ";
        if (c.method == "HEAD") {
            // The answer to HEAD has no body but must announce the length of the whole file.
            EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(content.size()));
        }
    }
}

TEST_F(BareServer, ALargeUploadWaitsInAnUnnamedSpoolFile) {
    const std::string content = numbered_bytes(600 * 1024);
    struct Seen {
        bool spooled = false;
        bool intact = false;
    };
    // The handler fills this on a server thread and the test reads it only after the response has
    // arrived, so the two never touch it at the same time.
    auto seen = std::make_shared<Seen>();
    application_.add_route(
        {"POST"}, "/upload", "upload",
        [&content, seen](Request& request) {
            seen->spooled = request.body_file != nullptr;
            const UploadedFile* file = request.form().file("upload");
            seen->intact = file != nullptr && file->bytes == content;
            return Response::text("ok");
        },
        Access::kPublic);
    ServerOptions options;
    // The first upload, 614,400 bytes of content, is far above these 65,536; the second, 1,000
    // bytes and its multipart framing, stays well below.
    options.spool_threshold = 64 * 1024;
    start(options);

    const std::string boundary = "----spool";
    auto upload = [&](std::string_view bytes) {
        ClientRequest request;
        request.method = "POST";
        request.url = url("/upload");
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        // Each delimiter line is the boundary with two more dashes in front, and the closing one
        // has two behind it as well. The line break before a delimiter belongs to the delimiter,
        // so the file's bytes end exactly where the content does.
        request.body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.txt\"\r\n\r\n" +
                       std::string(bytes) + "\r\n--" + boundary + "--\r\n";
        HttpClient client;
        return client.send(request);
    };
    const ClientResponse big = upload(content);
    ASSERT_EQ(big.error, "");
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(seen->spooled);
    EXPECT_TRUE(seen->intact);
    // The spool file went with the request.
    EXPECT_TRUE(std::filesystem::is_empty(spool_.path()));

    const ClientResponse small = upload(std::string_view(content).substr(0, 1000));
    EXPECT_EQ(small.status, 200);
    // The first upload left this true, so a false here also shows that the handler ran again for
    // the small body and found no body file.
    EXPECT_FALSE(seen->spooled);
}

}  // namespace
}  // namespace halvorn::web
