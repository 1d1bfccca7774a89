// Peak memory of request bodies before sign-in: the form parser on a 128 MiB body (with the plain
// parser it replaced as the reference), and the real server while clients post large bodies to
// /login. Every case runs in a fresh process of its own (this program started again with --case),
// so each peak is that case's alone.
//
//   body_memory_bench              runs every case and prints one table row per case
//   body_memory_bench --case=NAME  internal: runs one case and prints its row

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/app_module.hpp"
#include "bootstrap/bootstrap.hpp"
#include "web/forms.hpp"
#include "web/server.hpp"

// Measures how much memory a request body costs, one case per process. Without arguments the
// program prints the table header, then spawns itself once per entry of cases() and waits for each
// child before starting the next. A child looks up its case, which fills a Row, and prints that
// row to the stdout it shares with the parent. Parser cases build a body in memory and parse it;
// server cases run the whole application on a background thread and post to it over loopback from
// the same process. In each case the baseline has to be read before the body exists and the peak
// after the work is done.
extern char** environ;

namespace {

namespace app = halvorn::app;
namespace web = halvorn::web;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFormBodyBytes = 128 * kMiB;
constexpr int kLoginClients = 10;
constexpr std::size_t kLoginBodyBytes = 127 * kMiB;
// Nothing listens here: any outgoing report of the application fails at once and stays local.
constexpr const char* kNowhereUrl = "http://127.0.0.1:9/";

// ---- memory figures -----------------------------------------------------------------------------

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux this is in KiB and is a high-water mark over the life of the process: it never
    // falls, so memory that was already freed still counts.
    return usage.ru_maxrss;
}

// A field of /proc/self/status in KiB (VmRSS, RssAnon, ...).
long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon check makes the name match in full, so a longer field that merely begins with
        // the same letters is passed over.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            // The number follows the colon after blanks, which strtol skips, and it stops at the
            // unit: "VmRSS:   1234 kB" gives 1234.
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    // Reached when the file cannot be opened or has no such field, so 0 means "unknown" here
    // rather than "no memory".
    return 0;
}

