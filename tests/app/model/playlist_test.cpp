/*
 * Pins down the M3U playlist model through its free functions: writing rows as text, parsing text
 * back into rows, reporting what a parse leaves out, and sorting, numbering and anchoring
 * channels. One worked example, held both as text and as rows, ties the writer to the parser, so
 * each is checked against the same fixed bytes before the round-trip tests join them. Parsed rows
 * carry fresh ids, so comparisons with expected rows blank the ids first. The tests share only
 * constants and small helpers, and none depends on another having run.
 */
#include "app/model/playlist.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace halvorn::app {
namespace {

// The first argument is the channel number text, not the display name, so row("x") has an empty
// name. The id and the guide fields stay at their defaults, and tests that need them set them
// afterwards.
PlaylistChannel row(std::string channel, std::string name = "", std::string url = "") {
    PlaylistChannel result;
    result.channel = std::move(channel);
    result.name = std::move(name);
    result.url = std::move(url);
    return result;
}

// Rows as read, without the per-read id.
std::vector<PlaylistChannel> without_ids(std::vector<PlaylistChannel> rows) {
    // Clears the ids on the by-value copy, so a caller that passes an lvalue keeps its own ids and
    // can still compare them later.
    for (PlaylistChannel& r : rows) r.id.clear();
    return rows;
}

std::vector<std::string> channels_of(const std::vector<PlaylistChannel>& rows) {
    std::vector<std::string> channels;
    for (const PlaylistChannel& r : rows) channels.push_back(r.channel);
    return channels;
}

std::vector<std::string> names_of(const std::vector<PlaylistChannel>& rows) {
    std::vector<std::string> names;
    for (const PlaylistChannel& r : rows) names.push_back(r.name);
    return names;
}

// Exactly the form build_m3u writes: a blank line before each entry, and a space before the comma
// even when there are no attributes. example_rows holds the same content as rows, so the two have
// to change together.
const char kExample[] =
    "#EXTM3U\n"
    "\n"
    "#EXTINF:-1 tvg-id=\"news5.example\" tvg-chno=\"5\" tvg-name=\"News Five\" group-title=\"News\",News "
    "Five\n"
    "http://a.example/news\n"
    "\n"
    "#EXTINF:-1 ,Film Zone\n"
    "http://b.example/film\n";

std::vector<PlaylistChannel> example_rows() {
    PlaylistChannel news;
    news.tvg_id = "news5.example";
    news.channel = "5";
    news.tvg_name = "News Five";
    news.group = "News";
    news.name = "News Five";
    news.url = "http://a.example/news";
    // Only name and url are set, which is what yields the bare "#EXTINF:-1 ," form in kExample:
    // empty fields are left out rather than written as empty attributes.
    PlaylistChannel film;
    film.name = "Film Zone";
    film.url = "http://b.example/film";
    return {news, film};
}

// Compares whole bytes, so a changed blank line, attribute order or final newline fails here even
// where the parser would still accept the text.
TEST(BuildM3uTest, WritesTheWorkedExampleByteForByte) { EXPECT_EQ(build_m3u(example_rows()), kExample); }

TEST(BuildM3uTest, EdgeCasesOfTheWrittenForm) {
    // The written name falls back in two steps: an empty name takes tvg_name, as guide_named
    // shows, and with that empty too it becomes "Unnamed Channel".
    PlaylistChannel unnamed = row("", "", "http://x");
    PlaylistChannel guide_named = row("", "", "http://y");
    guide_named.tvg_name = "Guide Name";
    PlaylistChannel no_url = row("7", "Seven");
    PlaylistChannel padded = row("", "Padded  ", "http://z   ");
    padded.logo = "http://logo/a.png";
    EXPECT_EQ(build_m3u({}), "#EXTM3U\n");
    EXPECT_EQ(build_m3u({unnamed}), "#EXTM3U\n\n#EXTINF:-1 ,Unnamed Channel\nhttp://x\n");
    EXPECT_EQ(build_m3u({guide_named}),
              "#EXTM3U\n\n#EXTINF:-1 tvg-name=\"Guide Name\",Guide Name\nhttp://y\n");
    // A row without a URL still gets its URL line, left empty. The three newlines after "Seven"
    // are the end of the EXTINF line, the empty URL line and the blank line that precedes the next
    // entry.
    EXPECT_EQ(build_m3u({no_url, unnamed}),
              "#EXTM3U\n\n#EXTINF:-1 tvg-chno=\"7\",Seven\n\n\n#EXTINF:-1 ,Unnamed Channel\nhttp://x\n");
    EXPECT_EQ(build_m3u({padded}), "#EXTM3U\n\n#EXTINF:-1 tvg-logo=\"http://logo/a.png\",Padded\nhttp://z\n");
}

TEST(ParseM3uTest, ReadsTheWorkedExampleWithFreshIds) {
    const std::vector<PlaylistChannel> first = parse_m3u(kExample);
    const std::vector<PlaylistChannel> second = parse_m3u(kExample);
    EXPECT_EQ(without_ids(first), example_rows());
    // The shape of a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    const std::regex uuid4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    // Both sizes are asserted, not just expected, because the loop and the last check index into
    // the vectors.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_TRUE(std::regex_match(first[i].id, uuid4)) << first[i].id;
        // The same text read twice gives different ids, so an id identifies a row only within one
        // read and cannot be used to find that row after reading again.
        EXPECT_NE(first[i].id, second[i].id);
    }
    EXPECT_NE(first[0].id, first[1].id);
}

