// The Jellyfin client against a fake Jellyfin: one request and its failure messages, the channel
// list, the staged diagnostics and the sync health.

#include "app/jellyfin/jellyfin_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_jellyfin.hpp"

namespace halvorn::testing {
namespace {

using app::jellyfin::JellyfinError;
using app::jellyfin::JellyfinSettings;
using app::jellyfin::RequestOptions;
using ::testing::HasSubstr;

// The version ends up in the User-Agent checked below ("Halvorn-Guide/4.5.6"). The 600 ms limit
// works together with the 2500 ms delays given to the fake: a delayed answer must overrun the
// limit clearly, while an ordinary loopback answer needs room to arrive in time. Change one with
// the other in mind.
const RequestOptions kOptions{"4.5.6", std::chrono::milliseconds(600)};

// The transport's part of the message is obtained at run time for the same address, so the tests
// fix the client's prefix without hard-coding the wording of a connection error.
std::string down_message(const std::string& url) {
    return "Could not reach Jellyfin: " + transport_failure(url);
}

// Turns a request into its error text so that cases can be compared as strings. Just JellyfinError
// is caught: a failure of another type escapes and fails the test, which holds the client to one
// exception type, even for a body that does not parse.
std::string failure_of(std::string_view path, const JellyfinSettings& settings, bool authenticated = true) {
    try {
        app::jellyfin::jellyfin_request(path, settings, kOptions, authenticated);
    } catch (const JellyfinError& error) {
        return error.what();
    }
    // Stands for a request that succeeded. It equals none of the expected messages, so an
    // unexpected success shows up as a readable mismatch.
    return "(no failure)";
}

// Sends three requests with deliberately untidy settings and paths, then reads back what the fake
// received. The checks are on the wire format, not on what the client believes it sent.
TEST(JellyfinRequest, SendsTheKeyOnlyWhenAuthenticatedAndJoinsThePath) {
    FakeJellyfin jellyfin;
    // Trailing slashes on the address and leading slashes on the path meet in one "/".
    const JellyfinSettings settings{"  " + jellyfin.url() + "//  ", "  " + jellyfin.api_key() + "  "};
    auto info = app::jellyfin::jellyfin_request("//System/Info", settings, kOptions);
    EXPECT_EQ(info["ServerName"], "Living Room");
    // The path has no leading slash here, the opposite of the call above, and both must give
    // exactly one "/" after the address. The last argument switches authentication off although
    // the settings hold a valid key.
    app::jellyfin::jellyfin_request("System/Info/Public", settings, kOptions, false);
    app::jellyfin::jellyfin_request("/LiveTv/Channels?Limit=1&EnableImages=false", settings, kOptions);

    auto requests = jellyfin.requests();
    // The size is asserted rather than expected, because the lines below index the list and would
    // read past its end if a request were missing.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/System/Info");
    // The key was configured with two spaces on either side, so equality with the bare key shows
    // that it is trimmed before it goes into the header.
    EXPECT_EQ(requests[0].header("X-Emby-Token").value_or(""), jellyfin.api_key());
    EXPECT_EQ(requests[0].header("Accept").value_or(""), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "Halvorn-Guide/4.5.6");
    EXPECT_EQ(requests[1].target, "/System/Info/Public");
    EXPECT_FALSE(requests[1].header("X-Emby-Token").has_value());
    EXPECT_EQ(requests[2].target, "/LiveTv/Channels?Limit=1&EnableImages=false");
}

// Table of failures and their exact user-visible messages. Two different causes may share one
// text: a refused key and a 403 both read as a rejected key, and both kinds of delay read as a
// timeout.
TEST(JellyfinRequest, EveryFailureHasItsMessage) {
    FakeJellyfin jellyfin;
    jellyfin.override_path("/Forbidden", {403, "{}", {}});
    jellyfin.override_path("/Broken", {500, "oops", {}});
    jellyfin.override_path("/Html", {200, "<html><body>Jellyfin is starting</body></html>", {}});
    // Here the 2500 ms delay is in the fourth field, for "/Stalled" it is in the fifth. The two
    // cases cover an answer that comes late and one that stops part-way; both must hit the 600 ms
    // limit, so the limit has to cover reading the body too.
    jellyfin.override_path("/Slow", {200, "{}", {}, std::chrono::milliseconds(2500)});
    jellyfin.override_path(
        "/Stalled",
        {200, R"({"Items": [], "TotalRecordCount": 0})", {}, {}, std::chrono::milliseconds(2500)});
    const JellyfinSettings good{jellyfin.url(), jellyfin.api_key()};
    const JellyfinSettings wrong_key{jellyfin.url(), "not-the-key"};
    // Taken once and kept, since the settings and the expected message of the "down" case must
    // speak of the same address.
    const std::string down_url = unused_loopback_url();
    // With an empty transport text the "down" case would compare against little more than the
    // prefix and prove nothing about the cause being passed on, so the test stops here instead.
    ASSERT_FALSE(transport_failure(down_url).empty());

    struct Case {
        const char* name;
        std::string path;
        JellyfinSettings settings;
        std::string message;
    };
    // The address "  / " is not empty as typed, but nothing is left after trimming spaces and
    // slashes, so it counts as not configured; the key of three spaces goes the same way. Both
    // must be caught after trimming, not before.
    const std::vector<Case> cases = {
        {"no address",
         "/System/Info",
         {"  / ", jellyfin.api_key()},
         "Jellyfin server URL is not configured."},
        {"no key", "/System/Info", {jellyfin.url(), "   "}, "Jellyfin API key is not configured."},
        {"refused key", "/System/Info", wrong_key, "Jellyfin rejected the API key."},
        {"forbidden", "/Forbidden", good, "Jellyfin rejected the API key."},
        {"server error", "/Broken", good, "Jellyfin returned HTTP 500."},
        {"unknown path", "/Nothing/Here", good, "Jellyfin returned HTTP 404."},
        {"slow answer", "/Slow", good, "Jellyfin connection timed out."},
        {"answer stops half-way", "/Stalled", good, "Jellyfin connection timed out."},
        {"down", "/System/Info", {down_url, "key"}, down_message(down_url)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.path, c.settings), c.message);
    }
    // A body that is not JSON fails with the parser's own text.
    EXPECT_THAT(failure_of("/Html", good), HasSubstr("parse error"));
    // Missing settings stop before anything is sent; a refused key was still asked once.
    EXPECT_EQ(jellyfin.requests_to("/System/Info").size(), 1u);
}

// Two answers that are neither plain JSON nor a failure. An empty body with status 200 becomes a
// null value instead of a parse error, which callers have to be ready for.
TEST(JellyfinRequest, EmptyBodyIsNullAndRedirectsAreFollowed) {
    FakeJellyfin jellyfin;
    jellyfin.override_path("/Empty", {200, "", {}});
    // The Location has no host, so the client must resolve it against the address it just asked.
    // The server name checked below can then come from the public info answer alone.
    jellyfin.override_path("/Moved", {302, "", {{"Location", "/System/Info/Public"}}});
    const JellyfinSettings settings{jellyfin.url(), jellyfin.api_key()};
    EXPECT_TRUE(app::jellyfin::jellyfin_request("/Empty", settings, kOptions).is_null());
    EXPECT_EQ(app::jellyfin::jellyfin_request("/Moved", settings, kOptions)["ServerName"], "Living Room");
}

// Covers how a channel item is read and what happens to items that are odd or incomplete.
TEST(JellyfinLiveChannels, ReadsIdNameAndTheFirstNumberPresent) {
    FakeJellyfin jellyfin;
    // ChannelNumber goes before the other two fields, so the first item gives "7" and not "70" or
    // "700". An empty string or null counts as absent: the second item falls through to "12.1",
    // and the third to IndexNumber 33, which becomes the text "33".
    jellyfin.set_channels(nlohmann::ordered_json::parse(R"([
        {"Id": "a1", "Name": "News 7", "ChannelNumber": "7", "Number": "70", "IndexNumber": 700},
        {"Id": "b2", "Name": "Sport", "ChannelNumber": "", "Number": "12.1"},
        {"Id": "c3", "Name": "Film", "ChannelNumber": null, "IndexNumber": 33},
        "not an item",
        {"Name": "No id or number"}
    ])"));
    auto channels = app::jellyfin::jellyfin_live_channels({jellyfin.url(), jellyfin.api_key()}, kOptions);
    // Five entries go in and four come out: the bare string is dropped because it is not an
    // object, while the object without an id or number is kept with empty fields. Code using the
    // list must therefore cope with an empty id.
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[0].number, "7");
    EXPECT_EQ(channels[1].number, "12.1");
    EXPECT_EQ(channels[2].number, "33");
    EXPECT_EQ(channels[2].id, "c3");
    EXPECT_EQ(channels[3].id, "");
    EXPECT_EQ(channels[3].number, "");
    EXPECT_EQ(channels[3].name, "No id or number");
    // The whole list is fetched with a single request, so the limit in the target has to be large
    // enough for it.
    ASSERT_EQ(jellyfin.requests().size(), 1u);
    EXPECT_EQ(jellyfin.requests()[0].target,
              "/LiveTv/Channels?Limit=10000&EnableImages=false&EnableUserData=false");

