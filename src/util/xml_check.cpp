#include "util/xml_check.hpp"

// Debian's expat is built with DTD support; the header declares the entity-expansion bounds only
// when told so (and the link fails against a library without them).
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "util/file_io.hpp"
#include "util/xml_fast.hpp"

namespace halvorn::util {
namespace {

// Internally declared entities may add at most as many bytes as the document itself holds, once
// they have produced 1 MiB: enough for any real use, and an entity bomb stops long before it costs
// memory or time.
constexpr unsigned long long kAmplificationThresholdBytes = 1ULL << 20;
constexpr float kMaxAmplification = 2.0F;
// Expat takes lengths as int; input is parsed in pieces of at most this size.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Hands every start tag to the check's on_element, as the conforming parser's check does.
class CheckEvents final : public FastXmlEvents {
  public:
    explicit CheckEvents(const XmlCheckOptions& options) : options_(options) {}
    void start(const FastXmlStartTag& tag) override {
        ++elements_;
        if (options_.on_element) options_.on_element(tag.name, tag.depth);
    }
    void end(std::size_t, std::uint64_t, std::uint64_t) override {}
    std::size_t elements() const { return elements_; }

  private:
    const XmlCheckOptions& options_;
    std::size_t elements_ = 0;
};

// The options for the conforming parser's reading after the fast reader's: on_element was already
// called for the first `reported` elements, which that reading meets again.
XmlCheckOptions after_reported(const XmlCheckOptions& options, std::size_t reported) {
    XmlCheckOptions rest;
    rest.max_depth = options.max_depth;
    if (options.on_element) {
        rest.on_element = [&options, reported, seen = std::size_t{0}](std::string_view name,
                                                                      std::size_t depth) mutable {
            if (++seen > reported) options.on_element(name, depth);
        };
    }
    return rest;
}

long long read_piece(int descriptor, char* into, std::size_t size, std::uint64_t offset) {
    long long length = 0;
    do {
        length = read_at(descriptor, into, size, offset);
    } while (length < 0 && errno == EINTR);
    if (length < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the XML file");
    return length;
}

// Reads the whole file with the fast reader; true when it vouches for the document.
bool fast_read_descriptor(int descriptor, FastXmlReader& reader) {
    std::size_t capacity = kPieceBytes;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t held = 0;  // an incomplete token, read again with the next bytes
    std::uint64_t offset = 0;
    for (;;) {
        // A long token is read again only once the bytes after it at least doubled.
        const std::size_t want = std::max(kPieceBytes, held);
        if (capacity - held < want) {
            capacity = held + want;
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(larger.get(), buffer.get(), held);
            buffer = std::move(larger);
        }
        const long long length = read_piece(descriptor, buffer.get() + held, want, offset);
        const bool last = length == 0;
        const std::size_t size = held + static_cast<std::size_t>(length);
        const std::size_t used = reader.read({buffer.get(), size}, last);
        if (reader.refused()) return false;
        if (last) return reader.accepted();
        held = size - used;
        std::memmove(buffer.get(), buffer.get() + used, held);
        offset += length;
    }
}

}  // namespace

// The fast reader over a document being written; the file it is written to is read again by the
// conforming parser when the fast reader cannot vouch for it.
class XmlStreamCheck::Fast {
  public:
    Fast(XmlCheckOptions options, int written)
        : options_(std::move(options)),
          events_(options_),
          reader_(&events_, options_.max_depth),
          written_(written) {}

    bool feed(std::string_view piece, bool last) {
        if (!held_.empty()) {
            // Bytes held back are read again only once what follows them at least doubled them.
            if (!last && held_.size() + piece.size() < retry_at_) {
                held_.append(piece);
                return true;
            }
            std::size_t take = std::min(piece.size(), std::max<std::size_t>(held_.size(), 4096));
            for (;;) {
                const std::size_t held = held_.size();
                held_.append(piece.substr(0, take));
                piece.remove_prefix(take);
                const std::size_t used = reader_.read(held_, last && piece.empty());
                if (reader_.refused()) return false;
                if (used >= held) {
                    // Past the held bytes: the rest is read where it lies.
                    const std::size_t unread = held_.size() - used;
                    piece = std::string_view(piece.data() - unread, piece.size() + unread);
                    held_.clear();
                    break;
                }
                held_.erase(0, used);
                if (piece.empty()) {
                    retry_at_ = 2 * held_.size();
                    return true;
                }
                take = piece.size();
            }
        }
        const std::size_t used = reader_.read(piece, last);
        if (reader_.refused()) return false;
        held_.assign(piece.substr(used));
        retry_at_ = 0;
        return true;
    }

    std::optional<XmlProblem> finish() {
        feed({}, true);
        if (reader_.accepted()) return std::nullopt;
        return check_xml_descriptor(written_, after_reported(options_, events_.elements()));
    }

