/*
 * Decodes form bodies and query strings. parse_form_body picks parse_urlencoded or parse_multipart
 * by media type, and both fill a FormData that keeps its text fields as records in one string,
 * each a length and the name, then a length and the value, with uploaded files held apart.
 * FieldList walks the records and hands out views into them, so the string must not change while a
 * view is in use. Names and values are made valid UTF-8 before the caller gets them. A form over
 * the limits throws FormTooLarge, whereas a malformed multipart body ends in nullopt.
 */
#include "web/forms.hpp"

#include <algorithm>
#include <ostream>

#include "util/text.hpp"

namespace halvorn::web {

namespace {

// Valid UTF-8, checked quickly for the common all-ASCII text.
bool is_valid_text(std::string_view text) {
    // A single byte above 0x7F sends the whole text to the full check; up to there nothing needs
    // decoding.
    for (unsigned char c : text) {
        if (c >= 0x80) return util::is_valid_utf8(text);
    }
    return true;
}

std::string repaired(std::string_view text) {
    return is_valid_text(text) ? std::string(text) : util::sanitize_utf8(text);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const UploadBytes& bytes) { return out << bytes.view(); }

namespace {

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 5 becomes 05 and
// 300 becomes AC 02. Zero still takes one byte. read_length undoes this, and length_size must give
// the same number of bytes.
void append_length(std::string& out, std::size_t length) {
    while (length >= 0x80) {
        out += static_cast<char>((length & 0x7F) | 0x80);
        length >>= 7;
    }
    out += static_cast<char>(length);
}

std::size_t length_size(std::size_t length) {
    std::size_t bytes = 1;
    for (; length >= 0x80; length >>= 7) ++bytes;
    return bytes;
}

// `at` must stand on the first byte of a length written by append_length, since the top bits alone
// tell where it ends. It is left on the byte after the length.
std::size_t read_length(const char*& at) {
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) return length;
    }
}

// Returns a view into the records, not a copy, and moves `at` past the text, so that calls in a
// row give name, value, next name and so on.
std::string_view read_text(const char*& at) {
    const std::size_t length = read_length(at);
    const std::string_view text(at, length);
    at += length;
    return text;
}

}  // namespace

// Reads through a copy of the position, so that dereferencing does not advance the iterator. The
// name has to be read first, as the value's place is known only from its length.
FieldList::value_type FieldList::iterator::operator*() const {
    const char* at = at_;
    const std::string_view name = read_text(at);
    return {name, read_text(at)};
}

// Records carry no total size, so skipping a field means reading past its name and then its value.
FieldList::iterator& FieldList::iterator::operator++() {
    read_text(at_);
    read_text(at_);
    return *this;
}

// Walks from the first field on each call, because records differ in length; use the iterator to
// visit many. `index` must be below the number of fields.
FieldList::value_type FieldList::operator[](std::size_t index) const {
    auto field = begin();
    std::advance(field, static_cast<std::ptrdiff_t>(index));
    return *field;
}

// The order of fields counts, so a=1&b=2 differs from b=2&a=1. The stored lengths keep the pair
// "ab", "c" apart from "a", "bc".
bool operator==(const FieldList& a, const FieldList& b) {
    // The records are a canonical form of the fields.
    return a.count_ == b.count_ && a.text_ == b.text_;
}

void FormData::add_field(std::string_view name, std::string_view value) {
    // Repaired before the lengths are written, since a repair can change the number of bytes and
    // the length must count those stored.
    const std::string clean_name = repaired(name);
    const std::string clean_value = repaired(value);
    append_length(text_, clean_name.size());
    text_ += clean_name;
    append_length(text_, clean_value.size());
    text_ += clean_value;
    ++count_;
}

void FormData::add_file(UploadedFile file) { files_.push_back(std::move(file)); }

// The first field of a repeated name wins; get_all returns all of them in the order sent.
std::optional<std::string> FormData::get(std::string_view name) const {
    for (const auto& [key, value] : fields()) {
        if (key == name) return std::string(value);
    }
    return std::nullopt;
}

