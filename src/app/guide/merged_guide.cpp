#include "app/guide/merged_guide.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/core/app_module.hpp"
#include "app/guide/guide_channel.hpp"
#include "app/guide/guide_gzip.hpp"
#include "app/guide/matching.hpp"
#include "app/guide/merged_guide_format.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "util/build_temporary.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/xml_check.hpp"
#include "util/xml_stream.hpp"
#include "util/xml_writer.hpp"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;
using util::BuildTemporary;
using util::XmlFileWriter;

// Element text is stored in its element instead of a node of its own: a listings file is mostly
// elements holding nothing but text, so this saves a node per element.
constexpr unsigned kListingsParseOptions =
    pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata;
// The filtered copy keeps the source's layout, white space between elements included.
constexpr unsigned kLayoutKeepingParseOptions = kListingsParseOptions | pugi::parse_ws_pcdata;

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Parallel formatting: chunks formatted ahead of the writer, and threads.
constexpr std::size_t kChunksInFlight = 4;
constexpr unsigned kMaxFormatThreads = 2;

[[noreturn]] void throw_errno(int error, const std::string& action, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), action + " " + util::path_to_utf8(path));
}

bool is_character_data(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

bool is_element(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

bool is_named(const pugi::xml_node& node, const char* name) {
    return is_element(node) && std::strcmp(node.name(), name) == 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view attribute_view(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

// White space only, as a blank text that indentation may replace.
bool is_blank(std::string_view text) {
    for (char c : text) {
        if (is_ascii_space(c)) continue;
        if (static_cast<unsigned char>(c) < 0x80) return false;
        return util::trim(text).empty();
    }
    return true;
}

std::string today_yyyymmdd() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &now);
#else
    ::localtime_r(&now, &local);
#endif
    std::array<char, 16> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d", &local);
    return std::string(text.data(), length);
}

// A run of character data (an element's text, or the text after a child element), repaired.
class TextRun {
  public:
    std::string_view view() const { return view_; }
    bool empty() const { return view_.empty(); }

    void set(std::string_view text) {
        owned_.clear();
        view_ = text;
    }
    void append(std::string_view part) {
        if (part.empty()) return;
        if (view_.empty()) {
            view_ = part;
            return;
        }
        if (view_.data() != owned_.data()) owned_.assign(view_);
        owned_ += part;
        view_ = owned_;
    }
    // The text repair, for runs that can hold a reference at all.
    void repair() {
        // Not memchr: an empty view may hold a null pointer, which memchr must never be given.
        if (view_.find('&') == std::string_view::npos) return;
        std::string repaired = repair_escaped_text(view_);
        if (repaired == view_) return;
        owned_ = std::move(repaired);
        view_ = owned_;
    }

  private:
    std::string_view view_;
    std::string owned_;
};

// Changes made to one written element: an attribute value replaced (alias ids), the text of its
// first `display-name` child replaced or, when it has none, such a child added as its first child
// (alias names), and children left out (the filtered copy).
struct ElementEdits {
    const char* attribute_name = nullptr;
    std::string_view attribute_value;
    bool set_display_name = false;
    std::string_view display_name;
    std::function<bool(const pugi::xml_node&)> keep_child;
};

enum class Layout {
    kIndented,  // two spaces per level, as the merged guide is written
    kAsParsed,  // the parsed text and white space, as the filtered copy is written
};

// Writes element trees with an explicit stack, so that no input nests deep enough to exhaust the
// call stack of a request thread.
class TreeWriter {
  public:
    TreeWriter(XmlFileWriter& out, Layout layout) : out_(out), layout_(layout) {}

    // Writes `top` and everything under it as an element at `level`; its tail is the caller's.
    void write(const pugi::xml_node& top, int level, const ElementEdits& edits = {}) {
        top_ = top;
        edits_ = &edits;
        display_name_target_ = edits.set_display_name ? top.child("display-name") : pugi::xml_node();
        stack_.clear();
        if (!open(top, level)) return;
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            if (frame.next) {
                const pugi::xml_node child = frame.next;
                frame.next = next_written_element(frame.element, child.next_sibling());
                const int child_level = frame.level + 1;
                if (!open(child, child_level)) write_tail(child);
                continue;
            }
            const pugi::xml_node element = frame.element;
            stack_.pop_back();
            out_.raw("</");
            out_.raw(element.name());
            out_.raw(">");
            if (!stack_.empty()) write_tail(element);
        }
    }

  private:
    struct Frame {
        pugi::xml_node element;
        pugi::xml_node next;  // next child element to write
        int level = 0;
    };

    // The first element at or after `node` among the children of `parent` that is written.
    pugi::xml_node next_written_element(const pugi::xml_node& parent, pugi::xml_node node) const {
        const bool filtered = parent == top_ && edits_->keep_child;
        for (; node; node = node.next_sibling()) {
            if (is_element(node) && (!filtered || edits_->keep_child(node))) return node;
        }
        return {};
    }

    // Collects the character data from `node` up to the next element; returns that element.
    static pugi::xml_node collect_run(pugi::xml_node node, TextRun& run) {
        for (; node && !is_element(node); node = node.next_sibling()) {
            if (is_character_data(node)) run.append(node.value());
        }
        return node;
    }

    // Opens `element`; writes it whole and returns false when it has no child element to write.
    bool open(const pugi::xml_node& element, int level) {
        // The sources are checked against this bound; the tree may be written while that check
        // still runs, and must never grow the output with the square of an unchecked depth.
        if (static_cast<std::size_t>(level) + 1 > kMaxXmlDepth) {
            throw XmlParseError("element nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
        }
        out_.raw("<");
        out_.raw(element.name());
        const bool edited = element == top_;
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            out_.raw(" ");
            out_.raw(attribute.name());
            out_.raw("=\"");
            if (edited && edits_->attribute_name != nullptr &&
                std::strcmp(attribute.name(), edits_->attribute_name) == 0) {
                out_.attribute_value(edits_->attribute_value);
            } else {
                out_.attribute_value(attribute.value());
            }
            out_.raw("\"");
        }
        TextRun text;
        text.set(element.value());
        collect_run(element.first_child(), text);
        if (element == display_name_target_) {
            text.set(edits_->display_name);
        } else {
            text.repair();
        }
        const pugi::xml_node first = next_written_element(element, element.first_child());
        const bool add_display_name = edited && edits_->set_display_name && !display_name_target_;
        if (!first && !add_display_name) {
            if (text.empty()) {
                out_.raw(" />");
            } else {
                out_.raw(">");
                out_.text(text.view());
                out_.raw("</");
                out_.raw(element.name());
                out_.raw(">");
            }
            return false;
        }
        out_.raw(">");
        if (layout_ == Layout::kIndented && is_blank(text.view())) {
            out_.indent(level + 1);
        } else {
            out_.text(text.view());
        }
        if (add_display_name) {
            // First, where XMLTV wants the display names of a channel.
            out_.raw("<display-name>");
            out_.text(edits_->display_name);
            out_.raw("</display-name>");
            if (layout_ == Layout::kIndented) out_.indent(first ? level + 1 : level);
            if (!first) {
                out_.raw("</");
                out_.raw(element.name());
                out_.raw(">");
                return false;
            }
        }
        stack_.push_back({element, first, level});
        return true;
    }

    // The text after `child`, a child of the element on top of the stack.
    void write_tail(const pugi::xml_node& child) {
        TextRun tail;
        collect_run(child.next_sibling(), tail);
        tail.repair();
        const Frame& parent = stack_.back();
        if (layout_ == Layout::kIndented && is_blank(tail.view())) {
            out_.indent(parent.next ? parent.level + 1 : parent.level);
        } else {
            out_.text(tail.view());
        }
    }

    XmlFileWriter& out_;
    Layout layout_;
    pugi::xml_node top_;
    const ElementEdits* edits_ = nullptr;
    pugi::xml_node display_name_target_;
    std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// Merged build

// Pieces of the listings file, read again by offset. The descriptor stays open from the first read
// to the last, so a file replaced meanwhile never mixes two versions.
class ListingsFile {
  public:
    ListingsFile(util::FileDescriptor descriptor, fs::path path)
        : descriptor_(std::move(descriptor)), path_(std::move(path)) {}
    int descriptor() const { return descriptor_.get(); }
    util::XmlEncoding encoding = util::XmlEncoding::kUtf8;

    std::string read(std::uint64_t offset, std::uint64_t size) const {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long long length =
                util::read_at(descriptor_.get(), bytes.data() + done, bytes.size() - done, offset + done);
            if (length < 0 && errno == EINTR) continue;
            if (length < 0) throw_errno(errno, "Cannot read", path_);
            if (length == 0) throw UserError("halvorn-real-guide.xml changed while the guide was built.");
            done += static_cast<std::size_t>(length);
        }
        return bytes;
    }

  private:
    util::FileDescriptor descriptor_;
    fs::path path_;
};

// An attribute of an element under the root, as the tree parser reads it. The streaming parser's
// value is the same unless the start tag holds a reference (a declared entity stays as written in
// the tree).
std::string top_attribute(const util::XmlTopElement& element, const char* name, util::XmlEncoding encoding) {
    if (!element.start_tag_has_reference) return std::string(element.attribute(name).value_or(""));
    pugi::xml_document document;
    parse_xml_piece(document, element.bytes, kListingsParseOptions, encoding);
    return document.first_child().attribute(name).value();
}

// Wanted ids of the catalogue in document order, first occurrence of each.
std::vector<std::string> requested_ids(const pugi::xml_node& catalogue_root) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const pugi::xml_node& channel : catalogue_root.children("channel")) {
        std::string_view id = attribute_view(channel, "xmltv_id");
        if (id.empty()) id = attribute_view(channel, "id");
        std::string trimmed = util::trim(id);
        if (!trimmed.empty() && seen.insert(trimmed).second) ids.push_back(std::move(trimmed));
    }
    return ids;
}

