#pragma once
// Internals of the matcher shared by its source files: the text helpers, the sequence ratio and the
// label features the pair score and the ranking run on, and the prepared guide. Everything on the
// per-pair path is inline here so that the ranking keeps it inlined.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/guide/matching.hpp"
#include "util/text.hpp"

namespace halvorn::app {
namespace matching_detail {

// ---------------------------------------------------------------------------------------------
// Text

inline bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline bool is_lower_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

inline bool is_upper_alnum(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

// Calls `found(word)` for every maximal run of word characters (letters, digits and `_` of any
// script) that consists only of ASCII capitals and digits.
template <typename Found>
void for_each_upper_word(std::string_view text, Found&& found) {
    std::string word;
    bool word_qualifies = true;
    bool in_word = false;
    auto finish = [&] {
        if (in_word && word_qualifies) found(std::string_view(word));
        word.clear();
        word_qualifies = true;
        in_word = false;
    };
    auto visit = [&](char32_t c) {
        if (!util::is_word_code_point(c)) {
            finish();
            return;
        }
        in_word = true;
        if (word_qualifies && is_upper_alnum(c)) {
            word += static_cast<char>(c);
        } else {
            word_qualifies = false;
        }
    };
    if (is_ascii(text)) {
        for (char byte : text) visit(static_cast<unsigned char>(byte));
    } else {
        for (char32_t c : util::decode_utf8(text)) visit(c);
    }
    finish();
}

template <typename Found>
void for_each_word(std::string_view normalized, Found&& found) {
    std::size_t start = 0;
    for (std::size_t end = 0; end <= normalized.size(); ++end) {
        if (end == normalized.size() || normalized[end] == ' ') {
            if (end > start) found(normalized.substr(start, end - start));
            start = end + 1;
        }
    }
}

template <std::size_t N>
int index_in(const std::array<std::string_view, N>& table, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == word) return static_cast<int>(i);
    }
    return -1;
}

inline bool is_stop_word(std::string_view word) { return index_in(kStopWords, word) >= 0; }
inline bool is_meaningful(std::string_view word) { return word.size() >= 2 && !is_stop_word(word); }
inline bool is_generic_protected(std::string_view word) {
    return index_in(kGenericProtectedWords, word) >= 0;
}

inline bool is_callsign(std::string_view word) {
    return word.size() == 4 && (word[0] == 'K' || word[0] == 'W');
}

inline std::string to_lower_ascii_copy(std::string_view word) { return util::to_lower_ascii(word); }

std::string to_upper_ascii_copy(std::string_view text);

// The distinct canonical brands in table order, and the normalize_id form of each spelling.
struct BrandTable {
    std::vector<std::string_view> brands;
    struct Spelling {
        std::size_t brand;
        std::string id_form;
    };
    std::vector<Spelling> spellings;
    std::array<std::vector<std::size_t>, 128> by_first_character;  // spellings by their id form's start

    BrandTable() {
        for (const auto& [brand, variant] : kBrandAliases) {
            auto it = std::find(brands.begin(), brands.end(), brand);
            if (it == brands.end()) it = brands.insert(brands.end(), brand);
            spellings.push_back({static_cast<std::size_t>(it - brands.begin()), normalize_id(variant)});
            by_first_character[static_cast<unsigned char>(spellings.back().id_form[0])].push_back(
                spellings.size() - 1);
        }
    }
};

const BrandTable& brand_table();

// The brands of a text from its normalize_id form alone: a spelling's normalize_name form inside the
// text's normalize_name form is, with the spaces gone, its normalize_id form inside the text's.
std::uint32_t brand_mask(std::string_view compact);

std::uint32_t topic_mask(std::string_view normalized);

// Words of a mask, sorted in code-point order.
template <typename Names>
std::vector<std::string> mask_words(std::uint32_t mask, const Names& names) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((mask >> i) & 1U) words.emplace_back(names[i]);
    }
    std::sort(words.begin(), words.end());
    return words;
}

std::string join(const std::vector<std::string>& words, std::string_view separator);

// ---------------------------------------------------------------------------------------------
// Sequence similarity

// A second sequence prepared for block search: the positions of each symbol in ascending order;
// popular symbols have none.
template <typename Symbol>
struct SequenceView {
    const Symbol* symbols = nullptr;
    std::size_t size = 0;
    const std::uint32_t* offsets = nullptr;  // positions of symbol s: [offsets[s], offsets[s + 1])
    const std::uint32_t* positions = nullptr;
};

