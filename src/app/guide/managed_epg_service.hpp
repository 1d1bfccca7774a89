#pragma once
// The managed guide service: starts the managed guide back end (this program in its second mode, or a
// wrapper shipped in the resource folder) as a child process, bounds it with a time-out, keeps its
// output as a log, checks the XMLTV it produced before that replaces the previous output, and records
// the outcome in a status file. Knows nothing of the web application.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "util/errors.hpp"
#include "util/json_file.hpp"

namespace halvorn::app {

// Every failure of the service; the text is the administrator's message. Callers catch it by type.
class ManagedEpgError : public UserError {
  public:
    using UserError::UserError;
};

// The outcome of one run, fields in the order of its JSON form.
struct ManagedEpgResult {
    bool ok = false;
    bool ran = false;
    std::optional<int> exit_code;  // -1 after a time-out; empty when the child never started
    std::string started_at;        // local ISO date-times to the second
    std::string finished_at;
    long long duration_seconds = 0;
    std::string message;
    std::string output_path;
    std::string log_path;
    std::optional<long long> channels;
    std::optional<long long> programmes;

    // {"ok", "ran", "exit_code", "started_at", "finished_at", "duration_seconds", "message",
    //  "output_path", "log_path", "channels", "programmes"}; empty optionals are null.
    util::Json to_json() const;
};

// The counts of a checked XMLTV file: `channel` and `programme` children of the root.
struct XmltvCounts {
    long long channels = 0;
    long long programmes = 0;
};

struct ManagedEpgHealth {
    bool available = false;    // a launcher exists
    std::string launcher;      // its path, or empty
    std::string resource_dir;  // the managed resource folder
    std::string data_dir;      // the managed data folder
    std::string output_path;
    bool output_exists = false;
    bool output_valid = false;
    std::string output_error;  // the validation message when the output is not valid, else empty
    util::Json status;         // load_status()

    // The fields above as a JSON object, in this order.
    util::Json to_json() const;
};

// Progress: stage "grabber" when the child is about to start, "sources" once a checked output is in
// place. A failure inside the callback is ignored.
using ManagedEpgStatusCallback = std::function<void(std::string_view stage, std::string_view message)>;

inline constexpr int kManagedEpgDefaultTimeoutMinutes = 20;
inline constexpr int kManagedEpgMaxTimeoutMinutes = 120;
// Characters of the joined child output kept in the log and in a failure message.
inline constexpr std::size_t kManagedEpgLogCharacters = 250000;
inline constexpr std::size_t kManagedEpgDetailCharacters = 1200;

struct ManagedEpgSettings {
    std::filesystem::path resource_dir;                      // the program's read-only resources
    std::filesystem::path data_dir;                          // the data directory
    int timeout_minutes = kManagedEpgDefaultTimeoutMinutes;  // 0 counts as 20; clamped to 1..120
    ManagedEpgStatusCallback status_callback;
    // Length of one of `timeout_minutes` (tests shorten it).
    std::chrono::milliseconds timeout_unit = std::chrono::minutes(1);
    // Which launcher names and command form apply.
    platform::PlatformKind platform = platform::current_platform();
};

class ManagedEpgService {
  public:
    explicit ManagedEpgService(ManagedEpgSettings settings);
    ManagedEpgService(std::filesystem::path resource_dir, std::filesystem::path data_dir,
                      int timeout_minutes = kManagedEpgDefaultTimeoutMinutes,
                      ManagedEpgStatusCallback status_callback = {});

    // A stored setting as minutes: null, an empty text, 0 or anything unreadable gives 20; whole
    // numbers (or their text) are clamped to 1..120.
    static int timeout_minutes_from_setting(const util::Json& value);

    // <resource_dir>/managed-epg
    std::filesystem::path managed_resource_dir() const;
    // <data_dir>/managed-epg
    std::filesystem::path managed_data_dir() const;
    // <data_dir>/managed-epg-status.json
    std::filesystem::path status_path() const;
    // <managed data folder>/managed-epg.log
    std::filesystem::path log_path() const;
    // <managed data folder>/managed-guide.xml
    std::filesystem::path output_path() const;
    // The effective time-out, 1..120.
    int timeout_minutes() const { return timeout_minutes_; }

    // Creates the data directory and the managed data folder with their parents.
    void ensure_data_directories() const;
    // On Windows HalvornGuide.exe beside and inside the resource folder, then the wrappers of the
    // managed resource folder (halvorn-epg.exe/.cmd/.bat; elsewhere halvorn-epg, halvorn-epg.sh).
    std::vector<std::filesystem::path> launcher_candidates() const;
    // The first candidate that is a regular file; throws ManagedEpgError ("... component is missing
    // ...") otherwise.
    std::filesystem::path resolve_launcher() const;
    // The child's argument list (program first) for `launcher`; no shell is involved.
    std::vector<std::string> build_args(const std::filesystem::path& launcher,
                                        const std::optional<std::filesystem::path>& config_path) const;

    // Never fails on missing files.
    ManagedEpgHealth health() const;
    // The status file as a JSON object, or {"ok": false, "ran": false, "message": "Managed EPG has
    // not run yet.", "last_success": ""} when it is missing, unreadable or not an object.
    util::Json load_status() const;

    // Checks a produced file; throws ManagedEpgError with the administrator's message.
    static XmltvCounts validate_xmltv(const std::filesystem::path& path);

    // One back-end run over the source list at `config_path` (without it the back end is started
    // without --config and fails on its command line). Returns a result with `ok` true or throws
    // ManagedEpgError. Blocks for up to the time-out; callers never run two at once.
    ManagedEpgResult run(const std::optional<std::filesystem::path>& config_path = std::nullopt) const;

  private:
    void report(std::string_view stage, std::string_view message) const;
    void write_status(const ManagedEpgResult& result) const;

    ManagedEpgSettings settings_;
    int timeout_minutes_;
};

// One Windows command line from an argument list, by the usual quoting rules of program arguments.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace halvorn::app
