// The score of one row label against one guide label, and the rounding of scores.

#include "app/guide/matching_internal.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

// Works in either direction by looking for the shorter form inside the longer one. Below five
// characters the answer is false even for equal texts, so "abc" within "abcnews" earns no bonus.
bool compact_containment(std::string_view cs, std::string_view ct) {
    if (cs.empty() || ct.empty() || std::min(cs.size(), ct.size()) < 5) return false;
    return cs.size() <= ct.size() ? ct.find(cs) != std::string_view::npos
                                  : cs.find(ct) != std::string_view::npos;
}

PairTerms direct_terms(const LabelFeatures& s, const LabelFeatures& t) {
    PairTerms terms;
    terms.source_tokens = s.tokens.count;
    terms.shared_tokens = shared_count(s.tokens.ids, t.tokens.ids);
    // Counts include words the dictionary lacks, so unknown source words still lower coverage and
    // enlarge the union. With 3 source tokens, 4 target tokens and 2 shared, the union is 5,
    // coverage 2/3 and jaccard 2/5.
    terms.union_tokens = s.tokens.count + t.tokens.count - terms.shared_tokens;
    terms.containment = compact_containment(s.compact, t.compact);
    terms.brand = (s.brands & t.brands) != 0;
    // A label without call signs is neutral: sharing and conflict both stay false unless each side
    // has at least one.
    if (!s.callsigns.empty() && !t.callsigns.empty()) {
        terms.callsign_shared = shares_any(s.callsigns.ids, t.callsigns.ids);
        terms.callsign_conflict = !terms.callsign_shared;
    }
    terms.topic_shared = (s.topics & t.topics) != 0;
    // One common topic bit is enough to rule out a conflict, even when the masks differ otherwise.
    terms.topic_conflict = s.topics != 0 && t.topics != 0 && !terms.topic_shared;
    return terms;
}

}  // namespace

namespace matching_detail {

// The pair score with its reasons in the order of the rules.
PairScore scored_pair(const SourceLabel& s, const TargetLabel& t, const Dictionary& dictionary) {
    PairScore result;
    // Must come before the ratio, because ratio_of gives 1.0 for two empty sequences.
    if (s.features.norm.empty() || t.features.norm.empty()) return result;
    const PairTerms terms = direct_terms(s.features, t.features);
    result.score = combine(exact_ratio(s, t), terms);
    // The ids arrive in interning order, so the words are sorted to keep the reason text
    // independent of it.
    auto words_of = [&](const std::vector<std::uint32_t>& ids) {
        std::vector<std::string> words;
        for (std::uint32_t id : ids) words.push_back(dictionary.word(id));
        std::sort(words.begin(), words.end());
        return words;
    };
    if (terms.shared_tokens > 0) {
        result.reasons.push_back(
            "shared terms " + join(words_of(shared_ids(s.features.tokens.ids, t.features.tokens.ids)), ", "));
    }
    if (terms.containment) result.reasons.emplace_back("compact-name containment");
    if (terms.brand) {
        const auto brands = mask_words(s.features.brands & t.features.brands, brand_table().brands);
        result.reasons.push_back("shared brand " + to_upper_ascii_copy(join(brands, ", ")));
    }
    if (terms.callsign_shared) {
        const auto calls = words_of(shared_ids(s.features.callsigns.ids, t.features.callsigns.ids));
        result.reasons.push_back("shared station ID " + to_upper_ascii_copy(join(calls, ", ")));
    }
    if (terms.topic_shared) {
        result.reasons.push_back(
            "shared format " +
            join(mask_words(s.features.topics & t.features.topics, kSmartTopicTerms), ", "));
    }
    if (terms.topic_conflict) result.reasons.emplace_back("conflicting channel format");
    return result;
}

}  // namespace matching_detail

PairScore candidate_pair_score(std::string_view source_label, std::string_view target_label) {
    Dictionary dictionary;
    // The target is interned first because make_source gets the dictionary as const and can only
    // match words already in it.
    TargetLabel target = make_target(target_label, dictionary, 0);
    TargetPools pools;
    pools.add(target);
    // Attached only after add, since growing the pools may move the storage the pointers refer to.
    pools.attach(target);
    const SourceLabel source = make_source(source_label, dictionary);
    return scored_pair(source, target, dictionary);
}

double round_score(double value) {
    if (!std::isfinite(value) || value == 0.0) return value;
    const double magnitude = std::fabs(value);
    if (magnitude < 1000.0) {
        // The product is within 1e-8 of the exact value * 10^4; away from a half it rounds the same.
        const double scaled = magnitude * 10000.0;
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        // 0.12344 scales to about 1234.4 and returns 0.1234 here; a fraction too close to a half
        // falls through to the exact path.
        if (std::fabs(fraction - 0.5) > 1e-6)
            return std::copysign((fraction > 0.5 ? whole + 1 : whole) / 10000.0, value);
    }
    // Larger magnitudes would shrink `bits` until the shifts below become invalid.
    if (magnitude >= 1e11) {
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", value);
        return std::strtod(text, nullptr);
    }
    // Exact: value = mantissa * 2^exponent, so value * 10^4 is an integer over a power of two.
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    // The fraction lies in [0.5, 1), so scaling by 2^53 gives an integer and the cast loses
    // nothing.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;  // magnitude = mantissa / 2^shift
    // mantissa * 10^4 / 2^shift = mantissa * 625 / 2^(shift - 4), and mantissa * 625 < 2^63.
    const std::uint64_t scaled = mantissa * 625U;
    const int bits = shift - 4;  // at least 12 below 1e11
    std::uint64_t quotient = 0;
    // A shift of 64 or more is undefined; as `scaled` is below 2^63, such a quotient would round
    // to 0 anyway.
    if (bits < 64) {
        quotient = scaled >> bits;
        const std::uint64_t remainder = scaled - (quotient << bits);
        const std::uint64_t half = std::uint64_t{1} << (bits - 1);
        // Exact ties go to the even quotient: 0.03125 is 312.5 ten-thousandths and gives 0.0312,
        // while 0.09375 is 937.5 and gives 0.0938.
        if (remainder > half || (remainder == half && (quotient & 1U) != 0)) ++quotient;
    }
    const double rounded = static_cast<double>(quotient) / 10000.0;
    return value < 0 ? -rounded : rounded;
}

}  // namespace halvorn::app
