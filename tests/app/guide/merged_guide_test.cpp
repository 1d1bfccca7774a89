// The merged guide build, the filtered copy, their routes and the public guide address. Every guide
// written here is checked with the XMLTV project's own validator.

#include "app/guide/merged_guide.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <thread>

#include "app/core/config.hpp"
#include "app/guide/automation_state.hpp"
#include "app/guide/epg_map.hpp"
#include "app/guide/guide_serving.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "platform/process.hpp"
#include "test_server.hpp"
#include "util/build_temporary.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

extern char** environ;

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::Json;

// XMLTV-valid except for `nameless.uk`, which has no display name (aliases of it get one).
constexpr std::string_view kListings = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<!-- a comment the build drops -->
<tv source-info-name="fixture" generator-info-name="halvorn-test">
  <channel id="bbc.one">
    <display-name lang="en">BBC One</display-name>
    <icon src="http://logos.example/bbc.png?w=1&amp;h=1" />
  </channel>
  <channel id="KABC.us">
    <display-name>KABC</display-name>
    <display-name>ABC 7 Los Angeles</display-name>
  </channel>
  <channel id="itv.uk"><display-name>ITV</display-name></channel>
  <channel id="quiet.uk"><display-name>Quiet</display-name></channel>
  <channel id="nameless.uk"><icon src="http://logos.example/nameless.png" /></channel>
  <programme start="20250101060000 +0000" stop="20250101090000 +0000" channel="bbc.one"><title>Breakfast</title></programme>
  <programme start="20250101060000 +0000" stop="20250101070000 +0000" channel="KABC.us">
    <title>Eyewitness News</title>
    <desc lang="en">Salt &amp;amp; Pepper &lt;live&gt;</desc>
  </programme>
  <programme start="20250101090000 +0000" stop="20250101100000 +0000" channel="bbc.one"><title>News</title></programme>
  <programme start="20250101070000 +0000" stop="20250101073000 +0000" channel="KABC.us"><title>Jeopardy!</title></programme>
  <programme start="20250101190000 +0000" stop="20250101193000 +0000" channel="itv.uk"><title>Coronation Street</title></programme>
  <programme start="20250101000000 +0000" channel="orphan.uk"><title>Lost</title></programme>
  <programme start="20250101000000 +0000" channel="nameless.uk"><title>Untitled</title></programme>
</tv>
)";

// Ids go into the attribute without escaping, so a caller must pass ids free of ampersands, angle
// brackets and double quotes. Their order is kept, and the guide tests rely on it, as channels are
// expected in catalogue order.
std::string catalogue_of(const std::vector<std::string>& ids) {
    std::string xml = "<?xml version=\"1.0\"?>\n<tv>\n";
    for (const std::string& id : ids) xml += "  <channel xmltv_id=\"" + id + "\" />\n";
    return xml + "</tv>\n";
}

// The problems tv_validate_file reports, less the allowed ones; empty when the file is valid.
std::vector<std::string> xmltv_problems(const fs::path& path, const std::set<std::string>& allowed = {}) {
    // The DTD is read from the installed XMLTV package, so the tests need that file and the tool
    // on the machine. Two minutes allow for the guides with thousands of programmes.
    const auto result =
        platform::run_process({"tv_validate_file", "--dtd-file", "/usr/share/xmltv/xmltv.dtd", path.string()},
                              {.timeout = std::chrono::milliseconds(120000)});
    std::vector<std::string> problems;
    std::string lines = result.standard_output + result.standard_error;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        // A last line without a line end runs to the end of the text. Then start becomes the size
        // plus one, which ends the loop.
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(start, end - start);
        start = end + 1;
        // regex_match wants the whole line, so a problem that merely contains such words is still
        // kept. With the summary dropped, an empty result means that nothing but allowed lines was
        // reported.
        static const std::regex kSummary("\\d+ errors? found\\.|Validated ok\\.");
        if (line.empty() || std::regex_match(line, kSummary) || allowed.contains(line)) continue;
        problems.push_back(std::move(line));
    }
    // A tool that fails without a word would look like a valid file, so its exit code becomes the
    // problem. With allowed lines the exit code is left out of it, because those lines alone may
    // make it nonzero.
    if (result.exit_code != 0 && problems.empty() && allowed.empty()) {
        problems.push_back("exit " + std::to_string(result.exit_code));
    }
    return problems;
}

// A second opinion beside pugixml, which the tests also use to read guides back and which accepts
// more than the XML standard does. The option nonet keeps xmllint from fetching anything over the
// network.
bool well_formed(const fs::path& path) {
    return platform::run_process({"xmllint", "--noout", "--nonet", path.string()}).exit_code == 0;
}

// The root's children as "channel id" and "programme channel title" lines, in document order.
std::vector<std::string> outline(const fs::path& path) {
    // pugixml's default parsing drops comments, instructions and white space between elements. Any
    // other child of the root ends up as a line of its own name, so an unexpected element breaks
    // the expected lists instead of passing unseen.
    pugi::xml_document document;
    // EXPECT in a helper records the failure and goes on, so for a file that cannot be parsed the
    // outline holds only what pugixml got out of it.
    EXPECT_TRUE(document.load_file(path.c_str())) << path;
    std::vector<std::string> lines;
    for (const pugi::xml_node& node : document.document_element().children()) {
        const std::string name = node.name();
        if (name == "channel") {
            lines.push_back("channel " + std::string(node.attribute("id").value()));
        } else if (name == "programme") {
            lines.push_back("programme " + std::string(node.attribute("channel").value()) + " " +
                            node.child("title").text().get());
        } else {
            lines.push_back(name);
        }
    }
    return lines;
}

// Covers more than names: each child of the channel becomes its element name, a colon, its text
// and its src value, in order. An element without text or without src adds an empty string there,
// so an icon shows its address and a display name shows its text.
std::vector<std::string> display_names(const fs::path& path, std::string_view channel_id) {
    pugi::xml_document document;
    document.load_file(path.c_str());
    std::vector<std::string> names;
    for (const pugi::xml_node& channel : document.document_element().children("channel")) {
        if (channel.attribute("id").value() != channel_id) continue;
        for (const pugi::xml_node& child : channel.children()) {
            names.push_back(std::string(child.name()) + ":" + child.text().get() +
                            child.attribute("src").value());
        }
    }
    return names;
}

