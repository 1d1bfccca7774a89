// The merge: one pass over each source copies its new channels into the output and its new
// programmes into an unnamed spool file, which follows the channels once every source is through.

#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "managed_epg_backend/backend.hpp"
#include "managed_epg_backend/programme_keys.hpp"
#include "managed_epg_backend/stream_check.hpp"
#include "managed_epg_backend/stream_merge.hpp"
#include "util/build_temporary.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/xml_check.hpp"

namespace halvorn::managed_epg_backend {

namespace {

// The same bounds as every other XML check of the program.
constexpr unsigned long long kAmplificationThresholdBytes = 1ULL << 20;
constexpr float kMaxAmplification = 2.0F;
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;
// Deeper documents are refused: the indented output grows with the square of the depth.
constexpr std::size_t kMaxDepth = 64;

[[noreturn]] void throw_errno(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Buffered writes to a descriptor; every flushed piece is also handed to `on_flush`.
class OutputFile {
  public:
    OutputFile(int descriptor, std::filesystem::path path, std::function<void(std::string_view)> on_flush)
        : descriptor_(descriptor), path_(std::move(path)), on_flush_(std::move(on_flush)) {
        buffer_.reserve(kWriteBufferBytes + 65536);
    }
    void write(std::string_view bytes) {
        buffer_ += bytes;
        if (buffer_.size() >= kWriteBufferBytes) flush();
    }
    void flush() {
        std::string_view rest(buffer_);
        while (!rest.empty()) {
            const ssize_t written = ::write(descriptor_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "Cannot write", path_);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        if (on_flush_) on_flush_(buffer_);
        buffer_.clear();
    }

  private:
    int descriptor_;
    std::filesystem::path path_;
    std::function<void(std::string_view)> on_flush_;
    std::string buffer_;
};

void append_escaped_text(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* replacement = nullptr;
        switch (text[i]) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '\r':
                replacement = "&#13;";
                break;
            default:
                continue;
        }
        out.append(text.data() + plain, i - plain);
        out += replacement;
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
}

void append_escaped_attribute(std::string& out, std::string_view value) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char* replacement = nullptr;
        switch (value[i]) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            case '\n':
                replacement = "&#10;";
                break;
            case '\r':
                replacement = "&#13;";
                break;
            case '\t':
                replacement = "&#9;";
                break;
            default:
                continue;
        }
        out.append(value.data() + plain, i - plain);
        out += replacement;
        plain = i + 1;
    }
    out.append(value.data() + plain, value.size() - plain);
}