std::string_view first_not_empty(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        if (!text.empty()) return text;
    }
    return {};
}

// Programme copies for an alias come from the listings again: byte ranges that hold one channel's
// programmes (and whatever stands between two of them), at most this long each.
constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 20;
// A segment that holds programmes of more wanted channels than this is read for any of them.
constexpr std::size_t kSegmentChannels = 64;

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What one streaming read of the listings finds about the channels the build may want (the
// catalogue's and the guide map's): the first definition of each, its programme count, where its
// programmes are, and the root's start tag.
class ListingsScan {
  public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    struct Wanted {
        std::optional<std::string> definition;  // the first channel element's bytes
        std::size_t programmes = 0;
        bool mapped = false;
        std::vector<ByteRange> runs;  // of a mapped channel's programmes
    };
    struct Segment {
        ByteRange range;
        std::vector<std::uint32_t> channels;  // wanted channels with programmes in it
        bool mixed = false;                   // more than kSegmentChannels of them
    };

    explicit ListingsScan(const std::vector<std::string>& ids) : ids_(ids) {
        wanted_.resize(ids_.size());
        for (std::size_t i = 0; i < ids_.size(); ++i)
            numbers_.emplace(ids_[i], static_cast<std::uint32_t>(i));
    }

    void mark_mapped(std::uint32_t number) { wanted_[number].mapped = true; }

    std::uint32_t number_of(std::string_view id) const {
        const auto found = numbers_.find(id);
        return found == numbers_.end() ? kNone : found->second;
    }
    const Wanted& wanted(std::uint32_t number) const { return wanted_[number]; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::string& root_start_tag() const { return root_start_tag_; }

    // Called for each segment as soon as it is read, with its bytes (valid only during the call).
    std::function<void(std::size_t index, const Segment& segment)> on_segment;

    // Reads the whole listings file; throws XmlParseError when the check refuses it.
    void read(ListingsFile& listings) {
        util::XmlTopLevelCallbacks callbacks;
        callbacks.on_root = [&](std::string_view start_tag, util::XmlEncoding encoding) {
            root_start_tag_.assign(start_tag);
            listings.encoding = encoding;
        };
        callbacks.on_element = [&](const util::XmlTopElement& element) { add(element, listings.encoding); };
        callbacks.on_segment = [&](std::uint64_t offset, std::string_view bytes) {
            segments_.push_back({{offset, bytes.size()}, std::move(segment_channels_), segment_mixed_});
            segment_channels_.clear();
            segment_mixed_ = false;
            if (on_segment) on_segment(segments_.size() - 1, segments_.back());
        };
        const util::XmlCheckOptions rules{.max_depth = kMaxXmlDepth, .on_element = {}};
        if (auto problem = util::read_xml_top_level(listings.descriptor(), rules, callbacks)) {
            throw XmlParseError(problem->to_string());
        }
    }

  private:
    void add(const util::XmlTopElement& element, util::XmlEncoding encoding) {
        const std::uint32_t previous = previous_programme_;
        previous_programme_ = kNone;
        if (element.name == "channel") {
            const std::string id = top_attribute(element, "id", encoding);
            const std::uint32_t number = number_of(util::trim_view(id));
            if (number != kNone && !wanted_[number].definition)
                wanted_[number].definition.emplace(element.bytes);
            return;
        }
        if (element.name != "programme") return;
        const std::uint32_t number = channel_number(element, encoding);
        if (number == kNone) return;
        previous_programme_ = number;
        Wanted& wanted = wanted_[number];
        ++wanted.programmes;
        if (!segment_mixed_ && std::find(segment_channels_.begin(), segment_channels_.end(), number) ==
                                   segment_channels_.end()) {
            segment_channels_.push_back(number);
            if (segment_channels_.size() > kSegmentChannels) {
                segment_mixed_ = true;
                segment_channels_.clear();
            }
        }
        if (!wanted.mapped) return;
        const std::uint64_t end = element.offset + element.bytes.size();
        if (previous == number && !wanted.runs.empty() && wanted.runs.back().size < kRunBytes) {
            wanted.runs.back().size = end - wanted.runs.back().offset;
        } else {
            wanted.runs.push_back({element.offset, element.bytes.size()});
        }
    }

    // The wanted number of a programme's channel. A channel's programmes mostly stand together, so
    // the last one is remembered rather than looked up again.
    std::uint32_t channel_number(const util::XmlTopElement& element, util::XmlEncoding encoding) {
        if (element.start_tag_has_reference)
            return number_of(util::trim_view(top_attribute(element, "channel", encoding)));
        const std::string_view channel = element.attribute("channel").value_or("");
        if (!last_channel_valid_ || channel != last_channel_) {
            last_channel_.assign(channel);
            last_channel_valid_ = true;
            last_channel_number_ = number_of(util::trim_view(channel));
        }
        return last_channel_number_;
    }

    const std::vector<std::string>& ids_;
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    std::string last_channel_;
    bool last_channel_valid_ = false;
    std::uint32_t last_channel_number_ = kNone;
    std::vector<Wanted> wanted_;
    std::vector<Segment> segments_;
    std::vector<std::uint32_t> segment_channels_;
    bool segment_mixed_ = false;
    std::uint32_t previous_programme_ = kNone;
    std::string root_start_tag_;
};

// What the build writes, worked out completely before anything is written.
struct GuidePlan {
    struct Channel {
        std::uint32_t number;  // of the channel whose definition is copied
        std::string alias;     // empty for a catalogue channel
        std::optional<std::string> display_name;
    };
    struct AliasProgrammes {
        std::string alias;
        std::uint32_t number;  // of the mapped channel
    };
    std::vector<Channel> channels;
    std::vector<char> included;  // by wanted number
    std::vector<AliasProgrammes> alias_programmes;
    std::size_t requested = 0;  // the wanted numbers below this are the catalogue's
    MergedGuideResult result;
};

// The channels the build may want: the catalogue's, then the guide map's targets of the rows.
std::vector<std::string> wanted_ids(const std::vector<std::string>& requested,
                                    const std::vector<PlaylistChannel>& rows, const EpgMap& mapping) {
    std::vector<std::string> ids = requested;
    std::unordered_set<std::string> seen(requested.begin(), requested.end());
    for (const PlaylistChannel& row : rows) {
        const auto entry = mapping.find(channel_key(row));
        if (entry == mapping.end()) continue;
        std::string mapped = util::trim(entry->second);
        if (!mapped.empty() && seen.insert(mapped).second) ids.push_back(std::move(mapped));
    }
    return ids;
}

GuidePlan plan_guide(const std::vector<std::string>& requested, const ListingsScan& listings,
                     const std::vector<PlaylistChannel>& rows, const EpgMap& mapping,
                     std::size_t wanted_count) {
    GuidePlan plan;
    plan.requested = requested.size();
    MergedGuideResult& result = plan.result;
    std::set<std::string> missing;
    std::unordered_set<std::string> output_ids;
    std::unordered_set<std::string> with_programmes;
    plan.included.assign(wanted_count, 0);

    for (const std::string& id : requested) {
        const std::uint32_t number = listings.number_of(id);
        if (number == ListingsScan::kNone || !listings.wanted(number).definition) {
            missing.insert(id);
            continue;
        }
        plan.channels.push_back({number, {}, std::nullopt});
        plan.included[number] = 1;
        output_ids.insert(id);
        result.programmes += listings.wanted(number).programmes;
        if (listings.wanted(number).programmes > 0) with_programmes.insert(id);
    }

    // Rows that share a key and a mapping (backup streams of one channel) add their copies once.
    std::set<std::pair<std::string, std::string>> aliased;
    for (const PlaylistChannel& row : rows) {
        const std::string key = channel_key(row);
        const auto entry = mapping.find(key);
        if (entry == mapping.end()) continue;
        const std::string mapped = util::trim(entry->second);
        if (mapped.empty()) continue;
        const std::uint32_t number = listings.number_of(mapped);
        if (number == ListingsScan::kNone || !listings.wanted(number).definition) {
            missing.insert(mapped);
            continue;
        }
        std::string alias = util::trim(first_not_empty({row.tvg_id, key, row.name}));
        if (alias.empty() || alias == mapped || !aliased.emplace(alias, mapped).second) continue;
        if (output_ids.insert(alias).second) {
            std::string name = util::trim(first_not_empty({row.tvg_name, row.name}));
            plan.channels.push_back(
                {number, alias, name.empty() ? std::nullopt : std::optional<std::string>(std::move(name))});
            result.manual_aliases.push_back({mapped, alias});
        }
        const std::size_t copies = listings.wanted(number).programmes;
        result.programmes += copies;
        result.manual_alias_programmes += copies;
        if (copies > 0) with_programmes.insert(alias);
        plan.alias_programmes.push_back({std::move(alias), number});
    }

    result.channels = plan.channels.size();
    for (const std::string& id : output_ids) {
        if (!with_programmes.contains(id)) missing.insert(id);
    }
    result.missing_ids.assign(missing.begin(), missing.end());
    return plan;
}

const ElementEdits kNoEdits;

// The programmes of a piece of the listings whose trimmed `channel` passes `keep`, formatted as
// the guide writes them, with `edits` applied.
template <typename Keep>
std::string format_programmes_as_tree(std::string_view bytes, util::XmlEncoding encoding, const Keep& keep,
                                      const ElementEdits& edits) {
    pugi::xml_document piece;
    parse_xml_piece(piece, bytes, kListingsParseOptions, encoding);
    XmlFileWriter out;
    TreeWriter tree(out, Layout::kIndented);
    for (pugi::xml_node node = piece.first_child(); node; node = node.next_sibling()) {
        if (!is_named(node, "programme") || !keep(util::trim_view(attribute_view(node, "channel")))) continue;
        out.indent(1);
        tree.write(node, 1, edits);
    }
    return out.take();
}

// The same, straight from the bytes when the piece holds only plain shapes (as good as every guide):
// the tree costs more than all the rest of the writing.
template <typename Keep>
std::string format_programmes(std::string_view bytes, util::XmlEncoding encoding, const Keep& keep,
                              const ElementEdits& edits) {
    const bool channel_edit =
        edits.attribute_name != nullptr && std::strcmp(edits.attribute_name, "channel") == 0;
    if (encoding == util::XmlEncoding::kUtf8 && !edits.set_display_name && !edits.keep_child &&
        (edits.attribute_name == nullptr || channel_edit)) {
        std::optional<std::string> plain = format_plain_programmes(
            bytes, keep,
            channel_edit ? std::optional<std::string_view>(edits.attribute_value) : std::nullopt);
        if (plain) return std::move(*plain);
    }
    return format_programmes_as_tree(bytes, encoding, keep, edits);
}

// The catalogue's programmes formatted while the listings are still being read, on a thread of its
// own, so that the first read does not leave the second core idle. Which channels the guide
// includes is known only at the end (a channel without a definition is left out), so each segment
// is formatted on the guess that every catalogue channel is included; the writer uses a segment's
// output only where the guess held, and formats the others again. The output goes to an unlinked
// file beside the guide, so memory stays flat. The thread reads each segment from the listings
// itself, by its range: a thread that falls behind while the catalogue's channels are read catches
// up while the rest is, where a queue of bytes would have to be bounded and drop segments.
class ProgrammeSpill {
  public:
    // Nothing when no file can be made there: the build then formats everything itself.
    static std::unique_ptr<ProgrammeSpill> open(const fs::path& output, const ListingsScan& scan,
                                                std::size_t requested, const ListingsFile& listings) {
        if (std::thread::hardware_concurrency() < 2) return nullptr;
        const fs::path directory = output.has_parent_path() ? output.parent_path() : fs::path(".");
        // Nameless where the file system allows it, so that not even a killed build leaves it behind.
        util::FileDescriptor file(util::open_anonymous_file(directory));
        if (!file.valid()) return nullptr;
        return std::make_unique<ProgrammeSpill>(std::move(file), scan, requested, listings);
    }

    ProgrammeSpill(util::FileDescriptor file, const ListingsScan& scan, std::size_t requested,
                   const ListingsFile& listings)
        : file_(std::move(file)), scan_(scan), requested_(requested), listings_(listings), thread_([this] {
              run();
          }) {}
    ProgrammeSpill(const ProgrammeSpill&) = delete;
    ProgrammeSpill& operator=(const ProgrammeSpill&) = delete;
    ~ProgrammeSpill() {
        {
            std::lock_guard lock(mutex_);
            pending_.clear();
        }
        finish();
    }

    // A segment just read; queued when it holds catalogue programmes.
    void offer(std::size_t index, const ListingsScan::Segment& segment) {
        const bool catalogue =
            segment.mixed || std::any_of(segment.channels.begin(), segment.channels.end(),
                                         [this](std::uint32_t n) { return n < requested_; });
        if (!catalogue) return;
        {
            std::lock_guard lock(mutex_);
            pending_.emplace_back(index, segment.range);
        }
        changed_.notify_all();
    }

    // Stops the thread once the segment in hand is formatted; the writer formats those still queued.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Where the output of segment `index` lies in the file; only after finish().
    std::optional<ByteRange> formatted(std::size_t index) const {
        const auto found = formatted_.find(index);
        if (found == formatted_.end()) return std::nullopt;
        return found->second;
    }

    std::string read(ByteRange range) const {
        std::string bytes(static_cast<std::size_t>(range.size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long long length =
                util::read_at(file_.get(), bytes.data() + done, bytes.size() - done, range.offset + done);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0)
                throw std::system_error(length < 0 ? errno : EIO, std::generic_category(),
                                        "Cannot read the formatted programmes");
            done += static_cast<std::size_t>(length);
        }
        return bytes;
    }

  private:
    void run() {
        const auto keep = [this](std::string_view channel) { return scan_.number_of(channel) < requested_; };
        for (;;) {
            std::pair<std::size_t, ByteRange> segment;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !pending_.empty() || closed_; });
                if (closed_) return;
                segment = std::move(pending_.front());
                pending_.pop_front();
            }
            // Any failure leaves the segment to the writer, which meets the same problem itself.
            try {
                const std::string bytes = listings_.read(segment.second.offset, segment.second.size);
                const std::string text = format_programmes(bytes, listings_.encoding, keep, kNoEdits);
                if (write_all(text))
                    formatted_.emplace(segment.first, ByteRange{end_ - text.size(), text.size()});
            } catch (...) {
            }
        }
    }

    bool write_all(std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const long long length =
                util::write_at(file_.get(), text.data() + done, text.size() - done, end_ + done);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return false;
            done += static_cast<std::size_t>(length);
        }
        end_ += text.size();
        return true;
    }

    util::FileDescriptor file_;
    const ListingsScan& scan_;
    std::size_t requested_;
    const ListingsFile& listings_;
    std::uint64_t end_ = 0;
    std::unordered_map<std::size_t, ByteRange> formatted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::size_t, ByteRange>> pending_;
    bool closed_ = false;
    std::thread thread_;
};

