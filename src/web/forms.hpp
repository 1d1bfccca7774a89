#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data. Pure functions over bytes,
// so they can be fuzzed and tested without a server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::web {

struct UploadedFile {
    std::string field_name;
    std::string filename;  // as sent by the browser (may be empty)
    std::string content_type;
    std::string bytes;
};

class FormData {
  public:
    void add_field(std::string name, std::string value);
    void add_file(UploadedFile file);

    // First value of a field.
    std::optional<std::string> get(std::string_view name) const;
    std::string value(std::string_view name, std::string_view fallback = "") const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // First file of a field, or null.
    const UploadedFile* file(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    const std::vector<UploadedFile>& files() const { return files_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<UploadedFile> files_;
};

// Percent-decoding with "+" as space; invalid escapes are kept as written.
std::string form_decode(std::string_view text);
// "a=1&b=2" pairs, decoded, in order; empty names and values allowed, pieces without "=" give "".
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text);
FormData parse_urlencoded(std::string_view body);

// The boundary parameter of a multipart/form-data content type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// Parses a multipart body; parts with a filename parameter become files, others fields. Returns
// nullopt when the body is not well-formed multipart (no closing delimiter, bad part headers).
std::optional<FormData> parse_multipart(std::string_view body, std::string_view boundary);

// Parses the form body for a content type (urlencoded or multipart); other types give an empty form.
FormData parse_form_body(std::string_view content_type, std::string_view body);

}  // namespace halvorn::web
