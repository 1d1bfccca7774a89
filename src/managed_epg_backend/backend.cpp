/*
 * Turns a command line and a JSON source list into one merged guide and an exit code. Sources are
 * taken one after another: bytes flow from the HTTP sink or the local reader into a
 * WorkFileWriter, through gzip decoding where needed and into a buffer. Each flush writes the
 * buffer to a temporary file and then hands the same bytes to the StreamingMerge that all sources
 * of the run share. WorkFileWriter::finish() has to follow the last feed(), since it alone ends
 * the source in the merge and installs the work file. Failures travel as exceptions up to main, so
 * one failing source ends the run before the merge is finished.
 */
#include "managed_epg_backend/backend.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>

#include "managed_epg_backend/stream_merge.hpp"
#include "platform/data_roots.hpp"
#include "platform/environment.hpp"
#include "util/build_temporary.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::managed_epg_backend {

namespace {

// The buffer is flushed once it holds this much (1 MiB), which sets the size of both the file
// writes and the pieces given to the merge.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

// Optionals keep "not given" apart from "given empty": `--output=` stores an empty string and
// passes the check for missing options.
struct CommandLine {
    std::optional<std::string> output;
    std::optional<std::string> data_dir;
    std::optional<std::string> config;
};

std::string usage_line() {
    return "usage: halvorn-guide --managed-epg-backend [-h] --output OUTPUT --data-dir DATA_DIR --config "
           "CONFIG";
}

std::string help_text() {
    return usage_line() + "\n\n" + std::string(kProgramName) +
           ": downloads the configured XMLTV sources and merges them into one guide.\n\n"
           "options:\n"
           "  -h, --help           show this help message and exit\n"
           "  --output OUTPUT      the merged XMLTV file to write\n"
           "  --data-dir DATA_DIR  the work folder for downloaded sources (created when missing)\n"
           "  --config CONFIG      the JSON source list\n";
}

// Not derived from std::exception: main catches it by its own type and prints the usage line in
// front of the message.
struct UsageError {
    std::string message;
};

enum class Parsed { kRun, kHelp };

// Fills `line` and returns kRun only when all three options were given. The first error is held
// back until the loop ends and then thrown. A repeated option overwrites the earlier value.
Parsed parse_command_line(const std::vector<std::string>& arguments, CommandLine& line) {
    std::optional<UsageError> error;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") return Parsed::kHelp;
        if (error) continue;  // a later --help still wins, as it does for any such tool
        std::optional<std::string>* target = nullptr;
        std::string name = argument;
        std::optional<std::string> inline_value;
        // Splits at the first '=' only: `--config=a=b` gives the name `--config` and the value
        // `a=b`.
        if (const auto equals = argument.find('=');
            argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            inline_value = argument.substr(equals + 1);
        }
        if (name == "--output") target = &line.output;
        if (name == "--data-dir") target = &line.data_dir;
        if (name == "--config") target = &line.config;
        if (!target) {
            error = UsageError{"unrecognized arguments: " + argument};
            continue;
        }
        // An inline value may start with '-'; a separate one may not. So `--output --help` records
        // an error without consuming `--help`, which the next turn then answers.
        if (inline_value) {
            *target = *inline_value;
        } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) {
            *target = arguments[++i];
        } else {
            error = UsageError{"argument " + name + ": expected one argument"};
        }
    }
    if (error) throw *error;
    std::vector<std::string> missing;
    if (!line.output) missing.emplace_back("--output");
    if (!line.data_dir) missing.emplace_back("--data-dir");
    if (!line.config) missing.emplace_back("--config");
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw UsageError{"the following arguments are required: " + names};
    }
    return Parsed::kRun;
}

// Python's truth of a JSON value: null, false, zero, "" and empty containers are false.
bool is_falsy(const util::Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return value.empty();
}

