/*
 * Reads XMLTV sources into checked pugixml trees or channel lists, and undoes HTML escaping left
 * in their text. A channel list is first streamed one top-level element at a time, with a
 * whole-file tree as the fallback when the stream refuses the file. Whole documents go through
 * CheckedXmlFile, which pairs the tree with a strict well-formedness check that may still be
 * running on another thread, so checked() has to succeed before the tree is relied on. Text repair
 * is separate: normalize_xml_text_nodes walks a finished tree and passes its text to
 * repair_escaped_text, which decodes references in up to three rounds. The last functions choose
 * which listings file the matcher reads.
 */
#include "app/guide/xmltv_sources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "app/core/app_module.hpp"
#include "app/guide/guide_operations.hpp"
#include "app/model/uploads.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;

// One row of the entity table. A name is stored without its ampersand but with its semicolon where
// it has one, so a legacy name that also works without a semicolon is a row of its own.
struct HtmlEntity {
    std::string_view name;
    std::string_view value;
};

// Has to stay sorted by name in byte order, because find_entity searches it by bisection.
constexpr HtmlEntity kHtmlEntities[] = {
#include "app/guide/html_entities_table.inc"
};

constexpr bool entity_name_less(const HtmlEntity& a, const HtmlEntity& b) { return a.name < b.name; }
// Both checks run at compile time: a table that lost or gained a row, or has one out of order,
// stops the build instead of making some lookups miss.
static_assert(std::size(kHtmlEntities) == 2231);
static_assert(std::is_sorted(std::begin(kHtmlEntities), std::end(kHtmlEntities), entity_name_less));

// A name is scanned for at most 32 characters: the longest in the table, with its semicolon.
constexpr std::size_t kMaxReferenceNameLength = 32;
// Each pass removes one level of escaping, so text escaped three times is still recovered:
// "&amp;amp;lt;" becomes "&amp;lt;", then "&lt;", then "<". A fourth level would stay as a
// reference.
constexpr int kMaxRepairPasses = 3;
constexpr char32_t kReplacementCharacter = 0xFFFD;
// One past the last code point, 0x10FFFF. It serves as the ceiling for numeric references, and
// append_numeric_reference turns it into the replacement character.
constexpr char32_t kBeyondUnicode = 0x110000;

