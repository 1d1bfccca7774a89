// The plain programme formatter against the tree it stands in for: for every piece it takes, the
// same bytes; every piece it leaves is one the tree reads differently from a plain reading.

#include "app/guide/merged_guide_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn::testing {
namespace {

using app::format_plain_programmes;
using app::format_programmes_through_tree;

// The name goes to SCOPED_TRACE, so a failed check tells which piece it was about. The flag is the
// expected has_value() of both calls to the plain formatter, with the programme's own channel id
// and with an alias.
struct PieceCase {
    const char* name;
    std::string piece;
    bool plain;  // the plain formatter takes it
};

// A new piece needs at least one programme of a.tv, since the test stops where the tree output is
// empty. ASSERT failures leave the whole test, so the pieces after a failing one are not tried in
// that run.
std::vector<PieceCase> piece_cases() {
    return {
        {"indented",
         "\n  <programme start=\"1\" channel=\"a.tv\">\n    <title lang=\"en\">News</title>\n"
         "    <desc>Science &amp; culture</desc>\n  </programme>\n",
         true},
        {"on one line, empty tags, single quotes, spaces in tags",
         "<programme channel='a.tv' start = \"2\"><title>T</title><new/><icon src='x' /></programme >", true},
        {"nested children",
         "<programme channel=\"a.tv\"><credits>\n<director>D</director>\r\n<actor role=\"r\">A</actor>"
         "</credits><rating system=\"s\"><value>12</value></rating></programme>",
         true},
        {"blank and empty leaves",
         "<programme channel=\"a.tv\"><desc>   </desc><title></title><sub-title>\r\n</sub-title></programme>",
         true},
        {"text kept as it stands, line ends folded",
         "<programme channel=\"a.tv\"><title>  padded  </title><desc>Line\r\nbreak\rcarriage\nfeed</desc>"
         "</programme>",
         true},
        {"references in text and attributes",
         "<programme channel=\"a.tv\" title=\"&quot;Q&quot; &amp; &#x41;&#66;\"><title>&lt;b&gt; "
         "&apos;x&apos; "
         "&#233;&#x1F4FA;</title><desc>&amp;amp; &amp;eacute; &amp;#39;</desc></programme>",
         true},
        {"characters the writer escapes or drops",
         "<programme channel=\"a.tv\"><title>a &gt; b &#13; c &#9;d</title><desc role=\"&#10;&lt;\">\xC3\xA9"
         "\xE2\x80\x94</desc></programme>",
         true},
        {"repaired text with a character XML does not allow",
         "<programme channel=\"a.tv\"><title>&amp;#12;x&amp;#1;y&amp;lt;z &amp;amp;#x1F4FA;</title>"
         "</programme>",
         true},
        {"trimmed channel, other channels and elements left out",
         "<channel id=\"a.tv\"><display-name>A</display-name></channel>\n"
         "<programme channel=\"  a.tv  \"><title>kept</title></programme>\n"
         "<programme channel=\"b.tv\"><title>left out</title></programme>\n"
         "<programme><title>no channel</title></programme>\n"
         "<other channel=\"a.tv\"/>\n"
         "<programme channel=\"a.tv\"/>",
         true},
        {"comments, instructions and CDATA between programmes",
         "<!-- a <programme channel=\"a.tv\"> in a comment -->\n<?pi <x>?>\n<![CDATA[<programme>]]>\n"
         "<programme channel=\"a.tv\"><title>T</title></programme>",
         true},
        {"text directly in the root", "root text &amp; more <programme channel=\"a.tv\"/> tail", true},
        {"a comment inside a programme", "<programme channel=\"a.tv\"><title>T<!-- c --></title></programme>",
         false},
        {"CDATA inside a programme",
         "<programme channel=\"a.tv\"><title><![CDATA[Raw <b>&amp;</b>]]> after</title></programme>", false},
        {"an instruction between children",
         "<programme channel=\"a.tv\"><title>T</title><?pi x?></programme>", false},
        {"mixed content", "<programme channel=\"a.tv\"><desc>text <b>bold</b> tail</desc></programme>",
         false},
        {"text before the first child", "<programme channel=\"a.tv\">x<title>T</title></programme>", false},
        {"a declared entity in text",
         "<programme channel=\"a.tv\"><title>Non&nbsp;breaking</title></programme>", false},
        {"a declared entity in an attribute",
         "<programme channel=\"a.tv\"><title lang=\"&brand;\">T</title></programme>", false},
        {"white space the tree folds in an attribute",
         "<programme channel=\"a.tv\"><title lang=\"e\tn\">T</title></programme>", false},
        {"a line end in the channel attribute", "<programme channel=\"a.tv\n\"><title>T</title></programme>",
         false},
    };
}

TEST(PlainProgrammeFormat, WritesTheBytesOfTheTreeOrLeavesThePieceToIt) {
    const app::ProgrammeFilter keep = [](std::string_view channel) { return channel == "a.tv"; };
    for (const PieceCase& piece : piece_cases()) {
        SCOPED_TRACE(piece.name);
        // The tree's output is the reference: the expected bytes are not written out here, only
        // compared between the two formatters.
        const std::string tree = format_programmes_through_tree(piece.piece, keep);
        ASSERT_FALSE(tree.empty());
        const std::optional<std::string> plain = format_plain_programmes(piece.piece, keep);
        // Both directions count. Leaving a piece marked true fails, and so does taking one marked
        // false, even if the bytes would happen to agree.
        ASSERT_EQ(plain.has_value(), piece.plain);
        if (plain) {
            EXPECT_EQ(*plain, tree);
        }
        // Alias copies: the same programmes under another channel id.
        const std::optional<std::string> alias = format_plain_programmes(piece.piece, keep, "alias&\"x\"");
        // The alias holds an ampersand and double quotes, which cannot stand as they are inside a
        // double-quoted attribute, so equal bytes here also mean equal escaping of the replaced
        // channel id.
        ASSERT_EQ(alias.has_value(), piece.plain);
        if (alias) {
            EXPECT_EQ(*alias, format_programmes_through_tree(piece.piece, keep, "alias&\"x\""));
        }
    }
}

// Literal bytes are expected here, because comparing the two formatters with each other would miss
// a mistake they share. The result opens with a line end and two spaces and has no line end after
// the closing tag, so each programme brings its own line break in front.
TEST(PlainProgrammeFormat, WritesWhatATypicalProgrammeBecomes) {
    // The filter compares with a.tv exactly while the piece has spaces around the id, so the id
    // has to be trimmed before the filter is asked.
    const app::ProgrammeFilter keep = [](std::string_view channel) { return channel == "a.tv"; };
    const std::optional<std::string> plain = format_plain_programmes(
        "<programme start=\"1\" channel=\" a.tv \"><title lang='en'>A &amp; B</title><new/></programme>",
        keep, "alias.tv");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain,
              "\n  <programme start=\"1\" channel=\"alias.tv\">\n    <title lang=\"en\">A &amp; B</title>\n"
              "    <new />\n  </programme>");
}

TEST(PlainProgrammeFormat, LeavesCutOffAndTooDeepPiecesToTheTree) {
    // Accepting any channel leaves the piece itself as the only reason to refuse.
    const app::ProgrammeFilter keep = [](std::string_view) { return true; };
    // In turn: the end tag of the programme is absent, the text stops inside an attribute value,
    // an end tag does not match its start tag, and the text stops inside a start tag.
    for (const std::string piece : {"<programme channel=\"a\"><title>T</title>", "<programme channel=\"a",
                                    "<programme channel=\"a\"><title>T</titel></programme>", "<programme"}) {
        SCOPED_TRACE(piece);
        EXPECT_FALSE(format_plain_programmes(piece, keep).has_value());
    }
    // The programme and 70 nested elements make 71 levels. Start and end tags balance and the one
    // text sits in the innermost element, so neither mixed content nor a missing end tag can be
    // what gets the piece refused.
    std::string deep = "<programme channel=\"a\">";
    for (int i = 0; i < 70; ++i) deep += "<d>";
    deep += "x";
    for (int i = 0; i < 70; ++i) deep += "</d>";
    EXPECT_FALSE(format_plain_programmes(deep + "</programme>", keep).has_value());
}

}  // namespace
}  // namespace halvorn::testing
