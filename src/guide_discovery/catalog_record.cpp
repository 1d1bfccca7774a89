/*
 * Turns guide catalogue elements into CatalogRecord values by two routes: from an element already
 * parsed as JSON, or straight from the cache text through a forward-moving Scanner. On the text
 * route scan_catalog_cache nests Scanner::object and Scanner::array calls, whose callbacks must
 * consume exactly one value per call, and hands one reused record to the visitor. Both routes turn
 * values into text by the same rules, so a record comes out alike whichever way it was read. A
 * false from a Scanner method leaves the position unspecified, so callers pass it straight up and
 * drop the read.
 */
#include "guide_discovery/catalog_record.hpp"

#include <cstdint>

namespace halvorn::guide_discovery {

using util::Json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, which hex4 takes as failure; 'b' and 'B' both
// give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length. U+20AC takes
// the three-byte branch and becomes E2 82 AC. The caller has already ruled out surrogates, and a
// surrogate pair cannot exceed U+10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// A strict reader of JSON text (RFC 8259, as the document parser reads it) that decodes only the
// values asked for and skips the rest while still checking them. Any failure ends the read.
class Scanner {
  public:
    // Keeps bare pointers into the text, so the caller's buffer must outlive the scanner.
    explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {
        // The document parser skips a byte order mark at the very start.
        if (text.starts_with("\xEF\xBB\xBF")) at_ += 3;
    }

    void skip_space() {
        while (at_ < end_ && is_space(*at_)) ++at_;
    }
    bool at_end() const { return at_ == end_; }
    bool peek(char c) const { return at_ < end_ && *at_ == c; }
    // Moves forward on a match and otherwise leaves the position alone, which is why callers can
    // try several characters one after another.
    bool take(char c) {
        if (!peek(c)) return false;
        ++at_;
        return true;
    }

    // A string at the reader, decoded into `out` when given.
    bool string(std::string* out) {
        if (!take('"')) return false;
        if (out) out->clear();
        for (;;) {
            const char* start = at_;
            // The cast matters where char is signed: bytes of 0x80 and above would otherwise look
            // negative and be refused as control characters. UTF-8 validity is not checked here;
            // the caller has to supply valid text.
            while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20)
                ++at_;
            // Text between escapes is copied as one run rather than byte by byte.
            if (out) out->append(start, static_cast<std::size_t>(at_ - start));
            // Text that ends before the closing quote fails, and so does a raw control character
            // such as a line feed, which JSON allows only in escaped form.
            if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
            // The loop above stopped at a quote or a backslash. The quote ends the string; after a
            // backslash, escape() reads what follows it.
            if (*at_++ == '"') return true;
            if (!escape(out)) return false;
        }
    }

    bool at_number() const { return at_ < end_ && (*at_ == '-' || is_digit(*at_)); }

