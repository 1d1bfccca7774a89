#pragma once
// A fast strict reader for the documents that make up nearly every guide: UTF-8 or US-ASCII, a
// document type declaration with no internal subset at most, ASCII names. It applies the rules of the
// conforming parser (xml_check.hpp) to them and refuses everything else, so that its "well-formed" is always
// the conforming parser's too. A refusal is not a verdict: the callers then read the document again with the
// conforming parser, which gives the verdict and the exact problem. It streams: bytes come in pieces, an
// incomplete piece of markup at the end of one is read again with the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::util {

struct FastXmlAttributeBytes {
    std::string_view name;
    std::string_view raw_value;  // between the quotes, as written
    bool has_reference = false;
    bool has_white_space = false;  // a tab, line feed or carriage return, which reads as a space
};

struct FastXmlStartTag {
    std::string_view name;
    std::size_t depth = 0;     // the document element is at depth 1
    std::uint64_t offset = 0;  // of its "<" in the document
    std::string_view bytes;    // the whole tag, "<" to ">"
    bool empty = false;        // "<name/>": no end event follows
    const std::vector<FastXmlAttributeBytes>* attributes = nullptr;
};

class FastXmlEvents {
  public:
    virtual ~FastXmlEvents() = default;
    virtual void start(const FastXmlStartTag& tag) = 0;
    // After an end tag, or after an empty-element tag; `end_offset` is past its ">".
    virtual void end(std::size_t depth, std::uint64_t tag_offset, std::uint64_t end_offset) = 0;
};

// The value of an attribute as a conforming parser reports it: references replaced, every
// whitespace character (and a CR LF pair) made one space. `raw` must have passed the reader.
void decode_xml_attribute_value(std::string_view raw, std::string& out);

// Appends the character data of `raw`, content without elements that passed the reader, as a
// conforming parser reports it: references replaced, CDATA sections as they stand, comments and
// processing instructions left out, every CR LF pair and lone CR made one LF.
void append_xml_character_data(std::string_view raw, std::string& out);

// Appends what the reference at `p` ("&") stands for, a predefined entity or a character reference
// to a character XML allows, and moves `p` past it; false (and `p` unmoved) for anything else.
bool decode_xml_reference(const char*& p, const char* end, std::string& out);

class FastXmlReader {
  public:
    // `max_depth` 0 sets no bound; an element deeper than it is refused.
    FastXmlReader(FastXmlEvents* events, std::size_t max_depth) : events_(events), max_depth_(max_depth) {}

    // Reads `bytes`, which follow the bytes consumed so far; returns how many of them it consumed.
    // The rest (an incomplete token) must be passed again, followed by more bytes. `last`: nothing
    // follows them. Nothing more is consumed once the reader refused.
    std::size_t read(std::string_view bytes, bool last);

    bool refused() const { return refused_; }
    // After read(..., true): the document is well-formed.
    bool accepted() const { return finished_ && !refused_; }
    std::uint64_t consumed() const { return consumed_; }

  private:
    enum class Where { kStart, kProlog, kContent, kEpilog };
    enum class Step { kDone, kMore, kRefuse };

    Step document_start(const char*& p, const char* end, bool last);
    Step start_tag(const char*& p, const char* end);
    Step end_tag(const char*& p, const char* end);
    Step processing_instruction(const char*& p, const char* end);
    Step comment(const char*& p, const char* end);
    Step cdata(const char*& p, const char* end);
    // Past the character at `q` that stopped a scan when it is non-ASCII text the document may hold.
    Step pass_character(const char*& q, const char* end) const;
    Step doctype(const char*& p, const char* end);
    Step text(const char*& p, const char* end, bool last);

    FastXmlEvents* events_;
    std::size_t max_depth_;
    Where where_ = Where::kStart;
    bool ascii_only_ = false;
    bool doctype_seen_ = false;
    bool refused_ = false;
    bool finished_ = false;
    std::uint64_t consumed_ = 0;
    const char* base_ = nullptr;  // of the bytes being read, at offset consumed_
    std::string names_;           // of the open elements, one after the other
    std::vector<std::size_t> name_sizes_;
    std::vector<FastXmlAttributeBytes> attributes_;
};

}  // namespace halvorn::util
