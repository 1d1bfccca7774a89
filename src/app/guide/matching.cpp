// Ranking of the guide channels for one row, the decision and the page records.

#include "app/guide/matching_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

using Index = EpgMatcherIndex;

// ---------------------------------------------------------------------------------------------
// Formatting

std::string percent_text(double score) {
    // nearbyint follows the current rounding mode, by default half to even: 0.7312 gives "73" and
    // 0.625, exactly 62.5, gives "62".
    return std::to_string(static_cast<long long>(std::nearbyint(score * 100.0)));
}

constexpr std::string_view kMiddleDot = " \u00B7 ";
constexpr std::string_view kDash = " \u2014 ";

struct Row {
    std::vector<SourceLabel> sources;  // distinct labels with a non-empty normalised name
    // Both id lists are unions over the distinct labels, including a label whose normalised name
    // is empty and which therefore has no entry in sources.
    std::vector<std::uint32_t> protected_ids;
    std::vector<std::uint32_t> callsign_ids;
    // Counted from the words themselves, so a call sign the guide's dictionary does not know still
    // counts and can put the row in conflict with a channel.
    std::uint32_t callsign_count = 0;  // distinct call signs, known or not
    std::uint32_t brands = 0;
};

// Gives views into the row's own strings, so the row has to outlive them. There are at most three,
// in the order name, tvg_name, tvg_id; that order carries over to Row::sources and so to the
// source number used as slot and bit in the scratch tables.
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
        // Many rows repeat one text in two fields; scoring it again could not change the best
        // pair.
        if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
        seen.push_back(label);
        for (auto& word : station_callsigns(label)) callsigns.insert(word);
        SourceLabel source = make_source(label, index.dictionary);
        // Identifiers are taken before the check for an empty normalised name, so such a label
        // still counts for the row-level adjustments although it forms no pairs.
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
    // The shared identifier goes before the conflict, so one channel does not get both. A best
    // pair of 0.80 becomes 0.88 with a shared identifier, or 0.62 with a call sign conflict; a
    // shared brand then adds 0.05, giving 0.93 or 0.67. Results stay within 0 and 1. Applying this
    // to an upper bound must give an upper bound again, so any new step has to keep the order of
    // its inputs.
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
    // A conflict needs a call sign on both sides and no common one. The row's side uses the count
    // rather than the ids, because a call sign missing from the dictionary has no id here yet
    // still differs from the channel's.
    adjustment.callsign_conflict = row.callsign_count > 0 && !info.callsign_ids.empty() &&
                                   !shares_any(row.callsign_ids, info.callsign_ids);
    adjustment.brand_shared = (row.brands & info.brands) != 0;
    return adjustment;
}

struct Ranked {
    // Places are compared on the rounded score, so two channels whose exact scores differ by less
    // than the rounding step may tie and be ordered by name.
    double score;  // rounded
    std::uint32_t channel;
};

// The best `limit` channels seen so far, in final order: score descending, then lower-cased name
// descending, then document order.
class TopList {
  public:
    // The limit must be at least 1: with 0 the list would count as full while empty, and offer
    // would read a last item that is not there. top_channels returns early for that case.
    TopList(std::size_t limit, const Index& index) : limit_(limit), index_(index) {}

