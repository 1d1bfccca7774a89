// The merge: one pass over each source copies its new channels into the output and its new
// programmes into an unnamed spool file, which follows the channels once every source is through.

#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#ifdef __linux__
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "managed_epg_backend/backend.hpp"
#include "managed_epg_backend/programme_keys.hpp"
#include "managed_epg_backend/stream_check.hpp"
#include "managed_epg_backend/stream_merge.hpp"
#include "util/build_temporary.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/xml_check.hpp"
#include "util/xml_fast.hpp"
#include "util/xml_stream.hpp"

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
    throw std::system_error(error, std::generic_category(), what + " " + util::path_to_utf8(path));
}

// Buffered writes to a descriptor. The bytes written with write() are also handed to `on_flush`
// (the output's check) as they are flushed; those of write_checked_elsewhere() are not.
class OutputFile {
  public:
    OutputFile(int descriptor, std::filesystem::path path, std::function<void(std::string_view)> on_flush)
        : descriptor_(descriptor), path_(std::move(path)), on_flush_(std::move(on_flush)) {
        buffer_.reserve(kWriteBufferBytes + 65536);
    }
    void write(std::string_view bytes) {
        buffer_ += bytes;
        if (on_flush_) checked_ += bytes;
        if (buffer_.size() >= kWriteBufferBytes) flush();
    }
    // Whole elements whose well-formedness is already proven (see copies_as_written()).
    void write_checked_elsewhere(std::string_view first, std::string_view second) {
        buffer_ += first;
        buffer_ += second;
        if (buffer_.size() >= kWriteBufferBytes) flush();
    }
    void flush() {
        std::string_view rest(buffer_);
        while (!rest.empty()) {
            const long long written = util::write_some(descriptor_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "Cannot write", path_);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        if (on_flush_ && !checked_.empty()) on_flush_(checked_);
        buffer_.clear();
        checked_.clear();
    }

  private:
    int descriptor_;
    std::filesystem::path path_;
    std::function<void(std::string_view)> on_flush_;
    std::string buffer_;
    std::string checked_;  // the part of buffer_ the check reads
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

// Whether `text` is "\n" and two spaces per `level`: the indentation the serialisation writes.
bool is_indent(std::string_view text, std::size_t level) {
    if (text.size() != 1 + level * 2 || text.front() != '\n') return false;
    return text.find_first_not_of(' ', 1) == std::string_view::npos;
}

// The bytes that end a plain run of text or of an attribute value in copies_as_written().
constexpr auto stops(std::string_view bytes) {
    std::array<bool, 256> table{};
    for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr auto kTextStops = stops("<>&\r");
constexpr auto kValueStops = stops("\">&\n\r\t");

// Skips one of `references` at raw[at] ('&'); false when it holds another.
bool skip_reference(std::string_view raw, std::size_t& at,
                    std::initializer_list<std::string_view> references) {
    const std::string_view rest = raw.substr(at + 1);
    for (std::string_view reference : references) {
        if (rest.starts_with(reference)) {
            at += 1 + reference.size();
            return true;
        }
    }
    return false;
}

// Whether `raw`, one element that the parser accepted at `depth` in a UTF-8 document without a
// document type declaration, is byte for byte what the serialisation of SourcePass writes for it
// (after the indentation in front of it). Such bytes are copied as they stand. Their
// well-formedness needs no second check: the parser accepted them as one whole element, and without
// a document type declaration nothing in them depends on the rest of the document (the only
// references are the predefined ones, and no attribute is defaulted).
bool copies_as_written(std::string_view raw, std::size_t depth) {
    struct Open {
        std::string_view name;
        bool has_child = false;
    };
    std::array<Open, kMaxDepth + 1> open{};
    std::size_t level = 0;
    std::size_t at = 0;
    const std::size_t size = raw.size();
    // The start tag at `at`: '<', the name, ` name="value"` per attribute, then ">" (1) or "/>" (2);
    // 0 for any other spelling.
    const auto start_tag = [&]() -> int {
        const std::size_t name_start = ++at;
        while (at < size && raw[at] != ' ' && raw[at] != '/' && raw[at] != '>' && raw[at] != '\t' &&
               raw[at] != '\n' && raw[at] != '\r')
            ++at;
        if (level >= open.size()) return 0;
        open[level] = {raw.substr(name_start, at - name_start), false};
        for (;;) {
            if (at >= size) return 0;
            if (raw[at] == '>') {
                ++at;
                return 1;
            }
            if (raw[at] == '/') {
                if (at + 1 >= size || raw[at + 1] != '>') return 0;
                at += 2;
                return 2;
            }
            if (raw[at] != ' ') return 0;
            ++at;
            const std::size_t attribute_start = at;
            while (at < size && raw[at] != '=') {
                const char c = raw[at];
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>') return 0;
                ++at;
            }
            if (at == attribute_start || at + 1 >= size || raw[at + 1] != '"') return 0;
            at += 2;
            for (;;) {
                while (at < size && !kValueStops[static_cast<unsigned char>(raw[at])]) ++at;
                if (at >= size || raw[at] == '"') break;
                if (raw[at] != '&' ||
                    !skip_reference(raw, at, {"amp;", "lt;", "gt;", "quot;", "#10;", "#13;", "#9;"}))
                    return 0;
            }
            if (at >= size) return 0;
            ++at;
        }
    };
    if (size == 0 || raw[0] != '<') return false;
    switch (start_tag()) {
        case 0:
            return false;
        case 2:
            return at == size;
        default:
            ++level;
    }
    for (;;) {
        const std::size_t text_start = at;
        bool blank = true;
        for (;;) {
            const std::size_t plain_start = at;
            while (at < size && !kTextStops[static_cast<unsigned char>(raw[at])]) ++at;
            if (blank && at > plain_start)
                blank = raw.substr(plain_start, at - plain_start).find_first_not_of(" \t\n") ==
                        std::string_view::npos;
            if (at >= size || raw[at] == '<') break;
            if (raw[at] != '&' || !skip_reference(raw, at, {"amp;", "lt;", "gt;"})) return false;
            blank = false;
        }
        if (at + 1 >= size) return false;
        const std::string_view text = raw.substr(text_start, at - text_start);
        Open& parent = open[level - 1];
        const std::size_t parent_depth = depth + level - 1;
        if (raw[at + 1] == '/') {
            if (!parent.has_child ? text.empty() : blank && !is_indent(text, parent_depth - 1)) return false;
            const std::string_view name = parent.name;
            if (raw.substr(at + 2, name.size()) != name || at + 2 + name.size() >= size ||
                raw[at + 2 + name.size()] != '>')
                return false;
            at += 3 + name.size();
            if (--level == 0) return at == size;
            continue;
        }
        if (raw[at + 1] == '!' || raw[at + 1] == '?') return false;  // comments, CDATA, instructions
        if (blank && !is_indent(text, parent_depth)) return false;
        parent.has_child = true;
        switch (start_tag()) {
            case 0:
                return false;
            case 1:
                ++level;
                break;
            default:
                break;
        }
    }
}

// The decisions about an element that need no parser, on a thread of their own so that the parse
// never waits for them: whether its channel id or programme key came before, whether a copied
// element has the written form (else it is serialised alone), and the write.
class Committer {
  public:
    Committer(std::unordered_set<std::string>& channel_ids, SeenProgrammes& programmes,
              OutputFile& channel_out, OutputFile& programme_out,
              std::function<std::string(std::string_view)> serialise_alone)
        : channel_ids_(channel_ids),
          programmes_(programmes),
          channel_out_(channel_out),
          programme_out_(programme_out),
          serialise_alone_(std::move(serialise_alone)),
          thread_([this] { run(); }) {
        batch_.reserve(kBatchBytes + 4096);
    }
    // Drops what is queued and joins the thread.
    ~Committer() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
        }
        close();
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // One element, in document order: `bytes` are serialised, or the source's own when `copied`.
    void add(bool channel, bool copied, std::initializer_list<std::string_view> key, std::string_view bytes) {
        batch_ += static_cast<char>((channel ? kChannel : 0) | (copied ? kCopied : 0));
        for (std::string_view field : key) append_field(field);
        append_field(bytes);
        if (batch_.size() >= kBatchBytes) hand_over();
    }

    // Copies in a row that did not have the written form.
    unsigned copy_failures() const { return copy_failures_.load(std::memory_order_relaxed); }

    // Writes the rest and waits for the thread; rethrows what it threw.
    void finish() {
        if (!batch_.empty()) hand_over();
        close();
        if (failure_) std::rethrow_exception(failure_);
    }
    long long channels_written() const { return channels_written_; }
    long long programmes_written() const { return programmes_written_; }

  private:
    enum : unsigned char { kChannel = 1, kCopied = 2 };
    static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
    static constexpr std::size_t kMaxQueuedBatches = 4;

    void append_field(std::string_view field) {
        const auto size = static_cast<std::uint32_t>(field.size());
        batch_.append(reinterpret_cast<const char*>(&size), sizeof size);
        batch_ += field;
    }
    static std::string_view take_field(std::string_view& batch) {
        std::uint32_t size = 0;
        std::memcpy(&size, batch.data(), sizeof size);
        const std::string_view field = batch.substr(sizeof size, size);
        batch.remove_prefix(sizeof size + size);
        return field;
    }

    void hand_over() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || queue_.size() < kMaxQueuedBatches; });
        if (!stopped_) queue_.push_back(std::move(batch_));
        lock.unlock();
        changed_.notify_all();
        batch_ = std::string();
        batch_.reserve(kBatchBytes + 4096);
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::string batch = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            changed_.notify_all();
            try {
                commit(batch);
            } catch (...) {
                failure_ = std::current_exception();
                lock.lock();
                stopped_ = true;
                queue_.clear();
                lock.unlock();
                changed_.notify_all();
                return;
            }
        }
    }

    void commit(std::string_view batch) {
        while (!batch.empty()) {
            const auto flags = static_cast<unsigned char>(batch.front());
            batch.remove_prefix(1);
            const std::string_view channel = take_field(batch);
            OutputFile* out = &channel_out_;
            if (flags & kChannel) {
                const std::string_view bytes = take_field(batch);
                if (channel.empty() || !channel_ids_.emplace(channel).second) continue;
                ++channels_written_;
                write(*out, flags, bytes);
                continue;
            }
            const std::string_view start = take_field(batch);
            const std::string_view stop = take_field(batch);
            const std::string_view title = take_field(batch);
            const std::string_view bytes = take_field(batch);
            if (channel.empty() || !programmes_.insert(channel, start, stop, util::trim(title))) continue;
            out = &programme_out_;
            ++programmes_written_;
            write(*out, flags, bytes);
        }
    }

    void write(OutputFile& out, unsigned char flags, std::string_view bytes) {
        if (!(flags & kCopied)) {
            out.write(bytes);
        } else if (copies_as_written(bytes, 2)) {
            copy_failures_.store(0, std::memory_order_relaxed);
            out.write_checked_elsewhere("\n  ", bytes);
        } else {
            copy_failures_.store(copy_failures_.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
            out.write(serialise_alone_(bytes));
        }
    }

    std::unordered_set<std::string>& channel_ids_;
    SeenProgrammes& programmes_;
    OutputFile& channel_out_;
    OutputFile& programme_out_;
    std::function<std::string(std::string_view)> serialise_alone_;
    long long channels_written_ = 0;
    long long programmes_written_ = 0;
    std::atomic<unsigned> copy_failures_{0};
    std::string batch_;  // being gathered by the parse
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool ended_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once everything above is there
};

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// One pass over one work file: the direct `channel` and `programme` children of the root, each
// serialised (indented) and handed over once complete. In a UTF-8 source without a document type
// declaration an element is handed over as its bytes instead, which spares the events of its
// content; the committer copies it as it stands when it has the serialised form. The pass keeps
// trying that while it succeeds, and ever more rarely once it fails.
class SourcePass {
  public:
    SourcePass(std::unordered_set<std::string>& channel_ids, SeenProgrammes& programmes,
               OutputFile& channel_out, OutputFile& programme_out, std::string* capture = nullptr)
        : capture_(capture), parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) throw std::bad_alloc();
        XML_Parser parser = parser_.get();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &SourcePass::on_start, &SourcePass::on_end);
        XML_SetStartDoctypeDeclHandler(parser, &SourcePass::on_doctype);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThresholdBytes);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
        copying_ = capture_ == nullptr;
        if (capture_ == nullptr) {
            committer_ = std::make_unique<Committer>(
                channel_ids, programmes, channel_out, programme_out,
                [&channel_ids, &programmes, &channel_out, &programme_out](std::string_view raw) {
                    return serialised_alone(channel_ids, programmes, channel_out, programme_out, raw);
                });
        }
    }

    // Parses the next piece; false once the document failed (the failure waits for finish()).
    bool feed(std::string_view bytes) {
        if (failed_) return false;
        if (!started_) {
            started_ = true;
            if (util::detect_xml_encoding(bytes.substr(0, 4096)) != util::XmlEncoding::kUtf8)
                copying_ = false;
        }
        if (copying_) {
            window_.append(bytes);
            bytes = std::string_view(window_).substr(window_.size() - bytes.size());
        }
        const bool parsed = XML_Parse(parser_.get(), bytes.data(), static_cast<int>(bytes.size()),
                                      XML_FALSE) == XML_STATUS_OK;
        fed_ += bytes.size();
        keep_open_element();
        if (!parsed) {
            record_failure();
            return false;
        }
        return true;
    }

    // Ends the document; throws BackendError naming `file_name` when it is not XMLTV.
    void finish(std::string_view file_name) {
        if (!failed_ && XML_Parse(parser_.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) record_failure();
        if (committer_) committer_->finish();
        if (failed_) throw BackendError(invalid_xml_message(file_name, *problem_));
        if (!is_xmltv_root_name(root_name_)) throw BackendError(not_xmltv_message(file_name));
    }

    long long channels_written() const { return committer_ ? committer_->channels_written() : 0; }
    long long programmes_written() const { return committer_ ? committer_->programmes_written() : 0; }

    // The serialisation of `raw`, one element that a parser accepted.
    static std::string serialised_alone(std::unordered_set<std::string>& channel_ids,
                                        SeenProgrammes& programmes, OutputFile& channel_out,
                                        OutputFile& programme_out, std::string_view raw) {
        std::string serialised;
        SourcePass alone(channel_ids, programmes, channel_out, programme_out, &serialised);
        for (std::string_view piece : {std::string_view("<tv>"), raw, std::string_view("</tv>")})
            alone.feed(piece);
        alone.finish("");
        return serialised;
    }

  private:
    enum class Kind { kNone, kChannel, kProgramme };
    struct Open {
        std::size_t name_length = 0;  // of the name at the end of `names_`
        bool has_child = false;
        bool tag_open = true;  // "<name attrs" written, ">" not yet
    };
    static constexpr unsigned kMaxCopyTries = 10;
    // Source bytes held while no element under the root ends.
    static constexpr std::uint64_t kMaxWindowBytes = std::uint64_t{64} << 20;

    void record_failure() {
        failed_ = true;
        if (problem_) return;  // stopped by start()
        XML_Parser parser = parser_.get();
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
        problem_ = util::XmlProblem{text != nullptr ? text : "not well-formed",
                                    XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1};
    }

    // Drops the bytes before the element being copied (all of them when there is none).
    void keep_open_element() {
        if (!copying_) {
            std::string().swap(window_);
            return;
        }
        // Expat may hold back the start of a tag until the next piece: the bytes after the last
        // element under the root stay.
        const std::uint64_t keep = copy_open_ ? element_start_ : settled_;
        if (fed_ - keep > kMaxWindowBytes) {
            copying_ = false;  // nothing under the root ends: not the shape that copying helps
            copy_open_ = false;
            std::string().swap(window_);
            return;
        }
        window_.erase(0, static_cast<std::size_t>(keep - window_offset_));
        window_offset_ = keep;
    }

    static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // Entities and defaulted attributes: the bytes of an element no longer stand on their own.
        static_cast<SourcePass*>(data)->copying_ = false;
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
    // While an element is copied only the title's text is wanted.
    static void XMLCALL on_title_text(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<SourcePass*>(data);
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
            settle(XML_GetCurrentByteCount(parser_.get()));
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
            // After copies that failed, one element in 2, 4, ... 1024 is tried.
            const unsigned failures = std::min(committer_ ? committer_->copy_failures() : 0U, kMaxCopyTries);
            copy_open_ = copying_ && (failures == 0 || ++copy_skips_ % (1U << failures) == 0);
            if (copy_open_) {
                element_start_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get()));
                element_start_tag_ = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_.get()));
                return;
            }
            XML_SetCharacterDataHandler(parser_.get(), &SourcePass::on_text);
        } else {
            if (kind_ == Kind::kNone) return;
            if (copy_open_) {
                if (kind_ == Kind::kProgramme) note_title(name);
                return;
            }
            Open& parent = open_.back();
            close_start_tag(parent);
            if (!pending_.empty() && !only_whitespace(pending_)) {
                append_escaped_text(element_, pending_);
            } else {
                append_indent(element_, depth_ - 1);
            }
            pending_.clear();
            parent.has_child = true;
            if (kind_ == Kind::kProgramme) note_title(name);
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

    // The key's title: the text of the programme's first `title` up to that element's first child.
    void note_title(std::string_view name) {
        if (depth_ == 3 && !title_seen_ && name == "title") {
            title_seen_ = true;
            title_capturing_ = true;
            if (copy_open_) XML_SetCharacterDataHandler(parser_.get(), &SourcePass::on_title_text);
        } else if (depth_ == 4 && title_capturing_) {
            title_capturing_ = false;
            if (copy_open_) XML_SetCharacterDataHandler(parser_.get(), nullptr);
        }
    }

    void close_start_tag(Open& element) {
        if (element.tag_open) {
            element_ += '>';
            element.tag_open = false;
        }
    }

    // Everything up to the end of the current event is read and no later event points before it.
    void settle(int count) {
        settled_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get())) +
                   static_cast<std::uint64_t>(std::max(count, 0));
    }

    void end() {
        const std::size_t depth = depth_--;
        if (depth == 2 && copying_ && !copy_open_) settle(XML_GetCurrentByteCount(parser_.get()));
        if (depth < 2 || kind_ == Kind::kNone) return;
        if (copy_open_) {
            if (depth == 3 && title_capturing_) {
                title_capturing_ = false;
                XML_SetCharacterDataHandler(parser_.get(), nullptr);
            }
            if (depth == 2) finish_copied_element();
            return;
        }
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
        if (depth == 2) {
            XML_SetCharacterDataHandler(parser_.get(), nullptr);
            finish_element();
        }
    }

    // The element just ended, copied as it stands when it has the serialised form; else serialised
    // on its own (which, without a document type declaration, reads it as the document did).
    void finish_copied_element() {
        copy_open_ = false;
        const auto count = static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser_.get()));
        const std::uint64_t end =
            count > 0 ? static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_.get())) + count
                      : element_start_ + element_start_tag_;
        settled_ = end;
        const std::string_view raw =
            std::string_view(window_).substr(static_cast<std::size_t>(element_start_ - window_offset_),
                                             static_cast<std::size_t>(end - element_start_));
        finish_element(raw);
    }

    // Hands the element over to be written unless an earlier one had its channel id or programme
    // key: the serialised element_, or `copied`, the source's bytes of the element.
    void finish_element(std::optional<std::string_view> copied = std::nullopt) {
        const Kind kind = std::exchange(kind_, Kind::kNone);
        if (capture_ != nullptr) {
            *capture_ = std::move(element_);
            return;
        }
        const std::string_view bytes = copied ? *copied : std::string_view(element_);
        if (kind == Kind::kChannel) {
            committer_->add(true, copied.has_value(), {channel_}, bytes);
        } else {
            committer_->add(false, copied.has_value(), {channel_, programme_start_, programme_stop_, title_},
                            bytes);
        }
    }

    std::string* capture_;  // the one element of a pass that serialises an element alone
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    std::optional<util::XmlProblem> problem_;
    bool failed_ = false;
    bool started_ = false;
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
    std::unique_ptr<Committer> committer_;  // none when serialising an element alone

    // Copying: the source's bytes from window_offset_ on (the element being copied and what follows).
    bool copying_ = true;
    bool copy_open_ = false;
    unsigned copy_skips_ = 0;
    std::string window_;
    std::uint64_t window_offset_ = 0;
    std::uint64_t fed_ = 0;
    std::uint64_t settled_ = 0;
    std::uint64_t element_start_ = 0;
    std::size_t element_start_tag_ = 0;
};