// A value that is not a string is used in its JSON spelling, so the number 5 becomes "5".
std::string as_text(const util::Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// For an object the first key with a truthy value wins, in the order url, path, source: {"url":
// "", "path": "/a.xml"} gives "/a.xml". An empty result means the entry names no source, and
// load_config drops it.
std::string normalise_source(const util::Json& item) {
    if (item.is_string()) return util::trim(item.get_ref<const std::string&>());
    if (item.is_object()) {
        for (const char* key : {"url", "path", "source"}) {
            const auto found = item.find(key);
            if (found != item.end() && !is_falsy(*found)) return util::trim(as_text(*found));
        }
    }
    return {};
}

bool is_http_url(std::string_view source) {
    return util::istarts_with_ascii(source, "http://") || util::istarts_with_ascii(source, "https://");
}

// An empty result means the folder is unknown; local_path then keeps the '~' as an ordinary
// character of the path.
std::string home_of(std::string_view user) {
#ifdef _WIN32
    // Only the running user's own folder: another account's profile is not looked up.
    if (!user.empty()) return {};
    return platform::home_directory(platform::Environment::current(), platform::PlatformKind::kWindows);
#else
    if (user.empty()) {
        // An HOME that is set but empty counts as unset and falls through to the account database.
        if (const char* home = std::getenv("HOME"); home && *home) return home;
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
        return {};
    }
    const std::string name(user);
    if (const passwd* entry = ::getpwnam(name.c_str()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
#endif
}

// The local file a `file:` URL or a path names.
std::filesystem::path local_path(const std::string& source) {
    if (util::istarts_with_ascii(source, "file:")) {
        return util::file_url_path(source);
    }
    if (source.starts_with("~")) {
        const auto slash = source.find('/');
        // The user name lies between '~' and the first slash: "~/a.xml" has its slash at 1, so the
        // name is empty and means the running user, while "~bob/a.xml" gives "bob".
        const std::string user = source.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string home = home_of(user);
        if (!home.empty())
            return util::path_from_utf8(home +
                                        (slash == std::string::npos ? std::string() : source.substr(slash)));
    }
    return util::path_from_utf8(source);
}

// Keeps a failure on one line even when the exception's text contains line breaks.
std::string single_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return util::trim(text);
}

// The work file, once the temporaries a killed fetch left beside it are gone.
const std::filesystem::path& cleared_for_fetch(const std::filesystem::path& destination) {
    // Runs inside the constructor's initialiser list, so the clean-up is over before temporary_ is
    // created.
    util::remove_abandoned_temporaries(destination);
    return destination;
}

// A fetch on its way into its work file: gzip detected from the name or the first two bytes and
// unpacked piece by piece, the bytes written to the build's temporary file and, when a merge is
// given, parsed into it on a second thread; the work file is replaced only by a complete fetch.
class WorkFileWriter {
  public:
    // `source` has been moved from once source_ is initialised, so the gzip test reads the member.
    // Only the end of the name counts: "a.XML.GZ" matches, "a.xml.gz?x=1" does not and is left to
    // the magic bytes.
    WorkFileWriter(std::string source, const std::filesystem::path& destination, StreamingMerge* merge)
        : source_(std::move(source)),
          named_gzip_(util::to_lower_ascii(source_).ends_with(".gz")),
          destination_(destination),
          temporary_(cleared_for_fetch(destination)),
          merge_(merge) {
        // The extra 64 KiB lets a piece of up to that size cross the flush mark without the buffer
        // growing.
        buffer_.reserve(kReadBytes + 65536);
        if (merge_) merge_->begin_source(util::path_to_utf8(destination.filename()), destination);
    }

    // The first piece may be a single byte, too short for the gzip magic, so bytes gather in head_
    // until there are two. They are then processed as ordinary input, and later pieces skip head_.
    void feed(std::string_view bytes) {
        if (!decided_) {
            head_.append(bytes);
            if (head_.size() < 2) return;
            decide();
            process(head_);
            head_.clear();
            return;
        }
        process(bytes);
    }

    // Every failure of the fetch comes before a failure of the XML, as if the whole payload had been
    // read first.
    void finish() {
        // A payload of fewer than two bytes never reached a decision in feed().
        if (!decided_) {
            decide();
            process(head_);
        }
        if (gzip_) {
            try {
                decoder_.finish();
            } catch (const util::GzipError&) {
                throw decompress_error();
            }
        }
        // Must come before end_source(): when the merge has to start over, it reads this source
        // again from the temporary file, which therefore has to be complete.
        flush();
        if (merge_) merge_->end_source(temporary_.path());
        // Last, so that an exception from any step above leaves the previous work file in place.
        temporary_.install();
    }

  private:
    void decide() {
        decided_ = true;
        gzip_ = named_gzip_ || util::has_gzip_magic(head_);
    }

    BackendError decompress_error() const {
        return BackendError("Unable to decompress guide source: " + source_);
    }

    // Only decoder errors are reworded here; a std::system_error raised by write() inside the
    // callback passes through unchanged.
    void process(std::string_view bytes) {
        if (!gzip_) {
            write(bytes);
            return;
        }
        try {
            decoder_.feed(bytes, [this](std::string_view piece) { write(piece); });
        } catch (const util::GzipError&) {
            throw decompress_error();
        }
    }

    void write(std::string_view bytes) {
        buffer_ += bytes;
        if (buffer_.size() >= kReadBytes) flush();
    }

    // Writes the whole buffer, continuing after partial writes and interrupted calls, and only
    // then feeds the merge. The merge thus never sees bytes that the temporary file lacks.
    void flush() {
        std::string_view rest(buffer_);
        while (!rest.empty()) {
            const long long written = util::write_some(temporary_.descriptor(), rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(),
                                        "Cannot write " + util::path_to_utf8(destination_));
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        if (merge_) merge_->feed(buffer_);
        buffer_.clear();
    }

    // Members are initialised in this order: named_gzip_ is computed from source_, so it has to
    // stay below it.
    std::string source_;
    bool named_gzip_;
    std::filesystem::path destination_;
    util::BuildTemporary temporary_;
    // Not owned, and null when a source is fetched without merging, as read_source does.
    StreamingMerge* merge_;
    util::GzipDecoder decoder_;
    bool decided_ = false;
    bool gzip_ = false;
    // Holds input only while decided_ is false.
    std::string head_;
    std::string buffer_;
};

// The output's folder, removed again when this run made it and failed before writing into it.
class OutputFolder {
  public:
    explicit OutputFolder(const std::filesystem::path& output) {
        directory_ = output.parent_path();
        std::error_code error;
        // Looked up before StreamingMerge creates the folder; afterwards it would exist in either
        // case. A bare file name has no parent path, so nothing is ever removed for it.
        made_ = !directory_.empty() && !std::filesystem::exists(directory_, error);
    }
    ~OutputFolder() {
        std::error_code ignored;
        if (made_ && !kept_) std::filesystem::remove(directory_, ignored);  // only when empty
    }
    void keep() { kept_ = true; }

  private:
    std::filesystem::path directory_;
    bool made_ = false;
    bool kept_ = false;
};

// Pieces reach the writer while the response is still arriving, before the status is checked here.
// A throw from this function skips the writer's finish(), so whatever was already taken is not
// installed as the work file.
void download(const std::string& source, WorkFileWriter& writer) {
    web::HttpClient client;
    web::ClientRequest request;
    request.url = source;
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
    request.timeout = std::chrono::milliseconds(0);
    // Bounds the time without progress, not the length of the download: a large source that keeps
    // arriving is not cut off by it.
    request.idle_timeout = std::chrono::seconds(kRequestTimeoutSeconds);
    request.follow_redirects = true;
    request.body_sink = [&writer](std::string_view piece) { writer.feed(piece); };
    const auto response = client.send(request);
    if (!response.error.empty()) {
        // When both an error and an HTTP failure status are present, the status is reported
        // because it says more.
        if (response.status >= 400) {
            throw BackendError("Guide source " + source + " answered HTTP " +
                               std::to_string(response.status) + ".");
        }
        throw BackendError("Unable to download guide source " + source + ": " + response.error);
    }
    if (response.status >= 400 || response.status < 200) {
        throw BackendError("Guide source " + source + " answered HTTP " + std::to_string(response.status) +
                           ".");
    }
}

// The path must lead to a regular file, so a folder is refused with the same message as a missing
// one. The message shows the source as configured, before '~' or `file:` is resolved.
void copy_local(const std::string& source, WorkFileWriter& writer) {
    const auto path = local_path(source);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw BackendError("XMLTV source does not exist: " + source);
    }
    read_in_pieces(path, [&writer](std::string_view piece) {
        writer.feed(piece);
        return true;
    });
}

}  // namespace

std::vector<std::string> load_config(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw BackendError("Managed EPG config does not exist: " + util::path_to_utf8(path));
    }
    util::Json config;
    try {
        // Only JSON exceptions are translated; a failure to read the file leaves with its own
        // message.
        config = util::Json::parse(util::read_file(path));
    } catch (const util::Json::exception& failure) {
        throw BackendError("Managed EPG config is not valid JSON: " + std::string(failure.what()));
    }
    if (!config.is_object()) throw BackendError("Managed EPG config must be a JSON object.");
    std::vector<std::string> sources;
    const auto found = config.find("sources");
    // A missing key, null, 0 or an empty list all end in the "no sources configured" error below,
    // while a non-empty string or object is rejected as not a list.
    if (found != config.end() && !is_falsy(*found)) {
        if (!found->is_array()) throw BackendError("Managed EPG config 'sources' must be a list.");
        for (const auto& item : *found) {
            auto source = normalise_source(item);
            // Blank entries vanish without an error, and the order of the rest is kept because the
            // merge prefers earlier sources. Duplicates stay in the list.
            if (!source.empty()) sources.push_back(std::move(source));
        }
    }
    if (sources.empty()) throw BackendError("No managed guide sources are configured yet.");
    return sources;
}

