// Reading XMLTV channel entries, the repair of double-escaped text, the matcher's file choice and
// the guide map file.

#include "app/guide/xmltv_sources.hpp"
#include "app/guide/guide_operations.hpp"
#include "app/guide/install.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/core/app_module.hpp"
#include "app/guide/epg_map.hpp"
#include "test_common.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using app::GuideChannelEntry;

// Feeds fixed inputs to the guide's text, XML and map functions and compares the results with
// values written out by hand. The text functions run over tables of input and expected output,
// while the XMLTV parsers mostly read files that a fixture first writes into a temporary
// directory. Functions that depend on settings or stored files get a core whose data directory is
// temporary too, with the platform chosen when the core is built. Where XML is involved, text
// passes two decoders, first the parser and then the repair, so expected values have to count
// both.
std::string written(const pugi::xml_document& document) {
    std::ostringstream out;
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// A core with the guide installed on a temporary data directory, without a server.
class CoreFixture : public ::testing::Test {
  protected:
    // Static because the constructor calls it while core_ is still being initialised.
    static app::CoreOptions options(platform::PlatformKind platform) {
        app::CoreOptions core_options;
        core_options.platform = platform;
        core_options.resource_dir = fs::path(HALVORN_TEST_SOURCE_DIR) / ".." / "resources";
        return core_options;
    }
    // The platform goes into the options from which core_ is built, so a test for another system
    // needs a derived fixture that passes it here.
    explicit CoreFixture(platform::PlatformKind platform = platform::PlatformKind::kOther)
        : core_(options(platform)) {
        core_.set_data_dir(data_dir_.path());
        app::guide::install(core_);
    }
    // Resolves the name through core_, so the file lands where the code under test looks for it.
    void write(std::string_view name, std::string_view bytes) {
        util::atomic_write_file(core_.data_path(name), bytes);
    }

    // Declared before core_ so that it is built first and destroyed last; the directory outlives
    // the core that uses it.
    TempDir data_dir_;
    app::AppModule core_;
};

TEST(XmltvHtmlReferences, DecodeLikeABrowserOnce) {
    // Where no full name fits, the longest legacy name at the start counts: &notit; yields the not
    // sign and keeps the rest, while &notin; is a name of its own. Among the numbers, 128 maps to
    // the euro sign; zero, surrogates and values above 10FFFF give U+FFFD; 1, 11, FFFF and 10FFFE
    // disappear.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Salt &amp; Pepper", "Salt & Pepper"},
        {"plain text, no references", "plain text, no references"},
        {"&lt;b&gt; &quot;q&quot; &apos;", "<b> \"q\" '"},
        {"&#38;amp;", "&amp;"},  // one pass only
        // Legacy names match without a semicolon, also as the longest prefix of a longer word.
        {"&amp", "&"},
        {"&ampxyz", "&xyz"},
        {"&copy2024", "\u00A92024"},
        {"&lt&gt", "<>"},
        {"&notit;", "\u00ACit;"},
        {"&notin;", "\u2209"},
        {"&ampé", "&é"},
        // Names are case-sensitive; unknown ones stay.
        {"&AMP;", "&"},
        {"&Amp;", "&Amp;"},
        {"&unknown;", "&unknown;"},
        {"&am;p", "&am;p"},
        {"&" + std::string(40, 'a'), "&" + std::string(40, 'a')},
        {"&CounterClockwiseContourIntegral;", "\u2233"},
        {"&bne;", "=\u20E5"},
        {"&NewLine;", "\n"},
        // Numeric references, with and without the semicolon.
        {"&#65;&#x42;&#X43", "ABC"},
        {"&#0065x", "Ax"},
        {"&#128;&#x9F;", "\u20AC\u0178"},
        {"&#13;", "\r"},
        {"&#0;", "\uFFFD"},
        {"&#xD800;", "\uFFFD"},
        {"&#x110000;", "\uFFFD"},
        {"&#99999999999999999999;", "\uFFFD"},
        {"a&#1;&#xFFFF;&#x10FFFE;&#11;b", "ab"},
        {"&#;&#x;& &;&#xg&", "&#;&#x;& &;&#xg&"},
        {"&&amp;", "&&"},
    };
    for (const auto& [text, decoded] : cases) {
        EXPECT_EQ(app::decode_html_references(text), decoded) << text;
    }
}