// Build temporaries of the guide, once the replaced guides this process hands to the background
// are gone.
std::vector<std::string> temporaries_in(const fs::path& directory) {
    util::wait_for_background_removals();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // The prefix ends with a dot, so the guide itself does not match, while both name forms
        // used in the tests do: with a further part before .tmp and with .tmp alone. The
        // directory's order is unspecified, so a caller expecting several names must compare
        // without order.
        if (name.starts_with("generated-guide.xml.") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

app::PlaylistChannel row(std::string tvg_id, std::string tvg_name, std::string name,
                         std::string number = "") {
    app::PlaylistChannel channel;
    channel.tvg_id = std::move(tvg_id);
    channel.tvg_name = std::move(tvg_name);
    channel.name = std::move(name);
    channel.channel = std::move(number);
    // Reads the name from the channel, because the parameter has been moved from by now.
    channel.url = "http://streams.example/" + channel.name;
    return channel;
}

// Sources in a temporary directory and the build over them.
class MergedGuideBuildTest : public ::testing::Test {
  protected:
    void write(std::string_view name, std::string_view bytes) { util::atomic_write_file(dir_ / name, bytes); }

    // Each call describes the build anew, and the two loaders hand out their own copies of the
    // rows and the mapping. A test therefore changes the outcome through the files it writes and
    // the arguments it passes.
    app::MergedGuideResult build(std::vector<app::PlaylistChannel> rows = {}, app::EpgMap mapping = {}) {
        app::MergedGuideInputs inputs;
        inputs.catalogue = dir_ / "halvorn-channels.xml";
        inputs.listings = dir_ / "halvorn-real-guide.xml";
        inputs.output = output();
        inputs.load_rows = [rows] { return rows; };
        inputs.load_map = [mapping] { return mapping; };
        // A fixed day makes the date attribute predictable;
        // WritesTheRequestedChannelsAndTheirProgrammes expects this value in the root.
        inputs.today = "20250102";
        return app::build_merged_guide(inputs);
    }
    fs::path output() const { return dir_ / "generated-guide.xml"; }

    TempDir dir_;
};

TEST_F(MergedGuideBuildTest, WritesTheRequestedChannelsAndTheirProgrammes) {
    write("halvorn-real-guide.xml", kListings);
    // `id` works like `xmltv_id`, an empty `xmltv_id` falls back to `id`, a repeated id counts once.
    write("halvorn-channels.xml", R"(<channels>
  <channel xmltv_id=" KABC.us " id="ignored.uk" />
  <channel id="bbc.one" />
  <channel xmltv_id="" id="itv.uk" />
  <channel xmltv_id="bbc.one" />
  <channel xmltv_id="absent.uk" />
</channels>)");
    // Five entries ask for four different ids: KABC.us after trimming, bbc.one twice, itv.uk and
    // absent.uk. The listings lack the last, which leaves three channels.
    const app::MergedGuideResult result = build();

    // Two orders meet here. Channels follow the catalogue, where KABC.us comes first, and
    // programmes follow the listings, where a bbc.one programme comes first and the channels
    // alternate.
    EXPECT_THAT(
        outline(output()),
        ElementsAre("channel KABC.us", "channel bbc.one", "channel itv.uk", "programme bbc.one Breakfast",
                    "programme KABC.us Eyewitness News", "programme bbc.one News",
                    "programme KABC.us Jeopardy!", "programme itv.uk Coronation Street"));
    EXPECT_EQ(result.channels, 3u);
    // Two programmes each for bbc.one and KABC.us and one for itv.uk. Those of orphan.uk and
    // nameless.uk were not asked for.
    EXPECT_EQ(result.programmes, 5u);
    EXPECT_THAT(result.missing_ids, ElementsAre("absent.uk"));
    EXPECT_EQ(result.channels_without_programmes(), 1u);
    EXPECT_THAT(result.manual_aliases, IsEmpty());
    EXPECT_EQ(result.to_json(),
              Json::parse(R"({"channels": 3, "programmes": 5, "channels_without_programmes": 1,
        "missing_ids": ["absent.uk"], "manual_aliases": [], "manual_alias_count": 0, "manual_alias_programmes": 0})"));

    // The root keeps the listings' attributes and gains a date; twice-escaped text is repaired and
    // escaped once again; attribute values keep their escaping.
    const std::string written = util::read_file(output());
    EXPECT_TRUE(
        written.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<tv source-info-name=\"fixture\" generator-info-name=\"halvorn-test\" "
                            "date=\"20250102\">\n  <channel id=\"KABC.us\">\n    <display-name>KABC"))
        << written.substr(0, 300);
    // In the listings the ampersand is escaped twice. Parsing takes one layer off, the repair
    // takes the second, and writing puts one back, so exactly one is left.
    EXPECT_NE(written.find("<desc lang=\"en\">Salt &amp; Pepper &lt;live&gt;</desc>"), std::string::npos);
    EXPECT_NE(written.find("<icon src=\"http://logos.example/bbc.png?w=1&amp;h=1\" />"), std::string::npos);
    EXPECT_EQ(written.find("comment"), std::string::npos);
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
    EXPECT_THAT(temporaries_in(dir_.path()), IsEmpty());
}

// A rebuild replaces the guide whole; the replaced one is freed after the install, and nothing is
// left linked to it (a reader that has it open keeps reading it).
TEST_F(MergedGuideBuildTest, RebuildFreesTheReplacedGuide) {
    write("halvorn-real-guide.xml", kListings);
    write("halvorn-channels.xml", catalogue_of({"bbc.one"}));
    build();
    const std::string first = util::read_file(output());
    // Opened before the rebuild, the descriptor keeps the first guide's file alive whatever
    // happens to its name, which lets the test look at the replaced file afterwards.
    const util::FileDescriptor reader(::open(output().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());

    write("halvorn-channels.xml", catalogue_of({"bbc.one", "itv.uk"}));
    build();
    EXPECT_THAT(outline(output()),
                ElementsAre("channel bbc.one", "channel itv.uk", "programme bbc.one Breakfast",
                            "programme bbc.one News", "programme itv.uk Coronation Street"));
    // The order matters: temporaries_in waits for the background removal, and only after that can
    // the link count below be relied on to have reached zero.
    EXPECT_THAT(temporaries_in(dir_.path()), IsEmpty());
    struct stat info {};
    ASSERT_EQ(::fstat(reader.get(), &info), 0);
    EXPECT_EQ(info.st_nlink, 0u);
    // Equal bytes after the rebuild show that the new guide went into a new file. Writing over the
    // old one in place would change what this reader sees.
    std::string still(first.size(), '\0');
    ASSERT_EQ(::pread(reader.get(), still.data(), still.size(), 0), static_cast<ssize_t>(still.size()));
    EXPECT_EQ(still, first);
}

TEST_F(MergedGuideBuildTest, IndentsTwoSpacesPerLevelAndKeepsAnExistingDate) {
    // The listings bring their own date, which differs from the 20250102 passed by build(), so the
    // expected root shows that an existing date wins. The description joins plain text, a CDATA
    // section and more text; it comes out as one escaped text on one line.
    write("halvorn-real-guide.xml",
          R"(<tv date="20241216"><channel id="a.example"><display-name>A &amp;amp; B</display-name></channel>
<programme start="20241216000000 +0000" channel="a.example"><title>T</title><desc>One<![CDATA[ <two> ]]>three</desc>
<credits><director>X</director><actor>Y</actor></credits></programme></tv>)");
    write("halvorn-channels.xml", catalogue_of({"a.example"}));
    build();
    EXPECT_EQ(util::read_file(output()), R"(<?xml version="1.0" encoding="UTF-8"?>
<tv date="20241216">
  <channel id="a.example">
    <display-name>A &amp; B</display-name>
  </channel>
  <programme start="20241216000000 +0000" channel="a.example">
    <title>T</title>
    <desc>One &lt;two&gt; three</desc>
    <credits>
      <director>X</director>
      <actor>Y</actor>
    </credits>
  </programme>
</tv>
)");
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
}

// What the XMLTV validator says of a well-formed guide that breaks the DTD.
constexpr const char* kNotDtdValid = "not valid according to the xmltv dtd";

TEST_F(MergedGuideBuildTest, KeepsTextBetweenChildElements) {
    // Mixed content is not XMLTV, but a feed may carry it: its text stays, and so does the layout.
    write("halvorn-real-guide.xml", R"(<tv><channel id="a.example"><display-name>A</display-name></channel>
<programme start="20241216000000 +0000" channel="a.example"><title>T</title><credits>
<actor>X</actor>and &amp;amp;<actor>Y</actor> </credits></programme></tv>)");
    write("halvorn-channels.xml", catalogue_of({"a.example"}));
    build();
    // Children get their own lines up to the first text; from there to the next element nothing is
    // inserted, since added white space would become part of the text. The blank before the
    // closing tag is layout and gives way to the usual line end.
    EXPECT_NE(util::read_file(output()).find(
                  "    <credits>\n      <actor>X</actor>and &amp;<actor>Y</actor>\n    </credits>\n"),
              std::string::npos)
        << util::read_file(output());
    EXPECT_TRUE(well_formed(output()));
    // Well-formed but against the DTD is the expected pair here: the validator has to complain, or
    // the sample no longer contains mixed content.
    EXPECT_THAT(xmltv_problems(output()), ::testing::Contains(::testing::HasSubstr(kNotDtdValid)));
}

TEST_F(MergedGuideBuildTest, WritesOnlyWellFormedCharacters) {
    // The text repair can turn twice-escaped references into characters XML does not allow; the
    // written guide leaves them out. White space and quotes in attribute values stay references.
    const std::string listings =
        "<tv><channel id=\"a.example\"><display-name>Bad&amp;#1; &amp;#xFFFF; &amp;#xD800; end</display-name>"
        "<icon src=\"tab&#9;line&#10;&quot;q&quot;\" /></channel>"
        "<programme start=\"20250101000000 +0000\" channel=\"a.example\"><title>caf\xC3\xA9 &#13; ]]&gt; "
        "ok</title>"
        "</programme></tv>";
    write("halvorn-real-guide.xml", listings);
    write("halvorn-channels.xml", catalogue_of({"a.example"}));
    build();
    const std::string written = util::read_file(output());
    // Characters 1 and FFFF vanish, which leaves the spaces on either side of FFFF next to each
    // other, and the lone surrogate D800 turns into the replacement character U+FFFD.
    EXPECT_NE(written.find("<display-name>Bad  \xEF\xBF\xBD end</display-name>"), std::string::npos)
        << written;
    EXPECT_NE(written.find("src=\"tab&#9;line&#10;&quot;q&quot;\""), std::string::npos);
    EXPECT_NE(written.find("<title>caf\xC3\xA9 &#13; ]]&gt; ok</title>"), std::string::npos);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(output().c_str()));
    // Tab and line end must be references in the file. As bare characters in an attribute a parser
    // would turn them into spaces, and the value read back would no longer be equal.
    EXPECT_STREQ(document.child("tv").child("channel").child("icon").attribute("src").value(),
                 "tab\tline\n\"q\"");
    EXPECT_TRUE(well_formed(output()));
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
}

// Declared ahead because the test of refused listings needs a large file, while the body stands
// further down beside the tests of large guides.
std::string generated_listings(int channels, int per_channel);

// Listings whose elements nest `depth` levels deep: one programme whose description holds the rest.
std::string nested_listings(int depth) {
    std::string xml =
        "<tv>\n<channel id=\"a.example\"><display-name>A</display-name></channel>\n"
        "<programme start=\"20250101000000 +0000\" channel=\"a.example\">\n";
    for (int level = 3; level <= depth; ++level) xml += "<desc>\n";
    for (int level = 3; level <= depth; ++level) xml += "</desc>";
    return xml + "</programme>\n</tv>\n";
}

TEST_F(MergedGuideBuildTest, RefusesListingsAConformingParserRefusesOrTooDeep) {
    // A lenient parser reads all of these, and the guide written from them would not be well-formed
    // (or, for depth, would grow with its square).
    const std::string channel = "<channel id=\"a.example\"><display-name>A</display-name></channel>\n";
    // Lines and columns count from 1 and point at the offending spot. In the first case the root
    // and the channel fill two lines, and on the third the second start attribute begins at
    // character 22.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<tv>\n" + channel + "<programme start=\"1\" start=\"2\" channel=\"a.example\"/></tv>",
         "duplicate attribute: line 3, column 22"},
        {"<tv>\n" + channel + "<pro\xC3gramme channel=\"a.example\"/></tv>",
         "not well-formed (invalid token): line 3, column 5"},
        {"<tv>\n" + channel + "<programme channel=\"a.example\" x\xEF\xBF\xBE=\"1\"/></tv>",
         "not well-formed (invalid token): line 3, column 33"},
        {"<tv>\n" + channel + "<programme channel=\"a.example\"><title>\x01</title></programme></tv>",
         "not well-formed (invalid token): line 3, column 39"},
        {nested_listings(65), "element nested deeper than 64 levels: line 66, column 1"},
    };
    write("halvorn-channels.xml", catalogue_of({"a.example"}));
    for (const auto& [listings, message] : cases) {
        SCOPED_TRACE(message);
        write("halvorn-real-guide.xml", listings);
        write("generated-guide.xml", "<tv><!-- the previous guide --></tv>");
        try {
            build();
            ADD_FAILURE() << "built";
        } catch (const app::XmlParseError& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_EQ(util::read_file(output()), "<tv><!-- the previous guide --></tv>");
    }

    // A large file is checked while the guide is written: a problem at its very end still stops
    // the build before anything is installed, and is the one reported.
    std::string large = generated_listings(80, 300);
    ASSERT_GT(large.size(), std::size_t{4} << 20);  // past the size checked before the tree is built
    // Cuts the closing root tag off, so the tail of each case can follow the last programme. The
    // tails close the root themselves.
    large.erase(large.rfind("</tv>"));
    const std::string deep_programme = nested_listings(65).substr(nested_listings(65).find("<programme"));
    // The large text now ends with a line end, so the tail starts on the line after it. In the
    // deep case the programme, level 2, is on that line and level 65 is 63 lines further down.
    const std::size_t last_line = static_cast<std::size_t>(std::count(large.begin(), large.end(), '\n')) + 1;
    // Both ids have to be asked for: c1.example has ordinary programmes earlier in the file, so
    // without the broken tail there would be a guide to install.
    write("halvorn-channels.xml", catalogue_of({"a.example", "c1.example"}));
    for (const auto& [tail, message] : std::vector<std::pair<std::string, std::string>>{
             {"<programme start=\"1\" channel=\"c1.example\" start=\"2\"/></tv>",
              "duplicate attribute: line " + std::to_string(last_line) + ", column 43"},
             {"<channel id=\"a.example\"/>" + deep_programme, "element nested deeper than 64 levels: line " +
                                                                  std::to_string(last_line + 63) +
                                                                  ", column 1"}}) {
        SCOPED_TRACE(message);
        write("halvorn-real-guide.xml", large + tail);
        write("generated-guide.xml", "<tv><!-- the previous guide --></tv>");
        try {
            build();
            ADD_FAILURE() << "built";
        } catch (const app::XmlParseError& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_EQ(util::read_file(output()), "<tv><!-- the previous guide --></tv>");
        // No temporary may stay behind either, although the problem comes to light only at the end
        // of the listings, while the guide is being written.
        EXPECT_THAT(temporaries_in(dir_.path()), IsEmpty());
    }
    write("halvorn-channels.xml", catalogue_of({"a.example"}));

    // 64 levels build, and the guide written from them passes its own read-back check.
    write("halvorn-real-guide.xml", nested_listings(64));
    // Depth 64 is the last that is allowed, one less than the case refused above, so the two pin
    // the limit from both sides.
    EXPECT_EQ(build().programmes, 1u);
    EXPECT_TRUE(well_formed(output()));
    EXPECT_EQ(app::xml_file_problem(output()), std::nullopt);
}

TEST_F(MergedGuideBuildTest, AddsAnAliasChannelForEveryMappedRowAfterTheCatalogueChannels) {
    write("halvorn-real-guide.xml", kListings);
    write("halvorn-channels.xml", catalogue_of({"bbc.one", "itv.uk", "quiet.uk"}));
    // Rows are matched with the mapping by their tvg_id. Ghost and nameless.local have none and
    // are found by their name.
    const std::vector<app::PlaylistChannel> rows = {
        row("local.7", "ABC 7 Local", "KABC Local", "7"),  // an alias with its own name
        row("bbc.one", "", "BBC One"),                     // mapped to itself: nothing
        row("itv.uk", "", "ITV"),                          // alias already a catalogue channel
        row("", "", "Ghost", "9"),                         // mapped to an id the listings lack
        row("", "", "nameless.local"),                     // the copy gets its first display name
        row("local.8", "", ""),                            // no name: the display names stay
        row("unmapped.uk", "", "Unmapped"),
        row("local.7", "ABC 7 Backup", "KABC Local backup", "7"),  // a backup stream: nothing more
    };
    // Left is the id the copy gets, right the listings channel it is taken from. The spaces around
    // the last target are trimmed before the lookup.
    const app::EpgMap mapping = {
        {"local.7", "KABC.us"},
        {"bbc.one", "bbc.one"},
        {"itv.uk", "bbc.one"},
        {"Ghost", "missing.target"},
        {"nameless.local", "nameless.uk"},
        {"local.8", "  KABC.us  "},
    };
    const app::MergedGuideResult result = build(rows, mapping);

    // Every channel comes before the first programme; alias copies follow row by row.
    EXPECT_THAT(outline(output()),
                ElementsAre("channel bbc.one", "channel itv.uk", "channel quiet.uk", "channel local.7",
                            "channel nameless.local", "channel local.8", "programme bbc.one Breakfast",
                            "programme bbc.one News", "programme itv.uk Coronation Street",
                            "programme local.7 Eyewitness News", "programme local.7 Jeopardy!",
                            "programme itv.uk Breakfast", "programme itv.uk News",
                            "programme nameless.local Untitled", "programme local.8 Eyewitness News",
                            "programme local.8 Jeopardy!"));
    // Only the first display name is replaced by the row's tvg_name; the second one stays.
    EXPECT_THAT(display_names(output(), "local.7"),
                ElementsAre("display-name:ABC 7 Local", "display-name:ABC 7 Los Angeles"));
    // nameless.uk has an icon and no display name, so one is added in front of the icon, from the
    // row's name.
    EXPECT_THAT(display_names(output(), "nameless.local"),
                ElementsAre("display-name:nameless.local", "icon:http://logos.example/nameless.png"));
    EXPECT_THAT(display_names(output(), "local.8"),
                ElementsAre("display-name:KABC", "display-name:ABC 7 Los Angeles"));
    // Three catalogue channels and three aliases. itv.uk is mapped to bbc.one but is in the
    // catalogue already, so it adds no channel.
    EXPECT_EQ(result.channels, 6u);
    // Ten programmes are three direct ones and seven copies. The copies are two for local.7, two
    // of bbc.one under itv.uk, one for nameless.local and two for local.8.
    EXPECT_EQ(result.programmes, 10u);
    EXPECT_EQ(result.manual_alias_programmes, 7u);
    // itv.uk is absent although programmes were copied to it: the list holds the aliases that got
    // a channel of their own.
    EXPECT_THAT(result.manual_aliases, ElementsAre(app::ManualAlias{"KABC.us", "local.7"},
                                                   app::ManualAlias{"nameless.uk", "nameless.local"},
                                                   app::ManualAlias{"KABC.us", "local.8"}));
    // The list is in text order and mixes two kinds: a mapped target the listings lack and a
    // catalogue channel without programmes.
    EXPECT_THAT(result.missing_ids, ElementsAre("missing.target", "quiet.uk"));
    EXPECT_EQ(result.to_json()["manual_alias_count"], 3);
    EXPECT_THAT(xmltv_problems(output(), {"No programme entries found for quiet.uk"}), IsEmpty());
}

TEST_F(MergedGuideBuildTest, AnAliasOfAChannelWithoutProgrammesIsListedAsMissing) {
    write("halvorn-real-guide.xml", kListings);
    write("halvorn-channels.xml", catalogue_of({"bbc.one"}));
    const app::MergedGuideResult result =
        build({row("quiet.local", "Quiet Local", "Quiet")}, {{"quiet.local", "quiet.uk"}});
    EXPECT_THAT(outline(output()), ElementsAre("channel bbc.one", "channel quiet.local",
                                               "programme bbc.one Breakfast", "programme bbc.one News"));
    // The id reported is the alias, not the quiet.uk it was copied from: the alias is the channel
    // that stands in the guide without programmes.
    EXPECT_THAT(result.missing_ids, ElementsAre("quiet.local"));
    EXPECT_THAT(xmltv_problems(output(), {"No programme entries found for quiet.local"}), IsEmpty());
}

TEST_F(MergedGuideBuildTest, FailuresLeaveTheHostedGuideUntouched) {
    const std::string malformed = "<tv>\n  <channel id=\"a.b\">\n</tv>\n";
    // Takes the expected text from the parser that checks uploads, so the cases hold a build to
    // the same wording without spelling it out here.
    auto parser_message = [](std::string_view bytes) {
        pugi::xml_document scratch;
        return app::parse_uploaded_xml(bytes, scratch).value_or("(parsed)");
    };
    struct Case {
        std::optional<std::string> catalogue;
        std::optional<std::string> listings;
        std::string message;
    };
    // With both files absent the catalogue is named first. In the case of zero matching channels
    // orphan.uk does have a programme, but the listings define no channel for it, and that is what
    // counts.
    const std::vector<Case> cases = {
        {std::nullopt, std::string(kListings), "halvorn-channels.xml has not been uploaded."},
        {catalogue_of({"bbc.one"}), std::nullopt, "halvorn-real-guide.xml has not been uploaded."},
        {std::nullopt, std::nullopt, "halvorn-channels.xml has not been uploaded."},
        {malformed, std::string(kListings), parser_message(malformed)},
        // A malformed file is reported before a missing one.
        {std::nullopt, malformed, parser_message(malformed)},
        {"<tv><channel /><channel xmltv_id=\"  \" /><other id=\"x.y\" /></tv>", std::string(kListings),
         "halvorn-channels.xml contains no channel IDs. Expected <channel xmltv_id=\"...\"> entries."},
        {catalogue_of({"absent.uk", "orphan.uk"}), std::string(kListings),
         "Build produced 0 matching channels. Existing generated-guide.xml was left untouched."},
        {catalogue_of({"quiet.uk"}), std::string(kListings),
         "Build matched 1 channels but produced 0 programmes. Existing generated-guide.xml was left "
         "untouched."},
    };
    const std::string hosted = "<tv><!-- the previous guide --></tv>";
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.message);
        // Files from the case before would otherwise stay and turn a missing file into a present
        // one.
        fs::remove(dir_ / "halvorn-channels.xml");
        fs::remove(dir_ / "halvorn-real-guide.xml");
        if (test_case.catalogue) write("halvorn-channels.xml", *test_case.catalogue);
        if (test_case.listings) write("halvorn-real-guide.xml", *test_case.listings);
        write("generated-guide.xml", hosted);
        try {
            // A parse failure has to arrive as a UserError as well, since the malformed cases are
            // caught by the same handler.
            build();
            ADD_FAILURE() << "the build succeeded";
        } catch (const UserError& error) {
            EXPECT_EQ(error.what(), test_case.message);
        }
        EXPECT_EQ(util::read_file(output()), hosted);
        EXPECT_THAT(temporaries_in(dir_.path()), IsEmpty());
    }
    // Guards the sample itself. If it ever parsed, the malformed cases would expect the text
    // (parsed).
    EXPECT_NE(parser_message(malformed), "(parsed)");
}