// A piece of the output below the root that a worker formats on its own: the programmes of one
// listings range that pass `keep`, with `edits` applied, or output formatted ahead in `spill`.
struct WriteJob {
    ByteRange range;
    std::function<bool(std::string_view channel)> keep;  // by the trimmed `channel` attribute
    const ElementEdits* edits = &kNoEdits;
    const ProgrammeSpill* spill = nullptr;  // `range` is then in its file
};

std::string format_job(const WriteJob& job, const ListingsFile& listings) {
    if (job.spill) return job.spill->read(job.range);
    const std::string bytes = listings.read(job.range.offset, job.range.size);
    return format_programmes(bytes, listings.encoding, job.keep, *job.edits);
}

// Formats the jobs on worker threads and writes their output in order, so that the formatting of a
// large guide uses more than one core while the memory held stays bounded.
void write_jobs(const std::vector<WriteJob>& jobs, const ListingsFile& listings, XmlFileWriter& out) {
    const std::size_t job_count = jobs.size();
    const unsigned workers = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxFormatThreads);
    if (workers < 2 || job_count < 2) {
        for (const WriteJob& job : jobs) out.raw(format_job(job, listings));
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> slots(kChunksInFlight);
    std::size_t next_to_format = 0;
    std::size_t next_to_write = 0;
    bool stop = false;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::move(error);
            stop = true;
        }
        changed.notify_all();
    };
    auto format_jobs = [&] {
        for (;;) {
            std::size_t job = 0;
            {
                std::unique_lock lock(mutex);
                // A job's slot is free once the job kChunksInFlight before it has been written.
                changed.wait(lock, [&] {
                    return stop || next_to_format >= job_count ||
                           next_to_format < next_to_write + kChunksInFlight;
                });
                if (stop || next_to_format >= job_count) return;
                job = next_to_format++;
            }
            try {
                std::string text = format_job(jobs[job], listings);
                {
                    std::lock_guard lock(mutex);
                    slots[job % kChunksInFlight] = std::move(text);
                }
                changed.notify_all();
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back(format_jobs);
        try {
            for (std::size_t job = 0; job < job_count; ++job) {
                std::string text;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || slots[job % kChunksInFlight].has_value(); });
                    if (stop) break;
                    text = std::move(*slots[job % kChunksInFlight]);
                    slots[job % kChunksInFlight].reset();
                    next_to_write = job + 1;
                }
                changed.notify_all();
                out.raw(text);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void write_guide(const GuidePlan& plan, const ListingsScan& scan, const std::vector<std::string>& ids,
                 const ListingsFile& listings, const ProgrammeSpill* spill, const std::string& today,
                 XmlFileWriter& out) {
    out.raw(kXmlDeclaration);
    {
        pugi::xml_document root;
        parse_xml_piece(root, scan.root_start_tag(), kListingsParseOptions, listings.encoding, true);
        pugi::xml_node element = root.first_child();
        // The guide's root is `tv` whatever the listings call theirs.
        out.raw("<tv");
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            out.raw(" ");
            out.raw(attribute.name());
            out.raw("=\"");
            out.attribute_value(attribute.value());
            out.raw("\"");
        }
        if (!element.attribute("date")) {
            out.raw(" date=\"");
            out.attribute_value(today);
            out.raw("\"");
        }
        out.raw(">");
    }

    {
        TreeWriter tree(out, Layout::kIndented);
        for (const GuidePlan::Channel& channel : plan.channels) {
            pugi::xml_document definition;
            parse_xml_piece(definition, *scan.wanted(channel.number).definition, kListingsParseOptions,
                            listings.encoding);
            ElementEdits alias;
            if (!channel.alias.empty()) {
                alias.attribute_name = "id";
                alias.attribute_value = channel.alias;
                if (channel.display_name) {
                    alias.set_display_name = true;
                    alias.display_name = *channel.display_name;
                }
            }
            out.indent(1);
            tree.write(definition.first_child(), 1, alias);
        }
    }

    std::unordered_set<std::string_view> included;
    for (std::size_t number = 0; number < plan.included.size(); ++number) {
        if (plan.included[number]) included.insert(ids[number]);
    }
    // The spill guessed that every catalogue channel is included; a segment's guess holds when the
    // catalogue channels in it all are.
    const auto holds = [&plan](std::uint32_t number) {
        return number >= plan.requested || plan.included[number];
    };
    bool guess_holds_everywhere = true;
    for (std::uint32_t number = 0; number < plan.requested; ++number) {
        if (scan.wanted(number).programmes > 0 && !plan.included[number]) guess_holds_everywhere = false;
    }
    std::vector<WriteJob> jobs;
    const auto keep_included = [&included](std::string_view channel) { return included.contains(channel); };
    const std::vector<ListingsScan::Segment>& segments = scan.segments();
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const ListingsScan::Segment& segment = segments[index];
        const bool any =
            segment.mixed || std::any_of(segment.channels.begin(), segment.channels.end(),
                                         [&plan](std::uint32_t number) { return plan.included[number]; });
        if (!any) continue;
        const std::optional<ByteRange> formatted = spill ? spill->formatted(index) : std::nullopt;
        const bool guess_held = segment.mixed
                                    ? guess_holds_everywhere
                                    : std::all_of(segment.channels.begin(), segment.channels.end(), holds);
        if (formatted && guess_held) {
            jobs.push_back({*formatted, {}, &kNoEdits, spill});
        } else {
            jobs.push_back({segment.range, keep_included, &kNoEdits});
        }
    }
    std::vector<ElementEdits> edits(plan.alias_programmes.size());
    for (std::size_t i = 0; i < plan.alias_programmes.size(); ++i) {
        const GuidePlan::AliasProgrammes& group = plan.alias_programmes[i];
        edits[i].attribute_name = "channel";
        edits[i].attribute_value = group.alias;
        const std::string_view mapped = ids[group.number];
        for (const ByteRange& run : scan.wanted(group.number).runs) {
            jobs.push_back(
                {run, [mapped](std::string_view channel) { return channel == mapped; }, &edits[i]});
        }
    }
    write_jobs(jobs, listings, out);
    out.raw("\n</tv>\n");
    out.flush();
}

