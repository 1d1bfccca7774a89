// The guide source uploads and the guide map save, over real HTTP.

#include "app/guide/guide_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/guide/xmltv_sources.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// Shared upload fixture. Its two channel elements are what the "2 guide channels" messages count,
// the programme adds nothing to that number, and its ids double as the listing ids that the map
// tests match against.
constexpr std::string_view kTwoChannelGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="bbc.one"><display-name>BBC One</display-name></channel>
  <channel id="itv.one"><display-name>ITV</display-name></channel>
  <programme channel="bbc.one" start="20250101000000 +0000"><title>News</title></programme>
</tv>
)";

// One file part of a multipart body. upload() pastes field and filename unescaped between double
// quotes, so neither may hold a quote or a line break; an empty filename is still sent, as
// filename="".
struct FilePart {
    std::string field;
    std::string filename;
    std::string bytes;
};

TestServerOptions with_flash_reader() {
    TestServerOptions options;
    return options;
}

class GuideRoutesTest : public ::testing::Test {
  protected:
    // Runs for each test on a server of its own. The account has to exist before the sign-in, and
    // later posts rely on that session for their CSRF token.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
        browser_.get("/test-flashes");  // drop the sign-in message
    }

    // A multipart form post with the session's CSRF token and the given file parts.
    web::ClientResponse upload(std::string_view path, const std::vector<FilePart>& files) {
        // The boundary must not occur inside any part's bytes, the compressed ones included, or
        // the part would end early.
        const std::string boundary = "----halvorn-test-boundary-7d91";
        // The token goes out as the first part and is there even when no files are given, so an
        // empty list tests a missing file and not a missing token.
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                           browser_.csrf_token() + "\r\n";
        // Each part is declared as application/xml whatever it holds, so a gzip upload gets no
        // hint from its content type.
        for (const FilePart& file : files) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
                    "\"; filename=\"" + file.filename + "\"\r\nContent-Type: application/xml\r\n\r\n" +
                    file.bytes + "\r\n";
        }
        // The closing delimiter carries two more dashes than the ones between parts; without them
        // the body counts as unfinished.
        body += "--" + boundary + "--\r\n";
        web::ClientRequest request;
        request.method = "POST";
        request.url = std::string(path);
        // The header names the bare boundary, while the delimiter lines in the body put two dashes
        // in front of it.
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = std::move(body);
        return browser_.send(std::move(request));
    }

    // The one flash message of the last request, as [category, text].
    util::Json flashes() { return util::Json::parse(browser_.get("/test-flashes").body); }
    // Builds the whole expected list, [[category, text]], so comparing it with flashes() also
    // proves that no second message was shown. The explicit array calls keep the pair of strings a
    // list.
    static util::Json one_flash(std::string_view category, std::string_view text) {
        return util::Json::array({util::Json::array({category, text})});
    }

    void write(std::string_view name, std::string_view bytes) {
        util::atomic_write_file(server_.data_path(name), bytes);
    }
    // Names of the files in the backups directory, sorted because a directory iterator promises no
    // order. A directory that does not exist yet counts as no backups; iterating over it would
    // throw.
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        if (!fs::exists(server_.data_path("backups"))) return names;
        for (const auto& entry : fs::directory_iterator(server_.data_path("backups"))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before browser_, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the server outlives its browser.
    TestServer server_{with_flash_reader()};
    TestBrowser browser_{server_};
};

// What differs between the three uploads: the URL, the form field read, the file replaced in the
// data directory, the redirect afterwards and the start of the backup's name.
struct SourceRoute {
    std::string path;
    std::string field;
    std::string target;
    std::string location;
    std::string backup_prefix;
};

// The order is relied on: the tests below keep their expected messages and labels in parallel
// lists indexed by position here. The first backup prefix does not follow from its target's name,
// so it is spelled out.
const std::vector<SourceRoute> kSourceRoutes = {
    {"/upload-xmltv", "xmltv", "current.xml", "/", "current-xmltv-"},
    {"/epg/source/channels", "channels_xml", "halvorn-channels.xml", "/automation", "halvorn-channels-"},
    {"/epg/source/guide", "real_guide_xml", "halvorn-real-guide.xml", "/automation", "halvorn-real-guide-"},
};