// Two levels of escaping are fully decoded within the limit. Four levels shrink to three, two and
// then one, so a single &amp; remains.
TEST(XmltvHtmlReferences, RepairStopsAfterThreePasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Salt &amp; Pepper", "Salt & Pepper"},
        {"Salt &amp;amp; Pepper", "Salt & Pepper"},
        {"&amp;lt;b&amp;gt;", "<b>"},
        // Escaped four times over: one level is left.
        {"Salt &amp;amp;amp;amp; Pepper", "Salt &amp; Pepper"},
        {"no references", "no references"},
        {"&unknown;", "&unknown;"},
    };
    for (const auto& [text, repaired] : cases) {
        EXPECT_EQ(app::repair_escaped_text(text), repaired) << text;
    }
}

// Loading already decodes one level, so the title arrives as Salt &amp; Pepper and the repair
// removes the rest. The attribute arrives as a&amp;b and has to stay that way. In desc, decoding
// piece by piece would turn the CDATA part into an ampersand and leave the semicolon behind,
// giving x&;y.
TEST(XmltvNormalizeTextNodes, RepairsTextAndTailsButNotAttributes) {
    pugi::xml_document document;
    ASSERT_TRUE(
        document.load_string("<tv><programme start=\"a&amp;amp;b\"><title>Salt &amp;amp; Pepper</title>Tail "
                             "&amp;amp;amp;amp;amp; more"
                             "<desc>x<![CDATA[&amp]]>;y</desc><sub-title><![CDATA[&lt;i&gt;]]></"
                             "sub-title>plain</programme></tv>"));
    app::normalize_xml_text_nodes(document.document_element());
    const pugi::xml_node programme = document.document_element().child("programme");
    EXPECT_STREQ(programme.child_value("title"), "Salt & Pepper");
    EXPECT_STREQ(programme.attribute("start").value(), "a&amp;b");
    // A run split over text and CDATA nodes is decoded as one text.
    EXPECT_STREQ(programme.child_value("desc"), "x&y");
    // Saving escapes once more, so text reads one level higher than in the tree. The tail has five
    // levels in the literal, four after loading and one after three passes, and is therefore
    // written with two.
    EXPECT_EQ(written(document),
              "<tv><programme start=\"a&amp;amp;b\"><title>Salt &amp; Pepper</title>Tail &amp;amp; more"
              "<desc>x&amp;y</desc><sub-title><![CDATA[<i>]]></sub-title>plain</programme></tv>");
}

// A walk that calls itself once per level would need 200000 nested calls and could exhaust the
// stack, so the repair has to manage without such recursion.
TEST(XmltvNormalizeTextNodes, HandlesDeeplyNestedTrees) {
    constexpr int kDepth = 200000;
    std::string xml;
    for (int i = 0; i < kDepth; ++i) xml += "<a>";
    // One level goes in loading and the second in the repair, which leaves a single ampersand at
    // the bottom.
    xml += "&amp;amp;";
    for (int i = 0; i < kDepth; ++i) xml += "</a>";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(xml.data(), xml.size()));
    app::normalize_xml_text_nodes(document.document_element());
    pugi::xml_node innermost = document.document_element();
    while (innermost.first_child().type() == pugi::node_element) innermost = innermost.first_child();
    EXPECT_STREQ(innermost.text().get(), "&");
}

class XmltvChannelsTest : public ::testing::Test {
  protected:
    // Writing a name again replaces the earlier content, which the tests rely on when they reuse
    // bad.xml and entities.xml.
    fs::path write(std::string_view name, std::string_view bytes) {
        fs::path path = dir_ / std::string(name);
        util::atomic_write_file(path, bytes);
        return path;
    }
    TempDir dir_;
};

