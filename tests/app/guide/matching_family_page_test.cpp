// The guide page never offers another member of a channel family as a suggestion, so "Accept all
// suggestions" cannot save it; the member stays among the row's candidates for review.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

// Film4 +1 stands before plain Film4, and the test below relies on both: the shifted channel ranks
// first for "Film4 HD" while the plain one is the suggestion. BBC Red Button and SABC have just
// one numbered channel each, so their rows find a wrong number and nothing better.
const char* kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="BBCRedButton1.uk"><display-name>BBC Red Button 1</display-name></channel>
  <channel id="Film4Plus1.uk"><display-name>Film4 +1</display-name></channel>
  <channel id="Film4.uk"><display-name>Film4 UK</display-name></channel>
  <channel id="SABC2.za"><display-name>SABC 2</display-name></channel>
</tv>
)";

const char* kPlaylist = R"(#EXTM3U

#EXTINF:-1 tvg-chno="1",BBC Red Button 2
http://a

#EXTINF:-1 tvg-chno="2",Film4 HD
http://b

#EXTINF:-1 tvg-chno="3",SABC 3
http://c
)";

// Reads the table data embedded in the page and turns each row, an array of bare values, into an
// object by pairing value i with the name at fields[i]. A page without the script element gives
// null, which the caller's is_array check reports.
util::Json table_rows(const std::string& page) {
    const std::string open = R"(<script type="application/json" id="epg-table-data">)";
    const auto start = page.find(open);
    if (start == std::string::npos) return nullptr;
    const auto end = page.find("</script>", start);
    const util::Json data = util::Json::parse(page.substr(start + open.size(), end - start - open.size()));
    util::Json rows = util::Json::array();
    for (const auto& row : data["rows"]) {
        util::Json named = util::Json::object();
        for (std::size_t i = 0; i < data["fields"].size(); ++i)
            named[data["fields"][i].get<std::string>()] = row[i];
        rows.push_back(std::move(named));
    }
    return rows;
}

TEST(MatchFamilyPageTest, AnotherMemberOfTheFamilyIsNeverSuggested) {
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    // Both files must be on disk before the /epg request, since the expected rows come from them.
    util::atomic_write_file(server.data_path("current.m3u"), kPlaylist);
    util::atomic_write_file(server.data_path("current.xml"), kGuide);

    const auto page = browser.get("/epg");
    ASSERT_EQ(page.status, 200);
    const util::Json rows = table_rows(page.body);
    ASSERT_TRUE(rows.is_array());
    // The row count has to be fixed first, because the loop below uses it to index the three
    // cases.
    ASSERT_EQ(rows.size(), 3U);
    struct Case {
        std::string status, epg_id, suggested, first_candidate;
    };
    const Case cases[] = {
        {"unmatched", "", "", "BBCRedButton1.uk"},
        {"suggested", "Film4.uk", "Film4.uk", "Film4Plus1.uk"},
        {"unmatched", "", "", "SABC2.za"},
    };
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const util::Json& row = rows[k];
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["status"], cases[k].status);
        EXPECT_EQ(row["epg_id"], cases[k].epg_id);
        EXPECT_EQ(row["suggested"], cases[k].suggested);
        // The next check reads the first value of the first candidate, its id, so an empty list
        // must stop the test here.
        ASSERT_FALSE(row["candidates"].empty());
        EXPECT_EQ(row["candidates"][0][0], cases[k].first_candidate);
    }
}

}  // namespace
}  // namespace halvorn::testing
