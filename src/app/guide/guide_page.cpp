#include "app/guide/guide_page.hpp"

#include <cstdio>

#include "app/core/app_module.hpp"
#include "app/guide/epg_map.hpp"
#include "app/guide/matching.hpp"
#include "app/guide/xmltv_sources.hpp"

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

void add_guide_context(const PageRequest& page, util::Json& context) {
    const AppModule& core = page.core;
    const auto path = matching_xmltv_path(core);
    const bool loaded = std::filesystem::exists(path);
    context["xmltv_loaded"] = loaded;
    GuideChannels guide = loaded ? parse_xmltv_channels(path) : GuideChannels{};

    util::Json epg_channels = util::Json::array();
    for (const auto& entry : guide.entries) {
        epg_channels.push_back({{"id", entry.id},
                                {"names", entry.names},
                                {"icon", entry.icon},
                                {"name", entry.names.empty() ? entry.id : entry.names.front()}});
    }
    context["epg_channels"] = std::move(epg_channels);
    context["epg_channel_count"] = guide.entries.size();

    std::vector<PlaylistChannel> rows = core.load_current();
    sort_channels(rows);
    const EpgMap map = load_epg_map(core);
    const PageMatchRecords records = page_match_records(rows, map, guide.entries);

    util::Json status = util::Json::object();
    for (const auto& [key, record] : records.epg_status) status[key] = record_json(record);
    context["epg_status"] = std::move(status);
    context["matched_count"] = records.matched_count;
    context["manual_count"] = records.manual_count;
    context["suggested_count"] = records.suggested_count;
    context["unmatched_count"] = records.unmatched_count;

    // Only the guide page lists every row; the counts above serve every page.
    if (page.active_page != "epg") return;
    util::Json epg_rows = util::Json::array();
    std::size_t review_count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& record = records.rows[i];
        const std::string key = channel_key(row);
        const auto saved = map.find(key);
        const GuideChannelEntry* chosen = record.epg_id.empty() ? nullptr : guide.find(record.epg_id);
        std::string filter = filter_of(record);
        if (filter == "review") ++review_count;
        util::Json candidates = util::Json::array();
        for (const auto& candidate : record.candidates) candidates.push_back(candidate_json(candidate));
        epg_rows.push_back({
            {"index", i},
            {"channel_key", key},
            {"channel", row.channel},
            {"name", row.name},
            {"tvg_id", row.tvg_id},
            {"status", to_text(record.status)},
            {"filter", filter},
            {"source", to_text(record.source)},
            {"epg_id", record.epg_id},
            {"epg_name", chosen && !chosen->names.empty() ? chosen->names.front() : record.epg_id},
            {"score_text", four_decimals(record.score)},
            {"percent", percent(record.score)},
            {"reason", record.reason},
            {"confidence", to_text(record.confidence)},
            {"candidates", std::move(candidates)},
            // The control starts from the stored mapping, so saving the page keeps every mapping,
            // also one whose guide channel is missing from the current file.
            {"selected", saved == map.end() ? std::string() : saved->second},
            {"is_suggested", record.status == MatchStatus::suggested},
        });
    }
    context["epg_rows"] = std::move(epg_rows);
    context["review_count"] = review_count;
}

}  // namespace

void register_guide_page_context(AppModule& core) {
    core.page_context.add("guide_matching", add_guide_context);
}

}  // namespace halvorn::app