// Names are trimmed, blank ones are dropped, and a name ends at its first child element, so the
// bold part and the tail after it are lost. The first icon decides even when it has no src, which
// is why second.png is not used.
TEST_F(XmltvChannelsTest, ReadsDirectChannelChildrenAsTheMatcherSeesThem) {
    const auto path = write("guide.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="bbc.one">
    <display-name lang="en">  BBC One
    </display-name>
    <display-name>   </display-name>
    <display-name/>
    <display-name>BBC <![CDATA[1]]> HD<b>ignored</b>tail</display-name>
    <icon/>
    <icon src="second.png"/>
  </channel>
  <channel><display-name>No id</display-name><icon src="a.png"/><icon src="b.png"/></channel>
  <programme channel="bbc.one"><channel id="nested"/></programme>
  <channel id="bbc.one"><display-name>Later duplicate</display-name></channel>
</tv>)");
    const app::GuideChannels channels = app::parse_xmltv_channels(path);
    const std::vector<GuideChannelEntry> expected = {
        {"bbc.one", {"BBC One", "BBC 1 HD"}, ""},
        {"", {"No id"}, "a.png"},
        {"bbc.one", {"Later duplicate"}, ""},
    };
    EXPECT_EQ(channels.entries, expected);
    // Three entries but two ids: the list keeps the repeated bbc.one, while the index has one slot
    // per id.
    ASSERT_EQ(channels.index_by_id.size(), 2u);
    ASSERT_NE(channels.find("bbc.one"), nullptr);
    // The later of two channels with the same id wins in the index.
    EXPECT_EQ(channels.find("bbc.one")->names, std::vector<std::string>{"Later duplicate"});
    ASSERT_NE(channels.find(""), nullptr);
    // A channel without an id is filed under the empty string and can still be found.
    EXPECT_EQ(channels.find("")->names, std::vector<std::string>{"No id"});
    EXPECT_EQ(channels.find("nested"), nullptr);
}

// A file that does not exist means an empty guide and no exception, whereas a file that exists but
// is empty counts as malformed and throws.
TEST_F(XmltvChannelsTest, MissingFileIsEmptyAndMalformedXmlIsRefused) {
    const app::GuideChannels missing = app::parse_xmltv_channels(dir_ / "absent.xml");
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_TRUE(missing.index_by_id.empty());
    // The root loader signals the missing file with a null pointer, so a caller must test for it.
    EXPECT_EQ(app::load_xml_root(dir_ / "absent.xml"), nullptr);

    // In order: a wrong closing tag, text after the root, a second root, a declaration without a
    // root, and nothing at all.
    const std::vector<std::string> malformed = {
        "<tv>\n  <channel id=\"a\">\n</tv>",
        "<tv/>trailing text",
        "<tv/><tv/>",
        "<?xml version=\"1.0\"?>",
        "",
    };
    // The pattern has to match the whole message, so the position must stand at its very end.
    const std::regex position(R"(.+: line \d+, column \d+)");
    for (const std::string& xml : malformed) {
        SCOPED_TRACE(xml);
        const auto path = write("bad.xml", xml);
        try {
            app::parse_xmltv_channels(path);
            ADD_FAILURE() << "parsed";
        } catch (const app::XmlParseError& error) {
            EXPECT_TRUE(std::regex_match(error.what(), position)) << error.what();
        }
        EXPECT_THROW(app::parse_xmltv_channels_text(xml), app::XmlParseError);
    }
    // The mismatch is reported where it is.
    try {
        // The closing tag that does not fit stands on the third line, after the unclosed channel
        // on the second. That this text throws at all is settled by the loop above.
        app::parse_xmltv_channels(write("bad.xml", "<tv>\n  <channel id=\"a\">\n</tv>"));
    } catch (const app::XmlParseError& error) {
        EXPECT_NE(std::string(error.what()).find("line 3"), std::string::npos) << error.what();
    }
}

