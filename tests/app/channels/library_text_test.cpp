// The library's direct writer against the generic serialiser it replaces: the same bytes for every
// kind of value a library can hold, and for the file a reconcile writes.

#include "app/channels/library_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/channels/channel_library.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

using app::channels::library_text;
using util::Json;

// A record as the library stores it, with metadata holding every other kind of value.
Json record_with_every_kind() {
    Json record;
    record["library_id"] = "4f1c2d9e-0000-4000-8000-000000000001";
    record["channel_key"] = "legacy:0123456789abcdef01234567";
    record["channel_id"] = "";
    record["tvg_id"] = "Arte.fr@SD";
    record["name"] = "Arte \"HD\" \\ backslash";
    record["tvg_name"] = "Télé Québec ★ 東京 😀";
    record["channel_number"] = "7";
    record["group"] = "News\tTabbed\nNewline\r\b\f\x01\x1f\x7f";
    record["logo"] = "https://example.test/logo.png?a=1&b=/x/";
    // Broken UTF-8 of four kinds: bytes that never occur in it, a two-byte sequence without its
    // second byte, a three-byte one without its third, and a continuation byte on its own. The
    // spaces also end the hex escapes: without the one before "broken", the b would be read as
    // another hex digit.
    record["stream_url"] = std::string("http://example.test/\xff\xfe broken \xc3 cut \xe2\x82 \x80 lone");
    record["origin"] = "public_catalog";
    record["provider"] = "iptv-org";
    record["source_id"] = "Arte.fr";
    // The numbers are ones a formatter can easily get wrong: 0.1 has no exact binary form, 1.0 is
    // a float with a whole value, -0.0 carries a sign, and 18446744073709551615 is 2^64 - 1, too
    // large for a signed 64-bit integer.
    record["metadata"] = Json{{"country", "FR"},
                              {"ratio", 0.1},
                              {"whole", 1.0},
                              {"huge", 1e300},
                              {"negative_zero", -0.0},
                              {"count", -42},
                              {"big", 18446744073709551615ULL},
                              {"flag", false},
                              {"nothing", nullptr},
                              {"empty_object", Json::object()},
                              {"empty_array", Json::array()},
                              {"nested", {{"list", {1, "two", {{"three", 3}}, Json::array(), nullptr}}}},
                              {"clé ünïcode", "value"}};
    record["active"] = true;
    record["created_at"] = 1766300000;
    record["updated_at"] = 1766300001;
    return record;
}

