// The guide page's matching work: page match records of a generated playlist against a generated
// guide of the same line-up (most rows match by id or name, the rest are ranked against every guide
// channel), and a harder case where no row matches exactly and every row is ranked.
//
// Arguments: rows, guide channels, threads (0: one per hardware thread).

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "app/guide/matching.hpp"
#include "fixtures/fixtures.hpp"

namespace {

namespace fixtures = halvorn::bench::fixtures;
namespace app = halvorn::app;

std::vector<app::GuideChannelEntry> guide_of(std::size_t channels) {
    std::vector<app::GuideChannelEntry> guide;
    for (auto& channel : fixtures::generate_guide_channels(channels)) {
        guide.push_back({std::move(channel.id), std::move(channel.names), std::move(channel.icon)});
    }
    return guide;
}

std::vector<app::PlaylistChannel> playlist_of(std::size_t rows) {
    std::vector<app::PlaylistChannel> playlist;
    for (auto& row : fixtures::generate_playlist(rows)) {
        app::PlaylistChannel channel;
        channel.tvg_id = std::move(row.tvg_id);
        channel.channel = std::move(row.number);
        channel.tvg_name = std::move(row.tvg_name);
        channel.logo = std::move(row.logo);
        channel.group = std::move(row.group);
        channel.name = std::move(row.name);
        channel.url = std::move(row.url);
        playlist.push_back(std::move(channel));
    }
    return playlist;
}

// Rows a provider names its own way: no guide id, the tvg-name dropped and a feed tag added, so no
// exact rule applies and every row goes through the ranking.
std::vector<app::PlaylistChannel> unmatched_playlist_of(std::size_t rows) {
    std::vector<app::PlaylistChannel> playlist = playlist_of(rows);
    static constexpr const char* kTags[] = {" Backup", " (Feed 2)", " FHD", " Alt"};
    for (std::size_t k = 0; k < playlist.size(); ++k) {
        playlist[k].tvg_id.clear();
        playlist[k].tvg_name.clear();
        playlist[k].name += kTags[k % 4];
    }
    return playlist;
}

// A few saved choices, as an administrator leaves them: every 25th row mapped to some guide channel.
std::map<std::string, std::string> guide_map_of(const std::vector<app::PlaylistChannel>& rows,
                                                const std::vector<app::GuideChannelEntry>& guide) {
    std::map<std::string, std::string> map;
    for (std::size_t k = 0; k < rows.size(); k += 25)
        map[app::channel_key(rows[k])] = guide[(k * 7) % guide.size()].id;
    return map;
}

void run(benchmark::State& state, const std::vector<app::PlaylistChannel>& rows) {
    const auto guide = guide_of(static_cast<std::size_t>(state.range(1)));
    const auto map = guide_map_of(rows, guide);
    const auto threads = static_cast<unsigned>(state.range(2));
    app::PageMatchRecords records;
    for (auto _ : state) {
        records = app::page_match_records(rows, map, guide, threads);
        benchmark::DoNotOptimize(records.rows.data());
    }
    std::size_t ranked = 0;
    for (const auto& record : records.rows) ranked += record.candidates.empty() ? 0 : 1;
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["ranked"] = static_cast<double>(ranked);
    state.counters["matched"] = static_cast<double>(records.matched_count);
    state.counters["suggested"] = static_cast<double>(records.suggested_count);
    state.counters["unmatched"] = static_cast<double>(records.unmatched_count);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

void BM_PageMatchRecords(benchmark::State& state) {
    run(state, playlist_of(static_cast<std::size_t>(state.range(0))));
}

void BM_PageMatchRecordsAllRanked(benchmark::State& state) {
    run(state, unmatched_playlist_of(static_cast<std::size_t>(state.range(0))));
}

// The matcher's preparation of the guide alone (part of every page view).
void BM_PrepareGuide(benchmark::State& state) {
    const auto guide = guide_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        app::EpgMatcher matcher(guide);
        benchmark::DoNotOptimize(&matcher);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * guide.size()));
}

void page_sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"rows", "guide", "threads"});
    for (int threads : {0, 2, 1}) {
        benchmark->Args({1000, 2000, threads});
        benchmark->Args({2000, 10000, threads});
    }
}

BENCHMARK(BM_PageMatchRecords)->Apply(page_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageMatchRecordsAllRanked)->Apply(page_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareGuide)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
