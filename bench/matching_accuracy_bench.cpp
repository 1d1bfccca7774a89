// Accuracy of the guide page's matcher on real guides: for each labelled site, the rows (provider
// titles, ids blanked) go through page_match_records against the site's own channel list, and every
// automatic pick (exact or suggested) is checked against the guide id the row truly is.
//
// Usage: matching_accuracy_bench [--wrong] [--sites] [FILE]
//   FILE     the labelled sites (default: bench/data/labelled-sites.json of the source tree)
//   --wrong  list every wrong pick and the rows whose truth was ranked first but not picked
//   --sites  one line of figures per site
// Exits with 1 when the budget below is missed, 2 when the file cannot be read.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/guide/matching.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace {

namespace app = halvorn::app;

constexpr double kPrecisionBudget = 0.99;  // right picks / picks, at least
// 1,636 / 3,211 is about 0.5095, so a run that only equals that earlier result still passes this
// floor.
constexpr double kRecallFloor = 0.5094;    // right picks / rows: 1,636 / 3,211 before the family rules

// One labelled row: the title as the provider writes it, and the guide id it truly belongs to.
// Only the name is given to the matcher.
struct Row {
    std::string name;
    std::string truth;
};

// A site's own guide and its labelled rows. Rows are matched only against the guide of the same
// site.
struct Site {
    std::string name;
    std::vector<app::GuideChannelEntry> guide;
    std::vector<Row> rows;
};

// Expects an array of objects with "site", "guide" (each with "id" and "names") and "rows" (each
// with "name" and "truth"). A missing key or a value of another type throws, which main reports
// before exiting with 2.
std::vector<Site> read_sites(const std::filesystem::path& path) {
    const auto json = halvorn::util::Json::parse(halvorn::util::read_file(path));
    std::vector<Site> sites;
    for (const auto& item : json) {
        Site site;
        site.name = item.at("site").get<std::string>();
        for (const auto& channel : item.at("guide")) {
            app::GuideChannelEntry entry;
            entry.id = channel.at("id").get<std::string>();
            for (const auto& name : channel.at("names")) entry.names.push_back(name.get<std::string>());
            site.guide.push_back(std::move(entry));
        }
        for (const auto& row : item.at("rows"))
            site.rows.push_back({row.at("name").get<std::string>(), row.at("truth").get<std::string>()});
        sites.push_back(std::move(site));
    }
    return sites;
}

// Each row lands in exactly one of right, wrong, review_with_truth and misses, so those four add
// up to `rows`. The two exact counts are parts of right and wrong, not further groups.
struct Tally {
    std::size_t rows = 0;
    std::size_t right = 0;
    std::size_t wrong = 0;
    std::size_t right_exact = 0;
    std::size_t wrong_exact = 0;
    std::size_t review_with_truth = 0;  // no pick, in review, the truth among the candidates
    std::size_t misses = 0;             // no pick and no review that offers the truth

    // Adds counts, not ratios, so large sites weigh more in the total. Sites with 9 of 10 and 1 of
    // 2 picks right give 10 / 12 = 0.83, not the mean of 0.90 and 0.50.
    void add(const Tally& other) {
        rows += other.rows;
        right += other.right;
        wrong += other.wrong;
        right_exact += other.right_exact;
        wrong_exact += other.wrong_exact;
        review_with_truth += other.review_with_truth;
        misses += other.misses;
    }
    // Rows without a pick do not count here; they lower only the recall. With no picks at all the
    // result is 0, which misses the budget instead of dividing by zero.
    double precision() const {
        const std::size_t picks = right + wrong;
        return picks == 0 ? 0.0 : static_cast<double>(right) / static_cast<double>(picks);
    }
    double recall() const { return rows == 0 ? 0.0 : static_cast<double>(right) / static_cast<double>(rows); }
};

bool offers(const app::PageMatchRecord& record, std::string_view truth) {
    for (const auto& candidate : record.candidates) {
        if (candidate.epg_id == truth) return true;
    }
    return false;
}

// A linear search that returns the first channel with this id, or null. The pointer leads into
// `site`, so it is valid only while that site is alive and its guide unchanged.
const app::GuideChannelEntry* channel_of(const Site& site, std::string_view id) {
    for (const auto& channel : site.guide) {
        if (channel.id == id) return &channel;
    }
    return nullptr;
}

// Used for the --wrong listing. Adds the first display name in quotes after the id, or gives the
// id alone when the guide lacks that id or the channel has no names.
std::string label_of(const Site& site, std::string_view id) {
    const app::GuideChannelEntry* channel = channel_of(site, id);
    std::string label(id);
    if (channel != nullptr && !channel->names.empty()) label += " \"" + channel->names.front() + "\"";
    return label;
}

