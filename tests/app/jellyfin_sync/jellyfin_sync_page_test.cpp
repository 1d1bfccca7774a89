// The Jellyfin page through the real server and a fake Jellyfin: a channel that the matcher only
// suggests is healthy once the managed back end's output carries its programmes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_jellyfin.hpp"
#include "test_server.hpp"

namespace halvorn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUploadedGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="ComedyCentral.us"><display-name>Comedy Central</display-name></channel>
  <channel id="ComedyDynamics.us"><display-name>Comedy Dynamics</display-name></channel>
</tv>
)";

constexpr const char* kPlaylist = R"(#EXTM3U
#EXTINF:-1 tvg-id="comedy.tv" tvg-chno="2",Comedy TV
http://streams.example/2
)";

// The sync table row of the page, from its <tr> to its </tr>.
std::string sync_row(const std::string& page) {
    const auto start = page.find("<tr class=\"sync-row");
    if (start == std::string::npos) return {};
    return page.substr(start, page.find("</tr>", start) - start);
}

TEST(JellyfinSyncPage, SuggestedChannelWithGeneratedProgrammesIsHealthy) {
    FakeJellyfin jellyfin;
    jellyfin.add_channel("j2", "Comedy TV", "2");
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    write_file(server.data_path("current.m3u"), kPlaylist);
    write_file(server.data_path("current.xml"), kUploadedGuide);
    write_file(
        server.data_path("jellyfin.json"),
        nlohmann::ordered_json{{"server_url", jellyfin.url()}, {"api_key", jellyfin.api_key()}}.dump());

    auto page = browser.get("/jellyfin");
    ASSERT_EQ(page.status, 200);
    std::string row = sync_row(page.body);
    EXPECT_THAT(row, HasSubstr("sync-row-warning"));
    EXPECT_THAT(row, HasSubstr("EPG suggestion needs review"));

    write_file(server.data_path("managed-epg/managed-guide.xml"),
               R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="comedy.tv"><display-name>Comedy TV</display-name></channel>
  <programme channel="comedy.tv" start="20250101000000 +0000" stop="20250101010000 +0000"><title>Stand-up</title></programme>
</tv>
)");
    page = browser.get("/jellyfin");
    ASSERT_EQ(page.status, 200);
    row = sync_row(page.body);
    EXPECT_THAT(row, HasSubstr("sync-row-healthy"));
    EXPECT_THAT(row, HasSubstr(">Healthy<"));
    EXPECT_THAT(row, Not(HasSubstr("suggestion")));
    // The guide page still shows the matcher's own suggestion: only the sync health is corrected.
    EXPECT_THAT(browser.get("/epg").body, HasSubstr("suggested"));
}

}  // namespace
}  // namespace halvorn::testing