TEST_F(GuideRoutesTest, UploadsReplaceTheSourceFileAfterABackup) {
    // One message per route, in kSourceRoutes order. Only the first reports a channel count.
    const std::vector<std::string> success = {
        "Loaded XMLTV with 2 guide channels.",
        "Channel catalog XML uploaded.",
        "Real guide XML uploaded.",
    };
    for (std::size_t i = 0; i < kSourceRoutes.size(); ++i) {
        const SourceRoute& route = kSourceRoutes[i];
        SCOPED_TRACE(route.path);
        // First upload: nothing to back up yet.
        auto reply = upload(route.path, {{route.field, "guide.xml", std::string(kTwoChannelGuide)}});
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(reply.header("Location").value_or(""), route.location);
        EXPECT_EQ(flashes(), one_flash("success", success[i]));
        EXPECT_EQ(util::read_file(server_.data_path(route.target)), kTwoChannelGuide);

        // Differs from the first upload, so the contents show which of the two is live and which
        // was backed up.
        const std::string replacement = "<tv><channel id=\"x\"/></tv>";
        upload(route.path, {{route.field, "other.xml", replacement}});
        // Reads the message only to use it up; left unread, it would join the next route's message
        // and break the one_flash comparison.
        flashes();
        EXPECT_EQ(util::read_file(server_.data_path(route.target)), replacement);
        // No work file with this suffix may stay beside the target once the upload is done.
        EXPECT_FALSE(fs::exists(server_.data_path(route.target + ".upload-test")));
        // The backups directory is shared by all routes, so the copies are picked by prefix.
        // Exactly one is expected: the first upload found no file to copy, the second copied the
        // first.
        std::vector<std::string> copies;
        for (const std::string& name : backups()) {
            if (name.starts_with(route.backup_prefix)) copies.push_back(name);
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(util::read_file(server_.data_path("backups") / copies[0]), kTwoChannelGuide);
    }
    // Every message has been read by now, and a read message is not shown again.
    EXPECT_EQ(flashes(), util::Json::array());
    // The wording has no singular form: one channel is still reported as "1 guide channels."
    upload("/upload-xmltv", {{"xmltv", "one.xml", "<tv><channel id=\"a\"/></tv>"}});
    EXPECT_EQ(flashes(), one_flash("success", "Loaded XMLTV with 1 guide channels."));
}

TEST_F(GuideRoutesTest, RefusedUploadsLeaveTheTargetUntouched) {
    // The parts leave their field name blank, because each case runs against all three routes; the
    // loop fills in the route's own field.
    struct Case {
        std::vector<FilePart> files;
        std::vector<std::string> messages;  // per route, in kSourceRoutes order
    };
    const std::string truncated = "<tv>\n  <channel id=\"a\">\n";
    const std::vector<Case> cases = {
        {{},
         {"Choose an XMLTV file first.", "Choose halvorn-channels.xml first.",
          "Choose halvorn-real-guide.xml first."}},
        {{{"", "", std::string(kTwoChannelGuide)}},  // the field of each route, but no file name
         {"Choose an XMLTV file first.", "Choose halvorn-channels.xml first.",
          "Choose halvorn-real-guide.xml first."}},
        {{{"", "empty.xml", " \r\n\t "}},
         {"XMLTV import failed: XMLTV file is empty.", "Channel catalog XML file is empty.",
          "Programme listings XML file is empty."}},
        {{{"", "bad.xml", truncated}},
         {"XMLTV import failed: XMLTV is not valid XML: ", "Channel catalog XML is not valid XML: ",
          "Programme listings XML is not valid XML: "}},
    };
    for (std::size_t i = 0; i < kSourceRoutes.size(); ++i) {
        const SourceRoute& route = kSourceRoutes[i];
        // Gives the route something to lose: an overwrite would change these bytes, and a backup
        // made too early would have a file to copy.
        write(route.target, "<tv>kept</tv>");
        for (const Case& refused : cases) {
            const std::string& message = refused.messages[i];
            SCOPED_TRACE(route.path + ": " + message);
            // A copy, since the cases are const and reused with another field name for the next
            // route.
            std::vector<FilePart> files = refused.files;
            for (FilePart& file : files) file.field = route.field;
            auto reply = upload(route.path, files);
            EXPECT_EQ(reply.status, 302);
            EXPECT_EQ(reply.header("Location").value_or(""), route.location);
            const util::Json shown = flashes();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0][0], "error");
            const std::string text = shown[0][1].get<std::string>();
            // An expected text ending in ": " is only a prefix. The parser's own wording follows
            // it and is left open, but the position at the end must still be right.
            if (message.ends_with(": ")) {
                EXPECT_TRUE(text.starts_with(message)) << text;
                EXPECT_TRUE(text.ends_with(": line 3, column 1")) << text;
            } else {
                EXPECT_EQ(text, message);
            }
            EXPECT_EQ(util::read_file(server_.data_path(route.target)), "<tv>kept</tv>");
        }
    }
    // Nothing was copied for any route, so a backup is made only once an upload has been accepted.
    EXPECT_TRUE(backups().empty());
    // A file in another field does not count.
    upload("/upload-xmltv", {{"channels_xml", "guide.xml", std::string(kTwoChannelGuide)}});
    EXPECT_EQ(flashes(), one_flash("error", "Choose an XMLTV file first."));
}

