#include "app/guide/merged_guide_format.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "util/text.hpp"
#include "util/xml_fast.hpp"
#include "util/xml_writer.hpp"

namespace halvorn::app {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nothing but the white space that the tree parser drops as a text of its own.
bool is_blank(std::string_view text) {
    for (const char c : text) {
        if (!is_space(c)) return false;
    }
    return true;
}

// `raw` with its references replaced and every CR LF pair or lone CR made one LF, into `decoded`;
// false for a reference the tree keeps as written (a declared entity).
bool decode_text(std::string_view raw, std::string& decoded) {
    decoded.clear();
    const char* p = raw.data();
    const char* end = p + raw.size();
    while (p < end) {
        if (*p == '&') {
            if (!util::decode_xml_reference(p, end, decoded)) return false;
            continue;
        }
        if (*p == '\r') {
            decoded += '\n';
            p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
            continue;
        }
        decoded += *p++;
    }
    return true;
}

class PlainFormatter {
  public:
    PlainFormatter(std::string_view piece, const ProgrammeFilter& keep,
                   std::optional<std::string_view> channel)
        : p_(piece.data()),
          end_(piece.data() + piece.size()),
          keep_(keep),
          channel_(channel),
          attributes_(kMaxXmlDepth + 1) {
        // The output is about as long as the programmes it keeps: grown once rather than doubled.
        out_.reserve(piece.size());
    }

    // False when the piece holds a shape left to the tree.
    bool run() {
        while (p_ < end_) {
            const char* open = find('<');
            if (open == nullptr) return true;  // text directly in the root is not written
            p_ = open;
            const std::string_view rest = this->rest();
            if (rest.starts_with("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (rest.starts_with("<?")) {
                if (!skip_past("?>")) return false;
            } else if (rest.starts_with("<![CDATA[")) {
                if (!skip_past("]]>")) return false;
            } else if (rest.starts_with("</") || rest.starts_with("<!")) {
                return false;
            } else if (!element(1, std::nullopt)) {
                return false;
            }
        }
        return true;
    }

    std::string take() { return out_.take(); }

  private:
    struct Attribute {
        std::string_view name;
        std::string_view raw;  // between the quotes
    };

    std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }
    const char* find(char c) const {
        return static_cast<const char*>(std::memchr(p_, c, static_cast<std::size_t>(end_ - p_)));
    }
    bool skip_past(std::string_view marker) {
        const std::size_t at = rest().find(marker);
        if (at == std::string_view::npos) return false;
        p_ += at + marker.size();
        return true;
    }

    // The start tag at `p_`: its name, attributes and whether it is an empty-element tag.
    bool start_tag(std::string_view& name, std::vector<Attribute>& attributes, bool& empty) {
        const char* q = p_ + 1;
        const char* name_start = q;
        while (q < end_ && !is_space(*q) && *q != '/' && *q != '>') ++q;
        if (q == end_ || q == name_start) return false;
        name = std::string_view(name_start, static_cast<std::size_t>(q - name_start));
        attributes.clear();
        empty = false;
        for (;;) {
            while (q < end_ && is_space(*q)) ++q;
            if (q == end_) return false;
            if (*q == '>') {
                p_ = q + 1;
                return true;
            }
            if (*q == '/') {
                if (q + 1 == end_ || q[1] != '>') return false;
                empty = true;
                p_ = q + 2;
                return true;
            }
            const char* attribute_start = q;
            while (q < end_ && !is_space(*q) && *q != '=' && *q != '>' && *q != '/') ++q;
            const std::string_view attribute(attribute_start, static_cast<std::size_t>(q - attribute_start));
            while (q < end_ && is_space(*q)) ++q;
            if (attribute.empty() || q == end_ || *q != '=') return false;
            ++q;
            while (q < end_ && is_space(*q)) ++q;
            if (q == end_ || (*q != '"' && *q != '\'')) return false;
            const char quote = *q++;
            const char* close =
                static_cast<const char*>(std::memchr(q, quote, static_cast<std::size_t>(end_ - q)));
            if (close == nullptr) return false;
            attributes.push_back({attribute, std::string_view(q, static_cast<std::size_t>(close - q))});
            q = close + 1;
        }
    }

    // The value of an attribute as the tree reads it; false for white space other than spaces, which
    // the tree would fold.
    bool attribute_value(std::string_view raw, std::string& decoded, std::string_view& value) {
        bool reference = false;
        for (const char c : raw) {
            if (c == '\t' || c == '\n' || c == '\r' || c == '<') return false;
            if (c == '&') reference = true;
        }
        if (!reference) {
            value = raw;
            return true;
        }
        if (!decode_text(raw, decoded)) return false;
        value = decoded;
        return true;
    }

