// The managed guide back end through the real program in its batch mode (halvorn-guide
// --managed-epg-backend): command line, source list, sources over real HTTP and HTTPS (a CA made by
// openssl for the test) and from files, gzip made by the real gzip, the merge and its one result line.

#include "managed_epg_backend/backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "fake_https_server.hpp"
#include "platform/process.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
namespace backend = managed_epg_backend;

// What a finished run leaves to check: its exit code and its two output streams, kept apart
// because tests demand that one of them stays empty.
struct Outcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Puts the path of the built program in front of the arguments and waits for it to finish.
Outcome run_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{HALVORN_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    // Bounds the run, so a program that hangs is cut off instead of blocking the test suite.
    options.timeout = std::chrono::seconds(120);
    const auto result = platform::run_process(argv, options);
    return {result.exit_code, result.standard_output, result.standard_error};
}

// The real gzip program's output for `bytes` (one member).
std::string real_gzip(const fs::path& scratch, std::string_view bytes) {
    const auto plain = scratch / "gzip-input";
    write_file(plain, bytes);
    // With -n the header holds neither name nor time stamp, so equal input gives equal bytes. With
    // -f an existing target is overwritten. gzip replaces its input by the .gz file, which is why
    // only that file is removed afterwards.
    const auto result = platform::run_process({"gzip", "-n", "-f", plain.string()});
    // Throws because the function must return bytes; a caller that went on without them would test
    // the wrong thing.
    if (result.exit_code != 0) throw std::runtime_error("gzip failed: " + result.standard_error);
    auto packed = read_file(plain.string() + ".gz");
    fs::remove(plain.string() + ".gz");
    return packed;
}

// The stop time is fixed and the zone is added to the start, so two results differ only in
// channel, start or title. Arguments are inserted without escaping and must already be valid in
// XML.
std::string programme(std::string_view channel, std::string_view start, std::string_view title) {
    return "<programme channel=\"" + std::string(channel) + "\" start=\"" + std::string(start) +
           " +0000\" stop=\"20250101235900 +0000\"><title>" + std::string(title) + "</title></programme>\n";
}

// The search resumes one character after each hit, so overlapping occurrences count separately: aa
// is found twice in aaa.
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class BackendTest : public ::testing::Test {
  protected:
    fs::path config() const { return dir_ / "backend-config.json"; }
    // The out folder is not created here, so a run that succeeds has to make it.
    fs::path output() const { return dir_ / "out" / "managed-guide.xml.incoming"; }
    fs::path work() const { return dir_ / "work"; }

    void write_config(std::string_view json) const { write_file(config(), json); }
    // Sources are placed between quotes without escaping, so they must not contain a quote or a
    // backslash.
    void write_sources(const std::vector<std::string>& sources) const {
        std::string json = "{\"version\": 1, \"sources\": [";
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // The first entry gets only an opening quote; later ones get the separating comma as
            // well.
            json += (i ? ", \"" : "\"") + sources[i] + "\"";
        }
        write_config(json + "]}");
    }
    // Runs the program with the three required options pointing into the temporary folder. A test
    // writes the source list first, unless it wants the error for an absent one.
    Outcome run() const {
        return run_program({"--managed-epg-backend", "--output", output().string(), "--data-dir",
                            work().string(), "--config", config().string()});
    }

    TempDir dir_;
};

// Errors in the arguments end with code 2 and a usage text on standard error; help ends with code
// 0 on standard output. Help wins over absent required options, as the row with only --output and
// -h shows. The second row also checks that just the options still absent are named.
TEST_F(BackendTest, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string out_part;  // empty: nothing on standard output
        std::string err_part;  // empty: nothing on standard error
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "the following arguments are required: --output, --data-dir, --config"},
        {{"--output", "o.xml"}, 2, "", "required: --data-dir, --config"},
        {{"--output", "o.xml", "--data-dir", "d", "--config", "c.json", "--bogus"},
         2,
         "",
         "unrecognized arguments: --bogus"},
        {{"--output", "o.xml", "--data-dir", "d", "--config"},
         2,
         "",
         "argument --config: expected one argument"},
        {{"--help"}, 0, "--data-dir DATA_DIR", ""},
        {{"--output", "o.xml", "-h"}, 0, "--config CONFIG", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--managed-epg-backend"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = run_program(arguments);
        SCOPED_TRACE(outcome.err);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        // An empty expectation is strict: the stream must hold nothing at all, not merely lack
        // some text.
        if (c.out_part.empty()) {
            EXPECT_EQ(outcome.out, "");
        } else {
            EXPECT_NE(outcome.out.find(c.out_part), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("--output OUTPUT"), std::string::npos);
            EXPECT_NE(outcome.out.find("Halvorn Guide Managed EPG"), std::string::npos);
        }
        if (c.err_part.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_NE(outcome.err.find(c.err_part), std::string::npos);
            EXPECT_NE(outcome.err.find("Halvorn Guide Managed EPG"), std::string::npos);
            EXPECT_NE(outcome.err.find("usage:"), std::string::npos);
        }
    }
    // Several rows name d as the work folder. Its absence shows that the arguments are checked
    // before any folder is made.
    EXPECT_FALSE(fs::exists("d"));
}

