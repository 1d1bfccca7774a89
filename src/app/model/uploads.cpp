#include "app/model/uploads.hpp"

#include <algorithm>
#include <new>

#include "util/errors.hpp"
#include "util/xml_check.hpp"

namespace halvorn::app {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const util::XmlCheckOptions& guide_xml_rules() {
    static const util::XmlCheckOptions options{.max_depth = kMaxXmlDepth, .on_element = {}};
    return options;
}

std::optional<std::string> describe(const std::optional<util::XmlProblem>& problem) {
    if (!problem) return std::nullopt;
    return problem->to_string();
}

}  // namespace

std::string_view read_upload_limited(const web::UploadedFile& upload, std::size_t max_bytes) {
    if (upload.bytes.size() > max_bytes) throw UserError("The selected file is too large.");
    return upload.bytes;
}

std::optional<std::string> xml_problem(std::string_view raw) {
    return describe(util::check_xml(raw, guide_xml_rules()));
}

std::optional<std::string> xml_file_problem(const std::filesystem::path& path) {
    return describe(util::check_xml_file(path, guide_xml_rules()));
}

std::optional<std::string> xml_descriptor_problem(int descriptor) {
    return describe(util::check_xml_descriptor(descriptor, guide_xml_rules()));
}

std::optional<std::string> parse_uploaded_xml(std::string_view raw, pugi::xml_document& document,
                                              unsigned parse_options) {
    if (auto problem = xml_problem(raw)) return problem;
    const pugi::xml_parse_result result = document.load_buffer(raw.data(), raw.size(), parse_options);
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    // The strict check passed, so this only happens where the two parsers disagree.
    if (!result || !document.document_element()) {
        return std::string(result ? "No document element found" : result.description());
    }
    return std::nullopt;
}

void validate_xml_bytes(std::string_view raw, std::string_view label) {
    if (std::all_of(raw.begin(), raw.end(), is_ascii_space))
        throw UserError(std::string(label) + " file is empty.");
    if (auto problem = xml_problem(raw)) {
        throw UserError(std::string(label) + " is not valid XML: " + *problem);
    }
}

}  // namespace halvorn::app