// Exact, case-sensitive lookup. The semicolon counts as part of the name, so "amp;" and "amp" are
// different keys.
std::optional<std::string_view> find_entity(std::string_view name) {
    const auto* found =
        std::lower_bound(std::begin(kHtmlEntities), std::end(kHtmlEntities), name,
                         [](const HtmlEntity& entity, std::string_view key) { return entity.name < key; });
    if (found == std::end(kHtmlEntities) || found->name != name) return std::nullopt;
    return found->value;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that already passed one of the two digit tests; anything else gives a
// meaningless number.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Characters that end a reference name.
bool ends_reference_name(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Code points 0x80-0x9F (and a few others) name the Windows-1252 character a legacy page meant.
std::optional<char32_t> legacy_numeric_replacement(char32_t code_point) {
    // Indexed by the code point minus 0x80: "&#150;" is 0x96, entry 22, and gives 0x2013. Entries
    // that hold their own code point, such as 0x81, have no replacement and are written unchanged.
    static constexpr char32_t kWindows1252[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
    };
    if (code_point == 0x00) return kReplacementCharacter;
    if (code_point == 0x0D) return char32_t{0x0D};
    if (code_point >= 0x80 && code_point <= 0x9F) return kWindows1252[code_point - 0x80];
    return std::nullopt;
}

// Control characters and noncharacters that a numeric reference may not produce: they decode to
// nothing.
bool is_dropped_code_point(char32_t code_point) {
    // The last test ignores the plane and matches the final two code points of each one: 0xFFFE
    // and 0xFFFF, 0x1FFFE and 0x1FFFF, and so on.
    return (code_point >= 0x01 && code_point <= 0x08) || code_point == 0x0B ||
           (code_point >= 0x0E && code_point <= 0x1F) || (code_point >= 0x7F && code_point <= 0x9F) ||
           (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
}

// The order of the tests matters. The legacy table is asked first, since the dropped range also
// covers 0x80 to 0x9F and would otherwise swallow those characters. Surrogates and values past
// Unicode cannot be encoded, so they become the replacement character.
void append_numeric_reference(char32_t code_point, std::string& out) {
    if (auto legacy = legacy_numeric_replacement(code_point)) {
        out += util::encode_utf8(*legacy);
    } else if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        out += util::encode_utf8(kReplacementCharacter);
    } else if (!is_dropped_code_point(code_point)) {
        out += util::encode_utf8(code_point);
    }
}

// Decodes the reference that starts at the `&` at `amp`, appending the result to `out`; returns the
// position after what was consumed. Text that is no reference is appended as written.
std::size_t decode_reference_at(std::string_view text, std::size_t amp, std::string& out) {
    // Both branches return a position beyond `amp`, which is what lets the loop in
    // decode_html_references end. For "&#x41;" the digits start three bytes after the ampersand,
    // add up to 4 * 16 + 1 = 65, and "A" is appended.
    std::size_t position = amp + 1;
    if (position < text.size() && text[position] == '#') {
        const bool hex =
            position + 1 < text.size() && (text[position + 1] == 'x' || text[position + 1] == 'X');
        std::size_t digits = position + (hex ? 2 : 1);
        std::size_t end = digits;
        char32_t code_point = 0;
        while (end < text.size() && (hex ? is_ascii_hex_digit(text[end]) : is_ascii_digit(text[end]))) {
            // Saturates: any value past the last code point decodes the same.
            if (code_point < kBeyondUnicode) {
                // The guard before this step keeps the value within 32 bits: the largest it can
                // reach is 0x10FFFF * 16 + 15. Further digits are still consumed, so that none of
                // them end up in the text.
                code_point = code_point * (hex ? 16 : 10) + static_cast<char32_t>(hex_value(text[end]));
            }
            ++end;
        }
        // "&#" or "&#x" without digits is no reference. Only the ampersand is consumed, and the
        // caller copies the rest as ordinary text.
        if (end == digits) {
            out += '&';
            return amp + 1;
        }
        // The semicolon is optional here: "&#65 b" gives "A b".
        if (end < text.size() && text[end] == ';') ++end;
        append_numeric_reference(std::min(code_point, kBeyondUnicode), out);
        return end;
    }

    // A name: up to 32 characters, then an optional semicolon. Code-point starts are kept so that
    // shorter candidates are whole characters.
    std::vector<std::size_t> starts;
    std::size_t end = position;
    while (end < text.size() && !ends_reference_name(text[end])) {
        if (!is_utf8_continuation(text[end])) {
            // Counts characters, not bytes, so a name of multi-byte characters may span more than
            // 32 bytes.
            if (starts.size() == kMaxReferenceNameLength) break;
            starts.push_back(end);
        }
        ++end;
    }
    // An ampersand followed by a space, another ampersand or the end of the text stands for
    // itself.
    if (starts.empty()) {
        out += '&';
        return amp + 1;
    }
    // Recording the semicolon as one more start makes the search below begin with the whole name
    // without it. When there is no semicolon, the search begins one character shorter, as the full
    // name has just been tried.
    if (end < text.size() && text[end] == ';') {
        starts.push_back(end);
        ++end;
    }
    const std::string_view name = text.substr(position, end - position);
    if (auto value = find_entity(name)) {
        out += *value;
        return end;
    }
    // The longest legacy name (these have no semicolon) that the text starts with, at least two
    // characters long; the rest follows as written.
    for (std::size_t length = starts.size() - 1; length >= 2; --length) {
        // `starts[length]` is where the character after the prefix begins, so the prefix holds
        // exactly `length` characters. "&notit;" fails as a whole, then as "notit" and "noti", and
        // matches "not"; the remaining "it;" is appended unchanged.
        const std::size_t prefix_bytes = starts[length] - position;
        if (auto value = find_entity(name.substr(0, prefix_bytes))) {
            out += *value;
            out += name.substr(prefix_bytes);
            return end;
        }
    }
    // Skipping the whole name is sound because it cannot contain another ampersand: the scan stops
    // at one.
    out += '&';
    out += name;
    return end;
}

// With parse_fragment pugixml accepts an empty document and keeps text outside the root element,
// so a successful parse does not prove there is a single root. Whole documents are therefore also
// put through has_one_root.
constexpr unsigned kXmlParseOptions = pugi::parse_default | pugi::parse_fragment;

bool is_character_data(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Files of this size and more are checked while the tree is built.
constexpr std::size_t kParallelCheckBytes = std::size_t{4} << 20;

using Descriptor = util::FileDescriptor;

// Memory the tree parser takes over (it frees it with its own function).
struct ParserMemoryFree {
    void operator()(void* memory) const { pugi::get_memory_deallocation_function()(memory); }
};
using ParserMemory = std::unique_ptr<char, ParserMemoryFree>;

// Takes the error number as an argument, so the caller reads errno before building the message can
// change it.
[[noreturn]] void throw_cannot_read(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), "Cannot read " + util::path_to_utf8(path));
}

// The whole open file in memory the tree parser can take over; sets `size`.
ParserMemory read_whole_file(int descriptor, const fs::path& path, std::size_t& size) {
    const std::optional<util::FileStatus> status = util::file_status(descriptor);
    if (!status) throw_cannot_read(errno, path);
    // The spare byte lets a file of unchanged size finish without a second block: 100 bytes are
    // read into 101, and the next read finds room for one more but returns zero, which marks the
    // end.
    std::size_t capacity = static_cast<std::size_t>(status->size) + 1;
    ParserMemory memory(static_cast<char*>(pugi::get_memory_allocation_function()(capacity)));
    if (!memory) throw std::bad_alloc();
    size = 0;
    for (;;) {
        // Has to come before the read: asking for zero bytes would return zero and look like the
        // end of the file.
        if (size == capacity) {
            // The file grew since it was measured: read the rest into a larger block.
            ParserMemory larger(static_cast<char*>(pugi::get_memory_allocation_function()(capacity * 2)));
            if (!larger) throw std::bad_alloc();
            std::memcpy(larger.get(), memory.get(), size);
            memory = std::move(larger);
            capacity *= 2;
        }
        const long long length = util::read_some(descriptor, memory.get() + size, capacity - size);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) throw_cannot_read(errno, path);
        if (length == 0) return memory;
        size += static_cast<std::size_t>(length);
    }
}

