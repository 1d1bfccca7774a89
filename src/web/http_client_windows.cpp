// The HTTP client through WinHTTP. Redirects are followed here rather than by WinHTTP, so every
// answer on the way is seen: its cookies go into the jar and the count and last address are known.
// WinHTTP's own cookie handling is off; the jar below is the client's.
//
// Certificates are verified by WinHTTP against the Windows certificate store (http_client.hpp says
// why the extra bundles are not).

#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "util/text.hpp"
#include "util/time.hpp"
#include "web/http_client.hpp"

namespace halvorn::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Bytes of an error status's body kept when the body goes to a sink.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;
// Upper bound for one read, and so for the largest piece a sink gets at once.
constexpr std::size_t kReadBytes = 64 * 1024;
// Without any time-out the connection set-up still ends some time.
constexpr std::chrono::milliseconds kDefaultConnectTimeout{300000};

// The first call measures and the second converts. Lengths are passed explicitly, so the text need
// not end in a zero and none is counted in the result. Empty input returns early because the API
// treats a length of 0 as an error.
std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

// The reverse of wide, with the same two passes.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                             0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                          nullptr, nullptr);
    return result;
}

// Lets a unique_ptr own a WinHTTP handle, so sessions, connections and requests are closed on
// every way out, including when a sink throws.
struct CloseInternet {
    void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, CloseInternet>;

// A failure of the transfer: the text of the response's `error` and its kind.
struct TransferError {
    std::string text;
    // The default lets a failure be written with its text alone; kinds other than a network
    // failure are named explicitly.
    ClientFailure failure = ClientFailure::kNetwork;
};

// Turns a Windows error code into a text and a kind. Many of the texts are the ones curl gives for
// the same trouble, so callers read much the same on both platforms. Certificate and TLS failures
// keep the default network kind.
TransferError winhttp_error(DWORD code, std::string_view host) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // what some WinHTTP versions pass on from the socket
            return {"Timeout was reached"};
        case WSAECONNREFUSED:
            return {"Couldn't connect to server"};
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return {"Connection reset by peer"};
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return {"Could not resolve host: " + std::string(host)};
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return {"Couldn't connect to server"};
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return {"Failure when receiving data from the peer"};
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH:
            return {"Weird server reply", ClientFailure::kNotHttp};
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return {"The server's TLS certificate was not accepted (Windows error " + std::to_string(code) +
                    ")"};
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return {"TLS handshake failed"};
        case ERROR_WINHTTP_INVALID_URL:
            return {"URL using bad/illegal format or missing URL", ClientFailure::kUnusableRequest};
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return {"Unsupported protocol", ClientFailure::kUnusableRequest};
        default:
            break;
    }
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // argument, so it has to be released with LocalFree. WinHTTP's messages live in its DLL, hence
    // the module handle; IGNORE_INSERTS is needed because no arguments are supplied for
    // placeholders.
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                          reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = "Windows HTTP error " + std::to_string(code);
    if (length > 0 && message) {
        // System messages end in a line break, which trim takes off. If no text is found the
        // number alone is reported.
        const std::string described = util::trim(narrow(std::wstring_view(message, length)));
        if (!described.empty()) text += ": " + described;
    }
    if (message) ::LocalFree(message);
    return {text};
}

// The parts of an address WinHTTP wants, from an absolute http(s) URL.
struct Target {
    // An owning copy, so it outlives the string it was parsed from. Redirects are resolved against
    // it and it is reported as the effective URL.
    boost::urls::url address;
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    INTERNET_PORT port = 0;
    std::string path;      // the path alone, for cookies
    std::string resource;  // path and query, as sent
};