    // The channel number as last criterion makes this a strict total order, so the result does not
    // depend on the order in which channels are offered.
    bool better(const Ranked& a, const Ranked& b) const {
        if (a.score != b.score) return a.score > b.score;
        const int order = index_.infos[a.channel].lower_name.compare(index_.infos[b.channel].lower_name);
        if (order != 0) return order > 0;
        return a.channel < b.channel;
    }
    bool full() const { return items_.size() >= limit_; }
    // Needs a non-empty list; callers check full() first or run where the list is known to be
    // full.
    double last_score() const { return items_.back().score; }
    // Whether a channel whose exact score is at most `bound` could still take a place.
    bool may_take(double bound, std::uint32_t channel) const {
        if (!full()) return true;
        // Rounding moves a score by at most 0.00005.
        if (bound + 1e-4 < items_.back().score) return false;
        // Near the cut the bound is rounded like a real score and compared under the full order,
        // so a channel that could just tie still gets in when its name or position wins.
        return better({round_score(bound), channel}, items_.back());
    }
    void offer(const Ranked& ranked) {
        // Once the list is full, a channel has to beat the last item outright. One that does is
        // inserted in its place and pushes the last one out.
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
    // One flat table with kMaxSources neighbouring slots per label. With label 10 and source 2 the
    // slot is 10 * kMaxSources + 2.
    std::vector<std::uint32_t> shared;      // label * kMaxSources + source -> shared tokens
    std::vector<std::uint8_t> containment;  // label -> bit per source
    std::vector<std::uint8_t> dirty;        // label -> has entries above
    std::vector<std::uint8_t> touched;      // channel -> has a positive term with some label pair
    std::vector<std::uint32_t> touched_channels;
    std::vector<std::uint32_t> dirty_labels;
    std::vector<std::pair<double, std::uint32_t>> order;

    // The tables grow but do not shrink, so one thread can serve guides of different sizes. New
    // entries start at zero and old ones were zeroed by clear(), which is why gather may count
    // without initialising anything.
    void prepare(std::size_t labels, std::size_t channels) {
        if (shared.size() < labels * kMaxSources) shared.resize(labels * kMaxSources, 0);
        if (containment.size() < labels) {
            containment.resize(labels, 0);
            dirty.resize(labels, 0);
        }
        if (touched.size() < channels) touched.resize(channels, 0);
    }
    void touch(std::uint32_t channel) {
        // The flag keeps each channel in the list once, however many tokens, brands or topics lead
        // to it. top_channels relies on this, as a channel considered twice could take two places.
        if (touched[channel] == 0) {
            touched[channel] = 1;
            touched_channels.push_back(channel);
        }
    }
    void clear() {
        // Resets just the entries named in the two lists, so the cost follows what the row reached
        // and not the size of the guide. An entry written without being listed would leak into the
        // next row on this thread.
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

// One scratch per thread, so the workers of for_each_row rank without locking. A second ranking
// may start on the same thread after the first has returned, as decide does, but not from inside
// an admit callback, since both would share these tables.
RankScratch& rank_scratch() {
    thread_local RankScratch scratch;
    return scratch;
}

// Clears the scratch on each way out, an exception included; otherwise the next row on this thread
// would start with this row's counts and flags.
class ScratchGuard {
  public:
    explicit ScratchGuard(RankScratch& scratch) : scratch_(scratch) {}
    ~ScratchGuard() { scratch_.clear(); }
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

  private:
    RankScratch& scratch_;
};

// Has to go with each write to shared or containment, because clear() finds the entries to reset
// through dirty_labels. It also touches the channel that owns the label.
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
            // Walks from the token to the labels that carry it, so labels with no token in common
            // cost nothing. Each hit adds one, which makes the slot the size of the intersection
            // used by gathered_terms.
            for (std::uint32_t label : index.token_labels.of(token)) {
                mark_label(scratch, index, label);
                ++scratch.shared[label * kMaxSources + s];
            }
        }
        const std::string& cs = source.compact;
        // The containment search works through 5-grams, and a compact form under five characters
        // has none.
        if (cs.size() < 5) continue;
        const auto bit = static_cast<std::uint8_t>(1U << s);
        auto contain = [&](std::uint32_t label) {
            mark_label(scratch, index, label);
            scratch.containment[label] |= bit;
        };
        // Guide names that contain the source: look at the labels of its rarest 5-gram.
        std::span<const GramEntry> rarest;
        // A name containing the source contains each of its 5-grams, so the shortest of their
        // lists already holds every possible container. An 8-character source has four grams, at
        // positions 0 to 3. The first one seeds the minimum, since the initial empty span would
        // win each comparison, and an empty list ends the search because no guide name can then
        // contain the source.
        for (std::size_t p = 0; p + 5 <= cs.size(); ++p) {
            const auto range = gram_range(index.grams, pack_gram(cs.data() + p));
            if (p == 0 || range.size() < rarest.size()) rarest = range;
            if (range.empty()) break;
        }
        for (const GramEntry& entry : rarest) {
            // Sharing one gram does not prove containment, so the whole compact form is checked. A
            // label listed several times does no harm, as setting its bit again changes nothing.
            const std::string& ct = index.labels[entry.label].features.compact;
            if (ct.size() >= cs.size() && ct.find(cs) != std::string::npos) contain(entry.label);
        }
        // Guide names contained in the source start with one of its 5-grams.
        for (std::size_t p = 0; p + 5 <= cs.size(); ++p) {
            for (const GramEntry& entry : gram_range(index.prefix_grams, pack_gram(cs.data() + p))) {
                const std::string& ct = index.labels[entry.label].features.compact;
                // p is where the guide name would have to start, so it must fit in the remaining
                // cs.size() - p characters. "newshd" in "mynewshd" is found at p = 2: six
                // characters fit in the remaining six and compare equal.
                if (ct.size() <= cs.size() - p && cs.compare(p, ct.size(), ct) == 0) contain(entry.label);
            }
        }
    }
    // These properties need no counters: touching the channel is enough, because gathered_terms
    // and adjustment_for work them out again from the index.
    auto touch_all = [&](const std::vector<std::uint32_t>& channels) {
        for (std::uint32_t channel : channels) scratch.touch(channel);
    };
    // Topics are joined over the sources for finding channels; whether a given pair agrees is
    // decided later per label.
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
    // A shared protected word is no term of a pair, but it can raise the channel by 0.08. Without
    // this touch the channel would be handled as one that shares nothing, and untouched_may_take
    // would assume too low a bound.
    for (std::uint32_t id : row.protected_ids) {
        for (std::uint32_t channel : index.protected_channels.of(id)) scratch.touch(channel);
    }
}