TEST_F(MergedGuideBuildTest, RemovesTemporariesOfKilledBuildsButNotOfRunningOnes) {
    write("halvorn-real-guide.xml", kListings);
    write("halvorn-channels.xml", catalogue_of({"bbc.one"}));
    // Ten minutes back makes a temporary old enough to count as abandoned, while one written just
    // now may belong to a running build.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    // Writes an unfinished guide under the given name and sets its age after the write, since
    // writing would renew the time.
    auto temporary = [&](const std::string& name, bool old) {
        write(name, "<tv>partial");
        if (old) fs::last_write_time(dir_ / name, old_time);
        return dir_ / name;
    };
    temporary("generated-guide.xml.0a1b2c3d4e5f.tmp", true);
    temporary("generated-guide.xml.tmp", true);
    temporary("generated-guide.xml.5f4e3d2c1b0a.tmp", false);
    temporary("other.xml.0a1b2c3d4e5f.tmp", true);
    // The link a killed install kept to the guide it replaced: nothing writes it, so it goes young.
    temporary("generated-guide.xml.0c1d2e3f4a5b.old.tmp", false);
    // Old enough to be removed, but the lock taken below marks it as in use.
    const fs::path running = temporary("generated-guide.xml.aaaaaaaaaaaa.tmp", true);
    const int descriptor = ::open(running.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // A flock lock belongs to the open file description, not to the process, so it counts for the
    // build although that runs in this same process.
    ASSERT_EQ(::flock(descriptor, LOCK_EX), 0);
    build();
    ::close(descriptor);
    // Two stay: the young one and the locked one. Gone are the two old ones and the young link
    // ending in .old.tmp; other.xml is outside the guide's naming and is not touched.
    EXPECT_THAT(temporaries_in(dir_.path()),
                ::testing::UnorderedElementsAre("generated-guide.xml.5f4e3d2c1b0a.tmp",
                                                "generated-guide.xml.aaaaaaaaaaaa.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "other.xml.0a1b2c3d4e5f.tmp"));
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
}

// A generated listings file: `channels` channels `c<N>.example` with `per_channel` programmes each.
std::string generated_listings(int channels, int per_channel) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"halvorn-test\">\n";
    for (int c = 0; c < channels; ++c) {
        xml += "  <channel id=\"c" + std::to_string(c) + ".example\">\n    <display-name>Channel " +
               std::to_string(c) + " &amp; Friends</display-name>\n  </channel>\n";
    }
    // Programmes are grouped by channel, unlike in interleaved_listings, so the expected outline
    // runs through one channel after another.
    for (int c = 0; c < channels; ++c) {
        for (int p = 0; p < per_channel; ++p) {
            // Slots of half an hour, carried over into the next day. Programme 50 is at 1500
            // minutes, which gives day 2 at 01:00. Up to 1488 programmes per channel fit into the
            // 31 days of January.
            const int minutes = p * 30;
            char start[32];
            std::snprintf(start, sizeof start, "202501%02d%02d%02d00 +0000", 1 + minutes / 1440,
                          minutes / 60 % 24, minutes % 60);
            xml += "  <programme start=\"" + std::string(start) + "\" channel=\"c" + std::to_string(c) +
                   ".example\">\n    <title lang=\"en\">Show " + std::to_string(p) +
                   "</title>\n    <desc lang=\"en\">Episode " + std::to_string(p) +
                   " of a long-running series about &lt;things&gt; &amp;amp; people.</desc>\n"
                   "    <category lang=\"en\">Series</category>\n  </programme>\n";
        }
    }
    return xml + "</tv>\n";
}

// The end is left out: channel_ids(5, 30) gives c5 to c29, 25 ids.
std::vector<std::string> channel_ids(int from, int to) {
    std::vector<std::string> ids;
    for (int c = from; c < to; ++c) ids.push_back("c" + std::to_string(c) + ".example");
    return ids;
}

TEST_F(MergedGuideBuildTest, LargeGuidesKeepTheirOrder) {
    // Large enough to be formatted in several chunks at once; the order must not change.
    write("halvorn-real-guide.xml", generated_listings(30, 200));
    write("halvorn-channels.xml", catalogue_of(channel_ids(5, 30)));
    std::vector<app::PlaylistChannel> rows;
    app::EpgMap mapping;
    for (int a = 0; a < 10; ++a) {
        rows.push_back(row("alias" + std::to_string(a) + ".local", "Alias", "Alias"));
        // Targets are c0, c3 and so on up to c27. The first two are not in the catalogue, which
        // starts at c5, so aliases must be served from the listings and not from the channels
        // written.
        mapping[rows.back().tvg_id] = "c" + std::to_string(a * 3) + ".example";
    }
    const app::MergedGuideResult result = build(rows, mapping);
    std::vector<std::string> expected;
    for (int c = 5; c < 30; ++c) expected.push_back("channel c" + std::to_string(c) + ".example");
    for (int a = 0; a < 10; ++a) expected.push_back("channel alias" + std::to_string(a) + ".local");
    for (int c = 5; c < 30; ++c) {
        for (int p = 0; p < 200; ++p)
            expected.push_back("programme c" + std::to_string(c) + ".example Show " + std::to_string(p));
    }
    for (int a = 0; a < 10; ++a) {
        for (int p = 0; p < 200; ++p)
            expected.push_back("programme alias" + std::to_string(a) + ".local Show " + std::to_string(p));
    }
    EXPECT_EQ(outline(output()), expected);
    EXPECT_EQ(result.programmes, 35u * 200u);
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
}

// Programmes of `channels` channels `c<N>.example` taken in turns, `rounds` each, so that every
// segment of the listings holds programmes of many channels; a channel element for each channel
// not in `undefined`, before or after all the programmes.
std::string interleaved_listings(int channels, int rounds, const std::set<int>& undefined,
                                 bool definitions_last) {
    std::string definitions;
    for (int c = 0; c < channels; ++c) {
        // Leaves out the channel element alone; the programmes below are still written for that
        // channel.
        if (undefined.contains(c)) continue;
        definitions += "  <channel id=\"c" + std::to_string(c) + ".example\"><display-name>Channel " +
                       std::to_string(c) + "</display-name></channel>\n";
    }
    std::string programmes;
    // Rounds outside, channels inside: neighbouring programmes belong to different channels.
    for (int p = 0; p < rounds; ++p) {
        for (int c = 0; c < channels; ++c) {
            // Counting up from 100000 keeps the time at six digits, so round 7 gets 100007.
            programmes += "  <programme start=\"20250101" + std::to_string(100000 + p) +
                          " +0000\" channel=\"c" + std::to_string(c) + ".example\"><title>Show " +
                          std::to_string(p) + "</title><desc>Episode " + std::to_string(p) +
                          " of a series about &lt;things&gt; &amp; people, padded to a fair length "
                          "so that a few rounds fill more than one segment.</desc></programme>\n";
        }
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" +
           (definitions_last ? programmes + definitions : definitions + programmes) + "</tv>\n";
}

TEST_F(MergedGuideBuildTest, CatalogueChannelsWithoutADefinitionLoseTheirProgrammesInEverySegment) {
    // Programmes are formatted while the listings are still read, before it is known which catalogue
    // channels the listings define; whatever that order, undefined channels must not slip through.
    struct Case {
        const char* name;
        int channels;
        int rounds;
        std::set<int> undefined;
        bool definitions_last;
    };
    // The cases with the definitions last are the hardest on the build, since while programmes
    // pass by it cannot know yet whether their channel will be defined.
    const std::vector<Case> cases = {
        {"few channels per segment, one undefined", 10, 40, {3}, false},
        {"more channels per segment than it names, one undefined", 80, 30, {41}, false},
        {"several segments, two undefined", 80, 120, {0, 79}, false},
        {"definitions after all programmes", 80, 120, {}, true},
        {"definitions after all programmes, one undefined", 80, 120, {7}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("halvorn-real-guide.xml",
              interleaved_listings(c.channels, c.rounds, c.undefined, c.definitions_last));
        write("halvorn-channels.xml", catalogue_of(channel_ids(0, c.channels)));
        // One alias of a defined channel, whose copies come from the listings again.
        const std::vector<app::PlaylistChannel> rows = {row("alias.local", "Alias", "Alias")};
        // c1 is defined in each of the cases. A new case must keep it so, because the expectations
        // below count the alias with its programmes.
        const app::EpgMap mapping = {{"alias.local", "c1.example"}};
        const app::MergedGuideResult result = build(rows, mapping);

        std::vector<std::string> expected;
        for (int ch = 0; ch < c.channels; ++ch) {
            if (!c.undefined.contains(ch)) expected.push_back("channel c" + std::to_string(ch) + ".example");
        }
        expected.push_back("channel alias.local");
        for (int p = 0; p < c.rounds; ++p) {
            for (int ch = 0; ch < c.channels; ++ch) {
                if (!c.undefined.contains(ch))
                    expected.push_back("programme c" + std::to_string(ch) + ".example Show " +
                                       std::to_string(p));
            }
        }
        for (int p = 0; p < c.rounds; ++p)
            expected.push_back("programme alias.local Show " + std::to_string(p));
        EXPECT_EQ(outline(output()), expected);
        const std::size_t defined = static_cast<std::size_t>(c.channels) - c.undefined.size();
        EXPECT_EQ(result.channels, defined + 1);
        // In the second case 79 defined channels and the alias with 30 rounds give 2400
        // programmes.
        EXPECT_EQ(result.programmes, (defined + 1) * static_cast<std::size_t>(c.rounds));
        std::vector<std::string> missing;
        for (int ch : c.undefined) missing.push_back("c" + std::to_string(ch) + ".example");
        // Missing ids are reported in text order, which differs from number order: c10 would come
        // before c9.
        std::sort(missing.begin(), missing.end());
        EXPECT_EQ(result.missing_ids, missing);
        EXPECT_TRUE(well_formed(output()));
    }
    // Listings of more than one segment, so that the cases above reach the mixed, multi-segment paths.
    EXPECT_GT(interleaved_listings(80, 120, {}, false).size(), std::size_t{2} << 20);
}

TEST_F(MergedGuideBuildTest, ListingsReadAgainByTheConformingParserBuildTheSameGuide) {
    // A non-ASCII element name late in the listings sends their reading back to the conforming
    // parser after the elements and segments before it were handed over: none may count twice.
    const std::string listings = generated_listings(30, 200);
    write("halvorn-channels.xml", catalogue_of(channel_ids(5, 30)));
    write("halvorn-real-guide.xml", listings);
    const app::MergedGuideResult plain = build();
    const std::string plain_guide = util::read_file(output());

    std::string late = listings;
    // The element goes in right before the closing root tag, so the programmes have been read by
    // then. It is no channel or programme and must leave no trace in the guide.
    late.insert(late.rfind("</tv>"), "<d\xC3\xA9tail/>\n");
    write("halvorn-real-guide.xml", late);
    const app::MergedGuideResult result = build();
    EXPECT_EQ(result.channels, plain.channels);
    EXPECT_EQ(result.programmes, plain.programmes);
    // 25 catalogue channels with 200 programmes each. A second count of what was handed over
    // before the restart would show here.
    EXPECT_EQ(result.programmes, 25u * 200u);
    EXPECT_EQ(util::read_file(output()), plain_guide);
}

TEST_F(MergedGuideBuildTest, ConcurrentBuildsOnlyEverInstallCompleteGuides) {
    write("halvorn-real-guide.xml", generated_listings(40, 150));
    // Each builder asks for a different number of channels, so every complete guide is recognisable.
    constexpr int kBuilders = 4;
    constexpr int kBuildsEach = 3;
    std::vector<fs::path> catalogues;
    for (int b = 0; b < kBuilders; ++b) {
        catalogues.push_back(dir_ / ("catalogue-" + std::to_string(b) + ".xml"));
        util::atomic_write_file(catalogues.back(), catalogue_of(channel_ids(0, 10 * (b + 1))));
    }
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // A plain vector without a lock: the reader thread alone writes it, and the test looks at it
    // after the join.
    std::vector<std::string> bad_reads;
    std::thread reader([&] {
        while (!done) {
            pugi::xml_document document;
            if (!document.load_file(output().c_str())) continue;  // not there yet
            const auto channels =
                static_cast<int>(std::distance(document.child("tv").children("channel").begin(),
                                               document.child("tv").children("channel").end()));
            const auto programmes =
                static_cast<int>(std::distance(document.child("tv").children("programme").begin(),
                                               document.child("tv").children("programme").end()));
            // A complete guide has 10, 20, 30 or 40 channels with 150 programmes each, so a
            // mixture of two builds would break one of the two conditions.
            if (channels % 10 != 0 || programmes != channels * 150) {
                bad_reads.push_back(std::to_string(channels) + " channels, " + std::to_string(programmes));
            }
            ++reads;
        }
    });
    std::vector<std::thread> builders;
    std::atomic<int> failures{0};
    for (int b = 0; b < kBuilders; ++b) {
        builders.emplace_back([&, b] {
            for (int n = 0; n < kBuildsEach; ++n) {
                // Without load_rows and load_map the builds have no aliases, so the channel count
                // equals the size of the catalogue.
                app::MergedGuideInputs inputs;
                inputs.catalogue = catalogues[static_cast<std::size_t>(b)];
                inputs.listings = dir_ / "halvorn-real-guide.xml";
                inputs.output = output();
                try {
                    const auto result = app::build_merged_guide(inputs);
                    if (result.channels != static_cast<std::size_t>(10 * (b + 1))) ++failures;
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole test program,
                    // so it is counted instead and checked after the joins.
                    ++failures;
                }
            }
        });
    }
    for (auto& builder : builders) builder.join();
    // Set only after the builders are joined, so the reader watches the file through the last
    // install.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_THAT(bad_reads, IsEmpty());
    // Without a single good read the empty list above would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_THAT(temporaries_in(dir_.path()), IsEmpty());
    EXPECT_THAT(xmltv_problems(output()), IsEmpty());
}

TEST_F(MergedGuideBuildTest, BuildsFromRealGuides) {
    struct RealGuide {
        std::string file;
        bool dtd_valid;
    };
    const std::vector<RealGuide> guides = {
        {"ontvtonight.com.xml", true},
        {"epgshare01-sample.xml.gz", true},
        // Not valid against the XMLTV DTD (programmes with only an image): the build must still work.
        {"tvplus.com.tr.xml.gz", false},
    };
    for (const RealGuide& guide : guides) {
        SCOPED_TRACE(guide.file);
        // The same bytes go to pugixml below as plain text, so read_data_file has to return
        // unpacked XML for the names ending in .gz too.
        const std::string bytes = read_data_file(guide.file);
        write("halvorn-real-guide.xml", bytes);
        // The catalogue: the channels that have programmes but the first, and one id the listings lack.
        pugi::xml_document listings;
        ASSERT_TRUE(listings.load_string(bytes.c_str()));
        std::map<std::string, int> programmes_by_channel;
        for (const pugi::xml_node& programme : listings.document_element().children("programme")) {
            ++programmes_by_channel[programme.attribute("channel").value()];
        }
        std::vector<std::string> requested;
        std::set<std::string> seen;
        int expected_programmes = 0;
        for (const pugi::xml_node& channel : listings.document_element().children("channel")) {
            const auto found = programmes_by_channel.find(channel.attribute("id").value());
            // The insert runs only for a channel with programmes, and a repeated id fails it, so
            // seen counts different usable channels. The first of them makes the size 1 and is
            // skipped on the next line.
            if (found == programmes_by_channel.end() || !seen.insert(found->first).second) continue;
            if (seen.size() == 1) continue;  // some of the channels, not all
            requested.push_back(found->first);
            expected_programmes += found->second;
        }
        ASSERT_GE(requested.size(), 1u);
        requested.push_back("not.in.listings");
        write("halvorn-channels.xml", catalogue_of(requested));

        const app::MergedGuideResult result = build();
        // One less than requested, for the id added on purpose that the listings lack.
        EXPECT_EQ(result.channels, requested.size() - 1);
        EXPECT_EQ(result.programmes, static_cast<std::size_t>(expected_programmes));
        EXPECT_THAT(result.missing_ids, ElementsAre("not.in.listings"));
        EXPECT_TRUE(well_formed(output()));
        if (guide.dtd_valid) {
            EXPECT_THAT(xmltv_problems(output()), IsEmpty());
        } else {
            EXPECT_THAT(xmltv_problems(output()), ::testing::Contains(::testing::HasSubstr(kNotDtdValid)));
        }
    }
}

TEST(MergedGuideFilteredCopy, KeepsOnlyTheDesiredChannelsAndTheSourceLayout) {
    TempDir dir;
    const fs::path source = dir / "current.xml";
    util::atomic_write_file(source, R"(<?xml version="1.0"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv generator-info-name="x">
  <!-- dropped -->
  <channel id="a.example"><display-name>A &amp;amp; B</display-name></channel>
  <channel id="b.example"><display-name>B</display-name></channel>
  <channel><display-name>No id</display-name></channel>
  <programme start="20250101000000 +0000" channel="a.example"><title>One</title></programme>
  <programme start="20250101000000 +0000" channel="b.example"><title>Two</title></programme>
  <programme start="20250101010000 +0000" channel="a.example"><title>Three</title></programme>
</tv>
)");
    const fs::path output = dir / "generated-guide.xml";
    util::atomic_write_file(output, "old");
    // Empty, repeated and unknown ids in the list are no error and leave no mark on the result.
    app::build_filtered_xmltv(source, output, {"a.example", "", "a.example", "missing.example"});
    // Unlike the merged build, the copy keeps the source's white space. The line with two spaces
    // is what stood around the dropped comment, and the channel without an id is gone with the
    // unwanted ones.
    EXPECT_EQ(util::read_file(output), R"(<?xml version="1.0" encoding="UTF-8"?>
<tv generator-info-name="x">
  
  <channel id="a.example"><display-name>A &amp; B</display-name></channel>
  <programme start="20250101000000 +0000" channel="a.example"><title>One</title></programme>
  <programme start="20250101010000 +0000" channel="a.example"><title>Three</title></programme>
</tv>
)");
    EXPECT_THAT(xmltv_problems(output), IsEmpty());
    EXPECT_THAT(temporaries_in(dir.path()), IsEmpty());

    util::atomic_write_file(source, "<tv><channel></tv>");
    EXPECT_THROW(app::build_filtered_xmltv(source, output, {"a.example"}), app::XmlParseError);
}

// ---------------------------------------------------------------------------------------------
// Routes

// The test server offers /test-flashes to read the queued flash messages.
class MergedGuideRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
        // Reading the queue empties it, so messages left over from signing in cannot mix with
        // those a test expects.
        browser_.get("/test-flashes");
    }
    void write(std::string_view name, std::string_view bytes) {
        util::atomic_write_file(server_.data_path(name), bytes);
    }
    Json flashes() { return Json::parse(browser_.get("/test-flashes").body); }
    // The sources, a playlist with one aliased row and its guide map entry.
    void write_sources() {
        write(app::kRealGuideXml, kListings);
        write(app::kChannelsXml, catalogue_of({"bbc.one", "itv.uk", "quiet.uk"}));
        // The playlist gives the alias its row; the mapping on the next line has an effect only
        // together with such a row.
        write(app::kCurrentPlaylist, app::build_m3u({row("local.7", "ABC 7 Local", "KABC Local", "7")}));
        app::save_epg_map(server_.core(), {{"local.7", "KABC.us"}});
    }

    // Must be declared before browser_, which is initialised from it and destroyed first.
    TestServer server_;
    TestBrowser browser_{server_};
};

TEST_F(MergedGuideRoutesTest, BuildNowRecordsStatusAndHistory) {
    write_sources();
    auto reply = browser_.post_form("/epg/build", {});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "/automation");
    // bbc.one, itv.uk and quiet.uk plus the alias local.7 make 4 channels. Programmes are two,
    // one, none and two copies, so 5, and quiet.uk is the one without listings.
    const std::string message = "Guide built: 4 channels, 5 programmes, 1 channels without listings.";
    EXPECT_EQ(flashes(), Json::array({Json::array({"success", message})}));
    const fs::path generated = server_.data_path(app::kGeneratedGuide);
    EXPECT_THAT(xmltv_problems(generated, {"No programme entries found for quiet.uk"}), IsEmpty());
    // Today's local date on a listings root without one.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    EXPECT_NE(util::read_file(generated).find("date=\"" + std::string(today) + "\""), std::string::npos);

    const Json status = app::load_automation_status(server_.core());
    EXPECT_EQ(status["last_message"], message);
    EXPECT_EQ(status["channels"], 4);
    EXPECT_EQ(status["programmes"], 5);
    EXPECT_EQ(status["channels_without_programmes"], 1);
    EXPECT_EQ(status["last_error"], "");
    const Json history = app::load_job_history(server_.core());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["kind"], "Local Guide Build");
    EXPECT_EQ(history[0]["success"], true);
    EXPECT_EQ(history[0]["message"], message);
    EXPECT_EQ(history[0]["missing"], 1);

    // A failure: the message names the cause and the guide stays as built.
    const std::string built = util::read_file(generated);
    fs::remove(server_.data_path(app::kChannelsXml));
    reply = browser_.post_form("/epg/build", {});
    EXPECT_EQ(reply.status, 302);
    const std::string failure = "Guide build failed: halvorn-channels.xml has not been uploaded.";
    EXPECT_EQ(flashes(), Json::array({Json::array({"error", failure})}));
    EXPECT_EQ(app::load_automation_status(server_.core())["last_error"], failure);
    // The failure changes last_error but leaves the counts of the last good build in the status;
    // the history entry below has null for its channels instead.
    EXPECT_EQ(app::load_automation_status(server_.core())["channels"], 4);
    const Json after = app::load_job_history(server_.core());
    ASSERT_EQ(after.size(), 2u);
    // Newest first: the failure is entry 0, ahead of the earlier success.
    EXPECT_EQ(after[0]["success"], false);
    EXPECT_EQ(after[0]["message"], failure);
    EXPECT_EQ(after[0]["channels"], nullptr);
    EXPECT_EQ(util::read_file(generated), built);
}