// One document element and no text beside it (white space aside).
bool has_one_root(const pugi::xml_document& document) {
    std::size_t roots = 0;
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() == pugi::node_element) ++roots;
        // Text beside the root refuses the document at once, however many elements it has.
        if (is_character_data(node) && !util::trim(node.value()).empty()) return false;
    }
    return roots == 1;
}

// The text of an element as an XML tree sees it: the character data before its first child element.
std::string element_text(const pugi::xml_node& element) {
    std::string text;
    // Stops at the first child element, so text after a nested element is not part of the result.
    for (pugi::xml_node node = element.first_child(); node && node.type() != pugi::node_element;
         node = node.next_sibling()) {
        if (is_character_data(node)) text += node.value();
    }
    return text;
}

// When an id occurs twice, both entries stay in the list in document order, but the index points
// to the later one. The index is taken from the size before the entry is appended, so these two
// steps must keep their order.
void add_guide_channel(const pugi::xml_node& element, GuideChannels& channels) {
    GuideChannelEntry entry;
    // pugixml gives an empty string for a missing attribute or child, so a channel without an id
    // or icon is still added, with empty fields.
    entry.id = element.attribute("id").value();
    for (const pugi::xml_node& display_name : element.children("display-name")) {
        std::string name = util::trim(element_text(display_name));
        if (!name.empty()) entry.names.push_back(std::move(name));
    }
    entry.icon = element.child("icon").attribute("src").value();
    channels.index_by_id.insert_or_assign(entry.id, channels.entries.size());
    channels.entries.push_back(std::move(entry));
}

