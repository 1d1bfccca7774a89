#include "web/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "util/text.hpp"

namespace halvorn::web {

namespace {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
    auto* response = static_cast<ClientResponse*>(target);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response->headers.clear();  // a new response after a redirect or 100-continue
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response->headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

std::optional<std::string> ClientResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (util::iequals_ascii(key, name)) return value;
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    CURL* handle = nullptr;
    bool keep_cookies = false;
};

HttpClient::HttpClient(bool keep_cookies) : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    impl_->handle = curl_easy_init();
    impl_->keep_cookies = keep_cookies;
    if (keep_cookies && impl_->handle) curl_easy_setopt(impl_->handle, CURLOPT_COOKIEFILE, "");
}

HttpClient::~HttpClient() {
    if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

ClientResponse HttpClient::send(const ClientRequest& request) {
    ClientResponse response;
    CURL* curl = impl_->handle;
    if (!curl) {
        response.error = "HTTP client unavailable";
        return response;
    }
    // Reset per-request options but keep the connection cache and the cookie jar.
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, request.bypass_proxy ? "" : nullptr);
    if (request.bypass_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);

    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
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
    if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(header_list);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (code != CURLE_OK) {
        response.error = curl_easy_strerror(code);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) response.effective_url = effective;
    return response;
}

ClientResponse HttpClient::get(const std::string& url) {
    ClientRequest request;
    request.url = url;
    return send(request);
}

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
        while (start <= line.size()) {
            auto tab = line.find('\t', start);
            if (tab == std::string_view::npos) tab = line.size();
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() >= 7 && fields[5] == name) value = std::string(fields[6]);
    }
    curl_slist_free_all(cookies);
    return value;
}

void HttpClient::clear_cookies() {
    if (impl_->handle) curl_easy_setopt(impl_->handle, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace halvorn::web