    // Answers without a list of items give no channels.
    for (const char* body : {"", "[]", R"({"Items": {"Id": "x"}})", R"({"TotalRecordCount": 3})"}) {
        SCOPED_TRACE(body);
        // The override is registered by path alone and still applies to the client's request,
        // which carries a query string. It replaces the channels set earlier, so a non-empty
        // result would mean that the new body was misread.
        jellyfin.override_path("/LiveTv/Channels", {200, body, {}});
        EXPECT_TRUE(
            app::jellyfin::jellyfin_live_channels({jellyfin.url(), jellyfin.api_key()}, kOptions).empty());
    }
}

// This form lets names match despite case, spaces and punctuation. Non-ASCII characters are
// dropped, not transliterated: "Ärzte-TV ²" loses both its first letter and the superscript. A
// name made of punctuation alone becomes empty.
TEST(SyncNormalize, KeepsOnlyLowerCaseLettersAndDigits) {
    EXPECT_EQ(app::jellyfin::sync_normalize("BBC One HD"), "bbconehd");
    EXPECT_EQ(app::jellyfin::sync_normalize("5.1"), "51");
    EXPECT_EQ(app::jellyfin::sync_normalize("Ärzte-TV ²"), "rztetv");
    EXPECT_EQ(app::jellyfin::sync_normalize(" -. "), "");
}

