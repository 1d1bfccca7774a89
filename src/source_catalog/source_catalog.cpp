/*
 * Downloads JSON lists of channels, streams and logos, joins them into one catalogue of playable
 * channels, caches it in a file and searches it. refresh fetches the lists and reads them through
 * ResourceReader, join_catalog picks one stream per channel, and the result goes to disk and to an
 * in-process memo. items chooses between that cache and a refresh; search and get work on what it
 * returns. Catalogues are shared as pointers to const, so several callers can hold one, and each
 * keeps a search key at the same index as its item.
 */
#include "source_catalog/source_catalog.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "util/file_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::source_catalog {

namespace {

using util::Json;

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Maps one code point to one code point. ASCII text is handled byte by byte without decoding;
// other text is decoded, mapped and encoded again, so its length in bytes may change.
template <typename Map>
std::string map_case(std::string_view text, Map map_code_point) {
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (char c : text) out += static_cast<char>(map_code_point(static_cast<unsigned char>(c)));
        return out;
    }
    for (char32_t c : util::decode_utf8(text))
        out += util::encode_utf8(static_cast<char32_t>(map_code_point(c)));
    return out;
}

std::string lower_text(std::string_view text) {
    return map_case(text, [](char32_t c) -> char32_t {
        // ASCII letters are 32 apart ('A' is 65, 'a' is 97), so utf8proc is asked only about other
        // characters.
        if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
        return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    });
}

std::string upper_text(std::string_view text) {
    return map_case(text, [](char32_t c) -> char32_t {
        if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
        return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    });
}

// ---------------------------------------------------------------------------------------------
// Reading a resource. The resources are large (the channels alone about 10 MB), so they are read
// as a stream of parse events keeping only the fields the join uses, never as a whole tree.

// One field value as the join needs it: its text, and whether it counts as set for the exclusion
// flags (anything but absent, null, false, 0 and empty text).
struct Field {
    std::string text;
    bool set = false;
};

// The fields of one upstream object, by their position in the resource's key list.
template <std::size_t N>
struct UpstreamObject {
    std::array<Field, N> fields;
    std::vector<std::string> list;  // the list-valued field (channel categories), as texts
};

// Follows the parser by depth: 0 before the top array, 1 between its elements, 2 among the fields
// of an object, 3 and more inside a nested value. A field is stored under the position its key has
// in keys_, and a key seen twice keeps the last value. Returning false from a callback stops the
// parser. One reader serves one parse, since objects and depth are not reset.
template <std::size_t N>
class ResourceReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    using Keys = std::array<std::string_view, N>;
    // `list_field`: the position of the field read as a list of texts, or N for none.
    ResourceReader(const Keys& keys, std::size_t list_field) : keys_(keys), list_field_(list_field) {}

    std::vector<UpstreamObject<N>> objects;
    bool top_is_array = false;
    bool not_an_array = false;
    std::string error;

    bool null() override {
        return scalar([] { return std::string(); }, false);
    }
    bool boolean(bool value) override {
        return scalar([value] { return std::string(value ? "True" : "False"); }, value);
    }
    bool number_integer(number_integer_t value) override {
        return scalar([value] { return std::to_string(value); }, value != 0);
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar([value] { return std::to_string(value); }, value != 0);
    }
    bool number_float(number_float_t value, const string_t& text) override {
        // Keeps the number as written in the source, so 1.50 does not become 1.5.
        return scalar([&text] { return text; }, value != 0);
    }
    bool string(string_t& value) override {
        const bool set = !value.empty();
        return scalar([&value] { return std::move(value); }, set);
    }
    bool binary(binary_t&) override {
        return scalar([] { return std::string(); }, true);
    }
    bool start_object(std::size_t) override {
        // An object at the top is not the list expected, and stopping here saves reading the rest.
        if (depth_ == 0) return top_level_mismatch();
        if (depth_ == 1) {
            objects.emplace_back();
            // The pointer stays good while the object is read, since objects grows again only at
            // the next element, after end_object has cleared it.
            current_ = &objects.back();
        } else if (depth_ == 2) {
            mark_container();
        }
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Keys of deeper objects are ignored, so an "id" inside a nested value cannot overwrite
        // the channel's own.
        if (depth_ == 2) {
            // N marks a key that is not wanted; its value is then passed over.
            field_ = N;
            for (std::size_t i = 0; i < N; ++i) {
                if (keys_[i] == name) field_ = i;
            }
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 1) current_ = nullptr;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            top_is_array = true;
        } else if (depth_ == 2) {
            // With no list field, both positions are N for an unwanted key, so the test against N
            // keeps its values out.
            if (current_ != nullptr && field_ == list_field_ && field_ < N) {
                in_list_ = true;
                current_->list.clear();
                current_->fields[field_] = Field{"", true};
            } else {
                mark_container();
            }
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        // Depth 2 means the list itself has closed; a nested array inside it returns to 3 and
        // leaves the list open.
        if (depth_ == 2) in_list_ = false;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        error = "invalid JSON at byte " + std::to_string(position);
        return false;
    }

  private:
    bool top_level_mismatch() {
        not_an_array = true;
        return false;
    }
    // A container where a plain value is read counts as set, with no text: a "closed" holding {}
    // excludes the channel.
    void mark_container() {
        if (current_ != nullptr && field_ < N) current_->fields[field_] = Field{"", true};
    }
    // `text` gives the value's text; called only for a field the join reads.
    template <typename Text>
    bool scalar(Text&& text, bool set) {
        if (depth_ == 0) return top_level_mismatch();
        if (current_ == nullptr) return true;
        if (depth_ == 2 && field_ < N) {
            current_->fields[field_] = Field{text(), set};
        } else if (depth_ == 3 && in_list_) {
            // Only direct elements of the list, at depth 3, are taken; values nested deeper are
            // dropped.
            current_->list.push_back(text());
        }
        return true;
    }

    Keys keys_;
    std::size_t list_field_;
    std::size_t depth_ = 0;
    std::size_t field_ = N;
    bool in_list_ = false;
    // Points into objects; null between elements, so that stray values in the top array are
    // skipped.
    UpstreamObject<N>* current_ = nullptr;
};

