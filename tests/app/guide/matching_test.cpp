/*
 * Checks the guide matcher against a plain, slow copy of the same algorithm and against values
 * worked out by hand. The copy is layered: text ratio, pair score, ranking of the whole guide,
 * decision for one row, records for a page, each built on the ones before. It calls the production
 * functions for normalising, word sets and family marks, so those have their own tables of
 * expected results. Guides read from data files and generated ones go through the same comparison.
 * One test keeps a single matcher across a fixed chain of edits and counts how many rows it
 * matches again.
 */
#include "app/guide/matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/guide/matching_internal.hpp"
#include "test_common.hpp"
#include "util/text.hpp"

namespace halvorn::app {

// Readable failures.
void PrintTo(const EpgCandidate& c, std::ostream* out) {
    *out << "{" << c.epg_id << " | " << c.name << " | " << c.score << " | " << c.reason << "}";
}
// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of the printed types and outside the unnamed one below. The candidate list goes back through
// PrintToString, which ends in the EpgCandidate printer above.
void PrintTo(const EpgMatchResult& r, std::ostream* out) {
    *out << "{" << r.epg_id << " | " << r.score << " | " << to_text(r.source) << " | " << r.reason << " | "
         << to_text(r.confidence) << " | " << ::testing::PrintToString(r.candidates) << "}";
}
void PrintTo(const PairScore& p, std::ostream* out) {
    *out << "{" << p.score << " | " << ::testing::PrintToString(p.reasons) << "}";
}

namespace {

// ---------------------------------------------------------------------------------------------
// The algorithm exactly as written, without indexes, bounds or threads: what the matcher must equal.

namespace reference {

// Ratcliff/Obershelp over code points, block search as a dictionary of run lengths.
double ratio(std::string_view a_text, std::string_view b_text) {
    // Matching runs on code points, not bytes, so "é" counts as one character in the block sizes
    // and in the total length. "Ünïcödé" against "Unicode" shares n, c and d, giving 2 * 3 / 14.
    const std::vector<char32_t> a = util::decode_utf8(a_text);
    const std::vector<char32_t> b = util::decode_utf8(b_text);
    // Maps each character of b to its positions in rising order. The search below depends on that
    // order when it skips positions before blo and stops at the first one past the window.
    std::map<char32_t, std::vector<std::size_t>> b2j;
    for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    if (b.size() >= 200) {
        // From 200 characters on, a character of b found more than size / 100 + 1 times cannot
        // start a block. At 200 the limit is 3: an "a" found three times stays, a "b" found 197
        // times is dropped. Only b is filtered, so swapping the arguments can change the ratio.
        const std::size_t most = b.size() / 100 + 1;
        std::erase_if(b2j, [&](const auto& entry) { return entry.second.size() > most; });
    }
    struct Found {
        std::size_t i, j, size;
    };
    // Finds the longest common block inside a[alo, ahi) and b[blo, bhi). Among runs of equal size
    // the one found first wins, because only a strictly longer run replaces the best, and this
    // choice decides how the rest of both texts is split. A size of 0 means the windows share no
    // indexed character.
    auto longest = [&](std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // Holds the length of the common run that ends at a[i - 1] and at the keyed position of b.
        // A match at j extends the run recorded at j - 1, or starts one of length 1.
        std::map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            std::map<std::size_t, std::size_t> next;
            auto it = b2j.find(a[i]);
            if (it != b2j.end()) {
                for (std::size_t j : it->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    // With j at 0 there is no earlier position, and j - 1 would wrap around in the
                    // unsigned type.
                    const auto previous = j == 0 ? j2len.end() : j2len.find(j - 1);
                    const std::size_t k = (previous == j2len.end() ? 0 : previous->second) + 1;
                    next[j] = k;
                    if (k > bestsize) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            // The table is replaced, not merged, for each character of a: a run that did not
            // continue in this step has ended.
            j2len = std::move(next);
        }
        // The block may grow over characters left out of the index. For "aaabbbb" against three
        // "a" and 197 "b" the search finds "aaa" and the forward loop adds "bbbb", so 7 characters
        // match and the ratio is 14 / 207. The window limits keep the block off text that other
        // blocks already took.
        while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi &&
               a[besti + bestsize] == b[bestj + bestsize]) {
            ++bestsize;
        }
        return Found{besti, bestj, bestsize};
    };
    // Windows still to be searched. Only the sum of the block sizes is wanted, so the order in
    // which they are taken does not matter, and the explicit stack avoids recursion on long texts.
    std::vector<std::array<std::size_t, 4>> queue{{0, a.size(), 0, b.size()}};
    std::size_t matches = 0;
    while (!queue.empty()) {
        // The window is copied out before the pop, which destroys the element it came from.
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const Found found = longest(alo, ahi, blo, bhi);
        if (found.size == 0) continue;
        matches += found.size;
        // Only text to the left of the block in both strings, or to the right in both, can still
        // match. A side that is empty in either string adds nothing and is not queued.
        if (alo < found.i && blo < found.j) queue.push_back({alo, found.i, blo, found.j});
        if (found.i + found.size < ahi && found.j + found.size < bhi) {
            queue.push_back({found.i + found.size, ahi, found.j + found.size, bhi});
        }
    }
    const std::size_t total = a.size() + b.size();
    // Two empty texts count as equal, which also avoids dividing by zero. Otherwise "abcd" and
    // "bcde" share "bcd", so the result is 2 * 3 / 8 = 0.75.
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

// Goes through decimal text so that rounding applies to the exact binary value, with an exact half
// going to the even digit, and not to a product with 10000 that has been rounded itself. The
// buffer is ample for the scores of 0 to 1 passed here.
double round4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value);
    return std::strtod(text, nullptr);
}

// Both inputs are std::set, which gives the sorted order that set_intersection requires. The
// sorted result also fixes the order of the terms in the reason texts.
std::set<std::string> intersection(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Upper-casing works byte by byte. The cast to unsigned char is needed because a plain char can be
// negative, and toupper is not defined for such values.
std::string joined(const std::set<std::string>& words, bool upper) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ", ";
        out += word;
    }
    if (upper) {
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Scores one row label against one guide label. The base is 0.52 * ratio + 0.3 * coverage + 0.18 *
// jaccard, whose weights add up to 1; bonuses and penalties follow, and the sum is clamped to
// 0..1. Coverage divides by the words of s alone, so the arguments are not interchangeable: s is
// the row's side. Reasons are appended in the order of the steps, and tests compare them in that
// order.
PairScore pair(std::string_view s, std::string_view t) {
    const std::string ns = normalize_name(s), nt = normalize_name(t);
    // A label that normalises to nothing, such as "!!!", scores 0 with no reasons. Without this
    // return, two such labels would get the ratio 1.0 of two empty texts.
    if (ns.empty() || nt.empty()) return {};
    const auto S = meaningful_tokens(s), T = meaningful_tokens(t);
    const auto shared = intersection(S, T);
    std::set<std::string> all(S);
    all.insert(T.begin(), T.end());
    const double seq = ratio(ns, nt);
    const double coverage =
        S.empty() ? 0.0 : static_cast<double>(shared.size()) / static_cast<double>(S.size());
    const double jaccard =
        all.empty() ? 0.0 : static_cast<double>(shared.size()) / static_cast<double>(all.size());
    PairScore result;
    // For "Pluto TV Westerns" against "Westerns" this gives 0.52 * 0.64 + 0.3 * 1/2 + 0.18 * 1/2 =
    // 0.5728. Containment then adds 0.1 and the shared format 0.12, which makes 0.7928.
    double score = 0.52 * seq + 0.3 * coverage + 0.18 * jaccard;
    if (!shared.empty()) result.reasons.push_back("shared terms " + joined(shared, false));
    // Compact ids catch names that differ in spacing: "crime360" lies within "crime360us". The
    // shorter one needs at least 5 characters, so "kabc" gets no containment bonus.
    const std::string cs = normalize_id(s), ct = normalize_id(t);
    if (!cs.empty() && !ct.empty() && std::min(cs.size(), ct.size()) >= 5 &&
        (cs.find(ct) != std::string::npos || ct.find(cs) != std::string::npos)) {
        score += 0.1;
        result.reasons.emplace_back("compact-name containment");
    }
    if (const auto brands = intersection(canonical_brands(s), canonical_brands(t)); !brands.empty()) {
        score += 0.08;
        result.reasons.push_back("shared brand " + joined(brands, true));
    }
    // Call signs work both ways: a shared one adds 0.26, while two labels that each have call
    // signs but none in common lose 0.3. That penalty leaves no reason text. If either side has no
    // call sign, the score stays as it is.
    const auto cs_calls = station_callsigns(s), ct_calls = station_callsigns(t);
    if (const auto calls = intersection(cs_calls, ct_calls); !calls.empty()) {
        score += 0.26;
        result.reasons.push_back("shared station ID " + joined(calls, true));
    } else if (!cs_calls.empty() && !ct_calls.empty()) {
        score -= 0.3;
    }
    const auto P = topic_terms(s), Q = topic_terms(t);
    const auto formats = intersection(P, Q);
    if (!formats.empty()) {
        score += 0.12;
        result.reasons.push_back("shared format " + joined(formats, false));
    }
    // Formats lower the score only when both labels have some and none agrees; a label without a
    // format word conflicts with nothing.
    if (!P.empty() && !Q.empty() && formats.empty()) {
        score -= 0.28;
        result.reasons.emplace_back("conflicting channel format");
    }
    // Both limits are reached in the tests: "BBC One" against "BBC One HD" sums to about 1.088 and
    // gives 1.0, and "KABC Los Angeles" against "WABC" falls below 0 and gives 0.
    result.score = std::max(0.0, std::min(1.0, score));
    return result;
}

// Labels keep the order name, tvg_name, tvg_id, with empty ones left out. rank_all replaces its
// best pair only by a strictly higher score, so this order decides whose reasons are shown on a
// tie.
std::vector<std::string> row_labels(const PlaylistChannel& row) {
    std::vector<std::string> labels;
    for (const std::string& label : {row.name, row.tvg_name, row.tvg_id}) {
        if (!label.empty()) labels.push_back(label);
    }
    return labels;
}

// Display names come before the id, for the same tie rule as in row_labels. A channel without
// names is still compared through its id.
std::vector<std::string> guide_labels(const GuideChannelEntry& channel) {
    std::vector<std::string> labels;
    for (const std::string& name : channel.names) {
        if (!name.empty()) labels.push_back(name);
    }
    if (!channel.id.empty()) labels.push_back(channel.id);
    return labels;
}

// Collects the words of all labels of one side, so a call sign found only in the id counts for the
// whole row or channel. merge moves the nodes out of the temporary set and leaves words already
// present behind.
template <typename Of>
std::set<std::string> union_of(const std::vector<std::string>& labels, Of of) {
    std::set<std::string> out;
    for (const auto& label : labels) out.merge(of(label));
    return out;
}

// Every channel's candidate with the channel's place in the guide, in final order.
std::vector<std::pair<EpgCandidate, std::size_t>> rank_all(const PlaylistChannel& row,
                                                           const std::vector<GuideChannelEntry>& guide) {
    // These sets belong to the row as a whole and do not change from channel to channel. They feed
    // the adjustments made once the best label pair is known.
    const auto sources = row_labels(row);
    const auto row_protected = union_of(sources, protected_tokens);
    const auto row_calls = union_of(sources, station_callsigns);
    const auto row_brands = union_of(sources, canonical_brands);
    std::vector<std::pair<EpgCandidate, std::size_t>> candidates;
    for (const GuideChannelEntry& channel : guide) {
        const auto targets = guide_labels(channel);
        // Starting at 0 with a strict comparison means that a pair scoring 0 never supplies
        // reasons, even if it has some. A row without labels leaves every channel at 0.
        double best = 0.0;
        std::vector<std::string> reasons;
        for (const auto& s : sources) {
            for (const auto& t : targets) {
                PairScore scored = pair(s, t);
                if (scored.score > best) {
                    best = scored.score;
                    reasons = scored.reasons;
                }
            }
        }
        // Adjusts the best pair's score for the channel as a whole: 0.08 for a shared protected
        // word, or else 0.18 off when both sides have call signs and none agrees, then 0.05 for a
        // shared brand. Only the first adds a reason. For "NBC Sports" against NBCComedyVault.us
        // the best pair gives 0.2726, and 0.08 and 0.05 raise it to 0.4026.
        const auto shared = intersection(row_protected, union_of(targets, protected_tokens));
        const auto calls = union_of(targets, station_callsigns);
        if (!shared.empty()) {
            best = std::min(1.0, best + 0.08);
            reasons.push_back("shared identifier " + joined(shared, true));
        } else if (!row_calls.empty() && !calls.empty() && intersection(row_calls, calls).empty()) {
            best = std::max(0.0, best - 0.18);
        }
        if (!intersection(row_brands, union_of(targets, canonical_brands)).empty())
            best = std::min(1.0, best + 0.05);
        // Equal reasons are reduced to the first one in its place, so the joined text keeps the
        // order in which the steps gave them.
        std::vector<std::string> distinct;
        for (const auto& reason : reasons) {
            if (std::find(distinct.begin(), distinct.end(), reason) == distinct.end())
                distinct.push_back(reason);
        }
        std::string reason;
        for (const auto& part : distinct) reason += (reason.empty() ? "" : "; ") + part;
        // The second member is the channel's index in the guide, since exactly one candidate is
        // added per channel and the size is read before the insertion. best needs it to find the
        // family marks after sorting, because ids may repeat. Rounding happens here, before the
        // sort, so scores that agree to four decimals are ties.
        candidates.push_back(
            {{channel.id, channel.names.empty() ? channel.id : channel.names.front(), round4(best), reason},
             candidates.size()});
    }
    // Highest score first, then the lower-cased name in descending order. Stability matters:
    // channels equal in both keep guide order, as "Alpha" and "ALPHA" do in the tie test.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.first.score != b.first.score) return a.first.score > b.first.score;
        return lower_case(a.first.name) > lower_case(b.first.name);
    });
    return candidates;
}

// Cuts the list only after the whole guide has been ranked. A limit of 0 gives an empty list, and
// one beyond the guide's size gives everything.
std::vector<EpgCandidate> rank(const PlaylistChannel& row, const std::vector<GuideChannelEntry>& guide,
                               std::size_t limit) {
    std::vector<EpgCandidate> candidates;
    for (auto& [candidate, at] : rank_all(row, guide)) {
        if (candidates.size() < limit) candidates.push_back(candidate);
    }
    return candidates;
}

// The family marks of every guide channel, siblings found by comparing every pair of channels.
std::vector<matching_detail::FamilyMarks> guide_marks(const std::vector<GuideChannelEntry>& guide) {
    std::vector<std::vector<std::string>> stems;
    std::vector<matching_detail::FamilyMarks> marks(guide.size());
    for (std::size_t c = 0; c < guide.size(); ++c) {
        for (const auto& name : guide[c].names) marks[c].add_name(name);
        marks[c].add_id(guide[c].id);
        stems.emplace_back();
        for (const auto& name : guide[c].names) stems.back().push_back(family_stem(name));
    }
    // Channels are siblings when they share a non-empty family stem under different ids. Entries
    // that repeat one id do not count as each other's siblings. Empty stems are skipped, since
    // names such as "Россия 1" lose all their words and would otherwise be related to each other.
    // The stems of the whole guide must be complete before this pass, as d also runs over channels
    // after c.
    for (std::size_t c = 0; c < guide.size(); ++c) {
        for (std::size_t d = 0; d < guide.size(); ++d) {
            if (guide[d].id == guide[c].id) continue;
            for (const auto& mine : stems[c]) {
                if (!mine.empty() && std::find(stems[d].begin(), stems[d].end(), mine) != stems[d].end())
                    marks[c].has_siblings = true;
            }
        }
    }
    return marks;
}

// nearbyint follows the current rounding mode, half to even by default; 0.8717 becomes "87".
std::string percent(double score) {
    return std::to_string(static_cast<long long>(std::nearbyint(score * 100)));
}

// Decides for one row. The exact rules run in a fixed order, id, normalised id, then name, and the
// first hit returns at once without candidates. Only then is the guide ranked. Two channels matter
// from there: first, the best of the whole list, is the one a review text names, and top, the best
// one without a family conflict, is the only one that may be suggested.
EpgMatchResult best(const PlaylistChannel& row, const std::vector<GuideChannelEntry>& guide) {
    // An empty tvg_id must be skipped, as it would equal the empty id of a guide channel that has
    // none.
    if (!row.tvg_id.empty()) {
        for (const auto& channel : guide) {
            if (channel.id == row.tvg_id)
                return {channel.id, 1.0, MatchSource::exact_id, "Exact TVG-ID match", MatchConfidence::exact,
                        {}};
        }
    }
    // An id can normalise to nothing, for instance when it is written in Cyrillic. Comparing it
    // then would match a channel whose id also becomes empty.
    if (const std::string compact = normalize_id(row.tvg_id); !compact.empty()) {
        for (const auto& channel : guide) {
            if (normalize_id(channel.id) == compact) {
                return {channel.id,
                        0.98,
                        MatchSource::normalized_id,
                        "Normalized TVG-ID match",
                        MatchConfidence::high,
                        {}};
            }
        }
    }
    // Both row names count. A name that normalises to nothing is left out, or two unrelated
    // Cyrillic names would pass as equal. The guide is the outer loop, so the earliest channel
    // wins, whichever of the two names it matches.
    std::vector<std::string> names;
    for (const std::string& label : {row.name, row.tvg_name}) {
        if (std::string name = normalize_name(label); !name.empty()) names.push_back(name);
    }
    for (const auto& channel : guide) {
        for (const auto& display : channel.names) {
            if (std::find(names.begin(), names.end(), normalize_name(display)) != names.end()) {
                return {channel.id,
                        0.99,
                        MatchSource::exact_name,
                        "Exact channel-name match",
                        MatchConfidence::high,
                        {}};
            }
        }
    }
    const auto all = rank_all(row, guide);
    std::vector<EpgCandidate> candidates;
    for (std::size_t k = 0; k < all.size() && k < 3; ++k) candidates.push_back(all[k].first);
    // rank_all returns one candidate per channel, so the list is empty only for an empty guide.
    // The code below relies on this return when it takes candidates.front() and all.front().
    if (candidates.empty())
        return {"", 0.0, MatchSource::none, "No EPG candidates are available", MatchConfidence::none, {}};
    matching_detail::FamilyMarks row_marks;
    row_marks.add_name(row.name);
    row_marks.add_name(row.tvg_name);
    row_marks.add_id(row.tvg_id);
    const auto marks = guide_marks(guide);
    // Filters the complete ranking, not just the three candidates shown, so a suggestion can come
    // from a lower place. The order is kept, which makes the first two entries the best permitted
    // channel and its runner-up.
    std::vector<std::pair<EpgCandidate, std::size_t>> eligible;
    for (const auto& item : all) {
        if (family_conflict(row_marks, marks[item.second]) == matching_detail::FamilyConflict::none)
            eligible.push_back(item);
    }
    const EpgCandidate& first = candidates.front();
    const auto first_conflict = family_conflict(row_marks, marks[all.front().second]);
    const auto labels = row_labels(row);
    const auto row_calls = union_of(labels, station_callsigns);
    const auto row_brands = union_of(labels, canonical_brands);
    const std::vector<std::string> named{row.name, row.tvg_name};
    // The row's topics come from its two names only, without the id, whereas the target's topics
    // further down include its id.
    const auto row_topics = union_of(named, topic_terms);
    // Starts as the outcome without a suggestion: no id, the first candidate's score and the
    // candidate list. The suggestion branch replaces everything but the list; the review and low
    // branches fill in only confidence and reason.
    EpgMatchResult result{"", first.score, MatchSource::none, "", MatchConfidence::none, candidates};
    // These keep their starting values when every channel conflicts with the row. Neither the
    // format text nor the margin text can then be chosen below.
    bool brand_only = false, format_compatible = true;
    double margin = 0.0;
    if (!eligible.empty()) {
        const EpgCandidate& top = eligible.front().first;
        // A lone eligible channel is measured against 0, so its margin is its whole score.
        const double runner_up = eligible.size() > 1 ? eligible[1].first.score : 0.0;
        margin = top.score - runner_up;
        const GuideChannelEntry* target = nullptr;
        // The search always succeeds, since the id was taken from this guide, and target can be
        // dereferenced after it. When ids repeat, the first entry supplies the labels.
        for (const auto& channel : guide) {
            if (channel.id == top.epg_id) {
                target = &channel;
                break;
            }
        }
        const auto target_labels = guide_labels(*target);
        const auto shared_calls = intersection(row_calls, union_of(target_labels, station_callsigns));
        const auto shared_brands = intersection(row_brands, union_of(target_labels, canonical_brands));
        const auto target_topics = union_of(target_labels, topic_terms);
        // The bar drops from 0.72 to 0.66 once row and channel share a call sign. The runner-up
        // must also be at least 0.04 behind unless the top score reaches 0.88, and an exact tie
        // between different ids blocks the suggestion at any score. Entries with the same id do
        // not count as tied, though below 0.88 the margin still applies to them. "Comedy TV"
        // passes with 0.8717 - 0.8133 = 0.0584; "Comedy Plus" does not, with 0.8428 - 0.83 =
        // 0.0128.
        const double threshold = shared_calls.empty() ? 0.72 : 0.66;
        const bool tied = eligible.size() > 1 && margin == 0.0 && eligible[1].first.epg_id != top.epg_id;
        const bool safe_margin = (margin >= 0.04 || top.score >= 0.88) && !tied;
        // Formats are compatible when either side names none or when they share one. A brand match
        // without a shared call sign needs that, or else a score of at least 0.9, before it may be
        // suggested.
        format_compatible =
            row_topics.empty() || target_topics.empty() || !intersection(row_topics, target_topics).empty();
        brand_only = !shared_brands.empty() && shared_calls.empty();
        const bool promotion_safe = !brand_only || format_compatible || top.score >= 0.9;
        if (top.score >= threshold && safe_margin && promotion_safe) {
            result.epg_id = top.epg_id;
            result.score = top.score;
            result.source = MatchSource::suggested;
            result.confidence = top.score >= 0.84 ? MatchConfidence::high : MatchConfidence::medium;
            result.reason = "Smart match: " + top.name + " \u00B7 " + percent(top.score) + "% confidence";
            if (!top.reason.empty()) result.reason += " \u00B7 " + top.reason;
            return result;
        }
    }
    // Explains why nothing was suggested, naming the first candidate from 0.58 upwards. The causes
    // are tried in a fixed order: family conflict, brand with another format, narrow margin, then
    // the threshold. Several can hold at once and only the earliest is given: "Fox News" with
    // 0.6767 is also under 0.72, yet its text speaks of the format.
    if (first.score >= 0.58) {
        result.confidence = MatchConfidence::review;
        result.reason = "Closest guide candidate: " + first.name + " (" + percent(first.score) + "%)";
        const std::string family = " \u2014 another channel of the same family: ";
        if (first_conflict == matching_detail::FamilyConflict::time_shift) {
            result.reason += family + "the time shift differs";
        } else if (first_conflict == matching_detail::FamilyConflict::number) {
            result.reason += family + "the channel number differs";
        } else if (first_conflict == matching_detail::FamilyConflict::plus) {
            result.reason += family + "only one of them is a \u201C+\u201D channel";
        } else if (brand_only && !format_compatible) {
            result.reason += " \u2014 same network/brand, but channel format conflicts";
        } else if (margin < 0.04 && eligible.size() >= 2) {
            // The size test in the condition makes eligible[1] valid here. The margin alone would
            // not, being 0 also when no channel was eligible.
            result.reason += " \u2014 too close to " + eligible[1].first.name + " (" +
                             percent(eligible[1].first.score) + "%) to suggest safely";
        } else {
            result.reason += " \u2014 confidence below automatic suggestion threshold";
        }
    } else {
        result.confidence = MatchConfidence::low;
        // Only protected words of the two names are listed, in upper case; those of the id are
        // not.
        const auto ids = union_of(named, protected_tokens);
        result.reason =
            ids.empty() ? "No plausible EPG candidate found"
                        : "No plausible guide channel shares station/brand identifier " + joined(ids, true);
    }
    return result;
}

// Builds the records row by row: a saved mapping is used if its id is in the guide, otherwise best
// decides. A manual row counts as matched and as manual, so the matched, suggested and unmatched
// counts together give the number of rows.
PageMatchRecords page(const std::vector<PlaylistChannel>& rows, const std::map<std::string, std::string>& map,
                      const std::vector<GuideChannelEntry>& guide) {
    PageMatchRecords records;
    for (const auto& row : rows) {
        PageMatchRecord record;
        const std::string key = channel_key(row);
        const GuideChannelEntry* mapped = nullptr;
        if (auto it = map.find(key); it != map.end()) {
            // The scan does not stop at a hit, so among channels with one id the last supplies the
            // display name. An id that the guide lacks leaves mapped null and the row to automatic
            // matching.
            for (const auto& channel : guide) {
                if (channel.id == it->second) mapped = &channel;
            }
        }
        if (mapped != nullptr) {
            record = {
                MatchStatus::manual,
                mapped->id,
                1.0,
                MatchSource::manual,
                "Saved manual mapping \u2192 " + (mapped->names.empty() ? mapped->id : mapped->names.front()),
                MatchConfidence::manual,
                {}};
            ++records.matched_count;
            ++records.manual_count;
        } else {
            const EpgMatchResult match = best(row, guide);
            // All three exact sources give the status matched, including the normalised id with
            // its score of 0.98. A suggestion is counted apart from them.
            const bool exact = match.source == MatchSource::exact_id ||
                               match.source == MatchSource::normalized_id ||
                               match.source == MatchSource::exact_name;
            record = {exact                                    ? MatchStatus::matched
                      : match.source == MatchSource::suggested ? MatchStatus::suggested
                                                               : MatchStatus::unmatched,
                      match.epg_id,
                      match.score,
                      match.source,
                      match.reason,
                      match.confidence,
                      match.candidates};
            if (exact) {
                ++records.matched_count;
            } else if (match.source == MatchSource::suggested) {
                ++records.suggested_count;
            } else {
                ++records.unmatched_count;
            }
        }
        // Each row keeps its own record here, while epg_status has one per key, so a later row
        // with the same key replaces the earlier record.
        records.rows.push_back(record);
        records.epg_status[key] = record;
    }
    return records;
}

}  // namespace reference