// Builds a playlist channel from the four fields these tests set; the others keep their defaults.
// The order is number, name, tvg_id, tvg_name, so a row with just a tvg_name has to pass an empty
// tvg_id.
app::PlaylistChannel row(std::string number, std::string name, std::string tvg_id = "",
                         std::string tvg_name = "") {
    app::PlaylistChannel channel;
    channel.channel = std::move(number);
    channel.name = std::move(name);
    channel.tvg_id = std::move(tvg_id);
    channel.tvg_name = std::move(tvg_name);
    return channel;
}

// Runs six playlist rows against six Jellyfin items chosen so that number and name matches
// compete, then checks the totals, each row's label and the channels left over.
TEST(SyncHealth, MatchesByNumberFirstThenByNameAndLabelsEveryRow) {
    FakeJellyfin jellyfin;
    // The last row has no id, so it is never an extra.
    jellyfin.set_channels(nlohmann::ordered_json::parse(R"([
        {"Id": "j7", "Name": "News 7", "ChannelNumber": "7"},
        {"Id": "j8", "Name": "Seven", "ChannelNumber": "8"},
        {"Id": "j5", "Name": "Five", "ChannelNumber": "5"},
        {"Id": "j20", "Name": "Kids Zone", "ChannelNumber": "20"},
        {"Id": "j99", "Name": "Leftover", "ChannelNumber": "99"},
        {"Name": "Idless", "ChannelNumber": "77"}
    ])"));
    // Row by row: 7 takes j7 although j8 carries the row's name; both rows numbered 5 take j5, so
    // a match does not use a channel up; 42 has no number match, but "KIDS-zone" and "Kids Zone"
    // both normalise to "kidszone" and give j20. The unnamed row and 43 find nothing.
    const std::vector<app::PlaylistChannel> channels = {
        row("7", "Seven", "seven.tv"),  // number index first: News 7, not Seven
        row("5", "Five A"),             // two rows numbered 5 share one Jellyfin channel
        row("5", "Five B", "five.b"),
        row("", "", "", ""),            // neither name: "Unnamed Channel", not found
        row("42", "KIDS-zone"),         // no number match: found by name
        row("43", "", "", "Tvg Only"),  // display name from tvg_name, missing
    };
    // A row's guide state is looked up by tvg_id when it has one, otherwise by name: "seven.tv"
    // and "five.b" are ids, "Five A" and "KIDS-zone" are names. The two rows without an entry here
    // come out as "unmatched".
    const auto epg_status = nlohmann::ordered_json::parse(R"({
        "seven.tv": {"status": "matched"},
        "Five A": {"status": "suggested"},
        "five.b": {"status": "manual"},
        "KIDS-zone": {"status": "unmatched"}
    })");
    auto health = app::jellyfin::build_jellyfin_sync_health(channels, epg_status,
                                                            {jellyfin.url(), jellyfin.api_key()}, kOptions);
    EXPECT_TRUE(health["available"].get<bool>());
    EXPECT_EQ(health["error"], "");
    EXPECT_EQ(health["total"], 6);
    // Counts rows, not distinct Jellyfin channels: 7, 5, 5 and 42 make four, although the two rows
    // numbered 5 share one channel.
    EXPECT_EQ(health["in_jellyfin"], 4);
    EXPECT_EQ(health["missing_jellyfin"], 2);
    // A guide counts when its state is "matched" or "manual", which gives rows one and three. A
    // suggestion does not count until it is confirmed, so "Five A" is among the four without a
    // guide.
    EXPECT_EQ(health["with_guide"], 2);
    EXPECT_EQ(health["without_guide"], 4);
    EXPECT_EQ(health["healthy"], 2);

    struct Expected {
        const char* name;
        const char* jellyfin_name;
        const char* epg_status;
        const char* status;
        const char* status_key;
    };
    // Absence from Jellyfin outranks the guide state: the unnamed row and "Tvg Only" are unmatched
    // as well, yet they are labelled missing and not "No guide mapping". Guide problems give a
    // warning just for rows that were found.
    const std::vector<Expected> expected = {
        {"Seven", "News 7", "matched", "Healthy", "healthy"},
        {"Five A", "Five", "suggested", "EPG suggestion needs review", "warning"},
        {"Five B", "Five", "manual", "Healthy", "healthy"},
        {"Unnamed Channel", "", "unmatched", "Missing in Jellyfin", "missing"},
        {"KIDS-zone", "Kids Zone", "unmatched", "No guide mapping", "warning"},
        {"Tvg Only", "", "unmatched", "Missing in Jellyfin", "missing"},
    };
    // The loop reads both lists by the same index, so the rows must come back in playlist order
    // and in equal number.
    ASSERT_EQ(health["rows"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = health["rows"][i];
        EXPECT_EQ(r["name"], expected[i].name);
        EXPECT_EQ(r["jellyfin_name"], expected[i].jellyfin_name);
        EXPECT_EQ(r["jellyfin_present"].get<bool>(), std::string(expected[i].jellyfin_name) != "");
        EXPECT_EQ(r["epg_status"], expected[i].epg_status);
        // This shortcut holds for the data above because the two rows with a usable guide are also
        // present in Jellyfin. A new row that has a guide but is missing from Jellyfin would need
        // its own expected value.
        EXPECT_EQ(r["guide_present"].get<bool>(), r["status"] == "Healthy");
        EXPECT_EQ(r["status"], expected[i].status);
        EXPECT_EQ(r["status_key"], expected[i].status_key);
    }
    EXPECT_EQ(health["rows"][0]["jellyfin_number"], "7");
    EXPECT_EQ(health["rows"][0]["tvg_id"], "seven.tv");
    // Seven (8) and Leftover (99) were chosen by no row; the row without an id never counts.
    ASSERT_EQ(health["extras"].size(), 2u);
    // Extras keep the order of the Jellyfin list, so j8 comes before j99. "Seven" is left over
    // because the row of that name was matched by its number to "News 7".
    EXPECT_EQ(health["extras"][0]["name"], "Seven");
    EXPECT_EQ(health["extras"][1]["id"], "j99");
    EXPECT_EQ(health["jellyfin_only"], 2);
}