template <std::size_t N>
std::vector<UpstreamObject<N>> read_resource(std::string_view body,
                                             const std::array<std::string_view, N>& keys,
                                             std::size_t list_field = N) {
    auto reader = std::make_unique<ResourceReader<N>>(keys, list_field);
    bool complete = nlohmann::json::sax_parse(body, reader.get());
    // The parser refuses invalid UTF-8 inside strings; such text is read with U+FFFD instead.
    if (!complete && !reader->not_an_array && !util::is_valid_utf8(body)) {
        const std::string repaired = util::sanitize_utf8(body);
        // A fresh reader is needed, as the first one still holds the objects read before the bad
        // byte.
        reader = std::make_unique<ResourceReader<N>>(keys, list_field);
        complete = nlohmann::json::sax_parse(repaired, reader.get());
    }
    // Tested before completeness, because the reader stops the parser without an error text in
    // this case.
    if (reader->not_an_array)
        throw SourceCatalogError("Public channel catalog returned an unexpected response.");
    if (!complete || !reader->error.empty()) {
        throw SourceCatalogError("Unable to refresh public channel catalog: " +
                                 (reader->error.empty() ? std::string("invalid JSON") : reader->error));
    }
    if (!reader->top_is_array)
        throw SourceCatalogError("Public channel catalog returned an unexpected response.");
    return std::move(reader->objects);
}

// Most values have no white space at either end; only the others pay for the Unicode trim.
std::string trimmed(const std::string& text) {
    if (text.empty()) return text;
    // Visible ASCII runs from 0x21 to 0x7e. Everything else, such as the first byte of a no-break
    // space, goes to the full trim.
    auto plain = [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    };
    return plain(text.front()) && plain(text.back()) ? text : util::trim(text);
}

bool blank(const std::string& text) {
    if (text.empty()) return true;
    const auto first = static_cast<unsigned char>(text.front());
    return first > 0x20 && first < 0x7f ? false : util::trim(text).empty();
}

// The enumerators are positions in the key array below and the last one counts them, so both must
// keep the same order: kCountry is 3 and so is the place of "country".
enum ChannelField : std::size_t {
    kId,
    kName,
    kNetwork,
    kCountry,
    kCategories,
    kNsfw,
    kClosed,
    kChannelFields
};
constexpr std::array<std::string_view, kChannelFields> kChannelKeys = {
    "id", "name", "network", "country", "categories", "is_nsfw", "closed"};
