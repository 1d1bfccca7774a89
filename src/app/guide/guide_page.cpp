#include "app/guide/guide_page.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/app_module.hpp"
#include "app/guide/epg_map.hpp"
#include "app/guide/matching.hpp"
#include "app/guide/xmltv_sources.hpp"
#include "util/file_io.hpp"
#include "web/templates.hpp"

namespace halvorn::app {

namespace {

std::string four_decimals(double score) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", score);
    return text;
}

std::string percent(double score) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", score * 100.0);
    return text;
}

util::Json candidate_json(const EpgCandidate& candidate) {
    return {{"epg_id", candidate.epg_id},
            {"name", candidate.name},
            {"score", candidate.score},
            {"score_text", four_decimals(candidate.score)},
            {"percent", percent(candidate.score)},
            {"reason", candidate.reason}};
}

util::Json record_json(const PageMatchRecord& record) {
    util::Json candidates = util::Json::array();
    for (const auto& candidate : record.candidates) candidates.push_back(candidate_json(candidate));
    return {{"status", to_text(record.status)},
            {"epg_id", record.epg_id},
            {"score", record.score},
            {"source", to_text(record.source)},
            {"reason", record.reason},
            {"confidence", to_text(record.confidence)},
            {"candidates", std::move(candidates)}};
}

// The status filter a row belongs to: a low-confidence candidate to look at counts as "review".
std::string filter_of(const PageMatchRecord& record) {
    if (record.status == MatchStatus::manual || record.status == MatchStatus::matched) return "matched";
    if (record.status == MatchStatus::suggested) return "suggested";
    if (record.confidence == MatchConfidence::review) return "review";
    return "unmatched";
}

// A file's identity: a replacement by rename is a new inode, an edit in place a new size or time.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& path) {
    const std::optional<util::FileStatus> info = util::file_status(path);
    if (!info) return {};
    return {true, info->device, info->file_id, info->size, info->modified_ns(), info->changed_ns()};
}

// One guide file as the pages use it: its channels, their page data, and the matcher that keeps
// each row's decision while the file stays the same file.
struct GuideData {
    GuideData(std::filesystem::path path_, FileStamp stamp_, GuideChannels guide_)
        : path(std::move(path_)), stamp(stamp_), guide(std::move(guide_)), matcher(guide.entries) {
        epg_channels = util::Json::array();
        for (const auto& entry : guide.entries) {
            epg_channels.push_back({{"id", entry.id},
                                    {"names", entry.names},
                                    {"icon", entry.icon},
                                    {"name", entry.names.empty() ? entry.id : entry.names.front()}});
        }
    }
    GuideData(const GuideData&) = delete;
    GuideData& operator=(const GuideData&) = delete;

    const std::string& choices_json() const {
        // The guide channel ids offered while typing a mapping, as [id, name] pairs.
        std::call_once(choices_once, [this] {
            util::Json choices = util::Json::array();
            for (const auto& entry : guide.entries) {
                choices.push_back(
                    util::Json::array({entry.id, entry.names.empty() ? entry.id : entry.names.front()}));
            }
            choices_text = web::script_json(choices);
        });
        return choices_text;
    }

    const std::filesystem::path path;
    const FileStamp stamp;
    const GuideChannels guide;  // before `matcher`, which keeps a view of its entries
    PageRecordMatcher matcher;
    util::Json epg_channels;

  private:
    mutable std::once_flag choices_once;
    mutable std::string choices_text;
};

// Everything the match records are computed from.
struct GuideInputs {
    std::filesystem::path xmltv_path;
    FileStamp xmltv;
    FileStamp playlist;
    FileStamp map;

    bool operator==(const GuideInputs&) const = default;
};

// The guide context of one set of inputs. The parts only the guide page shows are made on its
// first view.
struct GuideViews {
    std::shared_ptr<GuideData> data;
    std::vector<PlaylistChannel> rows;
    EpgMap map;
    PageMatchRecords records;
    util::Json epg_status;

    struct Table {
        std::string rows_json;
        std::size_t review_count = 0;
    };
    mutable std::once_flag table_once;
    mutable Table table;
};

const GuideViews::Table& table_of(const GuideViews& views) {
    std::call_once(views.table_once, [&views] {
        const auto& rows = views.rows;
        const auto& records = views.records;
        util::Json table = util::Json::array();
        std::size_t review_count = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            const auto& record = records.rows[i];
            const std::string key = channel_key(row);
            const auto saved = views.map.find(key);
            const GuideChannelEntry* chosen =
                record.epg_id.empty() ? nullptr : views.data->guide.find(record.epg_id);
            std::string filter = filter_of(record);
            if (filter == "review") ++review_count;
            util::Json candidates = util::Json::array();
            for (const auto& candidate : record.candidates) {
                candidates.push_back(
                    util::Json::array({candidate.epg_id, candidate.name, four_decimals(candidate.score),
                                       percent(candidate.score), candidate.reason}));
            }
            table.push_back(util::Json::array({
                key,
                row.channel,
                row.name,
                row.tvg_id,
                to_text(record.status),
                std::move(filter),
                to_text(record.source),
                record.epg_id,
                chosen && !chosen->names.empty() ? chosen->names.front() : record.epg_id,
                four_decimals(record.score),
                percent(record.score),
                record.reason,
                to_text(record.confidence),
                std::move(candidates),
                // The control starts from the stored mapping, so saving the page keeps every
                // mapping, also one whose guide channel is missing from the current file.
                saved == views.map.end() ? std::string() : saved->second,
                record.status == MatchStatus::suggested ? record.epg_id : std::string(),
            }));
        }
        util::Json fields = util::Json::array(
            {"channel_key", "channel", "name", "tvg_id", "status", "filter", "source", "epg_id", "epg_name",
             "score_text", "percent", "reason", "confidence", "candidates", "selected", "suggested"});
        views.table.rows_json =
            web::script_json(util::Json{{"fields", std::move(fields)}, {"rows", std::move(table)}});
        views.table.review_count = review_count;
    });
    return views.table;
}