// One pass over one source with the fast reader: every `channel` and `programme` under the root is
// handed over as its bytes, with its key, and the committer copies or serialises it. The reader
// refuses what it does not know; the source then has to be merged by SourcePass, from the start of
// the merge (the elements handed over so far are already in the outputs).
class FastSourcePass final : public util::FastXmlEvents {
  public:
    FastSourcePass(std::unordered_set<std::string>& channel_ids, SeenProgrammes& programmes,
                   OutputFile& channel_out, OutputFile& programme_out)
        : reader_(this, kMaxDepth),
          committer_(channel_ids, programmes, channel_out, programme_out,
                     [&channel_ids, &programmes, &channel_out, &programme_out](std::string_view raw) {
                         return SourcePass::serialised_alone(channel_ids, programmes, channel_out,
                                                             programme_out, raw);
                     }) {}

    // Reads the next piece; false once the reader refused.
    bool feed(std::string_view bytes) {
        if (refused_) return false;
        window_.append(bytes);
        read(false);
        return !refused_;
    }

    // Ends the source: false when the reader refused it; throws BackendError naming `file_name`
    // when it is well-formed but not XMLTV.
    bool finish(std::string_view file_name) {
        if (!refused_) read(true);
        if (refused_ || !reader_.accepted()) return false;
        committer_.finish();
        if (!is_xmltv_root_name(root_name_)) throw BackendError(not_xmltv_message(file_name));
        return true;
    }