// ---------------------------------------------------------------------------------------------
// Fixtures

PlaylistChannel row_named(std::string name, std::string tvg_id = "", std::string tvg_name = "") {
    PlaylistChannel row;
    row.name = std::move(name);
    row.tvg_id = std::move(tvg_id);
    row.tvg_name = std::move(tvg_name);
    return row;
}

GuideChannelEntry guide_channel(std::string id, std::vector<std::string> names) {
    return {std::move(id), std::move(names), ""};
}

// Two channels share the word "Comedy" and the third does not, so small changes to a row's name
// move the result between a suggestion, a narrow margin and a low score.
const std::vector<GuideChannelEntry> kComedyGuide = {
    guide_channel("ComedyCentral.us", {"Comedy Central"}),
    guide_channel("ComedyDynamics.us", {"Comedy Dynamics"}),
    guide_channel("CineMax.us", {"Cinemax"}),
};

std::vector<double> scores_of(const std::vector<EpgCandidate>& candidates) {
    std::vector<double> scores;
    for (const auto& candidate : candidates) scores.push_back(candidate.score);
    return scores;
}

// ---------------------------------------------------------------------------------------------
// Text functions

TEST(MatchTextTest, NormalisesNamesAndIds) {
    struct Case {
        std::string_view text, name, id;
    };
    // The two forms treat other characters differently: a name turns each run of them into one
    // space and trims the ends, an id drops them. So "Télé Québec" becomes four words in one and
    // "tlqubec" in the other.
    const Case cases[] = {
        {"Fox-News  HD!", "fox news hd", "foxnewshd"},
        {"BBC.One-HD", "bbc one hd", "bbconehd"},
        {"  ", "", ""},
        {"", "", ""},
        {"Télé Québec", "t l qu bec", "tlqubec"},  // accented letters separate words
        {"Первый канал", "", ""},
        {"\u212A-TV", "k tv", "ktv"},             // the Kelvin sign lower-cases to k
        {"\u0130ZM\u0130R", "i zmi r", "izmir"},  // İ lower-cases to i and a combining dot
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_name(c.text), c.name) << c.text;
        EXPECT_EQ(normalize_id(c.text), c.id) << c.text;
    }
}

