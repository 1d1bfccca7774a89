// The channel editing routes, the upload checks and the channel list page, over real HTTP.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/channels/channel_routes.hpp"
#include "app/model/playlist.hpp"
#include "app/model/uploads.hpp"
#include "app/pages/pages.hpp"
#include "file_edits.hpp"
#include "test_server.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Equals 16 * 1024 * 1024 bytes. The upload tests use it on both sides of the limit: a body of
// exactly this size is accepted and one byte more is refused.
constexpr std::size_t kSixteenMiB = 16777216;

// What one form post did: the redirect and the flash messages it queued.
struct Outcome {
    // Stays 0 until finish copies the HTTP status in, so an Outcome that was never filled cannot
    // be mistaken for a 302.
    int status = 0;
    // Empty when the response carries no Location header, because finish falls back to an empty
    // string instead of failing.
    std::string location;
    // Pairs of category and text, in the order the server queued them, for example "success" and
    // "Loaded 2 channels.". The checks compare the whole text, so any change of wording in a route
    // has to be made here too.
    std::vector<std::pair<std::string, std::string>> flashes;
};

// A rendered playlist row in the form the tests write it: number, name and URL, plus extras.
std::string extinf(std::string_view attributes, std::string_view name, std::string_view url) {
    return "#EXTINF:-1 " + std::string(attributes) + "," + std::string(name) + "\n" + std::string(url) + "\n";
}

// Keeps the order of the rows, so one comparison with a literal list checks the values, the count
// and whether a route sorted the file or left its order alone.
std::vector<std::string> channels_of(const std::vector<app::PlaylistChannel>& rows) {
    std::vector<std::string> channels;
    for (const auto& row : rows) channels.push_back(row.channel);
    return channels;
}

// The counterpart of channels_of for display names, also in row order. Tests that renumber rows
// compare names to show that no row moved.
std::vector<std::string> names_of(const std::vector<app::PlaylistChannel>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.name);
    return names;
}