GuideChannels read_guide_channels(const pugi::xml_document& document) {
    GuideChannels channels;
    for (const pugi::xml_node& element : document.document_element().children("channel"))
        add_guide_channel(element, channels);
    return channels;
}

pugi::xml_encoding tree_encoding(util::XmlEncoding encoding) {
    switch (encoding) {
        case util::XmlEncoding::kUtf16Le:
            return pugi::encoding_utf16_le;
        case util::XmlEncoding::kUtf16Be:
            return pugi::encoding_utf16_be;
        case util::XmlEncoding::kUtf32Le:
            return pugi::encoding_utf32_le;
        case util::XmlEncoding::kUtf32Be:
            return pugi::encoding_utf32_be;
        case util::XmlEncoding::kLatin1:
            return pugi::encoding_latin1;
        case util::XmlEncoding::kUtf8:
            break;
    }
    return pugi::encoding_utf8;
}

// The channels of a well-formed file, one element at a time; nullopt when the stream refuses it.
std::optional<GuideChannels> stream_guide_channels(int descriptor) {
    GuideChannels channels;
    util::XmlEncoding encoding = util::XmlEncoding::kUtf8;
    util::XmlTopLevelCallbacks callbacks;
    // Relies on the root being reported before its children: each element is handed over as raw
    // bytes and has to be parsed in the encoding found here.
    callbacks.on_root = [&encoding](std::string_view, util::XmlEncoding found) { encoding = found; };
    callbacks.on_element = [&](const util::XmlTopElement& element) {
        if (element.name != "channel") return;
        pugi::xml_document piece;
        parse_xml_piece(piece, element.bytes, kXmlParseOptions, encoding);
        add_guide_channel(piece.first_child(), channels);
    };
    // A returned value means that the file was refused. Channels gathered up to that point are
    // then dropped, so the caller never gets a partial list.
    if (util::read_xml_top_level(descriptor, {}, callbacks)) return std::nullopt;
    return channels;
}

// Neighbouring text and CDATA nodes are repaired as one string, since a reference can be split
// between them: a text node ending in "&" followed by a CDATA section "eacute;" only decodes once
// joined. Only the element's direct children are handled; nested elements are left to the caller's
// walk.
void repair_character_data_runs(pugi::xml_node element) {
    pugi::xml_node node = element.first_child();
    while (node) {
        if (!is_character_data(node)) {
            node = node.next_sibling();
            continue;
        }
        pugi::xml_node run_end = node.next_sibling();
        while (run_end && is_character_data(run_end)) run_end = run_end.next_sibling();
        if (node.next_sibling() == run_end) {
            const std::string_view value = node.value();
            if (value.find('&') != std::string_view::npos) {
                const std::string repaired = repair_escaped_text(value);
                if (repaired != value) node.set_value(repaired.c_str());
            }
        } else {
            std::string joined;
            for (pugi::xml_node part = node; part != run_end; part = part.next_sibling())
                joined += part.value();
            const std::string repaired = repair_escaped_text(joined);
            if (repaired != joined) {
                // The first node takes the whole repaired text and the others of the run are
                // removed, otherwise their text would appear twice. A run that the repair does not
                // change keeps its separate nodes.
                node.set_value(repaired.c_str());
                while (node.next_sibling() != run_end) element.remove_child(node.next_sibling());
            }
        }
        node = run_end;
    }
}

}  // namespace