TEST(ParseM3uTest, LineStructure) {
    struct Case {
        const char* label;
        // Line breaks here are CR LF, CR, LF, vertical tab, form feed, \x1c to \x1e, U+0085,
        // U+2028 and U+2029, but not \x1f. The literals holding \x1f are split in two because a
        // hex escape takes as many hex digits as follow it, and would otherwise swallow the "b".
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> urls;
    } cases[] = {
        {"CR LF", "#EXTM3U\r\n#EXTINF:-1,A\r\nhttp://a\r\n", {"A"}, {"http://a"}},
        {"lone CR", "#EXTINF:-1,A\rhttp://a\r#EXTINF:-1,B\rhttp://b", {"A", "B"}, {"http://a", "http://b"}},
        {"other separators",
         "#EXTINF:-1,A\vhttp://a\f#EXTINF:-1,B\x1chttp://b\x1d#EXTINF:-1,C\x1ehttp://c"
         "\u0085#EXTINF:-1,D\u2028http://d\u2029#EXTINF:-1,E\nhttp://e",
         {"A", "B", "C", "D", "E"},
         {"http://a", "http://b", "http://c", "http://d", "http://e"}},
        {"unit separator is no line break",
         "#EXTINF:-1,A\nhttp://a\x1f"
         "b\n",
         {"A"},
         {"http://a\x1f"
          "b"}},
        {"byte-order mark", "\xef\xbb\xbf#EXTINF:-1,A\nhttp://a\n", {"A"}, {"http://a"}},
        {"lines trimmed, blank lines dropped",
         "  #EXTINF:-1 , A \n\n \t \n  http://a  \n",
         {"A"},
         {"http://a"}},
        {"second EXTINF drops the first", "#EXTINF:-1,A\n#EXTINF:-1,B\nhttp://b\n", {"B"}, {"http://b"}},
        {"URL without EXTINF ignored",
         "http://stray\n#EXTINF:-1,A\nhttp://a\nhttp://also-stray\n",
         {"A"},
         {"http://a"}},
        {"directives between EXTINF and URL ignored",
         "#EXTINF:-1,A\n#EXTVLCOPT:x=y\n#EXTGRP:News\nhttp://a\n",
         {"A"},
         {"http://a"}},
        {"EXTINF is case-sensitive", "#extinf:-1,A\nhttp://a\n", {}, {}},
        {"row pending at the end dropped", "#EXTINF:-1,A\nhttp://a\n#EXTINF:-1,B\n", {"A"}, {"http://a"}},
        {"empty text", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<PlaylistChannel> rows = parse_m3u(c.text);
        std::vector<std::string> urls;
        for (const PlaylistChannel& r : rows) urls.push_back(r.url);
        EXPECT_EQ(names_of(rows), c.names);
        EXPECT_EQ(urls, c.urls);
    }
}

// Two passes of reasoning help with the odd quotes. In x="tvg-id="y",X the value of x is
// "tvg-id=", so no tvg-id is left to find, and the quote after y opens nothing, so the comma ends
// the attributes. An unclosed value, as in tvg-name="unclosed,X, is no attribute at all and hides
// no comma, so the name is X.
TEST(ParseExtinfTest, Attributes) {
    struct Case {
        // Attribute names match by exact case, and of two equal names the last wins. Without text
        // after the comma, or without a comma, the name comes from tvg-name with its spaces kept.
        // If that is absent as well the name stays empty: "Unnamed Channel" is added by the
        // writer, not the parser.
        const char* line;
        // Filled by position, in the order id, tvg_id, channel, tvg_name, logo, group, name, url.
        // All are strings, so reordering the fields of PlaylistChannel would still compile and
        // shift the values in each case.
        PlaylistChannel expected;  // id and url not compared
    } cases[] = {
        {R"(#EXTINF:-1 tvg-id="a.b" tvg-chno="5" tvg-name="N" tvg-logo="http://l" group-title="G",Name)",
         {"", "a.b", "5", "N", "http://l", "G", "Name", ""}},
        {R"(#EXTINF:-1 tvg-id="first" tvg-id="second",X)", {"", "second", "", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 TVG-ID="upper" Tvg-Name="U",X)", {"", "", "", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 tvg-name=" Spaced ",)", {"", "", "", " Spaced ", "", "", " Spaced ", ""}},
        {R"(#EXTINF:-1 tvg-name="Only Guide")", {"", "", "", "Only Guide", "", "", "Only Guide", ""}},
        {R"(#EXTINF:-1 tvg-id="",Empty)", {"", "", "", "", "", "", "Empty", ""}},
        // The name starts after the first comma outside a quoted value.
        {R"(#EXTINF:-1 group-title="News, Sports",Name)", {"", "", "", "", "", "News, Sports", "Name", ""}},
        {R"(#EXTINF:-1 tvg-name="CNN, International" group-title="News, World",CNN International)",
         {"", "", "", "CNN, International", "", "News, World", "CNN International", ""}},
        {R"(#EXTINF:-1 tvg-name="a,b" tvg-logo="http://l/x,y.png",Name, with comma)",
         {"", "", "", "a,b", "http://l/x,y.png", "", "Name, with comma", ""}},
        {R"(#EXTINF:-1 tvg-name="no comma at all")",
         {"", "", "", "no comma at all", "", "", "no comma at all", ""}},
        // A quote that opens no attribute value does not hide a comma.
        {R"(#EXTINF:-1 "a,b" tvg-id="x",Y)", {"", "", "", "", "", "", "b\" tvg-id=\"x\",Y", ""}},
        // What follows the comma is the name, even where it looks like an attribute.
        {R"(#EXTINF:-1 tvg-id="real",Kids tvg-id="hijack" group-title="x, y")",
         {"", "real", "", "", "", "", "Kids tvg-id=\"hijack\" group-title=\"x, y\"", ""}},
        {R"(#EXTINF:-1 tvg-id="a"tvg-chno="2",X)", {"", "a", "2", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 tvg-id ="a" tvg-chno= "2",X)", {"", "", "", "", "", "", "X", ""}},
        // A name continues through '-' and word characters of any script.
        {R"(#EXTINF:-1 x-tvg-id="a" étvg-chno="2" tvg-name="ok",X)", {"", "", "", "ok", "", "", "X", ""}},
        // A combining mark is not a word character, so a name starts after it.
        {"#EXTINF:-1 \u0301tvg-id=\"m\",X", {"", "m", "", "", "", "", "X", ""}},
        // Quotes pair up from the left: the first value swallows the text up to the next quote.
        {R"(#EXTINF:-1 x="tvg-id="y",X)", {"", "", "", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 a-"tvg-id="5",X)", {"", "5", "", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 tvg-id="a" tvg-name="unclosed,X)", {"", "a", "", "", "", "", "X", ""}},
        {R"(#EXTINF:-1 tvg-logo="http://l/a.png?x=1&y=2" catchup="default",X)",
         {"", "", "", "", "http://l/a.png?x=1&y=2", "", "X", ""}},
        {"#EXTINF:-1 tvg-name=\"Ünïcødé 東京\",", {"", "", "", "Ünïcødé 東京", "", "", "Ünïcødé 東京", ""}},
        {"#EXTINF:-1", {"", "", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        PlaylistChannel parsed = parse_extinf(c.line);
        // The id differs on each call, so it can only be checked for being present. It is then
        // cleared so that the whole-row comparison can hold.
        EXPECT_FALSE(parsed.id.empty()) << c.line;
        parsed.id.clear();
        EXPECT_EQ(parsed, c.expected) << c.line;
    }
}

TEST(RoundTripTest, WrittenRowsReadBack) {
    std::vector<PlaylistChannel> rows = example_rows();
    PlaylistChannel unnamed = row("", "", "http://u");
    // The name holds a comma and double quotes and still survives, because everything after the
    // separating comma is the name. Only attribute values need their quotes replaced.
    PlaylistChannel full = row("-3", "Tëst, \"Name\"", "rtsp://x/y?z=1");
    full.tvg_id = "t.example";
    full.tvg_name = "Guide Name";
    full.logo = "http://l/x.png";
    full.group = "Group ä";
    rows.push_back(unnamed);
    rows.push_back(full);
    std::vector<PlaylistChannel> expected = rows;
    // Index 2 is the unnamed row, appended after the two example rows. The writer's placeholder
    // becomes ordinary text in the file, so reading cannot tell it from a name somebody entered.
    expected[2].name = "Unnamed Channel";
    EXPECT_EQ(without_ids(parse_m3u(build_m3u(rows))), expected);
}

TEST(RoundTripTest, WhatDoesNotSurviveAWrite) {
    // A quote inside an attribute value would end it early; it is written as an apostrophe.
    PlaylistChannel quoted = row("1", "Q", "http://q");
    quoted.tvg_name = "Say \"hi\"";
    // Written with an empty URL line, which the parser drops as blank. The entry is then still
    // pending when the text ends, so two rows are written and one is read.
    PlaylistChannel no_url = row("2", "No URL");
    const std::string text = build_m3u({quoted, no_url});
    EXPECT_NE(text.find("tvg-name=\"Say 'hi'\""), std::string::npos) << text;
    const std::vector<PlaylistChannel> read = parse_m3u(text);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].tvg_name, "Say 'hi'");
    EXPECT_EQ(read[0].url, "http://q");
}

