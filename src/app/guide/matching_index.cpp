// The prepared guide: labels, postings and grams built once for matching many rows.

#include "app/guide/matching_internal.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace halvorn::app {

using namespace matching_detail;

namespace {

// Entries arrive in label order; two stable passes over the halves of the gram sort them by gram,
// then label.
void sort_grams(std::vector<GramEntry>& entries) {
    // Scratch buffer that each pass scatters into. It has the same size as the input, because a
    // pass only moves entries and duplicates go at the end.
    std::vector<GramEntry> sorted(entries.size());
    std::vector<std::uint32_t> count(std::size_t{1} << 16 | 1);
    // The low half must go first: the pass over the high half keeps the order of equal keys, so
    // entries with the same high half stay sorted by their low half.
    for (int shift : {0, 16}) {
        std::fill(count.begin(), count.end(), 0);
        // Counting one slot higher makes the running sum below turn count[d] into the first output
        // position of digit d. Digits 2, 0, 2 give starts 0 for digit 0 and 1 for digit 2, so the
        // two 2s land in positions 1 and 2 in their old order.
        for (const GramEntry& entry : entries) ++count[((entry.gram >> shift) & 0xFFFFU) + 1];
        for (std::size_t k = 1; k < count.size(); ++k) count[k] += count[k - 1];
        for (const GramEntry& entry : entries) sorted[count[(entry.gram >> shift) & 0xFFFFU]++] = entry;
        entries.swap(sorted);
    }
    // A gram that occurs twice in one label, as "aaaaa" does in "aaaaaa", leaves equal neighbours,
    // which collapse to one entry here.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// A channel has siblings when a channel with another id shares the family stem of a display name:
// "Polsat 1" beside "Polsat", "MBC Masr2" beside "MBC Masr". `stems` holds each channel's stems.
void mark_siblings(EpgMatcherIndex& index, const std::vector<std::vector<std::string>>& stems) {
    struct Family {
        std::string_view first_id;
        bool several = false;
    };
    // The keys are views into `stems`, which must stay unchanged while this map is in use.
    std::unordered_map<std::string_view, Family> families;
    for (std::size_t c = 0; c < stems.size(); ++c) {
        for (const std::string& stem : stems[c]) {
            // A name of only numbers and stop words, such as "24 HD", has an empty stem and would
            // otherwise tie unrelated channels together.
            if (stem.empty()) continue;
            auto [it, fresh] = families.try_emplace(stem, Family{index.channels[c].id});
            // Ids are compared, not positions, so two names of one channel or two entries with the
            // same id do not make a family.
            if (!fresh && it->second.first_id != index.channels[c].id) it->second.several = true;
        }
    }
    // Needs its own pass: a family may turn out to have several members only after its first
    // channel was visited.
    for (std::size_t c = 0; c < stems.size(); ++c) {
        for (const std::string& stem : stems[c]) {
            if (!stem.empty() && families.at(stem).several) index.infos[c].family.has_siblings = true;
        }
    }
}

}  // namespace

EpgMatcher::EpgMatcher(std::span<const GuideChannelEntry> guide_channels) {
    auto index = std::make_unique<EpgMatcherIndex>();
    index->channels = guide_channels;
    index->infos.resize(guide_channels.size());
    std::size_t label_count = 0;
    // One extra for the id, which is a label too. Empty and repeated labels are not stored, so
    // this is an upper bound.
    for (const GuideChannelEntry& entry : guide_channels) label_count += entry.names.size() + 1;
    index->labels.reserve(label_count);
    index->summaries.reserve(label_count);
    index->first_by_id.reserve(guide_channels.size());
    index->first_by_compact_id.reserve(guide_channels.size());
    index->first_by_name.reserve(label_count);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> token_pairs, protected_pairs, callsign_pairs;
    std::vector<std::vector<std::string>> stems(guide_channels.size());
    for (std::size_t c = 0; c < guide_channels.size(); ++c) {
        const auto channel = static_cast<std::uint32_t>(c);
        const GuideChannelEntry& entry = guide_channels[c];
        ChannelInfo& info = index->infos[c];
        info.lower_name = lower_case(candidate_name(entry));
        for (const std::string& name : entry.names) stems[c].push_back(info.family.add_name(name));
        info.family.add_id(entry.id);
        info.first_label = static_cast<std::uint32_t>(index->labels.size());
        // The first channel in document order keeps a repeated id.
        index->first_by_id.emplace(entry.id, channel);
        // Labels of this channel by text; -1 for one whose normalised name is empty.
        std::vector<std::pair<std::string_view, std::ptrdiff_t>> seen;
        // Returns the label's index, or -1 when the text has nothing to compare. The texts in
        // `seen` are views into the guide entry.
        auto add_label = [&](std::string_view label, bool display_name) -> std::ptrdiff_t {
            if (label.empty()) return -1;
            for (const auto& [text, at] : seen) {
                if (text == label) return at;
            }
            TargetLabel target = make_target(label, index->dictionary, channel);
            const LabelFeatures& f = target.features;
            // Gathered per channel, so that a word shared by several of its labels yields one
            // channel pair below.
            if (!f.protected_words.ids.empty())
                info.protected_ids = merged(info.protected_ids, f.protected_words.ids);
            if (!f.callsigns.ids.empty()) info.callsign_ids = merged(info.callsign_ids, f.callsigns.ids);
            info.brands |= f.brands;
            info.topics |= f.topics;
            if (f.norm.empty()) {  // scores 0 against anything
                seen.emplace_back(label, -1);
                return -1;
            }
            const auto label_index = static_cast<std::uint32_t>(index->labels.size());
            for (std::uint32_t token : f.tokens.ids) token_pairs.emplace_back(token, label_index);
            const std::string& ct = f.compact;
            // "foxnews" gives "foxne", "oxnew" and "xnews"; a compact form under five characters
            // gives none.
            for (std::size_t p = 0; p + 5 <= ct.size(); ++p) {
                index->grams.push_back({pack_gram(ct.data() + p), label_index});
            }
            if (ct.size() >= 5) index->prefix_grams.push_back({pack_gram(ct.data()), label_index});
            index->pools.add(target);
            index->summaries.push_back({static_cast<std::uint32_t>(f.norm.size()), f.tokens.count, f.brands,
                                        f.topics, channel, f.callsigns.count});
            index->labels.push_back(std::move(target));  // never reallocates: reserved for every label
            // Read from the stored label, since `target` has been moved from.
            if (display_name) index->first_by_name.emplace(index->labels.back().features.norm, channel);
            seen.emplace_back(label, label_index);
            return label_index;
        };
        // Names go before the id, so an id spelled like a name reuses that label and is still
        // entered by its compact form.
        for (const std::string& name : entry.names) add_label(name, true);
        // normalize_id of the id is its label's compact form.
        if (const std::ptrdiff_t id_label = add_label(entry.id, false); id_label >= 0) {
            index->first_by_compact_id.emplace(
                index->labels[static_cast<std::size_t>(id_label)].features.compact, channel);
        }
        info.label_count = static_cast<std::uint32_t>(index->labels.size()) - info.first_label;
        for (std::uint32_t id : info.protected_ids) protected_pairs.emplace_back(id, channel);
        for (std::uint32_t id : info.callsign_ids) callsign_pairs.emplace_back(id, channel);
        for (std::size_t bit = 0; bit < 32; ++bit) {
            if ((info.brands >> bit) & 1U) index->brand_channels[bit].push_back(channel);
            if ((info.topics >> bit) & 1U) index->topic_channels[bit].push_back(channel);
        }
    }
    // Has to wait until the stems of all channels are gathered, as a sibling may come later in the
    // guide.
    mark_siblings(*index, stems);
    for (TargetLabel& label : index->labels) index->pools.attach(label);
    // Final only now that every label has interned its words.
    const std::size_t words = index->dictionary.size();
    index->token_labels.build(words, token_pairs);
    index->protected_channels.build(words, protected_pairs);
    index->callsign_channels.build(words, callsign_pairs);
    sort_grams(index->grams);
    sort_grams(index->prefix_grams);
    index_ = std::move(index);
}

// Defaulted here, where EpgMatcherIndex is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
EpgMatcher::~EpgMatcher() = default;
EpgMatcher::EpgMatcher(EpgMatcher&&) noexcept = default;
EpgMatcher& EpgMatcher::operator=(EpgMatcher&&) noexcept = default;

}  // namespace halvorn::app