// Public guide feeds are published gzip-compressed; every guide upload takes them as they come.
TEST_F(GuideRoutesTest, GzipUploadsAreStoredDecompressed) {
    // The sample is uploaded exactly as stored on disk, still compressed; the stored result is
    // compared with what read_data_file gives for the same name.
    const std::string sample = read_file(data_file("epgshare01-sample.xml.gz"));
    const std::vector<std::string> success = {"Loaded XMLTV with 2 guide channels.",
                                              "Channel catalog XML uploaded.", "Real guide XML uploaded."};
    for (std::size_t i = 0; i < kSourceRoutes.size(); ++i) {
        const SourceRoute& route = kSourceRoutes[i];
        SCOPED_TRACE(route.path);
        upload(route.path, {{route.field, "epgshare01.xml.gz", sample}});
        EXPECT_EQ(flashes(), one_flash("success", success[i]));
        EXPECT_EQ(util::read_file(server_.data_path(route.target)),
                  read_data_file("epgshare01-sample.xml.gz"));
    }
    // The magic decides, not the name; a second member is part of the same file.
    const std::string guide(kTwoChannelGuide);
    // The cut falls between the two channels, so neither half is a complete document. Finding both
    // channels proves that the two gzip members were joined before parsing.
    const std::size_t split = guide.find("  <channel id=\"itv.one\"");
    upload("/upload-xmltv",
           {{"xmltv", "guide.xml", util::gzip(guide.substr(0, split)) + util::gzip(guide.substr(split))}});
    EXPECT_EQ(flashes(), one_flash("success", "Loaded XMLTV with 2 guide channels."));
    EXPECT_EQ(util::read_file(server_.data_path("current.xml")), guide);
    upload("/upload-xmltv", {{"xmltv", "tvplus.xml.gz", read_file(data_file("tvplus.com.tr.xml.gz"))}});
    EXPECT_EQ(flashes(), one_flash("success", "Loaded XMLTV with 144 guide channels."));
}

