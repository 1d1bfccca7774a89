/*
 * Fixes the byte-level behaviour of the text helpers: trimming, character classes, UTF-8 checking
 * and conversion, ASCII case handling, and HTML and URL escaping. Most checks are tables of input
 * and expected output, with non-ASCII text written as hex bytes so that the exact encoding is
 * visible. Two rules run through them: invalid UTF-8 is an ordinary input with a defined result,
 * and case folding stops at ASCII. The UTF-8 tests tie decoding, length, sanitizing and encoding
 * together, so a change to how one of them treats bad bytes must be matched in the others.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace halvorn::util {
namespace {

// One input serves both functions: trimmed has both ends stripped, while right_trimmed must still
// carry any leading space.
struct TrimCase {
    const char* name;
    std::string input;
    std::string trimmed;
    std::string right_trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StripsUnicodeSpaceButNeverInvalidBytes) {
    EXPECT_EQ(trim(GetParam().input), GetParam().trimmed);
    EXPECT_EQ(trim_right(GetParam().input), GetParam().right_trimmed);
}

// The invalid rows matter most for the scan from the right, which has to tell a whole space
// character from loose bytes. In "x\x80\xe3\x80\x80" the last three bytes are U+3000 and go, but
// the 0x80 before them belongs to no character and stops the trim. The overlong \xc0\xa0 would
// decode to a plain space in a lax decoder, so it must stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(
        TrimCase{"Empty", "", "", ""},
        TrimCase{"AsciiSpace", " \t\n\v\f\r a b \r\n", "a b", " \t\n\v\f\r a b"},
        TrimCase{"OnlySpace", " \xc2\xa0\xe3\x80\x80 ", "", ""},
        TrimCase{"NoBreakAndIdeographicSpace", "\xc2\xa0x\xe3\x80\x80", "x", "\xc2\xa0x"},
        TrimCase{"EnQuadToHairSpace", "\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x8a", "x",
                 "\xe2\x80\x80\xe2\x80\x8ax"},
        TrimCase{"LineAndParagraphSeparators", "\xe2\x80\xa8x\xe2\x80\xa9", "x", "\xe2\x80\xa8x"},
        TrimCase{"InformationSeparatorsAndNextLine", "\x1c\x1d x\x1e\x1f\xc2\x85", "x", "\x1c\x1d x"},
        TrimCase{"ZeroWidthSpaceIsNotSpace", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
                 "\xe2\x80\x8bx\xe2\x80\x8b"},
        TrimCase{"MongolianVowelSeparatorIsNotSpace", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
        TrimCase{"Latin1NoBreakByteIsInvalidAndKept", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
        TrimCase{"TruncatedSequenceIsKept", " x\xe3\x80 ", "x\xe3\x80", " x\xe3\x80"},
        TrimCase{"StrayContinuationBeforeSpace", "x\x80\xe3\x80\x80", "x\x80", "x\x80"},
        TrimCase{"OverlongSpaceIsKept", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct CodePointCase {
    char32_t code_point;
    bool expected;
};

class WordCodePoint : public ::testing::TestWithParam<CodePointCase> {};

TEST_P(WordCodePoint, LettersDigitsAndUnderscoreOfAnyScript) {
    // The cast to an integer lets std::hex print the code point as a number in the failure
    // message.
    EXPECT_EQ(is_word_code_point(GetParam().code_point), GetParam().expected)
        << "U+" << std::hex << static_cast<std::uint32_t>(GetParam().code_point);
}

// Letters and all kinds of number count, including the Roman numeral and the one-half sign, but
// combining marks do not, even those that belong to a word in their script. The last rows are a
// surrogate and a value past U+10FFFF, which must give false rather than fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordCodePoint,
    ::testing::Values(CodePointCase{U'a', true}, CodePointCase{U'Z', true}, CodePointCase{U'0', true},
                      CodePointCase{U'9', true}, CodePointCase{U'_', true}, CodePointCase{U'-', false},
                      CodePointCase{U'.', false}, CodePointCase{U' ', false}, CodePointCase{U'"', false},
                      CodePointCase{U'=', false}, CodePointCase{U'@', false},
                      CodePointCase{0x00E9, true},    // é
                      CodePointCase{0x00DF, true},    // ß
                      CodePointCase{0x0416, true},    // Ж
                      CodePointCase{0x044F, true},    // я
                      CodePointCase{0x4E2D, true},    // 中
                      CodePointCase{0x3042, true},    // あ
                      CodePointCase{0x0628, true},    // Arabic letter beh
                      CodePointCase{0x05D0, true},    // Hebrew alef
                      CodePointCase{0x0663, true},    // Arabic-Indic digit three
                      CodePointCase{0x0967, true},    // Devanagari digit one
                      CodePointCase{0x216B, true},    // Roman numeral twelve (letter number)
                      CodePointCase{0x00B2, true},    // superscript two (other number)
                      CodePointCase{0x00BD, true},    // one half
                      CodePointCase{0x02B0, true},    // modifier letter small h
                      CodePointCase{0x0301, false},   // combining acute accent
                      CodePointCase{0x093E, false},   // Devanagari vowel sign aa (spacing mark)
                      CodePointCase{0x2014, false},   // em dash
                      CodePointCase{0x00AB, false},   // left guillemet
                      CodePointCase{0x00A0, false},   // no-break space
                      CodePointCase{0x20AC, false},   // euro sign
                      CodePointCase{0x1F600, false},  // emoji
                      CodePointCase{0xFFFD, false}, CodePointCase{0xD800, false},
                      CodePointCase{0x110000, false}));

TEST(UnicodeSpace, MatchesTheWhiteSpaceSet) {
    // 0x1C to 0x1F count as space here, although the Unicode White_Space property leaves them out.
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                               0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                               0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Many of these sit right beside a space range, such as 0x08, 0x0E, 0x1FFF and 0x200B, to
    // catch bounds that are off by one. 0x110020 has 0x0020 as its low 16 bits, so a lookup that
    // dropped the high bits would take it for a space.
    const char32_t others[] = {0x00,   0x08,   0x0E,   0x1B,   0x21,   0x7F,   0x84,   0x86,   0x180E,
                               0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001, 0x110020};
    for (const char32_t c : spaces)
        EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (const char32_t c : others)
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Utf8, ValidityFollowsTheWellFormedRanges) {
    // \xed\x9f\xbf and \xee\x80\x80 are U+D7FF and U+E000, the neighbours of the surrogate block,
    // and \xf4\x8f\xbf\xbf is U+10FFFF, the last code point. The explicit length keeps the NUL and
    // the b after it in the string.
    const std::string valid[] = {"",
                                 "abc",
                                 "\xc3\xa9",
                                 "\xe4\xb8\xad",
                                 "\xf0\x9f\x98\x80",
                                 "\xed\x9f\xbf",
                                 "\xee\x80\x80",
                                 "\xf4\x8f\xbf\xbf",
                                 std::string("a\0b", 3)};
    // The last row shows that a valid start does not excuse a sequence cut off at the end of the
    // text.
    const std::string invalid[] = {"\x80",
                                   "\xbf",
                                   "\xc0\xaf",          // overlong '/'
                                   "\xc1\xbf",          // overlong
                                   "\xe0\x80\xaf",      // overlong
                                   "\xf0\x80\x80\xaf",  // overlong
                                   "\xed\xa0\x80",      // surrogate U+D800
                                   "\xed\xbf\xbf",      // surrogate U+DFFF
                                   "\xf4\x90\x80\x80",  // above U+10FFFF
                                   "\xf5\x80\x80\x80",
                                   "\xff",
                                   "\xc3",          // truncated
                                   "\xe4\xb8",      // truncated
                                   "\xe4\xb8\x41",  // continuation missing
                                   "ok\xf0\x9f\x98"};
    for (const auto& text : valid) EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
    for (const auto& text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
}

TEST(Utf8, InvalidBytesBecomeOneReplacementEach) {
    struct Case {
        std::string text;
        std::vector<char32_t> code_points;
        std::string sanitized;
    };
    // Each bad byte yields its own U+FFFD, not one per broken sequence: \xe4\xb8 followed by a
    // gives two replacements and then the a, which is not swallowed. The encoded surrogate gives
    // three. Literals such as "a\xff" "b" are split because a hex escape takes every hex digit
    // that follows, so an adjoining b would become part of it.
    const Case cases[] = {
        {"a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
         {U'a', 0xE9, 0x4E2D, 0x1F600},
         "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         {U'a', 0xFFFD, U'b'},
         "a\xef\xbf\xbd"
         "b"},
        {"\xe4\xb8"
         "a",
         {0xFFFD, 0xFFFD, U'a'},
         "\xef\xbf\xbd\xef\xbf\xbd"
         "a"},
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc3\xa9\x80", {0xE9, 0xFFFD}, "\xc3\xa9\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(decode_utf8(c.text), c.code_points);
        // Length counts code points after replacement, so a bad byte adds one.
        EXPECT_EQ(utf8_length(c.text), c.code_points.size());
        EXPECT_EQ(sanitize_utf8(c.text), c.sanitized);
        EXPECT_TRUE(is_valid_utf8(c.sanitized));
    }
}

TEST(Utf8, EncodeRoundTripsAndReplacesNonCharacters) {
    const std::string text = "Ab \xc3\xa9\xd0\x96\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf";
    EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
    // The values from here to 0x10000 sit on both sides of each change in encoded length. For
    // example, 0x7FF is the last two-byte value: its upper five bits give 0xDF and its lower six
    // give 0xBF.
    EXPECT_EQ(encode_utf8(U'\x7f'), "\x7f");
    EXPECT_EQ(encode_utf8(0x80), "\xc2\x80");
    EXPECT_EQ(encode_utf8(0x7FF), "\xdf\xbf");
    EXPECT_EQ(encode_utf8(0x800), "\xe0\xa0\x80");
    EXPECT_EQ(encode_utf8(0xFFFF), "\xef\xbf\xbf");
    EXPECT_EQ(encode_utf8(0x10000), "\xf0\x90\x80\x80");
    // Surrogates and values past U+10FFFF have no UTF-8 form and become U+FFFD. U+FFFF above is
    // encoded as it stands, although Unicode calls it a noncharacter.
    EXPECT_EQ(encode_utf8(0xD800), "\xef\xbf\xbd");
    EXPECT_EQ(encode_utf8(0x110000), "\xef\xbf\xbd");
}

TEST(Utf8, StripsOneByteOrderMark) {
    EXPECT_EQ(strip_utf8_bom("\xef\xbb\xbf#EXTM3U"), "#EXTM3U");
    // A second mark is content and stays, so stripping must not loop.
    EXPECT_EQ(strip_utf8_bom("\xef\xbb\xbf\xef\xbb\xbfx"), "\xef\xbb\xbfx");
    EXPECT_EQ(strip_utf8_bom("\xef\xbbx"), "\xef\xbbx");
    EXPECT_EQ(strip_utf8_bom("#EXTM3U"), "#EXTM3U");
    EXPECT_EQ(strip_utf8_bom(""), "");
}

TEST(Ascii, CaseHelpersTouchOnlyAsciiLetters) {
    // The characters @, [ and ` border the two ASCII letter ranges, so a bound that is off by one
    // would change them. The bytes of the accented letters must pass through untouched.
    EXPECT_EQ(to_lower_ascii("Content-TYPE \xc3\x84\xc3\xa9 Z@[`"), "content-type \xc3\x84\xc3\xa9 z@[`");
    EXPECT_TRUE(iequals_ascii("Content-Type", "cONTENT-tYPE"));
    EXPECT_FALSE(iequals_ascii("Content-Type", "Content-Typ"));
    // The second bytes, 0x89 and 0xA9, differ only by 0x20, the same bit that separates ASCII
    // cases, so folding by that bit alone would wrongly match them.
    EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
    EXPECT_FALSE(iequals_ascii("@", "`"));                // one bit apart, not letters
    EXPECT_TRUE(iequals_ascii("", ""));
    EXPECT_TRUE(istarts_with_ascii("HTTP://host", "http://"));
    EXPECT_TRUE(istarts_with_ascii("abc", ""));
    EXPECT_FALSE(istarts_with_ascii("htt", "http"));
    // The prefix fits within the text and differs first at index 4, s against a colon.
    EXPECT_FALSE(istarts_with_ascii("https://", "http:/x"));
}

TEST(Ascii, FindLastIgnoringCase) {
    struct Case {
        std::string_view haystack;
        std::string_view needle;
        std::size_t expected;
    };
    constexpr auto npos = std::string_view::npos;
    // Offsets count from the start of the haystack. In the first row </Body> is at 13 and </BODY>
    // at 20, so the later one wins. Matches may overlap, which gives 1 for aa in aaa. An empty
    // needle matches at the very end, so the result is the haystack's length, while a needle
    // longer than the haystack gives npos.
    const Case cases[] = {
        {"<html><BODY>x</Body></BODY></html>", "</body>", 20},
        {"abcABC", "bc", 4},
        {"aaa", "aa", 1},
        {"Needle at start", "NEEDLE", 0},
        {"abc", "abc", 0},
        {"abc", "abcd", npos},
        {"abc", "x", npos},
        {"", "x", npos},
        {"abc", "", 3},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ifind_last_ascii(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
    }
}

TEST(HtmlEscape, EscapesMarkupAndBothQuotes) {
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;");
    // Existing entities are not recognized, so escaping twice changes the text again; callers
    // should escape once.
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("plain \xc3\xa9 text"), "plain \xc3\xa9 text");
    EXPECT_EQ(html_escape(""), "");
}

TEST(UrlEncodeComponent, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string_view text;
        std::string_view encoded;
    };
    // Encoding works byte by byte with uppercase hex digits, so é becomes two escapes and the
    // invalid byte 0xFF is still encoded. A space becomes %20, not a plus sign, and the slash is
    // escaped too, which makes the result fit for a single component but not for a whole URL.
    const Case cases[] = {
        {"/channels?x=1&y=2#top", "%2Fchannels%3Fx%3D1%26y%3D2%23top"},
        {"a b+c%d", "a%20b%2Bc%25d"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"\xc3\xa9", "%C3%A9"},
        {"\xff", "%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_component(c.text), c.encoded) << c.text;
    // The explicit length is needed because a view made from the bare literal would end at the NUL
    // and be empty.
    EXPECT_EQ(url_encode_component(std::string_view("\0", 1)), "%00");
}

}  // namespace
}  // namespace halvorn::util