    long long channels_written() const { return committer_.channels_written(); }
    long long programmes_written() const { return committer_.programmes_written(); }

  private:
    enum class Kind { kNone, kChannel, kProgramme };
    // Source bytes held while no element under the root ends.
    static constexpr std::uint64_t kMaxWindowBytes = std::uint64_t{64} << 20;

    void read(bool last) {
        const auto from = static_cast<std::size_t>(reader_.consumed() - window_offset_);
        reader_.read(std::string_view(window_).substr(from), last);
        if (reader_.refused()) {
            refused_ = true;
            std::string().swap(window_);
            return;
        }
        // The element being handed over stays, and the incomplete markup the reader reads again.
        const std::uint64_t keep = kind_ != Kind::kNone ? element_start_ : reader_.consumed();
        if (window_offset_ + window_.size() - keep > kMaxWindowBytes) {
            refused_ = true;  // nothing under the root ends: not the shape of a guide
            std::string().swap(window_);
            return;
        }
        window_.erase(0, static_cast<std::size_t>(keep - window_offset_));
        window_offset_ = keep;
    }

    std::string_view window_bytes(std::uint64_t from, std::uint64_t to) const {
        return std::string_view(window_).substr(static_cast<std::size_t>(from - window_offset_),
                                                static_cast<std::size_t>(to - from));
    }

