#include "app/pages/settings_logs_context.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/app_module.hpp"
#include "app/core/serve.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace halvorn::app {
namespace {

constexpr std::size_t kTailPieceBytes = 64 * 1024;
// A tail never holds more than this, even when its lines are very long.
constexpr std::size_t kMaxTailBytes = 1024 * 1024;

struct LogFile {
    const char* name;
    const char* title;
};
constexpr LogFile kLogFiles[] = {{kStartupLog, "Start-up log"}, {kErrorLog, "Error log"}};

std::string where_from(const AppModule& core, std::string_view variable, std::string_view key) {
    if (core.environment().get_non_empty(variable)) {
        return "the environment (" + std::string(variable) + ")";
    }
    const util::Json stored = core.load_json(core.data_path(kAppConfig), util::Json::object());
    if (stored.contains(key)) return std::string(kAppConfig) + " (" + std::string(key) + ")";
    return "the default";
}

// The address as run_server resolves it, with where each part came from; null when the settings
// give no port a server could listen on.
util::Json listening_address_view(const AppModule& core) {
    ListenAddress address;
    try {
        address = resolve_listen_address(core.environment(), core.load_app_config());
    } catch (const StartupError&) {
        return nullptr;
    }
    return {
        {"host", address.host},
        {"port", address.port},
        {"host_from", where_from(core, "HALVORN_GUIDE_HOST", "bind_host")},
        {"port_from", where_from(core, "HALVORN_GUIDE_PORT", "bind_port")},
    };
}

// The address of the running server, taken when it started: settings saved since then apply only
// at the next start.
struct ListeningAtStart {
    util::Json view;
};
constexpr RuntimeKey<const ListeningAtStart> kListeningAtStart{"listening_address_at_start"};

void add_listening_address(const PageRequest& page, util::Json& context) {
    // Without a recorded start (a server run by other means) the settings as they are now.
    auto recorded = page.core.runtime.get(kListeningAtStart);
    context["listening_address"] = recorded ? recorded->view : listening_address_view(page.core);
}

void add_logs(const PageRequest& page, util::Json& context) {
    util::Json logs = util::Json::array();
    for (const LogFile& file : kLogFiles) {
        const std::filesystem::path path = page.core.data_path(file.name);
        const LogTail tail = read_log_tail(path);
        logs.push_back({
            {"name", file.name},
            {"title", file.title},
            {"path", util::path_to_utf8(path)},
            {"exists", tail.exists},
            {"text", tail.text},
            {"lines", tail.lines},
            {"summary", (tail.truncated ? "Last " : "") + std::to_string(tail.lines) +
                            (tail.lines == 1 ? " line" : " lines")},
        });
    }
    context["logs"] = std::move(logs);
}

}  // namespace

LogTail read_log_tail(const std::filesystem::path& path, std::size_t count) {
    LogTail tail;
    std::ifstream in(path, std::ios::binary);
    if (!in) return tail;
    tail.exists = true;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));

    // Pieces from the end until `count` line breaks come before the final line end: every line
    // after the first of those breaks is then complete.
    std::string bytes;
    std::size_t begin = size;
    std::size_t breaks = 0;
    while (begin > 0 && bytes.size() < kMaxTailBytes && breaks < count) {
        const std::size_t piece = std::min({kTailPieceBytes, begin, kMaxTailBytes - bytes.size()});
        std::string chunk(piece, '\0');
        in.seekg(static_cast<std::streamoff>(begin - piece));
        in.read(chunk.data(), static_cast<std::streamsize>(piece));
        if (in.gcount() != static_cast<std::streamsize>(piece)) break;  // the file shrank meanwhile
        begin -= piece;
        breaks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        bytes.insert(0, chunk);
        // A final line end closes the last line rather than starting another.
        if (bytes.size() == piece && bytes.back() == '\n') --breaks;
    }

    std::string_view content = bytes;
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    std::vector<std::string_view> lines;
    if (!bytes.empty()) {
        for (std::size_t start = 0;;) {
            const std::size_t end = content.find('\n', start);
            std::string_view line = content.substr(start, end == std::string_view::npos ? end : end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    // Unless the file was read from its start, the first line may be only the end of a line.
    if (begin > 0 && !lines.empty()) {
        lines.erase(lines.begin());
        tail.truncated = true;
    }
    if (lines.size() > count) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        tail.truncated = true;
    }
    tail.lines = lines.size();
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text += '\n';
        text += lines[i];
    }
    tail.text = util::is_valid_utf8(text) ? std::move(text) : util::sanitize_utf8(text);
    return tail;
}

void register_settings_logs_context(AppModule& core) {
    // run_server resolves the address just before it runs the start-up reports.
    core.add_startup_report([&core](const AppModule&) {
        core.runtime.fill(kListeningAtStart, std::make_shared<const ListeningAtStart>(
                                                 ListeningAtStart{listening_address_view(core)}));
    });
    core.page_context.add("settings_and_logs", [](const PageRequest& page, util::Json& context) {
        if (page.active_page == "settings") add_listening_address(page, context);
        if (page.active_page == "logs") add_logs(page, context);
    });
}

}  // namespace halvorn::app
