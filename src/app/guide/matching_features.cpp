// Label features: the words, masks and symbols of one label, for the guide and for a row.

#include "app/guide/matching_internal.hpp"

#include <string>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

template <typename Word>
void add_words(WordSet& set, std::vector<Word>& words, const auto& id_of) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (const auto& word : words) {
        const std::uint32_t id = id_of(word);
        if (id != kUnknown) set.ids.push_back(id);
    }
    set.count = static_cast<std::uint32_t>(words.size());
    std::sort(set.ids.begin(), set.ids.end());
}

// `id_of` gives a word's id: guide labels intern their words, row labels only look them up (a word
// the guide lacks can be shared with nothing, so it is only counted).
LabelFeatures make_features(std::string_view label, const auto& id_of) {
    LabelFeatures f;
    f.norm = normalize_name(label);
    f.compact.reserve(f.norm.size());
    for (char c : f.norm) {
        if (c != ' ') f.compact += c;
    }
    std::vector<std::string_view> tokens;
    for_each_word(f.norm, [&](std::string_view word) {
        if (is_meaningful(word)) tokens.emplace_back(word);
    });
    add_words(f.tokens, tokens, id_of);
    std::vector<std::string> protected_words, callsigns;
    for_each_upper_word(label, [&](std::string_view word) {
        if (word.size() >= 3 && word.size() <= 8 && !is_generic_protected(word)) {
            protected_words.push_back(to_lower_ascii_copy(word));
        }
        if (is_callsign(word)) callsigns.push_back(to_lower_ascii_copy(word));
    });
    add_words(f.protected_words, protected_words, id_of);
    add_words(f.callsigns, callsigns, id_of);
    f.brands = brand_mask(f.compact);
    f.topics = topic_mask(f.norm);
    return f;
}

}  // namespace

namespace matching_detail {

SourceLabel make_source(std::string_view label, const Dictionary& dictionary) {
    SourceLabel source;
    source.features = make_features(label, [&](std::string_view word) { return dictionary.find(word); });
    source.symbols = symbols_of(source.features.norm);
    source.bit_parallel = source.symbols.size() <= 64;
    if (source.bit_parallel) {
        for (std::size_t k = 0; k < source.symbols.size(); ++k) {
            source.match_mask[source.symbols[k]] |= std::uint64_t{1} << k;
        }
    }
    return source;
}

TargetLabel make_target(std::string_view label, Dictionary& dictionary, std::uint32_t channel) {
    TargetLabel target;
    target.features = make_features(label, [&](std::string_view word) { return dictionary.intern(word); });
    target.channel = channel;
    return target;
}

}  // namespace matching_detail

}  // namespace halvorn::app
