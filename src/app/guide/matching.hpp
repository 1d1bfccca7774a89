#pragma once
// Channel-to-guide matching: text normalisation, a scored comparison of names, the ranking of guide
// channels for one playlist row and the decision that picks an exact match, a suggestion, a
// candidate for review or nothing. Pure functions without file access or shared state; every entry
// point may be called from any thread.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/guide/guide_channel.hpp"
#include "app/model/playlist.hpp"

namespace halvorn::app {

// Words that say nothing about which channel a name means.
inline constexpr std::array<std::string_view, 18> kStopWords = {
    "24",   "hd",   "sd",   "tv",   "247",   "and",    "the",    "uhd",     "free",
    "from", "live", "news", "plus", "movie", "movies", "stream", "channel", "network"};

// Upper-case words that look like station identifiers but are not.
inline constexpr std::array<std::string_view, 15> kGenericProtectedWords = {
    "HD",   "SD",    "TV",    "UHD",    "FREE",    "KIDS",    "LIVE",   "NEWS",
    "PLUS", "ANIME", "MOVIE", "MOVIES", "CHANNEL", "CLASSIC", "NETWORK"};

// Canonical brand and one of its spellings, one pair per spelling.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kBrandAliases = {{
    {"abc", "abc"},
    {"cbs", "cbs"},
    {"fox", "fox"},
    {"fox", "livenow"},
    {"nbc", "nbc"},
    {"pbs", "pbs"},
    {"bbc", "bbc"},
    {"pluto", "pluto"},
    {"pluto", "plutotv"},
    {"filmrise", "filmrise"},
    {"filmrise", "film rise"},
    {"hallmark", "hallmark"},
    {"nick", "nick"},
    {"nick", "nickjr"},
    {"nick", "nick jr"},
    {"lego", "lego"},
    {"toon goggles", "tg"},
    {"toon goggles", "toongoggles"},
    {"toon goggles", "toon goggles"},
}};

// Words that name a channel's format; two channels of one brand with different formats differ.
inline constexpr std::array<std::string_view, 22> kSmartTopicTerms = {
    "fi",     "now",     "sci",     "kids",    "live",     "news",     "anime",  "crime",
    "movie",  "music",   "vault",   "action",  "comedy",   "horror",   "junior", "movies",
    "sports", "classic", "weather", "western", "westerns", "preschool"};

inline constexpr double kSmartMatchSuggestThreshold = 0.72;
inline constexpr double kSmartMatchReviewThreshold = 0.58;
inline constexpr double kSmartMatchMinMargin = 0.04;
inline constexpr double kSharedCallsignSuggestThreshold = 0.66;
inline constexpr double kNoMarginNeededScore = 0.88;
inline constexpr double kFormatConflictOverrideScore = 0.9;
inline constexpr double kHighConfidenceScore = 0.84;

// One ranked guide channel.
struct EpgCandidate {
    std::string epg_id;  // the guide channel's id
    std::string name;    // its first display name, or its id when it has none
    double score = 0.0;  // in [0, 1], rounded to four decimal places
    std::string reason;  // reasons of the best label pair and the row-level bonuses, joined by "; "

    bool operator==(const EpgCandidate&) const = default;
};

// How a guide id was chosen for a row; `manual` only on page records of saved mappings.
enum class MatchSource { exact_id, normalized_id, exact_name, suggested, none, manual };
// How sure the matcher is; `manual` only on page records of saved mappings.
enum class MatchConfidence { exact, high, medium, review, low, none, manual };
// A row's guide state on the guide page.
enum class MatchStatus { manual, matched, suggested, unmatched };

// The words the pages and the JSON show: "exact-id", "high", "unmatched" and so on.
std::string_view to_text(MatchSource source);
std::string_view to_text(MatchConfidence confidence);
std::string_view to_text(MatchStatus status);

// The decision for one playlist row.
struct EpgMatchResult {
    std::string epg_id;  // empty when nothing is chosen
    double score = 0.0;
    MatchSource source = MatchSource::none;
    std::string reason;  // shown to the administrator
    MatchConfidence confidence = MatchConfidence::none;
    std::vector<EpgCandidate> candidates;  // up to three, empty for exact results

    bool operator==(const EpgMatchResult&) const = default;
};

struct PairScore {
    double score = 0.0;
    std::vector<std::string> reasons;

    bool operator==(const PairScore&) const = default;
};