// Separates "not set up" from "set up but failing". Both are unavailable, but just the second
// carries an error text, which a caller can use to tell them apart.
TEST(SyncHealth, MissingSettingsOrAFailureLeaveItUnavailable) {
    FakeJellyfin jellyfin;
    const std::vector<app::PlaylistChannel> channels = {row("1", "One"), row("2", "Two")};
    auto no_key = app::jellyfin::build_jellyfin_sync_health(channels, {}, {jellyfin.url(), ""}, kOptions);
    EXPECT_FALSE(no_key["available"].get<bool>());
    EXPECT_EQ(no_key["error"], "");
    // The playlist side is still counted when no comparison takes place, so the total is 2 while
    // the rows stay empty.
    EXPECT_EQ(no_key["total"], 2);
    EXPECT_TRUE(no_key["rows"].empty());
    // Without a key the check ends before the network is touched.
    EXPECT_TRUE(jellyfin.requests().empty());

    auto refused =
        app::jellyfin::build_jellyfin_sync_health(channels, {}, {jellyfin.url(), "wrong"}, kOptions);
    EXPECT_FALSE(refused["available"].get<bool>());
    // The client's failure is turned into a field of the result and does not escape as an
    // exception, so a page can be built from it without a try block.
    EXPECT_EQ(refused["error"], "Jellyfin rejected the API key.");
    EXPECT_EQ(refused["in_jellyfin"], 0);
}

