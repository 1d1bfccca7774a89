#pragma once
// Probes of stream and guide addresses with one small ranged GET, and the health file that keeps the
// outcome of the last check (source-health.json).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_file.hpp"

namespace halvorn::source_health {

inline constexpr const char* kHealthFile = "source-health.json";

inline constexpr int kDefaultProbeTimeoutSeconds = 8;
inline constexpr int kMinProbeTimeoutSeconds = 2;
inline constexpr int kMaxProbeTimeoutSeconds = 30;
inline constexpr std::size_t kProbeBodyBytes = 2048;
inline constexpr const char* kProbeUserAgent = "Halvorn-Guide/1.0-source-health";
inline constexpr const char* kProbeAccept =
    "application/vnd.apple.mpegurl,application/x-mpegURL,application/xml,text/xml,*/*";
inline constexpr const char* kProbeRange = "bytes=0-2047";

inline constexpr std::string_view kStateHealthy = "healthy";
inline constexpr std::string_view kStateRedirected = "redirected";
inline constexpr std::string_view kStateUnreachable = "unreachable";
inline constexpr std::string_view kStateUnsupported = "unsupported";

inline constexpr std::string_view kHealthyMessage = "Source responded successfully.";
inline constexpr std::string_view kRedirectedMessage = "Source redirected to a new URL.";
inline constexpr std::string_view kUnsupportedMessage = "Health checks currently support HTTP/HTTPS sources.";

// One probe's outcome.
struct ProbeResult {
    std::string state;
    std::string url;        // the probed address, trimmed
    std::string final_url;  // the address that finally answered, or empty
    std::optional<int> status_code;
    std::string message;
    long long checked_at = 0;  // Unix seconds when the probe started

    // The stored form: state, url, final_url, status_code (or null), message, checked_at.
    util::Json to_json() const;
};

// A probe failure that is not the source's fault: the HTTP client refused the address, or the peer
// answered with something that is not HTTP. It ends a whole check run.
class ProbeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Probes addresses and keeps the health file of the data directory. Holds no other state, so one
// object serves every thread.
class SourceHealthService {
  public:
    // `timeout_seconds` bounds the connection and each read: none or 0 gives 8, else clamped to 2..30.
    explicit SourceHealthService(std::filesystem::path data_dir,
                                 std::optional<int> timeout_seconds = std::nullopt);

    int timeout_seconds() const { return timeout_seconds_; }
    std::filesystem::path path() const { return data_dir_ / kHealthFile; }

    // Probes one address: a ranged GET reading at most 2048 bytes of the body, redirects followed.
    // Network failures are "unreachable" results; throws ProbeError for the unclassified kinds.
    ProbeResult probe(std::string_view url) const;

    // The stored health object; an empty object before the first run or when the file is missing,
    // unreadable, not JSON or not an object.
    nlohmann::json load() const;
    // The same with the keys in their stored order.
    util::Json load_ordered() const;
    // Writes the object with `updated_at` (now) atomically; gives what was written.
    util::Json save(const util::Json& health) const;

    // The four states from 0, then any other state in order of first occurrence, then `count`. A
    // missing or empty state counts as "unsupported".
    static util::Json summary(const std::vector<util::Json>& rows);

  private:
    std::filesystem::path data_dir_;
    int timeout_seconds_;
};

}  // namespace halvorn::source_health