TEST_F(GuideRoutesTest, RefusedGzipUploadsLeaveTheTargetUntouched) {
    const std::string compressed = util::gzip(std::string(kTwoChannelGuide));
    // Each case holds the raw bytes sent and the text expected after the route's label, compared
    // in full this time.
    struct Case {
        std::string bytes;
        std::string problem;  // after the label
    };
    const std::vector<Case> cases = {
        {compressed.substr(0, compressed.size() / 2),
         " file is compressed with gzip but could not be decompressed: it is damaged or incomplete."},
        {compressed.substr(0, compressed.size() - 4) + "\x01\x02\x03\x04",  // wrong length in the trailer
         " file is compressed with gzip but could not be decompressed: it is damaged or incomplete."},
        {compressed + "trailing text",
         " file is compressed with gzip but could not be decompressed: it is damaged or incomplete."},
        {util::gzip(" \n\t "), " file is empty."},
        {util::gzip("<tv>\n<channel id=\"a\">\n</tv>\n"),
         " is not valid XML: mismatched tag: line 3, column 3"},
    };
    // In kSourceRoutes order. The first label includes the prefix that only the XMLTV import puts
    // before its problems.
    const std::vector<std::string> labels = {"XMLTV import failed: XMLTV", "Channel catalog XML",
                                             "Programme listings XML"};
    for (std::size_t i = 0; i < kSourceRoutes.size(); ++i) {
        const SourceRoute& route = kSourceRoutes[i];
        write(route.target, "<tv>kept</tv>");
        for (const Case& refused : cases) {
            SCOPED_TRACE(route.path + ":" + refused.problem);
            upload(route.path, {{route.field, "guide.xml.gz", refused.bytes}});
            EXPECT_EQ(flashes(), one_flash("error", labels[i] + refused.problem));
            EXPECT_EQ(util::read_file(server_.data_path(route.target)), "<tv>kept</tv>");
        }
    }
    EXPECT_TRUE(backups().empty());
}

TEST_F(GuideRoutesTest, FileSystemFailuresOnlyTheXmltvImportReports) {
    // A directory where the file belongs cannot be replaced.
    for (const SourceRoute& route : kSourceRoutes)
        fs::create_directories(server_.data_path(route.target) / "blocked");
    upload("/upload-xmltv", {{"xmltv", "guide.xml", std::string(kTwoChannelGuide)}});
    const util::Json shown = flashes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][0], "error");
    // Only the prefix is compared, because the rest of the message comes from the failed file
    // operation.
    EXPECT_TRUE(shown[0][1].get<std::string>().starts_with("XMLTV import failed: ")) << shown;

    // These two routes do not turn the failure into a flash message and a redirect; it surfaces as
    // a 500 response, and the directory is still in place.
    for (const SourceRoute& route : {kSourceRoutes[1], kSourceRoutes[2]}) {
        SCOPED_TRACE(route.path);
        auto reply = upload(route.path, {{route.field, "guide.xml", std::string(kTwoChannelGuide)}});
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(fs::is_directory(server_.data_path(route.target)));
    }
}

TEST_F(GuideRoutesTest, UploadedEntityDeclarationsAreNotExpanded) {
    const std::string declarations =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n  <!ENTITY ext SYSTEM \"file:///etc/hostname\">\n"
        "  <!ENTITY a \"&b;&b;&b;&b;&b;&b;&b;&b;\">\n  <!ENTITY b \"&a;\">\n  <!ENTITY c \"C\">\n]>\n";
    upload("/upload-xmltv",
           {{"xmltv", "entities.xml",
             declarations + "<tv><channel id=\"small\"><display-name>&c;</display-name></channel>"
                            "<channel id=\"outside\"><display-name>&ext;</display-name></channel></tv>"}});
    // The looping entities are declared here but not referenced, and that alone does not refuse
    // the upload.
    EXPECT_EQ(flashes(), one_flash("success", "Loaded XMLTV with 2 guide channels."));
    const auto channels = app::parse_xmltv_channels(server_.data_path("current.xml"));
    ASSERT_EQ(channels.entries.size(), 2u);
    // The names keep the references as written: even the harmless c does not become "C", and ext
    // brings in nothing from the file it names.
    EXPECT_EQ(channels.entries[0].names, std::vector<std::string>{"&c;"});
    EXPECT_EQ(channels.entries[1].names, std::vector<std::string>{"&ext;"});

    // A reference that loops is not well-formed.
    upload("/upload-xmltv",
           {{"xmltv", "loop.xml",
             declarations + "<tv><channel id=\"loop\"><display-name>&a;</display-name></channel></tv>"}});
    // Column 38 is where the reference starts: the tv tag takes 4 characters, the channel tag 19
    // and the display-name tag 14, 37 in all.
    EXPECT_EQ(
        flashes(),
        one_flash(
            "error",
            "XMLTV import failed: XMLTV is not valid XML: recursive entity reference: line 8, column 38"));
    // Still the two channels of the first upload, so the refused document did not replace it.
    EXPECT_EQ(app::parse_xmltv_channels(server_.data_path("current.xml")).entries.size(), 2u);
}

