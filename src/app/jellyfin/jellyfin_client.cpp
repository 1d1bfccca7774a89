/*
 * Talks to a Jellyfin server over HTTP and turns its JSON answers into two reports: how the
 * playlist's channels line up with the server's, and how far a connection test gets. Both reach
 * the server through jellyfin_request, which turns transport, status and parse failures into
 * JellyfinError. The report builders catch that error and return a record that still has its full
 * set of keys. Each request uses the settings and options handed in, and nothing learned from the
 * server is kept between calls.
 */
#include "app/jellyfin/jellyfin_client.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <map>
#include <set>

#include "util/text.hpp"
#include "web/http_client.hpp"

namespace halvorn::app::jellyfin {

namespace {

// The transport's words for a request that ran out of time ("Timeout was reached", "Operation timed
// out after 8001 milliseconds ...").
bool is_timeout_text(std::string_view error) {
    const std::string lower = util::to_lower_ascii(error);
    return lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos;
}

// A value that is no object, a missing key and a non-string all give an empty string. A number is
// dropped here, where field_text would keep it.
std::string text_of(const util::Json& object, std::string_view key) {
    if (!object.is_object()) return "";
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return "";
    return found->get<std::string>();
}

// A value from Jellyfin as text: strings as they are, numbers in decimal, nothing for null.
std::string value_text(const util::Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string field_text(const util::Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? std::string() : value_text(*found);
}

// Returns a reference, either to the argument or to one shared empty object, so the argument must
// outlive the result; callers therefore keep the answer in a named variable. With the empty
// object, later lookups find nothing instead of needing a type check.
const util::Json& object_or_empty(const util::Json& value) {
    static const util::Json empty = util::Json::object();
    return value.is_object() ? value : empty;
}

// Reads a total leniently: a missing key, null or unreadable text counts as 0, and a fraction is
// cut off, so 12.9 gives 12.
long long count_of(const util::Json& answer, std::string_view key) {
    const util::Json& object = object_or_empty(answer);
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_float()) return static_cast<long long>(found->get<double>());
    if (found->is_string()) {
        const std::string text = util::trim(found->get<std::string>());
        long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole trimmed text has to be a number that fits: " 42 " gives 42, while "42a" stops
        // before the end and falls through to 0.
        if (error == std::errc() && end == text.data() + text.size()) return value;
    }
    return 0;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]" (no zone: UTC).
std::optional<long long> parse_iso_seconds(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        if (at + length > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The order matters: `second` is present only when the text has at least 19 characters, so the
    // separator positions up to 16 are tested only once they are known to exist.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // date.ok() rejects days the month lacks, such as 30 February; second 60 is let through for
    // leap seconds.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    long long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        auto offset_hours = number(at + 1, 2), offset_minutes = number(at + 4, 2);
        if (!offset_hours || !offset_minutes || text[at + 3] != ':') return std::nullopt;
        offset = (*offset_hours * 60LL + *offset_minutes) * 60 * (text[at] == '-' ? -1 : 1);
        at += 6;
    }
    if (at != text.size()) return std::nullopt;
    const long long days = std::chrono::sys_days(date).time_since_epoch().count();
    // Local time minus its offset gives UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    return days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset;
}

// The starting record holds every key, so a stage that stops early still returns the full shape.
// Null counts mean not obtained, as opposed to 0. The message stays only when no server URL is
// set, since each later exit of jellyfin_diagnostics replaces it.
util::Json initial_diagnostics(bool configured) {
    return {{"configured", configured},
            {"authenticated", false},
            {"reachable", false},
            {"server_name", ""},
            {"version", ""},
            {"product_name", ""},
            {"operating_system", ""},
            {"live_tv_checked", false},
            {"live_tv_enabled", false},
            {"channel_count", nullptr},
            {"program_count", nullptr},
            {"guide_days", nullptr},
            {"live_tv_error", ""},
            {"message", std::string(kNotConfiguredMessage)}};
}

// The guide-map key of a row: its guide identifier, else its name, else its number.
const std::string& guide_map_key(const PlaylistChannel& row) {
    if (!row.tvg_id.empty()) return row.tvg_id;
    if (!row.name.empty()) return row.name;
    return row.channel;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

JellyfinSettings settings_from_json(const util::Json& settings) {
    // Trimming comes first because a space after the last slash would otherwise hide that slash
    // from the stripping.
    return {strip_trailing_slashes(util::trim(text_of(settings, "server_url"))),
            util::trim(text_of(settings, "api_key"))};
}

util::Json settings_to_json(const JellyfinSettings& settings) {
    return {{"server_url", settings.server_url}, {"api_key", settings.api_key}};
}

util::Json read_jellyfin_config_file(const std::filesystem::path& path) {
    return settings_to_json(settings_from_json(util::load_json(path, {{"server_url", ""}, {"api_key", ""}})));
}

void write_jellyfin_config_file(const std::filesystem::path& path, const JellyfinSettings& settings) {
    // The file holds the API key, hence access for its owner alone. The settings are stored as
    // given; trimming happens on reading.
    util::save_json_with_permissions(
        path, settings_to_json(settings),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool is_complete_http_url(std::string_view address) {
    // parse_uri demands a scheme, so a bare host with a port does not pass: "localhost:8096" is
    // read with the scheme "localhost" and fails the test below.
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return false;
    const std::string scheme = util::to_lower_ascii(parsed->scheme());
    return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
           !parsed->encoded_authority().empty();
}

// Returns the parsed answer, or null JSON for an empty body. Missing settings are found before
// anything is sent.
util::Json jellyfin_request(std::string_view path, const JellyfinSettings& settings,
                            const RequestOptions& options, bool authenticated) {
    const std::string base = strip_trailing_slashes(util::trim(settings.server_url));
    if (base.empty()) throw JellyfinError("Jellyfin server URL is not configured.");
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);

    web::ClientRequest request;
    // Slashes were taken off both sides, so exactly one joins them, and a base with its own path
    // keeps it: "host/tv/" and "/System/Info" give "host/tv/System/Info".
    request.url = base + "/" + std::string(path);
    request.timeout = options.timeout;
    request.follow_redirects = true;
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", "Halvorn-Guide/" + options.app_version}};
    if (authenticated) {
        const std::string key = util::trim(settings.api_key);
        if (key.empty()) throw JellyfinError("Jellyfin API key is not configured.");
        request.headers.emplace_back("X-Emby-Token", key);
    }

    web::HttpClient client;
    const web::ClientResponse response = client.send(request);
    if (!response.error.empty()) {
        // The client does not say in which phase a time-out struck; Jellyfin is usually reachable
        // and slow when it does, so a time-out reads as one while waiting for the answer.
        if (is_timeout_text(response.error)) throw JellyfinError("Jellyfin connection timed out.");
        throw JellyfinError("Could not reach Jellyfin: " + response.error);
    }
    if (response.status == 401 || response.status == 403)
        throw JellyfinError("Jellyfin rejected the API key.");
    if (response.status >= 400 || response.status < 100)
        throw JellyfinError("Jellyfin returned HTTP " + std::to_string(response.status) + ".");
    if (response.body.empty()) return nullptr;
    try {
        // The JSON parser throws on invalid UTF-8, so the body is sanitized before parsing; a body
        // that still is not JSON, such as an HTML page, ends as a JellyfinError.
        return util::Json::parse(util::sanitize_utf8(response.body));
    } catch (const util::Json::exception& error) {
        throw JellyfinError(error.what());
    }
}

// An answer without an Items array gives an empty list, not an error, so callers see a server with
// no channels; request failures pass through as JellyfinError.
std::vector<JellyfinChannel> jellyfin_live_channels(const JellyfinSettings& settings,
                                                    const RequestOptions& options) {
    const util::Json answer = jellyfin_request(kLiveChannelsPath, settings, options);
    std::vector<JellyfinChannel> channels;
    if (!answer.is_object()) return channels;
    auto items = answer.find("Items");
    if (items == answer.end() || !items->is_array()) return channels;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        std::string number;
        // The first non-empty number wins: a null ChannelNumber with Number 12 gives "12". With
        // none of the three the number stays empty and the channel can be matched by name only.
        for (const char* key : {"ChannelNumber", "Number", "IndexNumber"}) {
            number = field_text(item, key);
            if (!number.empty()) break;
        }
        channels.push_back({field_text(item, "Id"), field_text(item, "Name"), std::move(number)});
    }
    return channels;
}

// Makes matching ignore case, spaces, punctuation and bytes outside ASCII: "News 24 (HD)" becomes
// "news24hd". Text with no ASCII letter or digit becomes empty, which the indexes leave out.
std::string sync_normalize(std::string_view text) {
    std::string normalized;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            normalized.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            normalized.push_back(c);
    }
    return normalized;
}

// Each playlist channel gives one row, so in_jellyfin + missing_jellyfin and with_guide +
// without_guide both add up to total once the server has answered. `available` false with an empty
// error means settings are missing; with an error text, the request failed.
util::Json build_jellyfin_sync_health(const std::vector<PlaylistChannel>& channels,
                                      const util::Json& epg_status, const JellyfinSettings& settings,
                                      const RequestOptions& options) {
    util::Json health = {{"available", false},
                         {"total", channels.size()},
                         {"in_jellyfin", 0},
                         {"missing_jellyfin", 0},
                         {"with_guide", 0},
                         {"without_guide", 0},
                         {"healthy", 0},
                         {"jellyfin_only", 0},
                         {"rows", util::Json::array()},
                         {"extras", util::Json::array()},
                         {"error", ""}};
    if (util::trim(settings.server_url).empty() || util::trim(settings.api_key).empty()) return health;
    std::vector<JellyfinChannel> jellyfin_rows;
    try {
        jellyfin_rows = jellyfin_live_channels(settings, options);
    } catch (const JellyfinError& error) {
        health["error"] = error.what();
        return health;
    }
    health["available"] = true;

    std::map<std::string, std::vector<std::size_t>> by_number;
    std::map<std::string, std::vector<std::size_t>> by_name;
    std::vector<std::string> normalized_names;
    for (std::size_t i = 0; i < jellyfin_rows.size(); ++i) {
        normalized_names.push_back(sync_normalize(jellyfin_rows[i].name));
        // Leaving empty keys out stops a playlist channel without a number from matching a
        // Jellyfin channel without one; its lookup misses and moves on to the name.
        if (auto number = sync_normalize(jellyfin_rows[i].number); !number.empty())
            by_number[number].push_back(i);
        if (!normalized_names[i].empty()) by_name[normalized_names[i]].push_back(i);
    }

    long long in_jellyfin = 0, missing = 0, with_guide = 0, without_guide = 0, healthy = 0;
    std::set<std::string> used_ids;
    util::Json rows = util::Json::array();
    for (const PlaylistChannel& channel : channels) {
        const std::string display_name = !channel.name.empty()       ? channel.name
                                         : !channel.tvg_name.empty() ? channel.tvg_name
                                                                     : "Unnamed Channel";
        const std::string wanted_name = sync_normalize(display_name);
        const std::vector<std::size_t>* candidates = nullptr;
        // The number has priority: the name index is used only when no Jellyfin channel has that
        // number, even if none of those sharing the number has the wanted name.
        if (auto found = by_number.find(sync_normalize(channel.channel)); found != by_number.end()) {
            candidates = &found->second;
        } else if (auto named = by_name.find(wanted_name); named != by_name.end()) {
            candidates = &named->second;
        }
        const JellyfinChannel* chosen = nullptr;
        if (candidates) {
            // Several rows may share the key, and an equal name decides. For channel 5 "News"
            // against rows 5 "Sport" and 5 "News" the second is chosen; without a name match the
            // first in Jellyfin's order is taken.
            for (std::size_t index : *candidates) {
                if (normalized_names[index] == wanted_name) {
                    chosen = &jellyfin_rows[index];
                    break;
                }
            }
            if (!chosen) chosen = &jellyfin_rows[candidates->front()];
        }
        if (chosen) {
            ++in_jellyfin;
            if (!chosen->id.empty()) used_ids.insert(chosen->id);
        } else {
            ++missing;
        }

        std::string guide_state = "unmatched";
        if (epg_status.is_object()) {
            // The key comes from the raw row, not from display_name, so tvg_name plays no part in
            // it.
            if (auto entry = epg_status.find(guide_map_key(channel)); entry != epg_status.end()) {
                if (auto state = text_of(*entry, "status"); !state.empty()) guide_state = state;
            }
        }
        const bool guide_present = guide_state == "matched" || guide_state == "manual";
        ++(guide_present ? with_guide : without_guide);

        std::string status, status_key;
        // Absence from Jellyfin outranks the guide state: a channel with a guide that the server
        // lacks is reported missing but still counts in with_guide.
        if (!chosen) {
            status = "Missing in Jellyfin";
            status_key = "missing";
        } else if (guide_present) {
            status = "Healthy";
            status_key = "healthy";
            ++healthy;
        } else if (guide_state == "suggested") {
            status = "EPG suggestion needs review";
            status_key = "warning";
        } else {
            status = "No guide mapping";
            status_key = "warning";
        }
        rows.push_back({{"channel", channel.channel},
                        {"name", display_name},
                        {"tvg_id", channel.tvg_id},
                        {"jellyfin_name", chosen ? chosen->name : ""},
                        {"jellyfin_number", chosen ? chosen->number : ""},
                        {"jellyfin_present", chosen != nullptr},
                        {"guide_present", guide_present},
                        {"epg_status", guide_state},
                        {"status", status},
                        {"status_key", status_key}});
    }

    util::Json extras = util::Json::array();
    for (const JellyfinChannel& row : jellyfin_rows) {
        if (row.id.empty() || used_ids.contains(row.id)) continue;
        extras.push_back({{"id", row.id}, {"name", row.name}, {"number", row.number}});
    }
    health["in_jellyfin"] = in_jellyfin;
    health["missing_jellyfin"] = missing;
    health["with_guide"] = with_guide;
    health["without_guide"] = without_guide;
    health["healthy"] = healthy;
    // The size must be read before extras is moved from below.
    health["jellyfin_only"] = extras.size();
    health["rows"] = std::move(rows);
    health["extras"] = std::move(extras);
    return health;
}

util::Json jellyfin_diagnostics(const JellyfinSettings& settings, const RequestOptions& options) {
    util::Json record = initial_diagnostics(!util::trim(settings.server_url).empty());
    if (!record["configured"].get<bool>()) return record;

    try {
        // The public endpoint is asked without the key, so an unreachable server and a refused key
        // show up as different results.
        const util::Json answer = jellyfin_request("/System/Info/Public", settings, options, false);
        const util::Json& info = object_or_empty(answer);
        record["reachable"] = true;
        record["server_name"] = text_of(info, "ServerName");
        record["version"] = text_of(info, "Version");
        const std::string product = text_of(info, "ProductName");
        record["product_name"] = product.empty() ? "Jellyfin" : product;
        record["operating_system"] = text_of(info, "OperatingSystem");
    } catch (const JellyfinError& error) {
        record["message"] = error.what();
        return record;
    }

    if (util::trim(settings.api_key).empty()) {
        record["message"] = "Jellyfin is reachable. Add an API key to run authenticated diagnostics.";
        return record;
    }

    try {
        const util::Json answer = jellyfin_request("/System/Info", settings, options);
        const util::Json& info = object_or_empty(answer);
        record["authenticated"] = true;
        constexpr std::pair<const char*, const char*> kReplaced[] = {
            {"ServerName", "server_name"}, {"Version", "version"}, {"ProductName", "product_name"}};
        for (const auto& [field, key] : kReplaced) {
            // Only non-empty values replace the public ones, so a field absent from this answer
            // keeps what the first stage found.
            if (auto value = text_of(info, field); !value.empty()) record[key] = value;
        }
        if (auto name = text_of(info, "OperatingSystemDisplayName"); !name.empty()) {
            record["operating_system"] = name;
        } else if (auto system = text_of(info, "OperatingSystem"); !system.empty()) {
            record["operating_system"] = system;
        }
    } catch (const JellyfinError& error) {
        record["message"] = error.what();
        return record;
    }

    try {
        // All three requests run before the record is touched: if the last fails, live_tv_checked
        // stays false and both counts stay null, instead of showing a half-filled result.
        const util::Json live_tv = jellyfin_request("/LiveTv/Info", settings, options);
        const util::Json channels = jellyfin_request(
            "/LiveTv/Channels?Limit=1&EnableImages=false&EnableUserData=false", settings, options);
        const util::Json programs = jellyfin_request(
            "/LiveTv/Programs?Limit=1&EnableImages=false&EnableUserData=false", settings, options);
        const long long channel_count = count_of(channels, "TotalRecordCount");
        const auto& live_tv_info = object_or_empty(live_tv);
        const auto enabled = live_tv_info.find("IsEnabled");
        record["live_tv_checked"] = true;
        // Channels count as proof of Live TV when IsEnabled is missing or false: a total of 3
        // gives true either way.
        record["live_tv_enabled"] =
            (enabled != live_tv_info.end() && enabled->is_boolean() && enabled->get<bool>()) ||
            channel_count > 0;
        record["channel_count"] = channel_count;
        record["program_count"] = count_of(programs, "TotalRecordCount");
        // An inner try keeps a failing guide request from reaching the outer handler, which would
        // fill live_tv_error after the counts were stored.
        try {
            const util::Json answer = jellyfin_request("/LiveTv/GuideInfo", settings, options);
            const util::Json& guide = object_or_empty(answer);
            // GuideDays is preferred, then GuideDayCount, each copied as it came; a null counts as
            // missing. With no usable value guide_days stays null.
            if (auto days = guide.find("GuideDays"); days != guide.end() && !days->is_null()) {
                record["guide_days"] = *days;
            } else if (auto count = guide.find("GuideDayCount"); count != guide.end() && !count->is_null()) {
                record["guide_days"] = *count;
            } else if (auto span =
                           guide_days_between(text_of(guide, "StartDate"), text_of(guide, "EndDate"))) {
                // Current servers give only the window the guide covers.
                record["guide_days"] = *span;
            }
        } catch (const JellyfinError&) {
            // The guide window is extra information; its absence says nothing about the connection.
        }
    } catch (const JellyfinError& error) {
        // A Live TV failure is not fatal: the key was accepted one stage earlier, so the message
        // below still reports success.
        record["live_tv_error"] = error.what();
    }
    record["message"] = "Connection successful. Halvorn Guide authenticated with Jellyfin.";
    return record;
}

std::optional<long long> guide_days_between(std::string_view start, std::string_view end) {
    const auto from = parse_iso_seconds(start), to = parse_iso_seconds(end);
    if (!from || !to || *to < *from) return std::nullopt;
    // Half a day is added so that the division rounds to the nearest day: 13 days 12 hours give
    // 14, 13 days 11 hours give 13.
    return (*to - *from + 43200) / 86400;
}

}  // namespace halvorn::app::jellyfin
