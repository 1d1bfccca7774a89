/*
 * Finds guide sources for channels in a catalogue that is downloaded, kept as a cache file and
 * held in memory as an index. A lookup obtains the index from GuideDiscoveryService::index, which
 * prefers a fresh cache and otherwise downloads; candidates_in then gathers records by identifier
 * or, failing that, by site name, rank orders them and choose_best picks one. Records without a
 * usable feed source do not enter the index. Indexes are shared through a process-wide memo under
 * a mutex, so an index must be filled completely before it is handed out.
 */
#include "guide_discovery/guide_discovery_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::guide_discovery {

using util::Json;

namespace {

// Uses the system clock because the stamp is written to the cache file and compared again in later
// runs.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The host and port of an address ("https://host:8443/x" gives "host:8443"), or empty.
std::string network_location(std::string_view url) {
    const auto scheme = url.find("://");
    // Without "://" there is no telling where a host would start, so the result is empty.
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

bool has_xmltv_ending(std::string_view url) {
    const std::string lower = util::to_lower_ascii(url);
    for (std::string_view ending : {".xml", ".xml.gz", ".xmltv", ".gz"}) {
        if (lower.ends_with(ending)) return true;
    }
    return false;
}

// Expects the format already trimmed and in upper case, as feed_source prepares it.
bool is_xmltv_format(std::string_view upper_format) {
    for (std::string_view word : {"GZ", "XML", "GZIP", "XMLTV"}) {
        if (upper_format == word) return true;
    }
    return false;
}

bool is_mapping_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "Plex/us#abc" gives {"Plex", "us"}; none unless both parts are mapping words and "#" follows.
std::optional<std::pair<std::string, std::string>> managed_family_region(std::string_view site_id) {
    // For "Plex/us#abc" the first loop stops at 4, on the slash; the region starts at 5 and the
    // second loop stops at 7, on the "#". That leaves the pieces 0 to 4 and 5 to 7. What follows
    // the "#" is ignored.
    std::size_t i = 0;
    while (i < site_id.size() && is_mapping_word_char(site_id[i])) ++i;
    if (i == 0 || i >= site_id.size() || site_id[i] != '/') return std::nullopt;
    const std::size_t region_start = ++i;
    while (i < site_id.size() && is_mapping_word_char(site_id[i])) ++i;
    if (i == region_start || i >= site_id.size() || site_id[i] != '#') return std::nullopt;
    return std::make_pair(std::string(site_id.substr(0, region_start - 1)),
                          std::string(site_id.substr(region_start, i - region_start)));
}

}  // namespace

// Keeps ASCII letters and digits, so "World News-24" becomes "worldnews24". The bytes of accented
// letters are dropped, and a name without ASCII letters or digits becomes empty, which callers
// must not treat as a match.
std::string normalize_text(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            normalized.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            normalized.push_back(c);
    }
    return normalized;
}

// Cuts at the first "@": "News.us@HD" gives "News.us". The case is kept, so identifiers that
// differ in case have different bases.
std::string base_identifier(std::string_view identifier) {
    std::string trimmed = util::trim(identifier);
    if (auto at = trimmed.find('@'); at != std::string::npos) trimmed.resize(at);
    return trimmed;
}

// The other half of base_identifier: "News.us@HD" gives "HD", and an identifier without "@" gives
// empty text.
std::string identifier_feed(std::string_view identifier) {
    const std::string trimmed = util::trim(identifier);
    const auto at = trimmed.find('@');
    return at == std::string::npos ? std::string() : trimmed.substr(at + 1);
}

// Drops the feed first, so a dot inside the feed cannot be taken for the country. The last dot
// counts: "Channel.4.uk@HD" gives "uk".
std::string country_suffix(std::string_view identifier) {
    const std::string base = base_identifier(identifier);
    const auto dot = base.rfind('.');
    return dot == std::string::npos ? std::string() : util::to_lower_ascii(base.substr(dot + 1));
}

std::string source_region(std::string_view url) {
    std::string_view path = url;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path = path.substr(scheme + 3);
        const auto slash = path.find_first_of("/?#");
        // An address with a host alone has no file name; the empty path keeps a host such as
        // "guide.xml" from being read as the region "guide".
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const auto last = path.rfind('/');
    const std::string segment =
        util::to_lower_ascii(last == std::string_view::npos ? path : path.substr(last + 1));
    // The longer endings must come first. With ".gz" ahead of ".xml.gz", "us.xml.gz" would give
    // "us.xml" and match no country.
    for (std::string_view ending : {".xml.gz", ".xmltv.gz", ".xml", ".xmltv", ".gz"}) {
        if (segment.ends_with(ending)) return segment.substr(0, segment.size() - ending.size());
    }
    return {};
}