bool only_whitespace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void append_indent(std::string& out, std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// One pass over one work file: the direct `channel` and `programme` children of the root, each
// serialised (indented) and handed over once complete.
class SourcePass {
  public:
    SourcePass(std::unordered_set<std::string>& channel_ids, SeenProgrammes& programmes,
               OutputFile& channel_out, OutputFile& programme_out)
        : channel_ids_(channel_ids),
          programmes_(programmes),
          channel_out_(channel_out),
          programme_out_(programme_out),
          parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) throw std::bad_alloc();
        XML_Parser parser = parser_.get();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &SourcePass::on_start, &SourcePass::on_end);
        XML_SetCharacterDataHandler(parser, &SourcePass::on_text);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThresholdBytes);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
    }

    // Parses the next piece; false once the document failed (the failure waits for finish()).
    bool feed(std::string_view bytes) {
        if (failed_) return false;
        if (XML_Parse(parser_.get(), bytes.data(), static_cast<int>(bytes.size()), XML_FALSE) !=
            XML_STATUS_OK) {
            record_failure();
            return false;
        }
        return true;
    }

    // Ends the document; throws BackendError naming `file_name` when it is not XMLTV.
    void finish(std::string_view file_name) {
        if (!failed_ && XML_Parse(parser_.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) record_failure();
        if (failed_) throw BackendError(invalid_xml_message(file_name, *problem_));
        if (!is_xmltv_root_name(root_name_)) throw BackendError(not_xmltv_message(file_name));
    }

    long long channels_written() const { return channels_written_; }
    long long programmes_written() const { return programmes_written_; }

  private:
    enum class Kind { kNone, kChannel, kProgramme };
    struct Open {
        std::size_t name_length = 0;  // of the name at the end of `names_`
        bool has_child = false;
        bool tag_open = true;  // "<name attrs" written, ">" not yet
    };

    void record_failure() {
        failed_ = true;
        if (problem_) return;  // stopped by start()
        XML_Parser parser = parser_.get();
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
        problem_ = util::XmlProblem{text != nullptr ? text : "not well-formed",
                                    XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1};
    }

    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<SourcePass*>(data)->start(name, attributes);
    }
    static void XMLCALL on_end(void* data, const XML_Char*) { static_cast<SourcePass*>(data)->end(); }
    static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<SourcePass*>(data);
        if (self.kind_ == Kind::kNone) return;
        self.pending_.append(text, static_cast<std::size_t>(length));
        if (self.title_capturing_ && self.depth_ == 3)
            self.title_.append(text, static_cast<std::size_t>(length));
    }

    void start(std::string_view name, const XML_Char** attributes) {
        ++depth_;
        if (depth_ > kMaxDepth) {
            problem_ = util::XmlProblem{"element nested deeper than " + std::to_string(kMaxDepth) + " levels",
                                        XML_GetCurrentLineNumber(parser_.get()),
                                        XML_GetCurrentColumnNumber(parser_.get()) + 1};
            XML_StopParser(parser_.get(), XML_FALSE);
            return;
        }
        if (depth_ == 1) {
            root_name_ = std::string(name);
            return;
        }
        if (depth_ == 2) {
            if (name == "channel") {
                kind_ = Kind::kChannel;
            } else if (name == "programme") {
                kind_ = Kind::kProgramme;
            } else {
                kind_ = Kind::kNone;
                return;
            }
            element_.clear();
            pending_.clear();
            open_.clear();
            names_.clear();
            title_.clear();
            title_seen_ = false;
            title_capturing_ = false;
            channel_.clear();
            programme_start_.clear();
            programme_stop_.clear();
            for (const XML_Char** attribute = attributes; *attribute; attribute += 2) {
                const std::string_view key(attribute[0]);
                if (kind_ == Kind::kChannel && key == "id") {
                    channel_ = util::trim(attribute[1]);
                } else if (kind_ == Kind::kProgramme) {
                    if (key == "channel") channel_ = attribute[1];
                    if (key == "start") programme_start_ = attribute[1];
                    if (key == "stop") programme_stop_ = attribute[1];
                }
            }
        } else {
            if (kind_ == Kind::kNone) return;
            Open& parent = open_.back();
            close_start_tag(parent);
            if (!pending_.empty() && !only_whitespace(pending_)) {
                append_escaped_text(element_, pending_);
            } else {
                append_indent(element_, depth_ - 1);
            }
            pending_.clear();
            parent.has_child = true;
            if (kind_ == Kind::kProgramme) {
                if (depth_ == 3 && !title_seen_ && name == "title") {
                    title_seen_ = true;
                    title_capturing_ = true;
                } else if (depth_ == 4) {
                    title_capturing_ = false;  // the title's text ends at its first child
                }
            }
        }
        if (depth_ == 2) append_indent(element_, 1);
        element_ += '<';
        element_ += name;
        for (const XML_Char** attribute = attributes; *attribute; attribute += 2) {
            element_ += ' ';
            element_ += attribute[0];
            element_ += "=\"";
            append_escaped_attribute(element_, attribute[1]);
            element_ += '"';
        }
        names_ += name;
        open_.push_back({name.size(), false, true});
    }

    void close_start_tag(Open& element) {
        if (element.tag_open) {
            element_ += '>';
            element.tag_open = false;
        }
    }

    void end() {
        const std::size_t depth = depth_--;
        if (depth < 2 || kind_ == Kind::kNone) return;
        Open& element = open_.back();
        const std::string_view name(names_.data() + names_.size() - element.name_length, element.name_length);
        if (!element.has_child) {
            if (pending_.empty()) {
                element_ += "/>";
            } else {
                close_start_tag(element);
                append_escaped_text(element_, pending_);
                element_ += "</";
                element_ += name;
                element_ += '>';
            }
        } else {
            if (!pending_.empty() && !only_whitespace(pending_)) {
                append_escaped_text(element_, pending_);
            } else {
                append_indent(element_, depth - 1);
            }
            element_ += "</";
            element_ += name;
            element_ += '>';
        }
        pending_.clear();
        names_.resize(names_.size() - element.name_length);
        open_.pop_back();
        if (depth == 3) title_capturing_ = false;
        if (depth == 2) finish_element();
    }

    void finish_element() {
        const Kind kind = std::exchange(kind_, Kind::kNone);
        if (kind == Kind::kChannel) {
            if (channel_.empty() || !channel_ids_.insert(channel_).second) return;
            channel_out_.write(element_);
            ++channels_written_;
        } else {
            if (channel_.empty()) return;
            if (!programmes_.insert(channel_, programme_start_, programme_stop_, util::trim(title_))) return;
            programme_out_.write(element_);
            ++programmes_written_;
        }
    }

    std::unordered_set<std::string>& channel_ids_;
    SeenProgrammes& programmes_;
    OutputFile& channel_out_;
    OutputFile& programme_out_;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    std::optional<util::XmlProblem> problem_;
    bool failed_ = false;
    std::size_t depth_ = 0;
    std::string root_name_;
    Kind kind_ = Kind::kNone;
    std::string element_;  // the serialised element so far
    std::string pending_;  // text since the last tag
    std::vector<Open> open_;
    std::string names_;  // names of the open elements, one after the other
    std::string channel_;
    std::string programme_start_;
    std::string programme_stop_;
    std::string title_;
    bool title_seen_ = false;
    bool title_capturing_ = false;
    long long channels_written_ = 0;
    long long programmes_written_ = 0;
};

