/*
 * Turns uploaded bytes into text ready for XML parsing, or into an error worded for the user.
 * read_xml_upload applies the size limit and unpacks gzip; checking the XML is a separate call
 * that the caller makes on the resulting view. Size, gzip and validate_xml_bytes failures are
 * thrown as UserError, while the functions that return an optional hand the problem back as text.
 */
#include "app/model/uploads.hpp"

#include <algorithm>
#include <new>

#include "util/errors.hpp"
#include "util/gzip.hpp"
#include "util/xml_check.hpp"

namespace halvorn::app {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Built once and shared by the checks on bytes, paths and descriptors, so all three apply the same
// depth limit.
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

XmlUploadBytes read_xml_upload(const web::UploadedFile& upload, std::size_t max_bytes,
                               std::string_view label) {
    const std::string_view raw = read_upload_limited(upload, max_bytes);
    if (!util::has_gzip_magic(raw)) return XmlUploadBytes(raw);
    std::string decompressed;
    // Shorter input has no four trailing bytes, and end[-4] would point before the buffer.
    if (raw.size() >= 4) {
        // The trailer of the last member holds its size (modulo 2^32): for the usual one-member file,
        // one allocation instead of a doubling string that briefly needs twice the guide.
        const auto* end = reinterpret_cast<const unsigned char*>(raw.data() + raw.size());
        // Little-endian: final bytes 00 00 10 00 give 0x10 << 16 = 1048576. The value only sizes
        // the reservation; the decoder enforces the real limit.
        const std::size_t size_hint = std::size_t{end[-4]} | std::size_t{end[-3]} << 8 |
                                      std::size_t{end[-2]} << 16 | std::size_t{end[-1]} << 24;
        // Deflate expands at most about 1032 times, so a forged trailer cannot reserve more than that.
        decompressed.reserve(std::min({size_hint, max_bytes, raw.size() * 1032}));
    }
    try {
        util::GzipDecoder decoder(max_bytes);
        decoder.feed(raw, [&](std::string_view piece) { decompressed.append(piece); });
        decoder.finish();
    } catch (const util::GzipSizeError&) {
        // Same message as for an oversized raw upload, so the user sees one size error whichever
        // limit was hit.
        throw UserError("The selected file is too large.");
    } catch (const util::GzipError&) {
        throw UserError(std::string(label) +
                        " file is compressed with gzip but could not be decompressed: it is damaged or "
                        "incomplete.");
    }
    // Moving the string selects the owning constructor, so the view no longer depends on `upload`.
    return XmlUploadBytes(std::move(decompressed));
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
    // A refused file returns here, before `document` is touched.
    if (auto problem = xml_problem(raw)) return problem;
    const pugi::xml_parse_result result = document.load_buffer(raw.data(), raw.size(), parse_options);
    // Running out of memory says nothing about the file, so it is thrown rather than returned as a
    // problem.
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    // The strict check passed, so this only happens where the two parsers disagree.
    if (!result || !document.document_element()) {
        // A successful parse without a root element needs its own text, because description()
        // would report no error.
        return std::string(result ? "No document element found" : result.description());
    }
    return std::nullopt;
}

void validate_xml_bytes(std::string_view raw, std::string_view label) {
    // all_of is true for an empty range, so zero bytes are also reported as empty rather than as
    // an XML error.
    if (std::all_of(raw.begin(), raw.end(), is_ascii_space))
        throw UserError(std::string(label) + " file is empty.");
    if (auto problem = xml_problem(raw)) {
        throw UserError(std::string(label) + " is not valid XML: " + *problem);
    }
}

}  // namespace halvorn::app
