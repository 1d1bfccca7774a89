// Text functions of the matcher: normalisation, tokens, brands and Unicode lower case.

#include "app/guide/matching_internal.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

// ---------------------------------------------------------------------------------------------
// Text

constexpr char32_t kCapitalDottedI = 0x0130;
constexpr char32_t kCapitalSigma = 0x03A3;

// Maps one code point to exactly one. The two cases this cannot express, U+0130 and the word-final
// sigma, have to be handled by the caller beforehand.
char32_t simple_lower(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// Calls `emit(c)` for every character of the lower-cased text that is an ASCII letter or digit and
// `emit(0)` for every other one. Lower-casing follows the Unicode default full mapping, where only
// U+0130 becomes two characters (i and a combining dot, which separates like any other mark).
template <typename Emit>
void for_each_lowered(std::string_view text, Emit&& emit) {
    if (is_ascii(text)) {
        for (char byte : text) {
            const char32_t c = simple_lower(static_cast<unsigned char>(byte));
            emit(is_lower_alnum(c) ? static_cast<char>(c) : '\0');
        }
        return;
    }
    for (char32_t c : util::decode_utf8(text)) {
        if (c == kCapitalDottedI) {
            emit('i');
            emit('\0');
            continue;
        }
        const char32_t lowered = simple_lower(c);
        // The test comes after lower-casing, so the Kelvin sign U+212A yields 'k', while an
        // accented letter yields a separator: "Café 2" ends up as "caf 2" in normalize_name.
        emit(is_lower_alnum(lowered) ? static_cast<char>(lowered) : '\0');
    }
}

// Code points the default lower-casing ignores when it looks for the letters around a capital sigma.
bool is_case_ignorable(char32_t c) {
    // These are punctuation by general category, which the category test below does not cover, so
    // they have to be listed one by one.
    switch (c) {
        case 0x0027:
        case 0x002E:
        case 0x003A:
        case 0x00B7:
        case 0x0387:
        case 0x055F:
        case 0x05F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            break;
    }
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return false;
    }
}

bool is_cased(char32_t c) {
    if (c > 0x10FFFF) return false;
    const auto code = static_cast<utf8proc_int32_t>(c);
    switch (utf8proc_category(code)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            // Some characters have case without being letters by category, such as the circled
            // letters; a differing lower or upper form reveals them.
            return utf8proc_tolower(code) != code || utf8proc_toupper(code) != code;
    }
}

// A capital sigma ends a word when a cased letter precedes it and none follows it (skipping
// case-ignorable characters on both sides).
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(text[before - 1])) --before;
    // A sigma with no cased letter before it is not final, so a lone capital sigma becomes U+03C3.
    // In "ΟΔΟΣ" the sigma at index 3 follows a cased letter and ends the text, so it is final.
    if (before == 0 || !is_cased(text[before - 1])) return false;
    std::size_t after = at + 1;
    while (after < text.size() && is_case_ignorable(text[after])) ++after;
    return after == text.size() || !is_cased(text[after]);
}

}  // namespace

namespace matching_detail {

std::string to_upper_ascii_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside a to z
        // and pass through untouched.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

const BrandTable& brand_table() {
    // Built on the first call, with initialization that is thread-safe by the language, and then
    // shared by all callers.
    static const BrandTable table;
    return table;
}

// The brands of a text from its normalize_id form alone: a spelling's normalize_name form inside the
// text's normalize_name form is, with the spaces gone, its normalize_id form inside the text's.
std::uint32_t brand_mask(std::string_view compact) {
    const BrandTable& table = brand_table();
    std::uint32_t mask = 0;
    for (std::size_t p = 0; p < compact.size(); ++p) {
        // The mask keeps the index within 0 to 127. A byte folded onto another character's bucket
        // does no harm, because the whole spelling is compared below.
        for (std::size_t k : table.by_first_character[static_cast<unsigned char>(compact[p]) & 0x7F]) {
            const auto& spelling = table.spellings[k];
            // compare shortens its range at the end of the text, so a spelling longer than what is
            // left simply fails to match. Spellings of the same brand set the same bit, and brand
            // numbers must stay below 32.
            if (compact.compare(p, spelling.id_form.size(), spelling.id_form) == 0)
                mask |= 1U << spelling.brand;
        }
    }
    return mask;
}

std::uint32_t topic_mask(std::string_view normalized) {
    std::uint32_t mask = 0;
    for_each_word(normalized, [&](std::string_view word) {
        const int index = index_in(kSmartTopicTerms, word);
        // The bit is the term's position in kSmartTopicTerms, so reordering that list changes the
        // meaning of masks, and an index of 32 or more would not fit. Repeated words set the same
        // bit.
        if (index >= 0) mask |= 1U << index;
    });
    return mask;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

}  // namespace matching_detail

// ---------------------------------------------------------------------------------------------
// Public text functions

std::string normalize_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Separators are only remembered here and written before the next kept character. A run of
    // them therefore becomes one space, and none appears at either end: " News -- 24!" gives "news
    // 24".
    bool pending_space = false;
    for_each_lowered(text, [&](char c) {
        if (c == '\0') {
            pending_space = true;
            return;
        }
        if (pending_space && !out.empty()) out += ' ';
        pending_space = false;
        out += c;
    });
    return out;
}

