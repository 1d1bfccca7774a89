// The exact bytes of the merged guide and the filtered copy, pinned by checksum over the real guides
// of tests/data/ and small fixtures that hold what a guide may carry (entities, CDATA, comments,
// mixed content, other encodings, line endings, channels after programmes). A change of the reader
// or the writer that moves a single byte of any of them fails here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/guide/merged_guide.hpp"
#include "test_common.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// Everything a listings file may hold beside plain elements. `dtd.local` carries an entity declared
// in the internal subset, which stays as written in the tree and is then repaired as HTML text.
constexpr std::string_view kUnusualListings =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE tv [\r\n  <!ENTITY nbsp \"&#160;\">\r\n  <!ENTITY brand \"Brand &amp; Co\">\r\n"
    "  <!ENTITY prog \"<programme channel='dtd.local'><title>From an entity</title></programme>\">\r\n]>\r\n"
    "<?xml-stylesheet href=\"guide.css\"?>\r\n"
    "<tv source-info-name=\"unusual &amp; odd\" generator-info-name=\"tab&#9;and&#10;line\"\r\n"
    "    date=\"20240101\">\r\n"
    "  root text &amp;amp; more\r\n"
    "  <programme start=\"20250101060000 +0000\" channel=\"  late.local  \"><title>Before its "
    "channel</title></programme>\r\n"
    "  <!-- a comment between programmes -->\r\n"
    "  <channel id=\"late.local\"><display-name>Late</display-name><display-name>Late &amp;amp;amp;amp; "
    "Later</display-name></channel>\r\n"
    "  &prog; &nbsp;\r\n"
    "  <channel id=\"late.local\"><display-name>Second definition</display-name></channel>\r\n"
    "  <channel id=\"dtd.local\"><display-name>Non&nbsp;breaking &brand;</display-name>"
    "<icon src=\"http://logos.example/a.png?x=1&amp;y=&quot;2&quot;\"/></channel>\r\n"
    "  <channel id=\"mixed.local\">\r\n    <display-name>Mixed</display-name>\r\n"
    "    text between <!-- c --> children &lt;kept&gt;\r\n    <url>http://example/</url>tail</channel>\r\n"
    "  <channel id=\"empty.local\"/>\r\n"
    "  <channel><display-name>No id</display-name></channel>\r\n"
    "  <programme start=\"20250101070000 +0000\" channel=\"dtd.local\">"
    "<title><![CDATA[Raw <b>&amp;</b> text]]> and after</title>"
    "<desc>Split <?pi inside?>by a processing instruction &#x41;&#66;</desc>"
    "<credits><director>D</director><actor role=\"x&#13;y\">A</actor></credits>"
    "<episode-num system=\"xmltv_ns\"> 0 . 1 . </episode-num><new/></programme>\r\n"
    "  <programme start=\"20250101080000 +0000\" channel=\"mixed.local\">\r\n"
    "    <title lang=\"\xC3\xA9\">Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xBA</title>\r\n"
    "    <desc>   </desc>\r\n    <sub-title>Line\r\nbreak\rcarriage</sub-title>\r\n  </programme>\r\n"
    "  <programme channel=\"\"><title>No channel</title></programme>\r\n"
    "  <programme start=\"20250101090000 +0000\" channel=\"late.local\"/>\r\n"
    "  <programme start=\"20250101100000 +0000\" channel=\"empty.local\"><title>Deep</title>"
    "<desc><a><b><c><d>four</d></c></b></a> levels</desc></programme>\r\n"
    "  trailing root text\r\n"
    "</tv>\r\n"
    "<!-- after the root -->\r\n";

// The same kind of guide in ISO-8859-1, so that the bytes are converted on the way.
constexpr std::string_view kLatin1Listings =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<tv>\n"
    "  <channel id=\"l1.local\"><display-name>Caf\xE9 T\xE9l\xE9</display-name></channel>\n"
    "  <programme start=\"20250101060000 +0000\" channel=\"l1.local\"><title>\xC0 la carte "
    "&amp;amp;</title></programme>\n"
    "</tv>\n";

// Starts with the little-endian byte order mark and gives each char a zero high byte, so `T`
// becomes 54 00. That is correct UTF-16 for ASCII alone; each byte of a UTF-8 sequence would turn
// into a code unit of its own.
std::string utf16_le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Ids go into the attribute as they are, so they must already be in escaped form. Those that
// real_guide_case cuts out of raw XML still are.
std::string catalogue_of(const std::vector<std::string>& ids) {
    std::string xml = "<?xml version=\"1.0\"?>\n<tv>\n";
    for (const std::string& id : ids) xml += "  <channel xmltv_id=\"" + id + "\" />\n";
    return xml + "</tv>\n";
}

app::PlaylistChannel row(std::string tvg_id, std::string tvg_name, std::string name) {
    app::PlaylistChannel channel;
    channel.tvg_id = std::move(tvg_id);
    channel.tvg_name = std::move(tvg_name);
    channel.name = std::move(name);
    return channel;
}

// Filled by aggregate initialisation, so the order of the fields is part of every initialiser
// below. `name` is both the prefix of the case's three keys in kPinned and the stem of its output
// files, so it must be unique and usable as a file name.
struct GuideCase {
    std::string name;
    std::string listings;
    std::vector<std::string> requested;
    std::vector<app::PlaylistChannel> rows;
    // As the cases fill it, the key is a row's tvg_id, or its name where the row has no tvg_id,
    // and the value is the id of a guide channel.
    app::EpgMap mapping;
    std::vector<std::string> filtered_ids;  // the ids of the filtered copy
};

// Yields channels times per_channel programmes: the interleaved case passes 60 and 120 and gets
// 7200, for ids c0.example to c59.example.
std::string generated_listings(int channels, int per_channel) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"g\">\n";
    for (int c = 0; c < channels; ++c) {
        xml += "  <channel id=\"c" + std::to_string(c) + ".example\">\n    <display-name>Channel " +
               std::to_string(c) + " &amp; Friends</display-name>\n  </channel>\n";
    }
    for (int p = 0; p < per_channel; ++p) {
        // Interleaved: every channel's programme of one time slot, then the next slot.
        for (int c = 0; c < channels; ++c) {
            // The day is one digit from 1 to 9, which keeps the timestamp at 14 digits: slot 0
            // gives 20250101000000, slot 8 gives 20250109000000 and slot 9 is back at the 1st.
            // Starts therefore repeat within a channel, and the number in the title tells such
            // programmes apart.
            xml += "  <programme start=\"2025010" + std::to_string(1 + p % 9) + "000000 +0000\" channel=\"c" +
                   std::to_string(c) + ".example\">\n    <title lang=\"en\">Show " + std::to_string(p) +
                   "</title>\n    <desc lang=\"en\">About &lt;things&gt; &amp;amp; people.</desc>\n  "
                   "</programme>\n";
        }
    }
    return xml + "</tv>\n";
}