// Matching every row against a large guide takes longer than the rest of a page view, so the result
// is kept for the inputs it came from and made again when any of them changes. The parsed guide and
// the rows' decisions are kept while the guide file stays the same file, so a save of the playlist
// or the map matches only the rows whose names or ids changed. A failure is not kept: the next view
// tries again.
class GuideViewCache {
  public:
    std::shared_ptr<const GuideViews> get(const AppModule& core, const std::filesystem::path& xmltv_path) {
        // The identities are taken before the files are read: a change in between makes the next
        // view compute again rather than keep a stale result.
        GuideInputs inputs{xmltv_path, stamp_of(xmltv_path), stamp_of(core.data_path(kCurrentPlaylist)),
                           stamp_of(core.data_path(kEpgMap))};
        if (auto kept = kept_for(inputs)) return kept;
        // One computation at a time: views that arrive together wait for it instead of matching too.
        const std::lock_guard computing(compute_mutex_);
        if (auto kept = kept_for(inputs)) return kept;

        std::shared_ptr<GuideData> data;
        {
            std::lock_guard lock(mutex_);
            if (views_ && views_->data->path == inputs.xmltv_path && views_->data->stamp == inputs.xmltv)
                data = views_->data;
        }
        if (!data) {
            data = std::make_shared<GuideData>(
                inputs.xmltv_path, inputs.xmltv,
                inputs.xmltv.exists ? parse_xmltv_channels(inputs.xmltv_path) : GuideChannels{});
        }
        auto views = std::make_shared<GuideViews>();
        views->data = data;
        views->rows = core.load_current();
        sort_channels(views->rows);
        views->map = load_epg_map(core);
        views->records = data->matcher.records(views->rows, views->map);
        // The keys come unique and in order from the map, so each entry is appended: inserting by
        // key would search the object's entries one by one, for every row.
        util::Json::object_t status;
        status.reserve(views->records.epg_status.size());
        for (const auto& [key, record] : views->records.epg_status)
            status.util::Json::object_t::Container::emplace_back(key, record_json(record));
        views->epg_status = std::move(status);

        std::lock_guard lock(mutex_);
        inputs_ = std::move(inputs);
        views_ = views;
        return views;
    }

  private:
    std::shared_ptr<const GuideViews> kept_for(const GuideInputs& inputs) {
        std::lock_guard lock(mutex_);
        if (views_ && inputs_ == inputs) return views_;
        return nullptr;
    }

    std::mutex compute_mutex_;
    std::mutex mutex_;
    std::optional<GuideInputs> inputs_;
    std::shared_ptr<const GuideViews> views_;
};

void add_guide_context(GuideViewCache& cache, const PageRequest& page, util::Json& context) {
    const AppModule& core = page.core;
    const auto path = matching_xmltv_path(core);
    const bool loaded = std::filesystem::exists(path);
    context["xmltv_loaded"] = loaded;
    // Which file the matcher reads, so a guide uploaded in one place never leaves anyone puzzled
    // why another file is used (the managed mode matches against its programme listings).
    context["matching_xmltv_name"] = util::path_to_utf8(path.filename());
    context["matching_xmltv_is_listings"] = path.filename() == kRealGuideXml;

    const std::shared_ptr<const GuideViews> views = cache.get(core, path);
    // Thousands of channels and records each: copied only where something reads them. No template
    // reads the guide's channels; the Jellyfin page's rows name a status beside their own.
    if (page_needs_key(page, core.page_context, "epg_channels", {})) {
        context["epg_channels"] = views->data->epg_channels;
    }
    context["epg_channel_count"] = views->data->guide.entries.size();
    if (page_needs_key(page, core.page_context, "epg_status", {"jellyfin"})) {
        context["epg_status"] = views->epg_status;
    }
    const PageMatchRecords& records = views->records;
    context["matched_count"] = records.matched_count;
    context["manual_count"] = records.manual_count;
    context["suggested_count"] = records.suggested_count;
    context["unmatched_count"] = records.unmatched_count;

    // Only the guide page lists every row; the counts above serve every page. The rows go to the page
    // as compact data (one array per row, in the order of `fields`), from which it builds only the
    // rows in view: thousands of rows of markup take the browser seconds to lay out.
    if (page.active_page != "epg") return;
    const GuideViews::Table& table = table_of(*views);
    context["epg_table_json"] = table.rows_json;
    context["epg_choices_json"] = views->data->choices_json();
    context["review_count"] = table.review_count;
}

}  // namespace

void register_guide_page_context(AppModule& core) {
    auto cache = std::make_shared<GuideViewCache>();
    core.page_context.add("guide_matching", [cache](const PageRequest& page, util::Json& context) {
        add_guide_context(*cache, page, context);
    });
    // The Jellyfin page's contributor compares its channels with the match records.
    core.page_context.reads("epg_status", "jellyfin");
}

}  // namespace halvorn::app
