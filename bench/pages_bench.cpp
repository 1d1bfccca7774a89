// Rendering pages for a large line-up: the whole page context, the shared template with its
// partials, and the injection of the page scripts, without the network. With a guide file, the
// matching file's channels are matched against every row.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/access/page_safety.hpp"
#include "app/channels/library_text.hpp"
#include "app/core/app_module.hpp"
#include "app/pages/pages.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fixtures/fixtures.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace {

namespace app = halvorn::app;
namespace fixtures = halvorn::bench::fixtures;
namespace web = halvorn::web;

class PageFixture {
  public:
    explicit PageFixture(std::size_t rows, std::size_t guide_channels = 0) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halvorn-pages-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        data_dir_ = pattern;
        app::CoreOptions options;
        options.environment =
            halvorn::platform::Environment({{"HALVORN_DATA_DIR", data_dir_.string()},
                                            {"HALVORN_NO_BROWSER", "1"},
                                            {"HALVORN_TELEMETRY_URL", "http://127.0.0.1:9/"},
                                            {"HALVORN_FEEDBACK_RELAY_URL", "http://127.0.0.1:9/"}});
        options.platform = halvorn::platform::PlatformKind::kOther;
        options.app_dir = data_dir_ / "app";
        options.resource_dir = std::filesystem::path(HALVORN_SOURCE_DIR) / "resources";
        core_ = halvorn::bootstrap::build_application(std::move(options));
        halvorn::util::atomic_write_file(data_dir_ / "current.m3u",
                                         fixtures::write_m3u(fixtures::generate_playlist(rows)));
        if (guide_channels > 0) {
            std::string xml;
            fixtures::XmltvOptions guide;
            guide.channels = guide_channels;
            fixtures::write_xmltv(guide, [&xml](std::string_view chunk) { xml += chunk; });
            halvorn::util::atomic_write_file(data_dir_ / "current.xml", xml);
        }
    }
    ~PageFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(data_dir_, ignored);
    }
    const app::AppModule& core() const { return *core_; }

  private:
    std::filesystem::path data_dir_;
    std::unique_ptr<app::AppModule> core_;
};

// One page view: the context, the shared template and the injected scripts.
std::size_t render_page(const app::AppModule& core, const char* target, const char* active_page) {
    web::Request request;
    request.set_target(target);
    request.headers.set("Host", "127.0.0.1:8791");
    web::Response page = app::render_halvorn_page(core, request, active_page);
    page = app::inject_shutdown_watcher(request, std::move(page));
    benchmark::DoNotOptimize(page.body.data());
    return page.body.size();
}

// Arguments: playlist rows, guide channels (0: no guide file).
void page_bench(benchmark::State& state, const char* target, const char* active_page) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) bytes = render_page(fixture.core(), target, active_page);
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

// A view that finds everything its inputs give kept from an earlier view (the usual view between
// saves): one view is made before the timing starts.
void page_bench_kept(benchmark::State& state, const char* target, const char* active_page) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::size_t bytes = render_page(fixture.core(), target, active_page);
    for (auto _ : state) bytes = render_page(fixture.core(), target, active_page);
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The first view after the playlist changed: nothing from an earlier view can be reused.
void page_bench_after_change(benchmark::State& state, const char* target, const char* active_page) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const auto playlist = fixture.core().data_path("current.m3u");
    const std::string text = halvorn::util::read_file(playlist);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        halvorn::util::atomic_write_file(playlist, text);
        state.ResumeTiming();
        bytes = render_page(fixture.core(), target, active_page);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The save of the channel table as its post runs it: the stored rows read, one row edited, and the
// rows written through the wrapped save_channels (backup, playlist, channel library). Argument: rows.
void BM_ChannelsSave(benchmark::State& state) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)));
    const app::AppModule& core = fixture.core();
    std::size_t round = 0;
    for (auto _ : state) {
        auto lock = core.lock_playlist();
        std::vector<app::PlaylistChannel> rows = core.load_current();
        rows.front().name = "Edited " + std::to_string(round++);
        core.operation(app::kSaveChannels)(rows, app::BackupPolicy::kBackUpFirst);
    }
    state.counters["library_bytes"] =
        static_cast<double>(std::filesystem::file_size(core.data_path("channel-library.json")));
}

// The text of the library a save of the rows writes, without the disk: argument 0 the generic
// serialiser, 1 the library's own writer (the same bytes). Arguments: rows, writer.
void BM_LibraryText(benchmark::State& state) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)));
    const app::AppModule& core = fixture.core();
    {
        auto lock = core.lock_playlist();
        core.operation(app::kSaveChannels)(core.load_current(), app::BackupPolicy::kBackUpFirst);
    }
    const auto path = core.data_path("channel-library.json");
    const halvorn::util::Json library = halvorn::util::Json::parse(halvorn::util::read_file(path));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = state.range(1) == 0 ? halvorn::util::to_stored_json_text(library)
                                               : app::channels::library_text(library, bytes);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["library_bytes"] = static_cast<double>(bytes);
}

void BM_ChannelsPage(benchmark::State& state) { page_bench(state, "/channels", "channels"); }
void BM_GuidePage(benchmark::State& state) { page_bench(state, "/epg", "epg"); }
void BM_LogsPage(benchmark::State& state) { page_bench(state, "/logs", "logs"); }
void BM_ChannelsPageKept(benchmark::State& state) { page_bench_kept(state, "/channels", "channels"); }
void BM_GuidePageKept(benchmark::State& state) { page_bench_kept(state, "/epg", "epg"); }
void BM_DashboardKept(benchmark::State& state) { page_bench_kept(state, "/", "dashboard"); }
void BM_ChannelsPageAfterChange(benchmark::State& state) {
    page_bench_after_change(state, "/channels", "channels");
}
void BM_GuidePageAfterChange(benchmark::State& state) { page_bench_after_change(state, "/epg", "epg"); }

BENCHMARK(BM_ChannelsPage)
    ->Args({2000, 0})
    ->Args({10000, 20000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_LibraryText)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChannelsSave)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GuidePage)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LogsPage)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChannelsPageKept)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GuidePageKept)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DashboardKept)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChannelsPageAfterChange)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GuidePageAfterChange)->Args({10000, 20000})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