TEST_F(MergedGuideRoutesTest, MissingReportListsChannelsWithoutListings) {
    auto reply = browser_.get("/epg/missing.txt");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Unable to build diagnostic: halvorn-channels.xml has not been uploaded.\n");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");

    write_sources();
    // No playlist row is called Other, so its target gone.example is not part of the build and
    // must not turn up in the report.
    app::save_epg_map(server_.core(), {{"local.7", "KABC.us"}, {"Other", "gone.example"}});
    reply = browser_.get("/epg/missing.txt");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(std::regex_match(
        reply.body, std::regex("Halvorn Guide - Channels Without Programme Listings\n"
                               "Generated: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n\nquiet.uk\n")))
        << reply.body;
    // Asking for the report is a build as well: no guide existed before and one does now.
    EXPECT_TRUE(fs::exists(server_.data_path(app::kGeneratedGuide)));

    // Dropping quiet.uk leaves bbc.one and the alias, both with programmes, and the report then
    // says None instead of ending after the heading.
    write(app::kChannelsXml, catalogue_of({"bbc.one"}));
    reply = browser_.get("/epg/missing.txt");
    EXPECT_TRUE(reply.body.ends_with("\n\nNone\n")) << reply.body;
    EXPECT_THAT(xmltv_problems(server_.data_path(app::kGeneratedGuide)), IsEmpty());
}