// Returns null when the file does not exist and throws when it cannot be read. For a large file it
// may return while the check is still running, so a problem may first surface in checked().
std::unique_ptr<CheckedXmlFile> CheckedXmlFile::open(const std::filesystem::path& path,
                                                     unsigned parse_options) {
    auto descriptor = std::make_shared<Descriptor>(util::open_for_reading(path));
    if (descriptor->get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return nullptr;
        throw_cannot_read(errno, path);
    }
    std::size_t size = 0;
    ParserMemory contents = read_whole_file(descriptor->get(), path, size);
    std::unique_ptr<CheckedXmlFile> file(new CheckedXmlFile());
    // This has to precede the parse, because the in-place parser overwrites the buffer it works
    // on.
    if (size < kParallelCheckBytes) {
        // Checked before the tree is built, from the same bytes.
        if (auto problem = xml_problem({contents.get(), size})) throw XmlParseError(*problem);
        file->checked_ = true;
    } else {
        // The check reads the same open file again, so a file replaced meanwhile cannot mix two
        // versions; the tree parser works in place on the bytes read.
        file->check_ = std::async(std::launch::async,
                                  [descriptor] { return xml_descriptor_problem(descriptor->get()); });
    }
    file->document_ = std::make_unique<pugi::xml_document>();
    // The document takes over the buffer and frees it, which is why the memory came from pugixml's
    // own allocator. `size` counts only the bytes read, not the spare capacity.
    const pugi::xml_parse_result result =
        file->document_->load_buffer_inplace_own(contents.release(), size, parse_options);
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!result || !has_one_root(*file->document_)) {
        file->checked();  // the check's description, when it has one
        // Only where the two parsers disagree.
        throw XmlParseError(result ? "No single document element found" : result.description());
    }
    return file;
}

CheckedXmlFile::~CheckedXmlFile() {
    // Waits for a check whose result was never asked for; what it found is then discarded. There
    // is nothing to wait for after checked() has fetched the result, or for a small file that was
    // checked in open().
    if (check_.valid()) check_.wait();
}

// Blocks until the background check is done. A future gives its result only once, so the outcome
// is kept in `checked_` and `refused_`, and later calls return the tree or throw the same error
// without waiting.
pugi::xml_document& CheckedXmlFile::checked() {
    if (!checked_) {
        const std::optional<std::string> problem = check_.get();
        checked_ = true;
        if (problem) refused_ = *problem;
    }
    if (refused_) throw XmlParseError(*refused_);
    return *document_;
}

std::unique_ptr<pugi::xml_document> load_xml_root(const std::filesystem::path& path) {
    return load_checked_xml_file(path, kXmlParseOptions);
}

std::unique_ptr<pugi::xml_document> load_checked_xml_file(const std::filesystem::path& path,
                                                          unsigned parse_options) {
    // The check is awaited before the tree is taken out, so callers get a fully checked document
    // that outlives `file`, or null when there is no such file.
    const std::unique_ptr<CheckedXmlFile> file = CheckedXmlFile::open(path, parse_options);
    if (!file) return nullptr;
    file->checked();
    return file->take();
}

// The pointer refers into `entries`, so it must not be kept longer than they are. For an id that
// occurs more than once this is the last entry.
const GuideChannelEntry* GuideChannels::find(std::string_view id) const {
    auto found = index_by_id.find(id);
    return found == index_by_id.end() ? nullptr : &entries[found->second];
}

// The bytes are copied, so the caller's buffer may be reused afterwards. With `start_tag` the
// piece may be an opening tag without its end: the parser reports an error for it but still builds
// the node, so having a first child is the test instead of the parse result.
void parse_xml_piece(pugi::xml_document& document, std::string_view bytes, unsigned parse_options,
                     util::XmlEncoding encoding, bool start_tag) {
    const pugi::xml_parse_result result = document.load_buffer(
        bytes.data(), bytes.size(), parse_options | pugi::parse_fragment, tree_encoding(encoding));
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (start_tag ? !document.first_child() : !result) throw XmlParseError(std::string(result.description()));
}