    // A number at the reader; its JSON form (as a document would print it) into `out` and its value
    // into `value` when given.
    bool number(std::string* out, Json* value = nullptr) {
        const char* start = at_;
        take('-');
        // A leading zero is the whole integer part. In "012" the reader stops after the 0, and the
        // caller then fails on the 1 because it expects a comma or a closing bracket.
        if (take('0')) {
        } else if (at_ < end_ && is_digit(*at_)) {
            while (at_ < end_ && is_digit(*at_)) ++at_;
        } else {
            return false;
        }
        // Stays true for a bare integer; a fraction or an exponent clears it, and the number then
        // needs the parser's range check below.
        bool plain = true;
        if (take('.')) {
            plain = false;
            if (!digits()) return false;
        }
        if (peek('e') || peek('E')) {
            ++at_;
            plain = false;
            // Accepts at most one sign: in "1e+-5" digits() meets the minus and fails.
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // Integers of up to 18 digits always fit; anything else goes through the document parser,
        // which also refuses a number too large for a double.
        if (!plain || at_ - start > 18 || out || value) {
            // With exceptions turned off a refused number comes back as a discarded value, which
            // ends the read like any other failure.
            Json parsed = Json::parse(start, at_, nullptr, false);
            if (parsed.is_discarded()) return false;
            // The printed form is used rather than the source text, so 1.50 gives "1.5", just as
            // catalog_field gives for a parsed element.
            if (out) *out = parsed.dump();
            if (value) *value = std::move(parsed);
        }
        return true;
    }

    // Does not look at what follows the word. For "truex" the x is left in place, and the
    // enclosing reader fails on it because it expects a comma or a closing bracket.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // Any value, checked and skipped; nesting is kept on a stack of its own, not on the call stack.
    bool skip_value() {
        // The stack height on entry marks the value being skipped; once the stack is back at that
        // height the value is complete. For {"a":[1,2]} the object is pushed and its key read, the
        // array is pushed, 1 and 2 are skipped, then the two closing brackets pop both entries and
        // the method returns.
        const std::size_t base = open_.size();
        for (;;) {
            skip_space();
            if (at_ == end_) return false;
            const char c = *at_;
            if (c == '{' || c == '[') {
                ++at_;
                skip_space();
                if (take(c == '{' ? '}' : ']')) {
                    // empty: a complete value
                } else {
                    open_.push_back(c);
                    // Reading the key here keeps one rule for the outer loop: on each pass the
                    // reader stands before a value, whether in an object or in an array.
                    if (c == '{' && !key(nullptr)) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (at_number()) {
                if (!number(nullptr)) return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            // After a value: close what ends here, or move on to the next element.
            for (;;) {
                // Checked before a comma or bracket is taken, since the next one belongs to the
                // enclosing object() or array() call, which must find it there.
                if (open_.size() == base) return true;
                skip_space();
                const char container = open_.back();
                // After a comma another member or element is required, so "[1,]" fails: the next
                // pass finds a bracket where a value should start.
                if (take(',')) {
                    if (container == '{' && !key(nullptr)) return false;
                    break;
                }
                // The closing bracket must match the innermost open one, so "[1}" is refused.
                if (!take(container == '{' ? '}' : ']')) return false;
                open_.pop_back();
            }
        }
    }

    // An object key and its colon, the key decoded into `out` when given.
    bool key(std::string* out) {
        skip_space();
        if (!string(out)) return false;
        skip_space();
        return take(':');
    }

    // The value of a text field: decoded strings and numbers, any other value empty.
    bool text_value(std::string& out) {
        skip_space();
        if (peek('"')) return string(&out);
        if (at_number()) return number(&out);
        // A repeated key may have left text here from its earlier value, and the last value has to
        // win.
        out.clear();
        return skip_value();
    }

    // The members of an object at the reader: `member(key)` reads each value. The key is valid only
    // until the member's value is read (nested objects reuse its buffer).
    template <typename Member>
    bool object(Member&& member) {
        skip_space();
        if (!take('{')) return false;
        skip_space();
        if (take('}')) return true;
        for (;;) {
            if (!key(&key_)) return false;
            // The callback must leave the reader just behind the member's value. Reading nothing,
            // or too much, would make the comma check below fail or misread the rest.
            if (!member(std::string_view(key_))) return false;
            skip_space();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    // The elements of an array at the reader: `element()` reads each.
    template <typename Element>
    bool array(Element&& element) {
        skip_space();
        if (!take('[')) return false;
        skip_space();
        if (take(']')) return true;
        for (;;) {
            // The same contract as in object(): one call reads one element and stops before the
            // comma or bracket.
            if (!element()) return false;
            skip_space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

  private:
    // At least one digit is required, which is what refuses "1." and "1e".
    bool digits() {
        if (at_ == end_ || !is_digit(*at_)) return false;
        while (at_ < end_ && is_digit(*at_)) ++at_;
        return true;
    }

    bool hex4(std::uint32_t& value) {
        // The length is checked up front, so the loop can read four characters without testing the
        // end again.
        if (end_ - at_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(*at_++);
            if (digit < 0) return false;
            // Shifts in four bits per digit, first digit highest: "20AC" gives 0x20AC.
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // After a backslash.
    bool escape(std::string* out) {
        if (at_ == end_) return false;
        const char c = *at_++;
        char plain = 0;
        // Eight single-character escapes and "u" are accepted; anything else, such as "\x", fails
        // the read.
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (c != 'u') {
            if (out) out->push_back(plain);
            return true;
        }
        std::uint32_t code_point = 0;
        if (!hex4(code_point)) return false;
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;  // a lone low surrogate
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            // A high surrogate is valid only with a low one right after it.
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits above the 0x10000 base. For D83D followed by DE00 this is
            // 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        // The escape has been fully checked by now, so a skipped string is held to the same rules
        // as a decoded one.
        if (out) append_utf8(*out, code_point);
        return true;
    }

    // Moves forward and does not pass end_; there is no way back, so a value can be read once.
    const char* at_;
    const char* end_;
    // The brackets opened by skip_value and not yet closed, innermost last. Deep nesting grows
    // this vector instead of the call stack.
    std::vector<char> open_;
    std::string key_;
};

// Expects the reader at an opening brace. Unknown members are skipped but still checked, so a
// fault inside one refuses the whole text.
bool read_source(Scanner& scanner, CatalogSource& source) {
    return scanner.object([&](std::string_view key) {
        if (key == "url") return scanner.text_value(source.url);
        if (key == "format") return scanner.text_value(source.format);
        if (key == "host") return scanner.text_value(source.host);
        return scanner.skip_value();
    });
}

bool read_sources(Scanner& scanner, CatalogRecord& record) {
    // A repeated key replaces the earlier value, as in a document.
    record.sources.clear();
    record.has_sources = false;
    scanner.skip_space();
    if (!scanner.peek('[')) return scanner.skip_value();
    record.has_sources = true;
    return scanner.array([&] {
        scanner.skip_space();
        // Elements that are not objects are left out while has_sources stays true, so a list can
        // be present and yet give no sources. catalog_record treats them the same way.
        if (!scanner.peek('{')) return scanner.skip_value();
        CatalogSource source;
        if (!read_source(scanner, source)) return false;
        record.sources.push_back(std::move(source));
        return true;
    });
}

bool read_record(Scanner& scanner, CatalogRecord& record) {
    return scanner.object([&](std::string_view key) {
        // Sorting keys by length first limits the comparisons for a key to four. A new field has
        // to go under the case of its own length, or its value is silently skipped.
        switch (key.size()) {
            case 3:
                if (key == "url") return scanner.text_value(record.url);
                break;
            case 4:
                if (key == "feed") return scanner.text_value(record.feed);
                if (key == "site") return scanner.text_value(record.site);
                if (key == "lang") return scanner.text_value(record.lang);
                if (key == "host") return scanner.text_value(record.host);
                break;
            case 7:
                if (key == "channel") return scanner.text_value(record.channel);
                if (key == "site_id") return scanner.text_value(record.site_id);
                if (key == "sources") return read_sources(scanner, record);
                break;
            case 9:
                if (key == "site_name") return scanner.text_value(record.site_name);
                break;
            default:
                break;
        }
        return scanner.skip_value();
    });
}

// The record is reused for the next element and its strings may have been moved away by the
// visitor. Emptying the fields gives them a definite state, so a key the next element lacks reads
// as empty instead of repeating an older value. A new field must be cleared here too.
void clear(CatalogRecord& record) {
    for (std::string* text : {&record.channel, &record.feed, &record.site, &record.site_id, &record.site_name,
                              &record.lang, &record.url, &record.host})
        text->clear();
    record.has_sources = false;
    record.sources.clear();
}

}  // namespace

// Finding a key in a value that is not an object gives the end iterator, so such an element yields
// empty text rather than an exception.
std::string catalog_field(const Json& element, const char* key) {
    auto found = element.find(key);
    if (found == element.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return {};
}

// The counterpart of read_record for a parsed element. A field added to one has to be added to the
// other, or the two routes stop agreeing.
std::optional<CatalogRecord> catalog_record(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    CatalogRecord record;
    record.channel = catalog_field(element, "channel");
    record.feed = catalog_field(element, "feed");
    record.site = catalog_field(element, "site");
    record.site_id = catalog_field(element, "site_id");
    record.site_name = catalog_field(element, "site_name");
    record.lang = catalog_field(element, "lang");
    record.url = catalog_field(element, "url");
    record.host = catalog_field(element, "host");
    if (auto sources = element.find("sources"); sources != element.end() && sources->is_array()) {
        record.has_sources = true;
        for (const Json& source : *sources) {
            if (!source.is_object()) continue;
            record.sources.push_back({catalog_field(source, "url"), catalog_field(source, "format"),
                                      catalog_field(source, "host")});
        }
    }
    return record;
}

// The visitor is called while the text is still being read, before it is known to be sound. A
// caller therefore collects the records and throws them away if the result is false. The stamp may
// follow the items in the text, so it too counts only after a true return.
bool scan_catalog_cache(std::string_view text, long long& updated_at,
                        const std::function<void(CatalogRecord*)>& visit) {
    Scanner scanner(text);
    updated_at = 0;
    bool seen_items = false;
    CatalogRecord record;
    const bool read = scanner.object([&](std::string_view key) {
        if (key == "items") {
            scanner.skip_space();
            // A second list is refused because the records of the first have already been handed
            // out, while a parsed document would keep just the last list.
            if (seen_items || !scanner.peek('[')) return false;
            seen_items = true;
            return scanner.array([&] {
                scanner.skip_space();
                if (!scanner.peek('{')) {
                    if (!scanner.skip_value()) return false;
                    visit(nullptr);
                    return true;
                }
                clear(record);
                if (!read_record(scanner, record)) return false;
                visit(&record);
                return true;
            });
        }
        if (key == "updated_at") {
            scanner.skip_space();
            if (!scanner.at_number()) {
                // A later non-number replaces an earlier stamp, since the last of repeated keys
                // wins.
                updated_at = 0;
                return scanner.skip_value();
            }
            Json value;
            if (!scanner.number(nullptr, &value)) return false;
            // A stamp with a fraction is cut towards zero: 1700000000.9 becomes 1700000000.
            updated_at = value.is_number_float() ? static_cast<long long>(value.get<double>())
                                                 : value.get<long long>();
            return true;
        }
        return scanner.skip_value();
    });
    // A well-formed object without a list of items is no catalogue cache.
    if (!read || !seen_items) return false;
    // White space may follow the object; any other trailing text makes the result false.
    scanner.skip_space();
    return scanner.at_end();
}

}  // namespace halvorn::guide_discovery