// A document whose elements nest `depth` levels deep: a programme whose title holds the rest.
std::string nested_listings(int depth) {
    std::string xml = "<tv>\n<channel id=\"a\"/>\n<programme channel=\"a\" start=\"20250101000000 +0000\">\n";
    for (int level = 3; level <= depth; ++level) xml += "<sub-title>\n";
    for (int level = 3; level <= depth; ++level) xml += "</sub-title>";
    return xml + "</programme>\n</tv>\n";
}

TEST_F(GuideRoutesTest, UploadsMustBeStrictlyWellFormedAndShallow) {
    // The label only names the case in the trace, since the bytes are not printable in every case.
    struct Case {
        std::string label;
        std::string bytes;
        std::string problem;  // after "<label> is not valid XML: "
    };
    // Positions point at the offending token: the second start attribute begins at column 22, the
    // stray byte follows "<pro" at column 5, and U+FFFE follows the 18 characters of "<programme
    // channel" at column 19.
    const std::vector<Case> cases = {
        {"duplicated attribute", "<tv>\n<programme start=\"1\" start=\"2\" channel=\"a\"/></tv>",
         "duplicate attribute: line 2, column 22"},
        {"non-UTF-8 byte in an element name", "<tv>\n<pro\xFFgramme channel=\"a\"/></tv>",
         "not well-formed (invalid token): line 2, column 5"},
        {"U+FFFE in an attribute name", "<tv>\n<programme channel\xEF\xBF\xBE=\"a\"/></tv>",
         "not well-formed (invalid token): line 2, column 19"},
        {"65 levels", nested_listings(65), "element nested deeper than 64 levels: line 66, column 1"},
    };
    const std::vector<std::string> labels = {"XMLTV import failed: XMLTV", "Channel catalog XML",
                                             "Programme listings XML"};
    for (std::size_t i = 0; i < kSourceRoutes.size(); ++i) {
        const SourceRoute& route = kSourceRoutes[i];
        write(route.target, "<tv>kept</tv>");
        for (const Case& refused : cases) {
            SCOPED_TRACE(route.path + ": " + refused.label);
            upload(route.path, {{route.field, "guide.xml", refused.bytes}});
            EXPECT_EQ(flashes(), one_flash("error", labels[i] + " is not valid XML: " + refused.problem));
            EXPECT_EQ(util::read_file(server_.data_path(route.target)), "<tv>kept</tv>");
        }
        // 64 levels are still a guide.
        upload(route.path, {{route.field, "guide.xml", nested_listings(64)}});
        EXPECT_EQ(flashes()[0][0], "success") << route.path;
        EXPECT_EQ(util::read_file(server_.data_path(route.target)), nested_listings(64));
    }
}

TEST_F(GuideRoutesTest, RoutesNeedSignInAndTheToken) {
    // A browser without a session is sent to the sign-in page instead of having its save carried
    // out.
    TestBrowser stranger(server_);
    auto refused = stranger.post_form("/save-epg-map", {});
    EXPECT_EQ(refused.status, 302);
    EXPECT_TRUE(refused.header("Location").value_or("").starts_with("/login"))
        << refused.header("Location").value_or("");
    // Signed in but posting without the token, the browser gets a plain 400, not a redirect.
    EXPECT_EQ(browser_.post_form("/upload-xmltv", {}, false).status, 400);
    // Ties the endpoint names to their paths, so renaming either one fails here.
    EXPECT_EQ(server_.core().web().url_for("upload_xmltv"), "/upload-xmltv");
    EXPECT_EQ(server_.core().web().url_for("upload_channels_xml"), "/epg/source/channels");
    EXPECT_EQ(server_.core().web().url_for("upload_real_guide_xml"), "/epg/source/guide");
    EXPECT_EQ(server_.core().web().url_for("save_epg_mapping"), "/save-epg-map");
}