// The strict check of the guide as it is written, on a thread of its own so that it costs the
// writer no time, and what it counted: the channels and programmes directly under the `tv` root.
class WrittenGuideCheck {
  public:
    // `written`: the file the guide is written to, read again only for the exact problem.
    explicit WrittenGuideCheck(int written) : check_(options(), written), thread_([this] { run(); }) {}
    WrittenGuideCheck(const WrittenGuideCheck&) = delete;
    WrittenGuideCheck& operator=(const WrittenGuideCheck&) = delete;
    ~WrittenGuideCheck() { close(); }

    // The next piece of the file, as written.
    void feed(std::string_view piece) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pending_.size() < kChunksInFlight; });
        pending_.emplace_back(piece);
        lock.unlock();
        changed_.notify_all();
    }

    // Throws unless the written guide is well-formed and holds every element of `result`: a guide
    // that a conforming parser would refuse, or one that lost elements, is never installed.
    void verify(const MergedGuideResult& result) {
        close();
        if (failure_) std::rethrow_exception(failure_);
        if (problem_) throw UserError("The generated guide did not parse back: " + problem_->to_string());
        if (!tv_root_ || channels_ != result.channels || programmes_ != result.programmes) {
            throw UserError("The generated guide did not parse back complete.");
        }
    }

  private:
    util::XmlCheckOptions options() {
        util::XmlCheckOptions check_options;
        check_options.max_depth = kMaxXmlDepth;
        check_options.on_element = [this](std::string_view name, std::size_t depth) {
            if (depth == 1) tv_root_ = name == "tv";
            if (depth != 2) return;
            if (name == "channel") ++channels_;
            if (name == "programme") ++programmes_;
        };
        return check_options;
    }

    void run() {
        bool going = true;
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !pending_.empty() || closed_; });
            if (pending_.empty()) break;
            const std::string piece = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            changed_.notify_all();
            try {
                if (going) going = check_.feed(piece);
            } catch (...) {
                failure_ = std::current_exception();
                going = false;
            }
        }
        try {
            problem_ = check_.finish();
        } catch (...) {
            if (!failure_) failure_ = std::current_exception();
        }
    }

    // Ends the document; returns once the check has read everything.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::size_t channels_ = 0;
    std::size_t programmes_ = 0;
    bool tv_root_ = false;
    util::XmlStreamCheck check_;
    std::optional<util::XmlProblem> problem_;
    std::exception_ptr failure_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;
    bool closed_ = false;
    std::thread thread_;
};