// Assembles a pair's terms from the counters without comparing the names. It is valid between
// gather() for this row and the clearing of the scratch, and source_index must be the source's
// position in row.sources.
PairTerms gathered_terms(const SourceLabel& s, std::size_t source_index, std::uint32_t label,
                         const Index& index, const RankScratch& scratch) {
    const LabelSummary& t = index.summaries[label];
    const LabelFeatures& source = s.features;
    PairTerms terms;
    terms.source_tokens = source.tokens.count;
    terms.shared_tokens = scratch.shared[label * kMaxSources + source_index];
    // Tokens on both sides are counted once: 3 and 4 tokens with 2 shared give a union of 5.
    terms.union_tokens = source.tokens.count + t.tokens - terms.shared_tokens;
    terms.containment = ((scratch.containment[label] >> source_index) & 1U) != 0;
    terms.brand = (source.brands & t.brands) != 0;
    // When either side has no call sign, both flags stay as PairTerms sets them, so a missing call
    // sign is neither agreement nor conflict. The same holds for topics below, where a conflict
    // needs topics on both sides.
    if (!source.callsigns.empty() && t.callsigns != 0) {
        terms.callsign_shared = shares_any(source.callsigns.ids, index.labels[label].features.callsigns.ids);
        terms.callsign_conflict = !terms.callsign_shared;
    }
    terms.topic_shared = (source.topics & t.topics) != 0;
    terms.topic_conflict = source.topics != 0 && t.topics != 0 && !terms.topic_shared;
    return terms;
}

// At best the whole shorter name matches, so lengths 6 and 10 allow a ratio of at most 2 * 6 / 16
// = 0.75. This needs no look at the characters.
double length_bound(std::size_t a, std::size_t b) { return ratio_of(std::min(a, b), a + b); }

// Upper bound of a channel's score from the name lengths and the exact other terms.
double channel_bound(const Row& row, std::uint32_t channel, const Index& index, const RankScratch& scratch) {
    const ChannelInfo& info = index.infos[channel];
    double best = 0.0;
    for (std::size_t s = 0; s < row.sources.size(); ++s) {
        const SourceLabel& source = row.sources[s];
        // A channel's labels lie next to each other in the index, from first_label on.
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            const PairTerms terms = gathered_terms(source, s, label, index, scratch);
            // The ratio is the one estimated input here, and it is estimated upwards. The result
            // is an upper bound as long as combine does not fall when the ratio rises.
            best = std::max(best, combine(length_bound(source.size(), index.summaries[label].size), terms));
        }
    }
    return adjustment_for(row, info).apply(best);
}

// Whether a channel that shares nothing with the row could still take a place. No term is positive,
// so a pair scores at most 0.52 times its ratio (bounded by the lengths, then by the longest common
// subsequence) and the row-level adjustments can only lower the best pair.
bool untouched_may_take(const Row& row, std::uint32_t channel, const Index& index, const TopList& top) {
    // Assumes a full list, because last_score() reads its last item below; top_channels calls this
    // only in that state. If even a score of 0 could win a place by name or order, no closer look
    // is needed.
    if (top.may_take(0.0, channel)) return true;  // every channel scores at least 0
    const ChannelInfo& info = index.infos[channel];
    // 0.52 * 2 * m / total is surely below a place when 1.04 * m < cut * total, with room for rounding.
    const double cut = top.last_score() - 2e-4;
    // Compares products instead of dividing. With a last score of 0.40, 5 matching characters out
    // of a total of 20 give 5.2 against about 8.0, so the pair is out.
    auto surely_out = [&](std::size_t matched, std::size_t total) {
        return 1.04 * static_cast<double>(matched) < cut * static_cast<double>(total);
    };
    for (const SourceLabel& source : row.sources) {
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            const std::size_t size = index.summaries[label].size;
            const std::size_t total = source.size() + size;
            const std::size_t shorter = std::min(source.size(), size);
            // The cheap product test runs first. may_take then settles the narrow zone around the
            // cut, where rounding and name order matter.
            if (surely_out(shorter, total) || !top.may_take(0.52 * ratio_of(shorter, total), channel))
                continue;
            // The common subsequence is at most as long as the shorter name, so this second bound
            // can only be tighter. It costs a comparison of the characters and is therefore left
            // until the lengths have failed to rule the pair out.
            if (source.bit_parallel) {
                const std::size_t common = common_subsequence(source, index.labels[label]);
                if (surely_out(common, total) || !top.may_take(0.52 * ratio_of(common, total), channel))
                    continue;
            }
            // One pair that may reach a place is enough; channel_score then works out the real
            // score.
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
            // Skips a pair that cannot beat the best so far, or that would miss the list even with
            // the row-level adjustment. The adjustment is the same for each pair of the channel,
            // so it can be fixed before the loop.
            if (bound <= best || !top.may_take(adjustment.apply(bound), channel)) continue;
            if (source.bit_parallel) {
                // Same test with the tighter bound, so exact_ratio runs only for pairs that pass
                // each bound available to them.
                bound = combine(ratio_of(common_subsequence(source, target), total), terms);
                if (bound <= best || !top.may_take(adjustment.apply(bound), channel)) continue;
            }
            best = std::max(best, combine(exact_ratio(source, target), terms));
        }
    }
    const double score = adjustment.apply(best);
    // A pair skipped for missing the list may have been the channel's true best, leaving best too
    // low. The channel then has no place either, because the adjustment keeps the order, so it is
    // dropped here. A score that is returned is therefore exact.
    if (!top.may_take(score, channel)) return std::nullopt;
    return score;
}

