// The guide page: every row's match shown with machine-readable attributes, and its form.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string_view>

#include "app/channels/channel_routes.hpp"
#include "file_edits.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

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

// The JSON of a <script type="application/json"> element of the page, or null when it is missing.
util::Json script_data(const std::string& page, std::string_view id) {
    const std::string open = "<script type=\"application/json\" id=\"" + std::string(id) + "\">";
    const auto start = page.find(open);
    if (start == std::string::npos) return nullptr;
    const auto end = page.find("</script>", start);
    return util::Json::parse(page.substr(start + open.size(), end - start - open.size()));
}

struct RowAttributes {
    std::string key, status, source, epg_id, score, confidence, selected, suggested;
    util::Json candidates;
};

// The rows the guide page builds its table from.
std::vector<RowAttributes> rows_of(const std::string& page) {
    const util::Json data = script_data(page, "epg-table-data");
    std::vector<RowAttributes> rows;
    if (data.is_null()) return rows;
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < data["fields"].size(); ++i) at[data["fields"][i].get<std::string>()] = i;
    for (const auto& row : data["rows"]) {
        rows.push_back({row[at["channel_key"]], row[at["status"]], row[at["source"]], row[at["epg_id"]],
                        row[at["score_text"]], row[at["confidence"]], row[at["selected"]],
                        row[at["suggested"]], row[at["candidates"]]});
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

    EXPECT_EQ(
        rows[1].candidates,
        util::Json::parse(
            R"([["ComedyCentral.us","Comedy Central","0.8717","87%","shared terms comedy; shared format comedy"],
                                    ["ComedyDynamics.us","Comedy Dynamics","0.8133","81%","shared terms comedy; shared format comedy"],
                                    ["CineMax.us","Cinemax","0.1642","16%",""]])"));
    EXPECT_TRUE(rows[0].candidates.empty());
    // The saved mapping fills its row's control, so saving the page keeps it; only a suggestion
    // is offered to "Accept all suggestions".
    EXPECT_EQ(rows[3].selected, "KABC.us");
    EXPECT_EQ(rows[1].selected, "");
    EXPECT_EQ(rows[1].suggested, "ComedyCentral.us");
    for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(rows[i].suggested, "") << i;
    EXPECT_EQ(
        script_data(page.body, "epg-choice-data"),
        util::Json::parse(R"([["ComedyCentral.us","Comedy Central"],["ComedyDynamics.us","Comedy Dynamics"],
                                    ["CineMax.us","Cinemax"],["KABC.us","KABC"]])"));
    // Stored mappings may come from accepted suggestions: the page does not call them "saved by hand".
    EXPECT_EQ(page.body.find("by hand"), std::string::npos);
    EXPECT_NE(page.body.find("1 from stored mappings"), std::string::npos);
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

// Row key to status, as the guide page shows them.
std::map<std::string, std::string> statuses_of(const std::string& page) {
    std::map<std::string, std::string> statuses;
    for (const auto& row : rows_of(page)) statuses[row.key] = row.status;
    return statuses;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The match records are kept between page views; each input that changes must be seen by the next
// view, however the file was changed.
TEST_F(GuidePageTest, EveryChangeOfAnInputIsSeenOnTheNextView) {
    const std::string playlist = kPlaylist;
    const std::string guide = kGuide;
    // Same length as the original id, so size alone cannot tell the files apart.
    const std::string renamed_id = replaced(playlist, "tvg-id=\"CineMax.us\"", "tvg-id=\"CineMax.uk\"");
    ASSERT_EQ(renamed_id.size(), playlist.size());
    const std::string extra_channel =
        replaced(guide, "</tv>",
                 "  <channel id=\"ComedyPlus.us\"><display-name>Comedy Plus</display-name></channel>\n</tv>");
    const std::string listings = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="ComedyPlus.us"><display-name>Comedy Plus</display-name></channel>
</tv>
)";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::map<std::string, std::string> differences;  // key to status; "" for a row gone
    };
    const Case cases[] = {
        {"playlist replaced with a row less",
         [&] {
             util::atomic_write_file(
                 server_.data_path("current.m3u"),
                 replaced(playlist, "#EXTINF:-1 tvg-chno=\"5\",Cinema One\nhttp://e\n", ""));
         },
         {{"Cinema One", ""}}},
        {"playlist replaced, same size and time",
         [&] { replace_keeping_mtime(server_.data_path("current.m3u"), renamed_id); },
         {{"CineMax.us", ""}, {"CineMax.uk", "matched"}}},
        {"playlist edited in place, same size and time",
         [&] { edit_in_place_keeping_mtime(server_.data_path("current.m3u"), renamed_id); },
         {{"CineMax.us", ""}, {"CineMax.uk", "matched"}}},
        {"guide file replaced",
         [&] { util::atomic_write_file(server_.data_path("current.xml"), extra_channel); },
         {{"Comedy Plus", "matched"}}},
        {"guide file edited in place",
         [&] {
             edit_in_place_keeping_mtime(server_.data_path("current.xml"),
                                         replaced(guide, "KABC.us", "KABD.us"));
         },
         {{"local.7", "unmatched"}}},
        {"guide map saved",
         [&] {
             util::atomic_write_file(server_.data_path("epg-map.txt"),
                                     "local.7\tKABC.us\nComedy Plus\tKABC.us\n");
         },
         {{"Comedy Plus", "manual"}}},
        {"guide map removed",
         [&] { std::filesystem::remove(server_.data_path("epg-map.txt")); },
         {{"local.7", "unmatched"}}},
        {"another file matched after a mode change",
         [&] {
             util::atomic_write_file(server_.data_path("halvorn-real-guide.xml"), listings);
             util::atomic_write_file(server_.data_path("epg-automation.json"), R"({"epg_mode": "managed"})");
         },
         {{"CineMax.us", "unmatched"}, {"Comedy Plus", "matched"}, {"local.7", "unmatched"}}},
    };
    auto reset = [&] {
        util::atomic_write_file(server_.data_path("current.m3u"), playlist);
        util::atomic_write_file(server_.data_path("current.xml"), guide);
        util::atomic_write_file(server_.data_path("epg-map.txt"), "local.7\tKABC.us\n");
        std::filesystem::remove(server_.data_path("halvorn-real-guide.xml"));
        std::filesystem::remove(server_.data_path("epg-automation.json"));
    };
    reset();
    const auto base = statuses_of(browser_.get("/epg").body);
    ASSERT_EQ(base.size(), 5u);
    ASSERT_EQ(base.at("local.7"), "manual");
    for (const auto& [name, change, differences] : cases) {
        SCOPED_TRACE(name);
        reset();
        ASSERT_EQ(statuses_of(browser_.get("/epg").body), base);
        change();
        auto expected = base;
        for (const auto& [key, status] : differences) {
            if (status.empty()) {
                expected.erase(key);
            } else {
                expected[key] = status;
            }
        }
        EXPECT_EQ(statuses_of(browser_.get("/epg").body), expected);
    }
}