// Rows in display order: 2 (bbc.one), 10 (itv.one), then "A" (no guide id, keyed by name).
constexpr std::string_view kPlaylist =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-chno=\"A\" tvg-name=\"Local\",Local TV\nhttp://s/local\n"
    "#EXTINF:-1 tvg-chno=\"10\" tvg-id=\"itv.one\",ITV\nhttp://s/itv\n"
    "#EXTINF:-1 tvg-chno=\"2\" tvg-id=\"bbc.one\",BBC One\nhttp://s/bbc\n";

// Adds a playlist and listings to the signed-in server, so that the tests can post selections and
// read back epg-map.txt.
class SaveEpgMapTest : public GuideRoutesTest {
  protected:
    void SetUp() override {
        // The base step comes first because it creates the account and signs in; it also uses up
        // the sign-in message, which would otherwise show up in the first save.
        GuideRoutesTest::SetUp();
        write("current.m3u", kPlaylist);
        // No current.xml is written, so these listings are where a save finds the ids for its
        // exact-match check.
        write("halvorn-real-guide.xml", kTwoChannelGuide);
    }
    std::string saved_map() const { return util::read_file(server_.data_path("epg-map.txt")); }
    // Posts the form, checks the redirect back to the guide page and returns the messages, using
    // them up so that the next save starts with none.
    util::Json save(const std::vector<std::pair<std::string, std::string>>& fields) {
        auto reply = browser_.post_form("/save-epg-map", fields);
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(reply.header("Location").value_or(""), "/epg");
        return flashes();
    }
    // Stays true once a backup exists, so a test has to check for the absence of one before the
    // first save that makes it.
    bool map_backed_up() const {
        for (const std::string& name : backups()) {
            if (name.starts_with("epg-map-")) return true;
        }
        return false;
    }
};

// A row whose own guide id is in the listings matches without help, so choosing that same id
// stores no line. The spaces around the first posted value show that selections are trimmed.
TEST_F(SaveEpgMapTest, ExactMatchOverrideIsRedundant) {
    // No override stored: nothing changes, but the file is written.
    EXPECT_EQ(save({{"epg_0", " bbc.one "}}), one_flash("success", "EPG mappings saved (no changes)."));
    EXPECT_EQ(saved_map(), "");
    // There was no map file before this save, so there was nothing to copy.
    EXPECT_FALSE(map_backed_up());

    // The same choice, now with a stored line that repeats the automatic match: the line is
    // dropped and counted as redundant, after a backup of the old file.
    write("epg-map.txt", "bbc.one\tbbc.one\n");
    EXPECT_EQ(save({{"epg_0", "bbc.one"}}),
              one_flash("success", "EPG mappings saved (1 redundant exact-match override cleaned)."));
    EXPECT_EQ(saved_map(), "");
    EXPECT_TRUE(map_backed_up());
}

TEST_F(SaveEpgMapTest, SelectionsFollowTheDisplayOrder) {
    // One line for each outcome: itv.one gets a new value, Local TV is posted unchanged and counts
    // nothing, and the last key belongs to no row and must survive.
    write("epg-map.txt", "itv.one\told.itv\nLocal TV\tlocal.guide\nnot.in.playlist\tkept\n");
    // epg_0 is channel 2, epg_1 channel 10, epg_2 channel "A".
    EXPECT_EQ(save({{"epg_0", "bbc.hd"}, {"epg_1", "itv.hd"}, {"epg_2", "local.guide"}}),
              one_flash("success", "EPG mappings saved (1 added, 1 changed)."));
    // Lines are sorted by key in byte order, so the capital L comes before the lowercase ids. The
    // row without a guide id is keyed by its display name, Local TV, not by its tvg-name.
    EXPECT_EQ(saved_map(),
              "Local TV\tlocal.guide\nbbc.one\tbbc.hd\nitv.one\titv.hd\nnot.in.playlist\tkept\n");
    EXPECT_TRUE(map_backed_up());

    // Leaving out epg_2 acts like an empty choice: the mapping of Local TV is cleared, while the
    // key outside the playlist still stays.
    EXPECT_EQ(save({{"epg_0", "bbc.hd"}, {"epg_1", "itv.hd"}}),
              one_flash("success", "EPG mappings saved (1 cleared)."));
    EXPECT_EQ(saved_map(), "bbc.one\tbbc.hd\nitv.one\titv.hd\nnot.in.playlist\tkept\n");
    EXPECT_EQ(save({{"epg_0", "bbc.hd"}, {"epg_1", "itv.hd"}}),
              one_flash("success", "EPG mappings saved (no changes)."));
}