TEST(MatchTextTest, WordSets) {
    using Set = std::set<std::string>;
    struct Case {
        std::string_view text;
        Set meaningful, protected_words, brands, callsigns, topics;
    };
    // A word can be in several sets at once. "WABC" is a meaningful word, a protected word and a
    // call sign, and it carries the brand "abc", while "NEWS" in the same name is only a topic.
    // Upper case matters for protected words: "NBCU" is one and "ABCdef" is not.
    const Case cases[] = {
        {"WABC-TV 7 NEWS", {"wabc"}, {"wabc"}, {"abc"}, {"wabc"}, {"news"}},
        {"Pluto TV Westerns", {"pluto", "westerns"}, {}, {"pluto"}, {}, {"westerns"}},
        {"KABC-DT", {"kabc", "dt"}, {"kabc"}, {"abc"}, {"kabc"}, {}},
        {"2024 Live", {"2024"}, {"2024"}, {}, {}, {"live"}},
        {"ABCdef", {"abcdef"}, {}, {"abc"}, {}, {}},
        {"NBCU", {"nbcu"}, {"nbcu"}, {"nbc"}, {}, {}},
        {"Nickelodeon", {"nickelodeon"}, {}, {"nick"}, {}, {}},
        {"MSNBC", {"msnbc"}, {"msnbc"}, {"nbc"}, {}, {}},
        {"Nat Geo Wild", {"nat", "geo", "wild"}, {}, {"toon goggles"}, {}, {}},
        {"Film Rise Sci-Fi", {"film", "rise", "sci", "fi"}, {}, {"filmrise"}, {}, {"sci", "fi"}},
        {"WXYZ Detroit", {"wxyz", "detroit"}, {"wxyz"}, {}, {"wxyz"}, {}},
        // Whole words only: a longer run, an underscore or a letter of another script joins the word.
        {"ABCDEFGH ABCDEFGHI KA_BC KABCé ÀBCD",
         {"abcdefgh", "abcdefghi", "ka", "bc", "kabc", "bcd"},
         {"abcdefgh"},
         {"abc"},
         {},
         {}},
        {"The Movie Channel HD", {}, {}, {}, {}, {"movie"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meaningful_tokens(c.text), c.meaningful) << c.text;
        EXPECT_EQ(protected_tokens(c.text), c.protected_words) << c.text;
        EXPECT_EQ(canonical_brands(c.text), c.brands) << c.text;
        EXPECT_EQ(station_callsigns(c.text), c.callsigns) << c.text;
        EXPECT_EQ(topic_terms(c.text), c.topics) << c.text;
    }
}

TEST(MatchTextTest, LowerCaseFollowsTheFullUnicodeMapping) {
    EXPECT_EQ(lower_case("Zeta ALPHA"), "zeta alpha");
    EXPECT_EQ(lower_case("ΟΔΟΣ ΣΑΣ"), "οδος σας");  // a capital sigma that ends a word is final
    EXPECT_EQ(lower_case("Σ"), "σ");
    // One capital letter becomes two code points here, so lower-casing can lengthen a text.
    EXPECT_EQ(lower_case("\u0130stanbul"), "i\u0307stanbul");
    EXPECT_EQ(lower_case("ÉCOLE"), "école");
}

// ---------------------------------------------------------------------------------------------
// Ratio and rounding

TEST(MatchRatioTest, WorkedValues) {
    struct Case {
        std::string a, b;
        double expected;
    };
    const Case cases[] = {
        {"abcd", "bcde", 0.75},
        {"pluto tv westerns", "westerns", 0.64},
        {"crime 360", "crime360 us", 0.8},
        {"", "", 1.0},
        {"abc", "", 0.0},
        // In a second text of 200 or more, a character found more than 3 times cannot start a block...
        {std::string(10, 'b'), "aaa" + std::string(197, 'b'), 0.0},
        // ...but a block found otherwise extends over it.
        {"aaabbbb", "aaa" + std::string(197, 'b'), 14.0 / 207.0},
        // Below 200 characters nothing is popular.
        {std::string(10, 'b'), "aaa" + std::string(196, 'b'), 20.0 / 209.0},
        // The order matters: only the second text's characters can be popular.
        {"aaa" + std::string(197, 'b'), std::string(10, 'b'), 20.0 / 210.0},
        {"Ünïcödé", "Unicode", 2.0 * 3 / 14},
    };
    // Both implementations are held to the worked values, because the random comparison below
    // could not show an error that they share.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
        EXPECT_DOUBLE_EQ(reference::ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

TEST(MatchRatioTest, EqualsThePlainBlockSearchOnRandomTexts) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Small alphabets produce many repeated and overlapping blocks, which puts the choice between
    // equal blocks to the test. The last alphabet mixes characters of one to four UTF-8 bytes.
    const std::vector<std::string> alphabets = {"ab", "abc ", "abcdefghij klmnop", "aé€😀 b"};
    for (int n = 0; n < 3000; ++n) {
        const auto& alphabet = alphabets[n % alphabets.size()];
        const auto points = util::decode_utf8(alphabet);
        auto text = [&](std::size_t most) {
            std::string out;
            const std::size_t size = random() % (most + 1);
            for (std::size_t k = 0; k < size; ++k) out += util::encode_utf8(points[random() % points.size()]);
            return out;
        };
        // The alphabet changes with n % 4 and the length with n % 5, so each alphabet also gets
        // long texts. The popularity rule needs a second text of at least 200 characters, which
        // lengths drawn from 0 to 420 reach about half of the time.
        const std::size_t most = n % 5 == 0 ? 420 : 40;  // long ones exercise the popularity rule
        const std::string a = text(most), b = text(most);
        ASSERT_EQ(ratio(a, b), reference::ratio(a, b)) << a << " / " << b;
    }
}

TEST(MatchRatioTest, RoundingIsHalfEvenOnTheExactValue) {
    // 0.03125 is 1/32 and has an exact binary form, so it lies precisely between 0.0312 and
    // 0.0313.
    EXPECT_EQ(round_score(0.03125), 0.0312);  // an exact half rounds to even
    EXPECT_EQ(round_score(0.09375), 0.0938);
    EXPECT_EQ(round_score(0.87171), 0.8717);
    EXPECT_EQ(round_score(1.0), 1.0);
    EXPECT_EQ(round_score(0.0), 0.0);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 0; n < 200000; ++n) {
        // Uniform values hardly ever fall on a half, so every second value is k / 320000. There
        // 0.00005 equals 16 steps, and one value in 32 is a decimal half or the double nearest to
        // it.
        const double value = n % 2 == 0 ? unit(random) : static_cast<double>(random() % 320001) / 320000.0;
        ASSERT_EQ(round_score(value), reference::round4(value)) << value;
    }
}

// ---------------------------------------------------------------------------------------------
// Pair score

TEST(MatchPairScoreTest, WorkedExamples) {
    struct Case {
        std::string_view source, target;
        double score, tolerance;
        std::vector<std::string> reasons;
    };
    // The NBC case has the base 0.52 * 12/28 + 0.3 * 1/2 + 0.18 * 1/4 = 0.4179; the brand adds
    // 0.08 and the clash of news with comedy takes 0.28, leaving 0.2179. The KABC case has 0.52 *
    // 10/25 + 0.3 * 1/3 + 0.18 * 1/4 = 0.353, plus 0.08 for the brand and 0.26 for the call sign,
    // which makes 0.693.
    const Case cases[] = {
        {"Pluto TV Westerns",
         "Westerns",
         0.7928,
         5e-5,
         {"shared terms westerns", "compact-name containment", "shared format westerns"}},
        {"NBC News NOW",
         "NBC Comedy Vault",
         0.21785714,
         5e-9,
         {"shared terms nbc", "shared brand NBC", "conflicting channel format"}},
        {"KABC 7 Los Angeles",
         "KABC-DT",
         0.693,
         5e-4,
         {"shared terms kabc", "shared brand ABC", "shared station ID KABC"}},
        {"BBC One",
         "BBC One HD",
         1.0,
         0.0,
         {"shared terms bbc, one", "compact-name containment", "shared brand BBC"}},
        {"Crime 360", "Crime360.us", 0.516, 5e-4, {"compact-name containment"}},
        {"!!!", "BBC One", 0.0, 0.0, {}},
        {"BBC One", "", 0.0, 0.0, {}},
    };
    for (const auto& c : cases) {
        const PairScore scored = candidate_pair_score(c.source, c.target);
        EXPECT_NEAR(scored.score, c.score, c.tolerance) << c.source << " / " << c.target;
        EXPECT_EQ(scored.reasons, c.reasons) << c.source << " / " << c.target;
        // The hand-worked numbers allow a tolerance; this comparison does not, and it covers the
        // reasons as well as the score.
        EXPECT_EQ(scored, reference::pair(c.source, c.target)) << c.source << " / " << c.target;
    }
    // The brand is recognised in "TG Kids" as well as in the full name. Only the presence of the
    // reason is tested, not its place among the others.
    const PairScore toon = candidate_pair_score("Toon Goggles", "TG Kids");
    EXPECT_NE(std::find(toon.reasons.begin(), toon.reasons.end(), "shared brand TOON GOGGLES"),
              toon.reasons.end());
}

TEST(MatchPairScoreTest, CallSignsOfDifferentStationsPull) {
    const PairScore same = candidate_pair_score("KABC Los Angeles", "KABC");
    // Both labels carry the brand ABC, so this pair starts at 0.52 * 6/20 + 0.08 = 0.236 before
    // the penalty for different call signs.
    const PairScore other = candidate_pair_score("KABC Los Angeles", "WABC");
    EXPECT_NE(std::find(same.reasons.begin(), same.reasons.end(), "shared station ID KABC"),
              same.reasons.end());
    // Disjoint call signs take 0.3 off without a reason; the clamp keeps the score at 0.
    EXPECT_EQ(other.score, 0.0);
    EXPECT_EQ(other, reference::pair("KABC Los Angeles", "WABC"));
}

// ---------------------------------------------------------------------------------------------
// Ranking and decision

TEST(MatchDecisionTest, WorkedDecisions) {
    struct Case {
        std::string name;
        std::string source, confidence, reason;
        std::vector<double> scores;  // the leading candidate scores
    };
    // For "Comedy TV" against "Comedy Central" the ratio is 16/23, coverage 1 and jaccard 1/2:
    // 0.3617 + 0.3 + 0.09, plus 0.12 for the shared format, gives 0.8717. That is high confidence,
    // which begins at 0.84. "Comedy Centre" with 0.7922 lies between 0.72 and 0.84 and is medium.
    const Case cases[] = {
        {"Comedy TV",
         "suggested",
         "high",
         "Smart match: Comedy Central \u00B7 87% confidence \u00B7 shared terms comedy; shared format comedy",
         {0.8717, 0.8133, 0.1642}},
        {"Comedy Plus",
         "none",
         "review",
         "Closest guide candidate: Comedy Central (84%) \u2014 too close to Comedy Dynamics (83%) to suggest "
         "safely",
         {0.8428, 0.83}},
        {"Comedy Centre", "suggested", "medium", "", {0.7922}},
        {"Cinema One", "none", "low", "No plausible EPG candidate found", {0.3671}},
        {"WXYZ Detroit",
         "none",
         "low",
         "No plausible guide channel shares station/brand identifier WXYZ",
         {}},
    };
    for (const auto& c : cases) {
        const EpgMatchResult result = best_epg_match(row_named(c.name), kComedyGuide);
        EXPECT_EQ(to_text(result.source), c.source) << c.name;
        EXPECT_EQ(to_text(result.confidence), c.confidence) << c.name;
        // An empty reason in the table means that this loop does not compare the text; the one for
        // "Comedy Centre" is checked after the loop by its beginning.
        if (!c.reason.empty()) {
            EXPECT_EQ(result.reason, c.reason) << c.name;
        }
        // The table may list fewer scores than there are candidates, but never more, or the loop
        // below would read past the end.
        ASSERT_GE(result.candidates.size(), c.scores.size()) << c.name;
        for (std::size_t k = 0; k < c.scores.size(); ++k)
            EXPECT_EQ(result.candidates[k].score, c.scores[k]) << c.name;
        EXPECT_EQ(result.candidates.size(), 3U) << c.name;
        EXPECT_EQ(result, reference::best(row_named(c.name), kComedyGuide)) << c.name;
    }
    const EpgMatchResult centre = best_epg_match(row_named("Comedy Centre"), kComedyGuide);
    EXPECT_EQ(centre.epg_id, "ComedyCentral.us");
    EXPECT_EQ(centre.score, 0.7922);
    // rfind with position 0 tests for a prefix, so the reasons that follow the percentage are left
    // open.
    EXPECT_EQ(centre.reason.rfind("Smart match: Comedy Central \u00B7 79% confidence", 0), 0U)
        << centre.reason;
}

TEST(MatchDecisionTest, BrandWithoutFormatIsNotEnough) {
    const std::vector<GuideChannelEntry> guide = {guide_channel("NBCComedyVault.us", {"NBC Comedy Vault"}),
                                                  guide_channel("Other.us", {"Travel Now"})};
    const EpgMatchResult result = best_epg_match(row_named("NBC Sports"), guide);
    // 0.4026 is below 0.58, so the row ends as low and not as a review, and the text names the
    // row's protected word "NBC" in place of a candidate.
    EXPECT_EQ(to_text(result.source), "none");
    EXPECT_EQ(to_text(result.confidence), "low");
    EXPECT_EQ(result.reason, "No plausible guide channel shares station/brand identifier NBC");
    ASSERT_FALSE(result.candidates.empty());
    EXPECT_EQ(result.candidates.front().epg_id, "NBCComedyVault.us");
    EXPECT_EQ(result.candidates.front().score, 0.4026);
    // The best pair is the one against the id label, which has no format term to conflict with.
    const double by_name = candidate_pair_score("NBC Sports", "NBC Comedy Vault").score;
    const double by_id = candidate_pair_score("NBC Sports", "NBCComedyVault.us").score;
    EXPECT_GT(by_id, by_name);
    EXPECT_EQ(result, reference::best(row_named("NBC Sports"), guide));
}

TEST(MatchDecisionTest, ReviewReasons) {
    const std::vector<GuideChannelEntry> guide = {guide_channel("FoxMovies.us", {"Fox Movies"}),
                                                  guide_channel("ComedyCentral.us", {"Comedy Central"}),
                                                  guide_channel("Travel.us", {"Travel"})};
    struct Case {
        std::string name, reason;
        double score;
    };
    const Case cases[] = {
        // One network, another format: held back although the score is high enough.
        {"Fox News",
         "Closest guide candidate: Fox Movies (68%) — same network/brand, but channel format conflicts",
         0.6767},
        {"Comedy Gold",
         "Closest guide candidate: Comedy Central (66%) — confidence below automatic suggestion threshold",
         0.6628},
    };
    // Both scores lie between 0.58 and the threshold of 0.72, the range in which the best
    // candidate is named but not suggested. The percentages are the rounded scores: 0.6767 gives
    // 68 and 0.6628 gives 66.
    for (const auto& c : cases) {
        const EpgMatchResult result = best_epg_match(row_named(c.name), guide);
        EXPECT_EQ(to_text(result.source), "none") << c.name;
        EXPECT_EQ(to_text(result.confidence), "review") << c.name;
        EXPECT_TRUE(result.epg_id.empty()) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
        EXPECT_EQ(result.score, c.score) << c.name;
        EXPECT_EQ(result, reference::best(row_named(c.name), guide)) << c.name;
    }
}

TEST(MatchDecisionTest, ExactRulesComeFirst) {
    const std::vector<GuideChannelEntry> guide = {
        guide_channel("PlutoTVWesterns.us", {"Pluto TV Westerns"}),
        guide_channel("Dup.us", {"First Copy"}),
        guide_channel("Dup.us", {"Second Copy"}),
        guide_channel("Zed.us", {"BBC One"}),
        guide_channel("Bee.us", {"Other", "bbc-one"}),
    };
    struct Case {
        PlaylistChannel row;
        std::string epg_id, source, confidence, reason;
        double score;
    };
    // Rows named "anything" or "x" equal no display name, so their results can only come from the
    // id rules. The normalised id is tried before the name, although its score of 0.98 is the
    // lower one.
    const Case cases[] = {
        {row_named("anything", "PlutoTVWesterns.us"), "PlutoTVWesterns.us", "exact-id", "exact",
         "Exact TVG-ID match", 1.0},
        {row_named("anything", "plutotvwesterns-us"), "PlutoTVWesterns.us", "normalized-id", "high",
         "Normalized TVG-ID match", 0.98},
        {row_named("x", "Dup.us"), "Dup.us", "exact-id", "exact", "Exact TVG-ID match", 1.0},
        // The first channel in document order with a matching display name, for either row name.
        {row_named("Other Name", "", "BBC ONE"), "Zed.us", "exact-name", "high", "Exact channel-name match",
         0.99},
        {row_named("bbc one!"), "Zed.us", "exact-name", "high", "Exact channel-name match", 0.99},
    };
    for (const auto& c : cases) {
        const EpgMatchResult result = best_epg_match(c.row, guide);
        EXPECT_EQ(result.epg_id, c.epg_id) << c.row.name;
        EXPECT_EQ(to_text(result.source), c.source) << c.row.name;
        EXPECT_EQ(to_text(result.confidence), c.confidence) << c.row.name;
        EXPECT_EQ(result.reason, c.reason) << c.row.name;
        EXPECT_EQ(result.score, c.score) << c.row.name;
        // The exact rules return before the ranking, so there are no candidates to list.
        EXPECT_TRUE(result.candidates.empty()) << c.row.name;
    }
    // An empty guide gives the confidence none. This differs from low, which is given only when at
    // least one candidate exists.
    const EpgMatchResult none = best_epg_match(row_named("BBC One"), {});
    EXPECT_EQ(none,
              (EpgMatchResult{
                  "", 0.0, MatchSource::none, "No EPG candidates are available", MatchConfidence::none, {}}));
}

// The words the guide page and its JSON show; the enumerators never leak as numbers.
TEST(MatchDecisionTest, TextOfEveryValue) {
    // These tables have to be extended by hand when an enumerator is added; nothing here detects a
    // missing one.
    const std::pair<MatchSource, std::string_view> sources[] = {{MatchSource::exact_id, "exact-id"},
                                                                {MatchSource::normalized_id, "normalized-id"},
                                                                {MatchSource::exact_name, "exact-name"},
                                                                {MatchSource::suggested, "suggested"},
                                                                {MatchSource::none, "none"},
                                                                {MatchSource::manual, "manual"}};
    for (const auto& [value, text] : sources) EXPECT_EQ(to_text(value), text);
    const std::pair<MatchConfidence, std::string_view> confidences[] = {
        {MatchConfidence::exact, "exact"},   {MatchConfidence::high, "high"},
        {MatchConfidence::medium, "medium"}, {MatchConfidence::review, "review"},
        {MatchConfidence::low, "low"},       {MatchConfidence::none, "none"},
        {MatchConfidence::manual, "manual"}};
    for (const auto& [value, text] : confidences) EXPECT_EQ(to_text(value), text);
    const std::pair<MatchStatus, std::string_view> statuses[] = {{MatchStatus::manual, "manual"},
                                                                 {MatchStatus::matched, "matched"},
                                                                 {MatchStatus::suggested, "suggested"},
                                                                 {MatchStatus::unmatched, "unmatched"}};
    for (const auto& [value, text] : statuses) EXPECT_EQ(to_text(value), text);
}

TEST(MatchRankingTest, OrdersTiesByDescendingNameThenDocumentOrder) {
    // Nothing in common with the row: every channel scores 0.
    const std::vector<GuideChannelEntry> guide = {
        guide_channel("1", {"Alpha"}), guide_channel("2", {"Zeta"}), guide_channel("3", {"ALPHA"}),
        guide_channel("4", {}),  // named by its id
    };
    const auto ranked = rank_epg_candidates(row_named("qqq"), guide, 10);
    std::vector<std::string> ids;
    for (const auto& candidate : ranked) ids.push_back(candidate.epg_id);
    // In descending order of lower-cased names "zeta" comes before "alpha", and the digit "4"
    // sorts last. "Alpha" and "ALPHA" are then equal, so guide order puts 1 before 3.
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3", "4"}));
    EXPECT_EQ(ranked.back().name, "4");
    EXPECT_EQ(scores_of(ranked), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(rank_epg_candidates(row_named("qqq"), guide, 2).size(), 2U);
    EXPECT_EQ(rank_epg_candidates(PlaylistChannel{}, guide, 10), ranked);  // a row without any label
    EXPECT_TRUE(rank_epg_candidates(row_named("qqq"), guide, 0).empty());

    // Equal positive scores with equal names keep document order.
    const std::vector<GuideChannelEntry> twins = {guide_channel("b", {"Comedy Central"}),
                                                  guide_channel("a", {"Comedy Central"})};
    const auto pair = rank_epg_candidates(row_named("Comedy TV"), twins);
    ASSERT_EQ(pair.size(), 2U);
    EXPECT_EQ(pair[0].score, pair[1].score);
    EXPECT_EQ(pair[0].epg_id, "b");
}

TEST(MatchRankingTest, RowLevelIdentifiersAdjustTheScore) {
    const std::vector<GuideChannelEntry> guide = {guide_channel("KABC.us", {"KABC Los Angeles"}),
                                                  guide_channel("WABC.us", {"WABC New York"})};
    // The row shares the protected word KABC with the first channel, and its call sign differs
    // from that of the second. The adjustments for the whole channel therefore widen the gap
    // between them: 0.08 up for one, 0.18 down for the other.
    const auto ranked = rank_epg_candidates(row_named("KABC 7"), guide);
    ASSERT_EQ(ranked.size(), 2U);
    EXPECT_EQ(ranked[0].epg_id, "KABC.us");
    EXPECT_NE(ranked[0].reason.find("shared identifier KABC"), std::string::npos) << ranked[0].reason;
    EXPECT_EQ(ranked, reference::rank(row_named("KABC 7"), guide, 3));
}

// ---------------------------------------------------------------------------------------------
// Members of a channel family

TEST(MatchFamilyTest, MarksOfNames) {
    struct Case {
        std::string text;
        std::set<int> shifts;
        std::set<std::string> numbers;
        std::string stem;
    };
    // Shifts, numbers and stem are three separate views of one name. A digit glued to a word, as
    // in "Film4", is no channel number but is dropped from the stem, and so are the shift, whole
    // numbers and the word "plus". Members of one family can thus end up with the same stem. In
    // "CANAL+ 1" the plus belongs to the word and the 1 stands apart, so it is a number, while the
    // free-standing plus in "Sky Cinema + 24" makes a time shift.
    const Case cases[] = {
        {"Film4 +1", {1}, {}, "film"},
        {"TLC+1", {1}, {}, "tlc"},
        {"2M Monde (+2)", {2}, {}, "2m monde"},
        {"Sky Cinema + 24", {24}, {}, "sky cinema"},
        {"ITV2+1", {1}, {}, "itv"},
        {"BBC One plus 1", {1}, {}, "bbc one"},
        {"Film4Plus1.uk", {1}, {}, "film uk"},
        {"film4plus1.uk", {1}, {}, "film uk"},
        // Names of their own, age marks, brands with a plus, resolutions: no time shift.
        {"1+1 International", {}, {"1"}, "international"},
        {"1Plus1.ua", {}, {}, "1plus1 ua"},
        {"CANAL+ 1", {}, {"1"}, "canal"},
        {"Kino 18+", {}, {"18"}, "kino"},
        {"Samachar Plus 24x7", {}, {}, "samachar 24x7"},
        {"CanalPlus4KUltraHD.pl", {}, {}, "canalplus4kultrahd pl"},
        {"CANAL+ 4K", {}, {}, "canal 4k"},
        {"Comedy Plus", {}, {}, "comedy"},
        // Channel numbers: whole words of digits, leading zeros dropped.
        {"SABC 3", {}, {"3"}, "sabc"},
        {"BBC Red Button 2", {}, {"2"}, "bbc red button"},
        {"Sony Sports Ten 5 HD", {}, {"5"}, "sony sports ten"},
        {"Channel 05", {}, {"5"}, ""},
        {"MBC Masr2", {}, {}, "mbc masr"},
        {"Россия 1", {}, {"1"}, ""},
        {"", {}, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_shifts(c.text), c.shifts) << c.text;
        EXPECT_EQ(channel_numbers(c.text), c.numbers) << c.text;
        EXPECT_EQ(family_stem(c.text), c.stem) << c.text;
    }
}

// The wrong members of a family that real guides got suggested, and their near relations that must
// still match.
TEST(MatchFamilyTest, NeverSuggestsAnotherMemberOfTheFamily) {
    const std::vector<GuideChannelEntry> guide = {
        guide_channel("BBCRedButton1.uk", {"BBC Red Button 1"}),
        guide_channel("Film4Plus1.uk", {"Film4 +1"}),
        guide_channel("Film4.uk", {"Film4 UK"}),
        guide_channel("More4Plus1.uk", {"More4 +1"}),
        guide_channel("More4.uk", {"More4 UK"}),
        guide_channel("SABC2.za", {"SABC 2"}),
        guide_channel("StarSports1Hindi.in", {"Star Sports 1 Hindi HD"}),
        guide_channel("SonySportsTen4.in", {"Sony Sports Ten 4 HD"}),
        guide_channel("Polsat1.pl", {"Polsat 1"}),
        guide_channel("Polsat.pl", {"Polsat"}),
        guide_channel("MBCDrama.ae", {"MBC Drama"}),
        guide_channel("CanalPlus.fr", {"CANAL+"}),
        guide_channel("KMIZ174.us", {"FOX (KMIZ-DT4) Columbia, MO"}),
        guide_channel("TELE5.de", {"Tele 5 (niem.)"}),
        guide_channel("Tele5.pl", {"Tele 5"}),
        guide_channel("TLCPlus1.uk", {"TLC +1"}),
    };
    struct Case {
        std::string name;
        std::string epg_id;  // the suggestion; empty when nothing may be suggested
        std::string first;   // the first candidate, which keeps its place
        std::string reason;  // the end of the reason
    };
    const std::string family = " \u2014 another channel of the same family: ";
    // An expected id unlike the first candidate shows the two roles apart: for "Film4 HD" the +1
    // channel ranks first but may not be suggested, and the choice falls on Film4.uk. "Tele5"
    // fails for another reason: two guide channels are called Tele 5, so neither is far enough
    // ahead of the other.
    const Case cases[] = {
        {"BBC Red Button 2", "", "BBCRedButton1.uk", family + "the channel number differs"},
        {"SABC 3", "", "SABC2.za", family + "the channel number differs"},
        {"Star Sports 2 Hindi", "", "StarSports1Hindi.in", family + "the channel number differs"},
        {"Sony Sports Ten 5", "", "SonySportsTen4.in", family + "the channel number differs"},
        {"Film4 HD", "Film4.uk", "Film4Plus1.uk", ""},
        {"More4 HD", "More4.uk", "More4Plus1.uk", ""},
        {"Film4 +1 HD", "Film4Plus1.uk", "Film4Plus1.uk", ""},
        {"Polsat (1080p)", "", "Polsat1.pl", family + "the channel number differs"},
        {"MBC+ Drama HD", "", "MBCDrama.ae", family + "only one of them is a \u201C+\u201D channel"},
        {"Canal Plus", "CanalPlus.fr", "CanalPlus.fr", ""},
        {"KMIZ-DT1", "", "KMIZ174.us", family + "the channel number differs"},
        {"Tele5", "", "TELE5.de", "to suggest safely"},
        {"TLC+1 HD", "TLCPlus1.uk", "TLCPlus1.uk", ""},
    };
    for (const auto& c : cases) {
        const EpgMatchResult result = best_epg_match(row_named(c.name), guide);
        EXPECT_EQ(result.epg_id, c.epg_id) << c.name << ": " << result.reason;
        EXPECT_EQ(to_text(result.source), c.epg_id.empty() ? "none" : "suggested") << c.name;
        ASSERT_FALSE(result.candidates.empty()) << c.name;
        EXPECT_EQ(result.candidates.front().epg_id, c.first) << c.name;
        // Without a suggestion, reason and score belong to the first candidate. With one they
        // belong to the suggested channel, which may stand lower in the list, so the score is
        // compared only in this branch.
        if (c.epg_id.empty()) {
            EXPECT_EQ(to_text(result.confidence), "review") << c.name;
            EXPECT_TRUE(result.reason.ends_with(c.reason)) << c.name << ": " << result.reason;
            // The other member keeps its place and score for review.
            EXPECT_EQ(result.score, result.candidates.front().score) << c.name;
        } else {
            EXPECT_TRUE(result.reason.starts_with("Smart match: ")) << c.name << ": " << result.reason;
        }
        EXPECT_EQ(result, reference::best(row_named(c.name), guide)) << c.name;
    }
    // Exact results stay exact, whatever the family marks say.
    EXPECT_EQ(to_text(best_epg_match(row_named("Film4 +1"), guide).source), "exact-name");
    EXPECT_EQ(to_text(best_epg_match(row_named("x", "Film4.uk"), guide).source), "exact-id");
}

// A suggestion outside the first places: every nearer channel is another member of the family.
TEST(MatchFamilyTest, TheBestEligibleChannelMayLieBelowTheList) {
    const std::vector<GuideChannelEntry> guide = {
        guide_channel("Ten1.in", {"Sony Ten 1 HD"}),
        guide_channel("Ten2.in", {"Sony Ten 2 HD"}),
        guide_channel("Ten3.in", {"Sony Ten 3 HD"}),
        guide_channel("Ten4.in", {"Sony Ten 4 HD"}),
        guide_channel("Ten5.in", {"Sony Ten 5 Tamil HD Feed"}),
        guide_channel("Other.in", {"Colors"}),
    };
    // At least three of the channels Sony Ten 1 to 4 outrank the right one, whose name is longer,
    // and they fill the listed places. Each has another number, so none may be suggested. The
    // suggested id is therefore missing from the result's own candidates, and code that looks it
    // up there must allow for that.
    const EpgMatchResult result = best_epg_match(row_named("Sony Ten 5"), guide);
    EXPECT_EQ(result.epg_id, "Ten5.in") << result.reason;
    ASSERT_EQ(result.candidates.size(), 3U);
    for (const auto& candidate : result.candidates) EXPECT_NE(candidate.epg_id, "Ten5.in");
    EXPECT_EQ(result, reference::best(row_named("Sony Ten 5"), guide));
}

// ---------------------------------------------------------------------------------------------
// Page records

TEST(PageMatchRecordsTest, ManualMappingsAutomaticMatchesAndCounts) {
    const std::vector<GuideChannelEntry> guide = {
        guide_channel("ComedyCentral.us", {"Comedy Central"}),
        guide_channel("ComedyDynamics.us", {"Comedy Dynamics"}),
        guide_channel("CineMax.us", {"Cinemax"}),
        guide_channel("Bare.us", {}),
    };
    std::vector<PlaylistChannel> rows = {
        row_named("Cinema One", "cine.one"),  // mapped by its tvg_id
        row_named("Comedy TV"),               // suggested
        row_named("Cinemax"),                 // exact name
        row_named("Gone"),                    // mapped to an id the guide lacks: automatic
        row_named("Cinema One"),              // unmatched (low)
        row_named("Bare", "bare-key"),        // mapped to a channel without display names
        row_named("Cinemax", "Comedy TV"),    // shares the key of the second row
    };
    // The empty target for "Comedy TV" finds no channel, since each guide id here is non-empty, so
    // the second row is matched automatically in spite of its map entry.
    const std::map<std::string, std::string> map = {
        {"cine.one", "CineMax.us"}, {"Gone", "Missing.us"}, {"bare-key", "Bare.us"}, {"Comedy TV", ""}};
    const PageMatchRecords records = page_match_records(rows, map, guide, 2);
    ASSERT_EQ(records.rows.size(), rows.size());
    EXPECT_EQ(to_text(records.rows[0].status), "manual");
    EXPECT_EQ(records.rows[0].epg_id, "CineMax.us");
    EXPECT_EQ(records.rows[0].reason, "Saved manual mapping \u2192 Cinemax");
    EXPECT_EQ(to_text(records.rows[0].confidence), "manual");
    EXPECT_EQ(records.rows[0].score, 1.0);
    EXPECT_EQ(to_text(records.rows[1].status), "suggested");
    EXPECT_EQ(to_text(records.rows[2].status), "matched");
    EXPECT_EQ(to_text(records.rows[3].status), "unmatched");
    EXPECT_EQ(to_text(records.rows[3].source), "none");
    EXPECT_EQ(to_text(records.rows[4].confidence), "low");
    EXPECT_EQ(records.rows[5].reason, "Saved manual mapping \u2192 Bare.us");
    EXPECT_EQ(to_text(records.rows[6].status), "matched");
    // The first, third, sixth and seventh rows are matched, two of them by hand. With one
    // suggestion and two unmatched rows that accounts for all 7; the manual count is part of the 4
    // and not added to it.
    EXPECT_EQ(records.matched_count, 4U);
    EXPECT_EQ(records.manual_count, 2U);
    EXPECT_EQ(records.suggested_count, 1U);
    EXPECT_EQ(records.unmatched_count, 2U);
    // One record per key: the later of two rows with one key wins.
    EXPECT_EQ(records.epg_status.size(), 6U);
    EXPECT_EQ(records.epg_status.at("Comedy TV"), records.rows[6]);
    EXPECT_EQ(records.epg_status.at("Gone"), records.rows[3]);
    EXPECT_EQ(records, reference::page(rows, map, guide));
}

// ---------------------------------------------------------------------------------------------
// Properties on real and generated guides

std::vector<GuideChannelEntry> read_guide(const std::string& file) {
    const std::string xml = testing::read_data_file(file);
    pugi::xml_document document;
    // This is EXPECT and not ASSERT because the fatal form needs a function that returns void. A
    // failed load is reported, and the function goes on with whatever was parsed.
    EXPECT_TRUE(document.load_buffer(xml.data(), xml.size())) << file;
    std::vector<GuideChannelEntry> channels;
    for (const pugi::xml_node& element : document.document_element().children("channel")) {
        GuideChannelEntry entry;
        // pugixml gives an empty string for a missing attribute or child, so a channel without an
        // id or icon still becomes an entry.
        entry.id = element.attribute("id").value();
        for (const pugi::xml_node& name : element.children("display-name")) {
            // Names that are blank after trimming are left out, so names.front() has text wherever
            // the list is not empty.
            if (std::string text = util::trim(name.text().get()); !text.empty()) entry.names.push_back(text);
        }
        entry.icon = element.child("icon").attribute("src").value();
        channels.push_back(std::move(entry));
    }
    return channels;
}

// Changes the text byte by byte. In the default C locale only ASCII letters are affected, and
// longer UTF-8 sequences stay whole.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes which modulo the number of words, so callers can pass any index: 5 on a text of three
// words removes the third. A text of fewer than two words is returned unchanged, so a one-word
// name does not become empty. Runs of spaces shrink to one.
std::string without_word(const std::string& text, std::size_t which) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() < 2) return text;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(which % words.size()));
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Rows a provider would list for these channels: the guide's own names and ids, and variations.
std::vector<PlaylistChannel> rows_from(const std::vector<GuideChannelEntry>& guide, std::size_t step) {
    std::vector<PlaylistChannel> rows;
    // Gives five rows per chosen channel, aimed at different rules: name with id for the exact id,
    // upper case for the exact name, an added HD with the plain name as tvg_name, a missing word
    // for the ranking, and a prefix with +1 for the family marks. The "x" behind the last row's
    // compact id keeps it from equalling that channel's normalised id. step must be at least 1, or
    // the loop would not end.
    for (std::size_t k = 0; k < guide.size(); k += step) {
        const GuideChannelEntry& channel = guide[k];
        const std::string name = channel.names.empty() ? channel.id : channel.names.front();
        rows.push_back(row_named(name, channel.id));
        rows.push_back(row_named(upper(name)));
        rows.push_back(row_named(name + " HD", "", name));
        rows.push_back(row_named(without_word(name, k)));
        rows.push_back(row_named("UK: " + without_word(name, k + 1) + " +1", normalize_id(channel.id) + "x"));
    }
    return rows;
}

