#pragma once
// Page context of the settings page (the address the server listens on and where it came from) and
// of the logs page (the tails of startup.log and errors.log).

#include <cstddef>
#include <filesystem>
#include <string>

namespace halvorn::app {

class AppModule;

inline constexpr std::size_t kLogTailLines = 200;

// The last `count` lines of a text file in file order (newest last), without their line ends, and
// whether earlier lines were left out. Invalid UTF-8 reads as U+FFFD. A missing file gives nothing.
// Reads only the end of the file, however long it has grown.
struct LogTail {
    bool exists = false;
    std::string text;  // the lines joined by "\n"
    std::size_t lines = 0;
    bool truncated = false;
};
LogTail read_log_tail(const std::filesystem::path& path, std::size_t count = kLogTailLines);

// Adds `listening_address` (settings page) and `logs` (logs page) to the dashboard context, and a
// start-up report that records the address resolved when the server starts.
void register_settings_logs_context(AppModule& core);

}  // namespace halvorn::app