// A missing file gives an empty list, also when it disappears between the steps; other read
// failures throw. When the stream refuses the file, the tree parser gets a second try and its
// channels are used if it finds one root. Only when both fail is the strict check run, to word the
// error.
GuideChannels parse_xmltv_channels(const std::filesystem::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        if (error) throw std::system_error(error, "Cannot read " + util::path_to_utf8(path));
        return {};
    }
    {
        const Descriptor file(util::open_for_reading(path));
        if (file.get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            throw_cannot_read(errno, path);
        }
        if (std::optional<GuideChannels> channels = stream_guide_channels(file.get()))
            return std::move(*channels);
    }
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_file(path.c_str(), kXmlParseOptions);
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (result && has_one_root(document)) return read_guide_channels(document);
    if (result.status == pugi::status_file_not_found && !fs::exists(path, error)) return {};
    if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error) {
        throw std::system_error(EIO, std::generic_category(), "Cannot read " + util::path_to_utf8(path));
    }
    // The strict check describes the problem with its position.
    throw XmlParseError(xml_file_problem(path).value_or(
        result ? std::string("No single document element found") : std::string(result.description())));
}

// Parses first and runs the strict check only after a failure, to get a better message. Text that
// the tree parser accepts with one root is not checked further.
GuideChannels parse_xmltv_channels_text(std::string_view xml) {
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(xml.data(), xml.size(), kXmlParseOptions);
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (result && has_one_root(document)) return read_guide_channels(document);
    throw XmlParseError(xml_problem(xml).value_or(result ? std::string("No single document element found")
                                                         : std::string(result.description())));
}

// Makes a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
// "<". Repeating is up to repair_escaped_text.
std::string decode_html_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t amp = text.find('&', position);
        if (amp == std::string_view::npos) {
            out += text.substr(position);
            break;
        }
        out += text.substr(position, amp - position);
        position = decode_reference_at(text, amp, out);
    }
    return out;
}

std::string repair_escaped_text(std::string_view text) {
    std::string current(text);
    // Ends early once no ampersand is left or a pass changes nothing, as with "Q&A", where the
    // ampersand starts no known reference.
    for (int pass = 0; pass < kMaxRepairPasses && current.find('&') != std::string::npos; ++pass) {
        std::string decoded = decode_html_references(current);
        if (decoded == current) break;
        current = std::move(decoded);
    }
    return current;
}

void normalize_xml_text_nodes(pugi::xml_node root) {
    // An explicit stack: a deeply nested upload must not exhaust the call stack.
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        pugi::xml_node element = pending.back();
        pending.pop_back();
        // Runs before the children are listed, because it may remove text nodes. It adds no
        // elements: decoded angle brackets stay plain text. Attributes are not touched.
        repair_character_data_runs(element);
        for (pugi::xml_node child : element.children()) {
            if (child.type() == pugi::node_element) pending.push_back(child);
        }
    }
}

// Loads the settings anew on each call. A missing mode or one that is not a string gives an empty
// string, which matching_xmltv_path treats like any mode other than "managed".
std::string current_epg_mode(const AppModule& core) {
    const util::Json settings = core.operation(kLoadAutomationConfig)();
    const auto mode = settings.find("epg_mode");
    if (mode == settings.end() || !mode->is_string()) return "";
    return mode->get<std::string>();
}

std::filesystem::path matching_xmltv_path(const AppModule& core, std::string_view epg_mode) {
    fs::path listings = core.data_path(kRealGuideXml);
    std::error_code error;
    // An error while looking for the listings counts as their absence. The fallback path is
    // returned without a test, so callers must expect that the file may not exist.
    if (epg_mode == "managed" && fs::exists(listings, error)) return listings;
    return core.data_path(kCurrentXmltv);
}

std::filesystem::path matching_xmltv_path(const AppModule& core) {
    return matching_xmltv_path(core, current_epg_mode(core));
}

}  // namespace halvorn::app