void expect_ranked_properly(const std::vector<EpgCandidate>& ranked, std::size_t expected_size) {
    ASSERT_EQ(ranked.size(), expected_size);
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        EXPECT_GE(ranked[k].score, 0.0);
        EXPECT_LE(ranked[k].score, 1.0);
        EXPECT_EQ(ranked[k].score, round_score(ranked[k].score));
        if (k > 0) {
            EXPECT_GE(ranked[k - 1].score, ranked[k].score);
            if (ranked[k - 1].score == ranked[k].score) {
                EXPECT_GE(lower_case(ranked[k - 1].name), lower_case(ranked[k].name));
            }
        }
    }
}

// Compares the matcher with the plain version for each row, first the decision and then the
// ranking. One matcher serves all rows, so state carried over from an earlier call could show up
// as a mismatch in a later one.
void check_guide(const std::vector<GuideChannelEntry>& guide, const std::vector<PlaylistChannel>& rows) {
    const EpgMatcher matcher(guide);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const PlaylistChannel& row = rows[k];
        SCOPED_TRACE(row.name + " | " + row.tvg_id);
        const EpgMatchResult result = matcher.best_match(row);
        ASSERT_EQ(result, reference::best(row, guide));
        // This check does not use the plain version: a row whose id is in the guide must get that
        // id back, even if both implementations went wrong in the same way.
        if (!row.tvg_id.empty() &&
            std::any_of(guide.begin(), guide.end(), [&](const auto& c) { return c.id == row.tvg_id; })) {
            EXPECT_EQ(to_text(result.source), "exact-id");
            EXPECT_EQ(result.epg_id, row.tvg_id);
            EXPECT_EQ(result.score, 1.0);
        }
        EXPECT_GE(result.score, 0.0);
        EXPECT_LE(result.score, 1.0);
        // Every channel yields a candidate; the first places of the whole list are the top five.
        const auto all = reference::rank(row, guide, guide.size());
        expect_ranked_properly(all, guide.size());
        // Asking for five must give the start of the full list, ties included. The size is checked
        // separately, because the comparison cuts the full list to whatever length came back.
        const auto top = matcher.rank(row, 5);
        ASSERT_EQ(top, std::vector<EpgCandidate>(all.begin(),
                                                 all.begin() + static_cast<std::ptrdiff_t>(top.size())));
        EXPECT_EQ(top.size(), std::min<std::size_t>(5, guide.size()));
        // Only every 17th row asks the matcher for the full list, which limits the work on large
        // guides.
        if (k % 17 == 0) {
            EXPECT_EQ(matcher.rank(row, guide.size()), all);
        }
    }
}

