#include "util/whole_number.hpp"

#include <utf8proc.h>

#include <vector>

#include "util/text.hpp"

namespace halvorn::util {
namespace {

bool is_decimal_digit(char32_t code_point) {
    if (code_point < 0x80) return code_point >= '0' && code_point <= '9';
    return utf8proc_category(static_cast<utf8proc_int32_t>(code_point)) == UTF8PROC_CATEGORY_ND;
}

// Unicode encodes every set of decimal digits as a contiguous run from zero to nine, and adjacent
// sets (the mathematical digits) follow each other whole, so the position in the run gives the value.
char digit_value(char32_t code_point) {
    if (code_point < 0x80) return static_cast<char>(code_point);
    char32_t first = code_point;
    while (first > 0 && is_decimal_digit(first - 1)) --first;
    return static_cast<char>('0' + (code_point - first) % 10);
}

// White space around a number: Unicode white space except the ASCII file, group, record and unit
// separators, which a number's text has never allowed.
bool is_number_space(char32_t code_point) {
    return util::is_unicode_space(code_point) && !(code_point >= 0x1c && code_point <= 0x1f);
}

// |a| <=> |b| for magnitudes without leading zeros.
int compare_magnitudes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::optional<WholeNumber> parse_whole_number(std::string_view text) {
    const std::vector<char32_t> code_points = util::decode_utf8(text);
    auto begin = code_points.begin();
    auto end = code_points.end();
    while (begin != end && is_number_space(*begin)) ++begin;
    while (begin != end && is_number_space(*(end - 1))) --end;

    WholeNumber number;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        number.negative = *begin == '-';
        ++begin;
    }
    std::string digits;
    bool after_digit = false;
    for (auto it = begin; it != end; ++it) {
        if (*it == '_') {
            if (!after_digit) return std::nullopt;  // leading or doubled underscore
            after_digit = false;
        } else if (is_decimal_digit(*it)) {
            const char digit = digit_value(*it);
            if (!(digits.empty() && digit == '0')) digits.push_back(digit);
            after_digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!after_digit) return std::nullopt;  // no digit at all, or a trailing underscore
    if (digits.empty()) {
        number.negative = false;
        digits = "0";
    }
    number.magnitude = std::move(digits);
    return number;
}

std::string to_decimal_text(const WholeNumber& number) {
    return number.negative ? "-" + number.magnitude : number.magnitude;
}

WholeNumber increment(const WholeNumber& number) {
    WholeNumber result = number;
    std::string& digits = result.magnitude;
    if (!number.negative) {
        std::size_t position = digits.size();
        while (position > 0 && digits[position - 1] == '9') digits[--position] = '0';
        if (position == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[position - 1];
        }
        return result;
    }
    // -m + 1 = -(m - 1); m is at least 1 here.
    std::size_t position = digits.size();
    while (digits[position - 1] == '0') digits[--position] = '9';
    --digits[position - 1];
    std::size_t leading_zeros = digits.find_first_not_of('0');
    if (leading_zeros == std::string::npos) {
        result.negative = false;
        digits = "0";
    } else {
        digits.erase(0, leading_zeros);
    }
    return result;
}

int compare(const WholeNumber& a, const WholeNumber& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int order = compare_magnitudes(a.magnitude, b.magnitude);
    return a.negative ? -order : order;
}

}  // namespace halvorn::util
