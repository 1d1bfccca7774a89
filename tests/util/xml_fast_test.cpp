/*
 * Holds a fast XML reader to the verdicts of a conforming parser. The fast reader either accepts a
 * document or refuses it, and a refusal covers both malformed input and valid input that it leaves
 * to the other parser. A shared table drives it whole and in small pieces, then sends the same
 * bytes through the memory, file and stream entry points, which must report the conforming result
 * exactly. Later tests cover tokens longer than a piece, the handover halfway through a document,
 * and the decoding of attribute values and character data.
 */
#include "util/xml_fast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_common.hpp"
#include "util/file_io.hpp"
#include "util/xml_check.hpp"
#include "util/xml_stream.hpp"

namespace halvorn::testing {
namespace {

using util::XmlProblem;

// Ignores what the events carry and only counts them, which is enough to see whether starts and
// ends balance.
class CountingEvents final : public util::FastXmlEvents {
  public:
    void start(const util::FastXmlStartTag&) override { ++starts; }
    void end(std::size_t, std::uint64_t, std::uint64_t) override { ++ends; }
    int starts = 0;
    int ends = 0;
};

// Whether the fast reader vouches for `document` when it arrives in pieces of `piece` bytes (0: in
// one piece), each piece handed over with the bytes it left unread.
bool fast_vouches(std::string_view document, std::size_t piece, std::size_t max_depth = 8) {
    CountingEvents events;
    util::FastXmlReader reader(&events, max_depth);
    if (piece == 0) {
        reader.read(document, true);
        return reader.accepted();
    }
    std::string held;
    // substr shortens the last piece by itself. The loop stops on a refusal, since more bytes
    // cannot help by then.
    for (std::size_t at = 0; at < document.size() && !reader.refused(); at += piece) {
        held.append(document.substr(at, piece));
        // read returns how many bytes it used up. What remains, such as half a tag, stays at the
        // front of held and is offered again with the next piece; erasing more or less would lose
        // or repeat input.
        held.erase(0, reader.read(held, false));
    }
    // Only this call says that the input has ended, so it is needed even when held is empty. For
    // an empty document it is the only read.
    reader.read(held, true);
    if (reader.accepted()) {
        // Checked on acceptance only: a refused document may stop between an element's start and
        // its end.
        EXPECT_EQ(events.starts, events.ends);
    }
    return reader.accepted();
}

// The reference verdict: the whole document in one feed and no descriptor. An empty result means
// well-formed and within the depth bound.
std::optional<XmlProblem> conforming_check(std::string_view document, const util::XmlCheckOptions& options) {
    util::XmlStreamCheck check(options);
    check.feed(document);
    return check.finish();
}

// A false flag does not mean malformed; it also marks valid documents outside what the fast reader
// handles.
struct Document {
    const char* what;
    std::string bytes;
    bool fast;  // the fast reader vouches for it
};

// Each rule both ways: what the fast reader takes, what it refuses as malformed and what it leaves
// to the conforming parser although that parser takes it.
const std::vector<Document>& documents() {
    // Built once and shared by reference. Entries that contain NUL bytes pass an explicit length,
    // because a plain literal would end at the first one: "<tv>", NUL and "</tv>" make 4 + 1 + 5 =
    // 10 bytes. The backslash in "?\?>" prevents a trigraph. The depth entries fit a bound of 8: a
    // to h is exactly eight levels, and adding i makes nine.
    static const std::vector<Document> table = {
        {"empty root", "<tv/>", true},
        {"declaration, attributes, references",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv a='1' "
         "b=\"2\"><x>t&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;"
         "&#x00000041;</x></tv>\n",
         true},
        {"byte-order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes' ?><tv/>",
         true},
        {"byte-order mark without declaration", "\xEF\xBB\xBF<tv/>", true},
        {"declaration in US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><tv>plain</tv>", true},
        {"misc before and after the root",
         "<!-- c - d --><?pi data?\?><tv><!----><?x?></tv><?pi?>\n<!-- -->\r\n", true},
        {"style sheet instruction first", "<?xml-stylesheet href=\"a\"?><tv/>", true},
        {"CDATA", "<tv><![CDATA[<&]]]]><![CDATA[]]>]] ]>></tv>", true},
        {"white space inside tags", "<tv\n  a = \"1\"\tb\r\n='x>y\"'  ></tv\n >", true},
        {"UTF-8 text and values",
         "<tv t=\"\xC3\xA9\">\xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0\xEF\xBF\xBD \x7F</tv>", true},
        {"private-use and Hangul UTF-8",
         "<tv a='\xEE\x80\x80\xEC\x9E\x88'>\xEE\x80\x80\xEC\x9E\x88\xDF\xBF</tv>", true},
        {"colons and dots in names", "<a:b.c-d_e x:y='1'><_:z/></a:b.c-d_e>", true},
        {"document type declaration without internal subset",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<!-- c --><tv>&amp;</tv>", true},
        {"public document type", "<!DOCTYPE tv PUBLIC \"-//X//DTD tv//EN\" 'http://x/tv.dtd' ><tv/>", true},
        {"document type without external id", "<!DOCTYPE tv><tv/>", true},
        {"two document type declarations", "<!DOCTYPE tv SYSTEM \"a\"><!DOCTYPE tv SYSTEM \"a\"><tv/>",
         false},
        {"document type after the root", "<tv/><!DOCTYPE tv>", false},
        {"literals without space between", "<!DOCTYPE tv PUBLIC \"a\"\"b\"><tv/>", false},
        {"document type without space", "<!DOCTYPEtv><tv/>", false},
        {"SYSTEM without literal", "<!DOCTYPE tv SYSTEM><tv/>", false},
        {"public id with a character it cannot hold", "<!DOCTYPE tv PUBLIC \"{\" \"x\"><tv/>", false},
        {"undefined entity without external subset", "<!DOCTYPE tv><tv>&e;</tv>", false},
        {"depth at the bound", "<a><b><c><d><e><f><g><h/></g></f></e></d></c></b></a>", true},

        {"mismatched tag", "<tv><a></b></tv>", false},
        {"duplicate attribute", "<tv a=\"1\" a='2'/>", false},
        {"attributes without space between", "<tv a=\"1\"b=\"2\"/>", false},
        {"< in attribute value", "<tv a=\"<\"/>", false},
        {"undefined entity", "<tv>&nbsp;</tv>", false},
        {"undefined entity in a value", "<tv a='&nbsp;'/>", false},
        {"reference to NUL", "<tv>&#0;</tv>", false},
        {"reference to a surrogate", "<tv>&#xD800;</tv>", false},
        {"reference to U+FFFE", "<tv a='&#xFFFE;'/>", false},
        {"reference past U+10FFFF", "<tv>&#x110000;</tv>", false},
        {"upper-case X in a reference", "<tv>&#X41;</tv>", false},
        {"empty reference", "<tv>&#;</tv>", false},
        {"unterminated reference", "<tv>&amp</tv>", false},
        {"]]> in text", "<tv>a]]>b</tv>", false},
        {"]]]> in text", "<tv>a]]]>b</tv>", false},
        {"control character in text", "<tv>\x01</tv>", false},
        {"control character in a value", "<tv a='\x1F'/>", false},
        {"NUL byte", std::string("<tv>\0</tv>", 10), false},
        {"overlong UTF-8", "<tv>\xC0\xAF</tv>", false},
        {"overlong 3-byte UTF-8", "<tv>\xE0\x80\xAF</tv>", false},
        {"UTF-8 surrogate", "<tv>\xED\xA0\x80</tv>", false},
        {"UTF-8 U+FFFF", "<tv>\xEF\xBF\xBF</tv>", false},
        {"UTF-8 past U+10FFFF", "<tv>\xF4\x90\x80\x80</tv>", false},
        {"lone continuation byte", "<tv a='\x80'/>", false},
        {"2-byte UTF-8 without its continuation", "<tv>\xC3(</tv>", false},
        {"3-byte UTF-8 with a bad last byte", "<tv a='\xE6\x97('/>", false},
        {"3-byte UTF-8 with a bad second byte", "<tv>\xEC(\x88</tv>", false},
        {"cut UTF-8 at the end", "<tv/>\xE6\x97", false},
        {"non-ASCII in US-ASCII", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><tv>\xC3\xA9</tv>", false},
        {"two roots", "<a/><b/>", false},
        {"text after the root", "<a/>x", false},
        {"no root", "<!-- only -->", false},
        {"empty document", "", false},
        {"white space only", " \n", false},
        {"-- in a comment", "<tv><!-- a -- b --></tv>", false},
        {"comment ending in --->", "<tv><!-- a ---></tv>", false},
        {"declaration after white space", " <?xml version=\"1.0\"?><a/>", false},
        {"declaration after the root", "<a/><?xml version=\"1.0\"?>", false},
        {"declaration without version", "<?xml encoding=\"UTF-8\"?><a/>", false},
        {"declaration out of order", "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><a/>",
         false},
        {"unterminated declaration", "<?xml version=\"1.0\"", false},
        {"reserved instruction target", "<a><?XmL x?></a>", false},
        {"instruction without space after target", "<a><?pi&x?></a>", false},
        {"unclosed root", "<a>", false},
        {"unclosed start tag", "<a", false},
        {"CDATA outside the root", "<![CDATA[x]]><a/>", false},
        {"unclosed CDATA", "<a><![CDATA[x]]</a>", false},
        {"deeper than the bound", "<a><b><c><d><e><f><g><h><i/></h></g></f></e></d></c></b></a>", false},
        {"name starting with a digit", "<1a/>", false},
        {"attribute name starting with -", "<a -b='x'/>", false},
        {"space before an end tag's name", "<a></ a>", false},
        {"unquoted value", "<a b=1/>", false},
        {"end tag before any root", "</a>", false},
        {"/ without >", "<a/ >", false},

        {"non-ASCII element name", "<tv><\xC3\xA9l\xC3\xA9ment/></tv>", false},
        {"non-ASCII attribute name", "<tv \xC3\xA9=\"1\"/>", false},
        {"document type declaration", "<!DOCTYPE tv SYSTEM \"xmltv.dtd\"><tv>&unknown;</tv>", false},
        {"empty internal subset", "<!DOCTYPE tv [ ]><tv/>", false},
        {"internal subset", "<!DOCTYPE tv [<!ENTITY e \"<x/>\">]><tv>&e;</tv>", false},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv>\xE9</tv>", false},
        {"UTF-16 with byte-order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
    };
    return table;
}

TEST(FastXmlReader, VouchesOnlyForWhatTheConformingParserTakesInWholeOrInPieces) {
    TempDir dir;
    // The bound must equal the default of fast_vouches, or the two depth entries would be judged
    // by different limits.
    const util::XmlCheckOptions options{.max_depth = 8, .on_element = {}};
    for (const Document& document : documents()) {
        SCOPED_TRACE(document.what);
        const std::optional<XmlProblem> expected = conforming_check(document.bytes, options);
        // Checked in one direction only. When the flag is false the conforming parser may decide
        // either way, and its answer is simply what the entry points below must repeat.
        if (document.fast) {
            EXPECT_EQ(expected, std::nullopt) << "a document it vouches for must be well-formed";
        }
        EXPECT_EQ(fast_vouches(document.bytes, 0), document.fast);
        // Single bytes cut every token at every position; pieces of 7 cut longer tokens at
        // shifting places and may hold several short ones. The verdict must not depend on the
        // cuts.
        EXPECT_EQ(fast_vouches(document.bytes, 1), document.fast);
        EXPECT_EQ(fast_vouches(document.bytes, 7), document.fast);

        // Every entry point gives the conforming parser's verdict and problem, exactly.
        EXPECT_EQ(util::check_xml(document.bytes, options), expected);
        const auto path = dir / "document.xml";
        write_file(path, document.bytes);
        EXPECT_EQ(util::check_xml_file(path, options), expected);
        // Opened after the write, as the same path gets new content on each round.
        const int descriptor = util::open_for_reading(path);
        ASSERT_GE(descriptor, 0);
        // The descriptor refers to the same bytes that are fed below, and stays open until finish
        // has returned.
        util::XmlStreamCheck stream(options, descriptor);
        for (std::size_t at = 0; at < document.bytes.size(); at += 3) {
            // feed returns false once more input is pointless; finish is still called, because it
            // yields the problem. Pieces of 3 bytes also split multi-byte characters.
            if (!stream.feed(std::string_view(document.bytes).substr(at, 3))) break;
        }
        EXPECT_EQ(stream.finish(), expected);
        util::close_file(descriptor);
    }
}

TEST(FastXmlReader, KeepsTheConformingParsersMessagesLinesAndColumns) {
    // Lines and columns count from 1 and point at the offending item. In "  <a></b>" the end tag
    // begins at column 6 and its name at column 8; in the second case the repeated attribute name
    // is at column 11; in the last, "<c/>" begins at column 7.
    const struct {
        std::string document;
        std::string problem;
    } cases[] = {
        {"<tv>\n  <a></b>\n</tv>", "mismatched tag: line 2, column 8"},
        {"<tv a='1' a='2'/>", "duplicate attribute: line 1, column 11"},
        {"<tv>&nbsp;</tv>", "undefined entity: line 1, column 5"},
        {"<a/>\n<b/>", "junk after document element: line 2, column 1"},
        {"<a><b><c/></b></a>", "element nested deeper than 2 levels: line 1, column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // The bound of 2 matters to the last case alone; the others nest no deeper than that.
        const auto problem = util::check_xml(c.document, {.max_depth = 2, .on_element = {}});
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->to_string(), c.problem);
    }
}

TEST(FastXmlReader, ReadsATokenLongerThanAPieceAcrossPieces) {
    TempDir dir;
    const std::string long_comment =
        "<tv><!--" + std::string(3 << 20, 'c') + "--><a b='" + std::string(2 << 20, 'v') + "'/></tv>";
    // The fault comes after 3 MiB of valid comment, so a verdict formed before the token's end
    // would be wrong.
    const std::string broken = "<tv><!--" + std::string(3 << 20, 'c') + "-- --></tv>";
    for (const auto& [document, well_formed] : {std::pair{long_comment, true}, std::pair{broken, false}}) {
        const auto path = dir / "long.xml";
        write_file(path, document);
        EXPECT_EQ(util::check_xml_file(path).has_value(), !well_formed);
        const int descriptor = util::open_for_reading(path);
        ASSERT_GE(descriptor, 0);
        util::XmlStreamCheck stream({}, descriptor);
        // At 100,000 bytes a feed, the 3 MiB comment alone spans more than 30 pieces. The result
        // of feed is ignored here, so finish must give the right verdict even if feeding goes on
        // after a fault.
        for (std::size_t at = 0; at < document.size(); at += 100'000)
            stream.feed(std::string_view(document).substr(at, 100'000));
        EXPECT_EQ(stream.finish().has_value(), !well_formed);
        util::close_file(descriptor);
    }
}

TEST(FastXmlReader, ReportsEveryElementOnceWhenTheConformingParserTakesOver) {
    // The fast reader leaves the document at the non-ASCII name, after it reported the elements
    // before it; the conforming parser reads it all again.
    std::string document = "<tv>";
    // Together with the root this puts 41 elements before the non-ASCII name, with 5 more after
    // it, so a repeat or a gap on either side of the handover changes the list.
    for (int i = 0; i < 20; ++i)
        document += "<programme n='" + std::to_string(i) + "'><title>t</title></programme>";
    document += "<\xC3\xA9/>";
    for (int i = 0; i < 5; ++i) document += "<channel/>";
    document += "</tv>";
    TempDir dir;
    const auto path = dir / "guide.xml";
    write_file(path, document);

    std::vector<std::string> seen;
    const util::XmlCheckOptions options{.max_depth = 8,
                                        .on_element = [&seen](std::string_view name, std::size_t depth) {
                                            // Name and depth are copied into one string. The root
                                            // has depth 1, so a programme is at 2 and its title at
                                            // 3.
                                            seen.push_back(std::string(name) + "/" + std::to_string(depth));
                                        }};
    auto expected = [&] {
        std::vector<std::string> names{"tv/1"};
        for (int i = 0; i < 20; ++i) names.insert(names.end(), {"programme/2", "title/3"});
        names.push_back("\xC3\xA9/2");
        for (int i = 0; i < 5; ++i) names.push_back("channel/2");
        return names;
    }();

    EXPECT_EQ(util::check_xml(document, options), std::nullopt);
    // Starting over without remembering what was already reported would show up as a second
    // "tv/1".
    EXPECT_EQ(seen, expected);
    // The callback holds a reference to this one vector, so it has to be emptied before each
    // further reading.
    seen.clear();
    EXPECT_EQ(util::check_xml_file(path, options), std::nullopt);
    EXPECT_EQ(seen, expected);
    seen.clear();
    const int descriptor = util::open_for_reading(path);
    ASSERT_GE(descriptor, 0);
    {
        // The inner block ends the stream check before the same descriptor is used for the
        // top-level readings.
        util::XmlStreamCheck stream(options, descriptor);
        for (std::size_t at = 0; at < document.size(); at += 64)
            stream.feed(std::string_view(document).substr(at, 64));
        EXPECT_EQ(stream.finish(), std::nullopt);
    }
    EXPECT_EQ(seen, expected);

    // The top-level reading: each element and each segment once, in order, the same as the
    // conforming parser's own.
    struct Calls {
        std::vector<std::string> list;
        util::XmlTopLevelCallbacks callbacks;
    };
    // The callbacks capture a reference to the Calls object they are stored in, so it is filled in
    // place and must not be copied or moved afterwards.
    auto record = [](Calls& calls) {
        // Small enough that the content is cut into several segments, which lets the comparison
        // cover their boundaries too.
        calls.callbacks.segment_bytes = 100;
        calls.callbacks.on_root = [&calls](std::string_view tag, util::XmlEncoding) {
            calls.list.push_back("root " + std::string(tag));
        };
        calls.callbacks.on_element = [&calls](const util::XmlTopElement& element) {
            calls.list.push_back(
                "element " + std::string(element.name) + "@" + std::to_string(element.offset) + " " +
                std::string(element.attribute("n").value_or("-")) + " " + std::string(element.bytes));
        };
        calls.callbacks.on_segment = [&calls](std::uint64_t offset, std::string_view bytes) {
            calls.list.push_back("segment @" + std::to_string(offset) + " " + std::string(bytes));
        };
    };
    Calls fast;
    Calls conforming;
    record(fast);
    record(conforming);
    // Both readings use the same descriptor with no rewind in between, so neither may rely on
    // where the file position was left.
    EXPECT_EQ(util::read_xml_top_level(descriptor, {.max_depth = 8, .on_element = {}}, fast.callbacks),
              std::nullopt);
    EXPECT_EQ(util::read_xml_top_level_conforming(descriptor, {.max_depth = 8, .on_element = {}},
                                                  conforming.callbacks),
              std::nullopt);
    EXPECT_EQ(fast.list, conforming.list);
    // 20 programmes, the non-ASCII element and 5 channels make 26. The titles are not counted, as
    // they are not directly under the root.
    EXPECT_EQ(std::count_if(fast.list.begin(), fast.list.end(),
                            [](const std::string& call) { return call.starts_with("element "); }),
              26);
    util::close_file(descriptor);
}

TEST(FastXmlReader, GivesAttributeValuesAsTheConformingParserReadsThem) {
    // Literal white space becomes a space, with \r\n counting as one, while a character written as
    // a reference is kept: the tab before c turns into a space, but &#10; stays a line feed.
    const std::string document =
        "<tv>\n<programme channel=\"a&amp;b\tc&#10;d\r\ne\rf&#x20AC;&lt;\" start='1'/>\n"
        "<programme channel='plain' start=\"&#9;\"></programme>\n</tv>\n";
    TempDir dir;
    const auto path = dir / "values.xml";
    write_file(path, document);
    const int descriptor = util::open_for_reading(path);
    ASSERT_GE(descriptor, 0);
    // Takes the reader as a parameter so that both functions run through identical callbacks and
    // their results can be held against one expected list.
    auto read = [&](auto reader) {
        std::vector<std::string> values;
        util::XmlTopLevelCallbacks callbacks;
        callbacks.on_element = [&values](const util::XmlTopElement& element) {
            for (const util::XmlAttribute& attribute : element.attributes)
                values.push_back(std::string(attribute.name) + "=" + std::string(attribute.value));
            // A marker closes each element's values, telling whether its start tag held a
            // reference. Both elements hold one, so both expect "&".
            values.push_back(element.start_tag_has_reference ? "&" : "-");
        };
        EXPECT_EQ(reader(descriptor, {.max_depth = 8, .on_element = {}}, callbacks), std::nullopt);
        return values;
    };
    const std::vector<std::string> expected = {
        "channel=a&b c\nd e f\xE2\x82\xAC<", "start=1", "&", "channel=plain", "start=\t", "&"};
    EXPECT_EQ(read(util::read_xml_top_level), expected);
    EXPECT_EQ(read(util::read_xml_top_level_conforming), expected);
    util::close_file(descriptor);
}

TEST(FastXmlReader, GivesCharacterDataAsTheConformingParserReportsIt) {
    struct Case {
        std::string_view raw;
        std::string_view data;
    };
    // Unlike in attribute values, line ends become \n here and not a space. Inside CDATA the text
    // "&amp;" stays as written although \r\n is still normalised; comments and processing
    // instructions contribute nothing.
    const Case cases[] = {
        {"plain", "plain"},
        {"a &amp; b &lt;&gt;&apos;&quot; &#38;&#x20AC;", "a & b <>'\" &\xE2\x82\xAC"},
        {"a\r\nb\rc\n", "a\nb\nc\n"},
        {"x<![CDATA[<&amp;\r\n]]>y", "x<&amp;\ny"},
        {"x<!-- not <data> -->y<?pi data?>z", "xyz"},
        {"", ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.raw);
        // The text already in the string shows that the function appends to its output and does
        // not replace it.
        std::string out = "kept ";
        util::append_xml_character_data(item.raw, out);
        EXPECT_EQ(out, "kept " + std::string(item.data));
    }
}

}  // namespace
}  // namespace halvorn::testing
