// The managed guide back end on three generated sources of 30 MB, 60 MB and 100 MB (unpacked), served
// gzip-compressed from a loopback HTTP server, a fifth of each later source's programmes repeating an
// earlier source's. Each round runs the real program (`halvorn-guide --managed-epg-backend`) pinned to
// two cores with `taskset -c 0,1` and reports the wall time of the whole run (download, decompress,
// check, merge, write) and the peak resident memory of the child.
//
//   managed_backend_bench [--rounds=N] [--keep=DIR] [--large]
//
// Budgets (bench/README.md): under 3 s, and peak memory under twice the largest source (200 MB).
// --large runs three sources of 300 MB each instead and checks only the memory: at most 100 MB above
// the program's idle peak (its --help run).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "util/gzip.hpp"

// Handed to posix_spawnp, so the child runs with the same environment as this program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fixtures = halvorn::bench::fixtures;

constexpr std::size_t kChannels = 2000;
// Decimal megabytes, matching the division by 1e6 wherever source sizes are printed.
constexpr std::uint64_t kSourceBytes[] = {30'000'000, 60'000'000, 100'000'000};
constexpr std::uint64_t kLargeSourceBytes = 300'000'000;
constexpr double kLargeBudgetAboveIdleMb = 100.0;
constexpr double kBudgetSeconds = 3.0;
// Multiplied by the largest source really written: 100 MB gives a limit of about 200 MB.
constexpr double kBudgetMemoryFactor = 2.0;

// What write_source counted: unpacked and compressed size, all programmes, and how many of them
// belong to the shared series.
struct SourceStats {
    std::uint64_t bytes = 0;
    std::uint64_t packed_bytes = 0;
    std::size_t programmes = 0;
    std::size_t repeated = 0;
};

// One source: the same 2,000 channels in every source; programme n of source s repeats the shared
// series (the same channel, times and title in every source) when n % 5 == 0, else it is the
// source's own. Texts are long enough to make realistic programme sizes.
SourceStats write_source(int source, std::uint64_t target_bytes, const fs::path& plain,
                         const fs::path& packed) {
    // Text is gathered in `chunk` and goes out in pieces of about 1 MiB, to the plain file and
    // through the gzip encoder at once. Memory use therefore stays small even for a 300 MB source.
    SourceStats stats;
    std::ofstream out(plain, std::ios::binary);
    std::ofstream gz(packed, std::ios::binary);
    halvorn::util::GzipEncoder encoder(6);
    // Receives the compressed pieces as the encoder produces them, and counts them on the way to
    // the file.
    const auto to_gz = [&gz, &stats](std::string_view piece) {
        gz.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        stats.packed_bytes += piece.size();
    };
    std::string chunk;
    // Does nothing until 1,048,576 bytes have gathered, unless forced. stats.bytes grows only
    // here, so the current size is always stats.bytes plus what still waits in `chunk`.
    const auto emit = [&](bool force) {
        if (!force && chunk.size() < (1U << 20)) return;
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        encoder.write(chunk, to_gz);
        stats.bytes += chunk.size();
        chunk.clear();
    };
    const auto channels = fixtures::generate_guide_channels(kChannels);
    chunk += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench source ";
    chunk += std::to_string(source) + "\">\n";
    for (const auto& channel : channels) {
        chunk += "  <channel id=\"";
        fixtures::append_xml_escaped(chunk, channel.id);
        chunk += "\">\n    <display-name>";
        fixtures::append_xml_escaped(chunk, channel.names.empty() ? channel.id : channel.names.front());
        chunk += "</display-name>\n  </channel>\n";
        emit(false);
    }
    char stamp[64];
    // The size is tested before each programme, so the file passes its target by at most one
    // programme and the closing tag.
    for (std::size_t n = 0; stats.bytes + chunk.size() < target_bytes; ++n) {
        // Each pass over the 2,000 channels is one slot. Because 2,000 is a multiple of 5, the
        // shared programmes always fall on the same 400 channels: n = 4005 is channel 5, slot 2,
        // shared, at hour 4 in every source.
        const auto& channel = channels[n % kChannels];
        const bool shared = n % 5 == 0;
        const std::size_t slot = n / kChannels;
        // Shared programmes sit on even hours, each source's own on odd hours of its own days.
        const std::size_t hour = shared ? slot * 2 : slot * 2 + 1;
        const std::size_t day = 1 + (shared ? 0 : static_cast<std::size_t>(source) * 100) + hour / 24;
        // Months are given 28 days, so each date is valid. Source 2 with n = 26001 has slot 13,
        // hour 27 and day 202, which gives month 1 + 7, day 1 + 6 and hour 3: "20250807030000
        // +0000".
        std::snprintf(stamp, sizeof stamp, "2025%02zu%02zu%02zu0000 +0000", 1 + day / 28 % 12, 1 + day % 28,
                      hour % 24);
        chunk += "  <programme start=\"";
        chunk += stamp;
        chunk += "\" stop=\"";
        chunk += stamp;
        chunk += "\" channel=\"";
        fixtures::append_xml_escaped(chunk, channel.id);
        chunk += "\">\n    <title lang=\"en\">";
        chunk += shared ? "Shared programme " : "Programme ";
        // A shared title uses only the slot, so it is the same text in every source. A source's
        // own title carries n and the source number, so it cannot equal one from another source.
        chunk += std::to_string(shared ? slot : n) + (shared ? "" : " of source " + std::to_string(source));
        chunk +=
            "</title>\n    <desc lang=\"en\">An episode about the everyday life of people &amp; places, "
            "told in calm pictures with a narrator; number ";
        chunk += std::to_string(n);
        chunk += ".</desc>\n    <category lang=\"en\">Documentary</category>\n  </programme>\n";
        ++stats.programmes;
        if (shared) ++stats.repeated;
        emit(false);
    }
    chunk += "</tv>\n";
    // Forced, because the rest is usually smaller than 1 MiB. finish() has to come after the last
    // write, since it ends the gzip stream.
    emit(true);
    encoder.finish(to_gz);
    // Both files are closed as the function returns, so the caller can serve the packed one and
    // delete the plain one at once.
    return stats;
}