// Writes the positions of each symbol, ascending, to the end of `pool` and their ranges to
// `offsets` (alphabet + 2 entries, so that the symbol `alphabet` has no positions). Symbols occurring
// more than size / 100 + 1 times in a sequence of 200 or more are popular and get none.
template <typename Symbol>
void prepare_positions(const Symbol* symbols, std::size_t size, std::size_t alphabet, std::uint32_t* offsets,
                       std::vector<std::uint32_t>& pool) {
    std::fill_n(offsets, alphabet + 2, 0);
    for (std::size_t k = 0; k < size; ++k) ++offsets[static_cast<std::size_t>(symbols[k]) + 1];
    if (size >= 200) {
        const std::size_t most = size / 100 + 1;
        for (std::size_t s = 1; s <= alphabet; ++s) {
            if (offsets[s] > most) offsets[s] = 0;
        }
    }
    const auto base = static_cast<std::uint32_t>(pool.size());
    offsets[0] = base;
    for (std::size_t s = 1; s < alphabet + 2; ++s) offsets[s] += offsets[s - 1];
    pool.resize(offsets[alphabet + 1]);
    // Each range filled from its end while walking backwards, so positions come out ascending; the
    // ranges of popular symbols are empty and stay so.
    thread_local std::vector<std::uint32_t> end;
    end.assign(offsets + 1, offsets + alphabet + 2);
    for (std::size_t k = size; k-- > 0;) {
        const auto s = static_cast<std::size_t>(symbols[k]);
        if (end[s] > offsets[s]) pool[--end[s]] = static_cast<std::uint32_t>(k);
    }
}

struct Block {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t size = 0;
};

struct Window {
    std::size_t alo, ahi, blo, bhi;
};

// Run lengths of the block search, indexed by position in b + 1. An entry belongs to the row whose
// stamp it carries, so no clearing is needed between rows or searches.
struct BlockScratch {
    std::vector<std::uint32_t> length;
    std::vector<std::uint32_t> stamp;
    std::uint32_t clock = 1;
    std::vector<Window> windows;

    void reserve(std::size_t b_size) {
        if (length.size() < b_size + 1) {
            length.resize(b_size + 1, 0);
            stamp.resize(b_size + 1, 0);
        }
    }
    // Stamps for `rows` rows: base + 1 ... base + rows; no entry carries `base`.
    std::uint32_t take_stamps(std::size_t rows) {
        if (rows + 2 > std::numeric_limits<std::uint32_t>::max() - clock) {
            std::fill(stamp.begin(), stamp.end(), 0);
            clock = 1;
        }
        const std::uint32_t base = clock;
        clock += static_cast<std::uint32_t>(rows) + 1;
        return base;
    }
};

inline BlockScratch& block_scratch() {
    thread_local BlockScratch scratch;
    return scratch;
}

