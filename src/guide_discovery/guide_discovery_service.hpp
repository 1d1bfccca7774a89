#pragma once
// Guide discovery: for each channel of the line-up, the XMLTV feeds that carry its programmes, found
// in the iptv-org catalogue of guide mappings (`guides.json`, cached for six hours). Exact
// identifiers first; only without one a strict comparison of names. Mappings on the public guide-feed
// host without a file address resolve to that host's deterministic per-family feed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guide_discovery/catalog_record.hpp"
#include "platform/environment.hpp"
#include "util/errors.hpp"
#include "util/json_file.hpp"

namespace halvorn::guide_discovery {

inline constexpr std::string_view kDefaultCatalogBaseUrl = "https://iptv-org.github.io/api";
// The same variable as the public channel catalogue: both read one API.
inline constexpr const char* kCatalogUrlVariable = "HALVORN_CATALOG_URL";
inline constexpr std::string_view kDefaultFeedHost = "i.mjh.nz";
inline constexpr const char* kFeedHostVariable = "HALVORN_GUIDE_FEED_HOST";
inline constexpr const char* kGuideCatalogCacheFile = "guide-catalog-cache.json";
inline constexpr long long kGuideCatalogCacheTtlSeconds = 21600;
inline constexpr int kDefaultTimeoutSeconds = 20;
inline constexpr int kMinTimeoutSeconds = 3;
inline constexpr int kMaxTimeoutSeconds = 60;
inline constexpr const char* kGuideDiscoveryUserAgent = "Halvorn-Guide/1.0-guide-discovery";
inline constexpr std::string_view kManagedXmltvFamilies[] = {"Plex", "Roku", "Stirr", "PlutoTV",
                                                             "SamsungTVPlus"};

class GuideDiscoveryError : public UserError {
  public:
    using UserError::UserError;
};

// Lower-cased, with everything but a-z and 0-9 removed.
std::string normalize_text(std::string_view text);
// The trimmed identifier up to its first "@".
std::string base_identifier(std::string_view identifier);
// The text after the first "@" of the trimmed identifier, or empty.
std::string identifier_feed(std::string_view identifier);
// The lower-cased text after the last "." of the base identifier, or empty.
std::string country_suffix(std::string_view identifier);
// The last path segment of an address without its XMLTV file ending, lower-cased; empty when it has
// none of the endings.
std::string source_region(std::string_view url);
// Whether one normalised name is a long enough part of the other.
bool safe_name_contains(std::string_view wanted, std::string_view candidate);

struct FeedSource {
    std::string url;
    std::string host;
    std::string format;
    std::string resolution;  // "direct" or "managed_mapping"
};

// Where a catalogue record's guide can be downloaded, or none. `feed_host` is lower-case.
std::optional<FeedSource> feed_source(const CatalogRecord& record, std::string_view feed_host);
std::optional<FeedSource> feed_source(const util::Json& record, std::string_view feed_host);

struct GuideCandidate {
    std::string channel;
    std::string requested_channel;
    std::string feed;
    std::string site;
    std::string site_id;
    std::string site_name;
    std::string lang;
    std::string source_url;
    std::string source_host;
    std::string source_format;
    std::string source_resolution = "direct";
    std::string match_strategy;
    std::string confidence = "high";
    int match_score = 0;

    util::Json to_json() const;
};

struct DiscoveryResult {
    std::string channel_id;
    std::string name;
    std::string feed;
    std::vector<GuideCandidate> candidates;  // in rank order
    std::optional<GuideCandidate> best;

    bool matched() const { return !candidates.empty(); }
    bool auto_selectable() const { return best && best->confidence == "high"; }
    bool ambiguous() const { return !candidates.empty() && !best; }
    util::Json to_json() const;
};

// One line-up channel to look up: `catalog_id` or `tvg_id`, optional `name`, `network`, `feed`.
struct DiscoveryChannel {
    std::string catalog_id;
    std::string tvg_id;
    std::string name;
    std::string network;
    std::string feed;
};

// The chosen candidate of a ranked list: an identifier match at the top, else the single
// candidate with the top score; none when several share it.
std::optional<GuideCandidate> choose_best(const std::vector<GuideCandidate>& candidates);

// The catalogue list with what the passes need of each record, prepared once.
class GuideCatalogIndex;

struct GuideDiscoverySettings {
    std::string base_url = std::string(kDefaultCatalogBaseUrl);
    std::string feed_host = std::string(kDefaultFeedHost);
    std::optional<int> timeout_seconds;  // 0 or none gives 20, otherwise clamped to 3..60
};

// Built per request; keeps nothing in memory beyond its settings, and shares only the cache file
// (whose parsed form is reused while the file stays the same file).
class GuideDiscoveryService {
  public:
    explicit GuideDiscoveryService(std::filesystem::path data_dir, GuideDiscoverySettings settings = {});
    // The settings of the environment: HALVORN_CATALOG_URL, HALVORN_GUIDE_FEED_HOST.
    static GuideDiscoveryService from_environment(std::filesystem::path data_dir,
                                                  const platform::Environment& environment,
                                                  std::optional<int> timeout_seconds = std::nullopt);

    int timeout_seconds() const { return timeout_seconds_; }
    const std::string& feed_host() const { return feed_host_; }
    std::filesystem::path cache_path() const { return data_dir_ / kGuideCatalogCacheFile; }

    // The catalogue list. Throws GuideDiscoveryError when it can be neither fetched nor read from
    // the cache.
    std::shared_ptr<const std::vector<util::Json>> items(bool force_refresh = false) const;
    std::vector<GuideCandidate> candidates(std::string_view channel_id, std::string_view feed = "",
                                           std::string_view name = "", std::string_view network = "",
                                           bool force_refresh = false) const;
    std::optional<GuideCandidate> best(std::string_view channel_id, std::string_view feed = "",
                                       std::string_view name = "", std::string_view network = "",
                                       bool force_refresh = false) const;
    // One result per channel that has an identifier, in order. The catalogue is read once per call.
    std::vector<DiscoveryResult> discover(const std::vector<DiscoveryChannel>& channels,
                                          bool force_refresh = false) const;

  private:
    std::shared_ptr<const GuideCatalogIndex> index(bool force_refresh) const;
    std::shared_ptr<const GuideCatalogIndex> refresh() const;

    std::filesystem::path data_dir_;
    std::string base_url_;
    std::string feed_host_;
    int timeout_seconds_;
};

// The channels of a JSON list of objects (`catalog_id`, `tvg_id`, `name`, `network`, `feed`).
std::vector<DiscoveryChannel> discovery_channels(const util::Json& channels);

}  // namespace halvorn::guide_discovery
