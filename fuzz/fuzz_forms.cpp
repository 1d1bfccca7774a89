// Feeds arbitrary bytes to the form readers. The first bytes choose a boundary and the form of the
// content type, so the rest reaches both the urlencoded and the multipart reader; a multipart body
// built from the same bytes must also read back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"
#include "web/forms.hpp"

namespace {

using halvorn::web::FormData;
using halvorn::web::UploadedFile;

void check(bool condition) {
    if (!condition) std::abort();
}

bool contains(std::string_view whole, std::string_view part) {
    return whole.find(part) != std::string_view::npos;
}

std::size_t count_of(std::string_view whole, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = whole.find(part); at != std::string_view::npos; at = whole.find(part, at + 1))
        ++count;
    return count;
}

bool same_files(const UploadedFile& a, const UploadedFile& b) {
    return a.field_name == b.field_name && a.filename == b.filename && a.content_type == b.content_type &&
           a.bytes == b.bytes;
}

bool same_form(const FormData& a, const FormData& b) {
    if (a.fields() != b.fields() || a.files().size() != b.files().size()) return false;
    for (std::size_t i = 0; i < a.files().size(); ++i) {
        if (!same_files(a.files()[i], b.files()[i])) return false;
    }
    return true;
}

bool is_empty(const FormData& form) { return form.fields().empty() && form.files().empty(); }

// Whether `text` holds a delimiter line: CRLF "--" boundary, then "--" or blanks and CRLF.
bool holds_delimiter_line(std::string_view text, std::string_view boundary) {
    const std::string opening = "\r\n--" + std::string(boundary);
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        std::string_view rest = text.substr(at + opening.size());
        if (rest.starts_with("--")) return true;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.starts_with("\r\n")) return true;
    }
    return false;
}

// Characters a boundary may hold (RFC 2046 bchars without the space).
constexpr std::string_view kBoundaryAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

std::string content_type_for(std::string_view boundary, unsigned form) {
    switch (form % 4) {
        case 0:
            return "multipart/form-data; boundary=" + std::string(boundary);
        case 1:
            return "multipart/form-data; boundary=\"" + std::string(boundary) + "\"";
        case 2:
            return "multipart/form-data; charset=utf-8;boundary=" + std::string(boundary) + "; x=y";
        default:
            return "Multipart/Form-Data ; BOUNDARY=" + std::string(boundary);
    }
}

void check_urlencoded(std::string_view body) {
    const FormData form = halvorn::web::parse_urlencoded(body);
    check(form.files().empty());

    // One field per non-empty piece between "&", never longer than its piece.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= body.size();) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        if (end > start) pieces.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    check(form.fields().size() == pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& [name, value] = form.fields()[i];
        // Each side is decoded on its own and then repaired to valid UTF-8.
        const std::size_t equals = pieces[i].find('=');
        const std::string_view raw_value =
            equals == std::string_view::npos ? std::string_view() : pieces[i].substr(equals + 1);
        check(name == halvorn::util::sanitize_utf8(halvorn::web::form_decode(pieces[i].substr(0, equals))));
        check(value == halvorn::util::sanitize_utf8(halvorn::web::form_decode(raw_value)));
        if (pieces[i].find_first_of("%+") == std::string_view::npos &&
            halvorn::util::is_valid_utf8(pieces[i])) {
            check(name == pieces[i].substr(0, equals));
            check(value == raw_value);
        }
    }
    check(same_form(halvorn::web::parse_form_body("application/x-www-form-urlencoded; charset=utf-8", body),
                    form));

    // Encoding the decoded pairs again reads back the same pairs.
    std::string encoded;
    for (const auto& [name, value] : form.fields()) {
        if (!encoded.empty()) encoded += '&';
        encoded +=
            halvorn::util::url_encode_component(name) + "=" + halvorn::util::url_encode_component(value);
    }
    check(halvorn::web::parse_urlencoded(encoded).fields() == form.fields());
}

void check_multipart(std::string_view content_type, std::string_view boundary, std::string_view body) {
    const std::optional<FormData> form = halvorn::web::parse_multipart(body, boundary);
    const FormData dispatched = halvorn::web::parse_form_body(content_type, body);
    if (!form) {
        check(is_empty(dispatched));
        return;
    }
    check(same_form(dispatched, *form));
    const std::string delimiter = "--" + std::string(boundary);
    check(contains(body, delimiter + "--"));
    // Every part follows a delimiter of its own, and the closing delimiter follows the last part.
    check(form->fields().size() + form->files().size() + 1 <= count_of(body, delimiter));
    for (const auto& [name, value] : form->fields()) {
        check(halvorn::util::is_valid_utf8(name) && halvorn::util::is_valid_utf8(value));
        if (halvorn::util::is_valid_utf8(body)) check(contains(body, value));
    }
    for (const UploadedFile& file : form->files()) {
        check(contains(body, file.bytes));
        check(contains(body, file.content_type));
    }
}

// Splits `bytes` at 0xff into part contents (fields and files in turn), writes them as a multipart
// body and reads it back. Boundary text inside a content is fine unless it forms a delimiter line
// (with the line break the writer puts after every content), which no writer can send.
void check_written_multipart(std::string_view content_type, std::string_view boundary, std::string_view bytes,
                             bool with_preamble) {
    const std::string delimiter = "--" + std::string(boundary);
    std::vector<std::string_view> contents;
    for (std::size_t start = 0; start <= bytes.size() && contents.size() < 16;) {
        std::size_t end = bytes.find('\xff', start);
        if (end == std::string_view::npos) end = bytes.size();
        contents.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }

    FormData expected;
    std::string body = with_preamble ? "This is a preamble.\r\n" : "";
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (holds_delimiter_line(std::string(contents[i]) + "\r\n", boundary)) return;
        const std::string name = "field" + std::to_string(i);
        body += delimiter + "\r\n";
        if (i % 2 == 0) {
            body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
            expected.add_field(name, std::string(contents[i]));
        } else {
            const std::string filename = "upload " + std::to_string(i) + ".bin";
            body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
            expected.add_file({name, filename, "application/octet-stream", std::string(contents[i])});
        }
        body += std::string(contents[i]) + "\r\n";
    }
    body += delimiter + "--\r\nepilogue";

    const std::optional<FormData> form = halvorn::web::parse_multipart(body, boundary);
    check(form.has_value() && same_form(*form, expected));
    check(same_form(halvorn::web::parse_form_body(content_type, body), expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_urlencoded(input);
    if (input.empty()) return 0;

    // Byte 0: the content type form (low 2 bits), a preamble (bit 2) and the boundary length.
    const auto control = static_cast<unsigned char>(input[0]);
    const std::size_t boundary_length = std::min<std::size_t>(1 + (control >> 3), input.size() - 1);
    if (boundary_length == 0) return 0;
    std::string boundary;
    for (char c : input.substr(1, boundary_length)) {
        boundary += kBoundaryAlphabet[static_cast<unsigned char>(c) % kBoundaryAlphabet.size()];
    }
    const std::string_view body = input.substr(1 + boundary_length);
    const std::string content_type = content_type_for(boundary, control);

    const std::optional<std::string> parsed_boundary = halvorn::web::multipart_boundary(content_type);
    check(parsed_boundary == boundary);
    check_multipart(content_type, boundary, body);
    check_written_multipart(content_type, boundary, body, (control & 4) != 0);
    return 0;
}
