/*
 * Tests the reader that hands over an XML document in top-level parts: the root's start tag, each
 * element directly under the root, and the root's content in segments. Helpers write a document to
 * a temporary file, read it through a descriptor and record what the callbacks receive as plain
 * strings. These records are compared with offsets computed from the source text, with the strict
 * check's problems, or with a second reader that uses the conforming parser throughout. Encoding
 * detection is tested separately, on the first bytes alone.
 */
#include "util/xml_stream.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_common.hpp"
#include "util/file_io.hpp"

namespace halvorn::testing {
namespace {

using util::XmlEncoding;

// What one reading delivered. Tags, element bytes and segments are copied out of the views, so
// nothing here depends on how long those stay valid.
struct Read {
    std::string start_tag;
    XmlEncoding encoding = XmlEncoding::kUtf8;
    std::vector<std::string> elements;  // "name@offset:bytes"
    std::vector<std::string> channel_attributes;
    std::string segments;  // all of them, joined
    std::vector<std::size_t> segment_sizes;
    std::optional<util::XmlProblem> problem;
};

Read read_document(const TempDir& dir, std::string_view document, std::size_t segment_bytes,
                   std::size_t max_depth = 64) {
    const auto path = dir / "document.xml";
    write_file(path, document);
    const int descriptor = util::open_for_reading(path);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_GE(descriptor, 0);
    Read read;
    util::XmlTopLevelCallbacks callbacks;
    callbacks.segment_bytes = segment_bytes;
    callbacks.on_root = [&](std::string_view tag, XmlEncoding encoding) {
        read.start_tag = tag;
        read.encoding = encoding;
    };
    callbacks.on_element = [&](const util::XmlTopElement& element) {
        // An element's bytes must be exactly the document's own at the reported offset, not a
        // rebuilt form.
        EXPECT_EQ(document.substr(element.offset, element.bytes.size()), element.bytes);
        read.elements.push_back(std::string(element.name) + "@" + std::to_string(element.offset) + ":" +
                                std::string(element.bytes));
        // "-" stands for an absent attribute, and a trailing "&" records that the start tag held a
        // reference.
        read.channel_attributes.push_back(std::string(element.attribute("channel").value_or("-")) +
                                          (element.start_tag_has_reference ? "&" : ""));
    };
    callbacks.on_segment = [&](std::uint64_t offset, std::string_view bytes) {
        EXPECT_EQ(document.substr(offset, bytes.size()), bytes);
        read.segments += bytes;
        // The joined text loses the boundaries; the sizes allow them to be worked out again.
        read.segment_sizes.push_back(bytes.size());
    };
    read.problem =
        util::read_xml_top_level(descriptor, {.max_depth = max_depth, .on_element = {}}, callbacks);
    util::close_file(descriptor);
    return read;
}

TEST(XmlTopLevelReader, HandsOverTheRootTheElementsUnderItAndItsWholeContentInSegments) {
    TempDir dir;
    const std::string document =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [<!ENTITY e \"<programme channel='in.entity'/>\">]>\n"
        "<tv date=\"1\">\n  text &amp; <!-- c -->\n"
        "  <programme channel=\" a &amp; b \" start=\"1\"><title>One</title></programme>\n"
        "  &e;\n  <channel id=\"x\"/>\n  <![CDATA[<not an element/>]]>\n"
        "  <programme channel=\"c\"><desc><b>deep</b></desc></programme>\n</tv>\n<!-- after -->\n";
    // 13 is the length of the root's start tag, so the content begins right after its ">".
    const std::size_t content_start = document.find("<tv date=\"1\">") + 13;
    const std::size_t content_end = document.find("</tv>");
    // A size of 1 forces a cut at each chance, 40 gives cuts in between, and 1 MiB is larger than
    // the whole document. The elements and the joined content must be the same for each.
    for (std::size_t segment_bytes : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
        SCOPED_TRACE(segment_bytes);
        const Read read = read_document(dir, document, segment_bytes);
        EXPECT_EQ(read.problem, std::nullopt);
        EXPECT_EQ(read.start_tag, "<tv date=\"1\">");
        // Together the segments are the root's content, byte for byte; each but the first starts at
        // an element.
        EXPECT_EQ(read.segments, document.substr(content_start, content_end - content_start));
        // Adding up the sizes gives the offset where each segment starts. The first may start with
        // text, so only later ones are checked for "<".
        std::size_t at = content_start;
        for (std::size_t i = 0; i < read.segment_sizes.size(); ++i) {
            if (i > 0) {
                EXPECT_EQ(document[at], '<') << at;
            }
            at += read.segment_sizes[i];
        }
        // The element an entity brings in has no bytes of its own: it stays text.
        const std::size_t first = document.find("<programme channel=\" a");
        const std::size_t channel = document.find("<channel id");
        const std::size_t last = document.find("<programme channel=\"c\"");
        // The search for the first programme includes its double quote and leading space, so it
        // passes over the one inside the entity declaration. 12 is the length of "</programme>",
        // which includes the end tag in the expected bytes.
        EXPECT_EQ(read.elements, (std::vector<std::string>{
                                     "programme@" + std::to_string(first) + ":" +
                                         document.substr(first, document.find("</programme>") + 12 - first),
                                     "channel@" + std::to_string(channel) + ":<channel id=\"x\"/>",
                                     "programme@" + std::to_string(last) + ":" +
                                         document.substr(last, document.rfind("</programme>") + 12 - last)}));
        // The first value keeps its outer spaces, " a & b ", and the final "&" is the reference
        // mark. The channel element has an id but no channel attribute, hence "-".
        EXPECT_EQ(read.channel_attributes, (std::vector<std::string>{" a & b &", "-", "c"}));
    }
    // The four are the text before the first programme, that programme with the text and entity
    // reference after it, the channel with the CDATA section, and the last programme with the
    // final line end.
    EXPECT_EQ(read_document(dir, document, 1).segment_sizes.size(), 4u);  // before each element, and the end
}

TEST(XmlTopLevelReader, RefusesWhatTheStrictCheckRefusesAtTheSamePlace) {
    TempDir dir;
    const std::vector<std::string> documents = {
        "<tv><programme channel=\"a\" channel=\"b\"/></tv>",
        "<tv>\n<channel id=\"a\">\n</tv>\n",
        "<tv>&undeclared;</tv>",
        "<tv><a><b><c/></b></a></tv>",
        "<tv/><tv/>",
        "",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        const auto expected = util::check_xml(document, {.max_depth = 3, .on_element = {}});
        // Without this, two readers that both accepted the document would also compare equal.
        ASSERT_TRUE(expected.has_value());
        // The same bound of 3 as above: in the nested document, c sits at level 4.
        EXPECT_EQ(read_document(dir, document, 1, 3).problem, expected);
    }
    // An empty-element root has no content and yields no segment, whereas a start and end tag with
    // nothing between them yield one of length zero.
    EXPECT_EQ(read_document(dir, "<tv/>", 1).segment_sizes.size(), 0u);
    EXPECT_EQ(read_document(dir, "<tv></tv>", 1).segment_sizes, std::vector<std::size_t>{0});
}

TEST(XmlTopLevelReader, ReadsAttributeValuesAsTheConformingParserDoes) {
    TempDir dir;
    // raw value, as a conforming parser reads it
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},     {"a\tb", "a b"},          {"a\nb", "a b"},    {"a\r\nb", "a b"},
        {"a\rb", "a b"},        {"\t\t", "  "},           {"a&#9;b", "a\tb"}, {"x &amp; y", "x & y"},
        {"a\t&#10;b", "a \nb"}, {" spaced ", " spaced "},
    };
    for (const auto& [raw, value] : cases) {
        SCOPED_TRACE(raw);
        // The raw text is placed in the file unescaped, so the reader meets literal tabs and line
        // ends. For "a\t&#10;b" the tab becomes a space and the reference a line feed, giving "a
        // \nb".
        const Read read = read_document(dir, "<tv>\n<programme channel=\"" + raw + "\"/>\n</tv>\n", 1);
        ASSERT_EQ(read.problem, std::nullopt);
        ASSERT_EQ(read.channel_attributes.size(), 1u);
        // An ampersand in well-formed raw text can only begin a reference, so finding one is
        // enough to expect the mark.
        const std::string reference = raw.find('&') != std::string::npos ? "&" : "";
        EXPECT_EQ(read.channel_attributes.front(), value + reference);
    }
}

// Every callback of one reading, attributes included, as text.
std::vector<std::string> callbacks_of(const std::filesystem::path& path,
                                      decltype(&util::read_xml_top_level) read_top_level) {
    std::vector<std::string> seen;
    // segment_bytes keeps its default here, so both readers cut segments under the same setting.
    util::XmlTopLevelCallbacks callbacks;
    callbacks.on_root = [&](std::string_view tag, XmlEncoding) {
        seen.push_back("root " + std::string(tag));
    };
    callbacks.on_element = [&](const util::XmlTopElement& element) {
        // The start tag's length is recorded next to the offset, so a reader that found the right
        // element but the wrong end of its start tag would differ.
        std::string line = std::string(element.name) + "@" + std::to_string(element.offset) + "+" +
                           std::to_string(element.start_tag_bytes) +
                           (element.start_tag_has_reference ? "&" : "");
        for (const util::XmlAttribute& attribute : element.attributes)
            line += " " + std::string(attribute.name) + "=[" + std::string(attribute.value) + "]";
        seen.push_back(line + " " + std::to_string(element.bytes.size()) + ":" + std::string(element.bytes));
    };
    callbacks.on_segment = [&](std::uint64_t offset, std::string_view bytes) {
        seen.push_back("segment@" + std::to_string(offset) + ":" + std::string(bytes));
    };
    const int descriptor = util::open_for_reading(path);
    EXPECT_GE(descriptor, 0);
    const auto problem = read_top_level(descriptor, {.max_depth = 64, .on_element = {}}, callbacks);
    util::close_file(descriptor);
    EXPECT_EQ(problem, std::nullopt);
    return seen;
}

// Megabytes of elements that pieces of the file cut anywhere, some longer than a piece, with
// values to decode: what the readers hand over must not depend on where the bytes stood when read.
TEST(XmlTopLevelReader, HandsOverTheSameAsTheConformingParserAcrossManyPieces) {
    TempDir dir;
    std::string document = "<?xml version=\"1.0\"?>\n<tv source=\"many pieces\">\n";
    for (int i = 0; i < 4000; ++i) {
        const std::string n = std::to_string(i);
        // Each start tag mixes a literal tab, a reference and a \r\n, so its values cannot be
        // handed over as raw bytes and must be decoded.
        document += "  <programme channel=\"ch" + std::to_string(i % 7) + "\t" + n + "\" start=\"" + n +
                    "\" note=\"a &amp; " + n + "\r\nb\">";
        // Every thousandth title is 1.5 MiB long. The others run through lengths from 0 to 3999:
        // 37 shares no factor with 4000, so no length comes up twice, and element starts fall at
        // widely varying offsets.
        const std::size_t text =
            i % 1000 == 999 ? (std::size_t{3} << 19) : static_cast<std::size_t>(i * 37 % 4000);
        document += "<title>" + std::string(text, static_cast<char>('a' + i % 26)) + "</title></programme>\n";
        if (i % 500 == 0) document += "  <channel id=\"c" + n + "\"/>\n";
    }
    document += "</tv>\n";
    ASSERT_GT(document.size(), std::size_t{12} << 20);
    const auto path = dir / "pieces.xml";
    write_file(path, document);

    const std::vector<std::string> fast = callbacks_of(path, &util::read_xml_top_level);
    EXPECT_EQ(fast, callbacks_of(path, &util::read_xml_top_level_conforming));
    // Two empty lists would be equal as well, so this makes sure that the elements really arrived.
    ASSERT_GT(fast.size(), 4000u);
    // Element 10 has the channel number 10 % 7 = 3. Its tab and its \r\n each decode to one space
    // and "&amp;" to "&", as the expected text below shows; the first ">" after its start ends the
    // tag, since no value contains one.
    const std::size_t element_at = document.find("<programme channel=\"ch3\t10\"");
    const std::string expected_start = "programme@" + std::to_string(element_at) + "+" +
                                       std::to_string(document.find('>', element_at) + 1 - element_at) +
                                       "& channel=[ch3 10] start=[10] note=[a & 10 b]";
    EXPECT_TRUE(std::any_of(fast.begin(), fast.end(),
                            [&](const std::string& line) { return line.starts_with(expected_start); }));
}

TEST(XmlTopLevelReader, FindsTheEncodingAsATreeParserDoes) {
    // US-ASCII maps to UTF-8 because its bytes mean the same there. Without a byte-order mark, the
    // position of the zero bytes around "<" tells width and byte order. These heads are cut short
    // and give their lengths explicitly, so that the zeros are kept.
    const std::vector<std::pair<std::string, XmlEncoding>> cases = {
        {"<?xml version=\"1.0\"?><tv/>", XmlEncoding::kUtf8},
        {"\xEF\xBB\xBF<tv/>", XmlEncoding::kUtf8},
        {"<?xml version='1.0' encoding = 'iso-8859-1'?><tv/>", XmlEncoding::kLatin1},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><tv/>", XmlEncoding::kUtf8},
        {std::string("\xFF\xFE<\0t\0", 6), XmlEncoding::kUtf16Le},
        {std::string("\xFE\xFF\0<", 4), XmlEncoding::kUtf16Be},
        {std::string("<\0?\0x\0", 6), XmlEncoding::kUtf16Le},
        {std::string("\0\0\0<", 4), XmlEncoding::kUtf32Be},
    };
    for (const auto& [head, encoding] : cases) {
        EXPECT_EQ(util::detect_xml_encoding(head), encoding) << head;
    }
}

}  // namespace
}  // namespace halvorn::testing
