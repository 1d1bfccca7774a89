/*
 * Checks a parser of whole numbers of unlimited length, along with increment and comparison on the
 * parsed form. Results are compared as canonical decimal text, without plus sign, leading zeros,
 * underscores or negative zero, so a test never needs a built-in integer wide enough to hold them.
 */
#include "util/whole_number.hpp"

#include <gtest/gtest.h>

namespace halvorn::util {
namespace {

TEST(ParseWholeNumberTest, ReadsTheWholeNumbersOfAnyScriptAndLength) {
    // The mathematical digits hold several runs of ten in a row: U+1D7E1 is 19 places after the
    // first bold zero, and 19 mod 10 gives 9.
    const std::pair<const char*, const char*> cases[] = {
        {"5", "5"},
        {" \t-12 ", "-12"},
        {"+7", "7"},
        {"007", "7"},
        {"-0", "0"},
        {"000", "0"},
        {"1_000", "1000"},
        {"1_0_0", "100"},
        {"\u00a042\u2003", "42"},  // no-break space, em space
        {"\u00857\r\n", "7"},      // next line
        {"\u0663", "3"},           // Arabic-Indic three
        {"\uff11\uff12", "12"},    // full-width digits
        {"\U0001D7E1", "9"},       // double-struck nine, after the bold digits
        {"\u0967\u0966", "10"},    // Devanagari
        {"123456789012345678901234567890", "123456789012345678901234567890"},
    };
    for (const auto& [text, expected] : cases) {
        auto number = parse_whole_number(text);
        ASSERT_TRUE(number.has_value()) << text;
        EXPECT_EQ(to_decimal_text(*number), expected) << text;
    }
}

TEST(ParseWholeNumberTest, RejectsEverythingElse) {
    // Two literals are split after a hex escape because the escape would otherwise take in the
    // digit that follows.
    for (const char* text : {"",
                             " ",
                             "+",
                             "-",
                             "1.0",
                             "1e3",
                             "0x10",
                             "- 1",
                             "+-1",
                             "1 2",
                             "_1",
                             "1_",
                             "1__0",
                             "A1",
                             "\x1c"
                             "1",
                             "1\x1f",
                             "\u200b1",
                             "\u00b2" /* superscript two */,
                             "\u2163" /* Roman numeral four */,
                             "\xff"
                             "1"}) {
        EXPECT_EQ(parse_whole_number(text), std::nullopt) << text;
    }
}

TEST(WholeNumberArithmeticTest, IncrementIsExact) {
    // Covers a carry through several digits (199), a borrow that shortens the number (-100), the
    // loss of the sign (-1) and a value beyond 64 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "1"},   {"9", "10"},   {"199", "200"},  {"-1", "0"},
        {"-3", "-2"}, {"-10", "-9"}, {"-100", "-99"}, {"99999999999999999999", "100000000000000000000"},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(to_decimal_text(increment(parse_whole_number(before).value())), after) << before;
    }
}

TEST(WholeNumberArithmeticTest, CompareOrdersByValue) {
    const char* ascending[] = {
        "-100", "-99", "-2", "0", "3", "10", "99999999999999999999", "100000000000000000000"};
    // Neighbours are compared both ways. Plain text order would put "10" before "3" and "-2"
    // before "-99".
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const WholeNumber a = parse_whole_number(ascending[i]).value();
        const WholeNumber b = parse_whole_number(ascending[i + 1]).value();
        EXPECT_EQ(compare(a, b), -1) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare(b, a), 1) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_EQ(compare(a, a), 0) << ascending[i];
    }
    EXPECT_EQ(compare(parse_whole_number("-0").value(), parse_whole_number("+0").value()), 0);
}

}  // namespace
}  // namespace halvorn::util
