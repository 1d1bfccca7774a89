#include "app/guide/matching.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "util/text.hpp"

namespace halvorn::app {
namespace {

// ---------------------------------------------------------------------------------------------
// Text

constexpr char32_t kCapitalDottedI = 0x0130;
constexpr char32_t kCapitalSigma = 0x03A3;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_lower_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

bool is_upper_alnum(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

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
        emit(is_lower_alnum(lowered) ? static_cast<char>(lowered) : '\0');
    }
}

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

bool is_stop_word(std::string_view word) { return index_in(kStopWords, word) >= 0; }
bool is_meaningful(std::string_view word) { return word.size() >= 2 && !is_stop_word(word); }
bool is_generic_protected(std::string_view word) { return index_in(kGenericProtectedWords, word) >= 0; }

bool is_callsign(std::string_view word) { return word.size() == 4 && (word[0] == 'K' || word[0] == 'W'); }

std::string to_lower_ascii_copy(std::string_view word) { return util::to_lower_ascii(word); }

std::string to_upper_ascii_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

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

const BrandTable& brand_table() {
    static const BrandTable table;
    return table;
}

// The brands of a text from its normalize_id form alone: a spelling's normalize_name form inside the
// text's normalize_name form is, with the spaces gone, its normalize_id form inside the text's.
std::uint32_t brand_mask(std::string_view compact) {
    const BrandTable& table = brand_table();
    std::uint32_t mask = 0;
    for (std::size_t p = 0; p < compact.size(); ++p) {
        for (std::size_t k : table.by_first_character[static_cast<unsigned char>(compact[p]) & 0x7F]) {
            const auto& spelling = table.spellings[k];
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
        if (index >= 0) mask |= 1U << index;
    });
    return mask;
}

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

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

// Code points the default lower-casing ignores when it looks for the letters around a capital sigma.
bool is_case_ignorable(char32_t c) {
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
            return utf8proc_tolower(code) != code || utf8proc_toupper(code) != code;
    }
}

// A capital sigma ends a word when a cased letter precedes it and none follows it (skipping
// case-ignorable characters on both sides).
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(text[before - 1])) --before;
    if (before == 0 || !is_cased(text[before - 1])) return false;
    std::size_t after = at + 1;
    while (after < text.size() && is_case_ignorable(text[after])) ++after;
    return after == text.size() || !is_cased(text[after]);
}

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

