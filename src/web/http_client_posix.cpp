/*
 * Sends HTTP requests through one libcurl easy handle that a client keeps for its whole life, so
 * connections and cookies carry over from one request to the next. send sets the options, performs
 * the transfer and turns the outcome into a ClientResponse; meanwhile curl calls back into
 * collect_header for header lines and into collect_body or feed_sink for the body. Those callbacks
 * write to objects on send's stack, so the pointers to them are set anew for each transfer. Extra
 * trusted certificates are read again for each request. Because the handle is shared state, one
 * client can serve one send at a time.
 */
#include "web/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::web {

namespace {

// curl_global_init has to run before the first handle is made. The once_flag runs it a single time
// even when several clients are constructed at once, and the others wait until it has finished.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl hands this back to collect_body with each chunk. limit_reached lets send tell a deliberate
// stop from a real write failure, since both come back as CURLE_WRITE_ERROR.
struct BodyTarget {
    std::string* body = nullptr;
    std::size_t limit = 0;  // 0: the whole body
    bool limit_reached = false;
};

// With a limit of 100, 90 bytes held and a chunk of 16, room is 10: ten bytes are appended and the
// transfer stops. A body of exactly 100 bytes stops it too, so the flag means that the limit was
// met, not that something was cut off.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
    auto* state = static_cast<BodyTarget*>(target);
    const size_t bytes = size * count;
    if (state->limit == 0) {
        state->body->append(data, bytes);
        return bytes;
    }
    // The inner min keeps the unsigned subtraction from wrapping if the body is already longer
    // than the limit.
    const std::size_t room = state->limit - std::min(state->limit, state->body->size());
    state->body->append(data, std::min(bytes, room));
    if (state->body->size() < state->limit) return bytes;
    // Enough: ending the transfer here closes the connection instead of reading the rest.
    state->limit_reached = true;
    return CURL_WRITEFUNC_ERROR;
}

// Sorts curl's codes by who is at fault: a request that could not be sent as given, a peer that
// does not speak proper HTTP, or, for everything else such as time-outs and TLS errors, the
// network. send corrects CURLE_UNSUPPORTED_PROTOCOL afterwards, because the code alone does not
// settle that case.
ClientFailure failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ClientFailure::kUnusableRequest;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return ClientFailure::kNotHttp;
        default:
            return ClientFailure::kNetwork;
    }
}

// Bytes of an error status's body kept when the body goes to a sink.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

struct SinkTarget {
    CURL* curl = nullptr;
    const std::function<void(std::string_view)>* sink = nullptr;
    std::string* body = nullptr;
    // An exception thrown by the sink waits here until curl_easy_perform has returned, when send
    // rethrows it.
    std::exception_ptr failure;
};

