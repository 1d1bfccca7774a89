// The sequence ratio of two arbitrary texts.

#include "app/guide/matching_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

// Works on code points rather than bytes, so a letter stored in several bytes counts once in the
// combined length.
double ratio(std::string_view a, std::string_view b) {
    const std::vector<char32_t> a_points = util::decode_utf8(a);
    const std::vector<char32_t> b_points = util::decode_utf8(b);
    // Dense symbols for the code points of b; a code point that b lacks gets the symbol `alphabet`,
    // which has no positions.
    std::vector<char32_t> alphabet(b_points);
    std::sort(alphabet.begin(), alphabet.end());
    alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
    auto symbol = [&](char32_t c) {
        // The binary search relies on the sorted, duplicate-free alphabet. For b = "baba" that is
        // {a, b}, so b becomes 1, 0, 1, 0 and a letter c in a becomes 2.
        const auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
        const bool present = it != alphabet.end() && *it == c;
        return static_cast<std::uint32_t>(present ? it - alphabet.begin() : std::ssize(alphabet));
    };
    std::vector<std::uint32_t> a_symbols, b_symbols;
    a_symbols.reserve(a_points.size());
    b_symbols.reserve(b_points.size());
    for (char32_t c : a_points) a_symbols.push_back(symbol(c));
    for (char32_t c : b_points) b_symbols.push_back(symbol(c));
    // Symbols run from 0 to alphabet.size() inclusive, and one more entry follows: two distinct
    // letters in b give four offsets.
    std::vector<std::uint32_t> offsets(alphabet.size() + 2), positions;
    prepare_positions(b_symbols.data(), b_symbols.size(), alphabet.size(), offsets.data(), positions);
    // The view points into these vectors, so it is taken after prepare_positions and they must not
    // be resized while it is in use.
    const SequenceView<std::uint32_t> view{b_symbols.data(), b_symbols.size(), offsets.data(),
                                           positions.data()};
    return ratio_of(matching_symbols(a_symbols.data(), a_symbols.size(), view),
                    a_points.size() + b_points.size());
}

}  // namespace halvorn::app