// An unnamed file beside `near` (removed by the kernel when closed), for the programmes.
util::FileDescriptor open_spool(const std::filesystem::path& near) {
    int descriptor = ::open(near.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (descriptor < 0) throw_errno(errno, "Cannot create a temporary file in", near);
    return util::FileDescriptor(descriptor);
}

// Appends the whole spool to the output descriptor (in the kernel where it can).
void append_spool(int spool, int output, const std::filesystem::path& path) {
    off_t offset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(spool, &offset, output, nullptr, kReadBytes * 64, 0);
        if (copied > 0) continue;
        if (copied == 0) return;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            throw_errno(errno, "Cannot write", path);
        }
        break;
    }
    std::string buffer(kReadBytes, '\0');
    for (;;) {
        ssize_t length = 0;
        do {
            length = ::pread(spool, buffer.data(), buffer.size(), offset);
        } while (length < 0 && errno == EINTR);
        if (length < 0) throw_errno(errno, "Cannot read the programmes spooled for", path);
        if (length == 0) return;
        std::string_view rest(buffer.data(), static_cast<std::size_t>(length));
        while (!rest.empty()) {
            const ssize_t written = ::write(output, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "Cannot write", path);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        offset += length;
    }
}

// The check of one part of the output, on a thread of its own.
class PartCheck {
  public:
    PartCheck() : queue_([this](std::string_view piece) { return check_.feed(piece); }) {}
    void feed(std::string_view bytes) { queue_.feed(bytes); }
    // Throws BackendError naming `file_name` when the part failed.
    void finish(std::string_view file_name) {
        queue_.finish();
        if (auto problem = check_.finish()) throw BackendError(invalid_xml_message(file_name, *problem));
    }

  private:
    util::XmlStreamCheck check_{util::XmlCheckOptions{kMaxDepth, {}}};
    PieceQueueThread queue_;
};

constexpr std::string_view kOutputFooter = "\n</tv>\n";

}  // namespace

