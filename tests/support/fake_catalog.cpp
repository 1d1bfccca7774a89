/*
 * Serves catalogue resources by mapping each resource name to a path on a fake HTTP server and
 * storing a status and body there, so a later call for the same name replaces the earlier reply.
 * Request counts come from that server's own record. A separate helper builds channel objects that
 * match a list of streams.
 */
#include "fake_catalog.hpp"

#include <set>

namespace halvorn::testing {

FakeCatalog::FakeCatalog() {
    set_channels(util::Json::array());
    set_streams(util::Json::array());
    set_logos(util::Json::array());
}

void FakeCatalog::set(std::string_view resource, std::string body, int status) {
    server_.serve(
        "/api/" + std::string(resource) + ".json",
        FakeReply{
            .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}});
}

std::size_t FakeCatalog::requests_for(std::string_view resource) const {
    const std::string target = "/api/" + std::string(resource) + ".json";
    std::size_t count = 0;
    // The whole target must match, so a request with a query string is not counted.
    for (const RecordedRequest& request : server_.requests()) count += request.target == target ? 1 : 0;
    return count;
}

util::Json channels_for_streams(const util::Json& streams) {
    static const char* const kCategories[] = {"news", "sports", "movies", "kids", "music", "general"};
    util::Json channels = util::Json::array();
    std::set<std::string> seen;
    for (const util::Json& stream : streams) {
        if (!stream.is_object() || !stream.contains("channel") || !stream["channel"].is_string()) continue;
        const std::string id = stream["channel"].get<std::string>();
        // The empty test runs before the insert, so seen.size() is the number of channels made so
        // far, including this one.
        if (id.empty() || !seen.insert(id).second) continue;
        const auto dot = id.rfind('.');
        // For "BBCOne.uk@SD" the suffix "uk@SD" is cut to "uk" and the name becomes "Channel
        // BBCOne". An id without a dot gets an empty country.
        std::string country = dot == std::string::npos ? "" : id.substr(dot + 1);
        if (auto at = country.find('@'); at != std::string::npos) country.resize(at);
        channels.push_back({{"id", id},
                            {"name", "Channel " + id.substr(0, dot)},
                            {"alt_names", util::Json::array()},
                            {"network", nullptr},
                            {"country", country},
                            {"categories", {kCategories[seen.size() % 6]}},
                            {"is_nsfw", false},
                            {"closed", nullptr},
                            {"website", "https://example.com/" + id}});
    }
    return channels;
}

}  // namespace halvorn::testing
