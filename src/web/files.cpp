/*
 * Turns files on disk into responses that a client can cache and resume. A look at a file's size,
 * time and identity yields a date and an entity tag, which are weighed against the request's
 * conditional headers to give a 304, and only then is Range read to choose part of the file, a 416
 * or the whole. send_from_directory vets a relative path for send_file, which tries the 304 from
 * the path alone before it opens the file for send_open_file. No state is kept between calls, and
 * nullopt means that no response was made.
 */
#include "web/files.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <iterator>

#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halvorn::web {

namespace {

// parse_range fills this only when it returns kSatisfiable. Then first <= last < size holds, so
// the length last - first + 1 is at least 1.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// kNone stands for a missing range as well as an unusable one and leads to the whole file.
// kUnsatisfiable is a well-formed range without a single byte in the file and leads to the 416.
enum class RangeResult { kNone, kSatisfiable, kUnsatisfiable };

// Takes a whole decimal number with blanks around it. An empty text, a sign, trailing characters
// or a value beyond 64 bits gives false, and `out` must then be ignored.
bool parse_number(std::string_view text, std::uint64_t& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// One "bytes=" range; several ranges are answered with the whole file.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    if (!header.starts_with("bytes=")) return RangeResult::kNone;
    std::string_view ranges = header.substr(6);
    if (ranges.find(',') != std::string_view::npos) return RangeResult::kNone;
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeResult::kNone;
    std::string_view first_text = ranges.substr(0, dash);
    std::string_view last_text = ranges.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    bool has_first = parse_number(first_text, first);
    bool has_last = parse_number(last_text, last);
    // Without a first number this is a suffix range, which asks for the last bytes: of 1000 bytes,
    // "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999. The text before the dash
    // must be blank, so that "bytes=x-200" is not taken for one.
    if (!has_first) {
        if (!has_last || first_text.find_first_not_of(' ') != std::string_view::npos)
            return RangeResult::kNone;
        // A suffix of zero bytes selects nothing. Leaving here for an empty file also keeps size -
        // 1 from wrapping round below.
        if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
        range = {last >= size ? 0 : size - last, size - 1};
        return RangeResult::kSatisfiable;
    }
    // parse_number fails for a blank end and for a malformed one, so they are told apart here:
    // "bytes=500-" is open-ended, "bytes=500-x" is ignored.
    if (last_text.find_first_not_of(' ') != std::string_view::npos && !has_last) return RangeResult::kNone;
    if (has_last && last < first) return RangeResult::kNone;
    // Catches every remaining range over an empty file too, so size - 1 cannot wrap. An end beyond
    // the file is merely cut: of 1000 bytes, "bytes=900-2000" gives 900 to 999.
    if (first >= size) return RangeResult::kUnsatisfiable;
    range = {first, has_last ? std::min(last, size - 1) : size - 1};
    return RangeResult::kSatisfiable;
}

// An HTTP q-value ("0", "0.5", "1.000"); nullopt when malformed.
std::optional<double> parse_qvalue(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    // Five characters leave room for three decimals: "0.125" passes, "0.1234" does not.
    if (text.size() > 1 && (text[1] != '.' || text.size() > 5)) return std::nullopt;
    double value = text[0] - '0';
    double scale = 0.1;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
        // After a leading 1 only zeros may follow, since a q-value cannot exceed 1: "1.000"
        // passes, "1.001" does not.
        if (text[i] < '0' || text[i] > '9' || (text[0] == '1' && text[i] != '0')) return std::nullopt;
        value += (text[i] - '0') * scale;
    }
    return value;
}

// The validators of a file as it is on disk.
struct Validators {
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string etag;
};

// What the validators are made of; on Windows the file index stands where the inode does.
struct FileStamp {
    std::uint64_t size = 0;
    long long modified_seconds = 0;
    long long modified_nanoseconds = 0;
    unsigned long long file_id = 0;
};