TEST_F(MergedGuideRoutesTest, DownloadGuideFiltersTheUploadedGuideToThePlaylist) {
    auto reply = browser_.get("/download-guide");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "/");
    EXPECT_EQ(flashes(), Json::array({Json::array({"error", "Upload XMLTV first."})}));

    // This route reads the uploaded guide, not the listings file that the merged build uses.
    write(app::kCurrentXmltv, kListings);
    // One row by its exact id, one through the guide map, one the matcher only suggests.
    write(app::kCurrentPlaylist,
          app::build_m3u({row("itv.uk", "", "ITV", "1"), row("", "", "Local Seven", "2"),
                          row("", "", "Quite Unrelated Name", "3")}));
    app::save_epg_map(server_.core(), {{"Local Seven", "KABC.us"}});
    reply = browser_.get("/download-guide");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/xml");
    EXPECT_THAT(reply.header("Content-Disposition").value_or(""), ::testing::HasSubstr("halvorn-guide.xml"));
    const fs::path generated = server_.data_path(app::kGeneratedGuide);
    EXPECT_EQ(reply.body, util::read_file(generated));
    // The file follows the listings, with KABC.us first; the list of wanted ids below follows the
    // playlist, with itv.uk first. The suggestion for the third row is in neither.
    EXPECT_THAT(outline(generated),
                ElementsAre("channel KABC.us", "channel itv.uk", "programme KABC.us Eyewitness News",
                            "programme KABC.us Jeopardy!", "programme itv.uk Coronation Street"));
    EXPECT_EQ(app::get_desired_epg_ids(server_.core()), (std::vector<std::string>{"itv.uk", "KABC.us"}));
    EXPECT_THAT(xmltv_problems(generated), IsEmpty());
}