// The real guides with every channel that has programmes but the first requested, two rows mapped
// onto guide channels and the filtered copy of every other channel.
GuideCase real_guide_case(const std::string& file) {
    GuideCase guide{file, read_data_file(file), {}, {}, {}, {}};
    std::vector<std::string> ids;
    std::size_t at = 0;
    // Searches the text instead of parsing it, so it finds channels whose first attribute is a
    // double-quoted `id`, in file order, with duplicates kept and entities not decoded.
    while ((at = guide.listings.find("<channel id=\"", at)) != std::string::npos) {
        // 13 is the length of the searched text, so `at` lands on the first character of the id
        // and the next search cannot match the same tag again.
        at += 13;
        ids.push_back(guide.listings.substr(at, guide.listings.find('"', at) - at));
    }
    // Starting at 1 leaves the first channel out of the catalogue; unless its id repeats, the
    // merged build's inputs name it only as the target of the `alias.one` mapping.
    for (std::size_t i = 1; i < ids.size(); ++i) guide.requested.push_back(ids[i]);
    guide.requested.push_back("not.in.listings");
    guide.rows = {row("alias.one", "Alias One", "One"), row("", "", "Named row")};
    // The second row has neither tvg_id nor tvg_name, so its entry is keyed by the name. front()
    // and back() require that the search above found at least one channel.
    guide.mapping = {{"alias.one", ids.front()}, {"Named row", ids.back()}};
    // Takes every second channel: five ids give indexes 0, 2 and 4. The first one is kept here
    // although it is not in `requested`.
    for (std::size_t i = 0; i < ids.size(); i += 2) guide.filtered_ids.push_back(ids[i]);
    return guide;
}

