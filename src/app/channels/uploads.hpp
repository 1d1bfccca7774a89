#pragma once
// The bounded read and the XML check that every uploaded file goes through.

#include <cstddef>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "web/forms.hpp"

namespace halvorn::app {

// The uploaded bytes when there are at most `max_bytes` of them; throws halvorn::UserError "The
// selected file is too large." otherwise. The view points into `upload`.
std::string_view read_upload_limited(const web::UploadedFile& upload, std::size_t max_bytes);
std::string_view read_upload_limited(const web::UploadedFile&& upload, std::size_t max_bytes) = delete;

// Parses `raw` into `document` the way uploaded XML is checked. DTDs are skipped and never loaded,
// so declared entities (internal or external) are never expanded: a reference to one stays as
// written. Besides the parser's own errors, a document must have exactly one root element and no
// text outside it. Gives the problem with its position ("Start-end tags mismatch: line 4,
// column 7"; lines and columns count from 1, columns in characters), or nullopt when it parsed.
std::optional<std::string> parse_uploaded_xml(std::string_view raw, pugi::xml_document& document);

// Throws halvorn::UserError "{label} file is empty." for bytes that are empty or only ASCII white
// space, and "{label} is not valid XML: {problem}" for bytes that do not parse as above.
void validate_xml_bytes(std::string_view raw, std::string_view label = "XML");

}  // namespace halvorn::app