// Works in both directions on normalised names. "worldnews" (9) within "worldnewschannel" (16) is
// 0.56 and passes, while within "worldnewschanneleurope" (22) it is 0.41 and fails. Equal names
// give false because the caller scores equality separately. The limits 8 and 0.5 are also built
// into the searches in candidates_in and longer_names_containing, so they have to change together.
bool safe_name_contains(std::string_view wanted, std::string_view candidate) {
    if (wanted.empty() || candidate.empty() || wanted == candidate) return false;
    const bool wanted_is_short = wanted.size() <= candidate.size();
    const std::string_view shorter = wanted_is_short ? wanted : candidate;
    const std::string_view longer = wanted_is_short ? candidate : wanted;
    if (shorter.size() < 8 || longer.find(shorter) == std::string_view::npos) return false;
    return static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.5;
}

// Tries three origins in order: the record's list of sources, its own address, and an address
// built from its site mapping. A list that yields nothing does not end the search.
std::optional<FeedSource> feed_source(const CatalogRecord& record, std::string_view feed_host) {
    if (record.has_sources) {
        for (const CatalogSource& element : record.sources) {
            std::string url = util::trim(element.url);
            if (url.empty()) continue;
            std::string format = upper_ascii(util::trim(element.format));
            // Either a known format or a known ending is enough; the first element that has one
            // wins, and later elements are not compared with it.
            if (!is_xmltv_format(format) && !has_xmltv_ending(url)) continue;
            std::string host = element.host;
            // The host is worked out before the address is moved into the result below.
            if (host.empty()) host = network_location(url);
            if (format.empty()) format = util::to_lower_ascii(url).ends_with(".gz") ? "GZIP" : "XML";
            return FeedSource{std::move(url), std::move(host), std::move(format), "direct"};
        }
    }
    // The record itself carries no format, so here the ending alone decides.
    if (std::string url = util::trim(record.url); !url.empty() && has_xmltv_ending(url)) {
        std::string host = record.host;
        if (host.empty()) host = network_location(url);
        std::string format = util::to_lower_ascii(url).ends_with(".gz") ? "GZIP" : "XML";
        return FeedSource{std::move(url), std::move(host), std::move(format), "direct"};
    }
    // Only the record's side is lowered, so feed_host must arrive in lower case, as the service
    // constructor makes it. An empty feed_host turns this origin off.
    if (!feed_host.empty() && util::to_lower_ascii(util::trim(record.site)) == feed_host) {
        auto mapping = managed_family_region(util::trim(record.site_id));
        // The family is compared exactly as written, case included, and one not on the list gives
        // no source.
        if (mapping && std::find(std::begin(kManagedXmltvFamilies), std::end(kManagedXmltvFamilies),
                                 mapping->first) != std::end(kManagedXmltvFamilies)) {
            // The region becomes the file name: a listed family F with the site id "F/us#abc"
            // gives "/F/us.xml.gz" on the feed host.
            return FeedSource{"https://" + std::string(feed_host) + "/" + mapping->first + "/" +
                                  mapping->second + ".xml.gz",
                              std::string(feed_host), "GZIP", "managed_mapping"};
        }
    }
    return std::nullopt;
}

std::optional<FeedSource> feed_source(const Json& record, std::string_view feed_host) {
    const auto prepared = catalog_record(record);
    // A record that is not an object has no source.
    return prepared ? feed_source(*prepared, feed_host) : std::nullopt;
}

Json GuideCandidate::to_json() const {
    return Json{{"channel", channel},
                {"requested_channel", requested_channel},
                {"feed", feed},
                {"site", site},
                {"site_id", site_id},
                {"site_name", site_name},
                {"lang", lang},
                {"source_url", source_url},
                {"source_host", source_host},
                {"source_format", source_format},
                {"source_resolution", source_resolution},
                {"match_strategy", match_strategy},
                {"confidence", confidence},
                {"match_score", match_score}};
}

// "best" is JSON null when no candidate was chosen, while the full list is still given, so that a
// person can pick from it.
Json DiscoveryResult::to_json() const {
    Json list = Json::array();
    for (const GuideCandidate& candidate : candidates) list.push_back(candidate.to_json());
    return Json{{"channel_id", channel_id},
                {"name", name},
                {"feed", feed},
                {"matched", matched()},
                {"best", best ? best->to_json() : Json()},
                {"auto_selectable", auto_selectable()},
                {"ambiguous", ambiguous()},
                {"candidates", std::move(list)},
                {"candidate_count", candidates.size()}};
}