// The stages are configured, reachable and authenticated, each needing the one before it. Every
// case ends one stage further or fails at a different point, and nothing about Live TV may be
// filled in.
TEST(JellyfinDiagnostics, StopsAtTheFirstStageThatFails) {
    FakeJellyfin jellyfin;
    const std::string down_url = unused_loopback_url();
    struct Case {
        const char* name;
        JellyfinSettings settings;
        bool configured, reachable, authenticated;
        std::string message;
    };
    // An address is enough to count as configured: the first case has a key but no address and is
    // not, the third has an address but no key and is. Without a key the public stage still runs,
    // which is how it can report the server as reachable.
    const std::vector<Case> cases = {
        {"nothing set",
         {"", "key"},
         false,
         false,
         false,
         "Add your Jellyfin server URL and API key, then test the connection."},
        {"down", {down_url, "key"}, true, false, false, down_message(down_url)},
        {"no key",
         {jellyfin.url(), ""},
         true,
         true,
         false,
         "Jellyfin is reachable. Add an API key to run authenticated diagnostics."},
        {"refused key", {jellyfin.url(), "wrong"}, true, true, false, "Jellyfin rejected the API key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = app::jellyfin::jellyfin_diagnostics(c.settings, kOptions);
        EXPECT_EQ(record["configured"].get<bool>(), c.configured);
        EXPECT_EQ(record["reachable"].get<bool>(), c.reachable);
        EXPECT_EQ(record["authenticated"].get<bool>(), c.authenticated);
        EXPECT_EQ(record["message"], c.message);
        EXPECT_FALSE(record["live_tv_checked"].get<bool>());
        // Null means not known and is kept apart from 0, which would claim that the server had
        // been asked and had no channels.
        EXPECT_TRUE(record["channel_count"].is_null());
        EXPECT_TRUE(record["guide_days"].is_null());
    }
    // The refused key came after a successful public stage, which filled in the server.
    auto refused = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), "wrong"}, kOptions);
    EXPECT_EQ(refused["server_name"], "Living Room");
    EXPECT_EQ(refused["product_name"], "Jellyfin Server");
    // Covers the loop above as well as the extra call, since the fake records requests over its
    // whole life: a refused key must stop the check before Live TV is asked about.
    EXPECT_TRUE(jellyfin.requests_to("/LiveTv/Info").empty());
}

