// Channel logos: signature checks, stored names, hosted URLs, the upload and remove routes, public
// serving with conditional requests, and the copy of logos left by older installations.

#include "app/channels/logos.hpp"

#include <gtest/gtest.h>

#include "app/core/app_module.hpp"
#include "bootstrap/bootstrap.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// Only the eight signature bytes matter to the check; the text after them shows that the image
// itself is not decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJpeg = "\xff\xd8\xff\xe0 jfif";
// The four bytes after RIFF are a size field and may hold anything. The format name stands at
// offset 8, so at least 12 bytes are needed to recognise the type.
const std::string kWebp = "RIFF\x24\x01\x02\x03WEBPVP8 ";

// --- validate_logo_bytes --------------------------------------------------------------------------

TEST(LogoValidationTest, SignaturesDecideByExtension) {
    struct Case {
        std::string bytes;
        std::string extension;
        std::string error;  // empty when accepted
    };
    const std::string mismatch = "The uploaded file does not match its image extension.";
    // The last two rows also fix the order of the checks: neither the empty content nor the run of
    // x has a PNG signature, yet each must be reported for its size and not as a mismatch.
    const Case cases[] = {
        {kPng, ".png", ""},
        {kJpeg, ".jpg", ""},
        {kJpeg, ".jpeg", ""},
        {"GIF87a...", ".gif", ""},
        {"GIF89a...", ".gif", ""},
        {kWebp, ".webp", ""},
        {kPng, ".jpg", mismatch},                               // a PNG named .jpg
        {"just some text", ".png", mismatch},                   // a text file named .png
        {kJpeg, ".png", mismatch},                              // a JPEG named .png
        {std::string("\x89PNG\r\n\x1a", 7), ".png", mismatch},  // signature cut short
        {"GIF88a...", ".gif", mismatch},
        {"RIFF\x24\x01\x02\x03WEB", ".webp", mismatch},  // 11 bytes
        {"RIFF\x24\x01\x02\x03WAVEfmt ", ".webp", mismatch},
        {kPng, ".bmp", mismatch},  // no signature for the extension
        {"", ".png", "Logo file is empty."},
        {std::string(app::kMaxLogoUploadBytes + 1, 'x'), ".png", "Logo file is too large."},
    };
    for (const auto& c : cases) {
        // Only the first 12 bytes go into the trace, or the oversized case would print its whole
        // content on failure.
        SCOPED_TRACE(c.extension + " " + c.bytes.substr(0, 12));
        if (c.error.empty()) {
            EXPECT_NO_THROW(app::validate_logo_bytes(c.bytes, c.extension));
        } else {
            // The message is part of what is tested, so the exception is caught by hand. Without
            // ADD_FAILURE a call that throws nothing would pass unnoticed.
            try {
                app::validate_logo_bytes(c.bytes, c.extension);
                ADD_FAILURE() << "accepted";
            } catch (const UserError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
        }
    }
    // Exactly at the limit is still fine.
    std::string at_limit = kPng + std::string(app::kMaxLogoUploadBytes - kPng.size(), 'x');
    EXPECT_NO_THROW(app::validate_logo_bytes(at_limit, ".png"));
}

// --- stored names and URLs ------------------------------------------------------------------------

TEST(LogoFileNameTest, CleanBaseAndAllowedExtension) {
    struct Case {
        app::PlaylistChannel row;
        std::string uploaded;
        std::string expected;
    };
    // Sets just the three fields that the stored name can come from; the others keep their
    // defaults.
    auto row = [](std::string tvg_id, std::string name, std::string channel) {
        app::PlaylistChannel r;
        r.tvg_id = std::move(tvg_id);
        r.name = std::move(name);
        r.channel = std::move(channel);
        return r;
    };
    // The base is the first non-empty one of tvg_id, name and channel. It is lowercased, each run
    // of other characters becomes one hyphen, dots are kept, and separators at the ends are cut:
    // "BBC One HD!" gives bbc-one-hd and "../../x" gives x. The choice is made before cleaning, so
    // a tvg_id of "..." ends as "channel" and does not fall back to the name. The split literal
    // keeps the c of "code" from being read as part of the hex escape before it.
    const Case cases[] = {
        {row("News.US", "News", "1"), "Logo.PNG", "news.us.png"},
        {row("../../x", "", ""), "logo.png", "x.png"},
        {row("../../x", "", ""), "logo.webp", "x.webp"},
        {row("", "BBC One HD!", "7"), "a.JPEG", "bbc-one-hd.jpeg"},
        {row("", "", "12"), "a.gif", "12.gif"},
        {row("", "", ""), "a.png", "channel.png"},
        {row("...", "Name", ""), "a.png", "channel.png"},  // only separators: nothing left
        {row(" ", "Name", ""), "a.png", "channel.png"},    // white space still counts as given
        {row("\xc3\x9cn\xc3\xaf"
             "code TV",
             "", ""),
         "a.png", "n-code-tv.png"},
        {row("a/b\\c:d", "", ""), "a.png", "a-b-c-d.png"},
        {row("x", "", ""), "logo.bmp", "x.png"},  // not an image extension
        {row("x", "", ""), ".gif", "x.png"},      // a hidden name has no extension
        {row("x", "", ""), "archive.tar.JPG", "x.jpg"},
        {row("x", "", ""), "C:\\pictures.d\\logo.GIF", "x.gif"},
    };
    // The extension comes from the uploaded name alone, lowercased; when it is not one of the
    // image types, .png takes its place. The content plays no part at this step.
    for (const auto& c : cases) {
        EXPECT_EQ(app::safe_logo_filename(c.row, c.uploaded), c.expected)
            << c.row.tvg_id << " " << c.uploaded;
    }
}

// The extension starts at the last dot of the final path component, and dots that lead the name do
// not count, so "..png" has none. A trailing dot gives "." and not an empty string, so callers
// must not take a non-empty result for a usable extension.
TEST(LogoFileNameTest, ExtensionRule) {
    EXPECT_EQ(app::logo_file_extension("Logo.PNG"), ".png");
    EXPECT_EQ(app::logo_file_extension(".png"), "");
    EXPECT_EQ(app::logo_file_extension("..png"), "");
    EXPECT_EQ(app::logo_file_extension("noext"), "");
    EXPECT_EQ(app::logo_file_extension("name."), ".");
    EXPECT_EQ(app::logo_file_extension("dir.v2/logo"), "");
}

TEST(LogoUrlTest, PublicBaseElseLocalPort) {
    EXPECT_EQ(app::hosted_logo_url({{"public_base_url", ""}, {"bind_port", 8791}}, "x.png"),
              "http://127.0.0.1:8791/logos/x.png");
    EXPECT_EQ(
        app::hosted_logo_url({{"public_base_url", "http://nas.lan:8790"}, {"bind_port", 8791}}, "x.png"),
        "http://nas.lan:8790/logos/x.png");
    // White space around the base and slashes at its end are dropped while its path is kept, so
    // the result has exactly one slash before "logos".
    EXPECT_EQ(app::hosted_logo_url({{"public_base_url", " https://tv.example/guide// "}}, "x.png"),
              "https://tv.example/guide/logos/x.png");
    // With neither setting present the local address falls back to port 8790.
    EXPECT_EQ(app::hosted_logo_url(util::Json::object(), "x.png"), "http://127.0.0.1:8790/logos/x.png");
}

// --- HTTP -----------------------------------------------------------------------------------------

constexpr const char* kPlaylist =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"Sport.UK\" tvg-chno=\"20\",Sport\nhttp://example.test/sport\n"
    "#EXTINF:-1 tvg-id=\"News.US\" tvg-chno=\"3\" tvg-logo=\"http://old.example/news.png\",News\n"
    "http://example.test/news\n";

// A status of 0 means that no complete reply head arrived, so a dropped connection fails the
// status checks and cannot pass for an answer.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Runs a real server on its own data directory, with a two-channel playlist and a signed-in
// administrator. The tests change files under that directory directly, act through HTTP, and then
// read the files or the stored channels back.
class LogoRoutesTest : public ::testing::Test {
  protected:
    static TestServerOptions options() {
        TestServerOptions options;
        return options;
    }

    void SetUp() override {
        // Written straight to disk and not through the save operation, so no backup exists yet and
        // backup_count() starts at 0.
        util::atomic_write_file(server_.data_path("current.m3u"), kPlaylist);
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // Reading also uses up the messages: tests that loop over requests expect exactly one message
    // each time, which would fail if earlier ones stayed.
    util::Json flashes() { return util::Json::parse(browser_.get("/test-flashes").body); }
    // Gives the rows in stored order. Before the first save that is the order of the playlist
    // text, Sport then News, while the routes count in channel-number order.
    std::vector<app::PlaylistChannel> rows() { return server_.core().load_current(); }
    fs::path logo_path(const std::string& name) const { return server_.data_path("logos") / name; }
    std::size_t logo_count() const {
        // A default-constructed iterator marks the end. Folders and links count as entries too,
        // and a missing directory throws, so this also relies on the server having created it.
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(server_.data_path("logos")), {}));
    }
    std::size_t backup_count() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(server_.data_path("backups")), {}));
    }

    // A multipart post like a browser's file form; `filename` absent sends no file part at all.
    web::ClientResponse upload(const std::string& path, std::optional<std::string> filename,
                               const std::string& bytes) {
        // The boundary must not occur in any uploaded content, or the part would end early. In the
        // body each use has two more hyphens in front, and the closing one has two behind as well.
        const std::string boundary = "----halvorn-test-boundary-7f3a9c";
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                           browser_.csrf_token() + "\r\n";
        // An empty filename still sends a part, as a browser does when no file was chosen; only an
        // absent one leaves the part out. The server has to cope with both.
        if (filename) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"logo_file\"; filename=\"" +
                    *filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        web::ClientRequest request;
        request.method = "POST";
        request.url = path;
        request.body = std::move(body);
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        return browser_.send(request);
    }

    // Sends the target exactly as written (an HTTP client would remove "..").
    Reply raw_get(const std::string& target) {
        RawConnection connection("127.0.0.1", server_.port());
        // "Connection: close" asks the server to end the connection after the reply, so the end of
        // the data marks the end of the body.
        EXPECT_TRUE(connection.send_all("GET " + target +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        std::string received = connection.receive(std::chrono::milliseconds(5000));
        Reply reply;
        auto head_end = received.find("\r\n\r\n");
        // A status line begins like "HTTP/1.1 200": nine characters up to the code and three for
        // the code itself. Fewer than 12 bytes would make the substr or stoi below throw.
        if (received.size() < 12 || head_end == std::string::npos) return reply;
        reply.status = std::stoi(received.substr(9, 3));
        reply.head = received.substr(0, head_end);
        reply.body = received.substr(head_end + 4);
        return reply;
    }

    TestServer server_{options()};
    TestBrowser browser_{server_};
};

TEST_F(LogoRoutesTest, UploadStoresServesAndLinksTheLogo) {
    // The server is already running at this point, so the port in the address checked below shows
    // that a setting changed later still takes effect on the next upload.
    util::atomic_write_file(server_.data_path("app-config.json"), R"({"bind_port": 8791})");
    // Index 0 is the first row in channel-number order: News (3), not Sport (20) that the file lists first.
    auto response = upload("/logo/0", "Logo.PNG", kPng);
    EXPECT_EQ(response.status, 302);
    // The anchor holds the channel number, 3, and not the index 0 from the request path.
    EXPECT_EQ(response.header("Location").value_or(""), "/channels#channel-3");
    EXPECT_EQ(flashes(), util::Json::array({{"success", "Updated logo for News."}}));

    // The base comes from the channel's tvg-id, News.US, and only the extension comes from the
    // uploaded name Logo.PNG.
    EXPECT_EQ(util::read_file(logo_path("news.us.png")), kPng);
    auto saved = rows();
    ASSERT_EQ(saved.size(), 2u);
    // Saved in sorted order, with the new address and nothing else changed.
    EXPECT_EQ(saved[0].name, "News");
    EXPECT_EQ(saved[0].logo, "http://127.0.0.1:8791/logos/news.us.png");
    EXPECT_EQ(saved[1].name, "Sport");
    EXPECT_EQ(saved[1].logo, "");
    // The upload saves the playlist once, and that save keeps one backup of the version before it.
    EXPECT_EQ(backup_count(), 1u);

    // Served without sign-in, with revalidation.
    TestBrowser visitor(server_);
    auto served = visitor.get("/logos/news.us.png");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, kPng);
    EXPECT_EQ(served.header("Content-Type").value_or(""), "image/png");
    const std::string etag = served.header("ETag").value_or("");
    const std::string modified = served.header("Last-Modified").value_or("");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    auto by_tag = visitor.get("/logos/news.us.png", {{"If-None-Match", etag}});
    // A 304 must carry no body; the client goes on using the copy it already has.
    EXPECT_EQ(by_tag.status, 304);
    EXPECT_EQ(by_tag.body, "");
    EXPECT_EQ(visitor.get("/logos/news.us.png", {{"If-Modified-Since", modified}}).status, 304);
    EXPECT_EQ(visitor.get("/logos/news.us.png", {{"If-None-Match", "\"other\""}}).status, 200);

    // A second upload for the same channel replaces the file under the same name.
    ASSERT_EQ(upload("/logo/0", "logo.png", kPng + "v2").status, 302);
    EXPECT_EQ(util::read_file(logo_path("news.us.png")), kPng + "v2");
    // A count of one also shows that replacing the file leaves no temporary file behind.
    EXPECT_EQ(logo_count(), 1u);
}