TEST(RoundTripTest, NoFieldCanAddRowsOrAttributes) {
    // Each field carries line breaks or quotes that would begin another entry or attribute if
    // written raw. The writer turns each break into one space and, within attributes, each double
    // quote into an apostrophe. The group Kids" tvg-id="hijack" x=" thus becomes Kids'
    // tvg-id='hijack' x=' and remains a single value.
    PlaylistChannel hostile = row("5\n#EXTINF:-1 tvg-chno=\"99\",Extra\nhttp://extra",
                                  "A\r\n#EXTINF:-1,B\rhttp://b", "http://a\n#EXTINF:-1,C\u2028http://c");
    hostile.group = "Kids\" tvg-id=\"hijack\" x=\"";
    hostile.tvg_id = "real\x0b#EXTINF:-1,D\x0chttp://d";
    hostile.logo = "http://l/\u0085#EXTINF:-1,E\u2029http://e";
    hostile.tvg_name = "G\x1cH\x1dI\x1eJ";
    const std::string text = build_m3u({hostile});
    const std::vector<PlaylistChannel> read = without_ids(parse_m3u(text));
    // Stops the test before read[0] is used, and also catches an extra row, which one surviving
    // line break would be enough to create.
    ASSERT_EQ(read.size(), 1u) << text;
    EXPECT_EQ(read[0].channel, "5 #EXTINF:-1 tvg-chno='99',Extra http://extra");
    EXPECT_EQ(read[0].name, "A #EXTINF:-1,B http://b");  // CR LF is one break, one space
    EXPECT_EQ(read[0].url, "http://a #EXTINF:-1,C http://c");
    EXPECT_EQ(read[0].group, "Kids' tvg-id='hijack' x='");
    EXPECT_EQ(read[0].tvg_id, "real #EXTINF:-1,D http://d");
    EXPECT_EQ(read[0].logo, "http://l/ #EXTINF:-1,E http://e");
    EXPECT_EQ(read[0].tvg_name, "G H I J");
    // What was read is written back unchanged.
    EXPECT_EQ(build_m3u(parse_m3u(text)), text);
}