// The longest block of a[alo, ahi) and b[blo, bhi) made of non-popular symbols (earliest in a, then
// in b), extended over equal neighbours of any kind.
template <typename Symbol>
Block find_longest_match(const Symbol* a, const SequenceView<Symbol>& b, const Window& w,
                         BlockScratch& scratch) {
    std::size_t besti = w.alo, bestj = w.blo, bestsize = 0;
    const std::uint32_t base = scratch.take_stamps(w.ahi - w.alo);
    std::uint32_t* length = scratch.length.data();
    std::uint32_t* stamp = scratch.stamp.data();
    for (std::size_t i = w.alo; i < w.ahi; ++i) {
        const std::uint32_t row = base + static_cast<std::uint32_t>(i - w.alo) + 1;
        const auto s = static_cast<std::size_t>(a[i]);
        const std::uint32_t* first = b.positions + b.offsets[s];
        const std::uint32_t* last = b.positions + b.offsets[s + 1];
        // Descending, so that writing the entry of j + 1 never clobbers one still to be read; ties
        // inside a row go to the smaller j, as an ascending scan would find them.
        bool best_in_row = false;
        while (last != first) {
            const std::size_t j = *--last;
            if (j >= w.bhi) continue;
            if (j < w.blo) break;
            const std::uint32_t k = (stamp[j] == row - 1 ? length[j] : 0) + 1;
            stamp[j + 1] = row;
            length[j + 1] = k;
            if (k > bestsize || (k == bestsize && best_in_row)) {
                besti = i + 1 - k;
                bestj = j + 1 - k;
                bestsize = k;
                best_in_row = true;
            }
        }
    }
    while (besti > w.alo && bestj > w.blo && a[besti - 1] == b.symbols[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < w.ahi && bestj + bestsize < w.bhi &&
           a[besti + bestsize] == b.symbols[bestj + bestsize]) {
        ++bestsize;
    }
    return {besti, bestj, bestsize};
}

// Number of symbols in all matching blocks: the longest block, then recursively the parts left and
// right of it.
template <typename Symbol>
std::size_t matching_symbols(const Symbol* a, std::size_t a_size, const SequenceView<Symbol>& b) {
    BlockScratch& scratch = block_scratch();
    scratch.reserve(b.size);
    std::vector<Window>& windows = scratch.windows;
    windows.clear();
    windows.push_back({0, a_size, 0, b.size});
    std::size_t matched = 0;
    while (!windows.empty()) {
        const Window w = windows.back();
        windows.pop_back();
        const Block block = find_longest_match(a, b, w, scratch);
        if (block.size == 0) continue;
        matched += block.size;
        if (w.alo < block.i && w.blo < block.j) windows.push_back({w.alo, block.i, w.blo, block.j});
        if (block.i + block.size < w.ahi && block.j + block.size < w.bhi) {
            windows.push_back({block.i + block.size, w.ahi, block.j + block.size, w.bhi});
        }
    }
    return matched;
}

inline double ratio_of(std::size_t matched, std::size_t total) {
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

// Normalised names use 37 symbols: space, digits, letters.
inline constexpr std::size_t kAlphabet = 37;

inline std::uint8_t symbol_of(char c) {
    if (c == ' ') return 0;
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(1 + (c - '0'));
    return static_cast<std::uint8_t>(11 + (c - 'a'));
}

inline std::vector<std::uint8_t> symbols_of(std::string_view normalized) {
    std::vector<std::uint8_t> symbols(normalized.size());
    for (std::size_t k = 0; k < normalized.size(); ++k) symbols[k] = symbol_of(normalized[k]);
    return symbols;
}

// ---------------------------------------------------------------------------------------------
// Label features

inline constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

// Interned words of the guide (meaningful tokens, protected tokens and call signs share one table:
// a set is only ever compared with a set of its own kind).
class Dictionary {
  public:
    std::uint32_t intern(std::string_view word) {
        auto it = ids_.find(word);
        if (it != ids_.end()) return it->second;
        const auto id = static_cast<std::uint32_t>(words_.size());
        words_.emplace_back(word);
        ids_.emplace(words_.back(), id);
        return id;
    }
    std::uint32_t find(std::string_view word) const {
        auto it = ids_.find(word);
        return it == ids_.end() ? kUnknown : it->second;
    }
    const std::string& word(std::uint32_t id) const { return words_[id]; }
    std::size_t size() const { return words_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::vector<std::string> words_;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
};

// Sorted ids of the words of a set; words the dictionary lacks are only counted.
struct WordSet {
    std::vector<std::uint32_t> ids;
    std::uint32_t count = 0;

    bool empty() const { return count == 0; }
};

inline bool shares_any(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

inline std::uint32_t shared_count(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::uint32_t count = 0;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) {
            ++count;
            ++i;
            ++j;
        } else if (*i < *j) {
            ++i;
        } else {
            ++j;
        }
    }
    return count;
}

inline std::vector<std::uint32_t> shared_ids(const std::vector<std::uint32_t>& a,
                                             const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

inline std::vector<std::uint32_t> merged(const std::vector<std::uint32_t>& a,
                                         const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

struct LabelFeatures {
    std::string norm;     // normalize_name
    std::string compact;  // normalize_id
    WordSet tokens;
    WordSet callsigns;
    WordSet protected_words;
    std::uint32_t brands = 0;
    std::uint32_t topics = 0;
};

// A label of a guide channel, ready to be the second sequence of the ratio. Its symbols and
// positions live in pools of the owner, which fixes the pointers once the pools are complete.
struct TargetLabel {
    LabelFeatures features;
    std::uint32_t channel = 0;
    std::uint32_t symbols_at = 0;
    std::array<std::uint32_t, kAlphabet + 2> offsets{};  // into the positions pool
    const std::uint8_t* symbols = nullptr;
    const std::uint32_t* positions = nullptr;

    std::size_t size() const { return features.norm.size(); }
    SequenceView<std::uint8_t> sequence() const { return {symbols, size(), offsets.data(), positions}; }
};

struct TargetPools {
    std::vector<std::uint8_t> symbols;
    std::vector<std::uint32_t> positions;

    void add(TargetLabel& target) {
        target.symbols_at = static_cast<std::uint32_t>(symbols.size());
        for (char c : target.features.norm) symbols.push_back(symbol_of(c));
        prepare_positions(symbols.data() + target.symbols_at, target.size(), kAlphabet, target.offsets.data(),
                          positions);
    }
    void attach(TargetLabel& target) const {
        target.symbols = symbols.data() + target.symbols_at;
        target.positions = positions.data();
    }
};

// A row label, the first sequence of the ratio; `match_mask` holds the positions of each symbol for
// the bit-parallel common-subsequence bound when the name has at most 64 characters.
struct SourceLabel {
    LabelFeatures features;
    std::vector<std::uint8_t> symbols;
    bool bit_parallel = false;
    std::array<std::uint64_t, kAlphabet> match_mask{};

    std::size_t size() const { return symbols.size(); }
};

SourceLabel make_source(std::string_view label, const Dictionary& dictionary);

TargetLabel make_target(std::string_view label, Dictionary& dictionary, std::uint32_t channel);

// Longest common subsequence of the source (at most 64 symbols) and b; never less than the symbols
// of the matching blocks, which form a common subsequence.
inline std::size_t common_subsequence(const SourceLabel& source, const TargetLabel& target) {
    std::uint64_t v = ~std::uint64_t{0};
    for (std::size_t k = 0; k < target.size(); ++k) {
        const std::uint64_t u = v & source.match_mask[target.symbols[k]];
        v = (v + u) | (v - u);
    }
    const std::size_t size = source.size();
    const std::uint64_t mask = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    return size - static_cast<std::size_t>(std::popcount(v & mask));
}

// ---------------------------------------------------------------------------------------------
// Pair score

struct PairTerms {
    std::uint32_t shared_tokens = 0;
    std::uint32_t source_tokens = 0;
    std::uint32_t union_tokens = 0;
    bool containment = false;
    bool brand = false;
    bool callsign_shared = false;
    bool callsign_conflict = false;
    bool topic_shared = false;
    bool topic_conflict = false;
};

// Every step is monotone in `seq`, so a bound on the ratio gives a bound on the score.
inline double combine(double seq, const PairTerms& t) {
    const double coverage = t.source_tokens == 0
                                ? 0.0
                                : static_cast<double>(t.shared_tokens) / static_cast<double>(t.source_tokens);
    const double jaccard = t.union_tokens == 0
                               ? 0.0
                               : static_cast<double>(t.shared_tokens) / static_cast<double>(t.union_tokens);
    double score = 0.52 * seq + 0.3 * coverage + 0.18 * jaccard;
    if (t.containment) score += 0.1;
    if (t.brand) score += 0.08;
    if (t.callsign_shared) {
        score += 0.26;
    } else if (t.callsign_conflict) {
        score -= 0.3;
    }
    if (t.topic_shared) score += 0.12;
    if (t.topic_conflict) score -= 0.28;
    return std::max(0.0, std::min(1.0, score));
}

inline double exact_ratio(const SourceLabel& s, const TargetLabel& t) {
    const std::size_t matched = matching_symbols(s.symbols.data(), s.size(), t.sequence());
    return ratio_of(matched, s.size() + t.size());
}

// The pair score with its reasons in the order of the rules.
PairScore scored_pair(const SourceLabel& s, const TargetLabel& t, const Dictionary& dictionary);

// ---------------------------------------------------------------------------------------------
// Members of a channel family

// A time shift in a text: where it starts and ends and its hours.
struct ShiftSpan {
    std::size_t begin;
    std::size_t end;
    int hours;
};

// The family marks of one side: a row (name and tvg-name, tvg-id) or a guide channel (display
// names, id). Ids give only time shifts and plus marks: their digits are often not channel numbers.
struct FamilyMarks {
    std::set<int> shifts;
    std::set<std::string> numbers;      // channel_numbers
    std::set<std::string> subchannels;  // n of a word "DTn"
    bool numbered = false;              // a number, also one at the end of a word ("TV1", "Masr2")
    bool plus_sign = false;             // a "+" that is no time shift ("MBC+ Drama", "ETV+")
    bool plus_word = false;             // "plus" anywhere in the compact form ("Canal Plus", `CanalPlus`)
    bool has_siblings = false;          // a guide channel with another id has the same family_stem

    // Returns the name's family_stem.
    std::string add_name(std::string_view label);
    void add_id(std::string_view label);

  private:
    void add_marks(std::string_view label, const std::vector<ShiftSpan>& spans);
};

enum class FamilyConflict { none, time_shift, number, plus };

// Whether the two sides name different members of one family, and by which mark.
FamilyConflict family_conflict(const FamilyMarks& row, const FamilyMarks& channel);

// ---------------------------------------------------------------------------------------------
// The prepared guide

inline constexpr std::size_t kMaxSources = 3;  // name, tvg_name, tvg_id

struct ChannelInfo {
    std::uint32_t first_label = 0;  // labels with a non-empty normalised name, in label order
    std::uint32_t label_count = 0;
    std::vector<std::uint32_t> protected_ids;  // unions over all labels
    std::vector<std::uint32_t> callsign_ids;
    std::uint32_t brands = 0;
    std::uint32_t topics = 0;
    std::string lower_name;  // orders equal scores
    FamilyMarks family;
};

// Ids grouped by key: the values of key k are values[starts[k], starts[k + 1]).
struct Postings {
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> values;

    // `pairs` holds (key, value) without duplicates; values keep their order within a key.
    void build(std::size_t keys, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
        starts.assign(keys + 2, 0);
        for (const auto& entry : pairs) ++starts[entry.first + 2];
        for (std::size_t k = 2; k < starts.size(); ++k) starts[k] += starts[k - 1];
        values.resize(pairs.size());
        for (const auto& [key, value] : pairs) values[starts[key + 1]++] = value;
        starts.pop_back();
    }
    std::span<const std::uint32_t> of(std::uint32_t key) const {
        if (starts.empty() || key >= starts.size() - 1) return {};
        return {values.data() + starts[key], values.data() + starts[key + 1]};
    }
};

inline std::uint32_t pack_gram(const char* text) {
    std::uint32_t gram = 0;
    for (int k = 0; k < 5; ++k) {
        const char c = text[k];
        gram = gram * 36 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : 10 + (c - 'a'));
    }
    return gram;
}

struct GramEntry {
    std::uint32_t gram;
    std::uint32_t label;
    bool operator==(const GramEntry&) const = default;
};

inline std::span<const GramEntry> gram_range(const std::vector<GramEntry>& entries, std::uint32_t gram) {
    auto by_gram = [](const GramEntry& entry, std::uint32_t value) { return entry.gram < value; };
    auto first = std::lower_bound(entries.begin(), entries.end(), gram, by_gram);
    auto last = std::lower_bound(first, entries.end(), gram + 1, by_gram);
    return {entries.data() + (first - entries.begin()), static_cast<std::size_t>(last - first)};
}

// What the bounds read of a guide label, packed so that a sweep over all labels stays in cache.
struct LabelSummary {
    std::uint32_t size = 0;    // characters of the normalised name
    std::uint32_t tokens = 0;  // distinct meaningful tokens
    std::uint32_t brands = 0;
    std::uint32_t topics = 0;
    std::uint32_t channel = 0;
    std::uint32_t callsigns = 0;  // distinct call signs
};

inline const std::string& candidate_name(const GuideChannelEntry& entry) {
    return entry.names.empty() ? entry.id : entry.names.front();
}

}  // namespace matching_detail

struct EpgMatcherIndex {
    std::span<const GuideChannelEntry> channels;
    matching_detail::Dictionary dictionary;
    std::vector<matching_detail::TargetLabel> labels;
    std::vector<matching_detail::LabelSummary> summaries;  // one per label
    matching_detail::TargetPools pools;
    std::vector<matching_detail::ChannelInfo> infos;

    std::unordered_map<std::string_view, std::uint32_t> first_by_id;
    std::unordered_map<std::string_view, std::uint32_t> first_by_compact_id;  // views into `labels`
    std::unordered_map<std::string_view, std::uint32_t> first_by_name;

    matching_detail::Postings token_labels;        // meaningful token -> labels
    matching_detail::Postings protected_channels;  // protected token -> channels
    matching_detail::Postings callsign_channels;   // call sign -> channels
    std::array<std::vector<std::uint32_t>, 32> brand_channels;
    std::array<std::vector<std::uint32_t>, 32> topic_channels;
    std::vector<matching_detail::GramEntry> grams;         // every 5-gram of every label's compact name
    std::vector<matching_detail::GramEntry> prefix_grams;  // the first 5-gram of each compact name
};

}  // namespace halvorn::app