// Samples the anonymous (not file-backed) resident memory while a case runs: a spooled upload is
// mapped from its file, and those pages are page cache the kernel can drop, not held memory.
class AnonymousPeak {
  public:
    AnonymousPeak()
        : thread_([this] {
              while (!stop_) {
                  // Only this thread writes peak_, so the separate load and store cannot lose an
                  // update. A spike that comes and goes between two samples can be missed.
                  peak_ = std::max(peak_.load(), status_kib("RssAnon"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~AnonymousPeak() { finish(); }
    // Stops the sampler and returns the final peak. The join comes before the read, so no sample
    // can arrive afterwards. The joinable() check lets the destructor call this again after a case
    // has already done so.
    long finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    // Must stay the last member: members are initialised in declaration order, and the thread
    // reads stop_ and writes peak_ as soon as it starts.
    std::thread thread_;
};

// The result of one case, filled by the child process and printed as one table line.
struct Row {
    std::string name;
    std::size_t body_bytes = 0;
    std::string outcome;
    long baseline_kib = 0;  // before the body existed
    long peak_kib = 0;      // peak resident size of the whole process
    // Sampled by AnonymousPeak in the server cases; the parser cases copy peak_kib into it.
    long anonymous_peak_kib = 0;
    double seconds = 0;
};

// The column widths must match those of the header in main. The "x body" column is the growth
// since the baseline divided by the body size: a 128 MiB body that raised the peak by 256 MiB
// shows 2.00x. An empty body shows 0 instead of dividing by zero.
void print_row(const Row& row) {
    const double body_mib = static_cast<double>(row.body_bytes) / kMiB;
    const double peak_mib = static_cast<double>(row.peak_kib) / 1024.0;
    const double added_mib = static_cast<double>(row.peak_kib - row.baseline_kib) / 1024.0;
    std::printf("%-34s %9.1f %9.1f %9.1f %7.2fx %9.1f %8.2f  %s\n", row.name.c_str(), body_mib, peak_mib,
                added_mib, body_mib > 0 ? added_mib / body_mib : 0.0,
                static_cast<double>(row.anonymous_peak_kib) / 1024.0, row.seconds, row.outcome.c_str());
    std::fflush(stdout);
}

// ---- form bodies --------------------------------------------------------------------------------

// Fields as the channel table posts them: escaped stream addresses and names, about 160 bytes each.
std::string channel_table_chunk(std::size_t bytes, std::size_t& fields) {
    std::string chunk;
    // The loop stops at the first row that reaches `bytes`, so the text can overshoot by part of a
    // row. A row stays below 256 characters, so the reserve covers that and the string never
    // regrows, which would add a second copy to the measured peak.
    chunk.reserve(bytes + 256);
    for (std::size_t row = 0; chunk.size() < bytes; ++row) {
        const std::string index = std::to_string(row);
        chunk += "ch_" + index + "_url=http%3A%2F%2Fstream.example.net%2Flive%2Fchannel-" + index +
                 "%2Findex.m3u8%3Ftoken%3D0123456789abcdef0123456789abcdef&ch_" + index + "_name=Channel+" +
                 index + "+HD+%E2%80%93+News+and+Weather&";
        // Adds to the caller's counter without resetting it, so the caller has to start it at
        // zero. Each row is one address and one name.
        fields += 2;
    }
    return chunk;
}

// The body ends on a whole row, so it can be slightly longer than `bytes`.
std::string channel_table_body(std::size_t bytes, std::size_t& fields) {
    fields = 0;
    return channel_table_chunk(bytes, fields);
}

// The worst case for a parser that stores something per field: each two bytes make a field named
// "a" with no value. An odd size is rounded down, so 5 gives "a&a&".
std::string separators_body(std::size_t bytes) {
    std::string body;
    body.reserve(bytes);
    while (body.size() + 2 <= bytes) body += "a&";
    return body;
}

// The parser this one replaced: one pair of strings per field, pushed as found.
std::vector<std::pair<std::string, std::string>> reference_parse(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The last piece ends at body.size(), which sets start one past it and ends the loop. For
    // "a=1&&b" the pieces are "a=1", an empty one that is skipped, and "b", which gets an empty
    // value.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first '=' separates, so "a=b=c" becomes the name "a" and the value "b=c".
            // With no '=' the whole piece is the name.
            const auto equals = piece.find('=');
            pairs.emplace_back(web::form_decode(piece.substr(0, equals)),
                               equals == std::string_view::npos ? std::string()
                                                                : web::form_decode(piece.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

Row parse_case(std::string name, std::function<std::string()> make_body, bool reference) {
    Row row;
    row.name = std::move(name);
    // Read before make_body runs, so the body itself is part of the added memory. The clock starts
    // only after the body is built, so its construction is not timed.
    row.baseline_kib = status_kib("VmRSS");
    const std::string body = make_body();
    row.body_bytes = body.size();
    const auto start = Clock::now();
    if (reference) {
        row.outcome = std::to_string(reference_parse(body).size()) + " fields";
    } else {
        try {
            row.outcome = std::to_string(web::parse_urlencoded(body).fields().size()) + " fields";
        } catch (const web::FormTooLarge& refused) {
            // A refusal is a valid result of the case: the row is still printed, with the time and
            // memory spent up to that point.
            row.outcome = std::string("refused (413): ") + refused.what();
        }
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The parsed fields are already destroyed here, but the high-water mark still includes them.
    row.peak_kib = peak_rss_kib();
    row.anonymous_peak_kib = row.peak_kib;  // nothing here is file-backed
    return row;
}

// ---- the real server ----------------------------------------------------------------------------

class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-body-bench-XXXXXX").string();
        // mkdtemp replaces the X characters inside `pattern` itself, so the string holds the real
        // path only after this call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        path_ = pattern;
    }
    // Two copies would both delete the same directory.
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        // The error_code overload reports failure through its argument instead of throwing, which
        // a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The application as `halvorn-guide` builds it, on 127.0.0.1 and a free port.
class BenchServer {
  public:
    BenchServer() {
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
        // HALVORN_SOURCE_DIR is a macro fixed at build time, so the server cases need that source
        // tree to be present when they run.
        options.resource_dir = std::filesystem::path(HALVORN_SOURCE_DIR) / "resources";
        core_ = halvorn::bootstrap::build_application(std::move(options));
        // Port 0 lets the system choose a free port; port() is how the clients learn it.
        server_ = std::make_unique<web::Server>(core_->web(), web::ServerOptions{"127.0.0.1", 0});
        // Listening starts before the thread does, so clients can connect as soon as the
        // constructor returns.
        server_->listen();
        io_thread_ = std::thread([this] { server_->run(); });
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    // The loop must have ended before the members go: destroying a thread that is still joinable
    // terminates the program.
    ~BenchServer() {
        server_->stop();
        if (io_thread_.joinable()) io_thread_.join();
    }
    int port() const { return server_->port(); }

  private:
    // Members are destroyed in reverse order: the server first, then the application, and last the
    // directory that held its data.
    TempDirectory data_dir_;
    std::unique_ptr<app::AppModule> core_;
    std::unique_ptr<web::Server> server_;
    std::thread io_thread_;
};

// Sends `header` and then `chunk` until `body_bytes` went out (or the server stopped reading), and
// returns the status of the answer, or 0.
int post(int port, const std::string& header, std::string_view chunk, std::size_t body_bytes) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return 0;
    }
    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            // send may accept only part of the bytes, so the loop drops what went out and tries
            // again. MSG_NOSIGNAL turns a closed connection into an error return; otherwise
            // SIGPIPE would end the whole process, server included.
            const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    };
    bool sending = send_all(header);
    for (std::size_t sent = 0; sending && sent < body_bytes; sent += chunk.size()) {
        // The last chunk is cut to what is left: with 1 MiB chunks, a 2.5 MiB body goes out as 1,
        // 1 and 0.5 MiB.
        sending = send_all(chunk.substr(0, std::min(chunk.size(), body_bytes - sent)));
    }
    char reply[64] = {};
    // Read even when sending failed, because the server may answer before it has taken the whole
    // body. One byte is held back so the zeroed buffer stays terminated.
    const ssize_t received = ::recv(socket, reply, sizeof reply - 1, 0);
    ::close(socket);
    // "HTTP/1.1 413" is 12 characters and the code starts at offset 9. A shorter or different
    // reply counts as no answer.
    if (received < 12 || std::string_view(reply).substr(0, 9) != "HTTP/1.1 ") return 0;
    return std::atoi(reply + 9);
}

// Groups equal statuses in ascending order, with 0 first: {413, 0, 413} becomes "1 x no answer, 2
// x 413".
std::string summarize(const std::vector<int>& statuses) {
    std::map<int, int> counts;
    for (int status : statuses) ++counts[status];
    std::string text;
    for (const auto& [status, count] : counts) {
        if (!text.empty()) text += ", ";
        text +=
            std::to_string(count) + " x " + (status == 0 ? std::string("no answer") : std::to_string(status));
    }
    return text;
}

// Ten clients at once, each posting a 127 MiB form to /login (the CSRF check reads the form).
Row login_flood_case() {
    Row row;
    row.name = "server: 10 x 127 MiB form to /login";
    BenchServer server;
    std::size_t fields = 0;
    // All clients send this one chunk over and over. They live in the server's process, so a full
    // body per client would be counted as server memory.
    const std::string chunk = channel_table_chunk(kMiB, fields);
    // Rounded down to whole chunks so that no field is cut and Content-Length equals what post
    // sends. A chunk is slightly over 1 MiB, so 126 of them fit, not 127.
    const std::size_t body_bytes = kLoginBodyBytes / chunk.size() * chunk.size();
    const std::string header =
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body_bytes) + "\r\n\r\n";
    row.body_bytes = body_bytes * kLoginClients;
    // Taken once the server is up, so the application's own footprint is left out of the added
    // memory.
    row.baseline_kib = status_kib("VmRSS");
    AnonymousPeak anonymous;
    std::vector<int> statuses(kLoginClients);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kLoginClients; ++i) {
        clients.emplace_back([&, i] {
            // Each thread writes only its own element of a vector that no longer changes size, so
            // no lock is needed. `i` is captured by value because the loop goes on changing it.
            statuses[static_cast<std::size_t>(i)] = post(server.port(), header, chunk, body_bytes);
        });
    }
    // All posts must have finished before the time, the peaks and the statuses are read.
    for (auto& client : clients) client.join();
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.anonymous_peak_kib = anonymous.finish();
    row.peak_kib = peak_rss_kib();
    row.outcome = summarize(statuses);
    return row;
}

// One 127 MiB file posted as multipart to /login: it waits in a spool file, so the form is read
// from the mapped file and nothing of it is copied into memory.
Row multipart_upload_case() {
    Row row;
    row.name = "server: 127 MiB multipart to /login";
    BenchServer server;
    const std::string boundary = "----body-memory-bench";
    const std::string chunk(kMiB, 'x');
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.xml\"\r\n"
                             "Content-Type: application/xml\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the file's content.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // What remains for the file once the part header and closing delimiter are taken off, so the
    // whole body is exactly kLoginBodyBytes.
    const std::size_t file_bytes = kLoginBodyBytes - head.size() - tail.size();
    const std::size_t body_bytes = head.size() + file_bytes + tail.size();
    const std::string header =
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
    row.body_bytes = body_bytes;
    row.baseline_kib = status_kib("VmRSS");
    AnonymousPeak anonymous;
    const auto start = Clock::now();
    // The file part in whole chunks, then the rest of it and the closing delimiter in one piece.
    const std::size_t whole_chunks = file_bytes / chunk.size() * chunk.size();
    // The file is a little under 127 MiB, so 126 whole chunks go out first and this piece carries
    // the remaining bytes plus the delimiter.
    const std::string last = std::string(file_bytes - whole_chunks, 'x') + tail;
    const std::string body_head = header + head;
    int status = 0;
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            auto send_all = [&](std::string_view bytes) {
                while (!bytes.empty()) {
                    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (sent <= 0) return false;
                    bytes.remove_prefix(static_cast<std::size_t>(sent));
                }
                return true;
            };
            bool ok = send_all(body_head);
            for (std::size_t sent = 0; ok && sent < whole_chunks; sent += chunk.size()) ok = send_all(chunk);
            if (ok) send_all(last);
            char reply[64] = {};
            // A failed or short read leaves status at 0, which summarize shows as "no answer".
            if (::recv(socket, reply, sizeof reply - 1, 0) > 12) status = std::atoi(reply + 9);
        }
        ::close(socket);
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.anonymous_peak_kib = anonymous.finish();
    row.peak_kib = peak_rss_kib();
    row.outcome = summarize({status}) + " (CSRF check read the form)";
    return row;
}

// ---- cases --------------------------------------------------------------------------------------

std::map<std::string, std::function<Row()>> cases() {
    std::map<std::string, std::function<Row()>> all;
    auto realistic = [] {
        std::size_t fields = 0;
        return channel_table_body(kFormBodyBytes, fields);
    };
    // Captured by copy because the stored functions outlive this call.
    all["1-form-128MiB"] = [=] { return parse_case("form 128 MiB, channel fields", realistic, false); };
    // Uses the same body maker as the case before it, so the two rows compare like with like. The
    // indented name marks it as belonging to the row above.
    all["2-form-128MiB-reference"] = [=] { return parse_case("  reference parser", realistic, true); };
    all["3-separators-2MB"] = [] {
        return parse_case(
            "form 2 MB of a& (1,000,000 fields)", [] { return separators_body(2'000'000); }, false);
    };
    all["4-separators-2MB-reference"] = [] {
        return parse_case(
            "  reference parser", [] { return separators_body(2'000'000); }, true);
    };
    all["5-separators-20MB"] = [] {
        return parse_case(
            "form 20 MB of a&", [] { return separators_body(20'000'000); }, false);
    };
    all["6-separators-20MB-reference"] = [] {
        return parse_case(
            "  reference parser", [] { return separators_body(20'000'000); }, true);
    };
    // Half as many fields as bytes: 67,108,864. This size has no reference row.
    all["7-separators-128MiB"] = [] {
        return parse_case(
            "form 128 MiB of a&", [] { return separators_body(kFormBodyBytes); }, false);
    };
    all["8-login-flood"] = login_flood_case;
    all["9-multipart-upload"] = multipart_upload_case;
    return all;
}

// Returns the exit code of the child: 0 after a printed row, 1 when the case threw, 2 for an
// unknown name. The row is printed only once the case has returned, so a case that throws leaves
// none.
int run_case(const std::string& name) {
    auto all = cases();
    auto found = all.find(name);
    if (found == all.end()) {
        std::fprintf(stderr, "body_memory_bench: no case %s\n", name.c_str());
        return 2;
    }
    try {
        print_row(found->second());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "body_memory_bench: %s: %s\n", name.c_str(), failure.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view flag = "--case=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(flag)) return run_case(argv[1] + flag.size());

    std::printf("%-34s %9s %9s %9s %8s %9s %8s  %s\n", "case", "body MiB", "peak MiB", "added", "x body",
                "anon MiB", "seconds", "outcome");
    // The parent's buffer is separate from the children's, so without this flush the header could
    // come out after their rows when stdout is a file or a pipe.
    std::fflush(stdout);
    int failures = 0;
    for (const auto& [name, run] : cases()) {
        const std::string argument = std::string(flag) + name;
        // These pointers lead into `argument`, which therefore has to live until the spawn call
        // returns.
        std::vector<char*> child_argv{argv[0], const_cast<char*>(argument.c_str()), nullptr};
        pid_t child = 0;
        // posix_spawn does not search PATH, so the program has to be started with a path that
        // leads to its file. Passing environ gives the child the same environment, including HOME.
        if (::posix_spawn(&child, argv[0], nullptr, nullptr, child_argv.data(), environ) != 0) {
            std::fprintf(stderr, "body_memory_bench: cannot start %s\n", name.c_str());
            return 1;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal, for example when memory runs out, did not exit normally and
        // counts as a failure too. The remaining cases still run.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