namespace {

// If the transfer throws, the writer is destroyed without finish() and the destination keeps its
// former content.
void fetch(const std::string& source, const std::filesystem::path& destination, StreamingMerge* merge) {
    WorkFileWriter writer(source, destination, merge);
    if (is_http_url(source)) {
        download(source, writer);
    } else {
        copy_local(source, writer);
    }
    writer.finish();
}

}  // namespace

void read_source(std::string_view source, const std::filesystem::path& destination) {
    fetch(std::string(source), destination, nullptr);
    // Checked after installation: a complete fetch that is not XMLTV throws here, but has already
    // replaced the destination.
    load_xmltv(destination);
}

int main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    CommandLine line;
    try {
        if (parse_command_line(arguments, line) == Parsed::kHelp) {
            out << help_text() << std::flush;
            return 0;
        }
    } catch (const UsageError& error) {
        err << usage_line() << "\n" << kProgramName << ": error: " << error.message << std::endl;
        return 2;
    }
    try {
        // The three options can be dereferenced because kRun is returned only when each is set.
        const std::filesystem::path data_dir = util::path_from_utf8(*line.data_dir);
        std::filesystem::create_directories(data_dir);
        const auto sources = load_config(util::path_from_utf8(*line.config));
        // Each source is merged while it arrives: the same bytes, parsed once, as the work file holds.
        const std::filesystem::path output = util::path_from_utf8(*line.output);
        // Declared before the merge for both ends of its life: it notes whether the folder exists
        // before the merge creates it, and it is destroyed after the merge has removed its
        // temporary file, when the folder can be empty.
        OutputFolder folder(output);
        StreamingMerge merge(output);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // Numbered by position in the cleaned list, from 1: the first usable source goes to
            // source-1.xml, even if blank entries stood before it in the config.
            fetch(sources[i], data_dir / ("source-" + std::to_string(i + 1) + ".xml"), &merge);
        }
        const auto counts = merge.finish();
        // Reached only once the output is installed; any earlier exception lets the destructor
        // remove a folder made by this run.
        folder.keep();
        out << "Managed EPG complete: " << counts.channels << " channels, " << counts.programmes
            << " programmes." << std::endl;
        return 0;
    } catch (const std::exception& error) {
        err << "Managed EPG failed: " << single_line(error.what()) << std::endl;
    } catch (...) {
        err << "Managed EPG failed: an unexpected failure" << std::endl;
    }
    return 2;
}

int main(const std::vector<std::string>& arguments) { return main(arguments, std::cout, std::cerr); }

}  // namespace halvorn::managed_epg_backend
