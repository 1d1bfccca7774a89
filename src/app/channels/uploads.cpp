#include "app/channels/uploads.hpp"

#include <algorithm>

#include "util/errors.hpp"

namespace halvorn::app {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "line L, column C" of a byte offset: lines end at LF, CR LF or a lone CR; columns count
// characters (UTF-8 continuation bytes do not start one).
std::string describe_position(std::string_view raw, std::size_t offset) {
    offset = std::min(offset, raw.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t position = 0; position < offset; ++position) {
        const char c = raw[position];
        if (c == '\n' || (c == '\r' && (position + 1 >= raw.size() || raw[position + 1] != '\n'))) {
            ++line;
            column = 1;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xc0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string problem_at(std::string_view raw, std::string_view problem, std::size_t offset) {
    return std::string(problem) + ": " + describe_position(raw, offset);
}

std::size_t node_offset(const pugi::xml_node& node) {
    const std::ptrdiff_t offset = node.offset_debug();
    if (offset < 0) return 0;
    // Offsets point past the markup that opens a node: an element's at its name, a CDATA
    // section's at its content. The problem starts at the markup.
    std::ptrdiff_t opening = 0;
    if (node.type() == pugi::node_element) opening = 1;
    if (node.type() == pugi::node_cdata) opening = 9;  // <![CDATA[
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, offset - opening));
}

}  // namespace

std::string_view read_upload_limited(const web::UploadedFile& upload, std::size_t max_bytes) {
    if (upload.bytes.size() > max_bytes) throw UserError("The selected file is too large.");
    return upload.bytes;
}

std::optional<std::string> parse_uploaded_xml(std::string_view raw, pugi::xml_document& document) {
    // Fragment mode keeps text and extra elements at the top level visible, so that the checks
    // below can refuse what the parser alone would quietly drop.
    const pugi::xml_parse_result result =
        document.load_buffer(raw.data(), raw.size(), pugi::parse_default | pugi::parse_fragment);
    if (!result)
        return problem_at(raw, result.description(),
                          static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, result.offset)));
    bool have_root = false;
    for (const pugi::xml_node& node : document.children()) {
        switch (node.type()) {
            case pugi::node_element:
                if (have_root) return problem_at(raw, "More than one document element", node_offset(node));
                have_root = true;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata: {
                std::size_t offset = node_offset(node);
                while (offset < raw.size() && is_ascii_space(raw[offset])) ++offset;
                return problem_at(raw, "Text outside the document element", offset);
            }
            default:
                break;
        }
    }
    if (!have_root) return problem_at(raw, "No document element found", raw.size());
    return std::nullopt;
}

void validate_xml_bytes(std::string_view raw, std::string_view label) {
    if (std::all_of(raw.begin(), raw.end(), is_ascii_space))
        throw UserError(std::string(label) + " file is empty.");
    pugi::xml_document document;
    if (auto problem = parse_uploaded_xml(raw, document)) {
        throw UserError(std::string(label) + " is not valid XML: " + *problem);
    }
}

}  // namespace halvorn::app