// Headers arrive before the body, so the status is already known at the first chunk and decides
// where the bytes go: below 400 to the sink, otherwise into the response's body. An error body
// past the cap is dropped but still reported as taken, so the transfer runs to its end instead of
// failing.
size_t feed_sink(char* data, size_t size, size_t count, void* target) {
    auto* state = static_cast<SinkTarget*>(target);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        const std::size_t room = kErrorBodyBytes - std::min(kErrorBodyBytes, state->body->size());
        state->body->append(data, std::min(bytes, room));
        return bytes;
    }
    try {
        (*state->sink)(std::string_view(data, bytes));
    } catch (...) {
        // An exception must not unwind through curl's C frames, so it is stored and the transfer
        // is ended with an error code instead.
        state->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// Looked up once and then kept. Where /proc/self/exe cannot be read the result is an empty path,
// which callers have to check for.
std::filesystem::path executable_directory() {
    static const std::filesystem::path directory = [] {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path() : self.parent_path();
    }();
    return directory;
}

// The PEM text curl trusts in addition to its system directory, or nullopt when there is nothing
// extra. Without a system directory the system bundle file goes into the text too, so the extra
// bundles never replace the system store.
std::optional<std::string> extra_trust_text(std::string& error) {
    // A nullopt has two meanings here: nothing extra to trust, or a bundle that could not be read.
    // Only a filled `error` tells them apart, so the caller must look at `error` before the
    // result.
    const auto paths = extra_ca_bundle_paths();
    if (paths.empty()) return std::nullopt;
    std::string text;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // A CA blob takes the place of curl's bundle file, so that file's text has to be carried along
    // when there is no directory to fall back on.
    if (!info->capath && info->cainfo) {
        if (auto system = util::read_file_if_exists(info->cainfo)) text = *system + "\n";
    }
    for (const auto& path : paths) {
        try {
            text += util::read_file(path);
            // A PEM file may lack a final newline; without this one its END line would run into
            // the next file's BEGIN line.
            text += "\n";
        } catch (const std::exception& failure) {
            // One unreadable bundle fails the whole request, rather than sending it with fewer
            // trusted certificates than configured.
            error = "Unable to read the CA bundle " + path + ": " + failure.what();
            return std::nullopt;
        }
    }
    return text;
}

// Called once per header line. It must return the full size, since curl ends the transfer on any
// other value.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
    auto* response = static_cast<ClientResponse*>(target);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response->headers.clear();  // a new response after a redirect or 100-continue
        return size * count;
    }
    auto colon = line.find(':');
    // The blank line that closes the headers has no colon and is skipped. The split is at the
    // first colon, so a value such as a URL keeps its own.
    if (colon != std::string_view::npos) {
        response->headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

// The named bundle comes first and is not checked for existence here, so a wrong path surfaces as
// an error in send. The file beside the executable is optional and is added only when it is there.
std::vector<std::string> extra_ca_bundle_paths() {
    std::vector<std::string> paths;
    if (const char* named = std::getenv("HALVORN_CA_BUNDLE"); named && !util::trim(named).empty()) {
        paths.emplace_back(named);
    }
    const auto directory = executable_directory();
    if (!directory.empty()) {
        std::error_code error;
        const auto beside = directory / "ca-bundle.pem";
        if (std::filesystem::is_regular_file(beside, error)) paths.push_back(beside.string());
    }
    return paths;
}

struct HttpClient::Impl {
    CURL* handle = nullptr;
    bool keep_cookies = false;
};

HttpClient::HttpClient(bool keep_cookies) : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    impl_->handle = curl_easy_init();
    impl_->keep_cookies = keep_cookies;
    // Setting a cookie file option is what turns on curl's cookie engine; without it cookies are
    // neither stored nor sent back.
    if (keep_cookies && impl_->handle) curl_easy_setopt(impl_->handle, CURLOPT_COOKIEFILE, "");
}

