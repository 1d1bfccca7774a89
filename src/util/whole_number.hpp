#pragma once
// Whole decimal numbers in text, read the way the stored files were always read: surrounding white
// space and one leading sign allowed, digits of any script, single underscores between digits
// ("1_000"), any length.

#include <optional>
#include <string>
#include <string_view>

namespace halvorn::util {

struct WholeNumber {
    bool negative = false;  // never set for zero
    std::string magnitude;  // ASCII digits without leading zeros, "0" for zero

    bool operator==(const WholeNumber&) const = default;
};

std::optional<WholeNumber> parse_whole_number(std::string_view text);
// Decimal text of the number, "-" first for a negative one.
std::string to_decimal_text(const WholeNumber& number);
// Exact n + 1.
WholeNumber increment(const WholeNumber& number);
// -1, 0 or 1 by numeric value.
int compare(const WholeNumber& a, const WholeNumber& b);

}  // namespace halvorn::util