// Makes the date and the tag from one stamp, so that both describe the same state of the file.
// With 16 seconds, 0 nanoseconds, 255 bytes, file id 10 and the suffix "-gz", the tag is
// "10-0-ff-a-gz", quotes included.
Validators validators_of(const FileStamp& stamp, std::string_view etag_suffix) {
    Validators validators;
    validators.size = stamp.size;
    // Whole seconds only, because an HTTP date has no fraction. A file changed at 100.7 s would
    // otherwise look newer than the 100 s its client sends back, and the date check would fail for
    // an unchanged file.
    validators.modified = std::chrono::system_clock::time_point(std::chrono::seconds(stamp.modified_seconds));
    // "mtime seconds-nanoseconds-size-inode" in hex, written without printf's format parsing.
    char etag_text[96];
    char* end = etag_text;
    *end++ = '"';
    // A 64-bit value takes at most 16 hex digits, so the opening quote, four numbers and three
    // dashes need at most 68 of the 96 characters, and to_chars has room enough.
    const unsigned long long parts[] = {static_cast<unsigned long long>(stamp.modified_seconds),
                                        static_cast<unsigned long long>(stamp.modified_nanoseconds),
                                        static_cast<unsigned long long>(validators.size), stamp.file_id};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) *end++ = '-';
        end = std::to_chars(end, etag_text + sizeof etag_text, parts[i], 16).ptr;
    }
    validators.etag.reserve(static_cast<std::size_t>(end - etag_text) + etag_suffix.size() + 1);
    validators.etag.append(etag_text, end);
    validators.etag += etag_suffix;
    validators.etag += '"';
    return validators;
}

bool is_safe_method(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// Lets callers skip the look at the disk when not_modified would say no whatever the file is like.
bool is_conditional(const Request& request) {
    return is_safe_method(request) &&
           (request.headers.contains("If-None-Match") || request.headers.contains("If-Modified-Since"));
}

// Whether a GET or HEAD carries validators that the file still matches.
bool not_modified(const Request& request, const Validators& validators) {
    if (!is_safe_method(request)) return false;
    // When present, If-None-Match decides alone, even if nothing matches. Falling through to the
    // date could give a 304 for a file changed twice within one second, which the nanoseconds in
    // the tag can tell apart.
    if (auto none_match = request.headers.get("If-None-Match"))
        return etag_matches(*none_match, validators.etag);
    if (auto since = request.headers.get("If-Modified-Since")) {
        util::SystemTime since_time;
        return util::parse_http_date(*since, since_time) && validators.modified <= since_time;
    }
    return false;
}

// The headers every answer about the file carries, 304 included.
void set_validator_headers(Response& response, const Validators& validators,
                           const FileResponseOptions& options) {
    if (options.vary) response.headers.set("Vary", *options.vary);
    response.headers.set("Last-Modified", util::http_date(validators.modified));
    response.headers.set("ETag", validators.etag);
    response.headers.set("Accept-Ranges", "bytes");
    if (options.cache_control) response.headers.set("Cache-Control", *options.cache_control);
}

Response not_modified_response(const Validators& validators, const FileResponseOptions& options) {
    Response response;
    response.passthrough = true;
    response.status = 304;
    set_validator_headers(response, validators, options);
    return response;
}

}  // namespace

// Blanks and a "W/" prefix are dropped on both sides, so W/"a-1" matches "a-1". The quotes take
// part in the comparison, so `etag` must be passed with them.
bool etag_matches(std::string_view header, std::string_view etag) {
    // Weak comparison over a comma-separated list.
    auto strip_weak = [](std::string_view tag) {
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        return tag;
    };
    std::string_view wanted = strip_weak(etag);
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(',', start);
        if (end == std::string_view::npos) end = header.size();
        std::string_view tag = strip_weak(header.substr(start, end - start));
        if (tag == "*" || tag == wanted) return true;
        start = end + 1;
    }
    return false;
}

