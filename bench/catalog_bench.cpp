// The public channel catalogue at its real size: a refresh (parse the three resources, join them,
// write the cache) and one page of a discovery search over the cached catalogue.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "source_catalog/source_catalog.hpp"
#include "util/fs.hpp"

namespace {

namespace catalog = halvorn::source_catalog;
using halvorn::util::Json;

// The real catalogue: about 40,000 channels (10 MB), 15,000 streams and 44,000 logos.
constexpr int kChannels = 40000;
constexpr int kStreams = 15000;
constexpr int kLogos = 44000;
constexpr int kPageSize = 60;

const char* const kCountries[] = {"US", "UK", "DE", "FR", "ES", "IT", "RU", "IN", "BR", "TR", "CN", "JP"};
const char* const kCategories[] = {"news", "general", "sports",    "movies",
                                   "kids", "music",   "religious", "entertainment"};
const char* const kWords[] = {"News",  "Sport", "Film",  "Kids", "Music",
                              "Radio", "Télé",  "Канал", "Info", "Live"};

struct Resources {
    std::string channels;
    std::string streams;
    std::string logos;
};

std::string channel_id(int i) {
    return std::string(kWords[i % 10]) + "Channel" + std::to_string(i) + "." + kCountries[i % 12];
}

// Objects with every field the upstream resources carry, not only the ones the join reads.
Resources generate() {
    std::mt19937 random(20261221);
    Json channels = Json::array();
    for (int i = 0; i < kChannels; ++i) {
        channels.push_back(
            {{"id", channel_id(i)},
             {"name", std::string(kWords[i % 10]) + " Channel " + std::to_string(i)},
             {"alt_names", i % 3 == 0 ? Json{std::string("Alt ") + std::to_string(i)} : Json::array()},
             {"network", i % 4 == 0 ? Json(std::string("Network ") + std::to_string(i % 97)) : Json()},
             {"owners", i % 4 == 0 ? Json{"Owner Media"} : Json::array()},
             {"country", kCountries[i % 12]},
             {"subdivision", nullptr},
             {"city", i % 5 == 0 ? Json("Springfield") : Json()},
             {"categories", {kCategories[i % 8], kCategories[(i / 8) % 8]}},
             {"is_nsfw", i % 200 == 0},
             {"launched", i % 3 == 0 ? Json("2001-01-01") : Json()},
             {"closed", i % 50 == 0 ? Json("2020-01-01") : Json()},
             {"replaced_by", nullptr},
             {"website", i % 2 == 0 ? Json("https://tv" + std::to_string(i) + ".example.com/") : Json()}});
    }
    Json streams = Json::array();
    for (int i = 0; i < kStreams; ++i) {
        const int channel = static_cast<int>(random() % (kChannels / 3));
        streams.push_back({{"channel", i % 5 == 0 ? Json() : Json(channel_id(channel))},
                           {"feed", i % 3 == 0 ? Json("HD") : Json()},
                           {"title", "Stream " + std::to_string(i)},
                           {"url", "https://live.example.net/hls/" + std::to_string(i) + "/index.m3u8"},
                           {"quality", i % 3 == 0 ? "1080p" : "720p"},
                           {"label", i % 7 == 0 ? Json("Geo-blocked") : Json()},
                           {"user_agent", i % 20 == 0 ? Json("Mozilla/5.0") : Json()},
                           {"referrer", i % 25 == 0 ? Json("https://www.example.com/") : Json()}});
    }
    Json logos = Json::array();
    for (int i = 0; i < kLogos; ++i) {
        logos.push_back({{"channel", channel_id(i % kChannels)},
                         {"feed", nullptr},
                         {"tags", Json::array()},
                         {"width", 512},
                         {"height", 512},
                         {"format", "PNG"},
                         {"url", "https://i.imgur.com/" + std::to_string(1000000 + i) + ".png"}});
    }
    return {channels.dump(), streams.dump(), logos.dump()};
}

const Resources& resources() {
    static const Resources generated = generate();
    return generated;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halvorn-catalog-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Parse, join and write the cache, as a refresh does once the three bodies have arrived.
void BM_CatalogRefresh(benchmark::State& state) {
    const Resources& bodies = resources();
    TempDir dir;
    std::size_t items = 0;
    for (auto _ : state) {
        auto built = catalog::build_catalog(bodies.channels, bodies.streams, bodies.logos, 1);
        halvorn::util::atomic_write_file(dir.path() / catalog::kCatalogCacheFile, catalog::cache_text(*built),
                                         ".tmp");
        items = built->items.size();
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["channels_MB"] = static_cast<double>(bodies.channels.size()) / 1e6;
    state.counters["streams_MB"] = static_cast<double>(bodies.streams.size()) / 1e6;
    state.counters["logos_MB"] = static_cast<double>(bodies.logos.size()) / 1e6;
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) *
        static_cast<std::int64_t>(bodies.channels.size() + bodies.streams.size() + bodies.logos.size()));
}
BENCHMARK(BM_CatalogRefresh)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A fresh cache in a data directory, as the discovery routes find it.
class CachedCatalog {
  public:
    CachedCatalog() {
        const Resources& bodies = resources();
        // Stamped far ahead, so it stays fresh however long the benchmark runs.
        auto built = catalog::build_catalog(bodies.channels, bodies.streams, bodies.logos, 4102444800LL);
        halvorn::util::atomic_write_file(dir_.path() / catalog::kCatalogCacheFile,
                                         catalog::cache_text(*built), ".tmp");
    }
    catalog::SourceCatalogService service() const {
        return catalog::SourceCatalogService(dir_.path(), "http://127.0.0.1:9");
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// One page of results: a new service (as every request makes), the search over the whole cached
// catalogue, and the copies of the page's items for the reply.
void BM_CatalogSearchPage(benchmark::State& state) {
    static const CachedCatalog cached;
    const catalog::CatalogQuery queries[] = {
        {},                 // the first page of everything
        {.query = "news"},  // a word in many names
        {.query = "channel 123", .country = "us"},
        {.country = "DE", .category = "sports"},
        {.query = "канал"},  // beyond ASCII
    };
    const catalog::CatalogQuery& query = queries[state.range(0)];
    std::size_t total = 0;
    cached.service().search(query);  // the first read parses the cache file
    for (auto _ : state) {
        catalog::CatalogMatches matches = cached.service().search(query);
        Json page = Json::array();
        for (std::size_t i = 0; i < matches.size() && i < kPageSize; ++i) page.push_back(matches[i]);
        benchmark::DoNotOptimize(page);
        total = matches.size();
    }
    state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_CatalogSearchPage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The first search after another process replaced the cache: the file is read and parsed again.
void BM_CatalogCacheRead(benchmark::State& state) {
    static const CachedCatalog cached;
    const std::filesystem::path file = cached.dir() / catalog::kCatalogCacheFile;
    const std::string text = halvorn::util::read_file(file);
    for (auto _ : state) {
        state.PauseTiming();
        halvorn::util::atomic_write_file(file, text, ".tmp");  // a new file: the parsed copy is stale
        state.ResumeTiming();
        benchmark::DoNotOptimize(cached.service().search({.query = "news"}).size());
    }
    state.counters["cache_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CatalogCacheRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