std::vector<GuideCase> guide_cases() {
    std::vector<GuideCase> cases;
    for (const char* file : {"ontvtonight.com.xml", "tvplus.com.tr.xml.gz", "epgshare01-sample.xml.gz"})
        cases.push_back(real_guide_case(file));
    // One requested id is absent from the listings, and one mapping target is padded with spaces.
    // The row `mixed.local` has the id of a requested channel yet is mapped onto another, so the
    // checksums also fix how that conflict is settled.
    cases.push_back({"unusual",
                     std::string(kUnusualListings),
                     {"late.local", "dtd.local", "mixed.local", "empty.local", "absent.local"},
                     {row("alias.late", "", "Late alias"), row("alias.dtd", "Named &amp; <b>", ""),
                      row("mixed.local", "", "already a channel"), row("alias.empty", "", "")},
                     {{"alias.late", " late.local "},
                      {"alias.dtd", "dtd.local"},
                      {"mixed.local", "late.local"},
                      {"alias.empty", "empty.local"}},
                     {"late.local", "dtd.local", "mixed.local"}});
    cases.push_back({"latin1", std::string(kLatin1Listings), {"l1.local"}, {}, {}, {"l1.local"}});
    cases.push_back(
        {"utf16",
         utf16_le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<tv>\n  <channel id=\"w.local\">"
                  "<display-name>Wide &amp;amp;</display-name></channel>\n  <programme "
                  "start=\"20250101060000 +0000\" channel=\"w.local\"><title>T</title></programme>\n"
                  "</tv>\n"),
         {"w.local"},
         {row("alias.w", "", "W")},
         {{"alias.w", "w.local"}},
         {"w.local"}});
    // One row is mapped onto c7.example, which is requested too, the other onto c0.example, which
    // is not.
    cases.push_back({"interleaved",
                     generated_listings(60, 120),
                     {"c1.example", "c7.example", "c30.example", "c59.example"},
                     {row("a.local", "", "A"), row("b.local", "", "B")},
                     {{"a.local", "c7.example"}, {"b.local", "c0.example"}},
                     {"c2.example", "c7.example"}});
    return cases;
}

std::string checksum(const fs::path& path) { return util::hex_lower(util::sha256(util::read_file(path))); }

// name of the case and output, to the SHA-256 of its bytes
const std::map<std::string, std::string> kPinned = {
    {"epgshare01-sample.xml.gz.filtered", "d3aa1ff8eab252df699c86f57756543142fd776ab57f99e3eca0ec971787e67f"},
    {"epgshare01-sample.xml.gz.merged", "942ad5d67e92699281aa2f5eb27be51835eec5d38fe1005e5f74d66265d83ea1"},
    {"epgshare01-sample.xml.gz.result", "ce2d10ec36f2e18eec17e4e613cb9f786c5aa6516218811f44f3d66b9e46233a"},
    {"interleaved.filtered", "4c15a449891985d0b0e875ab92bd51e8e8a2535fb1727057e52d5442e6e8c039"},
    {"interleaved.merged", "2baa995b5642405357ad8e29df98d50fb7efbf4570519387c3504cf35f45937a"},
    {"interleaved.result", "d9536f4a58055fa721664169429551de2230cf6f5ef178c5711688f163939a0d"},
    {"latin1.filtered", "270927d65a977e984ab4e671c9240a2c5b6be4276ef92ee1d0fe9179358b07a1"},
    {"latin1.merged", "6dc870677ec165cef3e39e0ece61cca9fd2809361c2e13f9d34901b91d657772"},
    {"latin1.result", "93deb5203e4809d65ec9e61632262893212008cbf642d9edc91a46aafd6d8cab"},
    {"ontvtonight.com.xml.filtered", "a9331ede3fecddb52c79609cff40cfea915645880aeee86f3b8c2295eef007df"},
    {"ontvtonight.com.xml.merged", "bb01e02fa0b1e910713d1098022f40d7f45d78a467ba186ceaa206af7e713b17"},
    {"ontvtonight.com.xml.result", "c00817fcf1363139c50c7655513502982d52b6b1c668cbf7684362fc457c4b26"},
    {"tvplus.com.tr.xml.gz.filtered", "57cd0a2fd312b75706188248aecb4d14667cb015e5b68cec4b973d17a5c87410"},
    {"tvplus.com.tr.xml.gz.merged", "c41ac183d16931594fecc7c37e1853dfe25c482d6bc7c18bc39bce9d85a31913"},
    {"tvplus.com.tr.xml.gz.result", "a87eb3510f92bb6d59c7fd27b896a2dc17c2ac08b891dccae40bb01e8350c995"},
    {"unusual.filtered", "4a6ce6d725198b10d44f3db0e6cf0c56c1e90f890cd60cfd55816e69518dec1d"},
    {"unusual.merged", "ac6de5f6c9bf0d8a2733e6230c8b66df0ed3dd40bfa05495fd7f525addfd723c"},
    {"unusual.result", "421d2640e9d8208828cdbb1d411165c0d8618d72137765b77879f71be7a5d817"},
    {"utf16.filtered", "731eefaf6533725ed7c72db723965d2a673e860ff4b62569d8963a838d1dadde"},
    {"utf16.merged", "8f4f8568810c84ce249b69f9f26ea9a641ec37b68f9d6ed20c17638a22fbf9b4"},
    {"utf16.result", "c6df28ab1d16f70f238a9a6e429eb9f8a08e092949a303fbbc23b37c94f81d00"},
};

