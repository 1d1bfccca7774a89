#include "util/xml_check.hpp"

// Debian's expat is built with DTD support; the header declares the entity-expansion bounds only
// when told so (and the link fails against a library without them).
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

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

class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

}  // namespace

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

XmlStreamCheck::~XmlStreamCheck() = default;

bool XmlStreamCheck::feed(std::string_view piece) {
    if (!failed_ && !parser_->feed(piece, false)) failed_ = true;
    return !failed_;
}

std::optional<XmlProblem> XmlStreamCheck::finish() {
    if (!failed_) parser_->feed({}, true);
    failed_ = true;
    return parser_->take_problem();
}

std::string XmlProblem::to_string() const {
    return description + ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<XmlProblem> check_xml(std::string_view bytes, const XmlCheckOptions& options) {
    XmlStreamCheck check(options);
    check.feed(bytes);
    return check.finish();
}

std::optional<XmlProblem> check_xml_descriptor(int descriptor, const XmlCheckOptions& options) {
    XmlStreamCheck check(options);
    const auto buffer = std::make_unique<char[]>(kPieceBytes);
    off_t offset = 0;
    for (;;) {
        ssize_t length = 0;
        do {
            length = ::pread(descriptor, buffer.get(), kPieceBytes, offset);
        } while (length < 0 && errno == EINTR);
        if (length < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the XML file");
        if (length == 0 || !check.feed({buffer.get(), static_cast<std::size_t>(length)})) break;
        offset += length;
    }
    return check.finish();
}

std::optional<XmlProblem> check_xml_file(const std::filesystem::path& path, const XmlCheckOptions& options) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    }
    try {
        return check_xml_descriptor(file.get(), options);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "Cannot read " + path.string());
    }
}

}  // namespace halvorn::util
