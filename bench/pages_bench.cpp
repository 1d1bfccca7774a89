// Rendering the channel list page for a large line-up: the whole page context, the shared template
// with its partials, and the injection of the page scripts, without the network.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/access/page_safety.hpp"
#include "app/core/app_module.hpp"
#include "app/pages/pages.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fixtures/fixtures.hpp"
#include "util/fs.hpp"

namespace {

namespace app = halvorn::app;
namespace fixtures = halvorn::bench::fixtures;
namespace web = halvorn::web;

class PageFixture {
  public:
    explicit PageFixture(std::size_t rows) {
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

void BM_ChannelsPage(benchmark::State& state) {
    PageFixture fixture(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::Request request;
        request.set_target("/channels");
        request.headers.set("Host", "127.0.0.1:8791");
        web::Response page = app::render_halvorn_page(fixture.core(), request, "channels");
        page = app::inject_shutdown_watcher(request, std::move(page));
        bytes = page.body.size();
        benchmark::DoNotOptimize(page.body.data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChannelsPage)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