TEST(RoundTripTest, CommasInValuesSurviveRepeatedSaves) {
    const std::string provider =
        "#EXTM3U\n#EXTINF:-1 tvg-name=\"CNN, International\" group-title=\"News, World\",CNN International\n"
        "http://cnn\n";
    // The first save only changes the layout, adding the blank line before the entry. If a comma
    // inside quotes were taken for the name separator, the group would be cut short and the name
    // would absorb the rest, which the second save below would then store.
    const std::string once = build_m3u(parse_m3u(provider));
    EXPECT_EQ(once,
              "#EXTM3U\n\n#EXTINF:-1 tvg-name=\"CNN, International\" group-title=\"News, World\",CNN "
              "International\nhttp://cnn\n");
    EXPECT_EQ(build_m3u(parse_m3u(once)), once);
}

TEST(StoredPlaylistTest, InvalidUtf8ReadsAsReplacementCharacters) {
    // The bytes \xe9 and \xc3 each stand directly before a newline. That newline must remain a
    // line break when the broken sequence is replaced, or the name would run into the URL line and
    // the row would be lost.
    const std::string bytes =
        "#EXTM3U\n#EXTINF:-1 tvg-chno=\"1\" group-title=\"G\xff\",Caf\xe9\nhttp://a/\xc3\n";
    const std::vector<PlaylistChannel> rows = without_ids(parse_stored_playlist(bytes));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].group, "G\uFFFD");
    EXPECT_EQ(rows[0].name, "Caf\uFFFD");
    EXPECT_EQ(rows[0].url, "http://a/\uFFFD");
    EXPECT_EQ(without_ids(parse_stored_playlist(kExample)), example_rows());
}

