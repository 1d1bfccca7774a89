#pragma once
// The public channel catalogue: channels, streams and logos of the iptv-org API joined into one flat
// list of items (one per channel with a usable stream), kept in a cache file for six hours, searched
// and looked up by id.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "util/errors.hpp"
#include "util/json_file.hpp"

namespace halvorn::source_catalog {

// Where /channels.json, /streams.json and /logos.json are fetched from; HALVORN_CATALOG_URL sets it.
inline constexpr std::string_view kDefaultCatalogBaseUrl = "https://iptv-org.github.io/api";
inline constexpr const char* kCatalogUrlVariable = "HALVORN_CATALOG_URL";
inline constexpr const char* kCatalogCacheFile = "source-catalog-cache.json";
inline constexpr long long kCatalogCacheTtlSeconds = 21600;
inline constexpr int kDefaultTimeoutSeconds = 20;
inline constexpr int kMinTimeoutSeconds = 3;
inline constexpr int kMaxTimeoutSeconds = 60;
inline constexpr const char* kCatalogUserAgent = "Halvorn-Guide/1.0-source-discovery";
inline constexpr const char* kCatalogProvider = "iptv-org";

// The catalogue could not be fetched or made no sense; the text is shown to the administrator.
class SourceCatalogError : public UserError {
  public:
    using UserError::UserError;
};

// HALVORN_CATALOG_URL when set (without a trailing slash), else the public API.
std::string catalog_base_url(const platform::Environment& environment);

// The decimal digits of a quality text read as one number ("1080p" 1080, "4K" 4, none 0).
unsigned long long quality_rank(std::string_view quality);

// What a search compares, prepared once per item.
struct SearchKey {
    std::string country;                  // upper-cased
    std::vector<std::string> categories;  // lower-cased
    std::string text;                     // name, network, id and categories, lower-cased
};

// One version of the item list (CatalogResult objects in catalogue order) and its search keys.
struct Catalog {
    long long updated_at = 0;
    std::vector<util::Json> items;
    std::vector<SearchKey> keys;
};

// Joins the three resources (JSON texts; `logos` may be missing) into the catalogue.
// Throws SourceCatalogError when a text is not JSON or not an array.
std::shared_ptr<const Catalog> build_catalog(std::string_view channels, std::string_view streams,
                                             std::optional<std::string_view> logos, long long updated_at);
// The cache text: {"updated_at": ..., "items": [...]}, compact, non-ASCII as \u escapes.
std::string cache_text(const Catalog& catalog);

struct CatalogQuery {
    std::string query;
    std::string country;
    std::string category;
    std::optional<long long> limit;  // raised to at least 1; none returns every match
    bool force_refresh = false;
};

// The items a search found, in catalogue order, sharing the catalogue they came from.
struct CatalogMatches {
    std::shared_ptr<const Catalog> catalog;
    std::vector<std::size_t> positions;
    std::size_t size() const { return positions.size(); }
    const util::Json& operator[](std::size_t i) const { return catalog->items[positions[i]]; }
};

// Reads the cache file at every call (a parsed copy is reused while the file stays the same file).
class SourceCatalogService {
  public:
    // `timeout_seconds` per request: 0 or none gives 20, otherwise clamped to 3..60.
    explicit SourceCatalogService(std::filesystem::path data_dir,
                                  std::string base_url = std::string(kDefaultCatalogBaseUrl),
                                  std::optional<int> timeout_seconds = std::nullopt);

    int timeout_seconds() const { return timeout_seconds_; }
    std::filesystem::path cache_path() const { return data_dir_ / kCatalogCacheFile; }

    // Fetches and joins the resources and writes the cache. Throws SourceCatalogError.
    std::shared_ptr<const Catalog> refresh() const;
    // The cache while younger than six hours (unless forced), else a refresh; a failed refresh falls
    // back to the cache of any age and throws only when there is none.
    std::shared_ptr<const Catalog> items(bool force_refresh = false) const;
    CatalogMatches search(const CatalogQuery& query) const;
    std::vector<util::Json> search_items(const CatalogQuery& query) const;
    // The first item whose id is exactly the trimmed id; none for an empty id.
    std::optional<util::Json> get(std::string_view id) const;

  private:
    std::string fetch(std::string_view resource) const;

    std::filesystem::path data_dir_;
    std::string base_url_;
    int timeout_seconds_;
};

}  // namespace halvorn::source_catalog