bool is_xmltv_root_name(std::string_view name) {
    if (const auto brace = name.rfind('}'); brace != std::string_view::npos) name.remove_prefix(brace + 1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return util::iequals_ascii(name, "tv");
}

XmltvRoot load_xmltv(const std::filesystem::path& path) {
    const std::string file_name = path.filename().string();
    XmltvRoot root;
    util::XmlCheckOptions options;
    options.max_depth = kMaxDepth;
    options.on_element = [&root](std::string_view name, std::size_t depth) {
        if (depth == 1) root.name = std::string(name);
    };
    std::optional<util::XmlProblem> problem;
    try {
        problem = util::check_xml_file(path, options);
    } catch (const std::system_error& error) {
        throw BackendError(error.what());
    }
    if (problem) throw BackendError(invalid_xml_message(file_name, *problem));
    if (!is_xmltv_root_name(root.name)) throw BackendError(not_xmltv_message(file_name));
    return root;
}

struct StreamingMerge::State {
    std::filesystem::path output_path;
    std::filesystem::path directory;
    std::filesystem::path temporary;
    bool installed = false;
    util::FileDescriptor output;
    util::FileDescriptor spool;
    PartCheck channel_check;    // the header and the channels, closed by the footer
    PartCheck programme_check;  // the programmes inside <tv>...</tv>
    std::unique_ptr<OutputFile> channel_out;
    std::unique_ptr<OutputFile> programme_out;
    std::unordered_set<std::string> channel_ids;
    SeenProgrammes programmes;
    MergeCounts counts;
    std::string file_name;
    std::unique_ptr<SourcePass> pass;
    std::unique_ptr<PieceQueueThread> feeder;
};

StreamingMerge::StreamingMerge(const std::filesystem::path& output_path) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.output_path = output_path;
    state.directory =
        output_path.parent_path().empty() ? std::filesystem::path(".") : output_path.parent_path();
    std::filesystem::create_directories(state.directory);
    state.temporary = output_path.string() + ".tmp";
    state.output =
        util::FileDescriptor(::open(state.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!state.output.valid()) throw_errno(errno, "Cannot write", state.temporary);
    try {
        state.spool = open_spool(state.directory);
    } catch (...) {
        ::unlink(state.temporary.c_str());
        throw;
    }
    state.channel_out =
        std::make_unique<OutputFile>(state.output.get(), state.temporary,
                                     [&state](std::string_view bytes) { state.channel_check.feed(bytes); });
    state.programme_out =
        std::make_unique<OutputFile>(state.spool.get(), state.directory,
                                     [&state](std::string_view bytes) { state.programme_check.feed(bytes); });
    state.channel_out->write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"");
    state.channel_out->write(kProgramName);
    state.channel_out->write("\">");
    state.programme_check.feed("<tv>");
}

StreamingMerge::~StreamingMerge() {
    // The threads go first: they write through the state.
    state_->feeder.reset();
    if (!state_->installed) ::unlink(state_->temporary.c_str());
}

void StreamingMerge::begin_source(std::string file_name) {
    State& state = *state_;
    state.feeder.reset();
    state.file_name = std::move(file_name);
    state.pass = std::make_unique<SourcePass>(state.channel_ids, state.programmes, *state.channel_out,
                                              *state.programme_out);
    state.feeder = std::make_unique<PieceQueueThread>(
        [pass = state.pass.get()](std::string_view piece) { return pass->feed(piece); });
}

void StreamingMerge::feed(std::string_view bytes) { state_->feeder->feed(bytes); }

void StreamingMerge::end_source() {
    State& state = *state_;
    state.feeder->finish();
    state.feeder.reset();
    state.pass->finish(state.file_name);
    state.counts.channels += state.pass->channels_written();
    state.counts.programmes += state.pass->programmes_written();
    state.pass.reset();
}

MergeCounts StreamingMerge::finish() {
    State& state = *state_;
    if (state.counts.channels == 0) throw BackendError("Managed EPG sources produced no channels.");
    if (state.counts.programmes == 0)
        throw BackendError("Managed EPG sources produced no programme listings.");
    state.channel_out->flush();
    state.programme_out->flush();
    state.channel_check.feed(kOutputFooter);
    state.programme_check.feed("</tv>");
    append_spool(state.spool.get(), state.output.get(), state.temporary);
    if (::write(state.output.get(), kOutputFooter.data(), kOutputFooter.size()) !=
        static_cast<ssize_t>(kOutputFooter.size())) {
        throw_errno(errno, "Cannot write", state.temporary);
    }
    const std::string name = state.temporary.filename().string();
    state.channel_check.finish(name);
    state.programme_check.finish(name);
    util::atomic_install_file(state.temporary, state.output_path);
    state.installed = true;
    return state.counts;
}

MergeCounts merge_xmltv(const std::vector<std::filesystem::path>& paths,
                        const std::filesystem::path& output_path) {
    StreamingMerge merge(output_path);
    std::string buffer(kReadBytes, '\0');
    for (const auto& path : paths) {
        const util::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) throw_errno(errno, "Cannot read", path);
        merge.begin_source(path.filename().string());
        for (;;) {
            ssize_t length = 0;
            do {
                length = ::read(file.get(), buffer.data(), buffer.size());
            } while (length < 0 && errno == EINTR);
            if (length < 0) throw_errno(errno, "Cannot read", path);
            if (length == 0) break;
            merge.feed(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
        }
        merge.end_source();
    }
    return merge.finish();
}

}  // namespace halvorn::managed_epg_backend