// The channel parser hands back references to declared entities as they are written, so neither
// the nested entities nor the external one can add content.
TEST_F(XmltvChannelsTest, DeclaredEntitiesAreNeverExpanded) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n  <!ENTITY ext SYSTEM \"file:///etc/hostname\">\n"
        "  <!ENTITY lol0 \"lol\">\n";
    // Each level holds ten references to the one below, so lol9 would unfold to 10^9 copies of
    // lol, about three billion characters.
    for (int level = 1; level <= 9; ++level) {
        std::string entity = "  <!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) entity += "&lol" + std::to_string(level - 1) + ";";
        xml += entity + "\">\n";
    }
    xml +=
        "]>\n<tv><channel id=\"&ext;\"><display-name>&lol9;</display-name><display-name>&ext;</display-name>"
        "</channel></tv>";
    const auto path = write("entities.xml", xml);
    const app::GuideChannels channels = app::parse_xmltv_channels(path);
    const std::vector<GuideChannelEntry> expected = {{"&ext;", {"&lol9;", "&ext;"}, ""}};
    EXPECT_EQ(channels.entries, expected);
    EXPECT_EQ(app::parse_xmltv_channels_text(xml).entries, expected);

    // Where sources come in strictly, the billion laughs is stopped long before it costs anything, and
    // an external entity (never read) cannot stand in an attribute value.
    const std::size_t body = xml.find("<tv>");
    // Columns count from one and point at the ampersand. The three tags before &lol9; take 4, 16
    // and 14 characters, which puts it at column 35; 17 characters precede &ext;, hence 18.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"<tv><channel id=\"a\"><display-name>&lol9;</display-name></channel></tv>",
         "limit on input amplification factor (from DTD and entities) breached: line 15, column 35"},
        {"<tv><channel id=\"&ext;\" /></tv>",
         "reference to external entity in attribute: line 15, column 18"},
    };
    for (const auto& [root, message] : refused) {
        SCOPED_TRACE(root);
        try {
            // Keeps the declarations before the root and replaces the body alone.
            app::load_xml_root(write("entities.xml", xml.substr(0, body) + root));
            ADD_FAILURE() << "parsed";
        } catch (const app::XmlParseError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST_F(XmltvChannelsTest, ReadsPublishedGuides) {
    struct Case {
        std::string file;
        std::size_t count;
        GuideChannelEntry first;
        GuideChannelEntry last;
    };
    const std::vector<Case> cases = {
        {"ontvtonight.com.xml",
         98,
         {"ForcesTV.uk", {"Forces TV"}, ""},
         {"LondonLive.uk", {"London Live"}, ""}},
        {"tvplus.com.tr.xml.gz",
         144,
         {"24TV.tr", {"24 TV"}, ""},
         {"wOhzpck_jO2kKrDfRHmHs/tv-ekstra-ufc/121", {"TV+ Ekstra UFC"}, ""}},
        // Carries a DOCTYPE naming an external DTD, which is never fetched.
        {"epgshare01-sample.xml.gz",
         2,
         {"AlJazeera.Arabic.net",
          {"AlJazeera Arabic"},
          "http://www.aljazeera.com/mritems/assets/images/aj-logo-lg.png"},
         {"AlJazeera.English.net",
          {"AlJazeera English"},
          "http://www.aljazeera.com/mritems/assets/images/aj-logo-lg.png"}},
    };
    for (const Case& guide : cases) {
        SCOPED_TRACE(guide.file);
        fs::path path = data_file(guide.file);
        // Only the last suffix counts, so tvplus.com.tr.xml.gz is taken as .gz and its content is
        // stored as plain XML for the parser.
        if (path.extension() == ".gz") path = write("unpacked.xml", read_data_file(guide.file));
        const app::GuideChannels channels = app::parse_xmltv_channels(path);
        // Stops on a wrong count, since front() and back() need a list that is not empty.
        ASSERT_EQ(channels.entries.size(), guide.count);
        EXPECT_EQ(channels.entries.front(), guide.first);
        EXPECT_EQ(channels.entries.back(), guide.last);
        // As many index entries as channels means that no id occurs twice in these guides.
        EXPECT_EQ(channels.index_by_id.size(), guide.count);
    }
    // Predefined XML entities in names are decoded by the parser.
    const auto ontv = app::parse_xmltv_channels(data_file("ontvtonight.com.xml"));
    ASSERT_NE(ontv.find("ThatsHumber.uk"), nullptr);
    EXPECT_EQ(ontv.find("ThatsHumber.uk")->names, std::vector<std::string>{"That's Humber"});
    ASSERT_NE(ontv.find("CreateCraft.uk"), nullptr);
    EXPECT_EQ(ontv.find("CreateCraft.uk")->names, std::vector<std::string>{"Create & Craft"});
}

// Fills the row from the weakest field to the strongest and leaves the earlier ones in place, so
// each step shows the new field taking over.
TEST(GuideChannelKey, PrefersTvgIdThenNameThenNumber) {
    app::PlaylistChannel row;
    row.channel = "7";
    EXPECT_EQ(app::channel_key(row), "7");
    row.name = " News ";
    // Spaces around the name are part of the key.
    EXPECT_EQ(app::channel_key(row), " News ");
    row.tvg_id = "News.uk";
    EXPECT_EQ(app::channel_key(row), "News.uk");
    EXPECT_EQ(app::channel_key(app::PlaylistChannel{}), "");
}

class MatchingXmltvPathTest : public CoreFixture {};

// The steps build on each other, because files written earlier stay in the data directory.
TEST_F(MatchingXmltvPathTest, ListingsOnlyInManagedModeAndWhenPresent) {
    const fs::path current = core_.data_path("current.xml");
    const fs::path listings = core_.data_path("halvorn-real-guide.xml");
    EXPECT_EQ(app::matching_xmltv_path(core_), current);  // nothing stored at all

    write("epg-automation.json", R"({"epg_mode": "managed"})");
    EXPECT_EQ(app::current_epg_mode(core_), "managed");
    EXPECT_EQ(app::matching_xmltv_path(core_), current);  // managed, but no listings yet
    write("halvorn-real-guide.xml", "<tv/>");
    EXPECT_EQ(app::matching_xmltv_path(core_), listings);

    // The listings file is still there, so the change of mode alone switches back to current.xml.
    write("epg-automation.json", R"({"epg_mode": "existing_xmltv"})");
    EXPECT_EQ(app::matching_xmltv_path(core_), current);

    // The mode comes from the replaceable settings loader, not from the file itself.
    core_.operation(app::kLoadAutomationConfig).set([] { return util::Json{{"epg_mode", "managed"}}; });
    EXPECT_EQ(app::matching_xmltv_path(core_), listings);
    // A mode that is not a string, here the number 7, reads as empty and so does not count as
    // managed.
    core_.operation(app::kLoadAutomationConfig).set([] { return util::Json{{"epg_mode", 7}}; });
    EXPECT_EQ(app::current_epg_mode(core_), "");
    EXPECT_EQ(app::matching_xmltv_path(core_), current);
}

// A line without a tab is skipped, and the comment line has none. Further tabs belong to the
// value, spaces are kept, and a repeated key takes its last value, so a ends up as 3.
TEST(EpgMapFormat, ReadsLinesAtTheFirstTab) {
    // The literal is split after \x0B, \x0C and \x1C because a hex escape takes in every hex digit
    // that follows, so the d, e or f would become part of it. The row shows the accepted line
    // ends, among them a lone CR and U+0085, U+2028 and U+2029 in UTF-8.
    const std::vector<std::pair<std::string, app::EpgMap>> cases = {
        {"abc", {}},
        {"abc\tx\ty", {{"abc", "x\ty"}}},
        {"\tx", {{"", "x"}}},
        {" key \t value \n", {{" key ", " value "}}},
        {"a\t1\nb\t2\na\t3\n", {{"a", "3"}, {"b", "2"}}},
        {"a\t1\r\nb\t2\rc\t3\x0B"
         "d\t4\x0C"
         "e\t5\x1C"
         "f\t6\xC2\x85g\t7\xE2\x80\xA8h\t8\xE2\x80\xA9i\t9",
         {{"a", "1"},
          {"b", "2"},
          {"c", "3"},
          {"d", "4"},
          {"e", "5"},
          {"f", "6"},
          {"g", "7"},
          {"h", "8"},
          {"i", "9"}}},
        {"# comment line\nk\t\n", {{"k", ""}}},
        {"", {}},
    };
    for (const auto& [text, mapping] : cases) {
        EXPECT_EQ(app::parse_epg_map(text), mapping) << text;
    }
}

// Entries with an empty value are left out, so a map holding no others gives an empty text without
// even a line end.
TEST(EpgMapFormat, WritesSortedNonEmptyEntries) {
    EXPECT_EQ(app::format_epg_map({{"only", ""}}, "\n"), "");
    EXPECT_EQ(app::format_epg_map({}, "\n"), "");
    // Code-point order: upper case before lower case, non-ASCII last.
    const app::EpgMap mapping = {{"\u00E9t\u00E9", "e"}, {"b", "2"}, {"a", "1"}, {"Z", "z"}, {"gone", ""}};
    // Z is 5A and a is 61, while the accented key starts with the byte C3 in UTF-8 and so follows
    // ASCII.
    EXPECT_EQ(app::format_epg_map(mapping, "\n"), "Z\tz\na\t1\nb\t2\n\u00E9t\u00E9\te\n");
    EXPECT_EQ(app::format_epg_map({{"b", "2"}, {"a", "1"}}, "\r\n"), "a\t1\r\nb\t2\r\n");
}

class EpgMapFileTest : public CoreFixture {};

TEST_F(EpgMapFileTest, MissingFileIsEmptyAndSavedMapReadsBack) {
    EXPECT_TRUE(app::load_epg_map(core_).empty());
    // The tab in the value survives because reading splits at the first one. The empty key is
    // valid and yields a line that begins with its tab.
    const app::EpgMap mapping = {{"b.key", "B\tx"}, {"", "empty-key"}, {"a.key", "A"}, {"dropped", ""}};
    app::save_epg_map(core_, mapping);
    EXPECT_EQ(util::read_file(core_.data_path("epg-map.txt")), "\tempty-key\na.key\tA\nb.key\tB\tx\n");
    // An entry with an empty value does not come back, so the loaded map can be smaller than the
    // saved one.
    EXPECT_EQ(app::load_epg_map(core_), (app::EpgMap{{"", "empty-key"}, {"a.key", "A"}, {"b.key", "B\tx"}}));
    // Saving an empty map leaves an empty file instead of removing it.
    app::save_epg_map(core_, {});
    EXPECT_EQ(util::read_file(core_.data_path("epg-map.txt")), "");
    EXPECT_FALSE(fs::exists(core_.data_path("epg-map.txt.tmp")));
}

class WindowsEpgMapFileTest : public CoreFixture {
  protected:
    // The platform must go in at construction, since the core takes its options there.
    WindowsEpgMapFileTest() : CoreFixture(platform::PlatformKind::kWindows) {}
};

TEST_F(WindowsEpgMapFileTest, EndsEveryLineWithCarriageReturnAndLineFeed) {
    app::save_epg_map(core_, {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(util::read_file(core_.data_path("epg-map.txt")), "a\t1\r\nb\t2\r\n");
    // CR LF is read as one line end, so no carriage return sticks to the values.
    EXPECT_EQ(app::load_epg_map(core_), (app::EpgMap{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace halvorn::testing