TEST_F(BackendTest, TheBatchModeTakesOnlyTheArgumentsAfterItsSwitchAndLoadsNothingElse) {
    const auto app_data = dir_ / "app-data";
    // Points the server's data directory at a folder that does not exist, so that resolving it
    // during the batch run could be noticed by the check at the end.
    ScopedEnv data_dir("HALVORN_DATA_DIR", app_data.string());
    // Arguments before the switch belong to nobody; those after it reach the back end unchanged.
    const auto helped = run_program({"--output", "ignored", "--managed-epg-backend", "--help"});
    EXPECT_EQ(helped.exit_code, 0);
    EXPECT_NE(helped.out.find("usage:"), std::string::npos);

    // The source list was not written, so this run gets past the argument check and fails on
    // reading its configuration.
    const auto failed = run_program({"--managed-epg-backend", "--output", output().string(), "--data-dir",
                                     work().string(), "--config", config().string()});
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.err,
              "Managed EPG failed: Managed EPG config does not exist: " + config().string() + "\n");
    EXPECT_TRUE(fs::is_directory(work()));  // the work folder is made before the source list is read
    EXPECT_FALSE(fs::exists(app_data)) << "the server's data directory was resolved";
}

// Each row gives a source list that cannot be used and the single line it must produce on standard
// error, with code 2 and nothing on standard output.
TEST_F(BackendTest, SourceListFailures) {
    struct Case {
        const char* config;  // nullptr: no file
        std::string message;
    };
    // A sources value of null, 0 or an empty string is treated like an absent list, whereas a
    // non-empty string, an object or true is a type error. Inside a list, unusable entries are
    // dropped one by one, and only a list left with nothing is an error.
    const std::vector<Case> cases = {
        {nullptr, "Managed EPG config does not exist: " + config().string()},
        {"[1, 2]", "Managed EPG config must be a JSON object."},
        {R"({"sources": "feed.xml"})", "Managed EPG config 'sources' must be a list."},
        {R"({"sources": {"url": "feed.xml"}})", "Managed EPG config 'sources' must be a list."},
        {R"({"sources": true})", "Managed EPG config 'sources' must be a list."},
        {R"({"version": 1})", "No managed guide sources are configured yet."},
        {R"({"sources": null})", "No managed guide sources are configured yet."},
        {R"({"sources": 0})", "No managed guide sources are configured yet."},
        {R"({"sources": ""})", "No managed guide sources are configured yet."},
        {R"({"sources": [{"label": "only"}, 7, "  ", {"url": "   "}, null]})",
         "No managed guide sources are configured yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(no file)");
        // Clears the file of the previous row, which the row without a file depends on.
        fs::remove(config());
        if (c.config) write_config(c.config);
        const auto outcome = run();
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Managed EPG failed: " + c.message + "\n");
    }
    // Checked apart from the table because the message ends with the parser's own detail, so only
    // its beginning is compared.
    write_config("{\"sources\": [");
    const auto malformed = run();
    EXPECT_EQ(malformed.exit_code, 2);
    EXPECT_TRUE(malformed.err.starts_with("Managed EPG failed: Managed EPG config is not valid JSON: "))
        << malformed.err;
    // Whatever the parser reports, the message must stay on one line.
    EXPECT_EQ(count_of(malformed.err, "\n"), 1U);
}

TEST(BackendConfig, NormalisesTheSourceList) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"version": 1, "sources": ["https://a/x.xml.gz", {"path": "C:/g/b.xml", "label": "B"},
        {"label": "only"}, 7, "  ", {"url": "", "path": "  /srv/c.xml  "}, {"source": 5},
        {"url": "  ", "path": "/never.xml"}, " ~/d.xml "]})");
    // Order is kept, and neither the Windows path nor the tilde is resolved at this stage.
    EXPECT_EQ(backend::load_config(path),
              (std::vector<std::string>{"https://a/x.xml.gz", "C:/g/b.xml", "/srv/c.xml", "5", "~/d.xml"}));
}

// Serves one document for each way a source can go wrong, with an earlier output file in place
// that a failed run has to leave as it is.
class SourceFailures : public BackendTest {
  protected:
    void SetUp() override {
        const std::string good =
            "<tv><channel id=\"a.us\"/>" + programme("a.us", "20250101000000", "News") + "</tv>";
        const std::string packed = real_gzip(dir_.path(), good);
        std::string crc_broken = packed;
        // A gzip member ends with 4 bytes of CRC-32 and 4 of length. Counting from the end, byte 6
        // therefore lies in the checksum, and the exclusive or with a nonzero value is certain to
        // change it.
        crc_broken[crc_broken.size() - 6] ^= 0x5A;  // inside the CRC-32 of the trailer
        http_.serve("/good.xml", {200, good});
        // Plain XML under a name ending in .gz: the run treats it as a compressed source that
        // cannot be unpacked.
        http_.serve("/plain.xml.gz", {200, good});
        http_.serve("/cut.xml.gz", {200, packed.substr(0, packed.size() / 2)});
        http_.serve("/crc.xml.gz", {200, crc_broken});
        // Dropping 3 bytes leaves all the compressed data but cuts the length field. The name has
        // no .gz ending, so the content itself has to reveal that this is gzip.
        http_.serve("/short-member", {200, packed.substr(0, packed.size() - 3)});
        http_.serve("/rss.xml", {200, "<rss version=\"2.0\"><channel/></rss>"});
        http_.serve("/broken.xml", {200, "<tv>\n<channel id=\"a\">\n</tv>"});
        http_.serve("/channels-only.xml", {200, "<tv><channel id=\"a.us\"/><channel id=\"b.us\"/></tv>"});
        http_.serve("/programmes-only.xml",
                    {200, "<tv>" + programme("a.us", "20250101000000", "News") + "</tv>"});
        http_.serve("/teapot.xml", {418, "no"});
        // Stands for the guide of an earlier run; the tests check that it is still there after a
        // failure.
        write_file(output(), "<old/>");
    }
    FakeHttpServer http_;
};