TEST_F(MergedGuideRoutesTest, PageContextDescribesTheGuideFiles) {
    const auto& contributors = server_.core().page_context.contributors();
    // The contributor is looked up by its registered name and called directly, which gives its
    // part of the page context without rendering a page.
    const auto contributor = std::find_if(contributors.begin(), contributors.end(),
                                          [](const auto& entry) { return entry.first == "merged_guide"; });
    ASSERT_NE(contributor, contributors.end());
    web::Request request;
    auto context_now = [&] {
        Json context = Json::object();
        contributor->second(app::PageRequest{server_.core(), request, "dashboard"}, context);
        return context;
    };
    // Before anything is uploaded the flags are false and the times null, not left out.
    Json context = context_now();
    EXPECT_EQ(context["guide_mtime"], nullptr);
    EXPECT_EQ(context["epg_source_status"],
              Json::parse(R"({"channels_xml": false, "real_guide_xml": false, "generated": false,
                              "channels_xml_mtime": null, "real_guide_xml_mtime": null})"));
    write_sources();
    app::build_merged_guide(server_.core());
    context = context_now();
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    EXPECT_TRUE(std::regex_match(context["guide_mtime"].get<std::string>(), stamp));
    EXPECT_EQ(context["epg_source_status"]["generated"], true);
    EXPECT_EQ(context["epg_source_status"]["channels_xml"], true);
    EXPECT_TRUE(
        std::regex_match(context["epg_source_status"]["real_guide_xml_mtime"].get<std::string>(), stamp));
    EXPECT_THAT(
        xmltv_problems(server_.data_path(app::kGeneratedGuide), {"No programme entries found for quiet.uk"}),
        IsEmpty());
}