    // The text of an innermost element as the tree reads it: references replaced, line ends as LF.
    // `reference`: it held one, so the repair may change it.
    bool character_data(std::string_view raw, std::string& decoded, std::string_view& value,
                        bool& reference) {
        reference = raw.find('&') != std::string_view::npos;
        if (!reference && raw.find('\r') == std::string_view::npos) {
            value = raw;
            return true;
        }
        if (!decode_text(raw, decoded)) return false;
        value = decoded;
        return true;
    }

    bool end_tag(std::string_view name) {
        const std::string_view rest = this->rest();
        if (rest.size() < name.size() + 3 || rest.substr(2, name.size()) != name) return false;
        const char* q = p_ + 2 + name.size();
        while (q < end_ && is_space(*q)) ++q;
        if (q == end_ || *q != '>') return false;
        p_ = q + 1;
        return true;
    }

    // The element at `p_` at `level` and everything in it. At level 1 it is written when it is a
    // programme that passes the filter; below, when its parent is (`written`).
    bool element(int level, std::optional<bool> written) {
        if (static_cast<std::size_t>(level) + 1 > kMaxXmlDepth) return false;
        std::vector<Attribute>& attributes = attributes_[static_cast<std::size_t>(level)];
        std::string_view name;
        bool empty = false;
        if (!start_tag(name, attributes, empty)) return false;
        std::string decoded;
        std::string_view value;
        if (!written) {
            bool keep = false;
            if (name == "programme") {
                std::string_view channel;
                for (const Attribute& attribute : attributes) {
                    if (attribute.name != "channel") continue;
                    if (!attribute_value(attribute.raw, decoded, value)) return false;
                    channel = util::trim_view(value);
                }
                keep = keep_(channel);
            }
            written = keep;
        }
        const bool write = *written;
        if (write) {
            if (level == 1) out_.indent(1);
            out_.raw("<");
            out_.raw(name);
            for (const Attribute& attribute : attributes) {
                out_.raw(" ");
                out_.raw(attribute.name);
                out_.raw("=\"");
                if (level == 1 && channel_ && attribute.name == "channel") {
                    out_.attribute_value(*channel_);
                } else {
                    if (!attribute_value(attribute.raw, decoded, value)) return false;
                    // The piece passed the strict reader, and so did every reference decoded.
                    out_.checked_attribute_value(value);
                }
                out_.raw("\"");
            }
        }
        if (empty) {
            if (write) out_.raw(" />");
            return true;
        }
        const char* text_start = p_;
        const char* open = find('<');
        if (open == nullptr) return false;
        const std::string_view text(text_start, static_cast<std::size_t>(open - text_start));
        p_ = open;
        if (rest().starts_with("</")) {
            if (!end_tag(name)) return false;
            if (!write) return true;
            if (is_blank(text)) {
                out_.raw(" />");
                return true;
            }
            bool reference = false;
            if (!character_data(text, decoded, value, reference)) return false;
            std::string repaired;
            // Decoded references are what may leave an "&" behind.
            if (reference && value.find('&') != std::string_view::npos) {
                repaired = repair_escaped_text(value);
                value = repaired;
            }
            out_.raw(">");
            // Only the repair can make text that the strict reader has not passed.
            if (repaired.empty()) {
                out_.checked_text(value);
            } else {
                out_.text(value);
            }
            out_.raw("</");
            out_.raw(name);
            out_.raw(">");
            return true;
        }
        // Children: only blank text may stand between them.
        if (!is_blank(text)) return false;
        if (write) out_.raw(">");
        for (;;) {
            if (end_ - p_ < 2 || p_[1] == '!' || p_[1] == '?') return false;
            if (write) out_.indent(level + 1);
            if (!element(level + 1, write)) return false;
            const char* between_start = p_;
            open = find('<');
            if (open == nullptr) return false;
            if (!is_blank(std::string_view(between_start, static_cast<std::size_t>(open - between_start))))
                return false;
            p_ = open;
            if (end_ - p_ < 2) return false;
            if (p_[1] == '/') {
                if (!end_tag(name)) return false;
                if (write) {
                    out_.indent(level);
                    out_.raw("</");
                    out_.raw(name);
                    out_.raw(">");
                }
                return true;
            }
        }
    }

    const char* p_;
    const char* end_;
    const ProgrammeFilter& keep_;
    std::optional<std::string_view> channel_;
    // Of the open element at each level; never resized, so that no level's list moves.
    std::vector<std::vector<Attribute>> attributes_;
    util::XmlFileWriter out_;
};

}  // namespace

std::optional<std::string> format_plain_programmes(std::string_view piece, const ProgrammeFilter& keep,
                                                   std::optional<std::string_view> channel) {
    PlainFormatter formatter(piece, keep, channel);
    if (!formatter.run()) return std::nullopt;
    return formatter.take();
}

}  // namespace halvorn::app