// Each case puts three checksums into `actual`, for the merged guide, its JSON result and the
// filtered copy. They are compared once after the loop, so a single run shows every output whose
// bytes moved.
TEST(GuideBytes, MergedGuideAndFilteredCopyKeepTheirExactBytes) {
    TempDir dir;
    std::map<std::string, std::string> actual;
    for (const GuideCase& guide : guide_cases()) {
        SCOPED_TRACE(guide.name);
        // Both input files are overwritten in each round; the outputs carry the case name and stay
        // apart in the shared directory.
        util::atomic_write_file(dir / "listings.xml", guide.listings);
        util::atomic_write_file(dir / "catalogue.xml", catalogue_of(guide.requested));
        app::MergedGuideInputs inputs;
        inputs.catalogue = dir / "catalogue.xml";
        inputs.listings = dir / "listings.xml";
        inputs.output = dir / (guide.name + ".merged.xml");
        // Both callbacks refer to the `guide` of this round, so `inputs` must not be used after
        // the round ends.
        inputs.load_rows = [&guide] { return guide.rows; };
        inputs.load_map = [&guide] { return guide.mapping; };
        // A fixed day keeps the date of the run out of the pinned checksums.
        inputs.today = "20250102";
        const app::MergedGuideResult result = app::build_merged_guide(inputs);
        actual[guide.name + ".merged"] = checksum(inputs.output);
        // Pins what the build reports as well: a changed value in the JSON text fails even when
        // the guide's own bytes hold.
        actual[guide.name + ".result"] = util::hex_lower(util::sha256(result.to_json().dump()));
        const fs::path filtered = dir / (guide.name + ".filtered.xml");
        // Reads the listings and not the merged guide just written, so the two outputs can change
        // independently of each other.
        app::build_filtered_xmltv(inputs.listings, filtered, guide.filtered_ids);
        actual[guide.name + ".filtered"] = checksum(filtered);
        // With the variable set to an existing directory, both outputs are copied there before the
        // temporary one goes, so the bytes behind a changed checksum can be compared. Copies of an
        // earlier run are replaced.
        if (const char* keep = std::getenv("HALVORN_KEEP_GUIDE_BYTES")) {
            fs::copy_file(inputs.output, fs::path(keep) / inputs.output.filename(),
                          fs::copy_options::overwrite_existing);
            fs::copy_file(filtered, fs::path(keep) / filtered.filename(),
                          fs::copy_options::overwrite_existing);
        }
    }
    // Printed in the form of the kPinned initialiser and sorted by key, as std::map is ordered, so
    // the lines can be pasted there after an intended change. Passing runs print them too.
    for (const auto& [name, sum] : actual) std::cout << "    {\"" << name << "\", \"" << sum << "\"},\n";
    // Comparing whole maps also catches a case without pinned sums and a pinned sum without a
    // case: seven cases with three outputs each need exactly 21 entries.
    EXPECT_EQ(actual, kPinned);
}

}  // namespace
}  // namespace halvorn::testing