// Used for the first address and for each redirect, so a Location with another scheme is refused
// in the same way as a request for one.
std::optional<Target> split_address(const boost::urls::url_view& address, TransferError& error) {
    Target target;
    target.address = address;
    const auto scheme = address.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        error = {"Unsupported protocol", ClientFailure::kUnusableRequest};
        return std::nullopt;
    }
    target.secure = scheme == boost::urls::scheme::https;
    target.host = address.host_address();
    if (target.host.empty()) {
        error = {"URL using bad/illegal format or missing URL", ClientFailure::kUnusableRequest};
        return std::nullopt;
    }
    // A missing port and port 0 both fall back to the scheme's default, 443 or 80.
    target.port = address.has_port() && address.port_number() != 0 ? address.port_number()
                  : target.secure                                  ? INTERNET_DEFAULT_HTTPS_PORT
                                                                   : INTERNET_DEFAULT_HTTP_PORT;
    // As curl gives it back: an address without a path asks for "/".
    if (address.encoded_path().empty()) target.address.set_encoded_path("/");
    target.path = target.address.encoded_path();
    target.resource = target.path;
    if (address.has_query()) target.resource += "?" + std::string(address.encoded_query());
    return target;
}

std::optional<Target> parse_address(std::string_view text, TransferError& error) {
    // An address without a scheme is taken as http, as curl does.
    std::string with_scheme;
    if (text.find("://") == std::string_view::npos) {
        // Without this, "localhost:8080/x" would be read as a URL with the scheme "localhost". The
        // string is declared outside the block because `text`, and the parsed view after it, point
        // into it until split_address has made its copy.
        with_scheme = "http://" + std::string(text);
        text = with_scheme;
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        error = {"URL using bad/illegal format or missing URL", ClientFailure::kUnusableRequest};
        return std::nullopt;
    }
    return split_address(*parsed, error);
}

// The cookie jar: RFC 6265 storage and matching, enough for a browser-like client of our own server
// and of the services it talks to.
struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    // True when the server named no domain: the cookie then goes back to that exact host and not
    // to its subdomains.
    bool host_only = true;
    std::string path;
    bool secure = false;
    // Unset for a session cookie, which stays until clear or until the client is destroyed.
    std::optional<util::SystemTime> expires;
};

// For "shop.example.com" and the domain "example.com" the suffix is equal and the character before
// it, at 16 - 11 - 1 = 4, is a dot, so they match. "badexample.com" has the same suffix but a "d"
// in that place and does not.
bool domain_matches(std::string_view host, const StoredCookie& cookie) {
    if (util::iequals_ascii(host, cookie.domain)) return true;
    if (cookie.host_only || host.size() <= cookie.domain.size()) return false;
    const auto suffix = host.substr(host.size() - cookie.domain.size());
    return host[host.size() - cookie.domain.size() - 1] == '.' && util::iequals_ascii(suffix, cookie.domain);
}

// The prefix has to end at a path segment: "/app" covers "/app" and "/app/x" but not "/apple".
// Past the first two tests the request path is the longer one, so the index is in range.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The directory of the request path, for cookies that name no path: "/a/b/c" gives "/a/b", while
// "/login" gives "/".
std::string default_cookie_path(std::string_view request_path) {
    const auto last = request_path.rfind('/');
    if (last == std::string_view::npos || last == 0) return "/";
    return std::string(request_path.substr(0, last));
}