// Expects the order rank produces, best first. An identifier match is taken even when several
// share the score, since rank has already ordered them by feed and region. For name matches a tie
// at the top means no choice: scores 95, 95 give none, and 95, 90 give the first.
std::optional<GuideCandidate> choose_best(const std::vector<GuideCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    const GuideCandidate& first = candidates.front();
    if (first.match_strategy == "exact_id" || first.match_strategy == "feed_qualified_id") return first;
    const auto top = std::count_if(candidates.begin(), candidates.end(), [&](const GuideCandidate& c) {
        return c.match_score == first.match_score;
    });
    if (top == 1) return first;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The prepared catalogue.

namespace {

// What the passes and the candidates read of one record that has a feed source.
struct PreparedRecord {
    std::string channel;  // trimmed
    std::string channel_as_given;
    // Compared with the country of the wanted identifier, to drop name matches from another
    // country.
    std::string country;  // country suffix of `channel`
    std::string feed;     // guide feed
    // The normalised site name, under which the record is found; empty when the record has no
    // usable name.
    std::string site_name_key;
    std::string region;  // of the feed source address
    std::string site;
    std::string site_id;
    std::string site_name;
    std::string lang;
    bool english = false;
    FeedSource source;
};

using Positions = std::vector<std::uint32_t>;

// Lets the name lookups (many per channel: every long enough piece of the wanted name) find a key
// by view, without making a string of each piece.
struct TextHash {
    using is_transparent = void;
    // One overload taking a view serves stored strings and looked-up pieces alike, so both hash to
    // the same value.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextMap = std::unordered_map<std::string, Positions, TextHash, std::equal_to<>>;

// Packs eight bytes into one number, so equal keys mean equal pieces and comparing them costs one
// integer comparison. The text must have eight characters from `at` on. The cast stops a byte of
// 0x80 or above from spreading its sign bit over the key.
std::uint64_t gram_at(std::string_view text, std::size_t at) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(text[at + i]);
    return key;
}

}  // namespace

// Holds the usable records in catalogue order and finds them by position through two maps. Filling
// comes first, with add, add_items or keep_text, and then the index is shared as const. The piece
// table and the parsed list are built on first use, once, even with several threads asking;
// records added after that would be missing from the piece table. The once flags also make the
// class impossible to copy, which protects the pointers it keeps into its own map.
class GuideCatalogIndex {
  public:
    explicit GuideCatalogIndex(std::string_view feed_host) : feed_host_(feed_host) {}

    // Takes one catalogue record, in catalogue order; its texts may be moved from.
    void add(CatalogRecord& item) {
        // A record that cannot be fetched is left out here, so lookups need no further check for a
        // source.
        auto source = feed_source(item, feed_host_);
        if (!source) return;
        PreparedRecord record;
        record.channel = util::trim(item.channel);
        record.country = country_suffix(record.channel);
        record.feed = util::trim(item.feed);
        // A record without a feed of its own takes it from the identifier, so "News.us@HD" counts
        // as feed "HD".
        if (record.feed.empty()) record.feed = identifier_feed(record.channel);
        record.site_name_key = normalize_text(item.site_name);
        record.region = source_region(source->url);
        record.source = std::move(*source);
        // The language, like the name key above, is read before the moves below empty the item.
        record.english = util::iequals_ascii(item.lang, "en");
        record.channel_as_given = std::move(item.channel);
        record.site = std::move(item.site);
        record.site_id = std::move(item.site_id);
        record.site_name = std::move(item.site_name);
        record.lang = std::move(item.lang);
        // The position is the record's place after the push below; records are not removed, so it
        // stays valid for the life of the index.
        const auto position = static_cast<std::uint32_t>(records_.size());
        // Identifiers that differ only in their feed share one entry, which lets a request for
        // "News.us" find "News.us@HD" as well.
        by_base_[base_identifier(record.channel)].push_back(position);
        if (!record.site_name_key.empty()) by_site_name_[record.site_name_key].push_back(position);
        // Moved in last, because both maps still read its texts above.
        records_.push_back(std::move(record));
    }

    // Every record of a list already parsed as a document, which the index keeps as its items.
    void add_items(std::shared_ptr<const std::vector<Json>> items) {
        for (const Json& element : *items) {
            // The record is a copy of the element's texts, so what add moves away does not touch
            // the list kept for items().
            if (auto record = catalog_record(element)) add(*record);
        }
        items_ = std::move(items);
    }
    // The cache text the index was read from: the whole list is parsed from it only when asked for.
    void keep_text(std::shared_ptr<const std::string> text) { text_ = std::move(text); }

    std::shared_ptr<const std::vector<Json>> items() const {
        // The flag admits one run, and later callers wait for it. keep_text must therefore have
        // been called before the first items() call, or the list would stay empty.
        std::call_once(items_parsed_, [this] {
            if (items_ || !text_) return;
            auto list = std::make_shared<std::vector<Json>>();
            Json parsed = Json::parse(*text_, nullptr, false);
            if (parsed.is_object()) {
                if (auto found = parsed.find("items"); found != parsed.end() && found->is_array())
                    *list = std::move(found->get_ref<Json::array_t&>());
            }
            items_ = std::move(list);
            // Once the list exists the text has no further use, and dropping it releases its
            // memory.
            text_.reset();
        });
        return items_ ? items_ : std::make_shared<const std::vector<Json>>();
    }

    // The position has to come from this index's own maps; it is not checked.
    const PreparedRecord& record(std::uint32_t position) const { return records_[position]; }

    // The pointer refers into the index and is valid as long as the index lives; null means no
    // record has that base.
    const Positions* with_base(const std::string& base) const {
        auto found = by_base_.find(base);
        return found == by_base_.end() ? nullptr : &found->second;
    }
    // The records of one normalised site name, and that name as the index keeps it.
    const std::pair<const std::string, Positions>* with_site_name(std::string_view key) const {
        // The entry's address is stable and unique to its name, and candidates_in uses it to avoid
        // considering a name twice.
        auto found = by_site_name_.find(key);
        return found == by_site_name_.end() ? nullptr : &*found;
    }

    // The site names longer than `wanted` (at most twice as long) that contain it; `wanted` has at
    // least 8 characters.
    template <typename Visit>
    void longer_names_containing(std::string_view wanted, Visit&& visit) const {
        // Built when a long enough name is first searched for, so lookups that end at the
        // identifier do not pay for it.
        std::call_once(grams_built_, [this] { build_grams(); });
        const std::uint64_t key = gram_at(wanted, 0);
        // The comparison looks at the key alone, so the 0 in the searched pair has no influence.
        // The range holds the names that contain the first eight characters of `wanted`.
        auto range = std::equal_range(grams_.begin(), grams_.end(), std::make_pair(key, std::uint32_t{0}),
                                      [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = range.first; it != range.second; ++it) {
            const auto* entry = names_[it->second];
            const std::string& name = entry->first;
            // The upper bound is the 0.5 ratio of safe_name_contains: for 9 wanted characters,
            // names of 10 to 18 remain.
            if (name.size() <= wanted.size() || name.size() > 2 * wanted.size()) continue;
            // The table proves the first eight characters alone, so the whole name is still looked
            // for.
            if (name.find(wanted) == std::string::npos) continue;
            visit(*entry);
        }
    }

  private:
    // Every 8-character piece of every site name longer than 8, sorted: a name that contains a
    // wanted name contains its first piece.
    void build_grams() const {
        for (const auto& entry : by_site_name_) {
            const std::string& name = entry.first;
            // A longer name has at least nine characters, since the wanted one has at least eight.
            if (name.size() <= 8) continue;
            const auto id = static_cast<std::uint32_t>(names_.size());
            // Points at the map's own entry. Such entries stay put when an unordered_map grows,
            // and the map is no longer changed once the index is shared.
            names_.push_back(&entry);
            // A name of 10 characters gives three pieces, starting at 0, 1 and 2.
            for (std::size_t at = 0; at + 8 <= name.size(); ++at) grams_.emplace_back(gram_at(name, at), id);
        }
        std::sort(grams_.begin(), grams_.end());
        // A name that repeats a piece would otherwise be visited twice for one search.
        grams_.erase(std::unique(grams_.begin(), grams_.end()), grams_.end());
    }

    std::string feed_host_;
    mutable std::once_flag items_parsed_;
    mutable std::shared_ptr<const std::vector<Json>> items_;
    mutable std::shared_ptr<const std::string> text_;
    std::vector<PreparedRecord> records_;
    TextMap by_base_;
    TextMap by_site_name_;
    mutable std::once_flag grams_built_;
    mutable std::vector<const std::pair<const std::string, Positions>*> names_;
    mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> grams_;
};

namespace {

// Copies the texts out of the index, so a candidate stays valid after the index is gone. Where a
// record has no identifier or site name, the requested identifier steps in, so neither is left
// blank.
GuideCandidate make_candidate(const PreparedRecord& record, const std::string& requested,
                              std::string_view strategy, int score) {
    GuideCandidate candidate;
    candidate.channel = record.channel_as_given.empty() ? requested : record.channel_as_given;
    candidate.requested_channel = requested;
    candidate.feed = record.feed;
    candidate.site = record.site;
    candidate.site_id = record.site_id;
    candidate.site_name = !record.site_name.empty()          ? record.site_name
                          : !record.channel_as_given.empty() ? record.channel_as_given
                                                             : requested;
    candidate.lang = record.lang;
    candidate.source_url = record.source.url;
    candidate.source_host = record.source.host;
    candidate.source_format = record.source.format;
    candidate.source_resolution = record.source.resolution.empty() ? "direct" : record.source.resolution;
    candidate.match_strategy = std::string(strategy);
    candidate.match_score = score;
    return candidate;
}

// The strategy is a view and must point at text that outlives the ranking; the string literals
// used below do.
struct Ranked {
    std::uint32_t position;
    int score;
    std::string_view strategy;
};

// Ranks by score, then feed, region, language, resolution, site and site id; equal ones keep
// catalogue order.
std::vector<GuideCandidate> rank(const GuideCatalogIndex& index, std::vector<Ranked> found,
                                 const std::string& requested, std::string_view requested_feed) {
    const std::string country = country_suffix(requested);
    const std::string wanted_feed = util::trim(requested_feed);
    // Gives 0 for the feed asked for, 1 for no feed and 2 for another one. With no feed asked for,
    // one named after the country counts as the match: for "News.us" a record with feed "US" gets
    // 0.
    auto feed_rank = [&](const PreparedRecord& record) {
        if (!wanted_feed.empty()) {
            if (util::iequals_ascii(record.feed, wanted_feed)) return 0;
        } else if (!country.empty() && util::to_lower_ascii(record.feed) == country) {
            return 0;
        }
        return record.feed.empty() ? 1 : 2;
    };
    auto key = [&](const Ranked& ranked) {
        const PreparedRecord& record = index.record(ranked.position);
        // A source for the wanted country comes first, then one covering "all", then the rest.
        const int region = !country.empty() && record.region == country ? 0 : record.region == "all" ? 1 : 2;
        const int lang = record.english ? 0 : 1;
        const int resolution =
            record.source.resolution == "direct" || record.source.resolution.empty() ? 0 : 1;
        // The score is negated because the sort is ascending, so 100 comes before 99. The two
        // views point into the index, which outlives the sort.
        return std::make_tuple(-ranked.score, feed_rank(record), region, lang, resolution,
                               std::string_view(record.site), std::string_view(record.site_id));
    };
    using Key = decltype(key(found.front()));
    std::vector<std::pair<Key, std::uint32_t>> keyed;
    keyed.reserve(found.size());
    // The keys are worked out once per record instead of at every comparison, and the number
    // beside each leads back to its entry in `found`.
    for (std::uint32_t i = 0; i < found.size(); ++i) keyed.emplace_back(key(found[i]), i);
    // Compares the keys alone. Equal keys then keep the order of `found`, so the caller must pass
    // it in catalogue order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<GuideCandidate> candidates;
    candidates.reserve(found.size());
    for (const auto& [ignored, i] : keyed) {
        candidates.push_back(
            make_candidate(index.record(found[i].position), requested, found[i].strategy, found[i].score));
    }
    return candidates;
}

// Searches in two stages. If any record shares the base identifier, those records are the answer
// and names are not looked at; otherwise the site names are compared with the wanted name and
// network.
std::vector<GuideCandidate> candidates_in(const GuideCatalogIndex& index, std::string_view channel_id,
                                          std::string_view feed, std::string_view name,
                                          std::string_view network) {
    const std::string requested = util::trim(channel_id);
    if (requested.empty()) return {};

    std::vector<Ranked> found;
    if (const Positions* same_base = index.with_base(base_identifier(requested))) {
        for (std::uint32_t position : *same_base) {
            // For "News.us@HD" a record with just that identifier scores 100, while "News.us" or
            // "News.us@SD" scores 99. Positions come in catalogue order, so no sort is needed
            // before ranking.
            const bool exact = index.record(position).channel == requested;
            found.push_back({position, exact ? 100 : 99, exact ? "exact_id" : "feed_qualified_id"});
        }
        return rank(index, std::move(found), requested, feed);
    }

    const std::string wanted_name = normalize_text(name);
    const std::string wanted_network = normalize_text(network);
    const std::string wanted_country = country_suffix(requested);

    // The site names that can score, each once; the score depends on the name alone.
    std::vector<const std::pair<const std::string, Positions>*> names;
    std::unordered_set<const void*> seen;
    auto consider = [&](const std::pair<const std::string, Positions>* entry) {
        // The same name can be reached by several searches, and a second entry would list its
        // records twice.
        if (entry != nullptr && seen.insert(entry).second) names.push_back(entry);
    };
    if (!wanted_name.empty()) consider(index.with_site_name(wanted_name));
    if (!wanted_network.empty()) consider(index.with_site_name(wanted_network));
    const std::size_t length = wanted_name.size();
    if (length >= 8) {
        // Shorter names that are part of the wanted one, at least half its length.
        std::unordered_set<std::string_view> tried;
        // Half the length is rounded up to keep the 0.5 ratio: 17 characters start at 9, since 8
        // of 17 would be too little, and 12 characters start at the minimum of 8.
        for (std::size_t size = std::max<std::size_t>(8, (length + 1) / 2); size < length; ++size) {
            for (std::size_t at = 0; at + size <= length; ++at) {
                const std::string_view piece = std::string_view(wanted_name).substr(at, size);
                // Pieces are looked up as views into wanted_name, which must stay unchanged while
                // `tried` is in use.
                if (tried.insert(piece).second) consider(index.with_site_name(piece));
            }
        }
        index.longer_names_containing(wanted_name, [&](const auto& entry) { consider(&entry); });
    }

    for (const auto* entry : names) {
        const std::string& site_name = entry->first;
        int score = 0;
        std::string_view strategy;
        // The order of the tests sets the rank: a name that equals both the wanted name and the
        // network scores 95, not 92.
        if (!wanted_name.empty() && site_name == wanted_name) {
            score = 95, strategy = "normalized_name";
        } else if (!wanted_network.empty() && site_name == wanted_network) {
            score = 92, strategy = "normalized_network";
        } else if (safe_name_contains(wanted_name, site_name)) {
            score = 90, strategy = "contained_name";
        } else {
            continue;
        }
        for (std::uint32_t position : entry->second) {
            const std::string& country = index.record(position).country;
            // Drops a record only when both countries are known and differ. For "News.us" a record
            // "Other.uk" goes, while one without a country suffix stays.
            if (!wanted_country.empty() && !country.empty() && country != wanted_country) continue;
            found.push_back({position, score, strategy});
        }
    }
    // The names were gathered in search order, so this restores the catalogue order that rank
    // keeps for equal records.
    std::sort(found.begin(), found.end(),
              [](const Ranked& a, const Ranked& b) { return a.position < b.position; });
    return rank(index, std::move(found), requested, feed);
}

// The parsed cache, reused while the cache file stays the same file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    // Part of the identity because the index depends on it: the same file read with another feed
    // host gives other sources.
    std::string feed_host;
    bool operator==(const FileIdentity&) const = default;
};

// Gives none for a path that is absent or not a regular file, which read_cache treats as having no
// cache.
std::optional<FileIdentity> identify(const std::filesystem::path& path, std::string_view feed_host) {
    const std::optional<util::FileStatus> info = util::file_status(path);
    if (!info || !info->regular) return std::nullopt;
    return FileIdentity{info->device, info->file_id, info->size, info->modified_ns(), std::string(feed_host)};
}

struct CachedIndex {
    long long updated_at = 0;
    std::shared_ptr<const GuideCatalogIndex> index;
};

struct CacheMemo {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<FileIdentity, CachedIndex>> entries;
};

// One memo serves the whole process, so separate service objects on the same data directory share
// an index.
CacheMemo& cache_memo() {
    static CacheMemo memo;
    return memo;
}

void remember(const std::filesystem::path& path, const FileIdentity& identity, const CachedIndex& cached) {
    CacheMemo& memo = cache_memo();
    // Held for the map alone. Emptying the map drops the memo's own references, and lookups still
    // using an index keep it alive.
    std::lock_guard lock(memo.mutex);
    // A handful of data directories at most (tests make many): keep the memo small.
    if (memo.entries.size() >= 8 && !memo.entries.contains(util::path_to_utf8(path))) memo.entries.clear();
    memo.entries[util::path_to_utf8(path)] = {identity, cached};
}

// Gives the index of the cache file, from the memo when the file is unchanged, or none when there
// is no usable cache. Whether it is still fresh is left to the caller.
std::optional<CachedIndex> read_cache(const std::filesystem::path& path, std::string_view feed_host) {
    // Taken before the file is read. If the file is replaced in between, the index is stored under
    // the old identity, and the next call sees a difference and reads again.
    const auto identity = identify(path, feed_host);
    if (!identity) return std::nullopt;
    {
        CacheMemo& memo = cache_memo();
        // Released before the file is read, so a slow parse does not hold up other lookups. Two
        // threads may then parse the same file, and the later result replaces the earlier one.
        std::lock_guard lock(memo.mutex);
        auto found = memo.entries.find(util::path_to_utf8(path));
        if (found != memo.entries.end() && found->second.first == *identity) return found->second.second;
    }
    std::optional<std::string> text;
    try {
        text = util::read_file_if_exists(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    // Invalid UTF-8 is read as U+FFFD.
    auto utf8 = std::make_shared<const std::string>(util::is_valid_utf8(*text) ? std::move(*text)
                                                                               : util::sanitize_utf8(*text));
    CachedIndex cached;
    auto index = std::make_shared<GuideCatalogIndex>(feed_host);
    // Records go into the index while the text is still being checked. A refused text can leave it
    // partly filled, which is why the other branch starts with a new one.
    if (scan_catalog_cache(*utf8, cached.updated_at, [&](CatalogRecord* record) {
            if (record) index->add(*record);
        })) {
        // The scan builds no document, so the text is kept in case items() is asked for the list
        // later.
        index->keep_text(std::move(utf8));
    } else {
        // What the reader leaves (or refuses) goes through the document parser, which has the last
        // word on what counts as a cache: not an object, or `items` not a list, is no cache.
        index = std::make_shared<GuideCatalogIndex>(feed_host);
        Json parsed = Json::parse(*utf8, nullptr, false);
        if (!parsed.is_object()) return std::nullopt;
        auto items = parsed.find("items");
        if (items == parsed.end() || !items->is_array()) return std::nullopt;
        // The refused scan may already have set the stamp, so it is read afresh from the document.
        cached.updated_at = 0;
        if (auto stamp = parsed.find("updated_at"); stamp != parsed.end() && stamp->is_number())
            cached.updated_at = stamp->is_number_float() ? static_cast<long long>(stamp->get<double>())
                                                         : stamp->get<long long>();
        index->add_items(std::make_shared<std::vector<Json>>(std::move(items->get_ref<Json::array_t&>())));
    }
    cached.index = std::move(index);
    // Reached only with a complete index, so a failed read is not remembered and the next call
    // tries again.
    remember(path, *identity, cached);
    return cached;
}

// Joins the printed elements by hand, which avoids copying the list into one large document. With
// no items and stamp 5 it gives {"updated_at":5,"items":[]}, the form scan_catalog_cache reads.
std::string cache_text(long long updated_at, const std::vector<Json>& items) {
    std::string text = "{\"updated_at\":" + std::to_string(updated_at) + ",\"items\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ',';
        // Bytes that are not valid UTF-8 are replaced; by default printing them would throw.
        text += items[i].dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    text += "]}";
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GuideDiscoveryService::GuideDiscoveryService(std::filesystem::path data_dir, GuideDiscoverySettings settings)
    : data_dir_(std::move(data_dir)),
      base_url_(std::move(settings.base_url)),
      feed_host_(util::to_lower_ascii(util::trim(settings.feed_host))) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    // Zero and an absent value both select the default; other numbers are brought within the
    // limits.
    const int requested = settings.timeout_seconds.value_or(0);
    timeout_seconds_ = requested == 0 ? kDefaultTimeoutSeconds
                                      : std::clamp(requested, kMinTimeoutSeconds, kMaxTimeoutSeconds);
}

GuideDiscoveryService GuideDiscoveryService::from_environment(std::filesystem::path data_dir,
                                                              const platform::Environment& environment,
                                                              std::optional<int> timeout_seconds) {
    GuideDiscoverySettings settings;
    settings.base_url = util::trim(environment.get_non_empty(kCatalogUrlVariable).value_or(""));
    // A variable holding nothing but white space counts as unset, because the test comes after
    // trimming.
    if (settings.base_url.empty()) settings.base_url = std::string(kDefaultCatalogBaseUrl);
    settings.feed_host = util::trim(environment.get_non_empty(kFeedHostVariable).value_or(""));
    if (settings.feed_host.empty()) settings.feed_host = std::string(kDefaultFeedHost);
    settings.timeout_seconds = timeout_seconds;
    return GuideDiscoveryService(std::move(data_dir), std::move(settings));
}

// Downloads the catalogue, writes the cache file, builds the index and puts it in the memo. A
// missing or bad reply throws GuideDiscoveryError before the file is touched, so the earlier cache
// survives a failed download.
std::shared_ptr<const GuideCatalogIndex> GuideDiscoveryService::refresh() const {
    web::ClientRequest request;
    request.url = base_url_ + "/guides.json";
    request.headers = {{"Accept", "application/json"}, {"User-Agent", kGuideDiscoveryUserAgent}};
    request.timeout = std::chrono::seconds(timeout_seconds_);
    request.follow_redirects = true;
    web::HttpClient client;
    web::ClientResponse response = client.send(request);
    const std::string failure = "Unable to refresh guide catalog: ";
    // Status 0 means that no HTTP reply arrived, and the client's own error text is then the
    // better explanation.
    if (response.status == 0)
        throw GuideDiscoveryError(failure +
                                  (response.error.empty() ? std::string("no reply") : response.error));
    if (response.status < 200 || response.status > 299)
        throw GuideDiscoveryError(failure + "HTTP Error " + std::to_string(response.status));
    Json parsed;
    try {
        parsed = util::is_valid_utf8(response.body) ? Json::parse(response.body)
                                                    : Json::parse(util::sanitize_utf8(response.body));
    } catch (const Json::parse_error& error) {
        throw GuideDiscoveryError(failure + error.what());
    }
    // The download is a bare list, unlike the cache file, which wraps it in an object together
    // with its stamp.
    if (!parsed.is_array()) throw GuideDiscoveryError("Guide catalog returned an unexpected response.");

    const long long updated_at = now_seconds();
    auto list = std::make_shared<std::vector<Json>>(std::move(parsed.get_ref<Json::array_t&>()));
    std::filesystem::create_directories(data_dir_);
    // A companion of this write alone, so simultaneous refreshes never write into one file.
    const std::filesystem::path path = cache_path();
    // Must come before the list is moved into the index below, since the text is made from it.
    util::atomic_write_file(path, cache_text(updated_at, *list),
                            "." + util::hex_lower(util::random_bytes(6)) + ".tmp");
    auto index = std::make_shared<GuideCatalogIndex>(feed_host_);
    index->add_items(std::move(list));
    // The identity is taken after the write so that it describes the new file, and the next
    // read_cache finds this index without parsing. If the file cannot be identified, the index is
    // still returned, just not remembered.
    if (auto identity = identify(path, feed_host_)) remember(path, *identity, CachedIndex{updated_at, index});
    return index;
}

std::shared_ptr<const GuideCatalogIndex> GuideDiscoveryService::index(bool force_refresh) const {
    // Read even for a forced refresh, because it is the fallback when the download fails.
    auto cached = read_cache(cache_path(), feed_host_);
    // A cache without a numeric stamp has 0 and so looks as old as the clock's epoch, which leads
    // to a refresh.
    if (!force_refresh && cached && now_seconds() - cached->updated_at < kGuideCatalogCacheTtlSeconds)
        return cached->index;
    try {
        return refresh();
    } catch (const GuideDiscoveryError&) {
        // An outdated catalogue is preferred to none, so the error gets through only when there is
        // no cache at all. Other kinds of exception are not caught here.
        if (cached) return cached->index;
        throw;
    }
}

std::shared_ptr<const std::vector<Json>> GuideDiscoveryService::items(bool force_refresh) const {
    // May parse the whole cache text on its first call, which the lookups avoid.
    return index(force_refresh)->items();
}

std::vector<GuideCandidate> GuideDiscoveryService::candidates(std::string_view channel_id,
                                                              std::string_view feed, std::string_view name,
                                                              std::string_view network,
                                                              bool force_refresh) const {
    // Tested before the index is obtained, so a blank identifier causes no file access or
    // download.
    if (util::trim(channel_id).empty()) return {};
    return candidates_in(*index(force_refresh), channel_id, feed, name, network);
}

std::optional<GuideCandidate> GuideDiscoveryService::best(std::string_view channel_id, std::string_view feed,
                                                          std::string_view name, std::string_view network,
                                                          bool force_refresh) const {
    // Gives none both for no candidates and for a tie between name matches; candidates() tells the
    // two apart.
    return choose_best(candidates(channel_id, feed, name, network, force_refresh));
}

std::vector<DiscoveryResult> GuideDiscoveryService::discover(const std::vector<DiscoveryChannel>& channels,
                                                             bool force_refresh) const {
    std::vector<DiscoveryResult> results;
    std::shared_ptr<const GuideCatalogIndex> catalog;
    for (const DiscoveryChannel& channel : channels) {
        // The catalogue identifier takes precedence over tvg_id. A channel with neither gets no
        // result, so the results can be fewer than the channels and must be matched by channel_id,
        // not by position.
        std::string identifier = util::trim(channel.catalog_id);
        if (identifier.empty()) identifier = util::trim(channel.tvg_id);
        if (identifier.empty()) continue;
        // Read once per call, and only when some channel needs it.
        if (!catalog) catalog = index(force_refresh);
        DiscoveryResult result;
        result.channel_id = identifier;
        // Without a name the identifier takes its place in the name search too: "News.us" is then
        // looked up as "newsus".
        result.name = channel.name.empty() ? identifier : channel.name;
        result.feed = util::trim(channel.feed);
        // The results of one call come from the same index, even if another thread refreshes the
        // catalogue meanwhile.
        result.candidates = candidates_in(*catalog, identifier, result.feed, result.name, channel.network);
        result.best = choose_best(result.candidates);
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<DiscoveryChannel> discovery_channels(const Json& channels) {
    std::vector<DiscoveryChannel> out;
    if (!channels.is_array()) return out;
    for (const Json& channel : channels) {
        if (!channel.is_object()) continue;
        // The values are matched to the members by position, so this order must follow the
        // declaration of DiscoveryChannel. A missing field becomes empty text.
        out.push_back({catalog_field(channel, "catalog_id"), catalog_field(channel, "tvg_id"),
                       catalog_field(channel, "name"), catalog_field(channel, "network"),
                       catalog_field(channel, "feed")});
    }
    return out;
}

}  // namespace halvorn::guide_discovery