// The candidate of a channel with its reasons, computed pair by pair as the rules state.
EpgCandidate make_candidate(const Row& row, const Ranked& ranked, const Index& index) {
    // The ranking keeps numbers only, so the pairs are scored again here with their reasons, for
    // the few channels that took a place.
    const ChannelInfo& info = index.infos[ranked.channel];
    const GuideChannelEntry& entry = index.channels[ranked.channel];
    PairScore best;
    for (const SourceLabel& source : row.sources) {
        for (std::uint32_t label = info.first_label; label < info.first_label + info.label_count; ++label) {
            PairScore pair = scored_pair(source, index.labels[label], index.dictionary);
            // The strict comparison keeps the first of equal pairs, so on a tie the reasons come
            // from the earlier row field and then from the earlier guide label.
            if (pair.score > best.score) best = std::move(pair);
        }
    }
    std::vector<std::string> reasons = std::move(best.reasons);
    const auto shared_protected = shared_ids(row.protected_ids, info.protected_ids);
    if (!shared_protected.empty()) {
        std::vector<std::string> words;
        for (std::uint32_t id : shared_protected) words.push_back(index.dictionary.word(id));
        // Sorted by word, so the text does not depend on how the dictionary numbers them.
        std::sort(words.begin(), words.end());
        reasons.push_back("shared identifier " + to_upper_ascii_copy(join(words, ", ")));
    }
    // Drops repeated reasons but keeps first occurrences in order, which a set would not.
    std::vector<std::string> distinct;
    for (auto& reason : reasons) {
        if (std::find(distinct.begin(), distinct.end(), reason) == distinct.end())
            distinct.push_back(std::move(reason));
    }
    // Uses the score from the ranking, which already includes the row-level adjustments;
    // best.score is that of the bare pair.
    return {entry.id, candidate_name(entry), ranked.score, join(distinct, "; ")};
}

