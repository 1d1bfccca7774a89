#pragma once
// A stand-in for the public channel catalogue: /api/channels.json, /api/streams.json and
// /api/logos.json served from a loopback port, each replaceable by a failure.

#include <cstddef>
#include <string>
#include <string_view>

#include "fake_http_server.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {

class FakeCatalog {
  public:
    FakeCatalog();

    // What HALVORN_CATALOG_URL names: the resources are this plus "/channels.json", ...
    std::string base_url() const { return server_.url("/api"); }

    void set_channels(const util::Json& channels) { set("channels", channels.dump()); }
    void set_streams(const util::Json& streams) { set("streams", streams.dump()); }
    void set_logos(const util::Json& logos) { set("logos", logos.dump()); }
    // The guide mappings of guide discovery (/api/guides.json); none until set.
    void set_guides(const util::Json& guides) { set("guides", guides.dump()); }
    // Any body with any status, for broken replies.
    void set(std::string_view resource, std::string body, int status = 200);
    void fail(std::string_view resource, int status = 503) { set(resource, "unavailable", status); }

    // Requests for one resource ("channels", "streams", "logos") so far.
    std::size_t requests_for(std::string_view resource) const;
    std::size_t request_count() const { return server_.requests().size(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    FakeHttpServer server_;
};

// One generated channel object for each distinct non-empty `channel` of the streams, in order of
// first appearance: a name, a country from the id's suffix ("BBCOne.uk" gives "uk") and categories.
util::Json channels_for_streams(const util::Json& streams);

}  // namespace halvorn::testing