// Serves the files of one directory over HTTP/1.1 on a loopback port, one request per connection.
class FileServer {
  public:
    // The port field stays zero, so the system picks a free port and getsockname reads it back for
    // url(). The thread starts last, when the listener and port are set; connections made before
    // it accepts wait in the listen queue.
    explicit FileServer(fs::path root) : root_(std::move(root)) {
        // Close-on-exec keeps the listening socket out of the programs that run_backend starts.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The loop notices the flag within about 50 ms, when its poll times out. The listener is
    // closed only after the join, so the loop never polls a closed descriptor.
    ~FileServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    void loop() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // A timeout and an error both lead back to the test of the stop flag. Without the time
            // limit, an idle server would wait here for ever and the destructor's join would hang.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Each connection is answered on its own thread, so a long download does not keep the
            // next one from being accepted.
            std::thread([this, client] { answer(client); }).detach();
        }
    }
    void answer(int client) {
        std::string request;
        char buffer[4096];
        // TCP may deliver the request head in several parts, so reading goes on until the blank
        // line that ends it. A result of 0 means the client closed the connection, and a negative
        // one is an error; either way there is nothing to answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(client);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Skips the space and the slash. In "GET /source-1.xml.gz HTTP/1.1" the first space is at
        // 3, so the name starts at 5 and runs to the next space at 20.
        const auto start = request.find(' ') + 2;
        const std::string name = request.substr(start, request.find(' ', start) - start);
        const int file = ::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (file < 0 || ::fstat(file, &info) != 0) {
            const std::string missing =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(client, missing.data(), missing.size(), MSG_NOSIGNAL);
        } else {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                                     std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
            ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
            off_t offset = 0;
            // sendfile may send less than asked and moves `offset` on by what it sent, so the loop
            // continues from there. A result of zero or less ends the transfer early.
            while (offset < info.st_size) {
                if (::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0)
                    break;
            }
        }
        if (file >= 0) ::close(file);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    fs::path root_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destroying thread writes it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The result of one child process. A status of -1 means that it did not exit normally, for example
// because a signal ended it.
struct Round {
    double seconds = 0;
    long peak_kib = 0;
    int status = 0;
};

// Starts a program, waits for its end and returns its wall time, peak memory and exit code. The
// clock covers process start and exit too, and for the pinned command the short start of taskset.
Round run_backend(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    // The spawn call wants non-const pointers. They point into the strings of `argv`, which
    // outlive the call, and the list must end with a null.
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Searches PATH, which is how the bare name "taskset" is found. taskset then replaces itself
    // with the program under the same process id, so the wait below measures the program.
    if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv.front());
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Round round;
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Linux reports this value in KiB. It comes from wait4 and so belongs to this child alone,
    // which keeps each round's peak apart from the others.
    round.peak_kib = usage.ru_maxrss;
    round.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return round;
}

}  // namespace

