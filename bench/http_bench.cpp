// Requests per second on /channels.m3u against the real application served in-process: full replies
// (200 with the whole playlist) and conditional ones (304 through If-None-Match), from several client
// threads that each keep one connection alive.
//
// Own flags (before the benchmark library's):
//   --playlist=PATH  serve this file as current.m3u instead of a generated 2,000-row playlist
//   --guide=PATH     also publish this file as the hosted guide (/guide.xml)
//   --serve          only start the server, print its address and ETag, serve until SIGINT/SIGTERM
//                    (bench/run-all and bench/serve_vs_nginx point wrk at it)

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/app_module.hpp"
#include "bootstrap/bootstrap.hpp"
#include "fixtures/fixtures.hpp"
#include "fixtures/load_rounds.hpp"
#include "web/http_client.hpp"
#include "web/server.hpp"

namespace {

namespace fixtures = halvorn::bench::fixtures;
namespace app = halvorn::app;
namespace web = halvorn::web;

constexpr std::size_t kGeneratedPlaylistRows = 2000;
// Requests per measured round, shared out over the client threads.
constexpr int kFullRequestsPerRound = 6000;
// Five times the full-reply count. A 304 carries no body, so each of these requests moves far less
// data than a 200 with the whole playlist.
constexpr int kConditionalRequestsPerRound = 30000;
// Passed to Iterations() at both registrations, so the library runs exactly three rounds instead
// of choosing a count from the measured time.
constexpr int kRounds = 3;
constexpr std::chrono::milliseconds kRequestTimeout{30000};
// Nothing listens here: any outgoing report of the application fails at once and stays local.
constexpr const char* kNowhereUrl = "http://127.0.0.1:9/";

// Both paths are set by main while it parses the flags, before a server is built.
// benchmark_playlist and the BenchServer constructor read them later; an empty optional means a
// generated playlist and no hosted guide.
std::optional<std::filesystem::path> g_playlist_path;
std::optional<std::filesystem::path> g_guide_path;

// Owns one directory on disk for as long as the object lives. Copying is deleted because two
// owners would both remove the same tree.
class TempDirectory {
  public:
    TempDirectory() {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string. After the call the same string holds the name of the directory that was created.
        std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-http-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        path_ = pattern;
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        // The error_code overload reports failure through its argument instead of throwing, which
        // matters in a destructor: an exception leaving it would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Reads in binary mode, so line endings and byte counts stay as they are on disk; fetch_etag later
// compares the served body with this string byte for byte. An empty file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The application as `halvorn-guide` builds it, on 127.0.0.1 and a free port, with a temporary data
// directory that holds only the playlist (and the hosted guide when one is given).
class BenchServer {
  public:
    // The order matters here: the data files are written first, then the application is built on
    // that directory, then the server listens, and only then does the I/O thread start. If a step
    // before the thread throws, the members already built are destroyed and the temporary
    // directory goes with them.
    explicit BenchServer(const std::string& playlist) : playlist_(playlist) {
        {
            // The inner block closes the stream at its end, so the playlist has left the stream's
            // buffer before build_application is given the directory.
            std::ofstream out(data_dir_.path() / "current.m3u", std::ios::binary);
            out << playlist_;
            if (!out) throw std::runtime_error("cannot write the playlist");
        }
        if (g_guide_path) {
            std::filesystem::copy_file(*g_guide_path, data_dir_.path() / "generated-guide.xml");
        }
        std::map<std::string, std::string> variables{
            {"HALVORN_DATA_DIR", data_dir_.path().string()},
            {"HALVORN_NO_BROWSER", "1"},
            {"HALVORN_TELEMETRY_URL", kNowhereUrl},
            {"HALVORN_FEEDBACK_RELAY_URL", kNowhereUrl},
        };
        // getenv returns null when HOME is unset, and a std::string cannot be made from null, so
        // the entry is added only when there is a value.
        if (const char* home = std::getenv("HOME")) variables.emplace("HOME", home);
        app::CoreOptions options;
        options.environment = halvorn::platform::Environment(std::move(variables));
        options.platform = halvorn::platform::PlatformKind::kOther;
        options.app_dir = data_dir_.path() / "app";
        options.resource_dir = std::filesystem::path(HALVORN_SOURCE_DIR) / "resources";
        core_ = halvorn::bootstrap::build_application(std::move(options));
        // Port 0 lets the system pick a free port, so url() has to ask the server for the port
        // instead of using a fixed one.
        server_ = std::make_unique<web::Server>(core_->web(), web::ServerOptions{"127.0.0.1", 0});
        // Called on the constructing thread, so an exception from it reaches the caller. Thrown on
        // the I/O thread, it would terminate the process.
        server_->listen();
        io_thread_ = std::thread([this] { server_->run(); });
    }
    // The I/O thread's lambda holds `this`, so the object must stay at one address for its whole
    // life.
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    // The server is told to stop before the join, because the thread ends only when run() returns.
    // The join has to happen here: destroying a std::thread that is still joinable terminates the
    // program.
    ~BenchServer() {
        server_->stop();
        if (io_thread_.joinable()) io_thread_.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    const std::string& playlist() const { return playlist_; }

  private:
    // Members are destroyed in reverse order, and the order below relies on that: the server goes
    // before the application whose web part it was given, and the directory is removed after both.
    std::string playlist_;
    TempDirectory data_dir_;
    std::unique_ptr<app::AppModule> core_;
    std::unique_ptr<web::Server> server_;
    std::thread io_thread_;
};

std::string benchmark_playlist() {
    if (g_playlist_path) return read_file(*g_playlist_path);
    return fixtures::write_m3u(fixtures::generate_playlist(kGeneratedPlaylistRows));
}

BenchServer& shared_server() {
    // Built on the first call, so after main has read the flags, and then shared by all six
    // benchmark settings. If the constructor throws, the static stays uninitialised and the next
    // call tries again.
    static BenchServer server(benchmark_playlist());
    return server;
}

// The common request for the ETag check, the warm-up and the measured load. Redirects are not
// followed, so one would show up as an unexpected status instead of being counted as a good reply.
web::ClientRequest playlist_request(const BenchServer& server) {
    web::ClientRequest request;
    request.url = server.url("/channels.m3u");
    request.timeout = kRequestTimeout;
    request.follow_redirects = false;
    request.bypass_proxy = true;
    return request;
}

// The ETag of the stored playlist, after checking that a plain GET returns it byte for byte.
std::string fetch_etag(const BenchServer& server) {
    web::HttpClient client;
    auto response = client.send(playlist_request(server));
    // The whole body is compared once here. During the load check_reply compares only status and
    // size, which keeps the check cheap for each reply.
    if (response.status != 200 || response.body != server.playlist()) {
        throw std::runtime_error("GET /channels.m3u did not return the stored playlist (status " +
                                 std::to_string(response.status) + " " + response.error + ")");
    }
    auto etag = response.header("ETag");
    if (!etag || etag->empty()) throw std::runtime_error("GET /channels.m3u sent no ETag");
    return *etag;
}

struct ExpectedReply {
    int status;
    std::size_t body_bytes;
};

// Returns an empty string for a good reply and a description otherwise, so callers test for
// emptiness. With {304, 0} expected, a 200 carrying 500 bytes gives "status 200, 500 body bytes
// (wanted 304, 0)".
std::string check_reply(const web::ClientResponse& response, const ExpectedReply& expected) {
    if (response.status == expected.status && response.body.size() == expected.body_bytes) return "";
    return "status " + std::to_string(response.status) + ", " + std::to_string(response.body.size()) +
           " body bytes (wanted " + std::to_string(expected.status) + ", " +
           std::to_string(expected.body_bytes) + ")" + (response.error.empty() ? "" : ": " + response.error);
}

// Runs once for each registered client count. It gets the shared server, fetches a fresh ETag,
// warms up one client per thread, hands the measured part to run_load_rounds and turns the result
// into counters. Any problem ends the run through SkipWithError, so no figures are reported for
// it.
void BM_ChannelsM3u(benchmark::State& state, bool conditional) {
    BenchServer* server = nullptr;
    std::string etag;
    // Exceptions are caught here and reported as an error of this run, so the remaining benchmark
    // settings still get their turn.
    try {
        server = &shared_server();
        etag = fetch_etag(*server);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const int requests_per_round = conditional ? kConditionalRequestsPerRound : kFullRequestsPerRound;
    web::ClientRequest request = playlist_request(*server);
    if (conditional) request.headers.emplace_back("If-None-Match", etag);
    const ExpectedReply expected =
        conditional ? ExpectedReply{304, 0} : ExpectedReply{200, server->playlist().size()};

    // One client per thread, each with its connection opened before the clock starts.
    std::vector<std::unique_ptr<web::HttpClient>> clients;
    for (int i = 0; i < threads; ++i) {
        clients.push_back(std::make_unique<web::HttpClient>());
        // The first request opens the connection and is checked like a measured one, so a wrong
        // reply stops the run before any time is taken.
        if (auto problem = check_reply(clients.back()->send(request), expected); !problem.empty()) {
            state.SkipWithError(("warm-up request failed: " + problem).c_str());
            return;
        }
    }

    // There is no loop over state in this function: state is passed on, and the result brings back
    // the request count, the seconds and the failures. The callback captures by reference, which
    // holds because `expected` outlives the call.
    const auto load = fixtures::run_load_rounds(
        state, clients, request, requests_per_round,
        [&](const web::ClientResponse& reply) { return check_reply(reply, expected); });
    // A single bad reply discards the run, since a rate that includes errors would not describe
    // the reply being measured.
    if (load.failures > 0) {
        state.SkipWithError(
            (std::to_string(load.failures) + " bad replies, first: " + load.first_problem).c_str());
        return;
    }
    // Requests divided by seconds: 18,000 requests in 9 s would show as 2,000.
    state.counters["req/s"] = static_cast<double>(load.requests) / load.seconds;
    state.counters["requests"] = static_cast<double>(load.requests);
    state.counters["reply_bytes"] = static_cast<double>(expected.body_bytes);
    // A 304 has no body, so a byte rate is reported only for full replies.
    if (expected.body_bytes > 0) {
        state.SetBytesProcessed(static_cast<std::int64_t>(load.requests) *
                                static_cast<std::int64_t>(expected.body_bytes));
    }
}

// Serves until SIGINT or SIGTERM, for an outside load generator.
int serve_until_signal() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and sigwait receives them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        BenchServer server(benchmark_playlist());
        const std::string etag = fetch_etag(server);
        if (g_guide_path) std::printf("guide_url %s\n", server.url("/guide.xml").c_str());
        std::printf("url %s\netag %s\nbytes %zu\n", server.url("/channels.m3u").c_str(), etag.c_str(),
                    server.playlist().size());
        // Output to a pipe is held in a buffer, so without the flush a script waiting for these
        // lines would see nothing while the server runs.
        std::fflush(stdout);
        int received = 0;
        // Blocks until one of the two signals arrives. Leaving the try block then destroys the
        // server, which stops it, joins its thread and removes the temporary directory; the
        // default action of either signal would skip all that.
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "http_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}

}  // namespace

// The second argument names the variant and the third is passed as `conditional`. Each Arg is a
// client count, read back as state.range(0).
BENCHMARK_CAPTURE(BM_ChannelsM3u, full, false)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChannelsM3u, conditional, true)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Takes out this program's own flags and passes the rest to the benchmark library, which rejects
// what it does not know. With --serve the library is never started, so its flags are ignored.
int main(int argc, char** argv) {
    bool serve = false;
    std::vector<char*> remaining{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--serve") {
            serve = true;
        } else if (argument.starts_with("--playlist=")) {
            g_playlist_path = std::filesystem::path(argument.substr(std::string_view("--playlist=").size()));
        } else if (argument.starts_with("--guide=")) {
            g_guide_path = std::filesystem::path(argument.substr(std::string_view("--guide=").size()));
        } else {
            remaining.push_back(argv[i]);
        }
    }
    if (serve) return serve_until_signal();
    int remaining_count = static_cast<int>(remaining.size());
    // The count is taken before the null is added, which keeps the convention that argv[argc] is
    // null without counting it as an argument.
    remaining.push_back(nullptr);
    benchmark::Initialize(&remaining_count, remaining.data());
    if (benchmark::ReportUnrecognizedArguments(remaining_count, remaining.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
