#pragma once
// The bounded read and the XML check that every uploaded file goes through.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "web/forms.hpp"

namespace halvorn::app {

// XMLTV documents are a few levels deep. The indented guide writer repeats the indentation of every
// level on every line, so its output grows with the square of the depth: deeper documents are
// refused wherever guide XML comes in.
inline constexpr std::size_t kMaxXmlDepth = 64;

// The uploaded bytes when there are at most `max_bytes` of them; throws halvorn::UserError "The
// selected file is too large." otherwise. The view points into `upload`.
std::string_view read_upload_limited(const web::UploadedFile& upload, std::size_t max_bytes);
std::string_view read_upload_limited(const web::UploadedFile&& upload, std::size_t max_bytes) = delete;

// The first reason why `raw` is not acceptable guide XML: not well-formed by a conforming parser's
// rules (no DTD or external entity is ever loaded, entity expansion is bounded), or nested deeper
// than kMaxXmlDepth. Gives the problem with its position ("mismatched tag: line 4, column 7"; lines
// and columns count from 1, columns in characters), or nullopt when the document is acceptable.
std::optional<std::string> xml_problem(std::string_view raw);
// The same for a file, or an open file read from its start; throws std::system_error when it cannot
// be read.
std::optional<std::string> xml_file_problem(const std::filesystem::path& path);
std::optional<std::string> xml_descriptor_problem(int descriptor);

// Checks `raw` as above and parses it into `document` with pugixml's `parse_options`. Declared
// entities are never expanded in the tree: a reference to one stays as written. Gives the problem,
// or nullopt when it parsed.
std::optional<std::string> parse_uploaded_xml(std::string_view raw, pugi::xml_document& document,
                                              unsigned parse_options = pugi::parse_default);

// The bytes of an uploaded guide file, decompressed when they are gzip (the usual `.xml.gz` form of
// public guide feeds; recognised by the gzip header, not by the file name).
class XmlUploadBytes {
  public:
    explicit XmlUploadBytes(std::string_view raw) : raw_(raw) {}
    explicit XmlUploadBytes(std::string decompressed) : decompressed_(std::move(decompressed)) {}
    std::string_view view() const { return decompressed_ ? std::string_view(*decompressed_) : raw_; }
    bool was_compressed() const { return decompressed_.has_value(); }

  private:
    std::string_view raw_;
    std::optional<std::string> decompressed_;
};

// read_upload_limited, then gzip bytes decompressed as a stream with `max_bytes` applied to the
// decompressed size too. Throws halvorn::UserError: "The selected file is too large." when either
// size passes the limit, "{label} file is compressed with gzip but could not be decompressed: it is
// damaged or incomplete." for a broken gzip file. Plain bytes stay a view into `upload`.
XmlUploadBytes read_xml_upload(const web::UploadedFile& upload, std::size_t max_bytes,
                               std::string_view label);
XmlUploadBytes read_xml_upload(const web::UploadedFile&& upload, std::size_t max_bytes,
                               std::string_view label) = delete;

// Throws halvorn::UserError "{label} file is empty." for bytes that are empty or only ASCII white
// space, and "{label} is not valid XML: {problem}" for bytes that xml_problem refuses.
void validate_xml_bytes(std::string_view raw, std::string_view label = "XML");

}  // namespace halvorn::app