// Generates and packs the sources, serves them on loopback, writes a config that lists their URLs,
// runs the back end once per round and judges the figures. The exit code is 0 only when the result
// is within budget.
int main(int argc, char** argv) {
    int rounds = 3;
    std::string keep;
    bool large = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // At least one round is forced, because the median below indexes into the results and
        // needs one to exist.
        if (argument.starts_with("--rounds=")) rounds = std::max(1, std::stoi(argument.substr(9)));
        if (argument.starts_with("--keep=")) keep = argument.substr(7);
        if (argument == "--large") large = true;
    }
    char pattern[] = "/tmp/halvorn-managed-bench.XXXXXX";
    // Without --keep a new directory is made and deleted at the end. With it the given directory
    // is used and left in place, sources and output included.
    const fs::path work = keep.empty() ? fs::path(::mkdtemp(pattern)) : fs::path(keep);
    fs::create_directories(work / "served");

    std::uint64_t largest = 0;
    std::string sources_json;
    std::size_t total_programmes = 0;
    const auto generation_started = std::chrono::steady_clock::now();
    for (int s = 0; s < 3; ++s) {
        const std::string name = "source-" + std::to_string(s + 1) + ".xml";
        const auto stats = write_source(s + 1, large ? kLargeSourceBytes : kSourceBytes[s], work / name,
                                        work / "served" / (name + ".gz"));
        largest = std::max(largest, stats.bytes);
        total_programmes += stats.programmes;
        std::printf("source %d: %.1f MB unpacked, %.1f MB gzip, %zu programmes (%zu shared)\n", s + 1,
                    static_cast<double>(stats.bytes) / 1e6, static_cast<double>(stats.packed_bytes) / 1e6,
                    stats.programmes, stats.repeated);
        // Only the packed file is served, so the plain one is deleted before the next source is
        // written. With --large that keeps 300 MB files from piling up.
        fs::remove(work / name);
    }
    std::printf("generated in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - generation_started).count());

    // Created after all sources are complete, so a download cannot meet a half-written file.
    FileServer server(work / "served");
    for (int s = 1; s <= 3; ++s) {
        sources_json +=
            (s > 1 ? ", \"" : "\"") + server.url("source-" + std::to_string(s) + ".xml.gz") + "\"";
    }
    // The unnamed stream is closed at the end of this statement, so the config is on disk before
    // the first round starts.
    std::ofstream(work / "backend-config.json")
        << "{\"version\": 1, \"sources\": [" << sources_json << "]}\n";

    // Every round uses the same command, so later rounds start with the output and data
    // directories as the earlier ones left them.
    const std::vector<std::string> command = {"taskset",
                                              "-c",
                                              "0,1",
                                              HALVORN_BINARY,
                                              "--managed-epg-backend",
                                              "--output",
                                              (work / "out" / "managed-guide.xml").string(),
                                              "--data-dir",
                                              (work / "data").string(),
                                              "--config",
                                              (work / "backend-config.json").string()};
    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        const auto round = run_backend(command);
        std::printf("round %d: %.2f s, peak %.1f MB, exit %d\n", r + 1, round.seconds,
                    static_cast<double>(round.peak_kib) / 1024.0, round.status);
        results.push_back(round);
    }
    std::sort(results.begin(), results.end(),
              [](const Round& a, const Round& b) { return a.seconds < b.seconds; });
    // The middle of the sorted times: index 1 of 3 rounds, and the slower of the two middle ones
    // for an even count.
    const Round& median = results[results.size() / 2];
    long peak = 0;
    bool all_ok = true;
    // Memory is judged by the worst round, not the median one, and a single failing exit code
    // fails the whole run.
    for (const auto& round : results) {
        peak = std::max(peak, round.peak_kib);
        all_ok = all_ok && round.status == 0;
    }
    // KiB to decimal megabytes, the unit of the budget: 150,000 KiB become 153.6 MB.
    const double peak_mb = static_cast<double>(peak) * 1024.0 / 1e6;
    double memory_budget_mb = kBudgetMemoryFactor * static_cast<double>(largest) / 1e6;
    if (large) {
        // The --help run gives the memory the program needs before it does any work. An idle peak
        // of 20 MB would set the limit at 120 MB, however large the sources are.
        const Round idle = run_backend({HALVORN_BINARY, "--managed-epg-backend", "--help"});
        const double idle_mb = static_cast<double>(idle.peak_kib) * 1024.0 / 1e6;
        std::printf("idle peak %.1f MB\n", idle_mb);
        memory_budget_mb = idle_mb + kLargeBudgetAboveIdleMb;
    }
    std::printf("\nmedian %.2f s (budget %.1f s), peak memory %.1f MB (budget %.1f MB), output %.1f MB\n",
                median.seconds, kBudgetSeconds, peak_mb, memory_budget_mb,
                static_cast<double>(fs::file_size(work / "out" / "managed-guide.xml")) / 1e6);
    std::printf("input programmes %zu\n", total_programmes);
    // The time limit is skipped for --large, where only memory and exit codes count.
    const bool within = all_ok && (large || median.seconds < kBudgetSeconds) && peak_mb <= memory_budget_mb;
    std::printf("%s\n", within ? "within budget" : "OVER BUDGET");
    if (keep.empty()) fs::remove_all(work);
    return within ? 0 : 1;
}