// Keeps the best q-value of the coding's own name apart from that of "*", because the name
// outweighs the wildcard wherever it stands. For gzip, "*;q=1, gzip;q=0" is refused and "br,
// *;q=0.5" is accepted. An empty header accepts nothing.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
    std::optional<double> named;
    std::optional<double> any;
    const std::string prefixed = "x-" + std::string(coding);
    std::size_t start = 0;
    while (start <= accept_encoding.size()) {
        std::size_t end = accept_encoding.find(',', start);
        if (end == std::string_view::npos) end = accept_encoding.size();
        std::string_view element = accept_encoding.substr(start, end - start);
        start = end + 1;
        const std::size_t semicolon = element.find(';');
        const std::string name = util::trim(element.substr(0, semicolon));
        if (name.empty()) continue;
        double quality = 1;
        std::string_view parameters =
            semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
        while (!parameters.empty()) {
            const std::size_t next = parameters.find(';');
            const std::string parameter = util::trim(parameters.substr(0, next));
            parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
            const std::size_t equals = parameter.find('=');
            if (equals == std::string::npos ||
                !util::iequals_ascii(util::trim(parameter.substr(0, equals)), "q"))
                continue;
            quality = parse_qvalue(util::trim(parameter.substr(equals + 1))).value_or(0);
        }
        if (util::iequals_ascii(name, coding) || util::iequals_ascii(name, prefixed)) {
            // The highest value counts when a name is repeated: "gzip;q=0, x-gzip;q=0.5" gives
            // 0.5. A q-value of 0 still sets `named`, and this is how it overrules the wildcard.
            named = std::max(named.value_or(0), quality);
        } else if (name == "*") {
            any = std::max(any.value_or(0), quality);
        }
    }
    if (named) return *named > 0;
    return any.value_or(0) > 0;
}

// Only the last extension counts, and its case does not: "A.TAR.GZ" is looked up as ".gz". A name
// with no extension or an unlisted one gets the generic binary type.
std::string guess_content_type(const std::filesystem::path& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".log", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".m3u", "audio/x-mpegurl"},
        {".m3u8", "audio/x-mpegurl"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".gz", "application/gzip"},
        {".woff2", "font/woff2"},
    };
    std::string extension = util::to_lower_ascii(path.extension().string());
    for (const auto& [suffix, type] : kTypes) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

namespace {

// A failed look and anything but a regular file, such as a directory, end in the same nullopt, so
// callers have one case to handle.
std::optional<FileStamp> stamp_of(const std::optional<util::FileStatus>& status) {
    if (!status || !status->regular) return std::nullopt;
    return FileStamp{status->size, status->modified_unix_seconds, status->modified_nanoseconds,
                     status->file_id};
}
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    return stamp_of(util::file_status(path));
}
std::optional<FileStamp> file_stamp(int descriptor) { return stamp_of(util::file_status(descriptor)); }

}  // namespace

// A nullopt does not tell whether the file exists, only that no 304 can be given. The etag suffix
// must be the one used when the file was sent, or the client's tag will not match.
std::optional<Response> not_modified_file(const Request& request, const std::filesystem::path& path,
                                          const FileResponseOptions& options) {
    if (!is_conditional(request)) return std::nullopt;
    const auto stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    const Validators validators = validators_of(*stamp, options.etag_suffix);
    if (!not_modified(request, validators)) return std::nullopt;
    return not_modified_response(validators, options);
}

std::optional<Response> not_modified_open_file(const Request& request, const OpenFile& file,
                                               const FileResponseOptions& options) {
    if (!is_conditional(request) || file.descriptor() < 0) return std::nullopt;
    const auto stamp = file_stamp(file.descriptor());
    if (!stamp) return std::nullopt;
    const Validators validators = validators_of(*stamp, options.etag_suffix);
    if (!not_modified(request, validators)) return std::nullopt;
    return not_modified_response(validators, options);
}

std::optional<Response> send_file(const Request& request, const std::filesystem::path& path,
                                  const FileResponseOptions& options) {
    // A conditional request for an unchanged file is answered from one look at the path; the file is
    // opened only to send it.
    if (auto unchanged = not_modified_file(request, path, options)) return unchanged;
#ifdef _WIN32
    // Opened to share reading, writing and deleting, so a rebuild can still replace the path.
    int descriptor = util::open_for_reading(path);
#else
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (descriptor < 0) return std::nullopt;
    auto file = std::make_shared<OpenFile>(descriptor);
    FileResponseOptions typed = options;
    if (typed.content_type.empty()) typed.content_type = guess_content_type(path);
    return send_open_file(request, std::move(file), typed);
}

