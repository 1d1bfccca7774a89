// The guide page: every row's match shown with machine-readable attributes, and its form.

#include <gtest/gtest.h>

#include <regex>

#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

const char* kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="ComedyCentral.us"><display-name>Comedy Central</display-name></channel>
  <channel id="ComedyDynamics.us"><display-name>Comedy Dynamics</display-name></channel>
  <channel id="CineMax.us"><display-name>Cinemax</display-name></channel>
  <channel id="KABC.us"><display-name>KABC</display-name></channel>
</tv>
)";

const char* kPlaylist = R"(#EXTM3U

#EXTINF:-1 tvg-id="CineMax.us" tvg-chno="1",Cinemax
http://a

#EXTINF:-1 tvg-chno="2",Comedy TV
http://b

#EXTINF:-1 tvg-chno="3",Comedy Plus
http://c

#EXTINF:-1 tvg-id="local.7" tvg-chno="4",Local Seven
http://d

#EXTINF:-1 tvg-chno="5",Cinema One
http://e
)";

struct RowAttributes {
    std::string key, status, source, epg_id, score, confidence;
};

std::vector<RowAttributes> rows_of(const std::string& page) {
    std::vector<RowAttributes> rows;
    std::regex row_pattern(
        R"re(data-channel-key="([^"]*)" data-epg-status="([^"]*)" data-epg-filter="[^"]*" data-epg-source="([^"]*)" )re"
        R"re(data-epg-id="([^"]*)" data-epg-score="([^"]*)" data-epg-confidence="([^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), row_pattern), end; it != end; ++it) {
        rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
    }
    return rows;
}

class GuidePageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
        util::atomic_write_file(server_.data_path("current.m3u"), kPlaylist);
    }
    TestServer server_;
    TestBrowser browser_{server_};
};

TEST_F(GuidePageTest, WithoutGuideFileTheUploadIsOffered) {
    auto page = browser_.get("/epg");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("No guide file yet"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/upload-xmltv\""), std::string::npos);
}

TEST_F(GuidePageTest, RowsCarryTheirMatchAndCandidates) {
    util::atomic_write_file(server_.data_path("current.xml"), kGuide);
    util::atomic_write_file(server_.data_path("epg-map.txt"), "local.7\tKABC.us\n");
    auto page = browser_.get("/epg");
    ASSERT_EQ(page.status, 200);
    auto rows = rows_of(page.body);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].key, "CineMax.us");
    EXPECT_EQ(rows[0].status, "matched");
    EXPECT_EQ(rows[0].source, "exact-id");
    EXPECT_EQ(rows[0].score, "1.0000");

    EXPECT_EQ(rows[1].key, "Comedy TV");
    EXPECT_EQ(rows[1].status, "suggested");
    EXPECT_EQ(rows[1].epg_id, "ComedyCentral.us");
    EXPECT_EQ(rows[1].score, "0.8717");
    EXPECT_EQ(rows[1].confidence, "high");

    EXPECT_EQ(rows[2].status, "unmatched");
    EXPECT_EQ(rows[2].confidence, "review");
    EXPECT_EQ(rows[3].status, "manual");
    EXPECT_EQ(rows[3].epg_id, "KABC.us");
    EXPECT_EQ(rows[4].confidence, "low");

    EXPECT_NE(page.body.find(R"(data-candidate-id="ComedyCentral.us" data-candidate-score="0.8717")"),
              std::string::npos);
    EXPECT_NE(page.body.find(R"(data-candidate-id="ComedyDynamics.us" data-candidate-score="0.8133")"),
              std::string::npos);
    // The saved mapping fills its row's control, so saving the page keeps it.
    EXPECT_NE(page.body.find(R"(name="epg_3" value="KABC.us")"), std::string::npos);
    EXPECT_NE(
        page.body.find(R"(name="epg_1" value="" list="epg-guide-ids" data-suggested="ComedyCentral.us")"),
        std::string::npos);
    EXPECT_NE(page.body.find(R"(<option value="CineMax.us">Cinemax</option>)"), std::string::npos);
}

TEST_F(GuidePageTest, SavingTheFormStoresTheChoices) {
    util::atomic_write_file(server_.data_path("current.xml"), kGuide);
    util::atomic_write_file(server_.data_path("epg-map.txt"), "local.7\tKABC.us\n");
    // What "accept all suggestions" submits: the stored mapping kept, the suggestion filled in.
    auto saved = browser_.post_form(
        "/save-epg-map",
        {{"epg_0", ""}, {"epg_1", "ComedyCentral.us"}, {"epg_2", ""}, {"epg_3", "KABC.us"}, {"epg_4", ""}});
    EXPECT_EQ(saved.status, 302);
    auto map = util::read_file(server_.data_path("epg-map.txt"));
    EXPECT_NE(map.find("Comedy TV\tComedyCentral.us"), std::string::npos);
    EXPECT_NE(map.find("local.7\tKABC.us"), std::string::npos);
    auto rows = rows_of(browser_.get("/epg").body);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].status, "manual");
}

}  // namespace
}  // namespace halvorn::testing