// Holds at most one cookie for a given name, domain and path. The vector is in the order of
// storing, which value depends on to find the most recent one. There is no locking, so the jar
// relies on its client being used by one thread at a time.
class CookieJar {
  public:
    // Takes one Set-Cookie value. "id=7; Path=/; Max-Age=60" received from "example.com" is stored
    // as id=7 for that host alone, for any path, for a minute. A header without an equals sign or
    // a name is ignored.
    void receive(std::string_view header, const Target& from) {
        const auto first_semicolon = header.find(';');
        const std::string_view pair = header.substr(0, first_semicolon);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) return;
        StoredCookie cookie;
        cookie.name = util::trim(pair.substr(0, equals));
        cookie.value = util::trim(pair.substr(equals + 1));
        if (cookie.name.empty()) return;
        // Start from what holds when no attribute says otherwise: the answering host and the
        // directory of the requested path.
        cookie.domain = util::to_lower_ascii(from.host);
        cookie.path = default_cookie_path(from.path);
        bool expired = false;
        std::optional<util::SystemTime> max_age_expiry;
        std::string_view rest = first_semicolon == std::string_view::npos
                                    ? std::string_view()
                                    : header.substr(first_semicolon + 1);
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view attribute = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = attribute.find('=');
            const std::string key = util::trim(attribute.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? "" : util::trim(attribute.substr(eq + 1));
            if (util::iequals_ascii(key, "Domain") && !value.empty()) {
                std::string domain = util::to_lower_ascii(value);
                if (domain.starts_with('.')) domain.erase(0, 1);
                // A server may name its own host or a parent of it. A probe that is not host-only
                // lets domain_matches decide; on a mismatch the whole cookie is refused, not just
                // the attribute.
                StoredCookie probe;
                probe.domain = domain;
                probe.host_only = false;
                if (!domain_matches(from.host, probe)) return;  // a cookie for another site
                cookie.domain = domain;
                cookie.host_only = false;
            } else if (util::iequals_ascii(key, "Path") && value.starts_with('/')) {
                cookie.path = value;
            } else if (util::iequals_ascii(key, "Secure")) {
                cookie.secure = true;
            } else if (util::iequals_ascii(key, "Max-Age")) {
                try {
                    // Zero or a negative number means delete now. The result is kept apart from
                    // Expires because the two attributes can come in either order.
                    const long long seconds = std::stoll(value);
                    if (seconds <= 0)
                        expired = true;
                    else
                        max_age_expiry = util::SystemTime::clock::now() + std::chrono::seconds(seconds);
                } catch (const std::exception&) {
                    // Not a number: ignored, as a browser does.
                }
            } else if (util::iequals_ascii(key, "Expires")) {
                util::SystemTime when;
                // A date that cannot be parsed is ignored and leaves the cookie as if the
                // attribute were absent.
                if (util::parse_http_date(value, when)) cookie.expires = when;
            }
        }
        if (max_age_expiry) cookie.expires = max_age_expiry;  // Max-Age wins over Expires
        if (cookie.expires && *cookie.expires <= util::SystemTime::clock::now()) expired = true;
        // The old cookie goes even when the new one has already expired; that is how a server
        // deletes a cookie. Removing before adding also moves a renewed cookie to the end.
        std::erase_if(cookies_, [&](const StoredCookie& kept) {
            return kept.name == cookie.name && kept.domain == cookie.domain && kept.path == cookie.path;
        });
        if (!expired) cookies_.push_back(std::move(cookie));
    }

    // The Cookie header's value for a request, empty when no cookie applies.
    std::string header_for(const Target& to) {
        drop_expired();
        std::string header;
        for (const auto& cookie : cookies_) {
            // The path compared is the one without the query, so a query string cannot affect
            // which cookies match.
            if (!domain_matches(to.host, cookie) || !path_matches(to.path, cookie.path)) continue;
            if (cookie.secure && !to.secure) continue;
            if (!header.empty()) header += "; ";
            header += cookie.name + "=" + cookie.value;
        }
        return header;
    }

    // Looks by name alone, whatever the domain or path. The loop runs to the end on purpose, so
    // the cookie stored last wins.
    std::optional<std::string> value(std::string_view name) {
        drop_expired();
        std::optional<std::string> found;
        for (const auto& cookie : cookies_) {
            if (cookie.name == name) found = cookie.value;
        }
        return found;
    }

    void clear() { cookies_.clear(); }

  private:
    // Called before reading the jar, since a cookie may have run out after it was stored.
    void drop_expired() {
        const auto now = util::SystemTime::clock::now();
        std::erase_if(cookies_,
                      [&](const StoredCookie& cookie) { return cookie.expires && *cookie.expires <= now; });
    }

    std::vector<StoredCookie> cookies_;
};

