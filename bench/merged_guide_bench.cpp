// The merged guide build on a generated 100 MB listings file (2,000 channels, about 330,000
// programmes) with 1,000 requested channels and 50 alias rows: time per build, the peak memory of
// one build in a fresh process, and /guide.xml served from the built guide to several clients. Then
// one build of a generated 1 GB listings file (20,000 channels, 10,000 requested, 50 alias rows) in
// a fresh process, for its time and peak memory; the file is generated in the run and removed after.
//
// Own flags (before the benchmark library's):
//   --fixtures=DIR       use DIR/listings-2000.xml instead of generating one
//   --single-build=DIR   internal: build once from the inputs in DIR and exit (the memory run)

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/guide/merged_guide.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fixtures/fixtures.hpp"
#include "fixtures/load_rounds.hpp"
#include "web/http_client.hpp"
#include "web/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fixtures = halvorn::bench::fixtures;
namespace app = halvorn::app;
namespace web = halvorn::web;

constexpr std::size_t kListingsChannels = 2000;
constexpr std::uint64_t kListingsBytes = 100'000'000;
constexpr std::size_t kRequestedChannels = 1000;
constexpr std::size_t kAliasRows = 50;
constexpr std::size_t kLargeListingsChannels = 20000;
constexpr std::uint64_t kLargeListingsBytes = 1'000'000'000;
constexpr std::size_t kLargeRequestedChannels = 10000;
constexpr int kBuildIterations = 5;
constexpr int kServingRounds = 3;
constexpr int kFullRequestsPerRound = 48;
constexpr int kConditionalRequestsPerRound = 20000;
constexpr std::chrono::milliseconds kRequestTimeout{120000};
constexpr const char* kNowhereUrl = "http://127.0.0.1:9/";

std::optional<fs::path> g_fixtures_dir;
std::string g_program;

