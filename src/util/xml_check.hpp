#pragma once
// A strict check of XML well-formedness, by the rules of a conforming non-validating parser (expat):
// duplicated attributes, malformed names, characters XML does not allow, undeclared or recursive
// entities and anything after the document element are all refused. No DTD and no external entity
// is ever loaded, and the expansion of internally declared entities is bounded by the size of the
// document. Nothing is built: the check streams, whatever the size of the input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct XML_ParserStruct;

namespace halvorn::util {

// Gives an expat parser the check's safety rules: no DTD or external entity is loaded, parameter
// entities are not parsed, and the expansion of internal entities is bounded. For the readers that
// check while they read.
void configure_conforming_parser(XML_ParserStruct* parser);

struct XmlProblem {
    std::string description;   // what is wrong ("mismatched tag")
    std::uint64_t line = 0;    // from 1
    std::uint64_t column = 0;  // from 1, in characters

    // "mismatched tag: line 4, column 7"
    std::string to_string() const;
    bool operator==(const XmlProblem&) const = default;
};

struct XmlCheckOptions {
    // Elements nested deeper than this are refused (the document element is at depth 1); 0 sets no
    // bound.
    std::size_t max_depth = 0;
    // Called for every start tag that passed, with the element's name and depth.
    std::function<void(std::string_view name, std::size_t depth)> on_element;
};

// The first problem of the document in `bytes`, or nullopt when it is well-formed. The encoding is
// taken from a byte-order mark or the XML declaration (UTF-8 when there is neither); UTF-8,
// UTF-16, ISO-8859-1 and US-ASCII are understood.
std::optional<XmlProblem> check_xml(std::string_view bytes, const XmlCheckOptions& options = {});

// The same for the file at `path`, read in pieces. Throws std::system_error when it cannot be read.
std::optional<XmlProblem> check_xml_file(const std::filesystem::path& path,
                                         const XmlCheckOptions& options = {});
// The same for the open file `descriptor`, read from its start (its offset is left alone).
std::optional<XmlProblem> check_xml_descriptor(int descriptor, const XmlCheckOptions& options = {});

// The check of a document that arrives piece by piece (one that is being written).
class XmlStreamCheck {
  public:
    // The conforming parser alone.
    explicit XmlStreamCheck(XmlCheckOptions options = {});
    // The same for a document that is also being written to the open file `written` from its
    // start, and is all there when finish() is called: the check then takes a faster path, and
    // reads the file again for the exact problem when that path cannot vouch for the document.
    // A negative `written` leaves the check to the conforming parser alone.
    XmlStreamCheck(XmlCheckOptions options, int written);
    ~XmlStreamCheck();
    XmlStreamCheck(const XmlStreamCheck&) = delete;
    XmlStreamCheck& operator=(const XmlStreamCheck&) = delete;

    // Checks the next piece; false once a problem was found (later pieces are then ignored).
    bool feed(std::string_view piece);
    // Ends the document: its first problem, or nullopt when it is well-formed.
    std::optional<XmlProblem> finish();

  private:
    class Parser;
    class Fast;
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<Fast> fast_;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace halvorn::util