enum StreamField : std::size_t {
    kStreamChannel,
    kUrl,
    kReferrer,
    kUserAgent,
    kQuality,
    kLabel,
    kStreamFields
};
constexpr std::array<std::string_view, kStreamFields> kStreamKeys = {"channel",    "url",     "referrer",
                                                                     "user_agent", "quality", "label"};
enum LogoField : std::size_t { kLogoChannel, kLogoUrl, kLogoFields };
constexpr std::array<std::string_view, kLogoFields> kLogoKeys = {"channel", "url"};

using ChannelObject = UpstreamObject<kChannelFields>;
using StreamObject = UpstreamObject<kStreamFields>;
using LogoObject = UpstreamObject<kLogoFields>;

// The stream a channel is offered with: only streams that need no referrer or user agent, unlabelled
// ones before labelled ones, then the highest quality; ties keep upstream order.
const StreamObject* choose_stream(const std::vector<const StreamObject*>& streams) {
    const StreamObject* best = nullptr;
    bool best_labelled = false;
    unsigned long long best_rank = 0;
    for (const StreamObject* stream : streams) {
        if (blank(stream->fields[kUrl].text)) continue;
        if (!blank(stream->fields[kReferrer].text) || !blank(stream->fields[kUserAgent].text)) continue;
        const bool labelled = !blank(stream->fields[kLabel].text);
        const unsigned long long rank = quality_rank(stream->fields[kQuality].text);
        // An unlabelled 480p stream replaces a labelled 1080p one, and an unlabelled 720p one then
        // replaces it. The comparison is strict, so a later stream of equal rank changes nothing.
        if (best == nullptr || (!labelled && best_labelled) ||
            (labelled == best_labelled && rank > best_rank)) {
            best = stream;
            best_labelled = labelled;
            best_rank = rank;
        }
    }
    return best;
}

// Prepares the forms that search compares with: upper case for the country, lower case for the
// rest. An item named "News One" with network "Net", id "n1" and category "News" gives the text
// "news one net n1 news".
SearchKey search_key(const Json& item) {
    SearchKey key;
    if (!item.is_object()) return key;
    // A missing field or one that is not text counts as empty, which matters for cache files,
    // whose items can hold anything.
    auto text_of = [&](const char* name) {
        auto found = item.find(name);
        return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    key.country = upper_text(text_of("country"));
    std::string text = text_of("name") + " " + text_of("network") + " " + text_of("id");
    if (auto categories = item.find("categories"); categories != item.end() && categories->is_array()) {
        for (const Json& category : *categories) {
            if (!category.is_string()) continue;
            key.categories.push_back(lower_text(category.get<std::string>()));
            text += " " + key.categories.back();
        }
    }
    key.text = lower_text(text);
    return key;
}

std::shared_ptr<Catalog> catalog_of(long long updated_at, std::vector<Json> items) {
    auto catalog = std::make_shared<Catalog>();
    catalog->updated_at = updated_at;
    catalog->items = std::move(items);
    catalog->keys.reserve(catalog->items.size());
    // One key per item in the same order, so a position found in keys is also valid in items.
    for (const Json& item : catalog->items) catalog->keys.push_back(search_key(item));
    return catalog;
}

// ---------------------------------------------------------------------------------------------
// The cache file. Each call looks at the file again; a parsed copy is reused only while the file
// is the same file (device, inode, size and modification time), which every replacement changes.

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const std::filesystem::path& path) {
    const std::optional<util::FileStatus> info = util::file_status(path);
    if (!info || !info->regular) return std::nullopt;
    return FileIdentity{info->device, info->file_id, info->size, info->modified_ns()};
}

struct CacheEntry {
    std::string path;
    FileIdentity identity;
    std::shared_ptr<const Catalog> catalog;  // null: the file is no valid cache
};

class CacheMemo {
  public:
    // No value means the file is not known here; a null pointer inside means it is known to hold
    // no valid cache and need not be parsed again.
    std::optional<std::shared_ptr<const Catalog>> find(const std::string& path,
                                                       const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        for (const CacheEntry& entry : entries_) {
            if (entry.path == path && entry.identity == identity) return entry.catalog;
        }
        return std::nullopt;
    }
    void remember(CacheEntry entry) {
        std::lock_guard lock(mutex_);
        // One entry per path: a newer identity replaces the older one, so outdated catalogues are
        // not kept.
        std::erase_if(entries_, [&](const CacheEntry& old) { return old.path == entry.path; });
        entries_.push_front(std::move(entry));
        // The entry remembered longest ago goes when a fifth path arrives; look-ups do not change
        // the order.
        if (entries_.size() > kEntries) entries_.pop_back();
    }