// The channel table's rows as the channels page fetches them, or null when the page names none.
util::Json channel_data(TestBrowser& browser) {
    const std::string page = browser.get("/channels").body;
    const std::string open = "<script data-src=\"";
    const auto start = page.find(open);
    if (start == std::string::npos) return nullptr;
    const auto end = page.find('"', start + open.size());
    return util::Json::parse(browser.get(page.substr(start + open.size(), end - start - open.size())).body);
}

// The data `read` takes from a server that starts on these files and has kept nothing from earlier views.
util::Json fresh_page_data(const TestServer& server, const std::function<util::Json(TestBrowser&)>& read) {
    TestServerOptions options;
    options.seed_data_dir = [&server](const std::filesystem::path& dir) {
        for (const char* name : {"current.m3u", "current.xml", "epg-map.txt"}) {
            if (std::filesystem::exists(server.data_path(name)))
                std::filesystem::copy_file(server.data_path(name), dir / name);
        }
    };
    TestServer fresh(std::move(options));
    fresh.create_account("admin", "password123");
    TestBrowser browser(fresh);
    browser.sign_in("admin", "password123");
    return read(browser);
}
util::Json fresh_guide_table(const TestServer& server) {
    return fresh_page_data(
        server, [](TestBrowser& browser) { return script_data(browser.get("/epg").body, "epg-table-data"); });
}

// The channel table's rows as the page holds them: the seven fields of every row, in order.
std::vector<std::vector<std::string>> channel_table(TestBrowser& browser) {
    const util::Json data = channel_data(browser);
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : data["rows"]) {
        std::vector<std::string> fields;
        for (std::size_t f = 0; f < data["fields"].size(); ++f) fields.push_back(row[f].get<std::string>());
        rows.push_back(std::move(fields));
    }
    return rows;
}