// The header lines of a raw CRLF header block, without its status line.
std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> headers;
    bool status_line = true;
    while (!block.empty()) {
        const auto end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (status_line) {
            status_line = false;
            continue;
        }
        const auto colon = line.find(':');
        // Skips the blank line that ends the block, along with anything else that is not a name
        // and a value.
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
    }
    return headers;
}

// Other 3xx answers, such as 300 and 304, are handed to the caller as they are.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Milliseconds for a WinHTTP time-out; -1 (INFINITE) for none.
int timeout_value(std::chrono::milliseconds value) {
    // Zero has to become -1 here, so a caller holding a limit that has just run out must not pass
    // 0; remaining_or sees to that. Values beyond the int range are capped at about 24 days.
    if (value.count() <= 0) return -1;
    return static_cast<int>(std::min<long long>(value.count(), 0x7fffffff));
}

}  // namespace

struct HttpClient::Impl {
    bool keep_cookies = false;
    CookieJar jar;
    // One session per proxy choice; each keeps its pool of open connections.
    InternetHandle direct_session;
    InternetHandle proxied_session;

    // Opens a session on first use and then returns the same one, so later requests can reuse its
    // connections. A failed open leaves the slot empty: the caller gets null and the next request
    // tries again.
    HINTERNET session(bool bypass_proxy) {
        auto& slot = bypass_proxy ? direct_session : proxied_session;
        if (!slot) {
            HINTERNET opened = nullptr;
            if (bypass_proxy) {
                opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
            } else {
                opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
                // Before Windows 8.1 (and under Wine) the automatic choice is unknown: the configured one.
                if (!opened) {
                    opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0);
                }
            }
            slot.reset(opened);
        }
        return slot.get();
    }

    ClientResponse send(const ClientRequest& request);
};

namespace {

// One request and its reply, without following redirects.
class Exchange {
  public:
    Exchange(const ClientRequest& request, const std::vector<std::pair<std::string, std::string>>& headers,
             const Target& target, std::string_view method, std::string_view body,
             std::string_view cookie_header, std::optional<Clock::time_point> deadline)
        : request_(request),
          headers_(headers),
          target_(target),
          method_(method),
          body_(body),
          cookie_header_(cookie_header),
          deadline_(deadline) {}

