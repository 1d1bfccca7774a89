#pragma once
// Reading XMLTV guide files: the channel entries the matcher uses, the repair of text that was
// escaped twice, and the choice of the file the matcher reads.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/guide/guide_channel.hpp"
#include "util/errors.hpp"
#include "util/xml_stream.hpp"

namespace halvorn::app {

class AppModule;

// XML that is not well-formed; the text names the problem with its line and column, as the
// upload check does ("Start-end tags mismatch: line 4, column 7").
class XmlParseError : public UserError {
  public:
    using UserError::UserError;
};

// The parsed XML file at `path` (its document_element() is the root), or null when the file does
// not exist. Checked exactly as uploads are (well-formed, at most kMaxXmlDepth levels; no DTD or
// external entity is ever loaded), and declared entities are never expanded in the tree. Throws
// XmlParseError when the check refuses the file, std::system_error when it is unreadable.
std::unique_ptr<pugi::xml_document> load_xml_root(const std::filesystem::path& path);
// The same with the tree built by pugixml's `parse_options`.
std::unique_ptr<pugi::xml_document> load_checked_xml_file(const std::filesystem::path& path,
                                                          unsigned parse_options);

// An XML file parsed into a tree by pugixml's `parse_options` while the strict check (the upload
// check's rules) reads the same open file on a thread of its own, so that a large guide costs the
// time of the slower of the two rather than of both. Small files are checked first.
class CheckedXmlFile {
  public:
    // Null when the file does not exist. Throws XmlParseError when the tree parser fails (with the
    // check's description), std::system_error when the file cannot be read.
    static std::unique_ptr<CheckedXmlFile> open(const std::filesystem::path& path, unsigned parse_options);
    CheckedXmlFile(const CheckedXmlFile&) = delete;
    CheckedXmlFile& operator=(const CheckedXmlFile&) = delete;
    ~CheckedXmlFile();

    // The tree, complete, whether or not the check has ended: nothing made from it may be installed
    // before checked() has returned.
    pugi::xml_document& tree() { return *document_; }
    // Waits for the check; throws XmlParseError when it refused the file.
    pugi::xml_document& checked();
    std::unique_ptr<pugi::xml_document> take() { return std::move(document_); }

  private:
    CheckedXmlFile() = default;

    std::unique_ptr<pugi::xml_document> document_;
    std::future<std::optional<std::string>> check_;
    bool checked_ = false;
    std::optional<std::string> refused_;
};

// Parses a piece of a checked document (elements directly under its root and the text between them,
// as util::read_xml_top_level hands them over) into `document` with pugixml's `parse_options`, just
// as the tree of the whole document holds them. `start_tag` is for the root's start tag alone, whose
// unclosed element keeps its attributes. Throws XmlParseError when pugixml refuses the piece.
void parse_xml_piece(pugi::xml_document& document, std::string_view bytes, unsigned parse_options,
                     util::XmlEncoding encoding, bool start_tag = false);

struct GuideChannels {
    // Every direct `channel` child of the root, in document order.
    std::vector<GuideChannelEntry> entries;
    // Position in `entries` by id; a later entry with the same id replaces an earlier one.
    std::map<std::string, std::size_t, std::less<>> index_by_id;

    // The entry with this id (the last one in the document), or null.
    const GuideChannelEntry* find(std::string_view id) const;
};

// The guide channels of the XMLTV file at `path`; empty when the file does not exist. The file is
// read as a stream, one channel element at a time. Files that came in were checked strictly on the
// way; reading their channels is only as strict as the tree parser (a file the stream refuses is
// read whole by it, so a file stored before a stricter check never stops the pages that show its
// channels), and its description of a problem is the strict check's. Throws XmlParseError when the file does
// not parse, std::system_error when it is unreadable.
GuideChannels parse_xmltv_channels(const std::filesystem::path& path);
// The same for a document held in memory (an upload, after validate_xml_bytes).
GuideChannels parse_xmltv_channels_text(std::string_view xml);

// Decodes HTML character references once, as a browser decodes text: the HTML5 named references
// (the legacy names also without their semicolon, longest name first), and decimal and hexadecimal
// numeric references with the standard's replacements for invalid code points. Anything that is not
// a reference stays as written.
std::string decode_html_references(std::string_view text);

// Decodes references repeatedly until the text no longer changes, at most three passes, so that
// text escaped twice or three times by a feed comes out readable.
std::string repair_escaped_text(std::string_view text);

// Repairs every run of character data in the tree under `root` (an element's text and the text that
// follows each child element are separate runs). A run split across several text and CDATA nodes
// is repaired as one text and, when it changes, becomes one node. The writer escapes the result
// again, so written XML carries single escaping.
void normalize_xml_text_nodes(pugi::xml_node root);

// The `epg_mode` of the automation settings as the replaceable `load_automation_config` gives
// them; empty when the settings carry none (the core reading before the guide modes extend it).
std::string current_epg_mode(const AppModule& core);

// The file the matcher reads: the programme listings when the guide mode is `managed` and that file
// exists, otherwise the uploaded XMLTV file (whether or not it exists).
std::filesystem::path matching_xmltv_path(const AppModule& core, std::string_view epg_mode);
std::filesystem::path matching_xmltv_path(const AppModule& core);

}  // namespace halvorn::app