    void attribute_value(const util::FastXmlAttributeBytes& attribute, std::string& out) {
        util::decode_xml_attribute_value(attribute.raw_value, out);
    }

    void start(const util::FastXmlStartTag& tag) override {
        if (tag.depth == 1) {
            root_name_ = std::string(tag.name);
            return;
        }
        if (tag.depth == 2) {
            if (tag.name == "channel") {
                kind_ = Kind::kChannel;
            } else if (tag.name == "programme") {
                kind_ = Kind::kProgramme;
            } else {
                return;
            }
            element_start_ = tag.offset;
            channel_.clear();
            programme_start_.clear();
            programme_stop_.clear();
            title_.clear();
            title_seen_ = false;
            title_capturing_ = false;
            for (const util::FastXmlAttributeBytes& attribute : *tag.attributes) {
                if (kind_ == Kind::kChannel && attribute.name == "id") {
                    attribute_value(attribute, value_);
                    channel_ = util::trim(value_);
                } else if (kind_ == Kind::kProgramme) {
                    if (attribute.name == "channel") attribute_value(attribute, channel_);
                    if (attribute.name == "start") attribute_value(attribute, programme_start_);
                    if (attribute.name == "stop") attribute_value(attribute, programme_stop_);
                }
            }
            return;
        }
        if (kind_ != Kind::kProgramme) return;
        // The key's title: the text of the programme's first `title` up to that element's first child.
        if (tag.depth == 3 && !title_seen_ && tag.name == "title") {
            title_seen_ = true;
            title_capturing_ = !tag.empty;
            title_from_ = tag.offset + tag.bytes.size();
        } else if (tag.depth == 4 && title_capturing_) {
            take_title(tag.offset);
        }
    }