  private:
    XmlCheckOptions options_;
    CheckEvents events_;
    FastXmlReader reader_;
    int written_;
    std::string held_;
    std::size_t retry_at_ = 0;
};

class XmlStreamCheck::Parser {
  public:
    explicit Parser(XmlCheckOptions options)
        : options_(std::move(options)), parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) throw std::bad_alloc();
        XML_Parser parser = parser_.get();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Parser::on_start, &Parser::on_end);
        configure_conforming_parser(parser);
    }

    XML_Parser get() const { return parser_.get(); }

    // Parses the next piece (`last` for the end of the document); false once a problem was found.
    bool feed(std::string_view bytes, bool last) {
        do {
            const std::size_t length = std::min(bytes.size(), kPieceBytes);
            const bool final_piece = last && length == bytes.size();
            if (XML_Parse(get(), bytes.data(), static_cast<int>(length), final_piece) != XML_STATUS_OK) {
                record_parser_error();
                return false;
            }
            bytes.remove_prefix(length);
        } while (!bytes.empty());
        return true;
    }

    std::optional<XmlProblem> take_problem() { return std::move(problem_); }

  private:
    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
        auto& self = *static_cast<Parser*>(data);
        ++self.depth_;
        if (self.options_.max_depth != 0 && self.depth_ > self.options_.max_depth) {
            self.stop("element nested deeper than " + std::to_string(self.options_.max_depth) + " levels");
            return;
        }
        if (self.options_.on_element) self.options_.on_element(name, self.depth_);
    }
    static void XMLCALL on_end(void* data, const XML_Char*) { --static_cast<Parser*>(data)->depth_; }

    // Ends the parse with a problem of our own, at the start of the current markup.
    void stop(std::string description) {
        problem_ = XmlProblem{std::move(description), XML_GetCurrentLineNumber(get()),
                              XML_GetCurrentColumnNumber(get()) + 1};
        XML_StopParser(get(), XML_FALSE);
    }

    void record_parser_error() {
        if (problem_) return;  // stopped by stop()
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(get()));
        problem_ = XmlProblem{text != nullptr ? text : "not well-formed", XML_GetCurrentLineNumber(get()),
                              XML_GetCurrentColumnNumber(get()) + 1};
    }

    XmlCheckOptions options_;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    std::size_t depth_ = 0;
    std::optional<XmlProblem> problem_;
};

void configure_conforming_parser(XML_ParserStruct* parser) {
    // No external entity handler is set, so neither the external DTD subset nor an external entity
    // is ever read; parameter entities are not parsed.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThresholdBytes);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
}

XmlStreamCheck::XmlStreamCheck(XmlCheckOptions options)
    : parser_(std::make_unique<Parser>(std::move(options))) {}

XmlStreamCheck::XmlStreamCheck(XmlCheckOptions options, int written) {
    if (written >= 0) {
        fast_ = std::make_unique<Fast>(std::move(options), written);
    } else {
        parser_ = std::make_unique<Parser>(std::move(options));
    }
}

XmlStreamCheck::~XmlStreamCheck() = default;

bool XmlStreamCheck::feed(std::string_view piece) {
    if (failed_) return false;
    if (!(fast_ ? fast_->feed(piece, false) : parser_->feed(piece, false))) failed_ = true;
    return !failed_;
}

std::optional<XmlProblem> XmlStreamCheck::finish() {
    if (fast_) {
        if (finished_) return std::nullopt;
        finished_ = true;
        return fast_->finish();
    }
    if (!failed_) parser_->feed({}, true);
    failed_ = true;
    return parser_->take_problem();
}

std::string XmlProblem::to_string() const {
    return description + ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<XmlProblem> check_xml(std::string_view bytes, const XmlCheckOptions& options) {
    CheckEvents events(options);
    FastXmlReader reader(&events, options.max_depth);
    reader.read(bytes, true);
    if (reader.accepted()) return std::nullopt;
    XmlStreamCheck check(after_reported(options, events.elements()));
    check.feed(bytes);
    return check.finish();
}

std::optional<XmlProblem> check_xml_descriptor(int descriptor, const XmlCheckOptions& options) {
    std::size_t reported = 0;
    {
        CheckEvents events(options);
        FastXmlReader reader(&events, options.max_depth);
        if (fast_read_descriptor(descriptor, reader)) return std::nullopt;
        reported = events.elements();
    }
    XmlStreamCheck check(after_reported(options, reported));
    const auto buffer = std::make_unique<char[]>(kPieceBytes);
    std::uint64_t offset = 0;
    for (;;) {
        long long length = 0;
        do {
            length = read_at(descriptor, buffer.get(), kPieceBytes, offset);
        } while (length < 0 && errno == EINTR);
        if (length < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the XML file");
        if (length == 0 || !check.feed({buffer.get(), static_cast<std::size_t>(length)})) break;
        offset += length;
    }
    return check.finish();
}

std::optional<XmlProblem> check_xml_file(const std::filesystem::path& path, const XmlCheckOptions& options) {
    const FileDescriptor file(open_for_reading(path));
    if (!file.valid()) {
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path_to_utf8(path));
    }
    try {
        return check_xml_descriptor(file.get(), options);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "Cannot read " + path_to_utf8(path));
    }
}

}  // namespace halvorn::util