struct GuideFile {
    std::string file;
    std::size_t step;  // every step-th channel gives rows
};

TEST(MatchPropertyTest, RealGuidesMatchThePlainAlgorithm) {
    const GuideFile files[] = {
        {"ontvtonight.com.xml", 2}, {"tvplus.com.tr.xml.gz", 3}, {"epgshare01-sample.xml.gz", 1}};
    // The guides stay in memory for the cross checks after the loop.
    std::vector<std::vector<GuideChannelEntry>> guides;
    for (const auto& file : files) {
        SCOPED_TRACE(file.file);
        guides.push_back(read_guide(file.file));
        // An empty guide would yield no rows and let the checks pass without testing anything.
        ASSERT_FALSE(guides.back().empty());
        check_guide(guides.back(), rows_from(guides.back(), file.step));
    }
    // Rows of one guide against another: few exact matches, many rankings.
    check_guide(guides[0], rows_from(guides[1], 4));
    check_guide(guides[1], rows_from(guides[0], 3));
}

TEST(MatchPropertyTest, PageRecordsDoNotDependOnThreads) {
    const auto guide = read_guide("tvplus.com.tr.xml.gz");
    ASSERT_FALSE(guide.empty());
    auto rows = rows_from(guide, 2);
    const auto foreign = rows_from(read_guide("ontvtonight.com.xml"), 3);
    rows.insert(rows.end(), foreign.begin(), foreign.end());
    std::map<std::string, std::string> map;
    // Every seventh row is mapped to some guide channel, whether it fits or not, since a mapping
    // overrides matching. Giving the fourth row an unknown id adds the fallback to automatic
    // matching.
    for (std::size_t k = 0; k < rows.size(); k += 7) map[channel_key(rows[k])] = guide[k % guide.size()].id;
    map[channel_key(rows[3])] = "NotInTheGuide";
    // The result for one thread is the measure for the other counts, including 0, and is itself
    // checked against the plain version. A wrong result therefore cannot pass merely by being the
    // same for each count.
    const PageMatchRecords single = page_match_records(rows, map, guide, 1);
    EXPECT_EQ(single, reference::page(rows, map, guide));
    EXPECT_EQ(page_match_records(rows, map, guide, 4), single);
    EXPECT_EQ(page_match_records(rows, map, guide, 0), single);
    // Manual rows are already part of matched_count, so adding manual_count would count them
    // twice.
    EXPECT_EQ(single.matched_count + single.suggested_count + single.unmatched_count, rows.size());
    EXPECT_GT(single.manual_count, 0U);
    EXPECT_GT(single.unmatched_count, 0U);
}