// The best `limit` channels among those `admit` lets in, in final order.
template <typename Admit>
std::vector<Ranked> top_channels(const Row& row, const Index& index, std::size_t limit, const Admit& admit) {
    const std::size_t channel_count = index.channels.size();
    // The limit check also protects TopList, which cannot work with a limit of 0.
    if (channel_count == 0 || limit == 0) return {};
    RankScratch& scratch = rank_scratch();
    scratch.prepare(index.labels.size(), channel_count);
    // Set up before gather, so that the tables are cleared even if gather throws halfway.
    const ScratchGuard guard(scratch);
    gather(row, index, scratch);

    TopList top(limit, index);
    auto consider = [&](std::uint32_t channel) {
        // admit is asked before any score is computed, and refused channels take no place, so the
        // list holds the best admitted ones.
        if (!admit(channel)) return;
        if (auto score = channel_score(row, channel, index, scratch, top))
            top.offer({round_score(*score), channel});
    };
    // Channels with a positive term first, most promising first, so that the places fill with strong
    // scores early and the bounds cut more.
    for (std::uint32_t channel : scratch.touched_channels) {
        scratch.order.emplace_back(channel_bound(row, channel, index, scratch), channel);
    }
    // Puts the highest bound on top of the heap and, among equal bounds, the earlier channel.
    auto lower = [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::make_heap(scratch.order.begin(), scratch.order.end(), lower);
    // Each pop_heap moves the highest remaining bound to the end of the shrinking range. Taking
    // them one at a time avoids sorting the tail when the loop stops early.
    for (auto end = scratch.order.end(); end != scratch.order.begin(); --end) {
        std::pop_heap(scratch.order.begin(), end, lower);
        const auto [bound, channel] = *(end - 1);
        // Stopping needs the clear distance of 1e-4. Closer to the cut the next line skips just
        // this channel, because another with the same bound may still win on its name.
        if (top.full() && bound + 1e-4 < top.last_score()) break;  // the rest are bounded lower still
        if (top.may_take(bound, channel)) consider(channel);
    }
    // Every other channel scores at most 0.52.
    if (!top.full() || top.last_score() <= round_score(0.52)) {
        for (std::uint32_t channel = 0; channel < channel_count; ++channel) {
            // Touched channels were dealt with in the loop above, and offering one again could
            // list it twice.
            if (scratch.touched[channel] != 0) continue;
            if (top.full() && !untouched_may_take(row, channel, index, top)) continue;
            consider(channel);
        }
    }
    return top.items();
}

std::vector<EpgCandidate> candidates_of(const Row& row, const std::vector<Ranked>& ranked,
                                        const Index& index) {
    std::vector<EpgCandidate> candidates;
    candidates.reserve(ranked.size());
    for (const Ranked& item : ranked) candidates.push_back(make_candidate(row, item, index));
    return candidates;
}

std::vector<EpgCandidate> rank_row(const PlaylistChannel& playlist_row, const Index& index,
                                   std::size_t limit) {
    if (index.channels.empty() || limit == 0) return {};
    const Row row = make_row(playlist_row, index);
    // Admits the whole guide: the family rule belongs to decide, so this ranking may begin with a
    // channel that decide would not suggest.
    return candidates_of(row, top_channels(row, index, limit, [](std::uint32_t) { return true; }), index);
}

// Tries the lookups from strictest to loosest and returns on the first hit: raw id, normalised id,
// normalised name. The fuzzy ranking runs only when they fail. The order matters more than the
// score: a normalised id at 0.98 is taken before a name at 0.99 is looked for.
EpgMatchResult decide(const PlaylistChannel& row, const Index& index) {
    EpgMatchResult result;
    if (!row.tvg_id.empty()) {
        if (auto it = index.first_by_id.find(row.tvg_id); it != index.first_by_id.end()) {
            return {index.channels[it->second].id, 1.0, MatchSource::exact_id, "Exact TVG-ID match",
                    MatchConfidence::exact,        {}};
        }
    }
    // An id may have nothing left after normalising; it is then skipped and the names decide.
    if (const std::string compact = normalize_id(row.tvg_id); !compact.empty()) {
        if (auto it = index.first_by_compact_id.find(compact); it != index.first_by_compact_id.end()) {
            return {index.channels[it->second].id, 0.98,
                    MatchSource::normalized_id,    "Normalized TVG-ID match",
                    MatchConfidence::high,         {}};
        }
    }
    std::optional<std::uint32_t> by_name;
    for (const std::string* label : {&row.name, &row.tvg_name}) {
        const std::string name = normalize_name(*label);
        if (name.empty()) continue;
        if (auto it = index.first_by_name.find(name); it != index.first_by_name.end()) {
            // Both names may hit different channels, and the one earlier in the guide wins: hits
            // on channels 7 and 4 give 4.
            by_name = std::min(by_name.value_or(it->second), it->second);
        }
    }
    if (by_name) {
        return {index.channels[*by_name].id, 0.99, MatchSource::exact_name, "Exact channel-name match",
                MatchConfidence::high,       {}};
    }

    const Row ranked_row = make_row(row, index);
    const auto admit_all = [](std::uint32_t) { return true; };
    const std::vector<Ranked> top = top_channels(ranked_row, index, 3, admit_all);
    std::vector<EpgCandidate> candidates = candidates_of(ranked_row, top, index);
    // Happens only for an empty guide, since with one or more channels the ranking fills its
    // places even with scores of 0.
    if (candidates.empty())
        return {"", 0.0, MatchSource::none, "No EPG candidates are available", MatchConfidence::none, {}};

    // Only a channel of the row's own family member may be suggested; the others keep their places
    // in the list for review. Eligible channels keep their order, so those among the first places are
    // the best eligible ones; the rest of the guide is ranked again only when two are not there.
    FamilyMarks row_family;
    row_family.add_name(row.name);
    row_family.add_name(row.tvg_name);
    row_family.add_id(row.tvg_id);
    const auto conflict_of = [&](std::uint32_t channel) {
        return family_conflict(row_family, index.infos[channel].family);
    };
    const auto eligible = [&](std::uint32_t channel) { return conflict_of(channel) == FamilyConflict::none; };
    std::vector<Ranked> eligible_top;
    for (const Ranked& item : top) {
        if (eligible(item.channel)) eligible_top.push_back(item);
    }
    // Ranks again only if fewer than two are eligible, some listed channel was refused and the
    // guide has channels outside the list. If the first three are A, B and C and only B is
    // eligible, the runner-up to B has to be found further down.
    if (eligible_top.size() < 2 && eligible_top.size() < top.size() && top.size() < index.channels.size())
        eligible_top = top_channels(ranked_row, index, 2, eligible);
    // Just the best and its runner-up are used, for the score and the margin.
    if (eligible_top.size() > 2) eligible_top.resize(2);

    // A reference into candidates, so that list is moved into the result as the last step of each
    // path that uses it.
    const EpgCandidate& first = candidates.front();
    const FamilyConflict first_conflict = conflict_of(top.front().channel);
    // The result starts as "no suggestion" with the score of the overall first channel, eligible
    // or not. Only the suggestion branch below fills in epg_id.
    result.score = first.score;
    result.source = MatchSource::none;

    std::set<std::string> row_callsigns, row_protected;
    std::uint32_t row_brands = 0, row_topics = 0;
    for (const std::string* label : {&row.name, &row.tvg_name, &row.tvg_id}) {
        if (label->empty()) continue;
        row_callsigns.merge(station_callsigns(*label));
        row_brands |= brand_mask(normalize_id(*label));
    }
    // Topics and protected words come from the two names alone, whereas call signs and brands
    // above also count the tvg_id.
    for (const std::string* label : {&row.name, &row.tvg_name}) {
        row_topics |= topic_mask(normalize_name(*label));
        row_protected.merge(protected_tokens(*label));
    }

    // These values must also make sense when no channel is eligible, because the explanation
    // further down reads them: no brand-only match, no format conflict.
    bool brand_only = false, format_compatible = true;
    double margin = 0.0;
    if (!eligible_top.empty()) {
        // If the overall first channel was refused, the best eligible one needs a candidate of its
        // own; it may not be in the list at all.
        const EpgCandidate best = eligible_top.front().channel == top.front().channel
                                      ? first
                                      : make_candidate(ranked_row, eligible_top.front(), index);
        // Without a second eligible channel the margin is the whole score.
        const double runner_up = eligible_top.size() > 1 ? eligible_top[1].score : 0.0;
        margin = best.score - runner_up;
        // The first channel with the candidate's id; its sets are unions over its display names and id.
        const ChannelInfo& target = index.infos[index.first_by_id.at(best.epg_id)];
        const bool callsign_shared =
            std::any_of(row_callsigns.begin(), row_callsigns.end(), [&](const auto& call) {
                // A call sign unknown to the dictionary cannot belong to a channel. The binary
                // search needs target.callsign_ids in ascending order.
                const std::uint32_t id = index.dictionary.find(call);
                return id != kUnknown &&
                       std::binary_search(target.callsign_ids.begin(), target.callsign_ids.end(), id);
            });
        const bool brand_shared = (row_brands & target.brands) != 0;
        const bool topic_shared = (row_topics & target.topics) != 0;

        // A shared call sign selects its own threshold, which takes the place of the general one.
        const double threshold =
            callsign_shared ? kSharedCallsignSuggestThreshold : kSmartMatchSuggestThreshold;
        // An exact tie with another channel is settled by name order alone ("Tele 5 (niem.)" before
        // "Tele 5", or two channels both named "MBC Drama"): no ground for a suggestion.
        const bool tied = eligible_top.size() > 1 && margin == 0.0 &&
                          index.channels[eligible_top[1].channel].id != best.epg_id;
        // A high enough score makes up for a small margin, but not for an exact tie.
        const bool safe_margin =
            (margin >= kSmartMatchMinMargin || best.score >= kNoMarginNeededScore) && !tied;
        // Missing topics on either side count as compatible; a conflict needs topics on both sides
        // with none in common.
        format_compatible = row_topics == 0 || target.topics == 0 || topic_shared;
        brand_only = brand_shared && !callsign_shared;
        // When a brand is shared without a call sign and the topics conflict, the score has to
        // reach the override value: channels of one network look alike by name without being the
        // same channel.
        const bool promotion_safe =
            !brand_only || format_compatible || best.score >= kFormatConflictOverrideScore;

        if (best.score >= threshold && safe_margin && promotion_safe) {
            result.epg_id = best.epg_id;
            result.score = best.score;
            result.source = MatchSource::suggested;
            result.confidence =
                best.score >= kHighConfidenceScore ? MatchConfidence::high : MatchConfidence::medium;
            result.reason = "Smart match: " + best.name;
            result.reason += kMiddleDot;
            result.reason += percent_text(best.score) + "% confidence";
            if (!best.reason.empty()) {
                result.reason += kMiddleDot;
                result.reason += best.reason;
            }
            result.candidates = std::move(candidates);
            return result;
        }
    }

    // epg_id stays empty here, so the row counts as unmatched and the text tells the user why. The
    // branches run from the most specific cause to the general one, and the first that applies is
    // used.
    if (first.score >= kSmartMatchReviewThreshold) {
        result.confidence = MatchConfidence::review;
        result.reason = "Closest guide candidate: " + first.name + " (" + percent_text(first.score) + "%)";
        result.reason += kDash;
        if (first_conflict == FamilyConflict::time_shift) {
            result.reason += "another channel of the same family: the time shift differs";
        } else if (first_conflict == FamilyConflict::number) {
            result.reason += "another channel of the same family: the channel number differs";
        } else if (first_conflict == FamilyConflict::plus) {
            result.reason +=
                "another channel of the same family: only one of them is a \u201C+\u201D channel";
        } else if (brand_only && !format_compatible) {
            result.reason += "same network/brand, but channel format conflicts";
        } else if (margin < kSmartMatchMinMargin && eligible_top.size() >= 2) {
            const std::string& second = candidate_name(index.channels[eligible_top[1].channel]);
            result.reason += "too close to " + second + " (" + percent_text(eligible_top[1].score) +
                             "%) to suggest safely";
        } else {
            result.reason += "confidence below automatic suggestion threshold";
        }
    } else {
        result.confidence = MatchConfidence::low;
        if (!row_protected.empty()) {
            // Taken from a std::set, so the identifiers appear in alphabetical order.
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

MatchStatus status_of(MatchSource source) {
    switch (source) {
        case MatchSource::exact_id:
        case MatchSource::normalized_id:
        case MatchSource::exact_name:
            return MatchStatus::matched;
        case MatchSource::suggested:
            return MatchStatus::suggested;
        // Covers results for review and with low confidence too, as decide gives both the source
        // none. Manual rows get their status in manual_record and do not pass through here.
        case MatchSource::none:
        case MatchSource::manual:
            break;
    }
    return MatchStatus::unmatched;
}

}  // namespace

// The switch has no default, so compilers that check enum switches can point out a new value
// without a text. The return after it serves values outside the enum.
std::string_view to_text(MatchSource source) {
    switch (source) {
        case MatchSource::exact_id:
            return "exact-id";
        case MatchSource::normalized_id:
            return "normalized-id";
        case MatchSource::exact_name:
            return "exact-name";
        case MatchSource::suggested:
            return "suggested";
        case MatchSource::none:
            return "none";
        case MatchSource::manual:
            return "manual";
    }
    return "none";
}

std::string_view to_text(MatchConfidence confidence) {
    switch (confidence) {
        case MatchConfidence::exact:
            return "exact";
        case MatchConfidence::high:
            return "high";
        case MatchConfidence::medium:
            return "medium";
        case MatchConfidence::review:
            return "review";
        case MatchConfidence::low:
            return "low";
        case MatchConfidence::none:
            return "none";
        case MatchConfidence::manual:
            return "manual";
    }
    return "none";
}

std::string_view to_text(MatchStatus status) {
    switch (status) {
        case MatchStatus::manual:
            return "manual";
        case MatchStatus::matched:
            return "matched";
        case MatchStatus::suggested:
            return "suggested";
        case MatchStatus::unmatched:
            return "unmatched";
    }
    return "unmatched";
}

std::vector<EpgCandidate> EpgMatcher::rank(const PlaylistChannel& row, std::size_t limit) const {
    return rank_row(row, *index_, limit);
}

EpgMatchResult EpgMatcher::best_match(const PlaylistChannel& row) const { return decide(row, *index_); }

std::vector<EpgCandidate> rank_epg_candidates(const PlaylistChannel& row,
                                              std::span<const GuideChannelEntry> guide_channels,
                                              std::size_t limit) {
    // Builds a matcher for this one call. To look up several rows in the same guide, keep one
    // EpgMatcher instead.
    return EpgMatcher(guide_channels).rank(row, limit);
}

EpgMatchResult best_epg_match(const PlaylistChannel& row, std::span<const GuideChannelEntry> guide_channels) {
    return EpgMatcher(guide_channels).best_match(row);
}

namespace {

// The fields an automatic decision is made from, as one key: each length-prefixed, so no text can
// pass for two others.
std::string decision_key(const PlaylistChannel& row) {
    // A row with name "A1", no tvg_name and tvg_id "x" gives "2:A10:1:x". The key must cover each
    // row field that decide reads; if decide starts using another one, add it here, or rows that
    // differ in it would share a decision.
    std::string key;
    key.reserve(row.name.size() + row.tvg_name.size() + row.tvg_id.size() + 24);
    for (const std::string* field : {&row.name, &row.tvg_name, &row.tvg_id}) {
        key += std::to_string(field->size());
        key += ':';
        key += *field;
    }
    return key;
}

using Decisions = std::unordered_map<std::string, EpgMatchResult>;
// The entry a saved mapping names: the last channel with that id, as the reader's id map holds it.
using GuideById = std::unordered_map<std::string_view, const GuideChannelEntry*>;

GuideById guide_by_id(std::span<const GuideChannelEntry> guide_channels) {
    GuideById by_id;
    // Keys and pointers refer to the caller's entries, so the guide must outlive the map. With
    // duplicate ids the later entry replaces the earlier one, unlike the matcher's first_by_id,
    // which is used as the first channel with an id.
    for (const GuideChannelEntry& entry : guide_channels) by_id.insert_or_assign(entry.id, &entry);
    return by_id;
}

std::optional<PageMatchRecord> manual_record(const PlaylistChannel& row,
                                             const std::map<std::string, std::string>& guide_map,
                                             const GuideById& by_id) {
    auto mapping = guide_map.find(channel_key(row));
    if (mapping == guide_map.end()) return std::nullopt;
    auto guide = by_id.find(mapping->second);
    // A mapping to an id that is not in this guide is passed over, and the row gets an automatic
    // decision like one without a mapping.
    if (guide == by_id.end()) return std::nullopt;
    PageMatchRecord record;
    record.status = MatchStatus::manual;
    record.epg_id = mapping->second;
    record.score = 1.0;
    record.source = MatchSource::manual;
    record.reason = "Saved manual mapping \u2192 " + candidate_name(*guide->second);
    record.confidence = MatchConfidence::manual;
    return record;
}

PageMatchRecord automatic_record(EpgMatchResult match) {
    PageMatchRecord record;
    record.status = status_of(match.source);
    record.epg_id = std::move(match.epg_id);
    record.score = match.score;
    record.source = match.source;
    record.reason = std::move(match.reason);
    record.confidence = match.confidence;
    record.candidates = std::move(match.candidates);
    return record;
}

EpgMatchResult decision_of(const PageMatchRecord& record) {
    // Leaves out the status, which automatic_record derives again from the source, so a stored
    // decision turns back into the same record.
    return {record.epg_id, record.score, record.source, record.reason, record.confidence, record.candidates};
}

// Runs `work(i)` for every i below `count` on `threads` threads (0: one per hardware thread); the
// first failure stops the rest and is thrown here.
template <typename Work>
void for_each_row(std::size_t count, unsigned threads, const Work& work) {
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The next
    // line allows no more workers than rows; with no rows that makes 0, and the inline run ends at
    // once.
    unsigned workers = threads == 0 ? std::max(1U, std::thread::hardware_concurrency()) : threads;
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto run = [&] {
        try {
            // The atomic increment hands each index to one worker, so slow rows do not hold up a
            // fixed share of the others.
            for (std::size_t i = next++; i < count; i = next++) work(i);
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            // Moves the counter to the end so that no worker starts another row; rows already
            // under way still finish. Later failures are dropped.
            next = count;
        }
    };
    if (workers <= 1) {
        run();
    } else {
        // The jthreads join when the pool leaves this block. That must happen before failure is
        // read below without the lock, and while next, failure and the mutex, declared earlier,
        // still exist.
        std::vector<std::jthread> pool;
        pool.reserve(workers - 1);
        // One thread fewer than workers, because the calling thread takes part as well.
        for (unsigned w = 1; w < workers; ++w) pool.emplace_back(run);
        run();
    }
    if (failure) std::rethrow_exception(failure);
}

// The records of every row. An automatic decision found in `previous` (by decision_key) is taken
// from there; `made` counts the ones computed.
PageMatchRecords build_records(const std::vector<PlaylistChannel>& channels,
                               const std::map<std::string, std::string>& guide_map, const GuideById& by_id,
                               const EpgMatcher& matcher, unsigned threads, const Decisions* previous,
                               std::atomic<std::size_t>& made) {
    PageMatchRecords records;
    // Sized before the workers start, so each writes to its own element without a lock and the
    // vector does not move.
    records.rows.resize(channels.size());
    for_each_row(channels.size(), threads, [&](std::size_t i) {
        const PlaylistChannel& row = channels[i];
        // Manual mappings are looked up afresh on each call, ahead of the stored decisions, so a
        // changed mapping takes effect at once.
        if (auto manual = manual_record(row, guide_map, by_id)) {
            records.rows[i] = std::move(*manual);
            return;
        }
        if (previous != nullptr) {
            // The workers only read this table; its owner replaces it after they have finished.
            if (auto known = previous->find(decision_key(row)); known != previous->end()) {
                records.rows[i] = automatic_record(known->second);
                return;
            }
        }
        records.rows[i] = automatic_record(matcher.best_match(row));
        // Relaxed order is enough for a plain count, as joining the workers comes before it is
        // read.
        made.fetch_add(1, std::memory_order_relaxed);
    });

    for (std::size_t i = 0; i < channels.size(); ++i) {
        const PageMatchRecord& record = records.rows[i];
        if (record.status == MatchStatus::manual) {
            // A manual row counts as matched too: 2 manual and 5 automatic matches give a
            // matched_count of 7 and a manual_count of 2.
            ++records.matched_count;
            ++records.manual_count;
        } else if (record.status == MatchStatus::matched) {
            ++records.matched_count;
        } else if (record.status == MatchStatus::suggested) {
            ++records.suggested_count;
        } else {
            ++records.unmatched_count;
        }
        // Runs after the workers and in playlist order, so among rows with the same channel key
        // the last one sets the status.
        records.epg_status.insert_or_assign(channel_key(channels[i]), record);
    }
    return records;
}

}  // namespace

PageMatchRecords page_match_records(const std::vector<PlaylistChannel>& channels,
                                    const std::map<std::string, std::string>& guide_map,
                                    std::span<const GuideChannelEntry> guide_channels, unsigned threads) {
    const EpgMatcher matcher(guide_channels);
    std::atomic<std::size_t> made{0};
    // A one-off run without stored decisions; the count in made is not used.
    return build_records(channels, guide_map, guide_by_id(guide_channels), matcher, threads, nullptr, made);
}

struct PageRecordMatcher::State {
    explicit State(std::span<const GuideChannelEntry> guide_channels)
        : matcher(guide_channels), by_id(guide_by_id(guide_channels)) {}

    // The guide is fixed for the life of the object, which is what lets a decision be reused by
    // row text alone. A new guide needs a new PageRecordMatcher.
    const EpgMatcher matcher;
    // Points into the entries passed to the constructor, so the caller must keep them alive as
    // long as this object.
    const GuideById by_id;
    // Guards decisions and last_matched; the two members above are const.
    std::mutex mutex;
    Decisions decisions;  // of the rows of the last call that had no manual record
    std::size_t last_matched = 0;
};

PageRecordMatcher::PageRecordMatcher(std::span<const GuideChannelEntry> guide_channels)
    : state_(std::make_unique<State>(guide_channels)) {}

// Defined here because unique_ptr needs the complete State type to delete it.
PageRecordMatcher::~PageRecordMatcher() = default;

PageMatchRecords PageRecordMatcher::records(const std::vector<PlaylistChannel>& channels,
                                            const std::map<std::string, std::string>& guide_map,
                                            unsigned threads) {
    State& state = *state_;
    // Held through the whole matching, so calls on one object run one after another, and
    // last_matched() waits for a running call.
    const std::lock_guard lock(state.mutex);
    std::atomic<std::size_t> made{0};
    PageMatchRecords records =
        build_records(channels, guide_map, state.by_id, state.matcher, threads, &state.decisions, made);
    // Only the decisions of the rows now in the playlist are kept, so the table never outgrows it.
    Decisions kept;
    kept.reserve(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // A row with a manual mapping leaves the table; if the mapping is removed later, its
        // decision is computed again.
        if (records.rows[i].status == MatchStatus::manual) continue;
        // Rows with the same three fields share one entry, and the first stays.
        kept.try_emplace(decision_key(channels[i]), decision_of(records.rows[i]));
    }
    // Replaced only after the records are complete, so an exception during matching leaves the
    // earlier decisions in place.
    state.decisions = std::move(kept);
    // Counts rows computed in this call, not distinct keys: two identical new rows count as 2,
    // because neither sees the other's decision until the next call.
    state.last_matched = made.load();
    return records;
}

std::size_t PageRecordMatcher::last_matched() const {
    const std::lock_guard lock(state_->mutex);
    return state_->last_matched;
}

}  // namespace halvorn::app