  private:
    static constexpr std::size_t kEntries = 4;
    std::mutex mutex_;
    std::list<CacheEntry> entries_;
};

CacheMemo& cache_memo() {
    // Shared by all services of the process; the lock inside CacheMemo lets them use it from
    // several threads.
    static CacheMemo memo;
    return memo;
}

std::shared_ptr<const Catalog> parse_cache(std::string_view text) {
    Json cache = Json::parse(text, nullptr, false);
    if (cache.is_discarded() || !cache.is_object()) return nullptr;
    auto items = cache.find("items");
    if (items == cache.end() || !items->is_array()) return nullptr;
    long long updated_at = 0;
    if (auto stamp = cache.find("updated_at"); stamp != cache.end() && stamp->is_number()) {
        updated_at =
            stamp->is_number_float() ? static_cast<long long>(stamp->get<double>()) : stamp->get<long long>();
    }
    std::vector<Json> list;
    list.reserve(items->size());
    for (Json& item : *items) {
        // Elements that are not objects are dropped, so search and get can read fields from each
        // item.
        if (item.is_object()) list.push_back(std::move(item));
    }
    return catalog_of(updated_at, std::move(list));
}

// The valid cache, or null.
std::shared_ptr<const Catalog> read_cache(const std::filesystem::path& path) {
    auto identity = identify(path);
    if (!identity) return nullptr;
    if (auto known = cache_memo().find(util::path_to_utf8(path), *identity)) return *known;
    std::optional<std::string> text;
    try {
        text = util::read_file_if_exists(path);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!text) return nullptr;
    auto catalog = parse_cache(*text);
    // The file may have been replaced while it was read: remember it under the identity it had
    // before only when it still has it.
    if (identify(path) == identity)
        cache_memo().remember(CacheEntry{util::path_to_utf8(path), *identity, catalog});
    return catalog;
}