// Calls the update directly, without server or files, to reach combinations that are awkward to
// set up through the form.
TEST(EpgMapUpdate, CountsEveryKindOfChange) {
    auto row = [](std::string channel, std::string tvg_id, std::string name) {
        app::PlaylistChannel channel_row;
        channel_row.channel = std::move(channel);
        channel_row.tvg_id = std::move(tvg_id);
        channel_row.name = std::move(name);
        return channel_row;
    };
    // Leaves out sky.one on purpose: the first case needs a row whose own id the listings do not
    // carry.
    const std::set<std::string, std::less<>> listing_ids = {"bbc.one", "itv.one"};
    // rows and selections run in parallel, the choice at an index belonging to the row at that
    // index; an empty choice means none.
    struct Case {
        std::string label;
        std::vector<app::PlaylistChannel> rows;
        std::vector<std::string> selections;
        app::EpgMap saved;
        app::EpgMap expected;
        std::string message;
    };
    // In the third case the key " bbc.one " keeps its spaces and is cleared, while itv.one stays:
    // its row has no guide id, so the stored line is not redundant. In the fourth, the choice
    // equals the trimmed id, so the old bbc.hd is removed and counted as redundant, not as changed
    // or cleared.
    const std::vector<Case> cases = {
        {"the row's own id is redundant only when the listings carry it",
         {row("1", "bbc.one", "BBC"), row("2", "sky.one", "Sky")},
         {"bbc.one", "sky.one"},
         {{"bbc.one", "bbc.one"}},
         {{"sky.one", "sky.one"}},
         "EPG mappings saved (1 added, 1 redundant exact-match override cleaned)."},
        {"a choice made through a row without a guide id stays, though another row has that id",
         {row("1", "bbc.one", "BBC"), row("2", "", "bbc.one")},
         {"", "bbc.one"},
         {},
         {{"bbc.one", "bbc.one"}},
         "EPG mappings saved (1 added)."},
        {"keys are untrimmed; a repeated choice counts nothing; unknown keys stay",
         {row("1", " bbc.one ", "BBC"), row("2", "", "itv.one")},
         {"", "itv.one"},
         {{" bbc.one ", "x"}, {"itv.one", "itv.one"}, {"gone", "y"}},
         {{"gone", "y"}, {"itv.one", "itv.one"}},
         "EPG mappings saved (1 cleared)."},
        {"a trimmed id equal to the choice is redundant",
         {row("1", " bbc.one ", "BBC")},
         {"bbc.one"},
         {{" bbc.one ", "bbc.hd"}},
         {},
         "EPG mappings saved (1 redundant exact-match override cleaned)."},
        {"plural redundant count",
         {row("1", "bbc.one", "BBC"), row("2", "itv.one", "ITV")},
         {"bbc.one", "itv.one"},
         {{"bbc.one", "bbc.one"}, {"itv.one", "itv.one"}},
         {},
         "EPG mappings saved (2 redundant exact-match overrides cleaned)."},
        {"an empty stored value counts as no previous choice",
         {row("1", "", "Local")},
         {"local.guide"},
         {{"Local", ""}},
         {{"Local", "local.guide"}},
         "EPG mappings saved (1 added)."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const app::EpgMapUpdate update =
            app::update_epg_map(test.rows, test.selections, test.saved, listing_ids);
        EXPECT_EQ(update.mapping, test.expected);
        EXPECT_EQ(app::epg_map_saved_message(update.counts), test.message);
    }
    // The counts are given as added, changed, cleared and redundant. All four are non-zero here,
    // which fixes their order in the message; the cases above show that zero counts are left out.
    EXPECT_EQ(
        app::epg_map_saved_message({3, 2, 1, 4}),
        "EPG mappings saved (3 added, 2 changed, 1 cleared, 4 redundant exact-match overrides cleaned).");
}

}  // namespace
}  // namespace halvorn::testing