TEST(StoredPlaylistTest, VersionNamesTheExactBytes) {
    EXPECT_EQ(playlist_version(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(playlist_version(kExample), playlist_version(std::string(kExample)));
    // The added newline is a blank line to the parser, so both texts give the same rows apart from
    // ids. The versions still differ, because the version depends on the bytes and not on the
    // parsed content.
    EXPECT_NE(playlist_version(kExample), playlist_version(std::string(kExample) + "\n"));
}

// A playlist from a provider: header options, extra attributes and player directives around rows.
const char kProviderPlaylist[] =
    "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://guide.example/epg.xml.gz\"\r\n"
    "#EXTVLCOPT:network-caching=1000\r\n"
    "#EXTINF:-1 tvg-id=\"a\" tvg-shift=\"2\" catchup=\"default\",A\r\n"
    "#EXTVLCOPT:http-user-agent=Foo/1.0\r\n"
    "#EXTVLCOPT:http-referrer=http://a.example/\r\n"
    "http://a.example/a\r\n"
    "#EXTINF:-1 tvg-shift=\"1\" TVG-ID=\"b\",B says x=\"y\"\n"
    "#KODIPROP:inputstream=inputstream.adaptive\n"
    "http://b.example/b\n"
    "# a plain comment\n"
    "#EXTINF:-1 catchup=\"shift\",Replaced before its URL\n"
    "#EXTINF:-1 ,C\n"
    "#EXTGRP:News\n"
    "http://c.example/c\n"
    "#EXTINF:-1 user-agent=\"z\",No URL\n"
    "#EXTVLCOPT:after-the-last-row\n";

TEST(DroppedContentTest, CountsWhatTheReturnedRowsCarriedBeyondTheStoredFields) {
    ASSERT_EQ(names_of(parse_m3u(kProviderPlaylist)), (std::vector<std::string>{"A", "B says x=\"y\"", "C"}));
    const DroppedPlaylistContent dropped = dropped_playlist_content(kProviderPlaylist);
    // Each name counts once per row; the replaced and the URL-less rows count nowhere; text after the
    // display name's comma is no attribute.
    using Counts = std::map<std::string, std::size_t, std::less<>>;
    // TVG-ID is counted because only the lower-case name is stored. tvg-shift reaches 2 through
    // rows A and B, while catchup stays at 1 because its other use is on the replaced entry. The
    // header's x-tvg-url belongs to no row.
    EXPECT_EQ(dropped.attributes, (Counts{{"TVG-ID", 1}, {"catchup", 1}, {"tvg-shift", 2}}));
    // Row A has two #EXTVLCOPT lines but counts once. Those before the first entry and after the
    // last one belong to no returned row, and the plain "# a plain comment" line is not counted
    // either.
    EXPECT_EQ(dropped.directives, (Counts{{"#EXTGRP", 1}, {"#EXTVLCOPT", 1}, {"#KODIPROP", 1}}));
    EXPECT_TRUE(dropped_playlist_content(kExample).empty());
    // Nothing dropped gives an empty string and not a sentence with an empty list, so emptiness
    // alone tells that there is nothing to warn about.
    EXPECT_EQ(dropped_content_warning(dropped_playlist_content(kExample)), "");
}

TEST(DroppedContentTest, WarningNamesEachKindWithItsChannelCount) {
    struct Case {
        // Two plurals vary separately: "attribute" and "directive line" follow the number of
        // distinct names, "channel" follows each name's count. One directive found on two rows
        // therefore reads "directive line #EXTVLCOPT (2 channels)".
        const char* playlist;
        std::string warning;
    };
    const std::string stored =
        ". Only each channel's number, name, group, guide id, guide name, logo and stream URL are stored.";
    std::string many = "#EXTM3U\n#EXTINF:-1";
    // Adds ten names, x-a to x-j, two more than the warning spells out: x-a to x-h are listed and
    // the remaining two become "and 2 others".
    for (char name = 'a'; name <= 'j'; ++name) many += std::string(" x-") + name + "=\"1\"";
    many += ",Many\nhttp://m.example/\n";
    // One case keeps the pointer from many.c_str(), so many must not be modified after this table
    // is built.
    const Case cases[] = {
        {kProviderPlaylist,
         "Not kept from this playlist: attributes TVG-ID (1 channel), catchup (1 channel), tvg-shift (2 "
         "channels); directive lines #EXTGRP (1 channel), #EXTVLCOPT (1 channel), #KODIPROP (1 channel)" +
             stored},
        {"#EXTINF:-1 ,A\n#EXTVLCOPT:http-user-agent=Foo\nhttp://a\n#EXTINF:-1 ,B\n#EXTVLCOPT:x=1\nhttp://b\n",
         "Not kept from this playlist: directive line #EXTVLCOPT (2 channels)" + stored},
        {many.c_str(),
         "Not kept from this playlist: attributes x-a (1 channel), x-b (1 channel), x-c (1 channel), x-d (1 "
         "channel), x-e (1 channel), x-f (1 channel), x-g (1 channel), x-h (1 channel) and 2 others" +
             stored},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dropped_content_warning(dropped_playlist_content(c.playlist)), c.warning) << c.playlist;
    }
}

TEST(SortTest, NumbersFirstByValueThenTextByCodePoint) {
    std::vector<PlaylistChannel> rows;
    // Numbers are compared at any length: the two longest do not fit in 64 bits. Surrounding
    // spaces, a plus sign and an underscore between digits are accepted, so "1_5" is 15 and
    // follows "10". Among texts the empty one comes first, then capitals, then small letters, then
    // "é". Sorting leaves the channel text itself as entered.
    for (const char* channel : {"b", "", "10", "A1", "2", "é", "-3", " 7 ", "Z", "+0", "1_5",
                                "100000000000000000000", "99999999999999999999", "a"}) {
        rows.push_back(row(channel));
    }
    sort_channels(rows);
    const std::vector<std::string> expected = {
        "-3", "+0", "2", " 7 ", "10", "1_5", "99999999999999999999", "100000000000000000000",
        "",   "A1", "Z", "a",   "b",  "é"};
    EXPECT_EQ(channels_of(rows), expected);
}

TEST(SortTest, EqualKeysKeepTheirOrder) {
    // "5", "05" and " +5" have equal keys, so only a stable sort leaves them as first, second,
    // third. The same holds for the two empty channels and the two "x" rows.
    std::vector<PlaylistChannel> rows = {row("5", "first"), row("x", "x1"), row("05", "second"),
                                         row("", "e1"),     row("x", "x2"), row(" +5", "third"),
                                         row("", "e2"),     row("1", "one")};
    sort_channels(rows);
    const std::vector<std::string> expected = {"one", "first", "second", "third", "e1", "e2", "x1", "x2"};
    EXPECT_EQ(names_of(rows), expected);
}

TEST(SortTest, KeyComparisons) {
    EXPECT_EQ(sort_key(row("5")), sort_key(row("005")));
    EXPECT_EQ(sort_key(row("-0")), sort_key(row("0")));
    // For negative numbers the larger magnitude comes first, so comparing magnitudes alone would
    // put -9 before -10.
    EXPECT_LT(sort_key(row("-10")), sort_key(row("-9")));
    EXPECT_LT(sort_key(row("999")), sort_key(row("")));
    // A blank string is not a number, and its space is kept in the text key; trimming it would
    // make the two keys equal.
    EXPECT_LT(sort_key(row("")), sort_key(row(" ")));
    EXPECT_NE(sort_key(row("x")), sort_key(row("X")));
    EXPECT_TRUE(sort_key(row("3")).numeric);
    // The magnitude is held as a string of digits, which is how numbers too long for a built-in
    // integer can be ordered.
    EXPECT_EQ(sort_key(row("3")).magnitude, "3");
    EXPECT_FALSE(sort_key(row("3a")).numeric);
    EXPECT_EQ(sort_key(row("3a")).text, "3a");
}

// Adds one to the largest numeric channel and ignores the rest; "1.5" does not count as a number.
// Without any number the result is "1", but negatives are not raised to that: -3 and -7 give -2.
// "1_9" is 19 and gives 20, and the twenty nines carry into a twenty-first digit.
TEST(NextChannelNumberTest, LargestNumberPlusOne) {
    struct Case {
        std::vector<const char*> channels;
        const char* expected;
    } cases[] = {
        {{}, "1"},
        {{"", "abc", "1.5"}, "1"},
        {{"-3"}, "-2"},
        {{"-1"}, "0"},
        {{"-3", "-7"}, "-2"},
        {{"2", "10", "x", "9"}, "11"},
        {{" 7 ", "+3"}, "8"},
        {{"1_9"}, "20"},
        {{"99999999999999999999", "5"}, "100000000000000000000"},
    };
    for (const Case& c : cases) {
        std::vector<PlaylistChannel> rows;
        for (const char* channel : c.channels) rows.push_back(row(channel));
        EXPECT_EQ(next_channel_number(rows), c.expected) << ::testing::PrintToString(c.channels);
    }
}

// The source is chosen before cleaning, in the order channel, tvg_id, name. "--" is not empty, so
// it is chosen, cleans away to nothing and gives the fallback "channel" although a name exists.
// Each run of characters other than ASCII letters, digits, "_" and "-" becomes one hyphen, then
// hyphens at both ends are removed. "a-%b" keeps its own hyphen beside the new one, giving "a--b".
TEST(ChannelAnchorTest, FirstNonEmptyFieldCleaned) {
    struct Case {
        PlaylistChannel row;
        const char* expected;
    } cases[] = {
        {{"", "news.example", "5", "", "", "", "News", ""}, "channel-5"},
        {{"", "news.example", "", "", "", "", "News", ""}, "channel-news-example"},
        {{"", "", "", "", "", "", "Über TV!", ""}, "channel-ber-TV"},
        {{"", "", "", "", "", "", "", ""}, "channel-channel"},
        {{"", "", "--", "", "", "", "Name", ""}, "channel-channel"},
        {{"", "", "   ", "", "", "", "Name", ""}, "channel-channel"},
        {{"", "", "a  b", "", "", "", "", ""}, "channel-a-b"},
        {{"", "", "a-%b", "", "", "", "", ""}, "channel-a--b"},
        {{"", "", "_x_-", "", "", "", "", ""}, "channel-_x_"},
        {{"", "", "東京 1", "", "", "", "", ""}, "channel-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(channel_anchor(c.row), c.expected) << c.row.name << c.row.channel;
}

}  // namespace
}  // namespace halvorn::app