// Unicode lower case, then every run of characters other than ASCII `a`-`z` and `0`-`9` becomes one
// space, trimmed: "Fox-News  HD!" gives "fox news hd".
std::string normalize_name(std::string_view text);
// Unicode lower case with every character other than ASCII `a`-`z` and `0`-`9` deleted.
std::string normalize_id(std::string_view text);
// Words of normalize_name(text) of two or more characters that are not stop words.
std::set<std::string> meaningful_tokens(std::string_view text);
// Whole words of 3 to 8 ASCII capitals and digits that are not generic words, lower-cased.
std::set<std::string> protected_tokens(std::string_view text);
// Canonical brands one of whose spellings occurs in the text (substring, not whole word).
std::set<std::string> canonical_brands(std::string_view text);
// Whole four-character words of ASCII capitals and digits starting with K or W, lower-cased.
std::set<std::string> station_callsigns(std::string_view text);
// Words of normalize_name(text) that are format terms.
std::set<std::string> topic_terms(std::string_view text);
// Hours of every time-shift mark: "+1", "TLC+1", "Sky Cinema + 24", "plus 2", `Film4Plus1`; not
// "1+1", "CANAL+ 1" or "Kino 18+".
std::set<int> time_shifts(std::string_view text);
// Words of normalize_name(text) made of digits only, without leading zeros and without the digits of
// a time shift: "SABC 3" gives {"3"}, "Film4 +1" and "Ten5" nothing.
std::set<std::string> channel_numbers(std::string_view text);
// What is left of a name once its numbers go: the meaningful words of normalize_name without time
// shifts, without words of digits and with the digits at the end of a word dropped; "MBC Masr2" and
// "MBC Masr" give "mbc masr", "Polsat 1 HD" gives "polsat".
std::string family_stem(std::string_view text);
// Unicode default lower case of the whole text (with the final-sigma rule); orders candidates.
std::string lower_case(std::string_view text);

// Gestalt pattern-matching ratio 2M/T of two texts compared code point by code point, with the
// second text's popular characters (for texts of 200 or more) barred from starting a block.
double ratio(std::string_view a, std::string_view b);

// Score of one row label against one guide label, in [0, 1], with the reasons in the order found.
PairScore candidate_pair_score(std::string_view source_label, std::string_view target_label);

// Round half to even on the exact binary value, to four decimal places.
double round_score(double value);

struct EpgMatcherIndex;  // defined where the matcher is implemented

// The guide channels prepared once for matching many rows. Keeps a view of `guide_channels`, which
// must outlive the matcher. Results equal the plain algorithm run over the channels in document
// order; the matcher only skips channels that provably cannot reach the requested places.
class EpgMatcher {
  public:
    explicit EpgMatcher(std::span<const GuideChannelEntry> guide_channels);
    ~EpgMatcher();
    EpgMatcher(EpgMatcher&&) noexcept;
    EpgMatcher& operator=(EpgMatcher&&) noexcept;
    EpgMatcher(const EpgMatcher&) = delete;
    EpgMatcher& operator=(const EpgMatcher&) = delete;

    // Up to `limit` candidates, best first.
    std::vector<EpgCandidate> rank(const PlaylistChannel& row, std::size_t limit = 3) const;
    EpgMatchResult best_match(const PlaylistChannel& row) const;

  private:
    std::unique_ptr<const EpgMatcherIndex> index_;
};

std::vector<EpgCandidate> rank_epg_candidates(const PlaylistChannel& row,
                                              std::span<const GuideChannelEntry> guide_channels,
                                              std::size_t limit = 3);
EpgMatchResult best_epg_match(const PlaylistChannel& row, std::span<const GuideChannelEntry> guide_channels);

// A row's guide state on the guide page.
struct PageMatchRecord {
    MatchStatus status = MatchStatus::unmatched;
    std::string epg_id;
    double score = 0.0;
    MatchSource source = MatchSource::none;
    std::string reason;
    MatchConfidence confidence = MatchConfidence::none;
    std::vector<EpgCandidate> candidates;

    bool operator==(const PageMatchRecord&) const = default;
};

struct PageMatchRecords {
    std::vector<PageMatchRecord> rows;                  // one per playlist row, in row order
    std::map<std::string, PageMatchRecord> epg_status;  // by channel key; a later row wins
    std::size_t matched_count = 0;                      // includes the manual ones
    std::size_t manual_count = 0;
    std::size_t suggested_count = 0;
    std::size_t unmatched_count = 0;

    bool operator==(const PageMatchRecords&) const = default;
};

// The records of every row: a saved mapping (channel key to guide id) wins when the guide has that
// id, otherwise the automatic decision. Rows are spread over `threads` threads (0: one per hardware
// thread); the result does not depend on the number.
PageMatchRecords page_match_records(const std::vector<PlaylistChannel>& channels,
                                    const std::map<std::string, std::string>& guide_map,
                                    std::span<const GuideChannelEntry> guide_channels, unsigned threads = 0);

// page_match_records for one set of guide channels, asked again and again as the playlist and the
// map change. A row's automatic decision depends on nothing but its name, guide name and guide id,
// so the decisions of the last call are kept by those three fields and only rows whose fields are
// new are matched again; an edit of one row among thousands costs one match. The records are the
// same as page_match_records gives. Keeps a view of `guide_channels`, which must outlive it. Calls
// are serialised.
class PageRecordMatcher {
  public:
    explicit PageRecordMatcher(std::span<const GuideChannelEntry> guide_channels);
    ~PageRecordMatcher();
    PageRecordMatcher(const PageRecordMatcher&) = delete;
    PageRecordMatcher& operator=(const PageRecordMatcher&) = delete;

    PageMatchRecords records(const std::vector<PlaylistChannel>& channels,
                             const std::map<std::string, std::string>& guide_map, unsigned threads = 0);
    // Decisions made (not reused) by the last call of records(): what an edit cost.
    std::size_t last_matched() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvorn::app
