#pragma once
// The managed guide back end: a short batch run of this program's second mode. It reads a JSON source
// list, fetches each source into a work folder (unpacking gzip), checks that each is XMLTV, merges them
// with de-duplication, writes the result atomically and prints exactly one result line.
//
// Everything streams: a download goes piece by piece through the gzip decoder into its work file
// while a second thread parses the same bytes into the merge (stream_merge.hpp), so each source is
// parsed once (twice only when the fast reader leaves a source to expat: the merge then starts over
// from the work files); the merged file is checked on further threads as it is written. Memory
// stays flat whatever the size of the sources.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::managed_epg_backend {

inline constexpr std::string_view kProgramName = "Halvorn Guide Managed EPG";
inline constexpr std::string_view kUserAgent = "Halvorn-Guide-Managed-EPG/1";
inline constexpr std::string_view kAccept = "application/xml,text/xml,application/gzip,*/*";
// A request that makes no progress for this long fails.
inline constexpr int kRequestTimeoutSeconds = 60;

// A failure of the run; its text follows "Managed EPG failed: ".
class BackendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole back end over the arguments that followed --managed-epg-backend: 0 on success, 2 on any
// handled failure or a command-line error. Writes exactly one line to `out` (success, --help) or
// `err` (failure, usage).
int main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int main(const std::vector<std::string>& arguments);

// The normalised source list of the JSON file at `path`, in merge order.
std::vector<std::string> load_config(const std::filesystem::path& path);

// Fetches (http, https) or copies (file: URL, local path) one source into `destination`, unpacking
// gzip, then checks it with load_xmltv. The destination is replaced only by a complete fetch.
void read_source(std::string_view source, const std::filesystem::path& destination);

// The root of a checked XMLTV file.
struct XmltvRoot {
    std::string name;  // as written
};
// Parses the file and checks that its root is `tv`; throws BackendError naming the file.
XmltvRoot load_xmltv(const std::filesystem::path& path);

// Whether a root element name is XMLTV's: its local name (after any `}` or prefix), lower-cased, is
// "tv".
bool is_xmltv_root_name(std::string_view name);

struct MergeCounts {
    long long channels = 0;
    long long programmes = 0;
};

// Merges the work files into `output_path` (through `<output>.tmp`, checked, then renamed over it):
// every new channel of every source first (sources in order, first trimmed id wins), then every new
// programme (sources in order, first key wins; programmes without a channel dropped). A programme's
// key is its channel, start and stop attributes and the trimmed text of its first `title` child. Throws
// BackendError when nothing is left to write or a source is not XMLTV.
//
// The output: an XML declaration, the root `tv` with only generator-info-name, and the elements
// copied as the sources hold them (attributes in their order, text re-escaped, comments and
// processing instructions dropped), indented by two spaces per level: every element starts on a line
// of its own, whitespace between elements is replaced by that indentation, text that is not only
// whitespace is kept as it is, and an element with neither text nor children is written `<name/>`.
MergeCounts merge_xmltv(const std::vector<std::filesystem::path>& paths,
                        const std::filesystem::path& output_path);

}  // namespace halvorn::managed_epg_backend