// Follows one complete check through its six requests, then varies the guide answer to show where
// the number of days comes from.
TEST(JellyfinDiagnostics, AFullCheckReadsLiveTvCountsAndTheGuideWindow) {
    FakeJellyfin jellyfin;
    jellyfin.set_server("Den", "10.11.11", "Ubuntu 24.04");
    jellyfin.add_channel("a", "One", "1");
    jellyfin.add_channel("b", "Two", "2");
    jellyfin.add_channel("c", "Three", "3");
    jellyfin.set_program_count(250);
    // Switched off on purpose while three channels exist, so that the enabled flag checked below
    // has to come from the channel count.
    jellyfin.set_live_tv_enabled(false);
    auto record = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions);
    EXPECT_TRUE(record["authenticated"].get<bool>());
    EXPECT_EQ(record["message"], "Connection successful. Halvorn Guide authenticated with Jellyfin.");
    EXPECT_EQ(record["server_name"], "Den");
    EXPECT_EQ(record["operating_system"], "Ubuntu 24.04");
    EXPECT_TRUE(record["live_tv_checked"].get<bool>());
    // Not switched on, but channels are there: Live TV is in use.
    EXPECT_TRUE(record["live_tv_enabled"].get<bool>());
    EXPECT_EQ(record["channel_count"], 3);
    EXPECT_EQ(record["program_count"], 250);
    // Current servers give a window of dates rather than a number of days.
    EXPECT_EQ(record["guide_days"], 7);
    EXPECT_EQ(record["live_tv_error"], "");
    // The order matters: the public request proves the server is there before the key is tried,
    // and Live TV follows once the key was accepted. With Limit=1 a server that honours it sends
    // one item at most, so the counts 3 and 250 have to come from a total in the answer, not from
    // counting items.
    const std::vector<std::string> order = {
        "/System/Info/Public",
        "/System/Info",
        "/LiveTv/Info",
        "/LiveTv/Channels?Limit=1&EnableImages=false&EnableUserData=false",
        "/LiveTv/Programs?Limit=1&EnableImages=false&EnableUserData=false",
        "/LiveTv/GuideInfo"};
    // Copied before the later diagnostics calls, which add their own requests to the fake's list.
    auto requests = jellyfin.requests();
    ASSERT_EQ(requests.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(requests[i].target, order[i]);

    // An explicit day count wins over the window; a failed guide request leaves the days unknown.
    jellyfin.set_guide_info(
        {{"GuideDays", 10}, {"StartDate", "2026-01-01T00:00:00Z"}, {"EndDate", "2026-01-03T00:00:00Z"}});
    // The dates alone would give 2 days, from 1 to 3 January, so a result of 10 shows that
    // GuideDays was used.
    EXPECT_EQ(
        app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions)["guide_days"],
        10);
    // A second accepted field name for the day count, given here without any dates to fall back
    // on.
    jellyfin.set_guide_info({{"GuideDayCount", 4}});
    EXPECT_EQ(
        app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions)["guide_days"], 4);
    jellyfin.override_path("/LiveTv/GuideInfo", {500, "", {}});
    auto without_guide = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions);
    // The guide request is optional: its failure costs just this one value. The Live TV stage
    // still counts as checked and no error is reported, unlike a failing info or programme
    // request.
    EXPECT_TRUE(without_guide["guide_days"].is_null());
    EXPECT_TRUE(without_guide["live_tv_checked"].get<bool>());
    EXPECT_EQ(without_guide["live_tv_error"], "");
}