std::string normalize_id(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_lowered(text, [&](char c) {
        // Separators vanish entirely, so "News -- 24!" gives "news24"; a text without ASCII
        // letters or digits gives an empty string.
        if (c != '\0') out += c;
    });
    return out;
}

std::set<std::string> meaningful_tokens(std::string_view text) {
    std::set<std::string> tokens;
    // The temporary normalized string lives until this call ends, so the words may be views into
    // it, but the set has to store its own copies.
    for_each_word(normalize_name(text), [&](std::string_view word) {
        if (is_meaningful(word)) tokens.emplace(word);
    });
    return tokens;
}

std::set<std::string> protected_tokens(std::string_view text) {
    std::set<std::string> tokens;
    for_each_upper_word(text, [&](std::string_view word) {
        // The length limits count bytes and include both ends. The generic-word check sees the
        // word before it is lower-cased for the set.
        if (word.size() >= 3 && word.size() <= 8 && !is_generic_protected(word)) {
            tokens.insert(to_lower_ascii_copy(word));
        }
    });
    return tokens;
}

std::set<std::string> canonical_brands(std::string_view text) {
    const std::string name_form = normalize_name(text);
    const std::string id_form = normalize_id(text);
    std::set<std::string> brands;
    for (const auto& [brand, variant] : kBrandAliases) {
        // Both searches accept a match anywhere, even inside a longer word. The second ignores
        // spacing: a variant "Alpha Beta" is not in the name form "alphabeta" but is in the id
        // form.
        if (name_form.find(normalize_name(variant)) != std::string::npos ||
            id_form.find(normalize_id(variant)) != std::string::npos) {
            brands.emplace(brand);
        }
    }
    return brands;
}

std::set<std::string> station_callsigns(std::string_view text) {
    std::set<std::string> calls;
    for_each_upper_word(text, [&](std::string_view word) {
        if (is_callsign(word)) calls.insert(to_lower_ascii_copy(word));
    });
    return calls;
}

std::set<std::string> topic_terms(std::string_view text) {
    std::set<std::string> terms;
    for_each_word(normalize_name(text), [&](std::string_view word) {
        // Uses the same lookup as topic_mask but returns the words themselves, sorted and without
        // duplicates.
        if (index_in(kSmartTopicTerms, word) >= 0) terms.emplace(word);
    });
    return terms;
}

std::string lower_case(std::string_view text) {
    if (is_ascii(text)) return util::to_lower_ascii(text);
    const std::vector<char32_t> code_points = util::decode_utf8(text);
    std::string out;
    // Only a starting capacity: each U+0130 grows from two bytes to three, and the string
    // reallocates if more room is needed.
    out.reserve(text.size() + 2);
    for (std::size_t k = 0; k < code_points.size(); ++k) {
        const char32_t c = code_points[k];
        if (c == kCapitalDottedI) {
            out += 'i';
            util::append_utf8(out, 0x0307);
        } else if (c == kCapitalSigma) {
            // The neighbours are examined in the decoded source text, not in the partly built
            // output, which is why the loop runs by index.
            util::append_utf8(out, is_final_sigma(code_points, k) ? 0x03C2 : 0x03C3);
        } else {
            util::append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

}  // namespace halvorn::app