// The fallback is for a missing field only. A field that was sent empty gives an empty string.
std::string FormData::value(std::string_view name, std::string_view fallback) const {
    auto found = get(name);
    return found ? *found : std::string(fallback);
}

std::vector<std::string> FormData::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields()) {
        if (key == name) values.emplace_back(value);
    }
    return values;
}

// The pointer leads into files_, so it lasts only as long as that element stays in place. The
// first file of a repeated field name wins.
const UploadedFile* FormData::file(std::string_view name) const {
    for (const auto& file : files_) {
        if (file.field_name == name) return &file;
    }
    return nullptr;
}

// A repair can change lengths, so the records are written anew instead of being mended in place.
// The loop reads views into text_, which is why it is replaced only afterwards. count_ stays
// right, as each record yields one record.
void FormData::repair_text() {
    FormData clean;
    clean.text_.reserve(text_.size());
    for (const auto& [name, value] : fields()) clean.add_field(name, value);
    text_ = std::move(clean.text_);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits `key=value; key2="quoted"` header parameters (names lower-cased).
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() &&
               (text[position] == ';' || text[position] == ' ' || text[position] == '\t')) {
            ++position;
        }
        std::size_t name_start = position;
        while (position < text.size() && text[position] != '=' && text[position] != ';') ++position;
        std::string name = util::to_lower_ascii(trim_ascii(text.substr(name_start, position - name_start)));
        std::string value;
        if (position < text.size() && text[position] == '=') {
            ++position;
            while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
            if (position < text.size() && text[position] == '"') {
                ++position;
                while (position < text.size() && text[position] != '"') {
                    if (text[position] == '\\' && position + 1 < text.size()) ++position;
                    value += text[position++];
                }
                if (position < text.size()) ++position;  // closing quote
            } else {
                std::size_t value_start = position;
                while (position < text.size() && text[position] != ';') ++position;
                value = std::string(trim_ascii(text.substr(value_start, position - value_start)));
            }
        }
        if (!name.empty()) parameters.emplace_back(std::move(name), std::move(value));
        while (position < text.size() && text[position] != ';') ++position;
    }
    return parameters;
}

// Whether the text after a boundary at `after` ends a delimiter line: "--" (the closing delimiter)
// or optional blanks and CRLF. Boundary text followed by anything else belongs to the content.
bool ends_delimiter_line(std::string_view body, std::size_t after) {
    // `after` may equal body.size() but must not exceed it, or substr throws.
    if (body.substr(after, 2) == "--") return true;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    return body.substr(after, 2) == "\r\n";
}

// The next delimiter line (CRLF "--" boundary ...) at or after `from`.
std::size_t find_delimiter_line(std::string_view body, std::string_view next_delimiter, std::size_t from) {
    // A hit that does not end its line is passed over and the search goes on: with the boundary
    // "ab", a content line "--abc" is no delimiter.
    for (auto at = body.find(next_delimiter, from); at != std::string_view::npos;
         at = body.find(next_delimiter, at + 1)) {
        if (ends_delimiter_line(body, at + next_delimiter.size())) return at;
    }
    return std::string_view::npos;
}

std::string media_type(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    return util::to_lower_ascii(trim_ascii(content_type.substr(0, semicolon)));
}

// Percent-decodes onto the end of `out`; never writes more bytes than `text` has.
void append_decoded(std::string& out, std::string_view text) {
    // "a+b%21" becomes "a b!". A "%" without two hex digits after it is copied as it stands, so
    // malformed input is not refused.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
}

// The length append_decoded gives.
std::size_t decoded_size(std::string_view text) {
    // Must recognise exactly the escapes that append_decoded does, because parse_urlencoded writes
    // this number in front of the text before decoding it. A mismatch would shift every later
    // record.
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size(); ++i, ++size) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0)
            i += 2;
    }
    return size;
}