// Syncs the guide as it is written, on a thread of its own: every kSyncBytes written, and once
// more at the end. Left to one sync before the install, the whole guide waits there for the disk
// (and the flush of its cache) at once: 50-60 ms for 50 MB, against 5-20 ms for the last piece.
class GuideSync {
  public:
    explicit GuideSync(int descriptor) : descriptor_(descriptor), thread_([this] { run(); }) {}
    GuideSync(const GuideSync&) = delete;
    GuideSync& operator=(const GuideSync&) = delete;
    // A build that failed before finish() leaves without the last sync.
    ~GuideSync() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = true;
        }
        changed_.notify_all();
    }

    // `in_file` bytes are in the file now.
    void written(std::uint64_t in_file) {
        {
            std::lock_guard lock(mutex_);
            if (in_file - asked_ < kSyncBytes) return;
            asked_ = in_file;
        }
        changed_.notify_all();
    }
    // Starts the last sync, once the whole guide is in the file.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // Waits for the last sync; the error of the first sync that failed, or 0.
    int wait() {
        if (thread_.joinable()) thread_.join();
        return error_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return closed_ || asked_ > synced_; });
            if (abandoned_) return;
            const bool last = closed_;
            const std::uint64_t target = asked_;
            lock.unlock();
            // fsync, not fdatasync, at the end: the install then has nothing left to sync.
            bool synced = last ? util::sync_file(descriptor_) : util::sync_file_data(descriptor_);
            while (!synced && errno == EINTR)
                synced = last ? util::sync_file(descriptor_) : util::sync_file_data(descriptor_);
            // A failure is reported once per file: the syncs after it may well succeed.
            if (!synced && error_ == 0) error_ = errno;
            lock.lock();
            synced_ = target;
            if (last) return;
        }
    }

    static constexpr std::uint64_t kSyncBytes = std::uint64_t{8} << 20;

    int descriptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t asked_ = 0;
    std::uint64_t synced_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
    int error_ = 0;
    std::jthread thread_;
};