TEST_F(LogoRoutesTest, UploadUsesThePublicBaseUrl) {
    util::atomic_write_file(server_.data_path("app-config.json"),
                            R"({"public_base_url": "http://nas.lan:8790/"})");
    // Index 1 is Sport in channel-number order. The slash at the end of the configured base must
    // not show up twice in the stored address.
    ASSERT_EQ(upload("/logo/1", "sport.jpg", kJpeg).status, 302);
    EXPECT_EQ(rows()[1].logo, "http://nas.lan:8790/logos/sport.uk.jpg");
    EXPECT_TRUE(fs::is_regular_file(logo_path("sport.uk.jpg")));
}

TEST(LogoListeningPortTest, LocalAddressUsesThePortTheServerListensOn) {
    // A development run listens on HALVORN_GUIDE_PORT; the stored bind_port would point elsewhere.
    TestServer server({.environment = {{"HALVORN_GUIDE_PORT", "8795"}}});
    util::atomic_write_file(server.data_path("current.m3u"), kPlaylist);
    util::atomic_write_file(server.data_path("app-config.json"), R"({"bind_port": 8790})");
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // The request is put together by hand because upload() belongs to the fixture, whose server is
    // started without this environment variable.
    const std::string boundary = "----halvorn-port-test";
    web::ClientRequest request;
    request.method = "POST";
    request.url = "/logo/0";
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                   browser.csrf_token() + "\r\n--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"logo_file\"; filename=\"logo.png\"\r\n"
                   "Content-Type: image/png\r\n\r\n" +
                   kPng + "\r\n--" + boundary + "--\r\n";
    ASSERT_EQ(browser.send(request).status, 302);
    // Position 0 means the address begins with this text; a match further in, or none at all,
    // fails.
    EXPECT_EQ(server.core().load_current()[0].logo.find("http://127.0.0.1:8795/logos/"), 0u)
        << server.core().load_current()[0].logo;
}

TEST_F(LogoRoutesTest, UploadErrorsChangeNothing) {
    struct Case {
        std::string path;
        // No value sends no file part; an empty string sends a part without a file name.
        std::optional<std::string> filename;
        std::string bytes;
        std::string message;
        std::string location;
    };
    // The playlist has two rows, so index 2 is the first one past the end, and the long number
    // exceeds any 64-bit integer and must not wrap round to a valid row. Problems with the row or
    // the file name lead back to "/", problems with the content to "/channels". The big file has a
    // valid signature and is one byte over the limit, so size is its only fault; the message
    // differs from the one validate_logo_bytes gives.
    const Case cases[] = {
        {"/logo/2", "a.png", kPng, "Channel not found.", "/"},
        {"/logo/99999999999999999999999", "a.png", kPng, "Channel not found.", "/"},
        {"/logo/0", std::nullopt, "", "Choose a logo image first.", "/"},
        {"/logo/0", "", kPng, "Choose a logo image first.", "/"},
        {"/logo/0", "logo.bmp", kPng, "Logo must be PNG, JPG, JPEG, WEBP, or GIF.", "/"},
        {"/logo/0", "logo", kPng, "Logo must be PNG, JPG, JPEG, WEBP, or GIF.", "/"},
        {"/logo/0", "notes.png", "plain text, not an image",
         "The uploaded file does not match its image extension.", "/channels"},
        {"/logo/0", "photo.jpg", kPng, "The uploaded file does not match its image extension.", "/channels"},
        {"/logo/0", "short.webp", "RIFF1234WEB", "The uploaded file does not match its image extension.",
         "/channels"},
        {"/logo/0", "empty.png", "", "Logo file is empty.", "/channels"},
        {"/logo/0", "big.png", kPng + std::string(app::kMaxLogoUploadBytes + 1 - kPng.size(), 'x'),
         "The selected file is too large.", "/channels"},
    };
    const std::string before = util::read_file(server_.data_path("current.m3u"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.filename.value_or("(no file)"));
        auto response = upload(c.path, c.filename, c.bytes);
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(response.header("Location").value_or(""), c.location);
        EXPECT_EQ(flashes(), util::Json::array({{"error", c.message}}));
    }
    // Comparing the whole file after all the cases catches even a save that only reorders the
    // rows.
    EXPECT_EQ(util::read_file(server_.data_path("current.m3u")), before);
    EXPECT_EQ(logo_count(), 0u);
    EXPECT_EQ(backup_count(), 0u);

    // Not a number: no such address.
    EXPECT_EQ(upload("/logo/first", "a.png", kPng).status, 404);
    // A sign is no part of a valid index, so this path matches no route and gets a plain 404,
    // unlike an unused number such as 2, which redirects with a message.
    EXPECT_EQ(upload("/logo/-1", "a.png", kPng).status, 404);
}

// Both checks go through the remove route. Without a session the answer is a redirect to the login
// page; with a session but no token it is a 400. Neither may touch the playlist.
TEST_F(LogoRoutesTest, UploadNeedsSignInAndToken) {
    TestBrowser stranger(server_);
    auto response = stranger.post_form("/logo/0/remove", {});
    EXPECT_EQ(response.status, 302);
    EXPECT_NE(response.header("Location").value_or("").find("/login"), std::string::npos);
    EXPECT_EQ(browser_.post_form("/logo/0/remove", {}, false).status, 400);
    EXPECT_EQ(util::read_file(server_.data_path("current.m3u")), kPlaylist);
}

TEST_F(LogoRoutesTest, RemoveDeletesOnlyAHostedFileAndAlwaysClearsTheField) {
    // The link made below points at this file, so its content at the end shows whether a removal
    // followed the link out of the logo directory.
    const fs::path outside = server_.data_path("outside.png");
    util::atomic_write_file(outside, kPng);
    fs::create_directory(logo_path("folder"));
    fs::create_symlink(outside, logo_path("link.png"));

    struct Case {
        std::string logo;
        // Left empty when the address must not lead to a deletion of any file, or when its target
        // was already set up above.
        std::string stored;  // a file placed in the logo directory first
        bool deleted;
    };
    // Whether a file is deleted depends on the path: it needs a /logos/ part followed by a plain
    // file name. The host is not compared, which is why moved.png goes although its address names
    // another site.
    const Case cases[] = {
        {"http://127.0.0.1:8790/logos/news.us.png", "news.us.png", true},
        {"https://cdn.other.example/tv/logos/moved.png", "moved.png",
         true},                                                           // another site, same last segment
        {"https://cdn.other.example/img/plain.png", "plain.png", false},  // no /logos/ path
        {"http://127.0.0.1:8790/logos/", "", false},
        {"http://127.0.0.1:8790/logos/..", "", false},
        {"http://127.0.0.1:8790/logos/.", "", false},
        {"http://127.0.0.1:8790/logos/a\\..\\..\\auth.json", "", false},
        {"http://127.0.0.1:8790/logos/folder", "", false},
        {"http://127.0.0.1:8790/logos/link.png", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logo);
        if (!c.stored.empty()) util::atomic_write_file(logo_path(c.stored), kPng);
        auto current = rows();
        // The route's index 0 means News, but the first load returns Sport first. Without sorting,
        // the test would put the logo on the wrong row.
        app::sort_channels(current);
        current[0].logo = c.logo;
        // Saving through the server's own operation sets up the row the way the application stores
        // it, and the policy keeps this preparation from adding backups.
        server_.core().operation(app::kSaveChannels)(current, app::BackupPolicy::kNoBackup);

        auto response = browser_.post_form("/logo/0/remove", {});
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(response.header("Location").value_or(""), "/channels#channel-3");
        EXPECT_EQ(flashes(), util::Json::array({{"success", "Removed logo for News."}}));
        // The field is cleared in each case, even when no file was deleted, so an odd address can
        // never get stuck on a channel.
        EXPECT_EQ(rows()[0].logo, "");
        if (!c.stored.empty()) {
            EXPECT_EQ(fs::exists(logo_path(c.stored)), !c.deleted);
        }
    }
    EXPECT_TRUE(fs::is_directory(logo_path("folder")));
    // The link itself must still be there, not only its target, so a removal may neither follow it
    // nor unlink it.
    EXPECT_TRUE(fs::is_symlink(logo_path("link.png")));
    EXPECT_EQ(util::read_file(outside), kPng);
    EXPECT_TRUE(fs::exists(server_.data_path("auth.json")));
    EXPECT_TRUE(fs::is_regular_file(logo_path("plain.png")));

    // Index 5 is past the two rows: the request ends at "/" with an error, not at a channel
    // anchor.
    EXPECT_EQ(browser_.post_form("/logo/5/remove", {}).header("Location").value_or(""), "/");
    EXPECT_EQ(flashes(), util::Json::array({{"error", "Channel not found."}}));
}

TEST_F(LogoRoutesTest, ServingNeverLeavesTheLogoDirectory) {
    // The link has an image extension and sits inside the directory, so a check of the name alone
    // would let it through; only looking at what it resolves to, or refusing links, gives a 404.
    fs::create_symlink(server_.data_path("auth.json"), logo_path("account.png"));
    fs::create_directory(logo_path("folder"));
    // The same climb is tried plain and encoded: %2E is a dot, %2F a slash and %5C a backslash.
    // Decoding has to come before the check, or "..%2Fauth.json" would look like a harmless single
    // name.
    const std::string targets[] = {
        "/logos/missing.png",
        "/logos/../auth.json",
        "/logos/%2E%2E/auth.json",
        "/logos/..%2Fauth.json",
        "/logos/folder/../../auth.json",
        "/logos/%2Fetc%2Fpasswd",
        "/logos//etc/passwd",
        "/logos/..%5Cauth.json",
        "/logos/account.png",
        "/logos/folder",
        "/logos/.",
        "/logos/..",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        Reply reply = raw_get(target);
        EXPECT_EQ(reply.status, 404);
        // The same body for each target means a visitor cannot tell a refused path from a file
        // that does not exist.
        EXPECT_EQ(reply.body, "Logo not found.");
        EXPECT_NE(reply.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    }
    // A path that stays inside is fine.
    util::atomic_write_file(logo_path("kept.gif"), "GIF89a");
    // The ".." only cancels "folder", so the path resolves to logos/kept.gif. The rule is about
    // where a path ends up, not about whether it contains dots.
    Reply inside = raw_get("/logos/folder/../kept.gif");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "GIF89a");
}

// --- logos of older installations -----------------------------------------------------------------

TEST(LegacyLogoCopyTest, CopiesMissingFilesAtStartKeepingTimes) {
    TempDir root;
    // This is static/logos under the app_dir set below, which is where the copy looks for the old
    // files.
    const fs::path legacy = root / "app" / "static" / "logos";
    const fs::path data = root / "data";
    fs::create_directories(legacy / "nested");
    fs::create_directories(data / "logos");
    util::atomic_write_file(legacy / "old.png", "legacy old");
    util::atomic_write_file(legacy / "kept.png", "legacy kept");
    util::atomic_write_file(legacy / "nested" / "deep.png", "nested");
    util::atomic_write_file(root / "secret.txt", "secret");
    fs::create_symlink(root / "secret.txt", legacy / "link.png");
    // The same name exists on both sides with different content, which shows which one wins.
    util::atomic_write_file(data / "logos" / "kept.png", "already here");
    // 24 * 400 hours is 400 days, far enough back that a copy stamped with the current time could
    // not be mistaken for one that kept the original time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(legacy / "old.png", old_time);

    app::CoreOptions options;
    std::map<std::string, std::string> variables{{"HALVORN_DATA_DIR", data.string()},
                                                 {"HALVORN_NO_BROWSER", "1"}};
    // getenv returns null when HOME is unset, and a string cannot be built from null, so the
    // variable is passed on only when it exists.
    if (const char* home = std::getenv("HOME")) variables.emplace("HOME", home);
    options.environment = platform::Environment(variables);
    options.platform = platform::PlatformKind::kOther;
    options.app_dir = root / "app";
    options.resource_dir = fs::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
    // Building the application performs the copy; the test makes no call of its own for the first
    // run.
    auto core = bootstrap::build_application(std::move(options));

    EXPECT_EQ(util::read_file(data / "logos" / "old.png"), "legacy old");
    EXPECT_EQ(fs::last_write_time(data / "logos" / "old.png"), old_time);
    EXPECT_EQ(util::read_file(data / "logos" / "kept.png"), "already here");
    // Only files directly in the old directory are copied; subdirectories are not entered.
    EXPECT_FALSE(fs::exists(data / "logos" / "nested"));
    // symlink_status looks at the entry itself. A plain exists() follows links and would also
    // report false for a copied link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "logos" / "link.png")));
    // The legacy directory is left as it was.
    EXPECT_EQ(util::read_file(legacy / "old.png"), "legacy old");

    // Running again (the next start) copies nothing new and changes nothing.
    util::atomic_write_file(data / "logos" / "old.png", "edited since");
    // The target now differs from the old file but has the same name. The copy goes by existence
    // and does not compare content, so later changes survive each start.
    app::copy_legacy_logos(*core);
    EXPECT_EQ(util::read_file(data / "logos" / "old.png"), "edited since");
}

}  // namespace
}  // namespace halvorn::testing