// The matcher kept for one guide across saves: after every kind of edit its records are the ones a
// fresh computation gives, and only rows whose name, guide name or guide id are new were matched.
TEST(PageRecordMatcherTest, RecordsAfterEditsEqualAFreshComputation) {
    const auto guide = read_guide("tvplus.com.tr.xml.gz");
    ASSERT_FALSE(guide.empty());
    // Rows whose three fields differ from every other row's, so each edit below is the only row
    // with its new fields.
    std::vector<PlaylistChannel> rows;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (auto& row : rows_from(guide, 4)) {
        if (seen.emplace(row.name, row.tvg_name, row.tvg_id).second) rows.push_back(std::move(row));
    }
    // The steps index rows up to 12, and one row is deleted before that, so a short list must stop
    // the test here.
    ASSERT_GT(rows.size(), 40U);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        rows[k].channel = std::to_string(k + 1);
        rows[k].url = "http://stream/" + std::to_string(k);
    }
    std::map<std::string, std::string> map = {{channel_key(rows[5]), guide[2].id}};

    // edit changes rows or map in place through captured references. The steps build on each
    // other's edits and must run in this order.
    struct Step {
        const char* what;
        std::function<void()> edit;
        std::size_t matched;  // rows matched again
    };
    const std::string original = rows[1].name;
    const std::string renamed = original + " Extra";
    // rows.size() - 1 is evaluated while the table is built, before any edit runs. The row left
    // out is the mapped one, which needs no matching.
    const Step steps[] = {
        {"first view", [] {}, rows.size() - 1},
        {"nothing changed", [] {}, 0},
        {"number, group, logo and URL edited: no match depends on them",
         [&] {
             rows[0].channel = "900";
             rows[2].group = "Elsewhere";
             rows[3].logo = "http://logo";
             rows[4].url = "http://other";
         },
         0},
        {"a name, a guide name and a guide id edited",
         [&] {
             // Each of the three edits changes one field that decides a match, in a different row,
             // so three rows need a new decision.
             rows[1].name = renamed;
             rows[7].tvg_name = "Something Else";
             rows[9].tvg_id = guide[0].id;
         },
         3},
        {"a row deleted and another added",
         [&] {
             // The renamed row and the mapped one stand before index 10, so the deletion leaves
             // both in place for the later steps.
             rows.erase(rows.begin() + 10);
             rows.push_back(row_named("Brand New Channel", "", "Brand New"));
         },
         1},
        {"a mapping removed: its row is matched for the first time", [&] { map.clear(); }, 1},
        {"a mapping added and rows reordered",
         [&] {
             // The new mapping takes its row out of matching, and the reversal shows that kept
             // decisions go with a row's fields and not with its place in the list.
             map[channel_key(rows[12])] = guide[3].id;
             std::reverse(rows.begin(), rows.end());
         },
         0},
        {"an edit taken back: only the decisions of the rows of the last call are kept",
         [&] {
             // The row is looked up by name because the reversal moved it. The decision for its
             // original name was dropped when calls ran without that name, so this counts as one
             // new match.
             std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == renamed; })->name =
                 original;
         },
         1},
        {"two new rows with the same fields: each is matched",
         [&] { rows.insert(rows.end(), 2, row_named("Twin", "twin.id")); }, 2},
        {"the twins again: both found", [] {}, 0},
    };
    PageRecordMatcher matcher(guide);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The edit must come before the call, and last_matched is read right after it because it
        // speaks of the latest call. The kept matcher runs with two threads and the fresh
        // computation with one, so the thread count may not matter either.
        step.edit();
        const PageMatchRecords records = matcher.records(rows, map, 2);
        EXPECT_EQ(records, page_match_records(rows, map, guide, 1));
        EXPECT_EQ(matcher.last_matched(), step.matched);
    }
}