MergedGuideResult build_from(const MergedGuideInputs& inputs, const pugi::xml_document* catalogue,
                             std::optional<ListingsFile>& listings) {
    const std::vector<std::string> requested =
        catalogue ? requested_ids(catalogue->document_element()) : std::vector<std::string>{};
    std::vector<PlaylistChannel> rows;
    EpgMap mapping;
    if (catalogue && listings && !requested.empty()) {
        if (inputs.load_rows) rows = inputs.load_rows();
        if (inputs.load_map) mapping = inputs.load_map();
    }
    const std::vector<std::string> ids = wanted_ids(requested, rows, mapping);
    ListingsScan scan(ids);
    for (const PlaylistChannel& row : rows) {
        const auto entry = mapping.find(channel_key(row));
        if (entry == mapping.end()) continue;
        const std::uint32_t number = scan.number_of(util::trim(entry->second));
        if (number != ListingsScan::kNone) scan.mark_mapped(number);
    }
    std::unique_ptr<ProgrammeSpill> spill;
    if (listings && catalogue && !requested.empty()) {
        spill = ProgrammeSpill::open(inputs.output, scan, requested.size(), *listings);
        if (spill) {
            scan.on_segment = [&spill](std::size_t index, const ListingsScan::Segment& segment) {
                spill->offer(index, segment);
            };
        }
    }
    // Listings the check refuses are the reason to give, before any other.
    if (listings) scan.read(*listings);
    if (spill) spill->finish();

    if (!catalogue) throw UserError("halvorn-channels.xml has not been uploaded.");
    if (!listings) throw UserError("halvorn-real-guide.xml has not been uploaded.");
    if (requested.empty()) {
        throw UserError(
            "halvorn-channels.xml contains no channel IDs. Expected <channel xmltv_id=\"...\"> entries.");
    }
    const GuidePlan plan = plan_guide(requested, scan, rows, mapping, ids.size());
    if (plan.result.channels == 0) {
        throw UserError(
            "Build produced 0 matching channels. Existing generated-guide.xml was left untouched.");
    }
    if (plan.result.programmes == 0) {
        throw UserError(
            "Build matched " + std::to_string(plan.result.channels) +
            " channels but produced 0 programmes. Existing generated-guide.xml was left untouched.");
    }

    BuildTemporary temporary(inputs.output);
    // The check reads the written file again only to name a problem exactly.
    const util::FileDescriptor written_again(util::open_for_reading(temporary.path()));
    WrittenGuideCheck written(written_again.get());
    GuideSync sync(temporary.descriptor());
    std::uint64_t in_file = 0;
    {
        XmlFileWriter out(temporary.descriptor(), temporary.path(),
                          [&written, &sync, &in_file](std::string_view piece) {
                              // Handed over before it is written, after the pieces before it are.
                              written.feed(piece);
                              sync.written(in_file);
                              in_file += piece.size();
                          });
        write_guide(plan, scan, ids, *listings, spill.get(),
                    inputs.today.empty() ? today_yyyymmdd() : inputs.today, out);
    }
    // The last of the data goes to disk while the check ends.
    sync.finish();
    written.verify(plan.result);
    if (const int error = sync.wait()) throw_errno(error, "Cannot sync", temporary.path());
    temporary.install_synced();
    return plan.result;
}