TEST(LibraryText, GivesTheStoredBytesForEveryKindOfValue) {
    // The writer is given more than libraries: scalars and bare arrays at the top level show that
    // it does not depend on the outer object or on the "channels" key being there.
    const struct {
        const char* what;
        Json value;
    } cases[] = {
        {"library of records", Json{{"version", 1},
                                    {"channels", {record_with_every_kind(), record_with_every_kind()}},
                                    {"updated_at", 1766300002}}},
        {"empty library", Json{{"version", 1}, {"channels", Json::array()}}},
        {"empty object", Json::object()},
        {"empty array", Json::array()},
        {"top-level string", Json("plain")},
        {"top-level escaped string", Json("tab\there \xc3\xa9 \xf0\x9f\x98\x80")},
        {"top-level number", Json(-7)},
        {"top-level float", Json(2.5)},
        {"top-level null", Json(nullptr)},
        {"array of arrays", Json::parse(R"([[1,[2,[]]],{},{"a":{"b":{"c":[true,false,null]}}}])")},
        {"binary value", Json{{"blob", Json::binary({1, 2, 3})}, {"after", "x"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(library_text(c.value), util::to_stored_json_text(c.value)) << c.what;
        // The second argument is only a hint, here 65536, far more than the small cases need. It
        // must not change a single byte of the result.
        EXPECT_EQ(library_text(c.value, 1 << 16), util::to_stored_json_text(c.value)) << c.what << ", hint";
    }
}

// Random bytes in keys and values: every escape, multi-byte sequence and broken sequence mixed
// with plain text, in the places a string can stand.
TEST(LibraryText, GivesTheStoredBytesForArbitraryText) {
    // A fixed seed repeats the same sequence on each run with the same standard library, so a
    // failing text can be produced again.
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    // The three sequences from \xc3\xa9 to \xf0\x9f\x98\x80 are valid, two to four bytes long. The
    // last four pieces are not: an encoded surrogate (U+D800), an overlong form of "/", a lone
    // continuation byte, and a code point just past U+10FFFF.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             " ",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\xed\xa0\x80",
                                             "\xc0\xaf",
                                             "\x80",
                                             "\xf4\x90\x80\x80"};
    // The distribution includes both ends, hence the - 1; without it the index could run one past
    // the last piece.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    auto text = [&] {
        std::string made;
        // The length is drawn once and i counts down from it. For a length of 7, i = 6 and i = 3
        // add a raw byte and the other five steps add a piece; a length of 0 gives an empty
        // string, which is a valid key too.
        for (int i = length(random); i > 0; --i) {
            if (i % 3 == 0)
                made += static_cast<char>(byte(random));
            else
                made += pieces[piece(random)];
        }
        return made;
    };
    Json channels = Json::array();
    for (int i = 0; i < 400; ++i) {
        Json record;
        record[text()] = text();
        record["name"] = text();
        record["metadata"] = Json{{text(), Json::array({text(), i})}};
        channels.push_back(std::move(record));
    }
    const Json library{{"version", 1}, {"channels", std::move(channels)}};
    EXPECT_EQ(library_text(library), util::to_stored_json_text(library));
}

// Each byte value at each place of plain text, so no byte slips through the word-wide check.
TEST(LibraryText, GivesTheStoredBytesForEveryByteAtEveryPlace) {
    // With eight-byte words, 19 characters make two whole words and a tail of three, so the
    // changed byte visits each position in a word and in the tail.
    for (std::size_t place = 0; place < 19; ++place) {
        for (int value = 0; value < 256; ++value) {
            std::string text(19, 'm');
            text[place] = static_cast<char>(value);
            // The same text is used as a value and as a key, so both ways of writing a string see
            // the byte. Values from 128 up are broken UTF-8 here, since the neighbours are plain
            // letters.
            const Json record{{"name", text}, {text, 1}};
            // ASSERT stops at the first difference; the loops make 19 * 256 = 4864 comparisons,
            // and one cause could otherwise report many of them.
            ASSERT_EQ(library_text(record), util::to_stored_json_text(record))
                << "byte " << value << " at " << place;
        }
    }
}

// What a reconcile and a registration put on disk, read back and written the generic way.
TEST(LibraryText, FileWrittenByTheLibraryIsTheStoredForm) {
    // The random part of the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("halvorn-library-text-" + util::uuid4());
    std::filesystem::create_directories(dir);
    {
        // The inner scope destroys the library before its directory is removed below.
        app::channels::ChannelLibrary library(dir);
        std::vector<app::PlaylistChannel> rows;
        for (int i = 0; i < 50; ++i) {
            rows.push_back(app::PlaylistChannel{.id = "",
                                                .tvg_id = "Ch" + std::to_string(i) + ".fr",
                                                .channel = std::to_string(i),
                                                .tvg_name = "Chaîne " + std::to_string(i),
                                                .logo = "",
                                                .group = i % 2 ? "Infos \"FR\"" : "Sport",
                                                .name = "Chaîne " + std::to_string(i) + " \xff",
                                                .url = "http://example.test/" + std::to_string(i)});
        }
        library.reconcile(rows);
        // Row 3 already has a record from the reconcile above. The count of 50 further down also
        // shows that registering it did not add a second one.
        library.register_channel(rows[3], {.origin = "public_catalog",
                                           .provider = "iptv-org",
                                           .source_id = "Ch3.fr",
                                           .metadata = Json{{"languages", {"fra"}}, {"score", 0.75}}});
        // Rows 10 to 19 go, which leaves 40. Their records stay in the file as inactive, so the
        // count is still 50. The last record is expected to be one of them, although Ch49 is still
        // in rows: the file does not simply follow row order.
        rows.erase(rows.begin() + 10, rows.begin() + 20);
        library.reconcile(rows);

        const std::string on_disk = util::read_file(library.path());
        const Json stored = Json::parse(on_disk);
        ASSERT_EQ(stored["channels"].size(), 50u);
        EXPECT_EQ(stored["channels"][49]["active"], false);
        // Parsing drops spacing and the choice of escapes, so writing the parsed value again and
        // comparing with the raw file shows any difference in form, not just in content.
        EXPECT_EQ(on_disk, util::to_stored_json_text(stored));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvorn::testing