TEST(HostedGuide, BuildsWhenMissingAndServesWithConditionalRequests) {
    TestServer server;
    web::HttpClient client;
    // Redirects are not followed, so a route that sent the caller to the sign-in page would show
    // as 302 instead of passing with that page's 200.
    auto get = [&](std::vector<std::pair<std::string, std::string>> headers = {}) {
        web::ClientRequest request;
        request.url = server.url("/guide.xml");
        request.headers = std::move(headers);
        request.follow_redirects = false;
        return client.send(request);
    };
    // Public: no sign-in, and nothing to serve yet.
    auto reply = get();
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "No generated XMLTV guide is available.");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/html; charset=utf-8");

    // From here the sources exist but match nothing, which changes the answer from 404, nothing to
    // build from, to 503, a build that failed.
    util::atomic_write_file(server.data_path(app::kRealGuideXml), kListings);
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of({"absent.uk"}));
    reply = get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(
        reply.body,
        "Guide is not available: Build produced 0 matching channels. Existing generated-guide.xml was left "
        "untouched.");
    EXPECT_FALSE(fs::exists(server.data_path(app::kGeneratedGuide)));

    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of({"bbc.one", "KABC.us"}));
    // This request finds no guide and builds it before answering; the failed attempt above does
    // not stand in the way, since the catalogue has changed.
    reply = get();
    EXPECT_EQ(reply.status, 200);
    const fs::path generated = server.data_path(app::kGeneratedGuide);
    EXPECT_EQ(reply.body, util::read_file(generated));
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/xml");
    EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache");
    EXPECT_TRUE(reply.header("Last-Modified").has_value());
    EXPECT_EQ(reply.header("Content-Disposition"), std::nullopt);
    const std::string etag = reply.header("ETag").value_or("");
    ASSERT_FALSE(etag.empty());
    EXPECT_THAT(xmltv_problems(generated), IsEmpty());

    EXPECT_EQ(get({{"If-None-Match", etag}}).status, 304);
    reply = get({{"Range", "bytes=0-4"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "<?xml");

    // An existing guide is served as it is; a change of the sources waits for the next build.
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of({"itv.uk"}));
    reply = get();
    EXPECT_EQ(reply.status, 200);
    // KABC.us is no longer in the catalogue, so finding it proves that the request did not build.
    EXPECT_THAT(outline(generated), ::testing::Contains("channel KABC.us"));
}

