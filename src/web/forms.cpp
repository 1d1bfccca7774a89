#include "web/forms.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace halvorn::web {

void FormData::add_field(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void FormData::add_file(UploadedFile file) { files_.push_back(std::move(file)); }

std::optional<std::string> FormData::get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::string FormData::value(std::string_view name, std::string_view fallback) const {
    auto found = get(name);
    return found ? *found : std::string(fallback);
}

std::vector<std::string> FormData::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields_) {
        if (key == name) values.push_back(value);
    }
    return values;
}

const UploadedFile* FormData::file(std::string_view name) const {
    for (const auto& file : files_) {
        if (file.field_name == name) return &file;
    }
    return nullptr;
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
    if (body.substr(after, 2) == "--") return true;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    return body.substr(after, 2) == "\r\n";
}

// The next delimiter line (CRLF "--" boundary ...) at or after `from`.
std::size_t find_delimiter_line(std::string_view body, std::string_view next_delimiter, std::size_t from) {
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

}  // namespace

std::string form_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(form_decode(piece), "");
            } else {
                pairs.emplace_back(form_decode(piece.substr(0, equals)),
                                   form_decode(piece.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

FormData parse_urlencoded(std::string_view body) {
    FormData form;
    for (auto& [name, value] : parse_query_pairs(body)) form.add_field(std::move(name), std::move(value));
    return form;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos || media_type(content_type) != "multipart/form-data")
        return std::nullopt;
    for (auto& [name, value] : header_parameters(content_type.substr(semicolon + 1))) {
        if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
    }
    return std::nullopt;
}

std::optional<FormData> parse_multipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) return std::nullopt;
    const std::string delimiter = "--" + std::string(boundary);
    FormData form;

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
    while (true) {
        if (body.substr(position, 2) == "--") return form;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) ++position;
        if (body.substr(position, 2) != "\r\n") return std::nullopt;
        position += 2;

        auto headers_end = body.find("\r\n\r\n", position);
        std::string_view header_block;
        std::size_t content_start;
        if (body.substr(position, 2) == "\r\n") {  // a part without headers
            header_block = {};
            content_start = position + 2;
        } else {
            if (headers_end == std::string_view::npos) return std::nullopt;
            auto part_end = find_delimiter_line(body, next_delimiter, position);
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
        std::string content(body.substr(content_start, content_end - content_start));
        if (has_filename) {
            form.add_file({std::move(name), std::move(filename), std::move(part_type), std::move(content)});
        } else {
            form.add_field(std::move(name), std::move(content));
        }
        position = content_end + next_delimiter.size();
    }
}

FormData parse_form_body(std::string_view content_type, std::string_view body) {
    std::string type = media_type(content_type);
    if (type == "application/x-www-form-urlencoded") return parse_urlencoded(body);
    if (type == "multipart/form-data") {
        if (auto boundary = multipart_boundary(content_type)) {
            if (auto form = parse_multipart(body, *boundary)) return std::move(*form);
        }
    }
    return {};
}

}  // namespace halvorn::web