// The page keeps each row's match between saves and matches only the rows that changed; after every
// kind of edit its rows are what a server that starts afresh on the same files shows.
void expect_each_edit_shown_as_after_a_fresh_start(TestServer& server, TestBrowser& browser) {
    util::atomic_write_file(server.data_path("current.xml"), kGuide);
    util::atomic_write_file(server.data_path("epg-map.txt"), "local.7\tKABC.us\n");
    constexpr const char* kFields[] = {"channel", "name", "group", "tvg_id", "tvg_name", "logo", "url"};
    // Saves the channel table as the page posts it, after `edit` changed its rows (an empty row is
    // posted as deleted).
    auto save_table = [&](const std::function<void(std::vector<std::vector<std::string>>&)>& edit) {
        auto rows = channel_table(browser);
        edit(rows);
        std::vector<std::pair<std::string, std::string>> form;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string prefix = "ch_" + std::to_string(i) + "_";
            if (rows[i].empty()) {
                form.emplace_back(prefix + "deleted", "1");
                continue;
            }
            for (std::size_t f = 0; f < rows[i].size(); ++f)
                form.emplace_back(prefix + kFields[f], rows[i][f]);
        }
        return browser.post_form("/save", form);
    };
    struct Step {
        const char* what;
        std::function<web::ClientResponse()> post;
    };
    const Step steps[] = {
        {"a row renamed, a guide id set and a row deleted",
         [&] {
             return save_table([](auto& rows) {
                 rows[2][1] = "Comedy Centre";
                 rows[1][3] = "ComedyDynamics.us";
                 rows[4].clear();
             });
         }},
        {"only a number and a URL edited",
         [&] {
             return save_table([](auto& rows) {
                 rows[0][0] = "10";
                 rows[3][6] = "http://elsewhere";
             });
         }},
        {"a stored mapping cleared: its row is matched automatically",
         [&] {
             std::vector<std::pair<std::string, std::string>> form;
             for (std::size_t i = 0; i < 4; ++i) form.emplace_back("epg_" + std::to_string(i), "");
             return browser.post_form("/save-epg-map", form);
         }},
        {"a channel added",
         [&] {
             return browser.post_form("/channels/add", {{"name", "Cinemax HD"}, {"url", "http://f"}});
         }},
    };
    ASSERT_EQ(rows_of(browser.get("/epg").body).size(), 5u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.post().status, 302);
        const util::Json shown = script_data(browser.get("/epg").body, "epg-table-data");
        ASSERT_TRUE(shown.is_object());
        EXPECT_EQ(shown, fresh_guide_table(server));
        EXPECT_EQ(channel_data(browser), fresh_page_data(server, channel_data));
    }
    // The edits arrived: the renamed row is suggested its guide channel, the cleared one unmatched.
    const auto statuses = statuses_of(browser.get("/epg").body);
    EXPECT_EQ(statuses.at("Comedy Centre"), "suggested");
    EXPECT_EQ(statuses.at("ComedyDynamics.us"), "matched");
    EXPECT_EQ(statuses.at("local.7"), "unmatched");
    EXPECT_EQ(statuses.at("Cinemax HD"), "suggested");
    EXPECT_EQ(statuses.count("Cinema One"), 0u);
}

TEST_F(GuidePageTest, AfterEachEditTheRowsEqualThoseOfAFreshStart) {
    expect_each_edit_shown_as_after_a_fresh_start(server_, browser_);
}

// With the worker that makes the next page's context while a save finishes, the pages show the
// same rows: what it made is kept for the files it read, whichever comes first, it or the view.
TEST_F(GuidePageTest, WithThePageWarmerRunningEachEditIsShownAsAfterAFreshStart) {
    bool started = false;
    for (const auto& [name, start] : server_.core().background_workers()) {
        if (name != app::kPageWarmerWorker) continue;
        start();
        started = true;
    }
    ASSERT_TRUE(started);
    expect_each_edit_shown_as_after_a_fresh_start(server_, browser_);
    // Saves in quick succession, each page view right after its save.
    for (int round = 0; round < 5; ++round) {
        const std::string name = "Cinemax " + std::to_string(round);
        ASSERT_EQ(
            browser_.post_form("/channels/add", {{"name", name}, {"url", "http://g" + std::to_string(round)}})
                .status,
            302);
        EXPECT_NE(channel_data(browser_).dump().find(name), std::string::npos);
        EXPECT_EQ(statuses_of(browser_.get("/epg").body).count(name), 1u) << name;
    }
    const std::string page = browser_.get("/epg").body;
    EXPECT_EQ(script_data(page, "epg-table-data"), fresh_guide_table(server_));
    // The row script is named before the table data, so the browser fetches it while the data is parsed.
    const auto script = page.find("<script src=\"/static/row-window.js\"></script>");
    ASSERT_NE(script, std::string::npos);
    EXPECT_LT(script, page.find("id=\"epg-table-data\""));
}

// A guide file that cannot be read fails the page view and nothing of it is kept: the next view,
// with the file repaired, shows its rows.
TEST_F(GuidePageTest, AFailedViewIsNotKept) {
    util::atomic_write_file(server_.data_path("current.xml"), kGuide);
    ASSERT_EQ(rows_of(browser_.get("/epg").body).size(), 5u);
    util::atomic_write_file(server_.data_path("current.xml"), "<tv><channel id=\"broken\">");
    EXPECT_EQ(browser_.get("/epg").status, 500);
    EXPECT_EQ(browser_.get("/channels").status, 500);
    util::atomic_write_file(server_.data_path("current.xml"), kGuide);
    EXPECT_EQ(statuses_of(browser_.get("/epg").body).at("CineMax.us"), "matched");
}

}  // namespace
}  // namespace halvorn::testing