BlockScratch& block_scratch() {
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

double ratio_of(std::size_t matched, std::size_t total) {
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

// Normalised names use 37 symbols: space, digits, letters.
constexpr std::size_t kAlphabet = 37;

std::uint8_t symbol_of(char c) {
    if (c == ' ') return 0;
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(1 + (c - '0'));
    return static_cast<std::uint8_t>(11 + (c - 'a'));
}

std::vector<std::uint8_t> symbols_of(std::string_view normalized) {
    std::vector<std::uint8_t> symbols(normalized.size());
    for (std::size_t k = 0; k < normalized.size(); ++k) symbols[k] = symbol_of(normalized[k]);
    return symbols;
}

// ---------------------------------------------------------------------------------------------
// Label features

constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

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

bool shares_any(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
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

std::uint32_t shared_count(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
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

std::vector<std::uint32_t> shared_ids(const std::vector<std::uint32_t>& a,
                                      const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::vector<std::uint32_t> merged(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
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

// Longest common subsequence of the source (at most 64 symbols) and b; never less than the symbols
// of the matching blocks, which form a common subsequence.
std::size_t common_subsequence(const SourceLabel& source, const TargetLabel& target) {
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
double combine(double seq, const PairTerms& t) {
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

bool compact_containment(std::string_view cs, std::string_view ct) {
    if (cs.empty() || ct.empty() || std::min(cs.size(), ct.size()) < 5) return false;
    return cs.size() <= ct.size() ? ct.find(cs) != std::string_view::npos
                                  : cs.find(ct) != std::string_view::npos;
}

PairTerms direct_terms(const LabelFeatures& s, const LabelFeatures& t) {
    PairTerms terms;
    terms.source_tokens = s.tokens.count;
    terms.shared_tokens = shared_count(s.tokens.ids, t.tokens.ids);
    terms.union_tokens = s.tokens.count + t.tokens.count - terms.shared_tokens;
    terms.containment = compact_containment(s.compact, t.compact);
    terms.brand = (s.brands & t.brands) != 0;
    if (!s.callsigns.empty() && !t.callsigns.empty()) {
        terms.callsign_shared = shares_any(s.callsigns.ids, t.callsigns.ids);
        terms.callsign_conflict = !terms.callsign_shared;
    }
    terms.topic_shared = (s.topics & t.topics) != 0;
    terms.topic_conflict = s.topics != 0 && t.topics != 0 && !terms.topic_shared;
    return terms;
}

double exact_ratio(const SourceLabel& s, const TargetLabel& t) {
    const std::size_t matched = matching_symbols(s.symbols.data(), s.size(), t.sequence());
    return ratio_of(matched, s.size() + t.size());
}

// The pair score with its reasons in the order of the rules.
PairScore scored_pair(const SourceLabel& s, const TargetLabel& t, const Dictionary& dictionary) {
    PairScore result;
    if (s.features.norm.empty() || t.features.norm.empty()) return result;
    const PairTerms terms = direct_terms(s.features, t.features);
    result.score = combine(exact_ratio(s, t), terms);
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

TargetLabel make_target(std::string_view label, Dictionary& dictionary, std::uint32_t channel) {
    TargetLabel target;
    target.features = make_features(label, [&](std::string_view word) { return dictionary.intern(word); });
    target.channel = channel;
    return target;
}

// ---------------------------------------------------------------------------------------------
// Formatting

std::string percent_text(double score) {
    return std::to_string(static_cast<long long>(std::nearbyint(score * 100.0)));
}

constexpr std::string_view kMiddleDot = " \u00B7 ";
constexpr std::string_view kDash = " \u2014 ";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public text functions

std::string normalize_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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
        if (c != '\0') out += c;
    });
    return out;
}

std::set<std::string> meaningful_tokens(std::string_view text) {
    std::set<std::string> tokens;
    for_each_word(normalize_name(text), [&](std::string_view word) {
        if (is_meaningful(word)) tokens.emplace(word);
    });
    return tokens;
}

std::set<std::string> protected_tokens(std::string_view text) {
    std::set<std::string> tokens;
    for_each_upper_word(text, [&](std::string_view word) {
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
        if (index_in(kSmartTopicTerms, word) >= 0) terms.emplace(word);
    });
    return terms;
}

std::string lower_case(std::string_view text) {
    if (is_ascii(text)) return util::to_lower_ascii(text);
    const std::vector<char32_t> code_points = util::decode_utf8(text);
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t k = 0; k < code_points.size(); ++k) {
        const char32_t c = code_points[k];
        if (c == kCapitalDottedI) {
            out += 'i';
            append_utf8(out, 0x0307);
        } else if (c == kCapitalSigma) {
            append_utf8(out, is_final_sigma(code_points, k) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

double ratio(std::string_view a, std::string_view b) {
    const std::vector<char32_t> a_points = util::decode_utf8(a);
    const std::vector<char32_t> b_points = util::decode_utf8(b);
    // Dense symbols for the code points of b; a code point that b lacks gets the symbol `alphabet`,
    // which has no positions.
    std::vector<char32_t> alphabet(b_points);
    std::sort(alphabet.begin(), alphabet.end());
    alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
    auto symbol = [&](char32_t c) {
        const auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
        const bool present = it != alphabet.end() && *it == c;
        return static_cast<std::uint32_t>(present ? it - alphabet.begin() : std::ssize(alphabet));
    };
    std::vector<std::uint32_t> a_symbols, b_symbols;
    a_symbols.reserve(a_points.size());
    b_symbols.reserve(b_points.size());
    for (char32_t c : a_points) a_symbols.push_back(symbol(c));
    for (char32_t c : b_points) b_symbols.push_back(symbol(c));
    std::vector<std::uint32_t> offsets(alphabet.size() + 2), positions;
    prepare_positions(b_symbols.data(), b_symbols.size(), alphabet.size(), offsets.data(), positions);
    const SequenceView<std::uint32_t> view{b_symbols.data(), b_symbols.size(), offsets.data(),
                                           positions.data()};
    return ratio_of(matching_symbols(a_symbols.data(), a_symbols.size(), view),
                    a_points.size() + b_points.size());
}

PairScore candidate_pair_score(std::string_view source_label, std::string_view target_label) {
    Dictionary dictionary;
    TargetLabel target = make_target(target_label, dictionary, 0);
    TargetPools pools;
    pools.add(target);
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
        if (std::fabs(fraction - 0.5) > 1e-6)
            return std::copysign((fraction > 0.5 ? whole + 1 : whole) / 10000.0, value);
    }
    if (magnitude >= 1e11) {
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", value);
        return std::strtod(text, nullptr);
    }
    // Exact: value = mantissa * 2^exponent, so value * 10^4 is an integer over a power of two.
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;  // magnitude = mantissa / 2^shift
    // mantissa * 10^4 / 2^shift = mantissa * 625 / 2^(shift - 4), and mantissa * 625 < 2^63.
    const std::uint64_t scaled = mantissa * 625U;
    const int bits = shift - 4;  // at least 12 below 1e11
    std::uint64_t quotient = 0;
    if (bits < 64) {
        quotient = scaled >> bits;
        const std::uint64_t remainder = scaled - (quotient << bits);
        const std::uint64_t half = std::uint64_t{1} << (bits - 1);
        if (remainder > half || (remainder == half && (quotient & 1U) != 0)) ++quotient;
    }
    const double rounded = static_cast<double>(quotient) / 10000.0;
    return value < 0 ? -rounded : rounded;
}

// ---------------------------------------------------------------------------------------------
// The prepared guide

namespace {

constexpr std::size_t kMaxSources = 3;  // name, tvg_name, tvg_id

struct ChannelInfo {
    std::uint32_t first_label = 0;  // labels with a non-empty normalised name, in label order
    std::uint32_t label_count = 0;
    std::vector<std::uint32_t> protected_ids;  // unions over all labels
    std::vector<std::uint32_t> callsign_ids;
    std::uint32_t brands = 0;
    std::uint32_t topics = 0;
    std::string lower_name;  // orders equal scores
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

std::uint32_t pack_gram(const char* text) {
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

// Entries arrive in label order; two stable passes over the halves of the gram sort them by gram,
// then label.
void sort_grams(std::vector<GramEntry>& entries) {
    std::vector<GramEntry> sorted(entries.size());
    std::vector<std::uint32_t> count(std::size_t{1} << 16 | 1);
    for (int shift : {0, 16}) {
        std::fill(count.begin(), count.end(), 0);
        for (const GramEntry& entry : entries) ++count[((entry.gram >> shift) & 0xFFFFU) + 1];
        for (std::size_t k = 1; k < count.size(); ++k) count[k] += count[k - 1];
        for (const GramEntry& entry : entries) sorted[count[(entry.gram >> shift) & 0xFFFFU]++] = entry;
        entries.swap(sorted);
    }
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

std::span<const GramEntry> gram_range(const std::vector<GramEntry>& entries, std::uint32_t gram) {
    auto by_gram = [](const GramEntry& entry, std::uint32_t value) { return entry.gram < value; };
    auto first = std::lower_bound(entries.begin(), entries.end(), gram, by_gram);
    auto last = std::lower_bound(first, entries.end(), gram + 1, by_gram);
    return {entries.data() + (first - entries.begin()), static_cast<std::size_t>(last - first)};
}

}  // namespace

// What the bounds read of a guide label, packed so that a sweep over all labels stays in cache.
struct LabelSummary {
    std::uint32_t size = 0;    // characters of the normalised name
    std::uint32_t tokens = 0;  // distinct meaningful tokens
    std::uint32_t brands = 0;
    std::uint32_t topics = 0;
    std::uint32_t channel = 0;
    std::uint32_t callsigns = 0;  // distinct call signs
};

struct EpgMatcherIndex {
    std::span<const GuideChannelEntry> channels;
    Dictionary dictionary;
    std::vector<TargetLabel> labels;
    std::vector<LabelSummary> summaries;  // one per label
    TargetPools pools;
    std::vector<ChannelInfo> infos;

    std::unordered_map<std::string_view, std::uint32_t> first_by_id;
    std::unordered_map<std::string_view, std::uint32_t> first_by_compact_id;  // views into `labels`
    std::unordered_map<std::string_view, std::uint32_t> first_by_name;

    Postings token_labels;        // meaningful token -> labels
    Postings protected_channels;  // protected token -> channels
    Postings callsign_channels;   // call sign -> channels
    std::array<std::vector<std::uint32_t>, 32> brand_channels;
    std::array<std::vector<std::uint32_t>, 32> topic_channels;
    std::vector<GramEntry> grams;         // every 5-gram of every label's compact name
    std::vector<GramEntry> prefix_grams;  // the first 5-gram of each compact name
};

namespace {

using Index = EpgMatcherIndex;

const std::string& candidate_name(const GuideChannelEntry& entry) {
    return entry.names.empty() ? entry.id : entry.names.front();
}

struct Row {
    std::vector<SourceLabel> sources;  // distinct labels with a non-empty normalised name
    std::vector<std::uint32_t> protected_ids;
    std::vector<std::uint32_t> callsign_ids;
    std::uint32_t callsign_count = 0;  // distinct call signs, known or not
    std::uint32_t brands = 0;
};

std::vector<std::string_view> source_labels(const PlaylistChannel& row) {
    std::vector<std::string_view> labels;
    for (const std::string* label : {&row.name, &row.tvg_name, &row.tvg_id}) {
        if (!label->empty()) labels.push_back(*label);
    }
    return labels;
}

Row make_row(const PlaylistChannel& playlist_row, const Index& index) {
    Row row;
    std::vector<std::string_view> seen;
    std::set<std::string> callsigns;
    for (std::string_view label : source_labels(playlist_row)) {
        if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
        seen.push_back(label);
        for (auto& word : station_callsigns(label)) callsigns.insert(word);
        SourceLabel source = make_source(label, index.dictionary);
        row.protected_ids = merged(row.protected_ids, source.features.protected_words.ids);
        row.callsign_ids = merged(row.callsign_ids, source.features.callsigns.ids);
        row.brands |= source.features.brands;
        if (!source.features.norm.empty()) row.sources.push_back(std::move(source));
    }
    row.callsign_count = static_cast<std::uint32_t>(callsigns.size());
    return row;
}

// The row-level adjustments for one channel; monotone in the best pair score.
struct Adjustment {
    bool protected_shared = false;
    bool callsign_conflict = false;
    bool brand_shared = false;

    double apply(double best) const {
        if (protected_shared) {
            best = std::min(1.0, best + 0.08);
        } else if (callsign_conflict) {
            best = std::max(0.0, best - 0.18);
        }
        if (brand_shared) best = std::min(1.0, best + 0.05);
        return best;
    }
};

Adjustment adjustment_for(const Row& row, const ChannelInfo& info) {
    Adjustment adjustment;
    adjustment.protected_shared = shares_any(row.protected_ids, info.protected_ids);
    adjustment.callsign_conflict = row.callsign_count > 0 && !info.callsign_ids.empty() &&
                                   !shares_any(row.callsign_ids, info.callsign_ids);
    adjustment.brand_shared = (row.brands & info.brands) != 0;
    return adjustment;
}

struct Ranked {
    double score;  // rounded
    std::uint32_t channel;
};

// The best `limit` channels seen so far, in final order: score descending, then lower-cased name
// descending, then document order.
class TopList {
  public:
    TopList(std::size_t limit, const Index& index) : limit_(limit), index_(index) {}

    bool better(const Ranked& a, const Ranked& b) const {
        if (a.score != b.score) return a.score > b.score;
        const int order = index_.infos[a.channel].lower_name.compare(index_.infos[b.channel].lower_name);
        if (order != 0) return order > 0;
        return a.channel < b.channel;
    }
    bool full() const { return items_.size() >= limit_; }
    double last_score() const { return items_.back().score; }
    // Whether a channel whose exact score is at most `bound` could still take a place.
    bool may_take(double bound, std::uint32_t channel) const {
        if (!full()) return true;
        // Rounding moves a score by at most 0.00005.
        if (bound + 1e-4 < items_.back().score) return false;
        return better({round_score(bound), channel}, items_.back());
    }
    void offer(const Ranked& ranked) {
        if (full() && !better(ranked, items_.back())) return;
        auto at = std::upper_bound(items_.begin(), items_.end(), ranked,
                                   [this](const Ranked& a, const Ranked& b) { return better(a, b); });
        items_.insert(at, ranked);
        if (items_.size() > limit_) items_.pop_back();
    }
    const std::vector<Ranked>& items() const { return items_; }

  private:
    std::size_t limit_;
    const Index& index_;
    std::vector<Ranked> items_;
};

// Per-thread work space of the ranking, left clean after every row.
struct RankScratch {
    std::vector<std::uint32_t> shared;      // label * kMaxSources + source -> shared tokens
    std::vector<std::uint8_t> containment;  // label -> bit per source
    std::vector<std::uint8_t> dirty;        // label -> has entries above
    std::vector<std::uint8_t> touched;      // channel -> has a positive term with some label pair
    std::vector<std::uint32_t> touched_channels;
    std::vector<std::uint32_t> dirty_labels;
    std::vector<std::pair<double, std::uint32_t>> order;

    void prepare(std::size_t labels, std::size_t channels) {
        if (shared.size() < labels * kMaxSources) shared.resize(labels * kMaxSources, 0);
        if (containment.size() < labels) {
            containment.resize(labels, 0);
            dirty.resize(labels, 0);
        }
        if (touched.size() < channels) touched.resize(channels, 0);
    }
    void touch(std::uint32_t channel) {
        if (touched[channel] == 0) {
            touched[channel] = 1;
            touched_channels.push_back(channel);
        }
    }
    void clear() {
        for (std::uint32_t label : dirty_labels) {
            std::fill_n(shared.begin() + static_cast<std::ptrdiff_t>(label * kMaxSources), kMaxSources, 0);
            containment[label] = 0;
            dirty[label] = 0;
        }
        for (std::uint32_t channel : touched_channels) touched[channel] = 0;
        dirty_labels.clear();
        touched_channels.clear();
        order.clear();
    }
};

RankScratch& rank_scratch() {
    thread_local RankScratch scratch;
    return scratch;
}

class ScratchGuard {
  public:
    explicit ScratchGuard(RankScratch& scratch) : scratch_(scratch) {}
    ~ScratchGuard() { scratch_.clear(); }
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

  private:
    RankScratch& scratch_;
};

void mark_label(RankScratch& scratch, const Index& index, std::uint32_t label) {
    if (scratch.dirty[label] == 0) {
        scratch.dirty[label] = 1;
        scratch.dirty_labels.push_back(label);
    }
    scratch.touch(index.summaries[label].channel);
}

// Records, for every guide label, the tokens it shares with each source label and whether the
// compact forms contain one another, and marks every channel with a positive term.
void gather(const Row& row, const Index& index, RankScratch& scratch) {
    for (std::size_t s = 0; s < row.sources.size(); ++s) {
        const LabelFeatures& source = row.sources[s].features;
        for (std::uint32_t token : source.tokens.ids) {
            for (std::uint32_t label : index.token_labels.of(token)) {
                mark_label(scratch, index, label);
                ++scratch.shared[label * kMaxSources + s];
            }
        }
        const std::string& cs = source.compact;
        if (cs.size() < 5) continue;
        const auto bit = static_cast<std::uint8_t>(1U << s);
        auto contain = [&](std::uint32_t label) {
            mark_label(scratch, index, label);
            scratch.containment[label] |= bit;
        };
        // Guide names that contain the source: look at the labels of its rarest 5-gram.
        std::span<const GramEntry> rarest;
        for (std::size_t p = 0; p + 5 <= cs.size(); ++p) {
            const auto range = gram_range(index.grams, pack_gram(cs.data() + p));
            if (p == 0 || range.size() < rarest.size()) rarest = range;
            if (range.empty()) break;
        }
        for (const GramEntry& entry : rarest) {
            const std::string& ct = index.labels[entry.label].features.compact;
            if (ct.size() >= cs.size() && ct.find(cs) != std::string::npos) contain(entry.label);
        }
        // Guide names contained in the source start with one of its 5-grams.
        for (std::size_t p = 0; p + 5 <= cs.size(); ++p) {
            for (const GramEntry& entry : gram_range(index.prefix_grams, pack_gram(cs.data() + p))) {
                const std::string& ct = index.labels[entry.label].features.compact;
                if (ct.size() <= cs.size() - p && cs.compare(p, ct.size(), ct) == 0) contain(entry.label);
            }
        }
    }
    auto touch_all = [&](const std::vector<std::uint32_t>& channels) {
        for (std::uint32_t channel : channels) scratch.touch(channel);
    };
    std::uint32_t topics = 0;
    for (const SourceLabel& source : row.sources) {
        topics |= source.features.topics;
        for (std::uint32_t id : source.features.callsigns.ids) {
            for (std::uint32_t channel : index.callsign_channels.of(id)) scratch.touch(channel);
        }
    }
    for (std::size_t bit = 0; bit < 32; ++bit) {
        if ((row.brands >> bit) & 1U) touch_all(index.brand_channels[bit]);
        if ((topics >> bit) & 1U) touch_all(index.topic_channels[bit]);
    }
    for (std::uint32_t id : row.protected_ids) {
        for (std::uint32_t channel : index.protected_channels.of(id)) scratch.touch(channel);
    }
}

PairTerms gathered_terms(const SourceLabel& s, std::size_t source_index, std::uint32_t label,
                         const Index& index, const RankScratch& scratch) {
    const LabelSummary& t = index.summaries[label];
    const LabelFeatures& source = s.features;
    PairTerms terms;
    terms.source_tokens = source.tokens.count;
    terms.shared_tokens = scratch.shared[label * kMaxSources + source_index];
    terms.union_tokens = source.tokens.count + t.tokens - terms.shared_tokens;
    terms.containment = ((scratch.containment[label] >> source_index) & 1U) != 0;
    terms.brand = (source.brands & t.brands) != 0;
    if (!source.callsigns.empty() && t.callsigns != 0) {
        terms.callsign_shared = shares_any(source.callsigns.ids, index.labels[label].features.callsigns.ids);
        terms.callsign_conflict = !terms.callsign_shared;
    }
    terms.topic_shared = (source.topics & t.topics) != 0;
    terms.topic_conflict = source.topics != 0 && t.topics != 0 && !terms.topic_shared;
    return terms;
}

double length_bound(std::size_t a, std::size_t b) { return ratio_of(std::min(a, b), a + b); }

// Upper bound of a channel's score from the name lengths and the exact other terms.
double channel_bound(const Row& row, std::uint32_t channel, const Index& index, const RankScratch& scratch) {
    const ChannelInfo& info = index.infos[channel];
    double best = 0.0;
    for (std::size_t s = 0; s < row.sources.size(); ++s) {
        const SourceLabel& source = row.sources[s];
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            const PairTerms terms = gathered_terms(source, s, label, index, scratch);
            best = std::max(best, combine(length_bound(source.size(), index.summaries[label].size), terms));
        }
    }
    return adjustment_for(row, info).apply(best);
}

// Whether a channel that shares nothing with the row could still take a place. No term is positive,
// so a pair scores at most 0.52 times its ratio (bounded by the lengths, then by the longest common
// subsequence) and the row-level adjustments can only lower the best pair.
bool untouched_may_take(const Row& row, std::uint32_t channel, const Index& index, const TopList& top) {
    if (top.may_take(0.0, channel)) return true;  // every channel scores at least 0
    const ChannelInfo& info = index.infos[channel];
    // 0.52 * 2 * m / total is surely below a place when 1.04 * m < cut * total, with room for rounding.
    const double cut = top.last_score() - 2e-4;
    auto surely_out = [&](std::size_t matched, std::size_t total) {
        return 1.04 * static_cast<double>(matched) < cut * static_cast<double>(total);
    };
    for (const SourceLabel& source : row.sources) {
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            const std::size_t size = index.summaries[label].size;
            const std::size_t total = source.size() + size;
            const std::size_t shorter = std::min(source.size(), size);
            if (surely_out(shorter, total) || !top.may_take(0.52 * ratio_of(shorter, total), channel))
                continue;
            if (source.bit_parallel) {
                const std::size_t common = common_subsequence(source, index.labels[label]);
                if (surely_out(common, total) || !top.may_take(0.52 * ratio_of(common, total), channel))
                    continue;
            }
            return true;
        }
    }
    return false;
}

// The channel's exact score, or nothing when it provably cannot take a place in `top`. A pair is
// computed only when its bound could raise the channel's best pair and still reach a place.
std::optional<double> channel_score(const Row& row, std::uint32_t channel, const Index& index,
                                    const RankScratch& scratch, const TopList& top) {
    const ChannelInfo& info = index.infos[channel];
    const Adjustment adjustment = adjustment_for(row, info);
    double best = 0.0;
    for (std::size_t s = 0; s < row.sources.size(); ++s) {
        const SourceLabel& source = row.sources[s];
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            const TargetLabel& target = index.labels[label];
            const std::size_t total = source.size() + target.size();
            const PairTerms terms = gathered_terms(source, s, label, index, scratch);
            double bound = combine(length_bound(source.size(), target.size()), terms);
            if (bound <= best || !top.may_take(adjustment.apply(bound), channel)) continue;
            if (source.bit_parallel) {
                bound = combine(ratio_of(common_subsequence(source, target), total), terms);
                if (bound <= best || !top.may_take(adjustment.apply(bound), channel)) continue;
            }
            best = std::max(best, combine(exact_ratio(source, target), terms));
        }
    }
    const double score = adjustment.apply(best);
    if (!top.may_take(score, channel)) return std::nullopt;
    return score;
}

// The candidate of a channel with its reasons, computed pair by pair as the rules state.
EpgCandidate make_candidate(const Row& row, const Ranked& ranked, const Index& index) {
    const ChannelInfo& info = index.infos[ranked.channel];
    const GuideChannelEntry& entry = index.channels[ranked.channel];
    PairScore best;
    for (const SourceLabel& source : row.sources) {
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            PairScore pair = scored_pair(source, index.labels[label], index.dictionary);
            if (pair.score > best.score) best = std::move(pair);
        }
    }
    std::vector<std::string> reasons = std::move(best.reasons);
    const auto shared_protected = shared_ids(row.protected_ids, info.protected_ids);
    if (!shared_protected.empty()) {
        std::vector<std::string> words;
        for (std::uint32_t id : shared_protected) words.push_back(index.dictionary.word(id));
        std::sort(words.begin(), words.end());
        reasons.push_back("shared identifier " + to_upper_ascii_copy(join(words, ", ")));
    }
    std::vector<std::string> distinct;
    for (auto& reason : reasons) {
        if (std::find(distinct.begin(), distinct.end(), reason) == distinct.end())
            distinct.push_back(std::move(reason));
    }
    return {entry.id, candidate_name(entry), ranked.score, join(distinct, "; ")};
}

std::vector<EpgCandidate> rank_row(const PlaylistChannel& playlist_row, const Index& index,
                                   std::size_t limit) {
    const std::size_t channel_count = index.channels.size();
    if (channel_count == 0 || limit == 0) return {};
    const Row row = make_row(playlist_row, index);
    RankScratch& scratch = rank_scratch();
    scratch.prepare(index.labels.size(), channel_count);
    const ScratchGuard guard(scratch);
    gather(row, index, scratch);

    TopList top(limit, index);
    auto consider = [&](std::uint32_t channel) {
        if (auto score = channel_score(row, channel, index, scratch, top))
            top.offer({round_score(*score), channel});
    };
    // Channels with a positive term first, most promising first, so that the places fill with strong
    // scores early and the bounds cut more.
    for (std::uint32_t channel : scratch.touched_channels) {
        scratch.order.emplace_back(channel_bound(row, channel, index, scratch), channel);
    }
    auto lower = [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::make_heap(scratch.order.begin(), scratch.order.end(), lower);
    for (auto end = scratch.order.end(); end != scratch.order.begin(); --end) {
        std::pop_heap(scratch.order.begin(), end, lower);
        const auto [bound, channel] = *(end - 1);
        if (top.full() && bound + 1e-4 < top.last_score()) break;  // the rest are bounded lower still
        if (top.may_take(bound, channel)) consider(channel);
    }
    // Every other channel scores at most 0.52.
    if (!top.full() || top.last_score() <= round_score(0.52)) {
        for (std::uint32_t channel = 0; channel < channel_count; ++channel) {
            if (scratch.touched[channel] != 0) continue;
            if (top.full() && !untouched_may_take(row, channel, index, top)) continue;
            consider(channel);
        }
    }

    std::vector<EpgCandidate> candidates;
    candidates.reserve(top.items().size());
    for (const Ranked& ranked : top.items()) candidates.push_back(make_candidate(row, ranked, index));
    return candidates;
}

EpgMatchResult decide(const PlaylistChannel& row, const Index& index) {
    EpgMatchResult result;
    if (!row.tvg_id.empty()) {
        if (auto it = index.first_by_id.find(row.tvg_id); it != index.first_by_id.end()) {
            return {index.channels[it->second].id, 1.0, "exact-id", "Exact TVG-ID match", "exact", {}};
        }
    }
    if (const std::string compact = normalize_id(row.tvg_id); !compact.empty()) {
        if (auto it = index.first_by_compact_id.find(compact); it != index.first_by_compact_id.end()) {
            return {index.channels[it->second].id, 0.98,   "normalized-id",
                    "Normalized TVG-ID match",     "high", {}};
        }
    }
    std::optional<std::uint32_t> by_name;
    for (const std::string* label : {&row.name, &row.tvg_name}) {
        const std::string name = normalize_name(*label);
        if (name.empty()) continue;
        if (auto it = index.first_by_name.find(name); it != index.first_by_name.end()) {
            by_name = std::min(by_name.value_or(it->second), it->second);
        }
    }
    if (by_name) {
        return {index.channels[*by_name].id, 0.99, "exact-name", "Exact channel-name match", "high", {}};
    }

    std::vector<EpgCandidate> candidates = rank_row(row, index, 3);
    if (candidates.empty()) return {"", 0.0, "none", "No EPG candidates are available", "none", {}};
    const EpgCandidate& best = candidates.front();
    const double runner_up = candidates.size() > 1 ? candidates[1].score : 0.0;
    const double margin = best.score - runner_up;

    std::set<std::string> row_callsigns, row_protected;
    std::uint32_t row_brands = 0, row_topics = 0;
    for (const std::string* label : {&row.name, &row.tvg_name, &row.tvg_id}) {
        if (label->empty()) continue;
        row_callsigns.merge(station_callsigns(*label));
        row_brands |= brand_mask(normalize_id(*label));
    }
    for (const std::string* label : {&row.name, &row.tvg_name}) {
        row_topics |= topic_mask(normalize_name(*label));
        row_protected.merge(protected_tokens(*label));
    }
    // The first channel with the candidate's id; its sets are unions over its display names and id.
    const ChannelInfo& target = index.infos[index.first_by_id.at(best.epg_id)];
    const bool callsign_shared =
        std::any_of(row_callsigns.begin(), row_callsigns.end(), [&](const auto& call) {
            const std::uint32_t id = index.dictionary.find(call);
            return id != kUnknown &&
                   std::binary_search(target.callsign_ids.begin(), target.callsign_ids.end(), id);
        });
    const bool brand_shared = (row_brands & target.brands) != 0;
    const bool topic_shared = (row_topics & target.topics) != 0;

    const double threshold = callsign_shared ? kSharedCallsignSuggestThreshold : kSmartMatchSuggestThreshold;
    const bool safe_margin = margin >= kSmartMatchMinMargin || best.score >= kNoMarginNeededScore;
    const bool format_compatible = row_topics == 0 || target.topics == 0 || topic_shared;
    const bool brand_only = brand_shared && !callsign_shared;
    const bool promotion_safe =
        !brand_only || format_compatible || best.score >= kFormatConflictOverrideScore;

    result.score = best.score;
    result.source = "none";
    if (best.score >= threshold && safe_margin && promotion_safe) {
        result.epg_id = best.epg_id;
        result.source = "suggested";
        result.confidence = best.score >= kHighConfidenceScore ? "high" : "medium";
        result.reason = "Smart match: " + best.name;
        result.reason += kMiddleDot;
        result.reason += percent_text(best.score) + "% confidence";
        if (!best.reason.empty()) {
            result.reason += kMiddleDot;
            result.reason += best.reason;
        }
    } else if (best.score >= kSmartMatchReviewThreshold) {
        result.confidence = "review";
        result.reason = "Closest guide candidate: " + best.name + " (" + percent_text(best.score) + "%)";
        result.reason += kDash;
        if (brand_only && !format_compatible) {
            result.reason += "same network/brand, but channel format conflicts";
        } else if (margin < kSmartMatchMinMargin && candidates.size() >= 2) {
            result.reason += "too close to " + candidates[1].name + " (" + percent_text(candidates[1].score) +
                             "%) to suggest safely";
        } else {
            result.reason += "confidence below automatic suggestion threshold";
        }
    } else {
        result.confidence = "low";
        if (!row_protected.empty()) {
            const std::vector<std::string> ids(row_protected.begin(), row_protected.end());
            result.reason = "No plausible guide channel shares station/brand identifier " +
                            to_upper_ascii_copy(join(ids, ", "));
        } else {
            result.reason = "No plausible EPG candidate found";
        }
    }
    result.candidates = std::move(candidates);
    return result;
}

}  // namespace

EpgMatcher::EpgMatcher(std::span<const GuideChannelEntry> guide_channels) {
    auto index = std::make_unique<Index>();
    index->channels = guide_channels;
    index->infos.resize(guide_channels.size());
    std::size_t label_count = 0;
    for (const GuideChannelEntry& entry : guide_channels) label_count += entry.names.size() + 1;
    index->labels.reserve(label_count);
    index->summaries.reserve(label_count);
    index->first_by_id.reserve(guide_channels.size());
    index->first_by_compact_id.reserve(guide_channels.size());
    index->first_by_name.reserve(label_count);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> token_pairs, protected_pairs, callsign_pairs;
    for (std::size_t c = 0; c < guide_channels.size(); ++c) {
        const auto channel = static_cast<std::uint32_t>(c);
        const GuideChannelEntry& entry = guide_channels[c];
        ChannelInfo& info = index->infos[c];
        info.lower_name = lower_case(candidate_name(entry));
        info.first_label = static_cast<std::uint32_t>(index->labels.size());
        index->first_by_id.emplace(entry.id, channel);
        // Labels of this channel by text; -1 for one whose normalised name is empty.
        std::vector<std::pair<std::string_view, std::ptrdiff_t>> seen;
        auto add_label = [&](std::string_view label, bool display_name) -> std::ptrdiff_t {
            if (label.empty()) return -1;
            for (const auto& [text, at] : seen) {
                if (text == label) return at;
            }
            TargetLabel target = make_target(label, index->dictionary, channel);
            const LabelFeatures& f = target.features;
            if (!f.protected_words.ids.empty())
                info.protected_ids = merged(info.protected_ids, f.protected_words.ids);
            if (!f.callsigns.ids.empty()) info.callsign_ids = merged(info.callsign_ids, f.callsigns.ids);
            info.brands |= f.brands;
            info.topics |= f.topics;
            if (f.norm.empty()) {  // scores 0 against anything
                seen.emplace_back(label, -1);
                return -1;
            }
            const auto label_index = static_cast<std::uint32_t>(index->labels.size());
            for (std::uint32_t token : f.tokens.ids) token_pairs.emplace_back(token, label_index);
            const std::string& ct = f.compact;
            for (std::size_t p = 0; p + 5 <= ct.size(); ++p) {
                index->grams.push_back({pack_gram(ct.data() + p), label_index});
            }
            if (ct.size() >= 5) index->prefix_grams.push_back({pack_gram(ct.data()), label_index});
            index->pools.add(target);
            index->summaries.push_back({static_cast<std::uint32_t>(f.norm.size()), f.tokens.count, f.brands,
                                        f.topics, channel, f.callsigns.count});
            index->labels.push_back(std::move(target));  // never reallocates: reserved for every label
            if (display_name) index->first_by_name.emplace(index->labels.back().features.norm, channel);
            seen.emplace_back(label, label_index);
            return label_index;
        };
        for (const std::string& name : entry.names) add_label(name, true);
        // normalize_id of the id is its label's compact form.
        if (const std::ptrdiff_t id_label = add_label(entry.id, false); id_label >= 0) {
            index->first_by_compact_id.emplace(
                index->labels[static_cast<std::size_t>(id_label)].features.compact, channel);
        }
        info.label_count = static_cast<std::uint32_t>(index->labels.size()) - info.first_label;
        for (std::uint32_t id : info.protected_ids) protected_pairs.emplace_back(id, channel);
        for (std::uint32_t id : info.callsign_ids) callsign_pairs.emplace_back(id, channel);
        for (std::size_t bit = 0; bit < 32; ++bit) {
            if ((info.brands >> bit) & 1U) index->brand_channels[bit].push_back(channel);
            if ((info.topics >> bit) & 1U) index->topic_channels[bit].push_back(channel);
        }
    }
    for (TargetLabel& label : index->labels) index->pools.attach(label);
    const std::size_t words = index->dictionary.size();
    index->token_labels.build(words, token_pairs);
    index->protected_channels.build(words, protected_pairs);
    index->callsign_channels.build(words, callsign_pairs);
    sort_grams(index->grams);
    sort_grams(index->prefix_grams);
    index_ = std::move(index);
}

EpgMatcher::~EpgMatcher() = default;
EpgMatcher::EpgMatcher(EpgMatcher&&) noexcept = default;
EpgMatcher& EpgMatcher::operator=(EpgMatcher&&) noexcept = default;

std::vector<EpgCandidate> EpgMatcher::rank(const PlaylistChannel& row, std::size_t limit) const {
    return rank_row(row, *index_, limit);
}

EpgMatchResult EpgMatcher::best_match(const PlaylistChannel& row) const { return decide(row, *index_); }

std::vector<EpgCandidate> rank_epg_candidates(const PlaylistChannel& row,
                                              std::span<const GuideChannelEntry> guide_channels,
                                              std::size_t limit) {
    return EpgMatcher(guide_channels).rank(row, limit);
}

EpgMatchResult best_epg_match(const PlaylistChannel& row, std::span<const GuideChannelEntry> guide_channels) {
    return EpgMatcher(guide_channels).best_match(row);
}

PageMatchRecords page_match_records(const std::vector<PlaylistChannel>& channels,
                                    const std::map<std::string, std::string>& guide_map,
                                    std::span<const GuideChannelEntry> guide_channels, unsigned threads) {
    const EpgMatcher matcher(guide_channels);
    // The entry a saved mapping names: the last channel with that id, as the reader's id map holds it.
    std::unordered_map<std::string_view, const GuideChannelEntry*> by_id;
    for (const GuideChannelEntry& entry : guide_channels) by_id.insert_or_assign(entry.id, &entry);

    PageMatchRecords records;
    records.rows.resize(channels.size());
    auto record_of = [&](const PlaylistChannel& row) {
        PageMatchRecord record;
        if (auto mapping = guide_map.find(channel_key(row)); mapping != guide_map.end()) {
            if (auto guide = by_id.find(mapping->second); guide != by_id.end()) {
                record.status = "manual";
                record.epg_id = mapping->second;
                record.score = 1.0;
                record.source = "manual";
                record.reason = "Saved manual mapping \u2192 " + candidate_name(*guide->second);
                record.confidence = "manual";
                return record;
            }
        }
        EpgMatchResult match = matcher.best_match(row);
        const std::string& source = match.source;
        record.status = source == "exact-id" || source == "normalized-id" || source == "exact-name"
                            ? "matched"
                        : source == "suggested" ? "suggested"
                                                : "unmatched";
        record.epg_id = std::move(match.epg_id);
        record.score = match.score;
        record.source = std::move(match.source);
        record.reason = std::move(match.reason);
        record.confidence = std::move(match.confidence);
        record.candidates = std::move(match.candidates);
        return record;
    };

    unsigned workers = threads == 0 ? std::max(1U, std::thread::hardware_concurrency()) : threads;
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, channels.size()));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        try {
            for (std::size_t i = next++; i < channels.size(); i = next++)
                records.rows[i] = record_of(channels[i]);
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next = channels.size();
        }
    };
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(workers - 1);
        for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);

    for (std::size_t i = 0; i < channels.size(); ++i) {
        const PageMatchRecord& record = records.rows[i];
        if (record.status == "manual") {
            ++records.matched_count;
            ++records.manual_count;
        } else if (record.status == "matched") {
            ++records.matched_count;
        } else if (record.status == "suggested") {
            ++records.suggested_count;
        } else {
            ++records.unmatched_count;
        }
        records.epg_status.insert_or_assign(channel_key(channels[i]), record);
    }
    return records;
}

}  // namespace halvorn::app
