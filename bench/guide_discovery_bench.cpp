// Guide discovery for a 1,000-channel line-up against a 100,000-record guide catalogue: with the
// parsed cache already in memory, and the first discovery after the cache file was replaced (read,
// parse and index 100,000 records, then discover).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "guide_discovery/guide_discovery_service.hpp"
#include "util/fs.hpp"

namespace {

namespace gd = halvorn::guide_discovery;
using halvorn::util::Json;

constexpr int kRecords = 100000;
constexpr int kChannels = 1000;

const char* const kCountries[] = {"us", "uk", "de", "fr", "es", "it", "ru", "in", "br", "tr", "ca", "au"};
const char* const kSites[] = {"tvtv.us",      "tvpassport.com", "tv.mail.ru",  "mi.tv",   "tv.blue.ch",
                              "tvprofil.com", "mytelly.co.uk",  "directv.com", "i.mjh.nz"};
const char* const kFamilies[] = {"Plex", "PlutoTV", "SamsungTVPlus", "Roku", "Stirr", "au", "PBS"};
const char* const kWords[] = {"News",    "Sport",  "Cinema", "Kids",    "Music", "Classic",
                              "Weather", "Comedy", "Travel", "Cartoon", "Drama", "Science"};

std::string record_channel(int i) {
    return std::string(kWords[i % 12]) + kWords[(i / 12) % 12] + std::to_string(i / 3) + "." +
           kCountries[i % 12];
}
std::string record_name(int i) {
    return std::string(kWords[i % 12]) + " " + kWords[(i / 12) % 12] + " " + std::to_string(i / 3);
}

// Records like the public catalogue's: most without a file address, one in eleven a mapping of the
// feed host, some in the older single-address form and some in the newer list form.
Json catalogue() {
    Json items = Json::array();
    for (int i = 0; i < kRecords; ++i) {
        const char* site = kSites[i % 9];
        Json record = {{"channel", record_channel(i) + (i % 17 == 0 ? "@HD" : "")},
                       {"site", site},
                       {"site_id", std::string(kFamilies[i % 7]) + "/" + kCountries[(i / 7) % 12] + "#id" +
                                       std::to_string(i)},
                       {"site_name", record_name(i)},
                       {"lang", i % 4 == 0 ? "fr" : "en"}};
        if (i % 13 == 0)
            record["url"] = "https://epg.example.net/" + std::string(kCountries[i % 12]) + ".xml.gz";
        if (i % 19 == 0) {
            record["sources"] = Json::array(
                {Json{{"url", "https://feeds.example.org/" + std::string(kCountries[i % 12]) + ".xml"},
                      {"format", "XML"},
                      {"host", "feeds.example.org"}}});
        }
        items.push_back(std::move(record));
    }
    return items;
}

// 70% found by identifier, 20% only by a name (equal, contained or absent), 10% by a network.
std::vector<gd::DiscoveryChannel> lineup() {
    std::mt19937 random(20261221);
    std::vector<gd::DiscoveryChannel> channels;
    for (int i = 0; i < kChannels; ++i) {
        const int record = static_cast<int>(random() % kRecords);
        if (i % 10 < 7) {
            channels.push_back({.catalog_id = record_channel(record), .name = record_name(record)});
        } else if (i % 10 < 9) {
            const std::string name = i % 3 == 0   ? record_name(record)
                                     : i % 3 == 1 ? record_name(record) + " TV"
                                                  : "Unknown " + std::to_string(i);
            channels.push_back({.tvg_id = "Local" + std::to_string(i) + ".us", .name = name});
        } else {
            channels.push_back({.catalog_id = "Net" + std::to_string(i) + ".uk",
                                .name = "x",
                                .network = record_name(record)});
        }
    }
    return channels;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halvorn-guide-bench-XXXXXX").string();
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

struct Fixture {
    Fixture() {
        // Stamped far ahead, so the cache stays fresh however long the benchmark runs.
        const Json cache = {{"updated_at", 4102444800LL}, {"items", catalogue()}};
        text = cache.dump();
        halvorn::util::atomic_write_file(cache_path(), text, ".tmp");
        channels = lineup();
    }
    std::filesystem::path cache_path() const { return dir.path() / gd::kGuideCatalogCacheFile; }
    // No catalogue server: a discovery that tried to fetch would fail.
    gd::GuideDiscoveryService service() const {
        return gd::GuideDiscoveryService(dir.path(), {.base_url = "http://127.0.0.1:1"});
    }

    TempDir dir;
    std::string text;
    std::vector<gd::DiscoveryChannel> channels;
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void report(benchmark::State& state, const std::vector<gd::DiscoveryResult>& results) {
    std::size_t matched = 0, by_name = 0, ambiguous = 0;
    for (const auto& result : results) {
        matched += result.matched() ? 1 : 0;
        by_name += result.matched() && result.candidates.front().match_score < 99 ? 1 : 0;
        ambiguous += result.ambiguous() ? 1 : 0;
    }
    state.counters["results"] = static_cast<double>(results.size());
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["by_name"] = static_cast<double>(by_name);
    state.counters["ambiguous"] = static_cast<double>(ambiguous);
    state.counters["cache_MB"] = static_cast<double>(fixture().text.size()) / 1e6;
}

// What GET /api/guide/discover costs while the parsed cache is in memory.
void BM_GuideDiscover(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<gd::DiscoveryResult> results = f.service().discover(f.channels);
    for (auto _ : state) {
        results = f.service().discover(f.channels);
        benchmark::DoNotOptimize(results.data());
    }
    report(state, results);
}
BENCHMARK(BM_GuideDiscover)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first discovery after a refresh replaced the cache file: read, parse, index, discover.
void BM_GuideDiscoverAfterCacheChange(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<gd::DiscoveryResult> results;
    for (auto _ : state) {
        state.PauseTiming();
        halvorn::util::atomic_write_file(f.cache_path(), f.text, ".tmp");
        state.ResumeTiming();
        results = f.service().discover(f.channels);
        benchmark::DoNotOptimize(results.data());
    }
    report(state, results);
}
BENCHMARK(BM_GuideDiscoverAfterCacheChange)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