// Names from many scripts with brands, call signs, format words, numbers and odd spacing, some
// longer than 200 characters.
std::string generated_name(std::mt19937& random) {
    // The list is static and built once, on the first call.
    static const std::vector<std::string> words = {
        "BBC",      "One",   "Two",      "News",   "Sports",  "Comedy",  "Central", "Kids",  "Movies",
        "KABC",     "WXYZ",  "KTLA",     "Nick",   "Jr",      "Pluto",   "TV",      "HD",    "Live",
        "Westerns", "Crime", "360",      "24",     "Classic", "Vault",   "Film",    "Rise",  "Toon",
        "Goggles",  "Das",   "Erste",    "Первый", "канал",   "ΣΚΑΪ",    "ΜΕΓΑΣ",   "İZMİR", "Télé",
        "Québec",   "日本",  "テレビ",   "Sci-Fi", "Music",   "Weather", "Now",     "abc",   "NBC",
        "Hallmark", "LEGO",  "FilmRise", "2024",   "UHD",     "Plus",    "+1",      "4K",    "Action"};
    std::string name;
    // About one name in 13 has 30 to 69 words; the others have 1 to 4. The generator is passed by
    // reference, so each call continues the sequence and the test data depends on the order of the
    // calls.
    const std::size_t count = random() % 13 == 0 ? 30 + random() % 40 : 1 + random() % 4;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) name += random() % 5 == 0 ? " - " : " ";
        name += words[random() % words.size()];
    }
    return name;
}