// Matches all rows of a site in one call, then sorts each result into one of the four groups by
// comparing it with the label. Records are read by the same index as the rows, so the two lists
// must stay in step.
Tally measure(const Site& site, bool list_wrong) {
    std::vector<app::PlaylistChannel> rows;
    for (const Row& row : site.rows) {
        app::PlaylistChannel channel;
        channel.name = row.name;  // no tvg-id, no tvg-name: the ids are what is being found
        rows.push_back(std::move(channel));
    }
    const app::PageMatchRecords records = app::page_match_records(rows, {}, site.guide, 0);
    Tally tally;
    tally.rows = rows.size();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const app::PageMatchRecord& record = records.rows[k];
        const std::string& truth = site.rows[k].truth;
        // Both statuses count as a pick and so bear on precision. `exact` marks the stricter of
        // the two, which is also counted separately.
        const bool picked =
            record.status == app::MatchStatus::matched || record.status == app::MatchStatus::suggested;
        const bool exact = record.status == app::MatchStatus::matched;
        if (picked && record.epg_id == truth) {
            ++tally.right;
            if (exact) ++tally.right_exact;
        } else if (picked) {
            ++tally.wrong;
            if (exact) ++tally.wrong_exact;
            // Prints the picked and the true channel side by side with the source and score of the
            // match, so the cause of a wrong pick can be traced.
            if (list_wrong) {
                std::printf("  wrong  %-24s %-32s -> %s (%s, %.4f), truth %s\n", site.name.c_str(),
                            site.rows[k].name.c_str(), label_of(site, record.epg_id).c_str(),
                            std::string(app::to_text(record.source)).c_str(), record.score,
                            label_of(site, truth).c_str());
            }
        } else if (record.confidence == app::MatchConfidence::review && offers(record, truth)) {
            ++tally.review_with_truth;
            // front() is valid here because offers() has just found the truth, so the list is not
            // empty. These rows had the right answer in first place, yet it was not picked.
            if (list_wrong && record.candidates.front().epg_id == truth) {
                std::printf("  held   %-24s %-32s truth first (%.4f): %s\n", site.name.c_str(),
                            site.rows[k].name.c_str(), record.candidates.front().score,
                            record.reason.c_str());
            }
        } else {
            // Rows that were not picked and either are not in review or do not offer the truth
            // among their candidates.
            ++tally.misses;
        }
    }
    return tally;
}

void print_line(std::string_view label, const Tally& tally) {
    // The fixed column widths line up the per-site lines with the total. The label is copied into
    // a string because %s needs a terminating null, which a string_view does not promise.
    std::printf(
        "%-28s %5zu rows  right %4zu (exact %4zu)  wrong %3zu (exact %3zu)  review %4zu  miss %4zu  "
        "precision %.4f  recall %.4f\n",
        std::string(label).c_str(), tally.rows, tally.right, tally.right_exact, tally.wrong,
        tally.wrong_exact, tally.review_with_truth, tally.misses, tally.precision(), tally.recall());
}

}  // namespace

// Reads the labelled sites, measures each one, adds up the tallies and compares the total with the
// two limits. Only the total decides the exit code; a weak single site shows up with --sites but
// does not fail the run by itself.
int main(int argc, char** argv) {
    bool list_wrong = false;
    bool per_site = false;
    std::filesystem::path file = std::filesystem::path(HALVORN_SOURCE_DIR) / "bench/data/labelled-sites.json";
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (argument == "--wrong") {
            list_wrong = true;
        } else if (argument == "--sites") {
            per_site = true;
        } else if (argument.starts_with("--")) {
            std::fprintf(stderr, "usage: matching_accuracy_bench [--wrong] [--sites] [FILE]\n");
            return 2;
        } else {
            // A plain argument is taken as the file, and the last one given wins.
            file = argument;
        }
    }
    std::vector<Site> sites;
    try {
        sites = read_sites(file);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "matching_accuracy_bench: cannot read %s: %s\n", file.c_str(), error.what());
        return 2;
    }

    Tally total;
    for (const Site& site : sites) {
        const Tally tally = measure(site, list_wrong);
        if (per_site) print_line(site.name, tally);
        total.add(tally);
    }
    std::printf("%zu sites, %zu guide channels\n", sites.size(), [&] {
        std::size_t channels = 0;
        for (const Site& site : sites) channels += site.guide.size();
        return channels;
    }());
    print_line("all sites", total);
    std::printf("automatic picks: %zu right, %zu wrong\n", total.right, total.wrong);
    std::printf("in review with the truth among the candidates: %zu\n", total.review_with_truth);
    std::printf("misses: %zu\n", total.misses);
    std::printf("precision (right / picks): %.4f\n", total.precision());
    std::printf("recall (right / rows): %.4f\n", total.recall());
    // Both limits must hold. Precision alone could be met by picking very few rows, and recall
    // alone by picking carelessly.
    const bool met = total.precision() >= kPrecisionBudget && total.recall() >= kRecallFloor;
    std::printf("budget (precision >= %.2f, recall >= %.4f): %s\n", kPrecisionBudget, kRecallFloor,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