// The open listings file, or nothing when it does not exist.
std::optional<ListingsFile> open_listings(const fs::path& path) {
    util::FileDescriptor descriptor(util::open_for_reading(path));
    if (!descriptor.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_errno(errno, "Cannot read", path);
    }
    return ListingsFile(std::move(descriptor), path);
}

}  // namespace

std::string format_programmes_through_tree(std::string_view piece, const ProgrammeFilter& keep,
                                           std::optional<std::string_view> channel) {
    ElementEdits edits;
    if (channel) {
        edits.attribute_name = "channel";
        edits.attribute_value = *channel;
    }
    return format_programmes_as_tree(piece, util::XmlEncoding::kUtf8, keep, edits);
}

util::Json MergedGuideResult::to_json() const {
    util::Json aliases = util::Json::array();
    for (const ManualAlias& alias : manual_aliases)
        aliases.push_back({{"source", alias.source}, {"alias", alias.alias}});
    return {
        {"channels", channels},
        {"programmes", programmes},
        {"channels_without_programmes", channels_without_programmes()},
        {"missing_ids", missing_ids},
        {"manual_aliases", std::move(aliases)},
        {"manual_alias_count", manual_aliases.size()},
        {"manual_alias_programmes", manual_alias_programmes},
    };
}

MergedGuideResult build_merged_guide(const MergedGuideInputs& inputs) {
    const std::unique_ptr<pugi::xml_document> catalogue = load_xml_root(inputs.catalogue);
    std::optional<ListingsFile> listings = open_listings(inputs.listings);
    return build_from(inputs, catalogue.get(), listings);
}

MergedGuideResult build_merged_guide(const AppModule& core) {
    MergedGuideInputs inputs;
    inputs.catalogue = core.data_path(kChannelsXml);
    inputs.listings = core.data_path(kRealGuideXml);
    inputs.output = core.data_path(kGeneratedGuide);
    inputs.load_rows = [&core] { return core.load_current(); };
    inputs.load_map = [&core] { return load_epg_map(core); };
    MergedGuideResult result = build_merged_guide(inputs);
    write_hosted_guide_gzip(core);
    return result;
}

util::Json local_modification_time(const std::filesystem::path& path) {
    const auto modified = util::file_modification_time(path);
    if (!modified) return nullptr;
    return util::local_log_stamp(*modified);
}