std::string item_text(const Json& item, const char* key) {
    auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string catalog_base_url(const platform::Environment& environment) {
    // A variable that is unset, empty or only white space leads to the default address. Trailing
    // slashes go, because the resource paths begin with one.
    std::string base = util::trim(environment.get_non_empty(kCatalogUrlVariable).value_or(""));
    if (base.empty()) base = std::string(kDefaultCatalogBaseUrl);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

unsigned long long quality_rank(std::string_view quality) {
    unsigned long long rank = 0;
    constexpr unsigned long long kLimit = std::numeric_limits<unsigned long long>::max();
    for (char c : quality) {
        if (c < '0' || c > '9') continue;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Digits are strung together, so "1080p" gives 1080 and "720p50" gives 72050. Before each
        // step the room left is checked: the result stops at the largest value instead of wrapping
        // round, and once there it stays there.
        rank = rank > (kLimit - digit) / 10 ? kLimit : rank * 10 + digit;
    }
    return rank;
}

namespace {

std::shared_ptr<const Catalog> join_catalog(const std::vector<ChannelObject>& channels,
                                            const std::vector<StreamObject>& streams,
                                            const std::vector<LogoObject>& logos, long long updated_at) {
    // The map points into streams, which must stay unchanged while it is used; the items copy what
    // they need.
    std::unordered_map<std::string, std::vector<const StreamObject*>> streams_by_channel;
    streams_by_channel.reserve(streams.size());
    for (const StreamObject& stream : streams) {
        std::string channel = trimmed(stream.fields[kStreamChannel].text);
        if (!channel.empty()) streams_by_channel[std::move(channel)].push_back(&stream);
    }
    std::unordered_map<std::string, std::string> logo_by_channel;
    logo_by_channel.reserve(logos.size());
    for (const LogoObject& logo : logos) {
        std::string url = trimmed(logo.fields[kLogoUrl].text);
        if (url.empty()) continue;
        // try_emplace keeps the first logo with an address for each channel; later ones are
        // ignored.
        logo_by_channel.try_emplace(trimmed(logo.fields[kLogoChannel].text), std::move(url));
    }

    std::vector<Json> items;
    for (const ChannelObject& channel : channels) {
        std::string id = trimmed(channel.fields[kId].text);
        // The flags exclude by being set, whatever the value: a closing date as text excludes,
        // while false, null, 0 and "" do not.
        if (id.empty() || channel.fields[kNsfw].set || channel.fields[kClosed].set) continue;
        auto found = streams_by_channel.find(id);
        if (found == streams_by_channel.end()) continue;
        const StreamObject* stream = choose_stream(found->second);
        if (stream == nullptr) continue;

        Json categories = Json::array();
        for (const std::string& category : channel.list) {
            std::string value = trimmed(category);
            if (!value.empty()) categories.push_back(std::move(value));
        }
        std::string name = trimmed(channel.fields[kName].text);
        auto logo = logo_by_channel.find(id);
        Json item;
        item["id"] = id;
        item["name"] = name.empty() ? id : name;
        item["network"] = trimmed(channel.fields[kNetwork].text);
        item["country"] = upper_text(trimmed(channel.fields[kCountry].text));
        item["categories"] = std::move(categories);
        item["logo"] = logo == logo_by_channel.end() ? std::string() : logo->second;
        item["stream_url"] = trimmed(stream->fields[kUrl].text);
        // Counts all streams filed under the channel, also those choose_stream passed over: with
        // three streams of which two need a referrer, it is 3.
        item["stream_count"] = found->second.size();
        item["quality"] = trimmed(stream->fields[kQuality].text);
        item["label"] = trimmed(stream->fields[kLabel].text);
        // Empty by construction, as choose_stream takes only streams where both are blank.
        item["referrer"] = "";
        item["user_agent"] = "";
        item["source"] = kCatalogProvider;
        items.push_back(std::move(item));
    }
    return catalog_of(updated_at, std::move(items));
}

}  // namespace

// Joins texts already at hand, without network or cache. The second thread reads the caller's
// channel text in place; leaving the function waits for it, as the future of std::async blocks on
// destruction, so the view must last just as long as this call.
std::shared_ptr<const Catalog> build_catalog(std::string_view channels, std::string_view streams,
                                             std::optional<std::string_view> logos, long long updated_at) {
    // The channels are as large as the other two together: they are read on a second thread.
    auto channel_objects = std::async(
        std::launch::async, [channels] { return read_resource(channels, kChannelKeys, kCategories); });
    std::vector<StreamObject> stream_objects;
    std::vector<LogoObject> logo_objects;
    try {
        stream_objects = read_resource(streams, kStreamKeys);
        if (logos) logo_objects = read_resource(*logos, kLogoKeys);
    } catch (const SourceCatalogError&) {
        channel_objects.get();  // a failure of the channels comes first
        throw;
    }
    return join_catalog(channel_objects.get(), stream_objects, logo_objects, updated_at);
}

// Writes what parse_cache reads back. Characters outside ASCII are escaped and invalid UTF-8 is
// replaced, so dumping does not throw on it; the search keys are left out and built again on
// reading.
std::string cache_text(const Catalog& catalog) {
    std::string text = "{\"updated_at\":" + std::to_string(catalog.updated_at) + ",\"items\":[";
    for (std::size_t i = 0; i < catalog.items.size(); ++i) {
        if (i > 0) text += ',';
        text += catalog.items[i].dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    text += "]}";
    return text;
}

SourceCatalogService::SourceCatalogService(std::filesystem::path data_dir, std::string base_url,
                                           std::optional<int> timeout_seconds)
    : data_dir_(std::move(data_dir)), base_url_(std::move(base_url)) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    // Absent and 0 both mean the default; other values are pulled into the permitted range.
    const int requested = timeout_seconds.value_or(0);
    timeout_seconds_ = requested == 0 ? kDefaultTimeoutSeconds
                                      : std::clamp(requested, kMinTimeoutSeconds, kMaxTimeoutSeconds);
}

std::string SourceCatalogService::fetch(std::string_view resource) const {
    web::ClientRequest request;
    request.url = base_url_ + std::string(resource);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", kCatalogUserAgent}};
    request.timeout = std::chrono::seconds(timeout_seconds_);
    request.follow_redirects = true;
    web::HttpClient client;
    web::ClientResponse response = client.send(request);
    if (response.status == 0) {
        throw SourceCatalogError("Unable to refresh public channel catalog: " +
                                 (response.error.empty() ? std::string("no reply") : response.error));
    }
    // Redirects are followed by the client, so a 3xx that still gets here is a failure as well.
    if (response.status < 200 || response.status > 299) {
        throw SourceCatalogError("Unable to refresh public channel catalog: HTTP Error " +
                                 std::to_string(response.status));
    }
    return std::move(response.body);
}

// Downloads one list after another, then joins, stores and remembers. A failure of channels or
// streams ends it before the file is touched, so the old cache stays.
std::shared_ptr<const Catalog> SourceCatalogService::refresh() const {
    // The channels are read on a second thread while the other resources download.
    auto channels = std::async(std::launch::async, [body = fetch("/channels.json")] {
        return read_resource(body, kChannelKeys, kCategories);
    });
    std::vector<StreamObject> streams;
    try {
        streams = read_resource(fetch("/streams.json"), kStreamKeys);
    } catch (const SourceCatalogError&) {
        channels.get();  // a failure of the channels comes first
        throw;
    }
    std::vector<LogoObject> logos;
    try {
        logos = read_resource(fetch("/logos.json"), kLogoKeys);
    } catch (const SourceCatalogError&) {
        // The catalogue is still worth having without logos.
        logos.clear();
    }
    auto catalog = join_catalog(channels.get(), streams, logos, now_seconds());
    const std::filesystem::path path = cache_path();
    std::filesystem::create_directories(data_dir_);
    util::atomic_write_file(path, cache_text(*catalog), ".tmp");
    // Remembering the catalogue under the identity of the new file spares the next read_cache from
    // parsing it.
    if (auto identity = identify(path))
        cache_memo().remember(CacheEntry{util::path_to_utf8(path), *identity, catalog});
    return catalog;
}

// Reads the cache even for a forced refresh, so there is something to fall back on: when the
// refresh fails with a SourceCatalogError, the cached catalogue is returned however old it is, and
// the error reaches the caller only if there is none. The result is never null.
std::shared_ptr<const Catalog> SourceCatalogService::items(bool force_refresh) const {
    auto cached = read_cache(cache_path());
    if (!force_refresh && cached && now_seconds() - cached->updated_at < kCatalogCacheTtlSeconds)
        return cached;
    try {
        return refresh();
    } catch (const SourceCatalogError&) {
        if (cached) return cached;
        throw;
    }
}

CatalogMatches SourceCatalogService::search(const CatalogQuery& query) const {
    // Query texts take the same case as the search keys, or letters would fail to match.
    const std::string text = lower_text(util::trim(query.query));
    const std::string country = upper_text(util::trim(query.country));
    const std::string category = lower_text(util::trim(query.category));
    std::optional<std::size_t> limit;
    // A limit of 0 or below becomes 1; without a limit the whole catalogue is searched.
    if (query.limit) limit = static_cast<std::size_t>(std::max(1LL, *query.limit));

    // The matches hold the catalogue themselves, so their positions stay valid even if a refresh
    // replaces the cache meanwhile.
    CatalogMatches matches{.catalog = items(query.force_refresh), .positions = {}};
    const Catalog& catalog = *matches.catalog;
    for (std::size_t i = 0; i < catalog.keys.size(); ++i) {
        if (limit && matches.positions.size() >= *limit) break;
        // Filters left empty are passed over. The country must be equal, the category must equal
        // one of the item's, and the text may occur anywhere in key.text, as one unbroken piece.
        const SearchKey& key = catalog.keys[i];
        if (!country.empty() && key.country != country) continue;
        if (!category.empty() &&
            std::find(key.categories.begin(), key.categories.end(), category) == key.categories.end()) {
            continue;
        }
        if (!text.empty() && key.text.find(text) == std::string::npos) continue;
        matches.positions.push_back(i);
    }
    return matches;
}

std::vector<util::Json> SourceCatalogService::search_items(const CatalogQuery& query) const {
    CatalogMatches matches = search(query);
    std::vector<Json> found;
    found.reserve(matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) found.push_back(matches[i]);
    return found;
}

std::optional<util::Json> SourceCatalogService::get(std::string_view id) const {
    const std::string wanted = util::trim(id);
    if (wanted.empty()) return std::nullopt;
    auto catalog = items();
    // Compares ids exactly, case included, and returns a copy of the first match. An item without
    // a text id gives "" and cannot match, since wanted is not empty.
    for (const Json& item : catalog->items) {
        if (item_text(item, "id") == wanted) return item;
    }
    return std::nullopt;
}

}  // namespace halvorn::source_catalog