// Once the key was accepted the connection is good, so a later Live TV failure goes into its own
// error field and leaves the main message a success.
TEST(JellyfinDiagnostics, LiveTvFailureStillCountsAsAuthenticated) {
    FakeJellyfin jellyfin;
    jellyfin.override_path("/LiveTv/Info", {500, "", {}});
    auto record = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions);
    EXPECT_TRUE(record["authenticated"].get<bool>());
    EXPECT_EQ(record["message"], "Connection successful. Halvorn Guide authenticated with Jellyfin.");
    EXPECT_EQ(record["live_tv_error"], "Jellyfin returned HTTP 500.");
    EXPECT_FALSE(record["live_tv_checked"].get<bool>());
    EXPECT_FALSE(record["live_tv_enabled"].get<bool>());
    EXPECT_TRUE(record["channel_count"].is_null());
    EXPECT_TRUE(record["program_count"].is_null());

    // A programme list that does not answer in time is a Live TV failure too.
    jellyfin.override_path("/LiveTv/Info", {200, R"({"IsEnabled": true})", {}});
    // The delay is longer than the 600 ms limit, and this request comes after the channel request,
    // so the failure strikes when one count has already been answered.
    jellyfin.override_path("/LiveTv/Programs", {200, "{}", {}, std::chrono::milliseconds(2500)});
    auto slow = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions);
    EXPECT_EQ(slow["live_tv_error"], "Jellyfin connection timed out.");
    // The channel request had succeeded, yet its count is not reported: the Live TV values are
    // filled in together or not at all, so a half-finished check never shows a partial result.
    EXPECT_TRUE(slow["channel_count"].is_null());
}

// Every answer here is a 200 with little or nothing in it. Missing fields must turn into defaults
// and not into failures.
TEST(JellyfinDiagnostics, EmptyOrSparseAnswersFallBack) {
    FakeJellyfin jellyfin;
    // An empty public answer still means reachable, with the product's own name.
    jellyfin.override_path("/System/Info/Public", {200, "", {}});
    jellyfin.override_path("/System/Info", {200, R"({"OperatingSystem": "Linux", "Version": ""})", {}});
    // There is no total in this answer and the item list is empty, and the programme answer has no
    // body at all. Both give a count of 0, not null, because the server did answer.
    jellyfin.override_path("/LiveTv/Channels", {200, R"({"Items": []})", {}});
    jellyfin.override_path("/LiveTv/Programs", {200, "", {}});
    auto record = app::jellyfin::jellyfin_diagnostics({jellyfin.url(), jellyfin.api_key()}, kOptions);
    EXPECT_TRUE(record["reachable"].get<bool>());
    EXPECT_EQ(record["product_name"], "Jellyfin");
    EXPECT_EQ(record["server_name"], "");
    EXPECT_EQ(record["operating_system"], "Linux");
    EXPECT_EQ(record["channel_count"], 0);
    EXPECT_EQ(record["program_count"], 0);
}

// The result is a rounded number of days, or no value when the window makes no sense.
TEST(GuideDaysBetween, RoundsTheWindowToWholeDays) {
    using app::jellyfin::guide_days_between;
    // Seven fractional digits must be accepted; a parser limited to milliseconds would lose the
    // guide window here.
    EXPECT_EQ(guide_days_between("2026-12-21T08:06:28.1234567Z", "2026-12-28T08:06:28.1234567Z"), 7);
    // Offsets are applied before subtracting: 23:00+01:00 is 22:00Z on 28 March, exactly four days
    // before 22:00Z on 1 April.
    EXPECT_EQ(guide_days_between("2026-03-28T23:00:00+01:00", "2026-04-01T22:00:00Z"), 4);
    // Ten hours are about 0.42 of a day and round down to 0; the thirteen hours below are about
    // 0.54 and round up to 1.
    EXPECT_EQ(guide_days_between("2026-01-01T00:00:00Z", "2026-01-01T10:00:00Z"), 0);
    EXPECT_EQ(guide_days_between("2026-01-01T00:00:00Z", "2026-01-01T13:00:00Z"), 1);
    // A window that ends before it starts has no length, so the answer is no value and not -4.
    EXPECT_EQ(guide_days_between("2026-01-05T00:00:00Z", "2026-01-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(guide_days_between("", "2026-01-01T00:00:00Z"), std::nullopt);
    // A day that does not exist is refused, not rolled over into March.
    EXPECT_EQ(guide_days_between("2026-02-30T00:00:00Z", "2026-03-01T00:00:00Z"), std::nullopt);
}

}  // namespace
}  // namespace halvorn::testing