util::Json guide_source_status(const AppModule& core) {
    auto exists = [](const fs::path& path) {
        std::error_code error;
        return fs::is_regular_file(path, error);
    };
    const fs::path channels = core.data_path(kChannelsXml);
    const fs::path listings = core.data_path(kRealGuideXml);
    return {
        {"channels_xml", exists(channels)},
        {"real_guide_xml", exists(listings)},
        {"generated", exists(core.data_path(kGeneratedGuide))},
        {"channels_xml_mtime", local_modification_time(channels)},
        {"real_guide_xml_mtime", local_modification_time(listings)},
    };
}

std::vector<std::string> get_desired_epg_ids(const AppModule& core) {
    const fs::path source = matching_xmltv_path(core);
    std::error_code error;
    if (!fs::exists(source, error)) return {};
    std::vector<PlaylistChannel> rows = core.load_current();
    sort_channels(rows);
    const GuideChannels channels = parse_xmltv_channels(source);
    const EpgMap mapping = load_epg_map(core);
    const EpgMatcher matcher(channels.entries);
    std::vector<std::string> desired;
    for (const PlaylistChannel& row : rows) {
        const auto entry = mapping.find(channel_key(row));
        if (entry != mapping.end() && !entry->second.empty() && channels.find(entry->second) != nullptr) {
            desired.push_back(entry->second);
            continue;
        }
        EpgMatchResult match = matcher.best_match(row);
        if (match.source == MatchSource::exact_id || match.source == MatchSource::normalized_id ||
            match.source == MatchSource::exact_name) {
            desired.push_back(std::move(match.epg_id));
        }
    }
    return desired;
}

namespace {

// The filtered copy as the source's root is read: its start tag, then its content segment by
// segment, each child kept or left out with the text that follows it.
class FilteredCopy {
  public:
    FilteredCopy(XmlFileWriter& out, std::function<bool(const pugi::xml_node&)> keep)
        : out_(out), keep_(std::move(keep)) {}

    void root(std::string_view start_tag, util::XmlEncoding encoding) {
        encoding_ = encoding;
        pugi::xml_document tag;
        parse_xml_piece(tag, start_tag, kLayoutKeepingParseOptions, encoding, true);
        const pugi::xml_node root = tag.first_child();
        name_ = root.name();
        out_.raw(kXmlDeclaration);
        out_.raw("<");
        out_.raw(name_);
        for (const pugi::xml_attribute& attribute : root.attributes()) {
            out_.raw(" ");
            out_.raw(attribute.name());
            out_.raw("=\"");
            out_.attribute_value(attribute.value());
            out_.raw("\"");
        }
    }

    void segment(std::string_view bytes) {
        if (bytes.empty()) return;
        pugi::xml_document piece;
        parse_xml_piece(piece, bytes, kLayoutKeepingParseOptions, encoding_);
        pugi::xml_node node = piece.first_child();
        if (!past_root_text_) {
            for (; node && !is_element(node); node = node.next_sibling()) {
                if (is_character_data(node)) root_text_ += node.value();
            }
            if (!node) return;
            past_root_text_ = true;
            repair_root_text();
        }
        TreeWriter tree(out_, Layout::kAsParsed);
        for (; node; node = node.next_sibling()) {
            if (!is_element(node) || !keep_(node)) continue;
            if (!opened_) {
                out_.raw(">");
                out_.text(root_text_);
                opened_ = true;
            }
            tree.write(node, 1);
            TextRun tail;
            for (pugi::xml_node after = node.next_sibling(); after && !is_element(after);
                 after = after.next_sibling()) {
                if (is_character_data(after)) tail.append(after.value());
            }
            tail.repair();
            out_.text(tail.view());
        }
    }

    void finish() {
        if (!past_root_text_) repair_root_text();
        if (opened_) {
            out_.raw("</");
            out_.raw(name_);
            out_.raw(">");
        } else if (root_text_.empty()) {
            out_.raw(" />");
        } else {
            out_.raw(">");
            out_.text(root_text_);
            out_.raw("</");
            out_.raw(name_);
            out_.raw(">");
        }
        out_.raw("\n");
        out_.flush();
    }

  private:
    void repair_root_text() {
        if (root_text_.find('&') != std::string::npos) root_text_ = repair_escaped_text(root_text_);
    }

    XmlFileWriter& out_;
    std::function<bool(const pugi::xml_node&)> keep_;
    util::XmlEncoding encoding_ = util::XmlEncoding::kUtf8;
    std::string name_;
    std::string root_text_;
    bool past_root_text_ = false;
    bool opened_ = false;
};

}  // namespace

void build_filtered_xmltv(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                          const std::vector<std::string>& desired_ids) {
    util::FileDescriptor source(util::open_for_reading(source_path));
    if (!source.valid()) throw_errno(errno, "Cannot read", source_path);
    std::unordered_set<std::string_view> desired;
    for (const std::string& id : desired_ids) {
        if (!id.empty()) desired.insert(id);
    }
    auto keep = [&desired](const pugi::xml_node& child) {
        if (is_named(child, "channel")) {
            const pugi::xml_attribute id = child.attribute("id");
            return static_cast<bool>(id) && desired.contains(id.value());
        }
        if (is_named(child, "programme")) return desired.contains(attribute_view(child, "channel"));
        return true;
    };
    BuildTemporary temporary(output_path);
    XmlFileWriter out(temporary.descriptor(), temporary.path());
    FilteredCopy copy(out, keep);
    util::XmlTopLevelCallbacks callbacks;
    callbacks.on_root = [&copy](std::string_view start_tag, util::XmlEncoding encoding) {
        copy.root(start_tag, encoding);
    };
    callbacks.on_segment = [&copy](std::uint64_t, std::string_view bytes) { copy.segment(bytes); };
    const util::XmlCheckOptions rules{.max_depth = kMaxXmlDepth, .on_element = {}};
    if (auto problem = util::read_xml_top_level(source.get(), rules, callbacks)) {
        throw XmlParseError(problem->to_string());
    }
    copy.finish();
    temporary.install();
}

}  // namespace halvorn::app