// Calls `piece(name, value)` for every non-empty piece between "&" (raw, not decoded).
template <class Visit>
void for_each_pair(std::string_view text, Visit&& piece) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view whole = text.substr(start, end - start);
        if (!whole.empty()) {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty
            // value.
            const auto equals = whole.find('=');
            piece(whole.substr(0, equals),
                  equals == std::string_view::npos ? std::string_view() : whole.substr(equals + 1));
        }
        start = end + 1;
    }
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    append_decoded(decoded, text);
    return decoded;
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Decoded first and repaired second, since an escape such as %FF can bring in bytes that are
    // not UTF-8.
    for_each_pair(text, [&](std::string_view name, std::string_view value) {
        pairs.emplace_back(repaired(form_decode(name)), repaired(form_decode(value)));
    });
    return pairs;
}

FormData parse_urlencoded(std::string_view body) {
    // One pass for the count and the exact size of the records, so the text is allocated once.
    std::size_t count = 0;
    // For "a=1&b=" this adds 1+1+1+1 and then 1+1+1+0, which makes 7 bytes for two fields.
    std::size_t text_bytes = 0;
    for_each_pair(body, [&](std::string_view name, std::string_view value) {
        ++count;
        const std::size_t name_bytes = decoded_size(name);
        const std::size_t value_bytes = decoded_size(value);
        text_bytes += length_size(name_bytes) + name_bytes + length_size(value_bytes) + value_bytes;
    });
    // Stands before the second pass, so that a form with too many fields is turned down before any
    // of it is stored.
    if (count > kMaxFormFields) {
        throw FormTooLarge("the form has more than " + std::to_string(kMaxFormFields) + " fields");
    }
    FormData form;
    form.text_.reserve(text_bytes);
    // Set directly because the records below are written without add_field, which would count them
    // but also build temporary strings.
    form.count_ = count;
    bool valid = true;
    for_each_pair(body, [&](std::string_view name, std::string_view value) {
        // Name before value, the order in which read_text takes them. Each text is checked by
        // itself, since the length bytes between them need not be UTF-8. After the first invalid
        // one the checks stop, and the whole form is repaired once at the end.
        for (std::string_view raw : {name, value}) {
            append_length(form.text_, decoded_size(raw));
            const std::size_t start = form.text_.size();
            append_decoded(form.text_, raw);
            valid = valid && is_valid_text(std::string_view(form.text_).substr(start));
        }
    });
    if (!valid) form.repair_text();
    return form;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos || media_type(content_type) != "multipart/form-data")
        return std::nullopt;
    for (auto& [name, value] : header_parameters(content_type.substr(semicolon + 1))) {
        // Only parameter names are lower-cased; the boundary keeps its case, as it is compared
        // exactly with the body. An empty value or one over 200 bytes is passed over.
        if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
    }
    return std::nullopt;
}

