// Reading and writing the playlist: parse_m3u and build_m3u on generated provider playlists.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/model/playlist.hpp"
#include "fixtures/fixtures.hpp"

namespace {

namespace fixtures = halvorn::bench::fixtures;

std::string playlist_text(std::size_t rows) { return fixtures::write_m3u(fixtures::generate_playlist(rows)); }

// Call after the timing loop, when state.iterations() is final. The library expects totals and
// divides by time itself: 50 iterations over 2,000 rows are 100,000 items.
void set_counters(benchmark::State& state, std::size_t rows, std::size_t bytes) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_ParseM3u(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string text = playlist_text(rows);
    // Checked outside the timed loop. If rows were lost in parsing, the row rate would be computed
    // from the wrong count, so the run is skipped.
    if (halvorn::app::parse_m3u(text).size() != rows) {
        state.SkipWithError("the generated playlist does not read back row for row");
        return;
    }
    for (auto _ : state) {
        auto parsed = halvorn::app::parse_m3u(text);
        // Together these two calls make the compiler treat the result as used and its memory as
        // written, so the parse cannot be optimised away. Freeing `parsed` at the end of each pass
        // is part of the measured time.
        benchmark::DoNotOptimize(parsed.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, rows, text.size());
}

// The input is parsed once before the loop, so only build_m3u is timed. A text mismatch only
// warns, but the byte rate still uses the size of the generated text.
void BM_BuildM3u(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string text = playlist_text(rows);
    const std::vector<halvorn::app::PlaylistChannel> channels = halvorn::app::parse_m3u(text);
    // The generator claims to write exactly what the playlist writer stores; say so when it does not.
    if (halvorn::app::build_m3u(channels) != text) {
        std::fprintf(stderr, "warning: build_m3u output differs from the generated playlist text\n");
    }
    for (auto _ : state) {
        auto built = halvorn::app::build_m3u(channels);
        benchmark::DoNotOptimize(built.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, rows, text.size());
}

BENCHMARK(BM_ParseM3u)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildM3u)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
