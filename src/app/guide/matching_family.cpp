// Marks that tell apart the members of one channel family: time shifts ("Film4 +1"), channel numbers
// ("SABC 3"), digital subchannels ("WNBC-DT2") and plus variants ("MBC+ Drama"). Names of two such
// members look alike to the pair score, so the decision never suggests a channel whose marks differ
// from the row's.

#include "app/guide/matching_internal.hpp"

#include <set>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t'; }

bool at(std::string_view text, std::size_t k, bool (*test)(char)) { return k < text.size() && test(text[k]); }

bool is_plus_word(std::string_view text, std::size_t k) {
    if (k + 4 > text.size()) return false;
    static constexpr std::string_view kPlus = "plus";
    for (std::size_t i = 0; i < 4; ++i) {
        if ((text[k + i] | 0x20) != kPlus[i]) return false;
    }
    return true;
}

// Whether the text before `k` ends in a word of digits only: "1+1" and "2+2" are names of their own,
// and "18+" an age mark, while "ITV2+1" is ITV2 an hour later.
bool after_number(std::string_view text, std::size_t k) {
    std::size_t start = k;
    while (start > 0 && is_digit(text[start - 1])) --start;
    return start < k && (start == 0 || !is_alnum(text[start - 1]));
}

// One or two digits that end there; `strict` also refuses a letter after them (names), otherwise
// only a lower-case one (ids, where the next part starts with a capital) and K (4K, 8K).
std::size_t shift_digits(std::string_view text, std::size_t from, bool strict) {
    std::size_t end = from;
    while (at(text, end, is_digit)) ++end;
    const std::size_t count = end - from;
    if (count == 0 || count > 2) return 0;
    if (end < text.size()) {
        const char next = text[end];
        if (strict ? is_alnum(next) : (is_lower(next) || next == 'K')) return 0;
    }
    return count;
}

// "+1", "TLC+1", "(+2)", "Sky Cinema + 24"; "plus 1", `Plus1`, "film4plus1". Never "1+1", "1Plus1",
// "CANAL+ 1", "Kino 18+", "Samachar Plus 24x7", "CANAL+ 4K" or "surplus1".
std::vector<ShiftSpan> shift_spans(std::string_view text) {
    std::vector<ShiftSpan> spans;
    std::size_t k = 0;
    while (k < text.size()) {
        const bool after_digit = after_number(text, k);
        std::size_t digits_at = 0;
        bool strict = true;
        if (text[k] == '+' && !after_digit) {
            digits_at = k + 1;
            // A free-standing "+" may stand apart from its hours.
            if ((k == 0 || is_space(text[k - 1])) && at(text, digits_at, is_space)) {
                while (at(text, digits_at, is_space)) ++digits_at;
            }
        } else if (is_plus_word(text, k) && !after_digit &&
                   !(k > 0 && is_lower(text[k - 1]) && text[k] == 'p')) {
            digits_at = k + 4;
            strict = false;  // `Plus1HD` in an id
            if (digits_at < text.size() &&
                (is_space(text[digits_at]) || text[digits_at] == '-' || text[digits_at] == '_')) {
                ++digits_at;
                strict = true;
            }
        }
        if (digits_at != 0) {
            if (const std::size_t count = shift_digits(text, digits_at, strict); count != 0) {
                const int hours = std::stoi(std::string(text.substr(digits_at, count)));
                if (hours > 0) {
                    spans.push_back({k, digits_at + count, hours});
                    k = digits_at + count;
                    continue;
                }
            }
        }
        ++k;
    }
    return spans;
}

// normalize_name of the text with its time shifts taken out, so that their digits count as nothing else.
std::string unshifted_name(std::string_view text, const std::vector<ShiftSpan>& spans) {
    if (spans.empty()) return normalize_name(text);
    std::string rest(text);
    for (const ShiftSpan& span : spans) {
        for (std::size_t k = span.begin; k < span.end; ++k) rest[k] = ' ';
    }
    return normalize_name(rest);
}

std::string unshifted_name(std::string_view text) { return unshifted_name(text, shift_spans(text)); }