// A malformed or unclosed body gives nullopt, and parts already read are dropped. If `owner` is
// given it must keep the memory behind `body` alive, because the uploads then refer to it instead
// of copying.
std::optional<FormData> parse_multipart(std::string_view body, std::string_view boundary,
                                        std::shared_ptr<const void> owner) {
    if (boundary.empty()) return std::nullopt;
    const std::string delimiter = "--" + std::string(boundary);
    FormData form;
    std::size_t parts = 0;
    std::size_t text_bytes = 0;

    // The first delimiter may start the body or follow a preamble line.
    const std::string next_delimiter = "\r\n" + delimiter;
    std::size_t position;
    if (body.starts_with(delimiter) && ends_delimiter_line(body, delimiter.size())) {
        position = delimiter.size();
    } else {
        auto found = find_delimiter_line(body, next_delimiter, 0);
        if (found == std::string_view::npos) return std::nullopt;
        position = found + next_delimiter.size();
    }
    // Each round begins with `position` just after a boundary's text. The line break before a
    // delimiter is part of next_delimiter, so it does not end up in the content.
    while (true) {
        if (body.substr(position, 2) == "--") return form;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) ++position;
        if (body.substr(position, 2) != "\r\n") return std::nullopt;
        position += 2;

        auto headers_end = body.find("\r\n\r\n", position);
        std::string_view header_block;
        std::size_t content_start;
        // The blank line follows at once, so headers_end cannot be used: it may lie in the content
        // or in a later part. Having no Content-Disposition, such a part makes the body malformed
        // further down.
        if (body.substr(position, 2) == "\r\n") {  // a part without headers
            header_block = {};
            content_start = position + 2;
        } else {
            if (headers_end == std::string_view::npos) return std::nullopt;
            auto part_end = find_delimiter_line(body, next_delimiter, position);
            // A delimiter before the blank line means that the blank line belongs to a later part;
            // using it would take that part's delimiter for header text.
            if (part_end != std::string_view::npos && part_end < headers_end) return std::nullopt;
            header_block = body.substr(position, headers_end - position);
            content_start = headers_end + 4;
        }
        auto content_end = find_delimiter_line(body, next_delimiter, content_start);
        if (content_end == std::string_view::npos) return std::nullopt;

        std::string name, filename, part_type;
        bool has_filename = false, has_disposition = false;
        std::size_t line_start = 0;
        while (line_start <= header_block.size()) {
            auto line_end = header_block.find("\r\n", line_start);
            if (line_end == std::string_view::npos) line_end = header_block.size();
            std::string_view line = header_block.substr(line_start, line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string header_name = util::to_lower_ascii(trim_ascii(line.substr(0, colon)));
                std::string_view header_value = trim_ascii(line.substr(colon + 1));
                if (header_name == "content-disposition") {
                    auto semicolon = header_value.find(';');
                    if (util::to_lower_ascii(trim_ascii(header_value.substr(0, semicolon))) != "form-data") {
                        return std::nullopt;
                    }
                    has_disposition = true;
                    if (semicolon != std::string_view::npos) {
                        for (auto& [key, value] : header_parameters(header_value.substr(semicolon + 1))) {
                            if (key == "name") name = value;
                            if (key == "filename") {
                                filename = value;
                                has_filename = true;
                            }
                        }
                    }
                } else if (header_name == "content-type") {
                    part_type = std::string(header_value);
                }
            } else if (!line.empty()) {
                return std::nullopt;
            }
            line_start = line_end + 2;
        }
        if (!has_disposition) return std::nullopt;
        // Files and text fields count together here, against the limit that parse_urlencoded
        // applies to fields.
        if (++parts > kMaxFormFields) {
            throw FormTooLarge("the form has more than " + std::to_string(kMaxFormFields) + " parts");
        }
        const std::string_view content = body.substr(content_start, content_end - content_start);
        // The presence of the parameter decides, not its value: filename="" still makes a file
        // entry and no text field.
        if (has_filename) {
            UploadBytes bytes = owner ? UploadBytes(owner, content) : UploadBytes(std::string(content));
            form.add_file({repaired(name), repaired(filename), std::move(part_type), std::move(bytes)});
        } else {
            // Only text parts add to this sum, not files. It is raised before the field is stored,
            // so the part that crosses the limit is not added.
            text_bytes += content.size();
            if (text_bytes > kMaxMultipartTextBytes) {
                throw FormTooLarge("the text parts of the form exceed " +
                                   std::to_string(kMaxMultipartTextBytes) + " bytes");
            }
            form.add_field(name, content);
        }
        position = content_end + next_delimiter.size();
    }
}

// Another media type, a missing boundary or a malformed multipart body gives an empty form, while
// FormTooLarge goes through to the caller.
FormData parse_form_body(std::string_view content_type, std::string_view body,
                         std::shared_ptr<const void> owner) {
    std::string type = media_type(content_type);
    if (type == "application/x-www-form-urlencoded") return parse_urlencoded(body);
    if (type == "multipart/form-data") {
        if (auto boundary = multipart_boundary(content_type)) {
            if (auto form = parse_multipart(body, *boundary, std::move(owner))) return std::move(*form);
        }
    }
    return {};
}

}  // namespace halvorn::web