HttpClient::~HttpClient() {
    if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

// Options stay on the handle between calls, so whatever a request may change has to be set in both
// directions, on and off. An exception from the body sink leaves this method as it is; other
// failures are reported in the response.
ClientResponse HttpClient::send(const ClientRequest& request) {
    ClientResponse response;
    CURL* curl = impl_->handle;
    if (!curl) {
        response.error = "HTTP client unavailable";
        return response;
    }
    // Reset per-request options but keep the connection cache and the cookie jar.
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without an overall time-out the idle time-out also bounds connecting. If both are zero,
    // curl's own default connect limit applies.
    const auto connect_timeout = request.timeout.count() > 0 ? request.timeout : request.idle_timeout;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (request.idle_timeout.count() > 0) {
        // Under one byte a second over the whole window means the peer stalled.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.idle_timeout);
        // curl counts this window in whole seconds, hence the rounding up: 1500 ms becomes 2 s,
        // and 200 ms becomes 1 s instead of 0, which would switch the check off.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds.count()));
    } else {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        std::string trust_error;
        const auto trust = extra_trust_text(trust_error);
        if (!trust_error.empty()) {
            response.error = trust_error;
            return response;
        }
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // The system directory stays in use either way; the extra text is added to it.
        curl_easy_setopt(curl, CURLOPT_CAPATH, info->capath);
        if (trust) {
            // The text goes out of scope at the end of this block, before the transfer runs, so
            // curl has to take its own copy.
            curl_blob blob{const_cast<char*>(trust->data()), trust->size(), CURL_BLOB_COPY};
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        } else {
            // Takes away the blob an earlier request may have left on the handle.
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, nullptr);
        }
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, request.bypass_proxy ? "" : nullptr);
    if (request.bypass_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Both targets are on the stack and must outlive curl_easy_perform. The one not chosen below
    // keeps its initial state, so the checks after the transfer can look at both.
    SinkTarget sink_target{curl, &request.body_sink, &response.body, nullptr};
    BodyTarget body_target{&response.body, request.max_body_bytes, false};
    if (request.body_sink) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, feed_sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink_target);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_target);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    // Asks for no compression and leaves decoding off, so the body arrives as the server sent it.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);

    // Bring the handle back to a plain GET first; otherwise a HEAD or a POST from the previous
    // call would still be in force.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // curl keeps this pointer without copying, so request.body must stay untouched until the
        // transfer is over. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                         request.method == "POST" ? nullptr : request.method.c_str());
    }
    if (request.method == "GET" || request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);

    struct curl_slist* header_list = nullptr;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        if (util::iequals_ascii(name, "Expect")) has_expect = true;
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    // A header with no value tells curl to leave out its own, so a larger body is not held back
    // waiting for a 100-continue. A caller's own Expect is respected.
    if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(header_list);
    // The list has just been freed, and the method and body belong to the caller's request, so the
    // handle must not keep pointing at them.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    // Comes after the clean-up above, so the list is freed and the handle can be used again even
    // when the sink threw.
    if (sink_target.failure) std::rethrow_exception(sink_target.failure);
    if (code == CURLE_WRITE_ERROR && body_target.limit_reached) {
        code = CURLE_OK;
        response.body_limit_reached = true;
    }
    if (code != CURLE_OK) {
        response.error = curl_easy_strerror(code);
        response.failure = failure_kind(code);
        // curl names a reply that is not HTTP (taken for HTTP/0.9) an unsupported protocol too; only
        // the scheme's refusal comes before any connection.
        char* peer_address = nullptr;
        curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer_address);
        if (code == CURLE_UNSUPPORTED_PROTOCOL && peer_address && *peer_address) {
            response.failure = ClientFailure::kNotHttp;
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        // A status of 0 means no reply arrived, so there is no address that answered.
        if (effective && status != 0) response.effective_url = effective;
        long redirects = 0;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
        response.redirect_count = static_cast<int>(redirects);
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) response.effective_url = effective;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    response.redirect_count = static_cast<int>(redirects);
    return response;
}

ClientResponse HttpClient::get(const std::string& url) {
    ClientRequest request;
    request.url = url;
    return send(request);
}

// Goes through the jar without regard to domain or path; when several live cookies share the name,
// the last one listed wins.
std::optional<std::string> HttpClient::cookie(std::string_view name) const {
    if (!impl_->handle || !impl_->keep_cookies) return std::nullopt;
    struct curl_slist* cookies = nullptr;
    curl_easy_getinfo(impl_->handle, CURLINFO_COOKIELIST, &cookies);
    std::optional<std::string> value;
    for (auto* entry = cookies; entry; entry = entry->next) {
        // Netscape format: domain, flag, path, secure, expiry, name, value (tab separated).
        std::string_view line(entry->data);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        // The <= matters for an empty value: a line ending in a tab still yields a last, empty
        // field, so such a cookie keeps its seven fields.
        while (start <= line.size()) {
            auto tab = line.find('\t', start);
            if (tab == std::string_view::npos) tab = line.size();
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() < 7 || fields[5] != name) continue;
        // A cookie the server expired stays listed with its expiry in the past.
        long long expires = 0;
        // A field that is not a number leaves 0, which also marks a session cookie, and such a
        // cookie counts as live.
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expires);
        if (expires != 0 && expires <= static_cast<long long>(std::time(nullptr))) {
            value.reset();
            continue;
        }
        value = std::string(fields[6]);
    }
    curl_slist_free_all(cookies);
    return value;
}

void HttpClient::clear_cookies() {
    if (impl_->handle) curl_easy_setopt(impl_->handle, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace halvorn::web