std::string without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Where the digits at the end of a word start: `word.size()` when there are none.
std::size_t trailing_digits(std::string_view word) {
    std::size_t start = word.size();
    while (start > 0 && is_digit(word[start - 1])) --start;
    return start;
}

}  // namespace

std::set<int> time_shifts(std::string_view text) {
    std::set<int> hours;
    for (const ShiftSpan& span : shift_spans(text)) hours.insert(span.hours);
    return hours;
}

std::set<std::string> channel_numbers(std::string_view text) {
    std::set<std::string> numbers;
    for_each_word(unshifted_name(text), [&](std::string_view word) {
        if (trailing_digits(word) == 0) numbers.insert(without_leading_zeros(word));
    });
    return numbers;
}

namespace {

std::string stem_of(std::string_view unshifted) {
    std::string stem;
    for_each_word(unshifted, [&](std::string_view word) {
        const std::size_t digits = trailing_digits(word);
        if (digits == 0) return;
        if (!is_digit(word[0])) word = word.substr(0, digits);  // "Masr2" is of the family "Masr"
        if (!is_meaningful(word)) return;
        if (!stem.empty()) stem += ' ';
        stem += word;
    });
    return stem;
}

}  // namespace

std::string family_stem(std::string_view text) { return stem_of(unshifted_name(text)); }

namespace matching_detail {

std::string FamilyMarks::add_name(std::string_view label) {
    const std::vector<ShiftSpan> spans = shift_spans(label);
    add_marks(label, spans);
    const std::string unshifted = unshifted_name(label, spans);
    for_each_word(unshifted, [&](std::string_view word) {
        const std::size_t digits = trailing_digits(word);
        if (digits == word.size() || (digits > 0 && is_digit(word[0]))) return;  // "9XM", "24x7": names
        numbered = true;
        if (digits == 0) {
            numbers.insert(without_leading_zeros(word));
        } else if (word.substr(0, digits) == "dt") {  // "KMIZ-DT4", the fourth subchannel of KMIZ
            subchannels.insert(without_leading_zeros(word.substr(digits)));
        }
    });
    return stem_of(unshifted);
}

void FamilyMarks::add_id(std::string_view label) { add_marks(label, shift_spans(label)); }

void FamilyMarks::add_marks(std::string_view label, const std::vector<ShiftSpan>& spans) {
    bool may_spell_plus = false;
    for (std::size_t k = 0; k < label.size(); ++k) {
        may_spell_plus = may_spell_plus || label[k] == 'p' || label[k] == 'P';
        if (label[k] != '+' || after_number(label, k)) continue;
        const bool in_shift = std::any_of(spans.begin(), spans.end(), [&](const ShiftSpan& span) {
            return k >= span.begin && k < span.end;
        });
        if (!in_shift) plus_sign = true;
    }
    for (const ShiftSpan& span : spans) shifts.insert(span.hours);
    if (may_spell_plus && normalize_id(label).find("plus") != std::string::npos) plus_word = true;
}

FamilyConflict family_conflict(const FamilyMarks& row, const FamilyMarks& channel) {
    if (row.shifts != channel.shifts) return FamilyConflict::time_shift;
    auto differ = [](const std::set<std::string>& a, const std::set<std::string>& b) {
        return !a.empty() && !b.empty() && a != b;
    };
    if (differ(row.numbers, channel.numbers) || differ(row.subchannels, channel.subchannels))
        return FamilyConflict::number;
    // "Polsat" against "Polsat 1" when the guide also has "Polsat": a number on one side only says
    // something where the family has several members.
    if (channel.has_siblings && row.numbered != channel.numbered) return FamilyConflict::number;
    // "MBC+ Drama" against "MBC Drama"; "Canal Plus" and "CANAL+" are one channel.
    auto plus_only = [](const FamilyMarks& a, const FamilyMarks& b) {
        return a.plus_sign && !b.plus_sign && !b.plus_word;
    };
    if (plus_only(row, channel) || plus_only(channel, row)) return FamilyConflict::plus;
    return FamilyConflict::none;
}

}  // namespace matching_detail

}  // namespace halvorn::app
