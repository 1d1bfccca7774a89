#pragma once
// Request and response values that handlers and hooks see. Nothing here knows about sockets.

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/forms.hpp"
#include "web/session.hpp"
#include "web/spool.hpp"

namespace halvorn::web {

using Json = nlohmann::ordered_json;

// Ordered, case-insensitive header list; a name may repeat (Set-Cookie).
class Headers {
  public:
    std::optional<std::string> get(std::string_view name) const;
    std::string value(std::string_view name) const { return get(name).value_or(""); }
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every header of that name.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// An open file shared by a response and the writer that streams it.
class OpenFile {
  public:
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    int descriptor() const { return descriptor_; }

  private:
    int descriptor_;
};

// A byte range of an open file, sent as the body of a pass-through response.
struct FileBody {
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class Request;

class Response {
  public:
    int status = 200;
    Headers headers;
    std::string body;
    // Set for a file streamed from disk; `body` is then unused.
    std::optional<FileBody> file;
    // A pass-through response is never rewritten by page injectors (files, downloads).
    bool passthrough = false;

    bool is_html() const;
    std::uint64_t content_length() const { return file ? file->length : body.size(); }
    // Sets Content-Length from the body (after a hook changed it).
    void update_content_length();

    static Response html(std::string body, int status = 200);
    static Response text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response json(const Json& value, int status = 200);
    static Response redirect(std::string location, int status = 302);
};

// Post, flash, redirect: queues one flash message in the session and answers with a redirect.
Response flash_and_redirect(Request& request, std::string_view category, std::string_view message,
                            std::string location);

// Values that live for one request, from the first before-hook to the last after-hook.
using RequestStore = std::map<std::string, std::any, std::less<>>;

class Request {
  public:
    std::string method;  // upper case
    std::string target;  // as received
    std::string path;    // percent-decoded, "/" when empty
    std::string raw_query;
    Headers headers;
    std::string body;
    // Set instead of `body` when the server kept a large multipart body on disk.
    std::shared_ptr<SpoolFile> body_file;
    std::string remote_address;
    std::map<std::string, std::string, std::less<>> path_params;
    std::string endpoint;  // of the matched route, empty when none
    Session session;
    RequestStore store;

    // Sets target, path and raw_query; false when the target is not a valid origin-form.
    bool set_target(std::string_view request_target);

    std::string header(std::string_view name) const { return headers.value(name); }
    std::string content_type() const { return headers.value("Content-Type"); }
    // Body content type is application/json or ends in +json.
    bool is_json() const;
    // Decoded query parameters in order.
    const std::vector<std::pair<std::string, std::string>>& query() const;
    std::optional<std::string> query_value(std::string_view name) const;
    // The form body (urlencoded or multipart), parsed on first use; empty for other bodies. A body
    // that fails to parse reads as an empty form; one beyond the form limits throws FormTooLarge
    // (answered with 413) at every call. Files of a spooled body stay in the spool file.
    const FormData& form() const;
    // The JSON body, parsed on first use; nullopt when the body is not valid JSON.
    const std::optional<Json>& json() const;
    std::string path_param(std::string_view name) const;

  private:
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
    mutable std::optional<FormData> form_;
    mutable std::optional<std::string> form_refusal_;
    mutable std::optional<std::optional<Json>> json_;
};

}  // namespace halvorn::web