// Undoes attribute escaping so that values scraped from the page equal what a browser would
// submit. Each reference is decoded once, and unknown references are left as they stand.
std::string html_unescape(std::string text) {
    const std::pair<std::string, std::string> entities[] = {{"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
                                                            {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    // The ampersand entry has to stay last in the table. Decoded first, "&amp;lt;" would turn into
    // "&lt;" and then into "<", although the page meant the literal text "&lt;".
    for (const auto& [entity, character] : entities) {
        // The search resumes one character after the replacement, so a produced ampersand is not
        // read again: "&amp;amp;" becomes "&amp;" and stays that way.
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

// Gives each test its own server and a signed-in browser. Tests place a playlist on disk with
// store, act through post or upload, and then read the file back with stored or stored_text, so
// they check both the HTTP answer and what reached the disk.
class ChannelRoutesTest : public ::testing::Test {
  protected:
    // The browser is built from the server, which works because server_ is declared first and
    // members are initialised in declaration order.
    ChannelRoutesTest() : server_(with_flash_route()), browser_(server_) {}

    void SetUp() override {
        // The account has to exist before the browser can sign in with it. Every post in these
        // tests depends on that session, except those made through a separate browser that has not
        // signed in.
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    static TestServerOptions with_flash_route() {
        TestServerOptions options;
        return options;
    }

    // Writes the file directly instead of through a route, so it makes no backup. That is why
    // tests can expect a backup count of 0 after a refused edit and 1 after the first successful
    // one. The header line is added here, so callers pass rows alone.
    void store(std::string_view m3u_body) {
        util::atomic_write_file(server_.data_path(app::kCurrentPlaylist),
                                "#EXTM3U\n\n" + std::string(m3u_body));
    }
    // A missing playlist reads as an empty string, which lets tests compare texts before and after
    // without a separate check for existence.
    std::string stored_text() {
        return util::read_file_if_exists(server_.data_path(app::kCurrentPlaylist)).value_or("");
    }
    // Parses the file afresh on each call, in file order. Tests that must see list order have to
    // sort the result themselves or rely on the route having written sorted rows.
    std::vector<app::PlaylistChannel> stored() { return app::parse_m3u(stored_text()); }
    std::size_t backup_count() {
        std::size_t count = 0;
        std::error_code error;
        // The error code overload yields an empty range when the directory cannot be opened, so a
        // backup directory that does not exist yet counts as 0 instead of throwing.
        for (const auto& entry :
             std::filesystem::directory_iterator(server_.data_path(app::kBackupDir), error)) {
            if (entry.is_regular_file()) ++count;
        }
        return count;
    }

    // Turns a raw response into an Outcome by making a second request that collects the queued
    // flash messages. It uses the signed-in browser, so it fits responses to that browser and not
    // to a stranger. Run it after each flashing request before making the next; otherwise messages
    // of both would arrive together and the checks for exactly one flash would fail.
    Outcome finish(const web::ClientResponse& response) {
        Outcome outcome;
        outcome.status = response.status;
        outcome.location = response.header("Location").value_or("");
        auto flashes = browser_.get("/test-flashes");
        // Each element is an array whose first entry is the category and whose second is the text.
        // Anything that is not JSON throws here and fails the test.
        for (const auto& item : util::Json::parse(flashes.body)) {
            outcome.flashes.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        }
        return outcome;
    }
    Outcome post(std::string_view path, const Fields& fields) {
        return finish(browser_.post_form(path, fields));
    }

    // A multipart post with one file part (omitted when `field` is empty) and the CSRF token.
    Outcome upload(std::string_view path, std::string_view field, std::string_view filename,
                   std::string_view bytes) {
        // The header names the boundary as it is, while each delimiter in the body adds two dashes
        // in front. The text must not occur in the uploaded bytes, or the part would end early.
        const std::string boundary = "----halvorn-test-boundary-7f3a";
        std::string body;
        // The token travels as an ordinary form part, because this request is assembled by hand
        // and does not pass through post_form.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                browser_.csrf_token() + "\r\n";
        // An empty field name leaves the file part out altogether, while an empty file name still
        // sends a part. UploadErrorsLeaveThePlaylistAlone needs both forms, since the route must
        // answer them alike.
        if (!field.empty()) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                    "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: audio/x-mpegurl\r\n\r\n";
            body += bytes;
            body += "\r\n";
        }
        // The two dashes after the boundary mark the end of the multipart body.
        body += "--" + boundary + "--\r\n";
        web::ClientRequest request;
        request.method = "POST";
        request.url = std::string(path);
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = std::move(body);
        return finish(browser_.send(std::move(request)));
    }

    // Checks that a refused edit flashed `message`, went to `location` and wrote nothing.
    void expect_refused(const Outcome& outcome, const std::string& message, const std::string& location,
                        const std::string& text_before, std::size_t backups_before) {
        EXPECT_EQ(outcome.status, 302);
        EXPECT_EQ(outcome.location, location);
        // Guards the index below. A failed ASSERT leaves this helper but not the calling test, so
        // a test that loops over cases goes on with the next one.
        ASSERT_EQ(outcome.flashes.size(), 1u);
        EXPECT_EQ(outcome.flashes[0], std::make_pair(std::string("error"), message));
        // Compares the complete text instead of parsed rows, so even a rewrite that kept the same
        // channels in another layout would be noticed.
        EXPECT_EQ(stored_text(), text_before);
        // An unchanged count shows that the refusal came before the backup step. The caller passes
        // the count it expects, usually 0 because store makes no backup.
        EXPECT_EQ(backup_count(), backups_before);
    }

    // The channel table's rows as the page gets them: fetched from the address the page names, the
    // data its script builds the rows from. An empty object when the page fetches none.
    util::Json table_data(const std::string& page) {
        std::smatch source;
        // The raw string needs its own delimiter because the pattern contains a closing
        // parenthesis followed by a quote, which would end a plain raw literal. Group 1 captures
        // the address with its query.
        if (!std::regex_search(page, source,
                               std::regex(R"re(<script data-src="(/channels/table-data[^"]*)">)re")))
            return util::Json::object();
        // The address was read from an HTML attribute, so its entities are decoded before it is
        // requested. Using the page's own address also proves that the version it names is one the
        // server answers.
        const auto answer = browser_.get(html_unescape(source[1].str()));
        EXPECT_EQ(answer.status, 200) << source[1].str();
        // Returning an empty object after the recorded failure spares the caller a parse of an
        // error body. Callers check for "rows" before they index into the result.
        if (answer.status != 200) return util::Json::object();
        EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/json");
        return util::Json::parse(answer.body);
    }

    // The fields the channel page's table form would post, as the browser sends them: the form's
    // hidden inputs, then every field of every row from the table data.
    Fields table_form_fields(const std::string& page) {
        // The search starts at the save form, so hidden inputs of other forms on the page are not
        // collected. Without such a form the result is empty.
        const auto form_start = page.find("action=\"/save\"");
        if (form_start == std::string::npos) return {};
        const std::string form = page.substr(form_start, page.find("</form>", form_start) - form_start);
        Fields fields;
        // Matches inputs whose attributes come in the order type, name, value. If the template
        // writes them in another order, the field is silently missed here, and a missing version
        // field would turn a checked save into an unchecked one.
        const std::regex input(R"re(<input type="(?:text|hidden)" name="([^"]+)" value="([^"]*)")re");
        for (std::sregex_iterator it(form.begin(), form.end(), input), end; it != end; ++it) {
            fields.emplace_back((*it)[1].str(), html_unescape((*it)[2].str()));
        }
        const util::Json data = table_data(page);
        if (!data.contains("rows")) return fields;
        // The table data names its columns, and the loop below stops after those names. Each row
        // holds two more entries, the anchor and the duplicate flag, which are for display and are
        // not posted.
        const auto& names = data["fields"];
        for (std::size_t row = 0; row < data["rows"].size(); ++row) {
            for (std::size_t field = 0; field < names.size(); ++field) {
                // Builds the names the save route expects from position and column: row 0 with
                // column "name" becomes "ch_0_name". The position is the one in list order, not in
                // the file.
                fields.emplace_back("ch_" + std::to_string(row) + "_" + names[field].get<std::string>(),
                                    data["rows"][row][field].get<std::string>());
            }
        }
        return fields;
    }
    // Changes the first field of that name, or appends one when there is none. Replacing in place
    // matters because a second field of the same name would leave it to the server which of the
    // two counts.
    static void set_field(Fields& fields, const std::string& name, const std::string& value) {
        for (auto& [field_name, field_value] : fields) {
            if (field_name == name) {
                field_value = value;
                return;
            }
        }
        fields.emplace_back(name, value);
    }

    void expect_success(const Outcome& outcome, const std::string& message, const std::string& location) {
        EXPECT_EQ(outcome.status, 302);
        EXPECT_EQ(outcome.location, location);
        // Demands exactly one message, so a success accompanied by a warning does not pass. The
        // test for attributes that are not kept therefore compares its flashes directly.
        ASSERT_EQ(outcome.flashes.size(), 1u);
        EXPECT_EQ(outcome.flashes[0], std::make_pair(std::string("success"), message));
    }

    // Must stay above browser_, which is constructed from it and is destroyed before it.
    TestServer server_;
    TestBrowser browser_;
};

// ---- /upload ------------------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, UploadReplacesThePlaylistAfterOneBackup) {
    store(extinf("tvg-chno=\"1\"", "Old", "http://old"));
    // A byte-order mark and an invalid byte: the mark is skipped, the byte becomes U+FFFD.
    const std::string upload_bytes = "\xEF\xBB\xBF#EXTM3U\n" +
                                     extinf("tvg-chno=\"9\" group-title=\"News\"", "Caf\xE9", "http://a") +
                                     "#EXTINF:-1,Second\nhttp://b\n";
    auto outcome = upload("/upload", "playlist", "line-up.m3u", upload_bytes);
    expect_success(outcome, "Loaded 2 channels.", "/");
    // The upload replaces the playlist instead of adding to it: the stored "Old" row is gone and
    // just the two uploaded rows remain.
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    // The three bytes EF BF BD are U+FFFD in UTF-8. The lone E9 is a Latin-1 letter that is not
    // valid UTF-8 on its own.
    EXPECT_EQ(rows[0].name, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(rows[0].group, "News");
    EXPECT_EQ(names_of(rows)[1], "Second");
    EXPECT_FALSE(stored_text().starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(backup_count(), 1u);

    // One row still says "channels", the form a later hook recognises.
    expect_success(upload("/upload", "playlist", "one.m3u", extinf("", "Only", "http://c")),
                   "Loaded 1 channels.", "/");
    // The second upload had no "#EXTM3U" header line and was still accepted, so the header is not
    // required.
    EXPECT_EQ(names_of(stored()), std::vector<std::string>{"Only"});
    EXPECT_EQ(backup_count(), 2u);
}

TEST_F(ChannelRoutesTest, UploadErrorsLeaveThePlaylistAlone) {
    store(extinf("tvg-chno=\"1\"", "Kept", "http://kept"));
    // Taken before the cases run, since each refusal is compared with this same text. The cases
    // share one stored file, so a case that did write would make the following ones fail as well.
    const std::string before = stored_text();
    struct Case {
        const char* label;
        std::string field;
        std::string filename;
        std::string bytes;
        std::string message;
    };
    // A missing part, a part under another name and a part with an empty file name are all treated
    // as no choice; a browser sends the last form when nothing is selected. Entries without URL
    // lines do not count as channels. The two large bodies of 16,777,217 and 17,000,000 bytes both
    // lie above the limit of 16,777,216.
    const std::vector<Case> cases = {
        {"no file part", "", "", "", "Choose an M3U file first."},
        {"other field", "other", "list.m3u", extinf("", "A", "http://a"), "Choose an M3U file first."},
        {"empty file name", "playlist", "", extinf("", "A", "http://a"), "Choose an M3U file first."},
        {"no url lines", "playlist", "list.m3u", "#EXTM3U\n#EXTINF:-1,A\n#EXTINF:-1,B\n",
         "No playable M3U channel entries were found."},
        {"empty file", "playlist", "list.m3u", "", "No playable M3U channel entries were found."},
        {"one byte too many", "playlist", "big.m3u", std::string(kSixteenMiB + 1, '#'),
         "The selected file is too large."},
        {"17 MB", "playlist", "big.m3u", std::string(17000000, '#'), "The selected file is too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expect_refused(upload("/upload", c.field, c.filename, c.bytes), c.message, "/", before, 0);
    }
}

TEST_F(ChannelRoutesTest, UploadOfExactlyTheLimitIsAccepted) {
    std::string bytes = "#EXTM3U\n" + extinf("", "Edge", "http://edge");
    // Pads the file to the limit with one comment line, which adds no channel. The rows so far
    // take 37 bytes, and "#" and the line break take 2, so 16777216 - 37 - 2 = 16777177 filler
    // characters are needed.
    bytes += "#" + std::string(kSixteenMiB - bytes.size() - 2, 'x') + "\n";
    // Checks the padding arithmetic first; a file one byte short would pass without testing the
    // limit.
    ASSERT_EQ(bytes.size(), kSixteenMiB);
    expect_success(upload("/upload", "playlist", "edge.m3u", bytes), "Loaded 1 channels.", "/");
    EXPECT_EQ(names_of(stored()), std::vector<std::string>{"Edge"});
}

// The stored rows keep five attributes; the upload says what else the file carried.
TEST_F(ChannelRoutesTest, UploadWarnsAboutAttributesAndDirectivesItDoesNotKeep) {
    // Both rows carry tvg-shift but just the first has catchup, which gives the counts 2 and 1 in
    // the warning. The number attribute is one of those stored, so it must not be listed. The user
    // agent line is a directive, while the plain "#" line is ignored.
    const std::string playlist =
        "#EXTM3U\n" + extinf("tvg-chno=\"1\" tvg-shift=\"2\" catchup=\"default\"", "One", "http://a") +
        "#EXTINF:-1 tvg-shift=\"1\",Two\n#EXTVLCOPT:http-user-agent=Box/1.0\n"
        "# a comment, not a directive\nhttp://b\n";
    auto outcome = upload("/upload", "playlist", "provider.m3u", playlist);
    EXPECT_EQ(outcome.location, "/");
    // The attributes are not listed in the order they appear: the file has tvg-shift first, the
    // message catchup. The warning is a second flash after the success, because the upload went
    // through.
    EXPECT_EQ(
        outcome.flashes,
        (std::vector<std::pair<std::string, std::string>>{
            {"success", "Loaded 2 channels."},
            {"warning",
             "Not kept from this playlist: attributes catchup (1 channel), tvg-shift (2 channels); "
             "directive line #EXTVLCOPT (1 channel). Only each channel's number, name, group, guide id, "
             "guide name, logo and stream URL are stored."}}));
    // The rows themselves are what they always were.
    EXPECT_EQ(names_of(stored()), (std::vector<std::string>{"One", "Two"}));
    // The stored file is the parsed rows written out again, not the uploaded bytes, which is why
    // the attributes named in the warning are gone from disk.
    EXPECT_EQ(stored_text(), app::build_m3u(app::parse_m3u(playlist)));
}

// ---- /download ----------------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, DownloadSendsTheStoredFileAsAnAttachment) {
    // With no playlist on disk the route redirects with a message instead of sending an empty
    // file. The response passes through finish so that the flash is collected here and does not
    // linger.
    auto missing = finish(browser_.get("/download"));
    EXPECT_EQ(missing.status, 302);
    EXPECT_EQ(missing.location, "/");
    EXPECT_EQ(missing.flashes,
              (std::vector<std::pair<std::string, std::string>>{{"error", "Upload a playlist first."}}));

    // The unknown attribute tells a sent file from a rebuilt one: parsing and writing the rows
    // would drop x-extra, so equal bodies mean that the stored bytes went out unchanged.
    store(extinf("tvg-chno=\"1\" x-extra=\"kept on disk\"", "One", "http://one"));
    auto download = browser_.get("/download");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, stored_text());
    EXPECT_EQ(download.header("Content-Type").value_or(""), "audio/x-mpegurl");
    const std::string disposition = download.header("Content-Disposition").value_or("");
    EXPECT_TRUE(disposition.starts_with("attachment")) << disposition;
    EXPECT_NE(disposition.find("halvorn-guide-channels.m3u"), std::string::npos) << disposition;
}

// ---- /channels/add ------------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, AddChannelTakesTheNextNumberAndSortsTheRows) {
    // With no stored rows and no number given, the channel gets number 1. The redirect ends in the
    // anchor of the new row, so the page opens at it.
    expect_success(post("/channels/add", {{"name", "First"}, {"url", "http://first"}}),
                   "Added channel 1 — First.", "/channels#channel-1");
    EXPECT_EQ(backup_count(), 0u);  // there was no playlist to back up

    // "A" is not a number and does not take part in finding the next one, so the highest is 3 and
    // the new channel becomes 4. In the sorted result the numeric rows come before the letter.
    store(extinf("tvg-chno=\"A\"", "Letter", "http://a") + extinf("tvg-chno=\"3\"", "Three", "http://3"));
    // An empty number field behaves like an absent one. The blanks around the other values show
    // that each is trimmed before it is stored.
    auto outcome = post("/channels/add", {{"channel", ""},
                                          {"name", "  News Four  "},
                                          {"group", " News "},
                                          {"tvg_id", " news4.example "},
                                          {"tvg_name", ""},
                                          {"logo", " http://logo/4.png "},
                                          {"url", " http://4 "}});
    expect_success(outcome, "Added channel 4 — News Four.", "/channels#channel-4");
    auto rows = stored();
    // The add route writes the whole file back in sorted order, so the stored row "3" moves ahead
    // of "A" although it came second in the file.
    EXPECT_EQ(channels_of(rows), (std::vector<std::string>{"3", "4", "A"}));
    const auto& added = rows[1];
    EXPECT_EQ(added.name, "News Four");
    EXPECT_EQ(added.group, "News");
    EXPECT_EQ(added.tvg_id, "news4.example");
    EXPECT_EQ(added.tvg_name, "News Four");  // defaults to the name
    EXPECT_EQ(added.logo, "http://logo/4.png");
    EXPECT_EQ(added.url, "http://4");
    EXPECT_EQ(backup_count(), 1u);

    // The number is compared as text: a stored " 7" does not block "7".
    store(extinf("tvg-chno=\" 7\"", "Spaced", "http://s"));
    expect_success(
        post("/channels/add", {{"channel", "7"}, {"name", "Seven"}, {"tvg_name", "Seven HD"}, {"url", "u"}}),
        "Added channel 7 — Seven.", "/channels#channel-7");
    // A guide name that was filled in is kept; the name is used just when the field is empty. The
    // new row is at index 1, after the stored row with the padded number.
    EXPECT_EQ(stored()[1].tvg_name, "Seven HD");
}

TEST_F(ChannelRoutesTest, AddChannelRefusalsChangeNothing) {
    store(extinf("tvg-chno=\"7\"", "Seven", "http://7"));
    const std::string before = stored_text();
    // The first case leaves both name and URL empty and expects the message about the name, which
    // fixes the order of the checks. The posted number is trimmed before the comparison, so " 7 "
    // collides with the stored "7" and the message shows it without blanks.
    const struct {
        Fields fields;
        std::string message;
    } cases[] = {
        {{{"name", ""}, {"url", ""}}, "Enter a channel name."},
        {{{"name", "   "}, {"url", "http://x"}}, "Enter a channel name."},
        {{{"url", "http://x"}}, "Enter a channel name."},
        {{{"name", "X"}, {"url", "  "}}, "Enter a stream URL."},
        {{{"channel", "7"}, {"name", "X"}, {"url", "http://x"}}, "Channel number 7 is already in use."},
        {{{"channel", " 7 "}, {"name", "X"}, {"url", "http://x"}}, "Channel number 7 is already in use."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_refused(post("/channels/add", c.fields), c.message, "/channels", before, 0);
    }
}

// ---- /channels/duplicate/<index> ----------------------------------------------------------------

TEST_F(ChannelRoutesTest, DuplicateClonesTheRowAtItsSortedPosition) {
    // File order differs from list order: position 0 is channel 2.
    store(extinf("tvg-chno=\"10\"", "Ten", "http://10") +
          extinf("tvg-id=\"two.example\" tvg-chno=\"2\" tvg-name=\"Two HD\" tvg-logo=\"http://l/2.png\" "
                 "group-title=\"News\"",
                 "Two", "http://2"));
    // The index in the path is a position in the sorted list the page shows. Position 0 is
    // therefore channel 2, although channel 10 stands first in the file. The clone gets the
    // highest number plus one, 10 + 1 = 11, not the number after its source.
    auto outcome = post("/channels/duplicate/0", {});
    expect_success(outcome,
                   "Cloned \"Two\" as 11 — Two Copy. TVG ID was left blank to prevent an EPG collision.",
                   "/channels#channel-11");
    auto rows = stored();
    // An ASSERT, because the lines below index into the rows and would read past the end if the
    // clone were missing.
    ASSERT_EQ(channels_of(rows), (std::vector<std::string>{"2", "10", "11"}));
    const auto& clone = rows[2];
    EXPECT_EQ(clone.name, "Two Copy");
    EXPECT_EQ(clone.tvg_id, "");
    // The copy suffix goes on the guide name separately from the display name, so "Two HD" becomes
    // "Two HD Copy" and does not turn into "Two Copy".
    EXPECT_EQ(clone.tvg_name, "Two HD Copy");
    EXPECT_EQ(clone.group, "News");
    EXPECT_EQ(clone.logo, "http://l/2.png");
    EXPECT_EQ(clone.url, "http://2");
    // The source keeps its guide ID; blanking it on the clone alone is what stops two rows from
    // claiming the same guide entry.
    EXPECT_EQ(rows[0].tvg_id, "two.example");
    EXPECT_EQ(backup_count(), 1u);

    // A guide name falls back to the name; a row without either becomes "Channel Copy".
    store(extinf("tvg-chno=\"1\"", "Plain", "http://p") + "#EXTINF:-1 tvg-chno=\"2\",\nhttp://nameless\n");
    expect_success(post("/channels/duplicate/0", {}),
                   "Cloned \"Plain\" as 3 — Plain Copy. TVG ID was left blank to prevent an EPG collision.",
                   "/channels#channel-3");
    EXPECT_EQ(stored()[2].tvg_name, "Plain Copy");
    // (The save above wrote the nameless row back as "Unnamed Channel"; start again from the file.)
    store(extinf("tvg-chno=\"1\"", "Plain", "http://p") + "#EXTINF:-1 tvg-chno=\"3\",\nhttp://nameless\n");
    expect_success(
        post("/channels/duplicate/1", {}),
        "Cloned \"channel\" as 4 — Channel Copy. TVG ID was left blank to prevent an EPG collision.",
        "/channels#channel-4");
    // The numbers 1 and 3 make the clone 4, placed last at index 2. The message calls the source
    // "channel" for want of a name, while the clone is stored with a capital letter.
    EXPECT_EQ(stored()[2].name, "Channel Copy");
    EXPECT_EQ(stored()[2].tvg_name, "Channel Copy");
}

TEST_F(ChannelRoutesTest, DuplicateOfAMissingRowChangesNothing) {
    store(extinf("tvg-chno=\"1\"", "One", "http://1"));
    const std::string before = stored_text();
    // With one stored row the valid position is 0, so "1" is the first one out of range. The last
    // value is far too large for a 64-bit integer and must still end as a normal refusal, not as
    // an overflow or a server error.
    for (const std::string index : {"1", "5", "99999999999999999999999999"}) {
        SCOPED_TRACE(index);
        expect_refused(post("/channels/duplicate/" + index, {}), "Channel not found.", "/channels", before,
                       0);
    }
    // A sign or a letter in the index is answered with 404 instead of a redirect. No flash is
    // expected, so the raw response is checked without finish.
    for (const std::string index : {"-1", "abc", "1x"}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(browser_.post_form("/channels/duplicate/" + index, {}).status, 404);
    }
    EXPECT_EQ(stored_text(), before);
}

// ---- /channels/group/rename ---------------------------------------------------------------------

TEST_F(ChannelRoutesTest, RenameGroupKeepsFileOrder) {
    store(extinf("tvg-chno=\"9\" group-title=\"News\"", "Nine", "http://9") +
          extinf("tvg-chno=\"1\" group-title=\"Film\"", "One", "http://1") +
          extinf("tvg-chno=\"5\" group-title=\"News\"", "Five", "http://5") +
          extinf("tvg-chno=\"6\" group-title=\"news\"", "Six", "http://6"));
    expect_success(post("/channels/group/rename", {{"old_group", " News "}, {"new_group", " Headlines "}}),
                   "Renamed group \"News\" to \"Headlines\" for 2 channels.", "/channels");
    auto rows = stored();
    // Unlike adding or duplicating, renaming rewrites the rows where they stand, so the order 9,
    // 1, 5, 6 survives.
    EXPECT_EQ(channels_of(rows), (std::vector<std::string>{"9", "1", "5", "6"}));
    EXPECT_EQ(rows[0].group, "Headlines");
    EXPECT_EQ(rows[1].group, "Film");
    EXPECT_EQ(rows[2].group, "Headlines");
    EXPECT_EQ(rows[3].group, "news");  // exact comparison
    EXPECT_EQ(backup_count(), 1u);

    // One match gives the singular "1 channel", two give "2 channels"; bulk renumbering and saving
    // use the plural throughout.
    expect_success(post("/channels/group/rename", {{"old_group", "Film"}, {"new_group", "Movies"}}),
                   "Renamed group \"Film\" to \"Movies\" for 1 channel.", "/channels");
    EXPECT_EQ(stored()[1].group, "Movies");
}

TEST_F(ChannelRoutesTest, RenameGroupRefusalsChangeNothing) {
    store(extinf("tvg-chno=\"1\" group-title=\"News\"", "One", "http://1"));
    const std::string before = stored_text();
    // The old group is checked before the new one, so two empty fields ask for the group to
    // rename. A new name made of blanks counts as empty after trimming.
    const struct {
        Fields fields;
        std::string message;
    } cases[] = {
        {{{"old_group", ""}, {"new_group", ""}}, "Choose a group to rename."},
        {{{"new_group", "X"}}, "Choose a group to rename."},
        {{{"old_group", "News"}, {"new_group", "  "}}, "Enter the new group name."},
        {{{"old_group", "Sport"}, {"new_group", "X"}}, "No channels found in group \"Sport\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_refused(post("/channels/group/rename", c.fields), c.message, "/channels", before, 0);
    }
}

// ---- /save --------------------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, SaveRewritesEveryRowFromTheFormInListOrder) {
    // Sorted positions: 0 = "1", 1 = "2", 2 = "3", 3 = "4".
    store(extinf("tvg-chno=\"3\"", "Three", "http://3") + extinf("tvg-chno=\"1\"", "One", "http://1") +
          extinf("tvg-chno=\"4\"", "Four", "http://4") + extinf("tvg-chno=\"2\"", "Two", "http://2"));
    // Builds the seven fields of one row. The group is padded with blanks in each row so that the
    // stored value shows the trimming.
    auto row_fields = [](int i, std::string channel, std::string name, std::string url) {
        const std::string prefix = "ch_" + std::to_string(i) + "_";
        return Fields{{prefix + "channel", std::move(channel)},
                      {prefix + "name", std::move(name)},
                      {prefix + "group", " Kids "},
                      {prefix + "tvg_id", ""},
                      {prefix + "tvg_name", ""},
                      {prefix + "logo", ""},
                      {prefix + "url", std::move(url)}};
    };
    // Joins the rows into one post, as the table form would send them. Position 1 is then marked
    // as deleted, so of channels 1 to 4 the second goes. "One" takes number 50 and "Three" takes
    // the number 2 that the deleted row had.
    Fields fields;
    for (auto part : {row_fields(0, "50", " One renamed ", "http://1"), row_fields(1, "2", "Two", "http://2"),
                      row_fields(2, "2", "Three", "http://3"), row_fields(3, "4", "Four", "http://4")}) {
        fields.insert(fields.end(), part.begin(), part.end());
    }
    fields.emplace_back("ch_1_deleted", "1");
    fields.emplace_back("ch_3_deleted", "true");  // only "1" deletes
    expect_success(post("/save", fields), "Saved 3 channels.", "/channels");

    auto rows = stored();
    // Not sorted again although "50" now comes last; duplicate numbers are stored as they are.
    EXPECT_EQ(channels_of(rows), (std::vector<std::string>{"50", "2", "4"}));
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"One renamed", "Three", "Four"}));
    EXPECT_EQ(rows[0].group, "Kids");
    EXPECT_EQ(backup_count(), 1u);

    // A row whose fields are missing is stored empty: its URL line is blank, so it is gone on the next read.
    Fields partial = row_fields(0, "50", "One renamed", "http://1");
    // The stored file now lists 50, 2, 4, which sorts to 2, 4, 50. Position 0 is thus "Three", yet
    // it is written as "One renamed": the row content comes from the form, and the playlist
    // supplies just the number of rows. Position 1 gets a name alone and position 2 nothing at
    // all.
    partial.emplace_back("ch_1_name", "Three");
    expect_success(post("/save", partial), "Saved 3 channels.", "/channels");
    // The blank line after the name is the empty URL. The success message still counts 3 rows,
    // because it counts what was written and not what a reader will find.
    EXPECT_NE(stored_text().find("#EXTINF:-1 ,Three\n\n"), std::string::npos) << stored_text();
    EXPECT_EQ(names_of(stored()), std::vector<std::string>{"One renamed"});
    EXPECT_EQ(backup_count(), 2u);
}

TEST_F(ChannelRoutesTest, SaveFromAnOlderPageIsRefused) {
    store(extinf("tvg-chno=\"1\"", "One", "http://1") + extinf("tvg-chno=\"2\"", "Two", "http://2") +
          extinf("tvg-chno=\"3\"", "Three", "http://3"));
    // Two tabs open the same list; the page names the version of the file it was made from.
    const auto tab_a = browser_.get("/channels");
    const auto tab_b = browser_.get("/channels");
    ASSERT_EQ(tab_a.status, 200);
    Fields fields_a = table_form_fields(tab_a.body);
    Fields fields_b = table_form_fields(tab_b.body);
    // Both tabs must start from identical forms; otherwise the later refusal could have a cause
    // other than the save made in between.
    ASSERT_EQ(fields_a, fields_b);
    EXPECT_NE(
        std::find(fields_a.begin(), fields_a.end(),
                  std::make_pair(std::string("playlist_version"), app::playlist_version(stored_text()))),
        fields_a.end());

    // Tab A deletes the first row; tab B, still showing it, renames the third row.
    fields_a.emplace_back("ch_0_deleted", "1");
    expect_success(post("/save", fields_a), "Saved 2 channels.", "/channels");
    // The refusals that follow are compared with the file as tab A left it, so its edit has to
    // survive them untouched.
    const std::string after_a = stored_text();
    ASSERT_EQ(names_of(stored()), (std::vector<std::string>{"Two", "Three"}));
    const std::size_t backups = backup_count();
    set_field(fields_b, "ch_2_name", "Three renamed");
    expect_refused(post("/save", fields_b),
                   "The playlist changed since this page was loaded. Reload it and apply your changes again.",
                   "/channels", after_a, backups);
    // Any other version is refused as well; the reloaded page saves.
    set_field(fields_b, "playlist_version", "");
    expect_refused(post("/save", fields_b),
                   "The playlist changed since this page was loaded. Reload it and apply your changes again.",
                   "/channels", after_a, backups);
    Fields reloaded = table_form_fields(browser_.get("/channels").body);
    // On the reloaded page "Three" is at position 1, not 2, which is why the field name differs
    // from the one tab B posted.
    set_field(reloaded, "ch_1_name", "Three renamed");
    expect_success(post("/save", reloaded), "Saved 2 channels.", "/channels");
    EXPECT_EQ(names_of(stored()), (std::vector<std::string>{"Two", "Three renamed"}));

    // A post without the field (a script) is matched by position as before.
    Fields scripted;
    // Copies the form without its version field. The rows come from before the last save and the
    // post still succeeds, since without that field the server has nothing to compare.
    for (const auto& field : reloaded) {
        if (field.first != "playlist_version") scripted.push_back(field);
    }
    set_field(scripted, "ch_0_name", "Two by script");
    expect_success(post("/save", scripted), "Saved 2 channels.", "/channels");
    EXPECT_EQ(names_of(stored()), (std::vector<std::string>{"Two by script", "Three renamed"}));
}

// ---- /bulk-renumber -----------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, BulkRenumberNumbersTheGroupInSortOrder) {
    // The News rows stand in the file as 7, B, 5, so a route that numbered them in file order
    // would give other results than one that sorts them first. Film and the row without a group
    // must not be touched.
    store(extinf("tvg-chno=\"7\" group-title=\"News\"", "Seven", "http://7") +
          extinf("tvg-chno=\"1\" group-title=\"Film\"", "Film", "http://f") +
          extinf("tvg-chno=\"B\" group-title=\"News\"", "Letter", "http://b") +
          extinf("tvg-chno=\"5\" group-title=\"News\"", "Five", "http://5") +
          extinf("tvg-chno=\"2\"", "Loose", "http://l"));
    // The group and the start are both trimmed, and a leading plus sign is accepted. The message
    // shows the parsed number 100 rather than the text that was typed.
    expect_success(post("/bulk-renumber", {{"group", " News "}, {"start", " +100 "}}),
                   "Renumbered 3 channels in \"News\" starting at 100.", "/channels");
    auto rows = stored();
    // File order stays; 5 < 7 < "B" became 100, 101, 102; other groups keep their numbers.
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Seven", "Film", "Letter", "Five", "Loose"}));
    EXPECT_EQ(channels_of(rows), (std::vector<std::string>{"101", "1", "102", "100", "2"}));
    EXPECT_EQ(backup_count(), 1u);

    // An empty group selects the rows without one; negative starts count up through zero.
    expect_success(post("/bulk-renumber", {{"group", ""}, {"start", "-1"}}),
                   "Renumbered 1 channels in \"\" starting at -1.", "/channels");
    // Index 4 is "Loose", the one row without a group, which had number 2. Negative channel
    // numbers are stored as they are.
    EXPECT_EQ(stored()[4].channel, "-1");
}

TEST_F(ChannelRoutesTest, BulkRenumberRefusalsChangeNothing) {
    store(extinf("tvg-chno=\"1\" group-title=\"News\"", "One", "http://1"));
    const std::string before = stored_text();
    // A missing start is refused like an empty one, and "1.5" shows that fractions are not cut
    // down to a whole number. A missing group means the empty group, which has no rows here
    // because the stored channel belongs to News.
    const struct {
        Fields fields;
        std::string message;
    } cases[] = {
        {{{"group", "News"}, {"start", ""}}, "Enter a valid starting channel number."},
        {{{"group", "News"}, {"start", "abc"}}, "Enter a valid starting channel number."},
        {{{"group", "News"}, {"start", "1.5"}}, "Enter a valid starting channel number."},
        {{{"group", "News"}}, "Enter a valid starting channel number."},
        {{{"group", "Sport"}, {"start", "5"}}, "No channels found in group \"Sport\"."},
        {{{"start", "5"}}, "No channels found in group \"\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_refused(post("/bulk-renumber", c.fields), c.message, "/channels", before, 0);
    }
}

// ---- access -------------------------------------------------------------------------------------

TEST_F(ChannelRoutesTest, EditingRoutesNeedSignInAndTheToken) {
    store(extinf("tvg-chno=\"1\" group-title=\"News\"", "One", "http://1"));
    const std::string before = stored_text();
    // Each pair is one route that changes the playlist. A new editing route belongs in this list,
    // so that its checks for sign-in and token are covered as well.
    const std::vector<std::pair<std::string, Fields>> routes = {
        {"/channels/add", {{"name", "X"}, {"url", "http://x"}}},
        {"/channels/duplicate/0", {}},
        {"/channels/group/rename", {{"old_group", "News"}, {"new_group", "X"}}},
        {"/save", {}},
        {"/bulk-renumber", {{"group", "News"}, {"start", "5"}}},
        {"/upload", {}},
    };
    for (const auto& [path, fields] : routes) {
        SCOPED_TRACE(path);
        // The signed-in browser without a token gets 400, whatever the fields hold. The empty
        // posts to the save and upload routes show that the token is checked before the form
        // content.
        EXPECT_EQ(browser_.post_form(path, fields, /*with_token=*/false).status, 400);
        // A new browser has no session, so it is sent to the login page. It is created inside the
        // loop so that no cookie from one route carries over to the next.
        TestBrowser stranger(server_);
        auto refused = stranger.post_form(path, fields);
        EXPECT_EQ(refused.status, 302);
        EXPECT_TRUE(refused.header("Location").value_or("").starts_with("/login"))
            << refused.header("Location").value_or("");
    }
    TestBrowser stranger(server_);
    EXPECT_EQ(stranger.get("/download").status, 302);
    // Checked once after all routes: a single request that got through would have changed the text
    // or left a backup behind.
    EXPECT_EQ(stored_text(), before);
    EXPECT_EQ(backup_count(), 0u);
}

// ---- the channel list page ----------------------------------------------------------------------

TEST_F(ChannelRoutesTest, PageContextDescribesTheSortedPlaylist) {
    // The context is built by a direct call with an empty request, so this test checks the values
    // the template receives and not the markup made from them.
    web::Request request;
    auto empty = app::build_page_context(server_.core(), request, "channels");
    // Without a playlist the channels are an empty array and the count is 0, while the
    // modification time is null. The template can loop over the channels without a check but has
    // to test the time.
    EXPECT_EQ(empty["channels"], util::Json::array());
    EXPECT_EQ(empty["playlist_loaded"], false);
    EXPECT_TRUE(empty["playlist_mtime"].is_null());
    EXPECT_EQ(empty["channel_count"], 0);

    store(extinf("tvg-chno=\"5\" group-title=\"News\"", "Five A", "http://5a") +
          extinf("tvg-chno=\"2\" group-title=\"Film\"", "Two", "http://2") +
          extinf("group-title=\"News\"", "Loose", "http://l") +
          extinf("tvg-chno=\"5\"", "Five B", "http://5b") + extinf("", "Loose Too", "http://l2"));
    auto context = app::build_page_context(server_.core(), request, "channels");
    const auto& channels = context["channels"];
    // The expected order is Two, Five A, Five B, Loose, Loose Too. Equal numbers keep their file
    // order, and rows without a number come last.
    ASSERT_EQ(channels.size(), 5u);
    EXPECT_EQ(channels[0]["name"], "Two");
    EXPECT_EQ(channels[1]["name"], "Five A");
    EXPECT_EQ(channels[2]["name"], "Five B");
    EXPECT_EQ(channels[1]["index"], 1);
    EXPECT_EQ(channels[1]["anchor"], "channel-5");
    // A row without a number takes its anchor from the name, so it can still be linked to.
    EXPECT_EQ(channels[3]["anchor"], "channel-Loose");
    // Each field has to be a string even when the file has no such attribute, so the template
    // never meets a null here.
    for (const auto* key : {"id", "tvg_id", "channel", "tvg_name", "logo", "group", "name", "url"}) {
        EXPECT_TRUE(channels[0][key].is_string()) << key;
    }
    std::vector<bool> duplicate;
    for (const auto& channel : channels) duplicate.push_back(channel["duplicate"].get<bool>());
    // Empty numbers never count as duplicates.
    EXPECT_EQ(duplicate, (std::vector<bool>{false, true, true, false, false}));
    // The number is listed once although two rows share it, and the empty number shared by the two
    // loose rows is left out.
    EXPECT_EQ(context["duplicate_numbers"], util::Json::parse(R"(["5"])"));
    // Two rows have no group, and the list holds no empty entry for them. Film comes before News
    // although News appears first in the file.
    EXPECT_EQ(context["groups"], util::Json::parse(R"(["Film", "News"])"));
    EXPECT_EQ(context["playlist_loaded"], true);
    EXPECT_EQ(context["channel_count"], 5);
    EXPECT_TRUE(std::regex_match(context["playlist_mtime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << context["playlist_mtime"];
}

TEST_F(ChannelRoutesTest, PageOfTwoThousandChannelsCarriesEveryRowAndTheCommandBar) {
    std::string body;
    for (int number = 1; number <= 2000; ++number) {
        // Row 2000 takes the number 1999, so exactly two rows share a number and the flag and the
        // badge can be checked against a known pair.
        const int shown = number == 2000 ? 1999 : number;  // one duplicate pair at the end
        // The names hold angle brackets, an ampersand, quotes and a closing script tag, the
        // characters that would break the page if row data were written into it unescaped. Row 5
        // alone has a logo, so that the column can be found again.
        body += extinf("tvg-id=\"ch" + std::to_string(number) + ".example\" tvg-chno=\"" +
                           std::to_string(shown) + "\" group-title=\"Group " + std::to_string(number % 7) +
                           "\"" + (number == 5 ? " tvg-logo=\"http://logos.example/5.png\"" : ""),
                       "Channel <" + std::to_string(number) + "> & \"Co\"</script>",
                       "http://s/" + std::to_string(number));
    }
    store(body);
    auto page = browser_.get("/channels");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("class=\"channel-command-main"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/upload\" enctype=\"multipart/form-data\""), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/save\""), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/download\""), std::string::npos);
    EXPECT_NE(page.body.find("data-action-prefix=\"/logo/\" enctype=\"multipart/form-data\""),
              std::string::npos);
    EXPECT_NE(page.body.find("<input type=\"file\" name=\"logo_file\""), std::string::npos);
    // The rows travel as data of their own, fetched from the top of the page before its markup.
    const auto fetch = page.body.find("<script data-src=\"/channels/table-data?version=");
    // Has to hold before the comparison of positions below, since a failed search returns the
    // largest value and would make that message misleading.
    ASSERT_NE(fetch, std::string::npos);
    EXPECT_LT(fetch, page.body.find("class=\"page-header\""));
    // The name is searched for raw and in escaped form, and the table row markup as well, so the
    // rows cannot have returned to the page under either spelling.
    EXPECT_EQ(page.body.find("Channel <7>"), std::string::npos);
    EXPECT_EQ(page.body.find("Channel &lt;7&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("<tr id=\"channel-"), std::string::npos);
    // 100,000 bytes over 2000 rows would be 50 bytes a row, less than the markup of seven fields.
    // The limit therefore fails as soon as rows are rendered into the page.
    EXPECT_LT(page.body.size(), 100'000u);

    const util::Json data = table_data(page.body);
    ASSERT_TRUE(data.contains("rows"));
    EXPECT_EQ(data["fields"],
              util::Json::parse(R"(["channel","name","group","tvg_id","tvg_name","logo","url"])"));
    auto rows = app::parse_m3u(stored_text());
    // The expected rows go through the same parser and the same sort as the page, so the loop
    // compares position by position. The save route relies on that same order to match fields to
    // rows.
    app::sort_channels(rows);
    ASSERT_EQ(data["rows"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A row is the seven fields in the order of "fields", then the anchor, then 1 or 0 for a
        // duplicate number. The page script reads them by position, so an added column has to be
        // added here in the same place.
        const util::Json expected =
            util::Json::array({row.channel, row.name, row.group, row.tvg_id, row.tvg_name, row.logo, row.url,
                               app::channel_anchor(row), row.channel == "1999" ? 1 : 0});
        ASSERT_EQ(data["rows"][i], expected) << "row " << i;
    }
    // Index 4 is channel 5 in sorted order and column 5 is the logo, written out by hand so that
    // the check does not depend on the parsed rows.
    EXPECT_EQ(data["rows"][4][5], "http://logos.example/5.png");
    EXPECT_EQ(data["rows"][6][1], "Channel <7> & \"Co\"</script>");
    EXPECT_NE(page.body.find("<span class=\"badge badge-warning\">1999</span>"), std::string::npos);
}

// Only the channel page carries the table data; every other page would pay for it for nothing.
TEST_F(ChannelRoutesTest, OnlyTheChannelPageCarriesTheTableData) {
    store(extinf("tvg-chno=\"1\"", "One", "http://1"));
    // table_data returns an empty object when a page has no script tag for the table, so empty()
    // tells the channel page from the others.
    EXPECT_FALSE(table_data(browser_.get("/channels").body).empty());
    EXPECT_TRUE(table_data(browser_.get("/").body).empty());
    EXPECT_TRUE(table_data(browser_.get("/epg").body).empty());
}

// The table data answers only for the version of the file the page was made from, so rows of one
// content are never edited under the positions of another; what it answers is the file as it is.
TEST_F(ChannelRoutesTest, TableDataAnswersTheVersionThePageWasMadeFrom) {
    const std::string first =
        extinf("tvg-chno=\"2\"", "Two", "http://2") + extinf("tvg-chno=\"1\"", "One", "http://1");
    store(first);
    // The version is computed from the full stored text, so it can be worked out here without
    // asking the server.
    const std::string version = app::playlist_version(stored_text());
    const std::string address = "/channels/table-data?version=" + version;

    TestBrowser stranger(server_);
    const auto refused = stranger.get(address);
    EXPECT_EQ(refused.status, 302);
    EXPECT_TRUE(refused.header("Location").value_or("").starts_with("/login"));
    // A redirect could still carry a body, so the test also makes sure that no channel name
    // slipped into it.
    EXPECT_EQ(refused.body.find("One"), std::string::npos);

    const auto answer = browser_.get(address);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/json");
    // "no-cache" lets the browser keep the answer but makes it ask again before using it, and
    // "private" keeps shared caches from storing it. The entity tag below makes that question
    // cheap.
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), "private, no-cache");
    const std::string etag = answer.header("ETag").value_or("");
    EXPECT_EQ(etag, "\"" + version + "\"");
    const util::Json data = util::Json::parse(answer.body);
    EXPECT_EQ(data["version"], version);
    // The rows come in list order, with channel 1 first although the file has 2 first. The
    // expected text is two adjacent raw literals that the compiler joins into one array.
    EXPECT_EQ(data["rows"], util::Json::parse(R"([["1","One","","","","","http://1","channel-1",0],)"
                                              R"(["2","Two","","","","","http://2","channel-2",0]])"));
    // The page's own version is the one it asks for.
    EXPECT_NE(browser_.get("/channels").body.find("data-src=\"" + address + "\""), std::string::npos);

    // Asked again with its validator: nothing is sent, in whichever form the validator comes.
    for (const std::string& none_match : {etag, "W/" + etag, "\"other\", " + etag}) {
        SCOPED_TRACE(none_match);
        const auto again = browser_.get(address, {{"If-None-Match", none_match}});
        EXPECT_EQ(again.status, 304);
        EXPECT_TRUE(again.body.empty());
    }
    // A validator that does not match gets the full answer.
    EXPECT_EQ(browser_.get(address, {{"If-None-Match", "\"other\""}}).status, 200);
    // Access is checked before the validator: a stranger who knows the right tag is sent to the
    // login page and does not learn through a 304 that the version is current.
    EXPECT_EQ(stranger.get(address, {{"If-None-Match", etag}}).status, 302);

    // The file changed after the page was made: its version is refused, the new one answered.
    store(first + extinf("tvg-chno=\"3\"", "Three", "http://3"));
    const std::string changed = app::playlist_version(stored_text());
    // The outdated version, a made-up one and an empty one are refused alike. An empty value is
    // not the same as leaving the parameter out, which the end of this test covers.
    for (const std::string& asked : {version, std::string("nonsense"), std::string()}) {
        SCOPED_TRACE(asked);
        const auto stale = browser_.get("/channels/table-data?version=" + asked);
        EXPECT_EQ(stale.status, 409);
        const util::Json body = util::Json::parse(stale.body);
        EXPECT_EQ(body["error"], "The playlist changed since this page was loaded. Reload the page.");
        // The refusal names the current version but sends no rows, so a page cannot put new rows
        // under its old positions.
        EXPECT_EQ(body["version"], changed);
        EXPECT_FALSE(body.contains("rows"));
    }
    // The version is compared with the file before the validator is looked at. A 304 here would
    // tell the browser to go on using rows the file no longer has.
    EXPECT_EQ(browser_.get(address, {{"If-None-Match", etag}}).status, 409);
    const util::Json now = util::Json::parse(browser_.get("/channels/table-data?version=" + changed).body);
    EXPECT_EQ(now["version"], changed);
    EXPECT_EQ(now["rows"].size(), 3u);
    // Without a version (a script) it is the file as it is now.
    EXPECT_EQ(util::Json::parse(browser_.get("/channels/table-data").body), now);
}

TEST_F(ChannelRoutesTest, PostingThePageTableBackStoresTheSamePlaylist) {
    // The values contain an entity, single quotes, angle brackets and an ampersand in a URL, so a
    // value escaped once too often or too rarely on its way through the page changes the stored
    // text.
    store(extinf("tvg-id=\"a.example\" tvg-chno=\"2\" tvg-name=\"A &amp; 'B'\" "
                 "tvg-logo=\"http://l/a.png?x=1&y=2\" "
                 "group-title=\"News\"",
                 "A <One>", "http://a?x=1&y=2") +
          extinf("tvg-chno=\"1\"", "Plain", "http://plain") + extinf("", "Unnumbered", "http://u"));
    const std::string before = stored_text();
    auto page = browser_.get("/channels");
    ASSERT_EQ(page.status, 200);
    ASSERT_NE(page.body.find("action=\"/save\""), std::string::npos);
    Fields fields = table_form_fields(page.body);
    // 1 + 3 * 7 = 22 fields. The exact count catches a hidden input that the scraping pattern
    // missed as well as a column that was added.
    EXPECT_EQ(fields.size(), 1u + 3u * 7u);  // the playlist version and seven fields per row
    expect_success(post("/save", fields), "Saved 3 channels.", "/channels");
    // Saving without changes still sorts the file, so the expected text is the old rows parsed,
    // sorted and written again. The lambda is called on the spot to supply them.
    EXPECT_EQ(stored_text(), app::build_m3u([&] {
                  auto rows = app::parse_m3u(before);
                  app::sort_channels(rows);
                  return rows;
              }()));
}

// The playlist is kept between page views and for the table's save; each way the file can change
// must be seen by the next view, and a save posted from the page made before refused.
TEST_F(ChannelRoutesTest, EveryChangeOfThePlaylistIsSeenByTheNextViewAndSave) {
    const std::string original = "#EXTM3U\n\n" +
                                 extinf("tvg-chno=\"1\" group-title=\"News\"", "Alpha", "http://a") +
                                 extinf("tvg-chno=\"2\"", "Bravo", "http://b");
    // Same length as the original, so size alone cannot tell the files apart.
    std::string renamed = original;
    // Swaps one letter, five for five, so the file keeps its length while its content differs.
    renamed.replace(renamed.find("Bravo"), 5, "Brave");
    ASSERT_EQ(renamed.size(), original.size());
    const auto path = server_.data_path(app::kCurrentPlaylist);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> names;  // shown afterwards
    };
    // The first two cases keep the size and the modification time, so a cache that compares just
    // those two would go on showing "Bravo". One replaces the file and the other writes into the
    // existing one, which also rules out relying on a single one of these signs. The removed file
    // expects no names.
    const Case cases[] = {
        {"replaced, same size and time", [&] { replace_keeping_mtime(path, renamed); }, {"Alpha", "Brave"}},
        {"edited in place, same size and time",
         [&] { edit_in_place_keeping_mtime(path, renamed); },
         {"Alpha", "Brave"}},
        {"replaced with a row more",
         [&] { util::atomic_write_file(path, original + extinf("tvg-chno=\"3\"", "Charlie", "http://c")); },
         {"Alpha", "Bravo", "Charlie"}},
        {"removed", [&] { std::filesystem::remove(path); }, {}},
    };
    // Reads the name from column 1 of each row. A page without table data gives an empty list,
    // which is what the case with the removed file expects.
    auto shown_names = [this](const std::string& page) {
        std::vector<std::string> names;
        const util::Json data = table_data(page);
        if (!data.contains("rows")) return names;
        for (const auto& row : data["rows"]) names.push_back(row[1].get<std::string>());
        return names;
    };
    web::Request request;
    for (const auto& [name, change, names] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from the same content, because the one before it changed or removed the
        // file.
        util::atomic_write_file(path, original);
        const auto before = browser_.get("/channels");
        // Viewing the page first gives the server the chance to keep this content. Without this
        // step there would be nothing stale to detect after the change.
        ASSERT_EQ(shown_names(before.body), (std::vector<std::string>{"Alpha", "Bravo"}));
        Fields stale = table_form_fields(before.body);
        change();
        const auto after = browser_.get("/channels");
        ASSERT_EQ(after.status, 200);
        EXPECT_EQ(shown_names(after.body), names);
        const auto context = app::build_page_context(server_.core(), request, "channels");
        EXPECT_EQ(context["channel_count"], names.size());
        EXPECT_EQ(context["playlist_loaded"], !names.empty());
        // With the file removed there is no version and no row to save against, so the save check
        // is skipped for that case.
        if (names.empty()) continue;
        EXPECT_EQ(context["playlist_version"], app::playlist_version(stored_text()));
        // The page made before the change posts the version it was made from.
        const std::string text = stored_text();
        expect_refused(
            post("/save", stale),
            "The playlist changed since this page was loaded. Reload it and apply your changes again.",
            "/channels", text, backup_count());
    }
}

// ---- what the stored playlist can hold ----------------------------------------------------------

TEST_F(ChannelRoutesTest, CommasInsideAttributeValuesSurviveEdits) {
    // The separator before the display name is the first comma outside quotes. Splitting at the
    // first comma of the line would cut inside "CNN, International" and damage both the attributes
    // and the name.
    store(
        "#EXTINF:-1 tvg-id=\"cnn.example\" tvg-name=\"CNN, International\" group-title=\"News, World\","
        "CNN International\nhttp://cnn\n");
    const auto page = browser_.get("/channels");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(table_data(page.body)["rows"][0][1], "CNN International");
    // Each edit reads and rewrites the row; its line must come back the same every time.
    expect_success(post("/channels/add", {{"name", "Second"}, {"url", "http://2"}}),
                   "Added channel 1 — Second.", "/channels#channel-1");
    expect_success(
        post("/channels/group/rename", {{"old_group", "News, World"}, {"new_group", "World, News"}}),
        "Renamed group \"News, World\" to \"World, News\" for 1 channel.", "/channels");
    // Apart from the renamed group, the line equals the one stored at the start, with the same
    // attribute order and no empty number attribute added.
    const std::string line =
        "#EXTINF:-1 tvg-id=\"cnn.example\" tvg-name=\"CNN, International\" group-title=\"World, News\",CNN "
        "International\nhttp://cnn\n";
    EXPECT_NE(stored_text().find(line), std::string::npos) << stored_text();
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Second", "CNN International"}));  // numbered first
}

TEST_F(ChannelRoutesTest, LineBreaksInFieldsBecomeSpaces) {
    store(extinf("tvg-chno=\"1\" group-title=\"News\"", "One", "http://1"));
    // Pasted into a field unchanged, this text would end the row and start another one with number
    // 66. It uses both kinds of line break, so each has to be handled.
    const std::string injected = "\n#EXTINF:-1 tvg-chno=\"66\",Injected\r\nhttp://injected";
    expect_success(post("/channels/add", {{"channel", "2"},
                                          {"name", "Evil" + injected},
                                          {"group", "Kids\rMore"},
                                          {"tvg_id", "two\n.example"},
                                          {"logo", "http://l\r\n/2.png"},
                                          {"url", "http://2" + injected}}),
                   "Added channel 2 — Evil #EXTINF:-1 tvg-chno=\"66\",Injected http://injected.",
                   "/channels#channel-2");
    auto rows = stored();
    // Two rows, not three: the pasted entry remained text within the one that was added.
    ASSERT_EQ(rows.size(), 2u) << stored_text();
    EXPECT_EQ(rows[1].name, "Evil #EXTINF:-1 tvg-chno=\"66\",Injected http://injected");
    EXPECT_EQ(rows[1].channel, "2");
    EXPECT_EQ(rows[1].group, "Kids More");
    EXPECT_EQ(rows[1].tvg_id, "two .example");
    // A carriage return with its line feed becomes a single space, while a lone carriage return,
    // as in the group above, becomes one as well.
    EXPECT_EQ(rows[1].logo, "http://l /2.png");
    EXPECT_EQ(rows[1].url, "http://2 #EXTINF:-1 tvg-chno=\"66\",Injected http://injected");

    expect_success(
        post("/channels/group/rename", {{"old_group", "News"}, {"new_group", "Headlines\n#EXTM3U"}}),
        "Renamed group \"News\" to \"Headlines #EXTM3U\" for 1 channel.", "/channels");
    Fields table = table_form_fields(browser_.get("/channels").body);
    // Repeats the attempt through the table form, because saving takes its values by another way
    // than the add form and has to clean them too.
    set_field(table, "ch_0_name", "One\n#EXTINF:-1,Also injected\nhttp://also");
    expect_success(post("/save", table), "Saved 2 channels.", "/channels");
    rows = stored();
    ASSERT_EQ(rows.size(), 2u) << stored_text();
    EXPECT_EQ(rows[0].group, "Headlines #EXTM3U");
    EXPECT_EQ(rows[0].name, "One #EXTINF:-1,Also injected http://also");
}

TEST_F(ChannelRoutesTest, DoubleQuotesInAttributeFieldsAreRefused) {
    store(extinf("tvg-id=\"one.example\" tvg-chno=\"1\" group-title=\"News\"", "One", "http://1") +
          extinf("tvg-chno=\"2\"", "Two", "http://2"));
    const std::string before = stored_text();
    // In a group attribute the first quote would close the value, and what follows would be read
    // as a guide ID of its own.
    const std::string hijack = "Kids\" tvg-id=\"hijack\" x=\"";
    const Fields base = {{"name", "New"}, {"url", "http://new"}};
    // Appends one field to a post that is otherwise valid, so the refusal can have no other cause
    // than the quote.
    auto with = [&](std::string name, std::string value) {
        Fields fields = base;
        fields.emplace_back(std::move(name), std::move(value));
        return fields;
    };
    const struct {
        std::string path;
        Fields fields;
        std::string message;
    } cases[] = {
        {"/channels/add", with("group", hijack), "The group cannot contain a double quote (\")."},
        {"/channels/add", with("channel", "3\""), "The number cannot contain a double quote (\")."},
        {"/channels/add", with("tvg_id", "a\"b"), "The guide ID cannot contain a double quote (\")."},
        {"/channels/add", with("tvg_name", "\"Quoted\""),
         "The guide name cannot contain a double quote (\")."},
        {"/channels/add", with("logo", "http://l/\"x"), "The logo URL cannot contain a double quote (\")."},
        {"/channels/group/rename",
         {{"old_group", "News"}, {"new_group", hijack}},
         "The new group name cannot contain a double quote (\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_refused(post(c.path, c.fields), c.message, "/channels", before, 0);
    }
    // One bad field in the table refuses the whole save.
    Fields table = table_form_fields(browser_.get("/channels").body);
    // This edit is valid by itself. It must not be stored either, since the save is refused as a
    // whole and a half-applied table would be hard to notice.
    set_field(table, "ch_0_name", "One renamed");
    set_field(table, "ch_1_group", hijack);
    // The message counts rows from 1 as a person would, so the field "ch_1_group" is reported as
    // row 2.
    expect_refused(post("/save", table), "The group of row 2 cannot contain a double quote (\").",
                   "/channels", before, 0);

    // The display name is not an attribute: it may hold quotes, and the guide name made from it
    // cannot carry them into the attributes.
    expect_success(post("/channels/add", {{"channel", "3"}, {"name", hijack}, {"url", "http://3"}}),
                   "Added channel 3 — " + hijack + ".", "/channels#channel-3");
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 3u) << stored_text();
    EXPECT_EQ(rows[2].name, hijack);
    EXPECT_EQ(rows[2].tvg_id, "");
    // The guide name is derived from the display name, with each double quote turned into an
    // apostrophe. A guide name that is typed in with quotes is refused instead, as the cases above
    // show.
    EXPECT_EQ(rows[2].tvg_name, "Kids' tvg-id='hijack' x='");
    EXPECT_EQ(rows[0].tvg_id, "one.example");
    // Its clone keeps the quotes out of the guide name too.
    expect_success(post("/channels/duplicate/2", {}),
                   "Cloned \"" + hijack + "\" as 4 — " + hijack +
                       " Copy. TVG ID was left blank to prevent an EPG collision.",
                   "/channels#channel-4");
    // The clone derives its guide name from one that is already free of quotes and adds the
    // suffix, while its display name keeps the quotes.
    EXPECT_EQ(stored().at(3).tvg_name, "Kids' tvg-id='hijack' x=' Copy");
    EXPECT_EQ(stored().at(3).tvg_id, "");
}

TEST_F(ChannelRoutesTest, PlaylistWithInvalidUtf8StillRendersEveryPage) {
    // A hand-edited file: a Latin-1 name, a stray byte in a group and in a URL.
    const std::string damaged =
        "#EXTM3U\n#EXTINF:-1 tvg-chno=\"1\" group-title=\"Sp\xf6rt\",Caf\xe9 TV\n"
        "http://a/\xff\n#EXTINF:-1 tvg-chno=\"2\",Two\nhttp://2\n";
    // Written directly instead of with store, because the text has its own header and the bytes on
    // disk are compared exactly later on.
    util::atomic_write_file(server_.data_path(app::kCurrentPlaylist), damaged);
    // The pages besides the channel list are requested too, because a context that holds the
    // damaged text could fail in any of them when it is turned into JSON or HTML.
    for (const std::string path :
         {"/", "/channels", "/epg", "/automation", "/logs", "/backups", "/setup", "/settings"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(browser_.get(path).status, 200);
    }
    const auto page = browser_.get("/channels");
    const util::Json data = table_data(page.body);
    ASSERT_TRUE(data.contains("rows"));
    // The invalid byte becomes one replacement character in what is shown, and the text around it
    // stays as it was.
    EXPECT_EQ(data["rows"][0][1], "Caf\uFFFD TV");
    EXPECT_EQ(data["rows"][0][2], "Sp\uFFFDrt");
    // Reading repairs nothing on disk; Jellyfin and the download get the stored bytes.
    EXPECT_EQ(stored_text(), damaged);
    // A new browser without a session can fetch this address, unlike the download route, which
    // needs a sign-in.
    EXPECT_EQ(TestBrowser(server_).get("/channels.m3u").body, damaged);
    EXPECT_EQ(browser_.get("/download").body, damaged);

    // Saving the page is what writes the repaired text.
    expect_success(post("/save", table_form_fields(page.body)), "Saved 2 channels.", "/channels");
    EXPECT_EQ(stored()[0].name, "Caf\uFFFD TV");
    EXPECT_EQ(stored()[0].url, "http://a/\uFFFD");
    // Just the save made a backup; viewing eight pages and fetching the file twice wrote nothing.
    EXPECT_EQ(backup_count(), 1u);
}

TEST_F(ChannelRoutesTest, AnInvalidByteFromTheAddFormDoesNotBreakPages) {
    expect_success(
        post("/channels/add", {{"name", "Bad \xff byte"}, {"group", "\xff"}, {"url", "http://x/\xff"}}),
        "Added channel 1 — Bad \uFFFD byte.", "/channels#channel-1");
    // Opens pages after the add, since a byte that reached the file unrepaired would show up there
    // and not in the redirect.
    for (const std::string path : {"/", "/channels", "/epg", "/settings"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(browser_.get(path).status, 200);
    }
    ASSERT_EQ(stored().size(), 1u);
    // The replacement happened before writing, unlike in the test above, where the damage was
    // already on disk and was repaired just for display.
    EXPECT_EQ(stored()[0].name, "Bad \uFFFD byte");
}

// ---- upload checks ------------------------------------------------------------------------------

TEST(ChannelUploadChecks, ReadUploadLimitedRefusesOneByteMore) {
    web::UploadedFile file;
    file.bytes = std::string(10, 'x');
    // The limit is inclusive: 10 bytes with a limit of 10 are returned unchanged, and the same 10
    // bytes with a limit of 9 are refused.
    EXPECT_EQ(app::read_upload_limited(file, 10), file.bytes);
    try {
        (void)app::read_upload_limited(file, 9);
        // Leaves the test at once if no exception came. The catch names UserError, so any other
        // exception type escapes it and fails the test too.
        FAIL() << "expected a refusal";
    } catch (const UserError& error) {
        EXPECT_STREQ(error.what(), "The selected file is too large.");
    }
}

// A document whose elements nest `depth` levels deep, one start tag per line.
std::string nested_xml(int depth) {
    // The root counts as level 1, so the loops start at 2. With depth 3 there are the root and two
    // nested elements, and the start tag of level n stands on line n, which is how the limit test
    // knows its line number.
    std::string xml = "<tv>\n";
    for (int level = 2; level <= depth; ++level) xml += "<e>\n";
    for (int level = 2; level <= depth; ++level) xml += "</e>";
    return xml + "</tv>\n";
}

TEST(ChannelUploadChecks, ValidateXmlBytesNamesTheProblemAndItsPosition) {
    // Lines and columns count from 1, and columns count characters, not bytes: in the case with
    // the accented tag name the bad "1" is the ninth character but the tenth byte. For a
    // mismatched tag the column points at the name after "</", for a duplicate attribute at the
    // second name, and for a missing element just past the end, 23 + 1 = 24.
    const struct {
        std::string raw;
        std::string label;
        std::string message;  // empty: accepted
    } cases[] = {
        {"", "XMLTV", "XMLTV file is empty."},
        {" \r\n\t \n", "XMLTV", "XMLTV file is empty."},
        {"<?xml version=\"1.0\"?>\n<tv>\n  <x>\n    </y>\n</tv>", "XMLTV",
         "XMLTV is not valid XML: mismatched tag: line 4, column 7"},
        {"<tv><channel id=\"a\">", "Channel catalog XML", "Channel catalog XML is not valid XML: "},
        {"<tv/>\n<tv/>", "XMLTV", "XMLTV is not valid XML: junk after document element: line 2, column 1"},
        {"<tv/>\n  trailing", "XMLTV",
         "XMLTV is not valid XML: junk after document element: line 2, column 3"},
        {"<!-- only a comment -->", "XMLTV", "XMLTV is not valid XML: no element found: line 1, column 24"},
        {"<t\xC3\xA9st a=1/>", "XMLTV",
         "XMLTV is not valid XML: not well-formed (invalid token): line 1, column 9"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- guide -->\n<tv><programme/></tv>\n",
         "XMLTV", ""},
        // What a lenient parser lets through and a conforming one refuses.
        {"<tv>\n<programme start=\"1\" start=\"2\"/></tv>", "Programme listings XML",
         "Programme listings XML is not valid XML: duplicate attribute: line 2, column 22"},
        {"<tv>\n  <pro\xFFgramme/></tv>", "XMLTV",
         "XMLTV is not valid XML: not well-formed (invalid token): line 2, column 7"},
        {"<tv>\n<programme a\xEF\xBF\xBE=\"1\"/></tv>", "XMLTV",
         "XMLTV is not valid XML: not well-formed (invalid token): line 2, column 13"},
        {"<tv>\xEF\xBF\xBF</tv>", "XMLTV",
         "XMLTV is not valid XML: not well-formed (invalid token): line 1, column 5"},
        {"<tv>&#1;</tv>", "XMLTV",
         "XMLTV is not valid XML: reference to invalid character number: line 1, column 5"},
        {"<tv>&nbsp;</tv>", "XMLTV", "XMLTV is not valid XML: undefined entity: line 1, column 5"},
        // A declared encoding is honoured: the same byte is a letter in Latin-1 and broken UTF-8.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv>caf\xE9</tv>", "XMLTV", ""},
        {"<?xml version=\"1.0\"?><tv>caf\xE9</tv>", "XMLTV",
         "XMLTV is not valid XML: not well-formed (invalid token): line 1, column 29"},
        // Nesting is bounded: 64 levels pass, the 65th start tag is refused where it stands.
        {nested_xml(64), "XMLTV", ""},
        {nested_xml(65), "XMLTV",
         "XMLTV is not valid XML: element nested deeper than 64 levels: line 65, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        try {
            app::validate_xml_bytes(c.raw, c.label);
            // Reached when nothing was thrown. A case that expects a message fails here, while one
            // with an empty message passes.
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const UserError& error) {
            // Stops on an unexpected refusal and prints its text. Without this check the prefix
            // comparison below would accept any message, because every string starts with the
            // empty one.
            ASSERT_FALSE(c.message.empty()) << error.what();
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
            // An expected text that ends in ": " fixes just the beginning, leaving the detail and
            // position open. All others must match to the last character.
            if (!c.message.ends_with(": ")) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }
    try {
        // Called without a label, the function speaks of "XML". Blanks alone count as empty, so
        // this is not reported as a missing element.
        app::validate_xml_bytes("   ");
        FAIL() << "expected a refusal";
    } catch (const UserError& error) {
        EXPECT_STREQ(error.what(), "XML file is empty.");
    }
}

TEST(ChannelUploadChecks, DeclaredEntitiesAreNeverExpanded) {
    // Each reference has to remain in the text as it was written. The nested case would grow to
    // 100 characters if expanded, and the external cases would need a file to be read. In the last
    // one the entity may be declared in the external DTD, so it is accepted, whereas an undefined
    // entity without any DTD is refused in the test above.
    const struct {
        const char* label;
        std::string raw;
        std::string reference;
    } cases[] = {
        {"internal", "<!DOCTYPE tv [<!ENTITY boom \"BOOM\">]>\n<tv>&boom;</tv>", "&boom;"},
        {"nested",
         "<!DOCTYPE tv [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><tv>&b;</tv>",
         "&b;"},
        {"external", "<!DOCTYPE tv [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><tv>&xxe;</tv>", "&xxe;"},
        {"external DTD", "<!DOCTYPE tv SYSTEM \"file:///etc/passwd\"><tv>&xxe;</tv>", "&xxe;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Validation must accept these documents, so what keeps the entities out is the parser
        // leaving them alone, not a refusal of the document type.
        EXPECT_NO_THROW(app::validate_xml_bytes(c.raw, "XMLTV"));
        pugi::xml_document document;
        // No value means that parsing succeeded. The ASSERT keeps the next line from reading a
        // document that was not filled.
        ASSERT_EQ(app::parse_uploaded_xml(c.raw, document), std::nullopt);
        EXPECT_EQ(std::string(document.document_element().child_value()), c.reference);
    }
    // A conforming parser's rules still hold for declared entities.
    try {
        // Neither entity ends, since each refers to the other. This is refused although nothing is
        // expanded, and the position is that of the reference in the content, after the four
        // characters of the start tag.
        app::validate_xml_bytes("<!DOCTYPE tv [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>\n<tv>&a;</tv>",
                                "XMLTV");
        // Records the failure without leaving the test, so the check of the predefined entities
        // below still runs.
        ADD_FAILURE() << "a recursive entity was accepted";
    } catch (const UserError& error) {
        EXPECT_STREQ(error.what(), "XMLTV is not valid XML: recursive entity reference: line 2, column 5");
    }
    // The predefined entities and character references still read as their characters.
    pugi::xml_document document;
    ASSERT_EQ(app::parse_uploaded_xml("<tv>&amp;&#65;</tv>", document), std::nullopt);
    // Character 65 is "A", and the ampersand entity becomes a plain ampersand. Leaving declared
    // entities alone must not switch off these two kinds of reference, which ordinary guide data
    // uses.
    EXPECT_EQ(std::string(document.document_element().child_value()), "&A");
}

}  // namespace
}  // namespace halvorn::testing