TEST(MatchPropertyTest, GeneratedGuidesMatchThePlainAlgorithm) {
    std::mt19937 random(2024);
    std::vector<GuideChannelEntry> guide;
    for (int k = 0; k < 160; ++k) {
        GuideChannelEntry channel;
        // About one id in ten is empty. The others end in a digit, while the row ids below end in
        // "x", so neither id rule can apply and the rows are decided by name or by ranking.
        channel.id =
            random() % 10 == 0 ? "" : normalize_id(generated_name(random)) + "." + std::to_string(k % 9);
        // With zero to three display names, some channels are known only by their id, and one may
        // have no label at all.
        const std::size_t names = random() % 4;
        for (std::size_t n = 0; n < names; ++n) channel.names.push_back(generated_name(random));
        guide.push_back(std::move(channel));
    }
    // The copy ties with its original in every ranking, which exercises the stable order and the
    // rule that entries with the same id are not rivals in a tie.
    guide.push_back(guide[5]);  // a duplicate id
    std::vector<PlaylistChannel> rows;
    for (int k = 0; k < 140; ++k) {
        PlaylistChannel row;
        // The fields are left empty at different rates, so rows can lack a name, an id or all
        // labels.
        row.name = random() % 8 == 0 ? "" : generated_name(random);
        if (random() % 3 == 0) row.tvg_name = generated_name(random);
        if (random() % 4 == 0) row.tvg_id = normalize_id(generated_name(random)) + ".x";
        if (random() % 9 == 0) row.name = upper(row.name);
        rows.push_back(std::move(row));
    }
    check_guide(guide, rows);
    for (int k = 0; k < 400; ++k) {
        // s is drawn before t although both stand in one declaration, since each declarator is
        // complete before the next begins. The pairs are therefore the same on each run.
        const std::string s = generated_name(random), t = generated_name(random);
        ASSERT_EQ(candidate_pair_score(s, t), reference::pair(s, t)) << s << " / " << t;
    }
}

}  // namespace
}  // namespace halvorn::app