    void end(std::size_t depth, std::uint64_t tag_offset, std::uint64_t end_offset) override {
        if (kind_ == Kind::kNone) return;
        if (depth == 3 && title_capturing_) take_title(tag_offset);
        if (depth != 2) return;
        const std::string_view bytes = window_bytes(element_start_, end_offset);
        if (kind_ == Kind::kChannel) {
            committer_.add(true, true, {channel_}, bytes);
        } else {
            committer_.add(false, true, {channel_, programme_start_, programme_stop_, title_}, bytes);
        }
        kind_ = Kind::kNone;
    }

    void take_title(std::uint64_t until) {
        title_capturing_ = false;
        util::append_xml_character_data(window_bytes(title_from_, until), title_);
    }

    util::FastXmlReader reader_;
    bool refused_ = false;
    std::string root_name_;
    Kind kind_ = Kind::kNone;
    std::string channel_;
    std::string programme_start_;
    std::string programme_stop_;
    std::string title_;
    std::string value_;
    bool title_seen_ = false;
    bool title_capturing_ = false;
    std::uint64_t title_from_ = 0;
    // The source's bytes from window_offset_ on: the element being handed over and what follows.
    std::string window_;
    std::uint64_t window_offset_ = 0;
    std::uint64_t element_start_ = 0;
    Committer committer_;  // last: its thread starts once everything above is there
};