    // Sends the request and reads the reply's head. False with `error` set when that failed.
    bool open(HINTERNET session, ClientResponse& response, TransferError& error) {
        // This makes a handle without contacting the host; network errors show up when the request
        // is sent.
        connection_.reset(::WinHttpConnect(session, wide(target_.host).c_str(), target_.port, 0));
        if (!connection_) return fail(error);
        const std::wstring verb = wide(method_);
        const std::wstring resource = wide(target_.resource);
        handle_.reset(::WinHttpOpenRequest(connection_.get(), verb.c_str(), resource.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           target_.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!handle_) return fail(error);
        // Turns off WinHTTP's own cookies and redirects, which would otherwise act before
        // Impl::send sees the reply.
        DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        const auto connect = request_.timeout.count() > 0        ? request_.timeout
                             : request_.idle_timeout.count() > 0 ? request_.idle_timeout
                                                                 : kDefaultConnectTimeout;
        // After a redirect part of the time is gone: with a 30 s time-out and 10 s already spent,
        // connecting may take 20 s. The same limit is given for resolving the name and for
        // connecting.
        const auto connect_ms = timeout_value(std::min(connect, remaining_or(connect)));
        const int wait_ms = wait_timeout();
        if (!::WinHttpSetTimeouts(handle_.get(), connect_ms, connect_ms, wait_ms, wait_ms))
            return fail(error);
        // Waiting for the head of the reply has a WinHTTP option of its own, so it is given the
        // same limit. The cast turns -1 into the unsigned value that stands for no limit.
        DWORD response_wait = static_cast<DWORD>(wait_ms);
        ::WinHttpSetOption(handle_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                           sizeof response_wait);

        std::wstring headers;
        bool has_accept = false;
        bool has_content_type = false;
        for (const auto& [name, value] : headers_) {
            // A request carries one Cookie header: when the jar has something to send, it takes
            // the place of the caller's own.
            if (util::iequals_ascii(name, "Cookie") && !cookie_header_.empty()) continue;
            has_accept = has_accept || util::iequals_ascii(name, "Accept");
            has_content_type = has_content_type || util::iequals_ascii(name, "Content-Type");
            headers += wide(name + ": " + value) + L"\r\n";
        }
        // What curl sends unasked, so peers see the same request from both builds.
        if (!has_accept) headers += L"Accept: */*\r\n";
        if (!has_content_type && method_ != "GET" && method_ != "HEAD" && !body_.empty()) {
            headers += L"Content-Type: application/x-www-form-urlencoded\r\n";
        }
        if (!cookie_header_.empty()) headers += wide("Cookie: " + std::string(cookie_header_)) + L"\r\n";
        if (!headers.empty() &&
            !::WinHttpAddRequestHeaders(handle_.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return fail(error);
        }
        // The same size is passed as the data at hand and as the total, so the body goes out whole
        // with this call. WinHTTP reads the buffer in place, so it has to stay valid until the
        // response has been received.
        const auto body_size = static_cast<DWORD>(body_.size());
        void* body = body_.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body_.data());
        if (!::WinHttpSendRequest(handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                                  0)) {
            return fail(error);
        }
        if (!::WinHttpReceiveResponse(handle_.get(), nullptr)) return fail(error);
        // Each wait can keep within its own limit and the sum still pass the deadline, so the
        // clock is checked once more.
        if (past_deadline()) return timed_out(error);

        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(handle_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return fail(error);
        }
        response.status = static_cast<int>(status);
        // The first query has no buffer and only reports the bytes needed, final zero included.
        // The second sets the size without that zero, and the resize cuts the string to it. A
        // reply whose headers cannot be read still counts as opened, with an empty list.
        size = 0;
        ::WinHttpQueryHeaders(handle_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              nullptr, &size, WINHTTP_NO_HEADER_INDEX);
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (size > 0 &&
            ::WinHttpQueryHeaders(handle_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                  raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(size / sizeof(wchar_t));
            response.headers = parse_headers(narrow(raw));
        } else {
            response.headers.clear();
        }
        return true;
    }

    // Reads the next piece of the body into `into`: false at its end or on a failure (`error` set).
    bool read(std::string& into, TransferError& error, bool& failed) {
        failed = false;
        if (deadline_) {
            // The time left shrinks from piece to piece, so the limit is set again before each
            // wait. Without a deadline, the limits set in open still hold.
            DWORD wait = static_cast<DWORD>(wait_timeout());
            ::WinHttpSetOption(handle_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
        }
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(handle_.get(), &available)) {
            // fail always returns false, so this sets `failed` to true while filling in the error.
            failed = !fail(error);
            return false;
        }
        if (available == 0) return false;
        // Anything beyond the cap stays with WinHTTP and is reported as available on the next
        // call.
        into.resize(std::min<std::size_t>(available, kReadBytes));
        DWORD count = 0;
        if (!::WinHttpReadData(handle_.get(), into.data(), static_cast<DWORD>(into.size()), &count)) {
            failed = !fail(error);
            return false;
        }
        into.resize(count);
        // A peer that keeps sending slowly never trips a single wait, so the deadline is checked
        // after each piece too. The piece just read is then not delivered.
        if (past_deadline()) {
            failed = !timed_out(error);
            return false;
        }
        return count > 0;
    }

  private:
    // Returns false so that callers can return its result directly. The error code has to be
    // fetched first, because another system call could overwrite it.
    bool fail(TransferError& error) const {
        const DWORD code = ::GetLastError();
        // A wait cut short by the whole time-out is that time-out, whatever the transport called it.
        if (past_deadline()) return timed_out(error);
        error = winhttp_error(code, target_.host);
        return false;
    }
    bool timed_out(TransferError& error) const {
        error = {"Timeout was reached"};
        return false;
    }
    bool past_deadline() const { return deadline_ && Clock::now() >= *deadline_; }
    std::chrono::milliseconds remaining_or(std::chrono::milliseconds otherwise) const {
        if (!deadline_) return otherwise;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        // Never less than 1 ms: a 0 would reach timeout_value and turn a deadline that has run out
        // into an endless wait.
        return std::max(left, std::chrono::milliseconds(1));
    }
    // How long one wait for the peer may last: the idle time-out and what is left of the whole one.
    int wait_timeout() const {
        std::chrono::milliseconds wait{0};
        if (request_.idle_timeout.count() > 0) wait = request_.idle_timeout;
        // With an idle time-out of 5 s and 3 s left the wait is 3 s; with 20 s left it is 5 s.
        // Without an idle time-out it is what is left, and without either it stays 0, which
        // timeout_value turns into no limit.
        if (deadline_) wait = wait.count() > 0 ? std::min(wait, remaining_or(wait)) : remaining_or(wait);
        return timeout_value(wait);
    }

    const ClientRequest& request_;
    const std::vector<std::pair<std::string, std::string>>& headers_;
    const Target& target_;
    std::string_view method_;
    std::string_view body_;
    std::string_view cookie_header_;
    std::optional<Clock::time_point> deadline_;
    InternetHandle connection_;
    InternetHandle handle_;  // last: closed before its connection
};

}  // namespace

// Runs one Exchange per hop until a reply is not a redirect to follow, then reads its body.
// Failures come back in the response with whatever had arrived by then; only an exception, such as
// one from the sink, leaves in another way.
ClientResponse HttpClient::Impl::send(const ClientRequest& request) {
    ClientResponse response;
    TransferError error;
    auto target = parse_address(request.url, error);
    if (!target) {
        response.error = error.text;
        response.failure = error.failure;
        return response;
    }
    HINTERNET opened_session = session(request.bypass_proxy);
    if (!opened_session) {
        response.error = winhttp_error(::GetLastError(), target->host).text;
        response.failure = ClientFailure::kNetwork;
        return response;
    }
    // Fixed once, before the loop, so the time-out covers the whole chain of redirects and not
    // each hop.
    const std::optional<Clock::time_point> deadline =
        request.timeout.count() > 0 ? std::optional(Clock::now() + request.timeout) : std::nullopt;
    std::string method = request.method.empty() ? "GET" : request.method;
    std::string_view body = request.body;
    // A copy, because a redirect to another host takes headers out of it. The method and body are
    // local for the same reason.
    std::vector<std::pair<std::string, std::string>> request_headers = request.headers;

    auto failed = [&](const TransferError& failure) {
        response.error = failure.text;
        response.failure = failure.failure;
        // A status other than 0 means that the current address did answer, so it is worth
        // reporting even though the exchange failed later.
        if (response.status != 0) response.effective_url = std::string(target->address.buffer());
        return response;
    };

    for (;;) {
        const std::string cookies = keep_cookies ? jar.header_for(*target) : std::string();
        Exchange exchange(request, request_headers, *target, method, body, cookies, deadline);
        // Clears the status of the previous hop; otherwise a failure to connect to the next one
        // would be reported with the redirect's status and an address that never answered.
        response.status = 0;
        if (!exchange.open(opened_session, response, error)) return failed(error);
        // Has to come before the redirect is followed: a login page often sets its cookie on the
        // redirect itself, and the next hop must already send it.
        if (keep_cookies) {
            for (const auto& [name, value] : response.headers) {
                if (util::iequals_ascii(name, "Set-Cookie")) jar.receive(value, *target);
            }
        }
        const auto location = response.header("Location");
        if (request.follow_redirects && location && is_followed_redirect(response.status)) {
            // Ten redirects are followed, and an eleventh ends in this error.
            if (response.redirect_count >= kMaxRedirects) {
                return failed({"Number of redirects hit maximum amount"});
            }
            auto reference = boost::urls::parse_uri_reference(*location);
            boost::urls::url next;
            if (reference && boost::urls::resolve(target->address, *reference, next)) {
                TransferError next_error;
                auto next_target = split_address(next, next_error);
                if (!next_target) return failed(next_error);
                // The way curl goes: 303 asks for a GET, and so do 301 and 302 after a POST.
                if ((response.status == 303 && method != "HEAD") ||
                    ((response.status == 301 || response.status == 302) && method == "POST")) {
                    // Both go together, so a later 307 or 308 in the chain repeats the GET and
                    // does not bring the old body back. In the remaining cases method and body are
                    // sent again unchanged.
                    method = "GET";
                    body = {};
                }
                // Credentials stay with the host they were meant for.
                if (!util::iequals_ascii(next_target->host, target->host) ||
                    next_target->port != target->port) {
                    // The ports compared include the defaults, so going from http to https on one
                    // host (80 to 443) counts as a change as well. The headers are gone for the
                    // rest of the chain, even if it leads back. Cookies from the jar are not
                    // affected, since header_for matches them to each target.
                    std::erase_if(request_headers, [](const auto& header) {
                        return util::iequals_ascii(header.first, "Authorization") ||
                               util::iequals_ascii(header.first, "Cookie");
                    });
                }
                // The current exchange still refers to this target, so nothing may be called on it
                // from here on. `continue` destroys it, and the unread body of the redirect goes
                // with it.
                target = std::move(next_target);
                ++response.redirect_count;
                continue;
            }
        }
        response.effective_url = std::string(target->address.buffer());
        // These replies have no body by definition, whatever their headers say.
        if (method == "HEAD" || response.status == 204 || response.status == 304) return response;

        std::string piece;
        bool read_failed = false;
        const bool to_sink = static_cast<bool>(request.body_sink);
        while (exchange.read(piece, error, read_failed)) {
            if (to_sink && response.status < 400) {
                // An exception from the sink ends the transfer; the handles close on the way out.
                request.body_sink(piece);
                continue;
            }
            // An error body goes into the response even when there is a sink, under its own fixed
            // cap. Without a sink the caller's limit counts, and 0 means no limit.
            const std::size_t limit = to_sink ? kErrorBodyBytes : request.max_body_bytes;
            if (limit == 0) {
                response.body += piece;
                continue;
            }
            const std::size_t room = limit - std::min(limit, response.body.size());
            // With a limit of 100 and 90 bytes held, a piece of 16 adds 10. The min inside room
            // keeps the unsigned subtraction from wrapping.
            response.body.append(piece, 0, std::min(piece.size(), room));
            if (response.body.size() >= limit) {
                // Enough: closing the request drops the connection instead of reading the rest.
                if (!to_sink) response.body_limit_reached = true;
                return response;
            }
        }
        // The status, the headers and the part of the body already read stay in the response
        // beside the error.
        if (read_failed) return failed(error);
        return response;
    }
}

// No session is opened yet; that happens on the first send, which also reports it if it fails.
HttpClient::HttpClient(bool keep_cookies) : impl_(std::make_unique<Impl>()) {
    impl_->keep_cookies = keep_cookies;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
HttpClient::~HttpClient() = default;

ClientResponse HttpClient::send(const ClientRequest& request) { return impl_->send(request); }

ClientResponse HttpClient::get(const std::string& url) {
    ClientRequest request;
    request.url = url;
    return send(request);
}

// Although const, this may erase expired cookies from the jar, so it must not run alongside
// another call on the same client.
std::optional<std::string> HttpClient::cookie(std::string_view name) const {
    if (!impl_->keep_cookies) return std::nullopt;
    return impl_->jar.value(name);
}

void HttpClient::clear_cookies() { impl_->jar.clear(); }

}  // namespace halvorn::web
