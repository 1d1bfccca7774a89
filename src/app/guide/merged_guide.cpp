#include "app/guide/merged_guide.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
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
#include "app/guide/matching.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "app/model/uploads.hpp"
#include "util/build_temporary.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/xml_check.hpp"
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
// Parallel formatting: elements per chunk (about 300 kB of a typical guide), chunks formatted
// ahead of the writer, and threads.
constexpr std::size_t kItemsPerChunk = 1024;
constexpr std::size_t kChunksInFlight = 4;
constexpr unsigned kMaxFormatThreads = 2;

[[noreturn]] void throw_errno(int error, const std::string& action, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), action + " " + path.string());
}

bool is_character_data(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

bool is_element(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

bool is_named(const pugi::xml_node& node, const char* name) {
    return is_element(node) && std::strcmp(node.name(), name) == 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trimmed as util::trim trims, as a view into `text`.
std::string_view trimmed_view(std::string_view text) {
    auto plain = [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
    };
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
    const std::size_t length = util::trim(text).size();
    if (length == 0) return {};
    const std::size_t end = util::trim_right(text).size();
    return text.substr(end - length, length);
}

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
    ::localtime_r(&now, &local);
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

// The listings' channel definitions and programmes by trimmed channel id. Views point into the
// listings tree, which outlives the index.
struct ListingsIndex {
    std::unordered_map<std::string_view, std::uint32_t> numbers;            // channel id to its number
    std::vector<pugi::xml_node> definitions;                                // first channel element, or null
    std::vector<std::vector<pugi::xml_node>> programmes;                    // in document order
    std::vector<std::pair<pugi::xml_node, std::uint32_t>> programme_order;  // all, in document order

    std::uint32_t number_of(std::string_view id) {
        auto [found, added] = numbers.try_emplace(id, static_cast<std::uint32_t>(definitions.size()));
        if (added) {
            definitions.emplace_back();
            programmes.emplace_back();
        }
        return found->second;
    }
    std::optional<std::uint32_t> find(std::string_view id) const {
        auto found = numbers.find(id);
        if (found == numbers.end()) return std::nullopt;
        return found->second;
    }
    // The channel element of `id`, or null when the listings do not define it.
    pugi::xml_node definition(std::string_view id) const {
        auto number = find(id);
        return number ? definitions[*number] : pugi::xml_node();
    }
};

ListingsIndex index_listings(const pugi::xml_node& root) {
    ListingsIndex index;
    std::string_view previous_channel;
    std::uint32_t previous_number = 0;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (is_named(node, "channel")) {
            const std::string_view id = trimmed_view(attribute_view(node, "id"));
            if (id.empty()) continue;
            pugi::xml_node& definition = index.definitions[index.number_of(id)];
            if (!definition) definition = node;
        } else if (is_named(node, "programme")) {
            const std::string_view channel = trimmed_view(attribute_view(node, "channel"));
            if (channel.empty()) continue;
            // Listings usually hold each channel's programmes one after another.
            if (channel != previous_channel) {
                previous_channel = channel;
                previous_number = index.number_of(channel);
            }
            const std::uint32_t number = previous_number;
            index.programmes[number].push_back(node);
            index.programme_order.emplace_back(node, number);
        }
    }
    return index;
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

// What the build writes, worked out completely before anything is written.
struct GuidePlan {
    struct Channel {
        pugi::xml_node element;
        std::string alias;  // empty for a catalogue channel
        std::optional<std::string> display_name;
    };
    struct AliasProgrammes {
        std::string alias;
        const std::vector<pugi::xml_node>* programmes;
    };
    std::vector<Channel> channels;
    std::vector<pugi::xml_node> catalogue_programmes;
    std::vector<AliasProgrammes> alias_programmes;
    MergedGuideResult result;
};

GuidePlan plan_guide(const std::vector<std::string>& requested, const ListingsIndex& listings,
                     const std::vector<PlaylistChannel>& rows, const EpgMap& mapping) {
    GuidePlan plan;
    MergedGuideResult& result = plan.result;
    std::set<std::string> missing;
    std::unordered_set<std::string> output_ids;
    std::unordered_set<std::string> with_programmes;
    std::vector<char> included(listings.definitions.size(), 0);

    for (const std::string& id : requested) {
        const auto number = listings.find(id);
        if (!number || !listings.definitions[*number]) {
            missing.insert(id);
            continue;
        }
        plan.channels.push_back({listings.definitions[*number], {}, std::nullopt});
        included[*number] = 1;
        output_ids.insert(id);
    }
    for (const auto& [programme, number] : listings.programme_order) {
        if (!included[number]) continue;
        plan.catalogue_programmes.push_back(programme);
        if (included[number] == 1) {
            included[number] = 2;
            with_programmes.insert(std::string(trimmed_view(attribute_view(programme, "channel"))));
        }
    }
    result.programmes = plan.catalogue_programmes.size();

    // Rows that share a key and a mapping (backup streams of one channel) add their copies once.
    std::set<std::pair<std::string, std::string>> aliased;
    for (const PlaylistChannel& row : rows) {
        const std::string key = channel_key(row);
        const auto entry = mapping.find(key);
        if (entry == mapping.end()) continue;
        const std::string mapped = util::trim(entry->second);
        if (mapped.empty()) continue;
        const auto number = listings.find(mapped);
        if (!number || !listings.definitions[*number]) {
            missing.insert(mapped);
            continue;
        }
        std::string alias = util::trim(first_not_empty({row.tvg_id, key, row.name}));
        if (alias.empty() || alias == mapped || !aliased.emplace(alias, mapped).second) continue;
        if (output_ids.insert(alias).second) {
            std::string name = util::trim(first_not_empty({row.tvg_name, row.name}));
            plan.channels.push_back(
                {listings.definitions[*number], alias,
                 name.empty() ? std::nullopt : std::optional<std::string>(std::move(name))});
            result.manual_aliases.push_back({mapped, alias});
        }
        const std::vector<pugi::xml_node>& copies = listings.programmes[*number];
        result.programmes += copies.size();
        result.manual_alias_programmes += copies.size();
        if (!copies.empty()) with_programmes.insert(alias);
        plan.alias_programmes.push_back({std::move(alias), &copies});
    }

    result.channels = plan.channels.size();
    for (const std::string& id : output_ids) {
        if (!with_programmes.contains(id)) missing.insert(id);
    }
    result.missing_ids.assign(missing.begin(), missing.end());
    return plan;
}

// One element of the output below the root, with the changes made to it.
struct WriteItem {
    pugi::xml_node element;
    const ElementEdits* edits;
};

const ElementEdits kNoEdits;

void format_items(std::span<const WriteItem> items, XmlFileWriter& out) {
    TreeWriter tree(out, Layout::kIndented);
    for (const WriteItem& item : items) {
        out.indent(1);
        tree.write(item.element, 1, *item.edits);
    }
}

// Formats the items in chunks on worker threads and writes the chunks in order, so that the
// formatting of a large guide uses more than one core while the memory held stays bounded.
void write_items(const std::vector<WriteItem>& items, XmlFileWriter& out) {
    const std::size_t chunk_count = (items.size() + kItemsPerChunk - 1) / kItemsPerChunk;
    const unsigned workers = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxFormatThreads);
    if (workers < 2 || chunk_count < 2) {
        format_items(items, out);
        return;
    }
    auto chunk_items = [&items](std::size_t chunk) {
        const std::size_t begin = chunk * kItemsPerChunk;
        return std::span<const WriteItem>(items).subspan(begin,
                                                         std::min(kItemsPerChunk, items.size() - begin));
    };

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
    auto format_chunks = [&] {
        for (;;) {
            std::size_t chunk = 0;
            {
                std::unique_lock lock(mutex);
                // A chunk's slot is free once the chunk kChunksInFlight before it has been written.
                changed.wait(lock, [&] {
                    return stop || next_to_format >= chunk_count ||
                           next_to_format < next_to_write + kChunksInFlight;
                });
                if (stop || next_to_format >= chunk_count) return;
                chunk = next_to_format++;
            }
            try {
                XmlFileWriter memory;
                format_items(chunk_items(chunk), memory);
                std::string text = memory.take();
                {
                    std::lock_guard lock(mutex);
                    slots[chunk % kChunksInFlight] = std::move(text);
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
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back(format_chunks);
        try {
            for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
                std::string text;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || slots[chunk % kChunksInFlight].has_value(); });
                    if (stop) break;
                    text = std::move(*slots[chunk % kChunksInFlight]);
                    slots[chunk % kChunksInFlight].reset();
                    next_to_write = chunk + 1;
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

void write_guide(const GuidePlan& plan, const pugi::xml_node& listings_root, const std::string& today,
                 XmlFileWriter& out) {
    out.raw(kXmlDeclaration);
    out.raw("<tv");
    for (const pugi::xml_attribute& attribute : listings_root.attributes()) {
        out.raw(" ");
        out.raw(attribute.name());
        out.raw("=\"");
        out.attribute_value(attribute.value());
        out.raw("\"");
    }
    if (!listings_root.attribute("date")) {
        out.raw(" date=\"");
        out.attribute_value(today);
        out.raw("\"");
    }
    out.raw(">");

    std::vector<ElementEdits> edits;
    edits.reserve(plan.channels.size() + plan.alias_programmes.size());
    std::vector<WriteItem> items;
    items.reserve(plan.channels.size() + plan.result.programmes);
    for (const GuidePlan::Channel& channel : plan.channels) {
        if (channel.alias.empty()) {
            items.push_back({channel.element, &kNoEdits});
            continue;
        }
        ElementEdits& alias = edits.emplace_back();
        alias.attribute_name = "id";
        alias.attribute_value = channel.alias;
        if (channel.display_name) {
            alias.set_display_name = true;
            alias.display_name = *channel.display_name;
        }
        items.push_back({channel.element, &alias});
    }
    for (const pugi::xml_node& programme : plan.catalogue_programmes) items.push_back({programme, &kNoEdits});
    for (const GuidePlan::AliasProgrammes& group : plan.alias_programmes) {
        ElementEdits& alias = edits.emplace_back();
        alias.attribute_name = "channel";
        alias.attribute_value = group.alias;
        for (const pugi::xml_node& programme : *group.programmes) items.push_back({programme, &alias});
    }
    write_items(items, out);
    out.raw("\n</tv>\n");
    out.flush();
}

// The strict check of the guide as it is written, on a thread of its own so that it costs the
// writer no time, and what it counted: the channels and programmes directly under the `tv` root.
class WrittenGuideCheck {
  public:
    WrittenGuideCheck() : check_(options()), thread_([this] { run(); }) {}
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

MergedGuideResult build_from(const MergedGuideInputs& inputs, const pugi::xml_document* catalogue,
                             CheckedXmlFile* listings) {
    if (!catalogue) throw UserError("halvorn-channels.xml has not been uploaded.");
    if (!listings) throw UserError("halvorn-real-guide.xml has not been uploaded.");

    const std::vector<std::string> requested = requested_ids(catalogue->document_element());
    if (requested.empty()) {
        throw UserError(
            "halvorn-channels.xml contains no channel IDs. Expected <channel xmltv_id=\"...\"> entries.");
    }
    const pugi::xml_node listings_root = listings->tree().document_element();
    const ListingsIndex index = index_listings(listings_root);
    const std::vector<PlaylistChannel> rows =
        inputs.load_rows ? inputs.load_rows() : std::vector<PlaylistChannel>{};
    const EpgMap mapping = inputs.load_map ? inputs.load_map() : EpgMap{};
    const GuidePlan plan = plan_guide(requested, index, rows, mapping);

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
    WrittenGuideCheck written;
    {
        XmlFileWriter out(temporary.descriptor(), temporary.path(),
                          [&written](std::string_view piece) { written.feed(piece); });
        write_guide(plan, listings_root, inputs.today.empty() ? today_yyyymmdd() : inputs.today, out);
    }
    {
        // The data goes to disk while the checks end; the install then finds it synced.
        std::jthread sync([descriptor = temporary.descriptor()] { ::fdatasync(descriptor); });
        listings->checked();
        written.verify(plan.result);
    }
    temporary.install();
    return plan.result;
}

}  // namespace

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
    // The listings' strict check runs while the guide is built and written; it ends before anything
    // is installed.
    const std::unique_ptr<CheckedXmlFile> listings =
        CheckedXmlFile::open(inputs.listings, kListingsParseOptions);
    try {
        return build_from(inputs, catalogue.get(), listings.get());
    } catch (...) {
        // Listings the check refuses are the reason to give, whatever failed meanwhile.
        if (listings) listings->checked();
        throw;
    }
}

MergedGuideResult build_merged_guide(const AppModule& core) {
    MergedGuideInputs inputs;
    inputs.catalogue = core.data_path(kChannelsXml);
    inputs.listings = core.data_path(kRealGuideXml);
    inputs.output = core.data_path(kGeneratedGuide);
    inputs.load_rows = [&core] { return core.load_current(); };
    inputs.load_map = [&core] { return load_epg_map(core); };
    return build_merged_guide(inputs);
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

void build_filtered_xmltv(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                          const std::vector<std::string>& desired_ids) {
    const std::unique_ptr<pugi::xml_document> source =
        load_checked_xml_file(source_path, kLayoutKeepingParseOptions);
    if (!source) throw_errno(ENOENT, "Cannot read", source_path);
    std::unordered_set<std::string_view> desired;
    for (const std::string& id : desired_ids) {
        if (!id.empty()) desired.insert(id);
    }
    ElementEdits edits;
    edits.keep_child = [&desired](const pugi::xml_node& child) {
        if (is_named(child, "channel")) {
            const pugi::xml_attribute id = child.attribute("id");
            return static_cast<bool>(id) && desired.contains(id.value());
        }
        if (is_named(child, "programme")) return desired.contains(attribute_view(child, "channel"));
        return true;
    };
    BuildTemporary temporary(output_path);
    {
        XmlFileWriter out(temporary.descriptor(), temporary.path());
        out.raw(kXmlDeclaration);
        TreeWriter(out, Layout::kAsParsed).write(source->document_element(), 0, edits);
        out.raw("\n");
        out.flush();
    }
    temporary.install();
}

}  // namespace halvorn::app