class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = (fs::temp_directory_path() / "halvorn-merged-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        path_ = pattern;
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_xmltv_file(const fs::path& path, const fixtures::XmltvOptions& options) {
    std::ofstream out(path, std::ios::binary);
    fixtures::write_xmltv(options, [&out](std::string_view chunk) { out.write(chunk.data(), chunk.size()); });
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Half of the alias rows point at requested channels, half at channels outside the catalogue.
std::vector<app::PlaylistChannel> alias_rows(app::EpgMap& mapping, std::size_t listings_channels,
                                             std::size_t requested) {
    const std::vector<fixtures::GuideChannel> channels = fixtures::generate_guide_channels(listings_channels);
    std::vector<app::PlaylistChannel> rows;
    for (std::size_t i = 0; i < kAliasRows; ++i) {
        app::PlaylistChannel row;
        row.tvg_id = "alias" + std::to_string(i) + ".local";
        row.tvg_name = "Alias " + std::to_string(i);
        row.name = row.tvg_name;
        row.channel = std::to_string(100 + i);
        const std::size_t target = i % 2 == 0 ? i * 7 : requested + i * 7;
        mapping[row.tvg_id] = channels[target].id;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The inputs of the build, on disk in one directory.
struct BuildFixture {
    TempDirectory directory;
    fs::path listings;
    fs::path catalogue;
    std::uint64_t listings_bytes = 0;

    std::size_t channels = kListingsChannels;
    std::size_t requested = kRequestedChannels;

    BuildFixture() {
        catalogue = directory.path() / "catalogue.xml";
        write_xmltv_file(catalogue, {.channels = kRequestedChannels});
        if (g_fixtures_dir) {
            listings = *g_fixtures_dir / "listings-2000.xml";
        } else {
            listings = directory.path() / "listings.xml";
            write_xmltv_file(listings, {.channels = kListingsChannels, .target_bytes = kListingsBytes});
        }
        listings_bytes = fs::file_size(listings);
    }
    BuildFixture(std::size_t listings_channels, std::uint64_t bytes, std::size_t requested_channels)
        : channels(listings_channels), requested(requested_channels) {
        catalogue = directory.path() / "catalogue.xml";
        write_xmltv_file(catalogue, {.channels = requested_channels});
        listings = directory.path() / "listings.xml";
        write_xmltv_file(listings, {.channels = listings_channels, .target_bytes = bytes});
        listings_bytes = fs::file_size(listings);
    }
};

BuildFixture& shared_fixture() {
    static BuildFixture fixture;
    return fixture;
}

app::MergedGuideInputs build_inputs(const fs::path& catalogue, const fs::path& listings,
                                    const fs::path& output, std::size_t listings_channels = kListingsChannels,
                                    std::size_t requested = kRequestedChannels) {
    app::MergedGuideInputs inputs;
    inputs.catalogue = catalogue;
    inputs.listings = listings;
    inputs.output = output;
    auto mapping = std::make_shared<app::EpgMap>();
    auto rows = std::make_shared<std::vector<app::PlaylistChannel>>(
        alias_rows(*mapping, listings_channels, requested));
    inputs.load_rows = [rows] { return *rows; };
    inputs.load_map = [mapping] { return *mapping; };
    return inputs;
}

void BM_MergedGuideBuild(benchmark::State& state) {
    BuildFixture* fixture = nullptr;
    try {
        fixture = &shared_fixture();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const fs::path output = fixture->directory.path() / "generated-guide.xml";
    const app::MergedGuideInputs inputs = build_inputs(fixture->catalogue, fixture->listings, output);
    app::MergedGuideResult result;
    for (auto _ : state) {
        try {
            result = app::build_merged_guide(inputs);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    if (result.manual_aliases.size() != kAliasRows || result.channels != kRequestedChannels + kAliasRows) {
        state.SkipWithError("the build did not write the requested channels and aliases");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture->listings_bytes));
    state.counters["listings_MB"] = static_cast<double>(fixture->listings_bytes) / 1e6;
    state.counters["output_MB"] = static_cast<double>(fs::file_size(output)) / 1e6;
    state.counters["channels"] = static_cast<double>(result.channels);
    state.counters["programmes"] = static_cast<double>(result.programmes);
    state.counters["alias_programmes"] = static_cast<double>(result.manual_alias_programmes);
}

// The file a single-build process leaves the duration of its build in (seconds, as text).
constexpr const char* kBuildSecondsFile = "single-build-seconds";

// One build in a fresh process (this program with --single-build), so that nothing else this
// process did counts towards the peak. The time is that of the build call in that process: starting
// the program (loading every library the application links) and making the build's inputs are no
// part of the build; the process's whole life is `process_s`.
void measure_single_build(benchmark::State& state, const BuildFixture* fixture) {
    const fs::path inputs_dir = fixture->directory.path();
    const std::string listings_argument = "--listings=" + fixture->listings.string();
    const std::string dir_argument = "--single-build=" + inputs_dir.string();
    const std::string channels_argument = "--channels=" + std::to_string(fixture->channels);
    const std::string requested_argument = "--requested=" + std::to_string(fixture->requested);
    long peak_kib = 0;
    double seconds = 0;
    double build_seconds = 0;
    for (auto _ : state) {
        std::vector<char*> argv{g_program.data(),
                                const_cast<char*>(dir_argument.c_str()),
                                const_cast<char*>(listings_argument.c_str()),
                                const_cast<char*>(channels_argument.c_str()),
                                const_cast<char*>(requested_argument.c_str()),
                                nullptr};
        std::error_code ignored;
        fs::remove(inputs_dir / kBuildSecondsFile, ignored);
        pid_t child = 0;
        const auto start = std::chrono::steady_clock::now();
        if (::posix_spawn(&child, g_program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start the single-build process");
            return;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the single-build process failed");
            return;
        }
        std::ifstream reported(inputs_dir / kBuildSecondsFile);
        if (!(reported >> build_seconds) || build_seconds <= 0 || build_seconds > seconds) {
            state.SkipWithError("the single-build process reported no build time");
            return;
        }
        state.SetIterationTime(build_seconds);
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        peak_kib = usage.ru_maxrss;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["peak_per_listings_size"] =
        static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(fixture->listings_bytes);
    state.counters["build_s"] = build_seconds;
    state.counters["process_s"] = seconds;
    state.counters["listings_MB"] = static_cast<double>(fixture->listings_bytes) / 1e6;
}

void BM_MergedGuideBuildPeakMemory(benchmark::State& state) {
    try {
        measure_single_build(state, &shared_fixture());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The 1 GB build: generated here, in this run only, and removed with its directory afterwards.
void BM_MergedGuideBuildLarge(benchmark::State& state) {
    try {
        const BuildFixture fixture(kLargeListingsChannels, kLargeListingsBytes, kLargeRequestedChannels);
        measure_single_build(state, &fixture);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

int single_build(const fs::path& directory, const fs::path& listings, std::size_t channels,
                 std::size_t requested) {
    try {
        const app::MergedGuideInputs inputs = build_inputs(
            directory / "catalogue.xml", listings, directory / "single-build-guide.xml", channels, requested);
        const auto start = std::chrono::steady_clock::now();
        app::build_merged_guide(inputs);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ofstream out(directory / kBuildSecondsFile, std::ios::trunc);
        out.precision(9);
        out << seconds << '\n';
        if (!out) throw std::runtime_error("cannot write the build time");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "merged_guide_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}

// The application as the program builds it, serving a data directory that holds the built guide.
class GuideServer {
  public:
    GuideServer() {
        BuildFixture& fixture = shared_fixture();
        const fs::path guide = data_dir_.path() / app::kGeneratedGuide;
        app::build_merged_guide(build_inputs(fixture.catalogue, fixture.listings, guide));
        guide_bytes_ = fs::file_size(guide);
        std::map<std::string, std::string> variables{
            {"HALVORN_DATA_DIR", data_dir_.path().string()},
            {"HALVORN_NO_BROWSER", "1"},
            {"HALVORN_TELEMETRY_URL", kNowhereUrl},
            {"HALVORN_FEEDBACK_RELAY_URL", kNowhereUrl},
        };
        if (const char* home = std::getenv("HOME")) variables.emplace("HOME", home);
        app::CoreOptions options;
        options.environment = halvorn::platform::Environment(std::move(variables));
        options.platform = halvorn::platform::PlatformKind::kOther;
        options.app_dir = data_dir_.path() / "app";
        options.resource_dir = fs::path(HALVORN_SOURCE_DIR) / "resources";
        core_ = halvorn::bootstrap::build_application(std::move(options));
        server_ = std::make_unique<web::Server>(core_->web(), web::ServerOptions{"127.0.0.1", 0});
        server_->listen();
        io_thread_ = std::thread([this] { server_->run(); });
    }
    GuideServer(const GuideServer&) = delete;
    GuideServer& operator=(const GuideServer&) = delete;
    ~GuideServer() {
        server_->stop();
        if (io_thread_.joinable()) io_thread_.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    std::uint64_t guide_bytes() const { return guide_bytes_; }

  private:
    TempDirectory data_dir_;
    std::uint64_t guide_bytes_ = 0;
    std::unique_ptr<app::AppModule> core_;
    std::unique_ptr<web::Server> server_;
    std::thread io_thread_;
};

GuideServer& shared_server() {
    static GuideServer server;
    return server;
}

std::string check_reply(const web::ClientResponse& response, int status, std::uint64_t bytes) {
    if (response.status == status && response.body.size() == bytes) return "";
    return "status " + std::to_string(response.status) + ", " + std::to_string(response.body.size()) +
           " body bytes" + (response.error.empty() ? "" : ": " + response.error);
}

void BM_HostedGuide(benchmark::State& state, bool conditional) {
    GuideServer* server = nullptr;
    try {
        server = &shared_server();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    web::ClientRequest request;
    request.url = server->url("/guide.xml");
    request.timeout = kRequestTimeout;
    request.follow_redirects = false;
    request.bypass_proxy = true;
    const int threads = static_cast<int>(state.range(0));
    const int requests_per_round = conditional ? kConditionalRequestsPerRound : kFullRequestsPerRound;
    const std::uint64_t expected_bytes = conditional ? 0 : server->guide_bytes();
    const int expected_status = conditional ? 304 : 200;

    // One client per thread, each with its connection opened (by a full reply) before the clock starts.
    std::vector<std::unique_ptr<web::HttpClient>> clients;
    std::string etag;
    for (int i = 0; i < threads; ++i) {
        clients.push_back(std::make_unique<web::HttpClient>());
        auto first = clients.back()->send(request);
        if (auto problem = check_reply(first, 200, server->guide_bytes()); !problem.empty()) {
            state.SkipWithError(("warm-up request failed: " + problem).c_str());
            return;
        }
        etag = first.header("ETag").value_or("");
    }
    if (conditional) request.headers.emplace_back("If-None-Match", etag);

    const auto load = fixtures::run_load_rounds(
        state, clients, request, requests_per_round, [&](const web::ClientResponse& reply) {
            return check_reply(reply, expected_status, expected_bytes);
        });
    if (load.failures > 0) {
        state.SkipWithError(
            (std::to_string(load.failures) + " bad replies, first: " + load.first_problem).c_str());
        return;
    }
    state.counters["req/s"] = static_cast<double>(load.requests) / load.seconds;
    state.counters["reply_MB"] = static_cast<double>(expected_bytes) / 1e6;
    if (expected_bytes > 0) {
        state.SetBytesProcessed(static_cast<std::int64_t>(load.requests) *
                                static_cast<std::int64_t>(expected_bytes));
    }
}

}  // namespace

// The memory run first: it starts a fresh process either way, but this keeps its figure apart from
// the page cache and allocator state the other runs leave behind.
BENCHMARK(BM_MergedGuideBuildPeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergedGuideBuild)->Iterations(kBuildIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergedGuideBuildLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostedGuide, full, false)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(kServingRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostedGuide, conditional, true)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(kServingRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_program = fs::canonical("/proc/self/exe").string();
    std::optional<fs::path> single_build_dir;
    std::optional<fs::path> listings;
    std::size_t channels = kListingsChannels;
    std::size_t requested = kRequestedChannels;
    std::vector<char*> remaining{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--fixtures=")) {
            g_fixtures_dir = fs::path(argument.substr(std::string_view("--fixtures=").size()));
        } else if (argument.starts_with("--single-build=")) {
            single_build_dir = fs::path(argument.substr(std::string_view("--single-build=").size()));
        } else if (argument.starts_with("--channels=")) {
            channels = std::stoul(std::string(argument.substr(std::string_view("--channels=").size())));
        } else if (argument.starts_with("--requested=")) {
            requested = std::stoul(std::string(argument.substr(std::string_view("--requested=").size())));
        } else if (argument.starts_with("--listings=")) {
            listings = fs::path(argument.substr(std::string_view("--listings=").size()));
        } else {
            remaining.push_back(argv[i]);
        }
    }
    if (single_build_dir)
        return single_build(*single_build_dir, listings.value_or(*single_build_dir / "listings.xml"),
                            channels, requested);
    int remaining_count = static_cast<int>(remaining.size());
    remaining.push_back(nullptr);
    benchmark::Initialize(&remaining_count, remaining.data());
    if (benchmark::ReportUnrecognizedArguments(remaining_count, remaining.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