std::optional<Response> send_open_file(const Request& request, std::shared_ptr<OpenFile> file,
                                       const FileResponseOptions& options) {
    if (!file || file->descriptor() < 0) return std::nullopt;
    // Stamped anew from the descriptor, since the path may have been replaced after send_file
    // looked at it. Size, date and tag thus belong to the file whose bytes are sent.
    const auto stamp = file_stamp(file->descriptor());
    if (!stamp) return std::nullopt;

    const Validators validators = validators_of(*stamp, options.etag_suffix);
    // Comes before Range, so a client whose copy is current gets the 304 even when it asks for a
    // part.
    if (not_modified(request, validators)) return not_modified_response(validators, options);
    const std::uint64_t size = validators.size;
    const auto modified = validators.modified;
    const std::string& etag = validators.etag;

    Response response;
    response.passthrough = true;
    if (!options.content_type.empty()) response.headers.set("Content-Type", options.content_type);
    if (options.content_encoding) response.headers.set("Content-Encoding", *options.content_encoding);
    set_validator_headers(response, validators, options);
    if (options.download_name) {
        // The name goes inside a quoted header value, where a quote or backslash would end or
        // alter it and a line break would end the header. Each becomes an underscore: a"b.txt is
        // sent as a_b.txt.
        std::string quoted;
        for (char c : *options.download_name)
            quoted += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
        response.headers.set("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
    }

    const bool safe_method = is_safe_method(request);
    ByteRange range;
    RangeResult range_result = RangeResult::kNone;
    if (auto range_header = request.headers.get("Range"); range_header && safe_method) {
        bool range_applies = true;
        // With If-Range the part is wanted only if the file is still the one the client has begun
        // to fetch. Otherwise the range is dropped and the whole file is sent.
        if (auto if_range = request.headers.get("If-Range")) {
            util::SystemTime if_range_time;
            if (util::parse_http_date(*if_range, if_range_time)) {
                range_applies = modified <= if_range_time;
            } else {
                // Compared as exact text, unlike If-None-Match, so a tag marked weak with "W/"
                // does not match: pieces can be joined only when the files are the same byte for
                // byte.
                range_applies = util::trim(*if_range) == etag;
            }
        }
        if (range_applies) range_result = parse_range(*range_header, size, range);
    }
    if (range_result == RangeResult::kUnsatisfiable) {
        Response refused = Response::text("", 416);
        refused.passthrough = true;
        refused.headers = response.headers;
        refused.headers.set("Content-Range", "bytes */" + std::to_string(size));
        refused.headers.remove("Content-Encoding");
        return refused;
    }
    if (range_result == RangeResult::kSatisfiable) {
        response.status = 206;
        response.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
        // Both ends are inclusive, hence the + 1: bytes 900 to 999 of 1000 make a body of 100
        // bytes.
        response.file = FileBody{file, range.first, range.last - range.first + 1};
    } else {
        response.file = FileBody{file, 0, size};
    }
    response.update_content_length();
    return response;
}

std::optional<Response> send_from_directory(const Request& request, const std::filesystem::path& root,
                                            std::string_view relative, const FileResponseOptions& options) {
    // A leading slash would make the path absolute, and a backslash separates directories on
    // Windows. A zero byte would cut the name short where it is passed on as a C string, so
    // another file than the one checked would be opened.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
#ifdef _WIN32
    // A drive ("C:/...") or a stream ("name:stream") would lead out of the root or into another file.
    if (relative.find(':') != std::string_view::npos) return std::nullopt;
#endif
    const std::filesystem::path relative_path = util::path_from_utf8(relative);
    // Joining with "/" drops the left side when the right side is absolute, so `root` would be
    // lost.
    if (relative_path.has_root_path()) return std::nullopt;
    // Checked by whole parts, so "a/../b" is refused although it stays below the root, while a
    // name like "notes..txt" is allowed.
    for (const auto& part : relative_path) {
        if (part == ".." || part == ".") return std::nullopt;
    }
    return send_file(request, root / relative_path, options);
}

}  // namespace halvorn::web
