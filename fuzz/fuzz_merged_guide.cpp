// The merged guide build and the filtered copy over arbitrary sources. Input: the catalogue, the
// listings, a playlist and a guide map, separated by NUL bytes (which XML never holds). Whatever
// the sources hold, a build either fails with the administrator's message before anything is
// installed, or installs a guide that a conforming parser reads as well-formed and that holds every
// element the build counted. The same goes for the filtered copy.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/guide/epg_map.hpp"
#include "app/guide/merged_guide.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/playlist.hpp"
#include "app/model/uploads.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/xml_check.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
    if (!condition) std::abort();
}

// A directory of this process's own, in memory when the system offers it, removed at exit.
const fs::path& work_directory() {
    static const fs::path directory = [] {
        const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path path = root / ("halvorn-fuzz-merged-guide-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    static const bool cleanup_registered = std::atexit([] {
                                               std::error_code error;
                                               fs::remove_all(work_directory(), error);
                                           }) == 0;
    (void)cleanup_registered;
    return directory;
}

void write_file(const fs::path& path, std::string_view bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(descriptor >= 0);
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        check(written > 0);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(descriptor);
}

std::vector<std::string_view> split_parts(std::string_view data) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = data.find('\0');
        parts.push_back(data.substr(0, end));
        if (end == std::string_view::npos || parts.size() == 4) break;
        data.remove_prefix(end + 1);
    }
    parts.resize(4);
    return parts;
}

// The written file is well-formed, within the depth bound, and a `tv` document with `channels`
// channel and `programmes` programme children.
void check_written_guide(const fs::path& path, std::size_t channels, std::size_t programmes) {
    std::size_t channel_count = 0;
    std::size_t programme_count = 0;
    bool tv_root = false;
    halvorn::util::XmlCheckOptions options;
    options.max_depth = halvorn::app::kMaxXmlDepth;
    options.on_element = [&](std::string_view name, std::size_t depth) {
        if (depth == 1) tv_root = name == "tv";
        if (depth == 2 && name == "channel") ++channel_count;
        if (depth == 2 && name == "programme") ++programme_count;
    };
    check(!halvorn::util::check_xml_file(path, options));
    check(tv_root);
    check(channel_count == channels && programme_count == programmes);
}

bool is_build_failure_after_writing(const halvorn::UserError& error) {
    return std::string_view(error.what()).starts_with("The generated guide did not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> parts = split_parts({reinterpret_cast<const char*>(data), size});
    const fs::path& directory = work_directory();

    halvorn::app::MergedGuideInputs inputs;
    inputs.catalogue = directory / "halvorn-channels.xml";
    inputs.listings = directory / "halvorn-real-guide.xml";
    inputs.output = directory / "generated-guide.xml";
    write_file(inputs.catalogue, parts[0]);
    write_file(inputs.listings, parts[1]);
    fs::remove(inputs.output);
    const std::string playlist = halvorn::util::sanitize_utf8(parts[2]);
    const std::string map_text(parts[3]);
    inputs.load_rows = [&playlist] { return halvorn::app::parse_m3u(playlist); };
    inputs.load_map = [&map_text] { return halvorn::app::parse_epg_map(map_text); };
    inputs.today = "20250101";

    const bool listings_acceptable = !halvorn::app::xml_problem(parts[1]);
    try {
        const halvorn::app::MergedGuideResult result = halvorn::app::build_merged_guide(inputs);
        // Only sources the upload check accepts are ever built.
        check(listings_acceptable && !halvorn::app::xml_problem(parts[0]));
        check(result.channels > 0 && result.programmes > 0);
        check_written_guide(inputs.output, result.channels, result.programmes);
    } catch (const halvorn::UserError& error) {
        check(!is_build_failure_after_writing(error));
        check(!fs::exists(inputs.output));
    }

    // The filtered copy of the listings, keeping every other channel.
    if (!listings_acceptable) return 0;
    std::vector<std::string> desired;
    const halvorn::app::GuideChannels channels = halvorn::app::parse_xmltv_channels(inputs.listings);
    for (std::size_t i = 0; i < channels.entries.size(); i += 2) desired.push_back(channels.entries[i].id);
    const fs::path filtered = directory / "filtered-guide.xml";
    halvorn::app::build_filtered_xmltv(inputs.listings, filtered, desired);
    check(!halvorn::app::xml_file_problem(filtered));
    return 0;
}