// An unnamed file beside `near` (removed when closed), for the programmes.
util::FileDescriptor open_spool(const std::filesystem::path& near) {
    int descriptor = util::open_anonymous_file(near);
    if (descriptor < 0) throw_errno(errno, "Cannot create a temporary file in", near);
    return util::FileDescriptor(descriptor);
}

// Appends the whole spool to the output descriptor (in the kernel where it can).
void append_spool(int spool, int output, const std::filesystem::path& path) {
    std::uint64_t offset = 0;
#ifdef __linux__
    off_t copied_to = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(spool, &copied_to, output, nullptr, kReadBytes * 64, 0);
        if (copied > 0) continue;
        if (copied == 0) return;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            throw_errno(errno, "Cannot write", path);
        }
        break;
    }
    offset = static_cast<std::uint64_t>(copied_to);
#endif
    std::string buffer(kReadBytes, '\0');
    for (;;) {
        long long length = 0;
        do {
            length = util::read_at(spool, buffer.data(), buffer.size(), offset);
        } while (length < 0 && errno == EINTR);
        if (length < 0) throw_errno(errno, "Cannot read the programmes spooled for", path);
        if (length == 0) return;
        std::string_view rest(buffer.data(), static_cast<std::size_t>(length));
        while (!rest.empty()) {
            const long long written = util::write_some(output, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "Cannot write", path);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        offset += static_cast<std::uint64_t>(length);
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

void read_in_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take) {
    const util::FileDescriptor file(util::open_for_reading(path));
    if (!file.valid()) throw_errno(errno, "Cannot read", path);
    std::string buffer(kReadBytes, '\0');
    for (;;) {
        long long length = 0;
        do {
            length = util::read_some(file.get(), buffer.data(), buffer.size());
        } while (length < 0 && errno == EINTR);
        if (length < 0) throw_errno(errno, "Cannot read", path);
        if (length == 0 || !take(std::string_view(buffer.data(), static_cast<std::size_t>(length)))) return;
    }
}

bool is_xmltv_root_name(std::string_view name) {
    if (const auto brace = name.rfind('}'); brace != std::string_view::npos) name.remove_prefix(brace + 1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return util::iequals_ascii(name, "tv");
}

XmltvRoot load_xmltv(const std::filesystem::path& path) {
    const std::string file_name = util::path_to_utf8(path.filename());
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

namespace {

// What one run of the merge writes: the output's temporary file, the spool, their checks and the
// keys seen so far.
struct MergeOutput {
    MergeOutput(const std::filesystem::path& temporary, const std::filesystem::path& directory)
        : output(util::open_for_writing(temporary, util::WriteOpen::kTruncate, 0644)) {
        if (!output.valid()) throw_errno(errno, "Cannot write", temporary);
        spool = open_spool(directory);
        channel_out = std::make_unique<OutputFile>(
            output.get(), temporary, [this](std::string_view bytes) { channel_check.feed(bytes); });
        programme_out = std::make_unique<OutputFile>(
            spool.get(), directory, [this](std::string_view bytes) { programme_check.feed(bytes); });
        channel_out->write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"");
        channel_out->write(kProgramName);
        channel_out->write("\">");
        programme_check.feed("<tv>");
    }

    util::FileDescriptor output;
    util::FileDescriptor spool;
    PartCheck channel_check;    // the header and the channels, closed by the footer
    PartCheck programme_check;  // the programmes inside <tv>...</tv>
    std::unique_ptr<OutputFile> channel_out;
    std::unique_ptr<OutputFile> programme_out;
    std::unordered_set<std::string> channel_ids;
    SeenProgrammes programmes;
    MergeCounts counts;
};

struct MergedSource {
    std::string file_name;
    std::filesystem::path work_file;
};

}  // namespace

struct StreamingMerge::State {
    std::filesystem::path output_path;
    std::filesystem::path directory;
    std::filesystem::path temporary;
    bool installed = false;
    std::unique_ptr<MergeOutput> out;
    std::vector<MergedSource> merged;
    // Set once the fast reader refused a source: every source is then read by SourcePass.
    bool conforming_only = false;
    MergedSource current;
    std::unique_ptr<FastSourcePass> fast;
    std::unique_ptr<SourcePass> pass;
    std::unique_ptr<PieceQueueThread> feeder;

    // The whole of `path` through a SourcePass into `out`.
    void merge_file(const std::filesystem::path& path, std::string_view file_name) {
        SourcePass source(out->channel_ids, out->programmes, *out->channel_out, *out->programme_out);
        read_in_pieces(path, [&](std::string_view piece) { return source.feed(piece); });
        source.finish(file_name);
        out->counts.channels += source.channels_written();
        out->counts.programmes += source.programmes_written();
    }

    // The fast reader refused the current source, whose bytes are at `bytes`: the merge starts
    // over with fresh outputs and keys, every source read by SourcePass, so that results and
    // failures are the conforming parser's.
    void start_over(const std::filesystem::path& bytes) {
        conforming_only = true;
        out.reset();
        out = std::make_unique<MergeOutput>(temporary, directory);
        for (const MergedSource& source : merged) merge_file(source.work_file, source.file_name);
        merge_file(bytes, current.file_name);
    }
};

StreamingMerge::StreamingMerge(const std::filesystem::path& output_path) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.output_path = output_path;
    state.directory =
        output_path.parent_path().empty() ? std::filesystem::path(".") : output_path.parent_path();
    std::filesystem::create_directories(state.directory);
    state.temporary = output_path;
    state.temporary += ".tmp";
    try {
        state.out = std::make_unique<MergeOutput>(state.temporary, state.directory);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(state.temporary, ignored);
        throw;
    }
}

StreamingMerge::~StreamingMerge() {
    // The threads go first: they write through the outputs.
    state_->feeder.reset();
    state_->fast.reset();
    state_->pass.reset();
    if (!state_->installed) {
        std::error_code ignored;
        std::filesystem::remove(state_->temporary, ignored);
    }
}

void StreamingMerge::begin_source(std::string file_name, std::filesystem::path work_file) {
    State& state = *state_;
    state.feeder.reset();
    state.current = {std::move(file_name), std::move(work_file)};
    MergeOutput& out = *state.out;
    if (state.conforming_only) {
        state.pass = std::make_unique<SourcePass>(out.channel_ids, out.programmes, *out.channel_out,
                                                  *out.programme_out);
        state.feeder = std::make_unique<PieceQueueThread>(
            [pass = state.pass.get()](std::string_view piece) { return pass->feed(piece); });
    } else {
        state.fast = std::make_unique<FastSourcePass>(out.channel_ids, out.programmes, *out.channel_out,
                                                      *out.programme_out);
        state.feeder = std::make_unique<PieceQueueThread>(
            [fast = state.fast.get()](std::string_view piece) { return fast->feed(piece); });
    }
}

void StreamingMerge::feed(std::string_view bytes) { state_->feeder->feed(bytes); }

void StreamingMerge::end_source(const std::filesystem::path& bytes) {
    State& state = *state_;
    state.feeder->finish();
    state.feeder.reset();
    if (state.fast) {
        const bool read = state.fast->finish(state.current.file_name);
        if (read) {
            state.out->counts.channels += state.fast->channels_written();
            state.out->counts.programmes += state.fast->programmes_written();
        }
        state.fast.reset();
        if (!read) state.start_over(bytes);
    } else {
        state.pass->finish(state.current.file_name);
        state.out->counts.channels += state.pass->channels_written();
        state.out->counts.programmes += state.pass->programmes_written();
        state.pass.reset();
    }
    state.merged.push_back(std::move(state.current));
}

MergeCounts StreamingMerge::finish() {
    State& state = *state_;
    MergeOutput& out = *state.out;
    if (out.counts.channels == 0) throw BackendError("Managed EPG sources produced no channels.");
    if (out.counts.programmes == 0) throw BackendError("Managed EPG sources produced no programme listings.");
    out.channel_out->flush();
    out.programme_out->flush();
    out.channel_check.feed(kOutputFooter);
    out.programme_check.feed("</tv>");
    append_spool(out.spool.get(), out.output.get(), state.temporary);
    if (util::write_some(out.output.get(), kOutputFooter.data(), kOutputFooter.size()) !=
        static_cast<long long>(kOutputFooter.size())) {
        throw_errno(errno, "Cannot write", state.temporary);
    }
    const std::string name = util::path_to_utf8(state.temporary.filename());
    out.channel_check.finish(name);
    out.programme_check.finish(name);
    util::atomic_install_file(state.temporary, state.output_path);
    state.installed = true;
    return out.counts;
}

MergeCounts merge_xmltv(const std::vector<std::filesystem::path>& paths,
                        const std::filesystem::path& output_path) {
    StreamingMerge merge(output_path);
    for (const auto& path : paths) {
        merge.begin_source(util::path_to_utf8(path.filename()), path);
        read_in_pieces(path, [&](std::string_view piece) {
            merge.feed(piece);
            return true;
        });
        merge.end_source(path);
    }
    return merge.finish();
}

}  // namespace halvorn::managed_epg_backend