TEST_F(MergedGuideRoutesTest, ListingsThatAreNotWellFormedNeverReachThePublishedGuide) {
    // Listings that came in some other way than an upload (a restored backup, another program).
    write_sources();
    write(app::kRealGuideXml,
          "<tv>\n<channel id=\"bbc.one\"><display-name>BBC One</display-name></channel>\n"
          "<programme start=\"20250101060000 +0000\" start=\"1\" "
          "channel=\"bbc.one\"><title>B</title></programme>\n"
          "</tv>\n");
    const std::string problem = "duplicate attribute: line 3, column 41";
    EXPECT_EQ(browser_.post_form("/epg/build", {}).status, 302);
    EXPECT_EQ(flashes(), Json::array({Json::array({"error", "Guide build failed: " + problem})}));
    EXPECT_FALSE(fs::exists(server_.data_path(app::kGeneratedGuide)));

    web::HttpClient jellyfin;
    const auto reply = jellyfin.get(server_.url("/guide.xml"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "Guide is not available: " + problem);
    EXPECT_FALSE(fs::exists(server_.data_path(app::kGeneratedGuide)));
}

TEST_F(MergedGuideRoutesTest, LinksFromOtherSitesCannotReplaceTheGuide) {
    write_sources();
    write(app::kCurrentXmltv, kListings);
    const std::string hosted = "<tv><!-- the published guide --></tv>";
    for (const char* path : {"/download-guide", "/epg/missing.txt"}) {
        SCOPED_TRACE(path);
        // Put in place anew for each path, since the allowed requests at the end of the round
        // replace it.
        write(app::kGeneratedGuide, hosted);
        // Two spellings, because the header value is compared without regard to case.
        for (const char* site : {"cross-site", "Cross-Site"}) {
            const auto refused = browser_.get(path, {{"Sec-Fetch-Site", site}});
            EXPECT_EQ(refused.status, 403);
            EXPECT_THAT(refused.body, ::testing::HasSubstr("opened from another website"));
            EXPECT_EQ(util::read_file(server_.data_path(app::kGeneratedGuide)), hosted);
        }
        // From our own pages, a bookmark or a tool without the header, the route works as before.
        for (const char* site : {"same-origin", "same-site", "none", ""}) {
            std::vector<std::pair<std::string, std::string>> headers;
            // The empty string stands for a request without the header at all.
            if (*site != '\0') headers.emplace_back("Sec-Fetch-Site", site);
            EXPECT_EQ(browser_.get(path, headers).status, 200) << site;
        }
        // Both routes write the guide although they are plain GETs, which is why opening them from
        // another site has to be refused. Here the allowed requests did replace it.
        EXPECT_NE(util::read_file(server_.data_path(app::kGeneratedGuide)), hosted);
    }
}

TEST(HostedGuide, OneOnDemandBuildAtATimeAndItsFailureIsReusedUntilAnInputChanges) {
    TestServer server;
    // Large enough that requests arrive while the first build still reads the listings.
    util::atomic_write_file(server.data_path(app::kRealGuideXml), generated_listings(400, 100));
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of({"absent.one"}));
    app::HostedGuideBuilds& builds = app::hosted_guide_builds(server.core());
    std::atomic<int> minutes_later{0};
    builds.set_clock([&minutes_later] {
        // Real time plus an offset, so the test can let a minute pass without waiting.
        return app::HostedGuideBuilds::Clock::now() + std::chrono::minutes(minutes_later.load());
    });
    const std::string failure =
        "Guide is not available: Build produced 0 matching channels. Existing generated-guide.xml was left "
        "untouched.";
    auto get_guide = [&] {
        web::HttpClient client;
        const auto reply = client.get(server.url("/guide.xml"));
        return std::pair(reply.status, reply.body);
    };

    // Sized before the threads start and not resized after, because each thread writes to its own
    // element through a reference.
    std::vector<std::pair<int, std::string>> replies(24);
    {
        // jthread joins in its destructor, so closing this block waits for the 24 replies.
        std::vector<std::jthread> clients;
        for (auto& reply : replies) clients.emplace_back([&] { reply = get_guide(); });
    }
    for (const auto& reply : replies) EXPECT_EQ(reply, std::pair(503, failure));
    // 24 requests and one build: those that came while it ran got its result, and later ones the
    // remembered failure.
    EXPECT_EQ(builds.builds_started(), 1u);
    EXPECT_EQ(get_guide(), std::pair(503, failure));
    EXPECT_EQ(builds.builds_started(), 1u);

    // Any input file that changes is worth another build, once.
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of({"absent.two"}));
    EXPECT_EQ(get_guide(), std::pair(503, failure));
    EXPECT_EQ(builds.builds_started(), 2u);
    util::atomic_write_file(server.data_path(app::kEpgMap), "Other\tabsent.three\n");
    get_guide();
    get_guide();
    EXPECT_EQ(builds.builds_started(), 3u);

    // So is a minute gone by.
    minutes_later = 1;
    EXPECT_EQ(get_guide(), std::pair(503, failure));
    EXPECT_EQ(builds.builds_started(), 4u);

    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of(channel_ids(0, 2)));
    EXPECT_EQ(get_guide().first, 200);
    // Served from the file the request before it built, so the count stays at 5.
    EXPECT_EQ(get_guide().first, 200);
    EXPECT_EQ(builds.builds_started(), 5u);
}

// ---------------------------------------------------------------------------------------------
// A build killed half-way, in the real program

int free_port() {
    // Port 0 in the zeroed address asks the system for an unused port, and getsockname then tells
    // which one it was.
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket_fd);
    return ntohs(address.sin_port);
}

// The real program on a data directory, killed with SIGKILL at the end at the latest.
class ProgramProcess {
  public:
    // Starts the program and returns once /healthz answers 200, so a test can send requests
    // straight away. Throws if the program cannot be started or does not answer in time.
    explicit ProgramProcess(const fs::path& data_dir) : port_(free_port()) {
        // The complete environment of the program; nothing else is inherited from the test.
        // Telemetry and the feedback relay point at loopback, to keep a test run from reporting to
        // the real services.
        std::vector<std::string> variables = {
            "HALVORN_DATA_DIR=" + data_dir.string(),
            "HALVORN_GUIDE_HOST=127.0.0.1",
            "HALVORN_GUIDE_PORT=" + std::to_string(port_),
            "HALVORN_NO_BROWSER=1",
            "HALVORN_TELEMETRY_URL=http://127.0.0.1:9/",
            "HALVORN_FEEDBACK_RELAY_URL=http://127.0.0.1:9/",
            std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp"),
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        std::vector<char*> environment;
        // The pointers lead into the strings of variables, which must stay alive and unchanged
        // until posix_spawn has returned.
        for (std::string& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        std::string program = HALVORN_BINARY;
        std::vector<char*> argv{program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + program);
        web::HttpClient probe;
        // 200 tries with 50 ms after each wait at least ten seconds before giving up, more if
        // requests run into their one-second timeout.
        for (int attempt = 0; attempt < 200; ++attempt) {
            web::ClientRequest request;
            request.url = url("/healthz");
            request.timeout = std::chrono::milliseconds(1000);
            if (probe.send(request).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A constructor that throws gets no destructor call, so the process has to be ended here.
        kill();
        throw std::runtime_error("the program did not start");
    }
    // A copy would hold the same process id and kill and reap it a second time.
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() { kill(); }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    void kill() {
        // Makes a second call do nothing, as when a test kills the program and the destructor
        // follows. It also keeps 0 and negative values away from the system call, where they
        // address whole groups of processes.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waiting reaps the process and makes sure it has ended, so the test then finds the data
        // directory as the program left it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

  private:
    int port_;
    pid_t pid_ = 0;
};

TEST(MergedGuideCrash, AKilledBuildLeavesThePreviousCompleteGuide) {
    TestServer server;  // holds the data directory and writes the account
    server.create_account("admin", "password123");
    // 800 channels with 150 programmes each make the build long enough to be hit in the middle.
    util::atomic_write_file(server.data_path(app::kRealGuideXml), generated_listings(800, 150));
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of(channel_ids(0, 400)));
    const fs::path generated = server.data_path(app::kGeneratedGuide);

    // The browser comes from the test server but is pointed at the program by full addresses. Each
    // started program gets a new sign-in.
    auto signed_in_browser = [&](const ProgramProcess& program) {
        auto browser = std::make_unique<TestBrowser>(server);
        browser->get(program.url("/login"));
        EXPECT_EQ(
            browser->post_form(program.url("/login"), {{"username", "admin"}, {"password", "password123"}})
                .status,
            302);
        return browser;
    };

    // A first complete build gives the guide that must survive, and the duration of a build.
    std::string previous;
    std::chrono::duration<double> duration{};
    {
        ProgramProcess program(server.data_dir());
        auto browser = signed_in_browser(program);
        // Times the whole request, which includes the build; the kills below are placed at
        // fractions of it.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(browser->post_form(program.url("/epg/build"), {}).status, 302);
        duration = std::chrono::steady_clock::now() - start;
        previous = util::read_file(generated);
        // 400 channels and 60000 programmes, one line each in the outline.
        EXPECT_EQ(outline(generated).size(), 400u + 400u * 150u);
    }

    // Builds of another catalogue, each killed at a different moment.
    util::atomic_write_file(server.data_path(app::kChannelsXml), catalogue_of(channel_ids(0, 500)));
    int killed_while_writing = 0;
    for (const double fraction : {0.15, 0.35, 0.5, 0.65, 0.8, 0.9}) {
        SCOPED_TRACE(fraction);
        ProgramProcess program(server.data_dir());
        auto browser = signed_in_browser(program);
        // Killed builds may leave their temporaries behind, so a kill during writing is recognised
        // by a higher number, not by the mere presence of one.
        const std::size_t temporaries_before = temporaries_in(server.data_dir()).size();
        // On a thread of its own, since post_form would block until the build is done and leave no
        // moment to kill it.
        std::thread request([&] { browser->post_form(program.url("/epg/build"), {}); });
        std::this_thread::sleep_for(duration * fraction);
        // Before the join: the death of the program breaks the connection and lets the waiting
        // request return.
        program.kill();
        request.join();
        if (temporaries_in(server.data_dir()).size() > temporaries_before) ++killed_while_writing;
        const std::string hosted = util::read_file(generated);
        if (hosted != previous) {
            // Killed after the rename: then it is the new guide, complete.
            EXPECT_EQ(outline(generated).size(), 500u + 500u * 150u);
            // The newly installed guide is what later kills must leave alone.
            previous = hosted;
        }
    }
    // Makes sure the kills tested something. If none fell into the writing, the comparisons above
    // would say little.
    EXPECT_GT(killed_while_writing, 0) << "no kill landed while a temporary file existed";

    // The program still builds afterwards, and the guide is complete.
    ProgramProcess program(server.data_dir());
    auto browser = signed_in_browser(program);
    EXPECT_EQ(browser->post_form(program.url("/epg/build"), {}).status, 302);
    // 500 channels and 75000 programmes: whatever the kills left behind does not get in the way of
    // a normal build.
    EXPECT_EQ(outline(generated).size(), 500u + 500u * 150u);
    EXPECT_TRUE(well_formed(generated));
}

}  // namespace
}  // namespace halvorn::testing