TEST_F(SourceFailures, EachFailureEndsTheRunWithOneLineAndLeavesTheOutputAlone) {
    struct Case {
        std::vector<std::string> sources;
        std::string message;
    };
    const std::string good = http_.url("/good.xml");
    const std::vector<Case> cases = {
        {{good, "nowhere.xml"}, "XMLTV source does not exist: nowhere.xml"},
        {{"file:///nowhere/at/all.xml"}, "XMLTV source does not exist: file:///nowhere/at/all.xml"},
        {{http_.url("/plain.xml.gz")}, "Unable to decompress guide source: " + http_.url("/plain.xml.gz")},
        {{http_.url("/cut.xml.gz")}, "Unable to decompress guide source: " + http_.url("/cut.xml.gz")},
        {{http_.url("/crc.xml.gz")}, "Unable to decompress guide source: " + http_.url("/crc.xml.gz")},
        {{http_.url("/short-member")}, "Unable to decompress guide source: " + http_.url("/short-member")},
        {{good, http_.url("/rss.xml")}, "source-2.xml is XML but not XMLTV (<tv> root missing)."},
        {{http_.url("/broken.xml")}, "Invalid XMLTV XML from source-1.xml: mismatched tag: line 3, column 3"},
        {{http_.url("/channels-only.xml")}, "Managed EPG sources produced no programme listings."},
        {{http_.url("/programmes-only.xml")}, "Managed EPG sources produced no channels."},
        {{http_.url("/missing.xml")}, "Guide source " + http_.url("/missing.xml") + " answered HTTP 404."},
        {{http_.url("/teapot.xml")}, "Guide source " + http_.url("/teapot.xml") + " answered HTTP 418."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_sources(c.sources);
        const auto outcome = run();
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Managed EPG failed: " + c.message + "\n");
        // The old output must survive, including in the rows where a good source was read before
        // the failing one.
        EXPECT_EQ(read_file(output()), "<old/>");
        // No half-written file may stay next to the output either.
        EXPECT_FALSE(fs::exists(output().string() + ".tmp"));
    }
    // Work files of the sources fetched before the failure stay.
    EXPECT_TRUE(fs::is_regular_file(work() / "source-1.xml"));
}

TEST_F(SourceFailures, NetworkFailuresAndUntrustedCertificatesAreHandledFailures) {
    // The program is not told about this authority, so the certificate of the HTTPS server has to
    // be refused.
    TestCertificateAuthority authority;
    FakeHttpsServer https(authority);
    https.serve("/guide.xml", {200, "<tv/>"});
    int closed_port = 0;
    {
        // The server lives only in this block. Its port is noted while it runs and is closed when
        // the block ends, which makes the later connection fail.
        FakeHttpServer gone;  // a port nobody listens on any more
        closed_port = gone.port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/guide.xml";
    for (const std::string& source : {refused, https.url("/guide.xml")}) {
        SCOPED_TRACE(source);
        write_sources({source});
        const auto outcome = run();
        EXPECT_EQ(outcome.exit_code, 2);
        // Only the beginning is compared, since the text after the colon depends on the kind of
        // network failure.
        EXPECT_TRUE(
            outcome.err.starts_with("Managed EPG failed: Unable to download guide source " + source + ": "))
            << outcome.err;
        EXPECT_EQ(count_of(outcome.err, "\n"), 1U);
        EXPECT_EQ(read_file(output()), "<old/>");
    }
}

// Follows several sources through reading, removal of repeats and writing. The first occurrence of
// a channel or programme wins, and the output lists the channels before the programmes whatever
// their order in the sources.
TEST_F(BackendTest, MergesEverySourceFirstWinsChannelsFirst) {
    // The channel with a blank identifier and the programme with an empty one are dropped. The
    // second News differs only by spaces in its title and counts as a repeat. That leaves 2
    // programmes: News and the one at 03:00 that has no title.
    const std::string first =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv source-info-name=\"first\">\n"
        "<channel id=\" a.us \"><display-name>A from first</display-name></channel>\n"
        "<channel id=\"  \"><display-name>no id</display-name></channel>\n" +
        programme("a.us", "20250101000000", "News") + programme("a.us", "20250101000000", "  News ") +
        programme("", "20250101000000", "No channel") +
        "<programme channel=\"a.us\" start=\"20250101030000 +0000\" stop=\"20250101235900 +0000\"/>\n</tv>\n";
    // The a.us channel and News repeat the first source, and the empty title at 03:00 has the same
    // key as no title at all. The additions are B before its channel, Sport, which shares its
    // start with News but not its title, and Orphan, which is kept although z.us has no channel.
    // That makes 3.
    const std::string second = "<tv>\n" + programme("b.us", "20250101000000", "B before its channel") +
                               "<channel id=\"a.us\"><display-name>A from second</display-name></channel>\n"
                               "<channel id=\"b.us\"><display-name>B</display-name></channel>\n" +
                               programme("a.us", "20250101000000", "News") +
                               programme("a.us", "20250101000000", "Sport") +
                               "<programme channel=\"a.us\" start=\"20250101030000 +0000\" "
                               "stop=\"20250101235900 +0000\"><title/></programme>\n" +
                               programme("z.us", "20250101000000", "Orphan") + "</tv>\n";
    write_file(dir_ / "first guide.xml", first);
    // Two gzip members, served under a name without .gz: the magic bytes decide.
    const std::string half = second.substr(0, second.size() / 2);
    // The split falls in the middle of the text, so unpacking only the first member would yield
    // half a document.
    const std::string members =
        real_gzip(dir_.path(), half) + real_gzip(dir_.path(), second.substr(half.size()));
    FakeHttpServer http;
    http.serve("/feeds/second", {200, members});
    // The redirect makes the download take two requests, both of which are examined at the end.
    http.serve("/moved", {302, "", {{"Location", http.url("/feeds/second")}}});
    TestCertificateAuthority authority;
    FakeHttpsServer https(authority);
    https.serve("/epg/sample.xml.gz", {200, read_file(data_file("epgshare01-sample.xml.gz"))});
    // The program started below inherits this variable and so accepts the certificate made by the
    // test's own authority.
    ScopedEnv bundle("HALVORN_CA_BUNDLE", authority.ca_file().string());

    // The space in the file name is written as %20 and has to be decoded before the file is
    // opened.
    write_sources({"file://" + (dir_ / "first%20guide.xml").string(), http.url("/moved"),
                   https.url("/epg/sample.xml.gz")});
    const auto outcome = run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // a.us and b.us, the sample's two channels; 2 + 3 programmes, the sample's 203.
    EXPECT_EQ(outcome.out, "Managed EPG complete: 4 channels, 208 programmes.\n");
    EXPECT_EQ(outcome.err, "");

    const std::string merged = read_file(output());
    EXPECT_TRUE(
        merged.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<tv generator-info-name=\"Halvorn Guide Managed EPG\">\n"
                           "  <channel id=\" a.us \">\n    <display-name>A from first</display-name>\n"))
        << merged.substr(0, 300);
    EXPECT_EQ(count_of(merged, "<channel "), 4U);
    EXPECT_EQ(count_of(merged, "<programme "), 208U);
    // The last channel must stand before the first programme, although the second source begins
    // with a programme.
    EXPECT_LT(merged.rfind("<channel "), merged.find("<programme ")) << "a channel after the first programme";
    EXPECT_EQ(merged.find("A from second"), std::string::npos);
    EXPECT_EQ(merged.find("No channel"), std::string::npos);
    EXPECT_EQ(merged.find("source-info-name"), std::string::npos);
    // Three spellings of this programme were offered, two in the first source and one in the
    // second; a single one remains.
    EXPECT_EQ(count_of(merged, "<title>News</title>"), 1U);
    // Programmes in source order, the first source's before the second's.
    const std::vector<std::string> order = {"<title>News</title>",
                                            "start=\"20250101030000 +0000\"",
                                            "B before its channel",
                                            "Sport",
                                            "Orphan",
                                            "AlJazeera"};
    // The search starts at the first programme and moves on to each hit, so a marker found earlier
    // in the text than the one before it counts as absent.
    std::size_t at = merged.find("<programme ");
    for (const auto& marker : order) {
        const auto found = merged.find(marker, at);
        ASSERT_NE(found, std::string::npos) << marker << " missing or out of order";
        at = found;
    }
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(fs::is_regular_file(work() / ("source-" + std::to_string(i) + ".xml")));
    // The work file holds the unpacked text of both gzip members joined together.
    EXPECT_EQ(read_file(work() / "source-2.xml"), second);
    EXPECT_FALSE(fs::exists(output().string() + ".tmp"));

    const auto requests = http.requests();
    // The list is indexed next, so a wrong number of requests has to stop the test.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].target, "/feeds/second");
    EXPECT_EQ(requests[0].header("User-Agent"), "Halvorn-Guide-Managed-EPG/1");
    EXPECT_EQ(requests[0].header("Accept"), "application/xml,text/xml,application/gzip,*/*");
}

// Merges two real guides, with the second listed again through a file: address with no slashes
// after the colon that would name a host.
TEST_F(BackendTest, RealGuidesMergeIntoAGuideValidAgainstTheXmltvDtd) {
    fs::create_directories(dir_ / "guides");
    fs::copy_file(data_file("epgshare01-sample.xml.gz"), dir_ / "guides" / "sample.xml.gz");
    fs::copy_file(data_file("ontvtonight.com.xml"), dir_ / "guides" / "ontvtonight.xml");
    // The second copy adds nothing: every channel and programme is already there.
    write_sources({(dir_ / "guides" / "sample.xml.gz").string(),
                   (dir_ / "guides" / "ontvtonight.xml").string(),
                   "file:" + (dir_ / "guides" / "ontvtonight.xml").string()});
    const auto outcome = run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Managed EPG complete: 100 channels, 2894 programmes.\n");
    const std::string merged = read_file(output());

    // A second run replaces the output with the same bytes.
    ASSERT_EQ(run().exit_code, 0);
    // Equal bytes show that the output depends on the sources alone, with nothing in it that
    // changes between runs.
    EXPECT_EQ(read_file(output()), merged);

    // The validator is an optional tool. The checks above have already run by now, so its absence
    // skips only the last one.
    if (!fs::exists("/usr/bin/tv_validate_file") || !fs::exists("/usr/share/xmltv/xmltv.dtd")) {
        GTEST_SKIP() << "tv_validate_file (Debian package xmltv-util) is not installed: DTD check skipped";
    }
    const auto validation = platform::run_process(
        {"/usr/bin/tv_validate_file", "--dtd-file", "/usr/share/xmltv/xmltv.dtd", output().string()});
    EXPECT_EQ(validation.exit_code, 0) << validation.standard_output << validation.standard_error;
}

TEST(BackendMerge, WritesTheDocumentedIndentedForm) {
    TempDir dir;
    // One compact source that mixes what the writer must change with what it must leave: a root in
    // capitals, a Latin-1 character, comments, an unknown element and uneven spacing.
    write_file(
        dir / "source-1.xml",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- a feed -->\n<TV date=\"x\">"
        "<channel id=\"x\"><display-name lang=\"en\">X &amp; Co \xe9</display-name><icon src=\"a&quot;b\"/>"
        "</channel><other>dropped</other>\n<programme channel=\"x\" start=\"s\" stop=\"e\">\n      "
        "<title>T<sub>1</sub></title>\n   <credits><actor>A</actor><!-- gone --></credits>"
        "<desc>  keep  </desc><rating><value/></rating><desc>mixed <b>bold</b> tail</desc></programme></TV>");
    const auto counts = backend::merge_xmltv({dir / "source-1.xml"}, dir / "out.xml");
    EXPECT_EQ(counts.channels, 1);
    EXPECT_EQ(counts.programmes, 1);
    // The Latin-1 byte e9 becomes the UTF-8 pair c3 a9. Comments, the unknown element and the
    // root's attributes are gone. Blank text between elements is replaced by indentation, while
    // the blanks in keep stay because they are the element's own text. The sub element has no text
    // after it, so the line break and indentation go there, but the tail after bold is real text
    // and is left alone.
    EXPECT_EQ(read_file(dir / "out.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<tv generator-info-name=\"Halvorn Guide Managed EPG\">\n"
              "  <channel id=\"x\">\n"
              "    <display-name lang=\"en\">X &amp; Co \xc3\xa9</display-name>\n"
              "    <icon src=\"a&quot;b\"/>\n"
              "  </channel>\n"
              "  <programme channel=\"x\" start=\"s\" stop=\"e\">\n"
              "    <title>T<sub>1</sub>\n"
              "    </title>\n"
              "    <credits>\n"
              "      <actor>A</actor>\n"
              "    </credits>\n"
              "    <desc>  keep  </desc>\n"
              "    <rating>\n"
              "      <value/>\n"
              "    </rating>\n"
              "    <desc>mixed <b>bold</b> tail</desc>\n"
              "  </programme>\n"
              "</tv>\n");
}

// Elements already in the written form are copied as their bytes; every other spelling must still
// come out as the serialisation writes it. The same source with a document type declaration (whose
// elements are never copied) must give the same bytes.
TEST(BackendMerge, ElementsInTheWrittenFormAndNearMissesComeOutTheSame) {
    // An element as it stands in the source and as it must stand in the output; an empty written
    // text means that it is left out.
    struct Case {
        std::string_view source;
        std::string_view written;
    };
    // Each near miss differs from the written form in one way only.
    const Case cases[] = {
        // The written form itself, nested and with every reference it keeps.
        {"<programme channel=\"c\" start=\"1\" stop=\"2\">\n    <title lang=\"en\">A &amp; B "
         "&lt;&gt;</title>\n"
         "    <credits>\n      <actor role=\"x&quot;&#10;&#9;&#13;\">P</actor>\n    </credits>\n"
         "    <desc>  </desc>\n    <icon src=\"i\"/>\n    <desc>mixed <b>bold</b> tail</desc>\n  "
         "</programme>",
         "<programme channel=\"c\" start=\"1\" stop=\"2\">\n    <title lang=\"en\">A &amp; B "
         "&lt;&gt;</title>\n"
         "    <credits>\n      <actor role=\"x&quot;&#10;&#9;&#13;\">P</actor>\n    </credits>\n"
         "    <desc>  </desc>\n    <icon src=\"i\"/>\n    <desc>mixed <b>bold</b> tail</desc>\n  "
         "</programme>"},
        {"<programme channel=\"c\" start=\"2\"></programme>", "<programme channel=\"c\" start=\"2\"/>"},
        {"<programme channel='c' start=\"3\"/>", "<programme channel=\"c\" start=\"3\"/>"},
        {"<programme channel=\"c\"  start=\"4\"/>", "<programme channel=\"c\" start=\"4\"/>"},
        {"<programme channel=\"c\" start = \"5\"/>", "<programme channel=\"c\" start=\"5\"/>"},
        {"<programme channel=\"c\"\nstart=\"5b\"/>", "<programme channel=\"c\" start=\"5b\"/>"},
        {"<programme channel=\"c\" start=\"6\" />", "<programme channel=\"c\" start=\"6\"/>"},
        {"<programme channel=\"c\" start=\"7&apos;\"/>", "<programme channel=\"c\" start=\"7'\"/>"},
        {"<programme channel=\"c\" start=\"8&#38;\"/>", "<programme channel=\"c\" start=\"8&amp;\"/>"},
        {"<programme channel=\"c\" start=\"9\tx\"/>", "<programme channel=\"c\" start=\"9 x\"/>"},
        {"<programme channel=\"c\" start=\"10\nx\"/>", "<programme channel=\"c\" start=\"10 x\"/>"},
        {"<programme channel=\"c\" start=\"11>\"/>", "<programme channel=\"c\" start=\"11&gt;\"/>"},
        {"<programme channel=\"c\" start=\"12\">\n    <title>a > b</title>\n  </programme>",
         "<programme channel=\"c\" start=\"12\">\n    <title>a &gt; b</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"13\">\n    <title>a &#62; b</title>\n  </programme>",
         "<programme channel=\"c\" start=\"13\">\n    <title>a &gt; b</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"14\">\n    <title>&quot;</title>\n  </programme>",
         "<programme channel=\"c\" start=\"14\">\n    <title>\"</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"15\">\n    <title><![CDATA[<c>]]></title>\n  </programme>",
         "<programme channel=\"c\" start=\"15\">\n    <title>&lt;c&gt;</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"16\">\n    <title>t<!-- note --></title>\n  </programme>",
         "<programme channel=\"c\" start=\"16\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"17\">\n    <title>t</title><?pi x?>\n  </programme>",
         "<programme channel=\"c\" start=\"17\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"18\">\n\t<title>t</title>\n  </programme>",
         "<programme channel=\"c\" start=\"18\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"19\">\n   <title>t</title>\n  </programme>",
         "<programme channel=\"c\" start=\"19\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"20\"><title>t</title>\n  </programme>",
         "<programme channel=\"c\" start=\"20\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"21\">\n    <title>t</title></programme>",
         "<programme channel=\"c\" start=\"21\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"22\">\n    <title>t</title>\n </programme>",
         "<programme channel=\"c\" start=\"22\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"23\">\n    <title >t</title>\n  </programme>",
         "<programme channel=\"c\" start=\"23\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"24\">\n    <title>t</title >\n  </programme>",
         "<programme channel=\"c\" start=\"24\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"25\">\r\n    <title>t</title>\n  </programme>",
         "<programme channel=\"c\" start=\"25\">\n    <title>t</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"26\">\n    <title>a\r\nb&#13;</title>\n  </programme>",
         "<programme channel=\"c\" start=\"26\">\n    <title>a\nb&#13;</title>\n  </programme>"},
        {"<programme channel=\"c\" start=\"27\">\n    <x>&#13;<y/>\n    </x>\n  </programme>",
         "<programme channel=\"c\" start=\"27\">\n    <x>\n      <y/>\n    </x>\n  </programme>"},
        {"<programme channel=\"c\" start=\"28\">lead<title>t</title>trail</programme>",
         "<programme channel=\"c\" start=\"28\">lead<title>t</title>trail</programme>"},
        {"<channel id=\"c\">\n    <display-name>C</display-name>\n  </channel>",
         "<channel id=\"c\">\n    <display-name>C</display-name>\n  </channel>"},
        // A repeat of the first programme's key (its first title's text before the title's child):
        // left out whichever way either is read.
        {"<programme channel=\"c\" start=\"1\" stop=\"2\"><title lang=\"x\">A &amp; B "
         "&lt;&gt;<i/>more</title>"
         "</programme>",
         ""},
    };
    // All rows go into one document, so each programme has its own start value. With equal ones,
    // rows that also share a title would count as repeats and disappear.
    std::string body;
    std::string expected_body;
    for (const Case& item : cases) {
        body += "  " + std::string(item.source) + "\n";
        if (!item.written.empty()) expected_body += "\n  " + std::string(item.written);
    }
    // The output puts channels first, but the channel row stands after the programmes in the
    // table. The expected text is cut at the channel, which is the last written element, and that
    // piece is moved to the front.
    const std::string expected = std::string(
                                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<tv generator-info-name=\"Halvorn Guide Managed EPG\">") +
                                 expected_body.substr(expected_body.find("\n  <channel")) +
                                 expected_body.substr(0, expected_body.find("\n  <channel")) + "\n</tv>\n";
    TempDir dir;
    // The first prolog allows elements to be copied; the declaration in the second rules that out,
    // so both ways must lead to the same expected text.
    for (const std::string_view prolog :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<?xml version=\"1.0\"?>\n<!DOCTYPE tv>\n"}) {
        SCOPED_TRACE(prolog);
        write_file(dir / "source-1.xml", std::string(prolog) + "<tv>\n" + body + "</tv>\n");
        const auto counts = backend::merge_xmltv({dir / "source-1.xml"}, dir / "out.xml");
        // Two rows add no programme: the channel and the repeat that is left out.
        EXPECT_EQ(counts.programmes, static_cast<long long>(std::size(cases)) - 2);
        EXPECT_EQ(read_file(dir / "out.xml"), expected);
    }
}

// A fault after elements that were copied still fails the whole source, at its place.
TEST(BackendMerge, AMalformedElementAfterCopiedOnesFailsTheSource) {
    TempDir dir;
    std::string source = "<tv>\n  <channel id=\"c\">\n    <display-name>C</display-name>\n  </channel>\n";
    for (int i = 0; i < 3; ++i) {
        source += "  <programme channel=\"c\" start=\"" + std::to_string(i) +
                  "\">\n    <title>t</title>\n  </programme>\n";
    }
    source += "  <programme channel=\"c\" start=\"9\">\n    <title>t</title>\n  </programm>\n</tv>\n";
    write_file(dir / "source-1.xml", source);
    try {
        backend::merge_xmltv({dir / "source-1.xml"}, dir / "out.xml");
        // Reached only if no exception came; without it a merge that accepted the source would
        // pass unnoticed.
        FAIL() << "a mismatched tag was accepted";
    } catch (const backend::BackendError& error) {
        EXPECT_STREQ(error.what(), "Invalid XMLTV XML from source-1.xml: mismatched tag: line 16, column 5");
    }
    // The first elements were fine, but a failed source must not leave a partial guide under the
    // output name.
    EXPECT_FALSE(fs::exists(dir / "out.xml"));
}

// A source the fast reader leaves to the conforming parser, late in the merge and after some of its
// elements were handed over, makes the merge start over: the repeats of the first source are still
// left out exactly once, and nothing of the first attempt stays in the output.
TEST(BackendMerge, ASourceOnlyTheConformingParserReadsGivesTheSameMerge) {
    const std::string first =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
        "  <channel id=\"c\">\n    <display-name>C</display-name>\n  </channel>\n"
        "  <programme channel=\"c\" start=\"1\" stop=\"2\">\n    <title>One</title>\n  </programme>\n</tv>\n";
    // Only Three is new here. The channel and One repeat the first source, which makes them
    // sensitive to what is remembered across a start-over.
    const std::string repeats =
        "  <channel id=\"c\">\n    <display-name>Again</display-name>\n  </channel>\n"
        "  <programme channel=\"c\" start=\"1\" stop=\"2\">\n    <title>One</title>\n  </programme>\n"
        "  <programme channel=\"c\" start=\"3\" stop=\"4\">\n    <title>Three</title>\n  </programme>\n";
    const std::string last =
        "  <programme channel=\"c\" start=\"5\" stop=\"6\">\n    <title>ZOE</title>\n  </programme>\n</tv>\n";
    struct Case {
        std::string_view what;
        std::string second;
    };
    // Each document needs the conforming parser for a different reason: its declared encoding, an
    // element name beyond ASCII, or an entity defined in the document itself. The deciding part of
    // the last two comes after the repeated elements, so some were already handed over.
    const Case cases[] = {
        {"ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tv>\n" + repeats + "  <note/>\n" + last},
        {"a name outside ASCII after handed-over elements",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" + repeats + "  <n\xc3\xb3ta/>\n" + last},
        {"an internal subset",
         "<!DOCTYPE tv [<!ENTITY e \"\">]>\n<tv>\n" + repeats + "  <note>&e;</note>\n" + last},
    };
    // One, Three and ZOE appear once each. If keys noted in the abandoned attempt were kept, the
    // second attempt would take One for a repeat and lose it; if its output were kept, One would
    // appear twice.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<tv generator-info-name=\"Halvorn Guide Managed EPG\">\n"
        "  <channel id=\"c\">\n    <display-name>C</display-name>\n  </channel>\n"
        "  <programme channel=\"c\" start=\"1\" stop=\"2\">\n    <title>One</title>\n  </programme>\n"
        "  <programme channel=\"c\" start=\"3\" stop=\"4\">\n    <title>Three</title>\n  </programme>\n"
        "  <programme channel=\"c\" start=\"5\" stop=\"6\">\n    <title>ZOE</title>\n  </programme>\n"
        "</tv>\n";
    TempDir dir;
    write_file(dir / "source-1.xml", first);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        write_file(dir / "source-2.xml", item.second);
        // A third source equal to the first checks that repeats are still recognised after the
        // source that caused the start-over.
        write_file(dir / "source-3.xml", first);
        const auto counts = backend::merge_xmltv(
            {dir / "source-1.xml", dir / "source-2.xml", dir / "source-3.xml"}, dir / "out.xml");
        EXPECT_EQ(counts.channels, 1);
        EXPECT_EQ(counts.programmes, 3);
        EXPECT_EQ(read_file(dir / "out.xml"), expected);
    }
}

// After the merge started over, a fault in a later source still names that source at its place,
// and a fault the fast reader leaves to the conforming parser gets the conforming parser's message.
TEST(BackendMerge, FailuresAfterTheFirstSourceNameTheirSourceAndPlace) {
    const std::string good =
        "<tv>\n  <channel id=\"c\"/>\n  <programme channel=\"c\" "
        "start=\"1\"><title>t</title></programme>\n</tv>\n";
    // The declared encoding and the single byte e9 make this a source for the conforming parser.
    // It is valid, so it triggers the start-over without being the failure itself.
    const std::string latin =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tv>\n  <channel id=\"\xe9\"/>\n</tv>\n";
    struct Case {
        std::string_view what;
        std::vector<std::string> sources;
        std::string_view message;
    };
    // In the second row the name of the wrong end tag stands at column 16: two spaces, eleven
    // characters of start tag and two opening the end tag come before it. The third row has the
    // start-over in the first source, and the root check must still name the third.
    const Case cases[] = {
        {"a mismatched tag in the second source",
         {good, "<tv>\n  <channel id=\"d\">\n</tv>\n"},
         "Invalid XMLTV XML from source-2.xml: mismatched tag: line 3, column 3"},
        {"after a start-over",
         {good, latin, "<tv>\n\n  <programme></programm>\n</tv>\n"},
         "Invalid XMLTV XML from source-3.xml: mismatched tag: line 3, column 16"},
        {"well-formed but not XMLTV, after a start-over",
         {latin, good, "<guide/>"},
         "source-3.xml is XML but not XMLTV (<tv> root missing)."},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        TempDir dir;
        std::vector<fs::path> paths;
        for (std::size_t i = 0; i < item.sources.size(); ++i) {
            // The messages take the source's name from the file name, so the files are numbered
            // from 1 as the expected texts require.
            paths.push_back(dir / ("source-" + std::to_string(i + 1) + ".xml"));
            write_file(paths.back(), item.sources[i]);
        }
        try {
            backend::merge_xmltv(paths, dir / "out.xml");
            // Records the failure without leaving the function, so the remaining rows still run.
            ADD_FAILURE() << "the merge succeeded";
        } catch (const backend::BackendError& error) {
            EXPECT_EQ(std::string(error.what()), item.message);
        }
        EXPECT_FALSE(fs::exists(dir / "out.xml"));
        // Neither the finished file nor the temporary one beside it may be left by a failed merge.
        EXPECT_FALSE(fs::exists(dir / "out.xml.tmp"));
    }
}

// A programme's key holds its title's text as the parser reports it: spellings of the same text are
// one key, whichever way the element is read.
TEST(BackendMerge, TitleSpellingsOfOneTextAreOneKey) {
    // All four reduce to A&B, a line break and C. An entity, a character reference and a CDATA
    // section give the same ampersand, a comment does not split the text, and a carriage return
    // with line feed is read as one line feed. In the last one the outer spaces are trimmed and
    // the text from the child element onwards does not count.
    const std::string_view titles[] = {
        "<title>A&amp;B\nC</title>",
        "<title><![CDATA[A&B]]>&#10;C</title>",
        "<title>A<!-- note -->&#38;B\r\nC</title>",
        "<title>  A&amp;B\nC <i>more</i></title>",
    };
    // The Latin-1 declaration sends the same elements through the conforming parser, so both
    // readers must form equal keys.
    for (const std::string_view prolog :
         {"<?xml version=\"1.0\"?>\n", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"}) {
        SCOPED_TRACE(prolog);
        std::string source = std::string(prolog) + "<tv>\n  <channel id=\"c\"/>\n";
        for (const std::string_view title : titles)
            source += "  <programme channel=\"c\" start=\"1\">" + std::string(title) + "</programme>\n";
        // A space in place of the line break gives a different key: trimming affects the ends of a
        // title, not the white space inside it.
        source += "  <programme channel=\"c\" start=\"1\"><title>A&amp;B C</title></programme>\n</tv>\n";
        TempDir dir;
        write_file(dir / "source-1.xml", source);
        // The four spellings count as one programme and the title with the space as another, which
        // makes 2.
        EXPECT_EQ(backend::merge_xmltv({dir / "source-1.xml"}, dir / "out.xml").programmes, 2);
        // The surviving entry is the first spelling, written with its line break intact.
        EXPECT_NE(read_file(dir / "out.xml").find("<title>A&amp;B\nC</title>"), std::string::npos);
    }
}

}  // namespace
}  // namespace halvorn::testing
