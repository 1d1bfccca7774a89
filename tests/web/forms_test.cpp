/*
 * Checks how form bodies, URL-encoded and multipart, and query strings become ordered name and
 * value pairs plus uploaded files. Parameterized tables feed one literal body per case to a
 * parser, and small helpers build multipart bodies so that a case shows just what differs. Three
 * outcomes are kept apart: malformed multipart yields an empty optional, a form over a limit
 * throws, and the entry point that picks a parser by content type turns the first into an empty
 * form but lets the second through. The last tests cover who owns the text and the file bytes
 * after parsing.
 */
#include "web/forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvorn::web {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the fields into owned strings in form order, so one comparison checks names, values,
// order and duplicates, and the result outlives the form.
Pairs pairs(const FormData& form) {
    Pairs copied;
    for (const auto& [name, value] : form.fields()) copied.emplace_back(name, value);
    return copied;
}

// The name becomes the test's suffix through the lambda at the end of the suite, so it has to be
// unique there and hold only letters, digits and underscores. The same goes for the other case
// types below.
struct UrlencodedCase {
    const char* name;
    std::string body;
    Pairs fields;
};

class Urlencoded : public ::testing::TestWithParam<UrlencodedCase> {};

TEST_P(Urlencoded, DecodesPairsInOrder) {
    const FormData form = parse_urlencoded(GetParam().body);
    EXPECT_EQ(pairs(form), GetParam().fields);
    EXPECT_TRUE(form.files().empty());
}

// Splitting comes before decoding: x%3Dy=1%262%2B3 is cut at the bare = and gives x=y with 1&2+3,
// because escaped separators are decoded too late to split anything. A + becomes a space, but %2B
// stays a plus. The s suffix in the %00 case keeps the zero byte, where a plain literal would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Urlencoded,
    ::testing::Values(
        UrlencodedCase{"Empty", "", {}}, UrlencodedCase{"PlusIsSpace", "q=news+24+hd", {{"q", "news 24 hd"}}},
        UrlencodedCase{
            "PercentEscapesOfEitherCase", "name=Caf%C3%a9&p=%2f%2F", {{"name", "Caf\xc3\xa9"}, {"p", "//"}}},
        UrlencodedCase{"EscapedSeparatorsStayData", "x%3Dy=1%262%2B3", {{"x=y", "1&2+3"}}},
        UrlencodedCase{"EscapeAtTheVeryEnd", "a=%41", {{"a", "A"}}},
        UrlencodedCase{
            "InvalidEscapesKeptAsWritten", "a=%zz%4&b=%&c=%4g", {{"a", "%zz%4"}, {"b", "%"}, {"c", "%4g"}}},
        UrlencodedCase{"EscapedNulAndRepairedHighByte", "a=%00%ff", {{"a", "\0\xef\xbf\xbd"s}}},
        UrlencodedCase{"RepeatedNamesKeepEveryValue", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        UrlencodedCase{"EmptyPiecesAreSkipped", "&&a=1&&", {{"a", "1"}}},
        UrlencodedCase{"PieceWithoutEqualsHasEmptyValue", "flag&b=", {{"flag", ""}, {"b", ""}}},
        UrlencodedCase{"EmptyNameIsKept", "=v&=", {{"", "v"}, {"", ""}}},
        UrlencodedCase{"OnlyFirstEqualsSplits", "a=b=c", {{"a", "b=c"}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FormData, LooksUpFirstValueAllValuesAndFallbacks) {
    const FormData form = parse_urlencoded("a=1&b=&a=2");
    EXPECT_EQ(form.get("a"), "1");
    EXPECT_EQ(form.get_all("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(form.get("b"), "");  // present but empty is not missing
    EXPECT_TRUE(form.contains("b"));
    EXPECT_FALSE(form.get("c").has_value());
    EXPECT_EQ(form.value("c", "fallback"), "fallback");
    EXPECT_EQ(form.value("b", "fallback"), "");
    EXPECT_TRUE(form.get_all("c").empty());
}

TEST(FormDecode, QueryPairsUseTheSameRules) {
    EXPECT_EQ(parse_query_pairs("next=%2Fchannels%3Fa%3D1&x"), (Pairs{{"next", "/channels?a=1"}, {"x", ""}}));
    // "%+s" is no valid escape, so its % stays as written, and the + after it is still read on its
    // own and becomes a space.
    EXPECT_EQ(form_decode("100%+sure%"), "100% sure%");
}

struct BoundaryCase {
    const char* name;
    std::string content_type;
    std::optional<std::string> boundary;
};

class MultipartBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(MultipartBoundary, ReadsTheBoundaryParameter) {
    EXPECT_EQ(multipart_boundary(GetParam().content_type), GetParam().boundary);
}

// Inside quotes a semicolon belongs to the boundary. Outside them it ends the value, and the space
// before it is dropped, so "BOUNDARY=xyz ; x=1" gives xyz.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBoundary,
    ::testing::Values(BoundaryCase{"Plain", "multipart/form-data; boundary=----WebKitFormBoundary7MA4",
                                   "----WebKitFormBoundary7MA4"},
                      BoundaryCase{"Quoted", "multipart/form-data; boundary=\"a b;c=d\"", "a b;c=d"},
                      BoundaryCase{"AnyCaseAndOtherParameters",
                                   "Multipart/Form-Data; Charset=utf-8; BOUNDARY=xyz ; x=1", "xyz"},
                      BoundaryCase{"MissingBoundary", "multipart/form-data; charset=utf-8", std::nullopt},
                      BoundaryCase{"EmptyBoundary", "multipart/form-data; boundary=", std::nullopt},
                      BoundaryCase{"NoParameters", "multipart/form-data", std::nullopt},
                      BoundaryCase{"OtherMediaType", "multipart/mixed; boundary=xyz", std::nullopt},
                      BoundaryCase{"TooLong", "multipart/form-data; boundary=" + std::string(201, 'b'),
                                   std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One part of a multipart body as a browser writes it.
std::string part(std::string_view headers, std::string_view content, std::string_view boundary = "XyZ") {
    // The final CRLF belongs to the delimiter that follows and not to the content, so "1" is read
    // back as one byte. To make a complete body, the last part has to be followed by closing().
    return "--" + std::string(boundary) + "\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) +
           "\r\n";
}

std::string closing(std::string_view boundary = "XyZ") { return "--" + std::string(boundary) + "--\r\n"; }

TEST(Multipart, ReadsFieldsAndFilesWithTheirBytesIntact) {
    // Holds two near misses: --Xy is too short, and --XyZ-not-a-delimiter goes on after the
    // boundary, so neither may end the part. The s suffix keeps the two zero bytes in the middle.
    const std::string binary = "\x89PNG\r\n\x1a\n\0\0\r\n\r\n--Xy\r\n--XyZ-not-a-delimiter\r\n"s;
    // The notes value begins with the boundary right after the blank line and ends with a closing
    // marker in mid-line. Both count as text, the first because more than padding follows it, the
    // second because no line break comes before it.
    const std::string body =
        part("Content-Disposition: form-data; name=\"title\"", "Morning news") +
        part(
            "content-disposition: form-data; name=\"logo\"; filename=\"logo one.png\"\r\n"
            "Content-Type: image/png",
            binary) +
        part("Content-Disposition: form-data; name=\"notes\"", "--XyZ at the start\r\nx--XyZ--") +
        part("Content-Disposition: form-data; name=\"empty\"; filename=\"\"", "") + closing();

    const auto form = parse_multipart(body, "XyZ");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(pairs(*form), (Pairs{{"title", "Morning news"}, {"notes", "--XyZ at the start\r\nx--XyZ--"}}));
    // The filename parameter, even an empty one, is what makes a part a file, so logo and empty
    // are absent from the pairs above.
    ASSERT_EQ(form->files().size(), 2u);
    const UploadedFile* logo = form->file("logo");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->filename, "logo one.png");
    EXPECT_EQ(logo->content_type, "image/png");
    EXPECT_EQ(logo->bytes, binary);
    // A file input left empty still arrives as a file, with no name and no bytes.
    const UploadedFile* empty = form->file("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->filename, "");
    EXPECT_EQ(empty->bytes, "");
    EXPECT_EQ(form->file("title"), nullptr);
}

TEST(Multipart, PreambleEpilogueAndTransportPaddingAreIgnored) {
    // --XyZzy merely starts with the boundary and stays preamble, while the spaces and tab after
    // --XyZ are padding that a delimiter line may carry. Text after the closing delimiter is not
    // searched for more parts.
    const std::string body =
        "This is a preamble.\r\n--XyZzy is another boundary\r\n--XyZ  \t\r\n"
        "Content-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--\r\nepilogue --XyZ\r\n";
    const auto form = parse_multipart(body, "XyZ");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(pairs(*form), (Pairs{{"a", "1"}}));
}

TEST(Multipart, QuotedParametersUnescapeAndKeepSemicolons) {
    const std::string body =
        part(R"(Content-Disposition: form-data; name="a;b"; filename="say \"hi\".txt")", "x") + closing();
    const auto form = parse_multipart(body, "XyZ");
    ASSERT_TRUE(form.has_value());
    ASSERT_EQ(form->files().size(), 1u);
    EXPECT_EQ(form->files()[0].field_name, "a;b");
    EXPECT_EQ(form->files()[0].filename, "say \"hi\".txt");
}

struct MalformedCase {
    const char* name;
    std::string body;
};

class MalformedMultipart : public ::testing::TestWithParam<MalformedCase> {};

// A body with one sound part and a bad ending is refused as well: returning the fields read so far
// would let a cut-off upload pass for a complete one.
TEST_P(MalformedMultipart, IsRefusedWhole) {
    EXPECT_FALSE(parse_multipart(GetParam().body, "XyZ").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMultipart,
    ::testing::Values(
        MalformedCase{"Empty", ""}, MalformedCase{"NoDelimiterAtAll", "name=value"},
        MalformedCase{"MissingClosingDelimiter", part("Content-Disposition: form-data; name=a", "1")},
        MalformedCase{"BodyCutInsideAPart", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nhalf"},
        MalformedCase{"ClosingDelimiterOnlyAsContent",
                      part("Content-Disposition: form-data; name=a", "x--XyZ--")},
        MalformedCase{"OtherBoundary",
                      part("Content-Disposition: form-data; name=a", "1", "Other") + closing("Other")},
        MalformedCase{"PartWithoutDisposition", part("Content-Type: text/plain", "1") + closing()},
        MalformedCase{"DispositionNotFormData",
                      part("Content-Disposition: attachment; name=a", "1") + closing()},
        MalformedCase{"HeaderLineWithoutColon",
                      part("Content-Disposition: form-data; name=a\r\nbroken", "1") + closing()},
        MalformedCase{"LastDelimiterWithoutDashes",
                      part("Content-Disposition: form-data; name=a", "1") + "--XyZ"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FormBody, DispatchesOnTheContentType) {
    const std::string multipart =
        part("Content-Disposition: form-data; name=a", "from multipart") + closing();
    EXPECT_EQ(pairs(parse_form_body("application/x-www-form-urlencoded; charset=UTF-8", "a=from+form")),
              (Pairs{{"a", "from form"}}));
    EXPECT_EQ(pairs(parse_form_body("Application/X-WWW-Form-Urlencoded", "a=1")), (Pairs{{"a", "1"}}));
    EXPECT_EQ(pairs(parse_form_body("multipart/form-data; boundary=\"XyZ\"", multipart)),
              (Pairs{{"a", "from multipart"}}));

    // Anything else, a multipart body without its boundary, or a broken one reads as an empty form.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"application/json", "{\"a\":1}"},
             {"text/plain", "a=1"},
             {"", "a=1"},
             {"multipart/form-data", multipart},
             {"multipart/form-data; boundary=Other", multipart},
             {"multipart/form-data; boundary=XyZ", multipart.substr(0, multipart.size() - 8)}}) {
        // The last body loses 8 of the 9 bytes of its closing line, --XyZ-- and CRLF, so a lone
        // dash is left and the form counts as unfinished.
        const FormData form = parse_form_body(type, body);
        EXPECT_TRUE(form.fields().empty() && form.files().empty()) << type;
    }
}

// ---- text that is not UTF-8 ----------------------------------------------------------------------

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

TEST(FormText, InvalidUtf8IsRepairedInNamesAndValuesAndNothingElseChanges) {
    const std::string r = kReplacement;
    // A lone C3 could still have begun a character and gives one mark. C0 can never start one, and
    // A0 cannot follow ED, so those sequences are replaced byte by byte, with two and three marks.
    // In SplitOverTwoFields, C3 and A9 would make an é if the repair ran over joined text.
    const struct {
        const char* name;
        std::string body;
        Pairs fields;
    } cases[] = {
        {"RawByte", "name=caf\xe9", {{"name", "caf" + r}}},
        {"EscapedByte", "name=%FF", {{"name", r}}},
        {"InTheName", "%FFx=1", {{r + "x", "1"}}},
        {"TruncatedSequence", "a=%C3", {{"a", r}}},
        {"OverlongSlash", "a=%C0%AF", {{"a", r + r}}},
        {"Surrogate", "a=%ED%A0%80", {{"a", r + r + r}}},
        // A sequence is never joined across fields.
        {"SplitOverTwoFields", "a=%C3&b=%A9", {{"a", r}, {"b", r}}},
        {"ValidTextStays", "a=%C3%A9&b=%E2%98%83&c=%F0%9F%98%80", {{"a", "é"}, {"b", "☃"}, {"c", "😀"}}},
        {"NeighboursStayIntact",
         "a=first&b=%FF%FE&c=third&d=",
         {{"a", "first"}, {"b", r + r}, {"c", "third"}, {"d", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs(parse_urlencoded(c.body)), c.fields);
        EXPECT_EQ(parse_query_pairs(c.body), c.fields);  // query parameters follow the same rule
    }
}

TEST(FormText, MultipartRepairsTextButKeepsFileBytes) {
    // Contains bytes that are not UTF-8 and a trailing zero, which the s suffix keeps. If the text
    // repair reached file contents, they would come back changed.
    const std::string bytes = "\x89PNG\xff\xfe\x00"s;
    const std::string body =
        part("Content-Disposition: form-data; name=\"na\xffme\"", "caf\xe9") +
        part("Content-Disposition: form-data; name=\"logo\"; filename=\"l\xe9.png\"", bytes) + closing();
    const auto form = parse_multipart(body, "XyZ");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(pairs(*form), (Pairs{{"na" + kReplacement + "me", "caf" + kReplacement}}));
    ASSERT_EQ(form->files().size(), 1u);
    EXPECT_EQ(form->files()[0].filename, "l" + kReplacement + ".png");
    EXPECT_EQ(form->files()[0].bytes, bytes);
}

// ---- limits -------------------------------------------------------------------------------------

TEST(FormLimits, TooManyFieldsAreRefusedWhole) {
    std::string body;
    body.reserve(2 * kMaxFormFields + 2);
    // Each "a&" is one field, and the empty piece after the last & is skipped, so the body holds
    // exactly the permitted number. Adding "b" fills that piece and goes one over.
    for (std::size_t i = 0; i < kMaxFormFields; ++i) body += "a&";
    EXPECT_EQ(parse_urlencoded(body).fields().size(), kMaxFormFields);
    body += "b";
    EXPECT_THROW(parse_urlencoded(body), FormTooLarge);
    // Unlike a malformed body, an oversized one is not read as an empty form here: the exception
    // passes through the dispatcher.
    EXPECT_THROW(parse_form_body("application/x-www-form-urlencoded", body), FormTooLarge);
}

TEST(FormLimits, MultipartTextBeyondTheBoundIsRefusedButFilesAreNotCounted) {
    // Two halves of an even bound fill it exactly, so the extra "!" below is the byte that goes
    // over. With an odd bound the halves would fall one short and that byte would still fit.
    const std::string half(kMaxMultipartTextBytes / 2, 't');
    // As large as the whole bound, so counting file bytes would push the first body over it.
    const std::string file(kMaxMultipartTextBytes, 'f');
    const std::string fits = part("Content-Disposition: form-data; name=a", half) +
                             part("Content-Disposition: form-data; name=b", half) +
                             part("Content-Disposition: form-data; name=f; filename=\"x\"", file) + closing();
    const auto form = parse_multipart(fits, "XyZ");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->fields().size(), 2u);
    EXPECT_EQ(form->files()[0].bytes.size(), file.size());

    const std::string over = part("Content-Disposition: form-data; name=a", half) +
                             part("Content-Disposition: form-data; name=b", half + "!") + closing();
    EXPECT_THROW(parse_multipart(over, "XyZ"), FormTooLarge);
}

// ---- storage ------------------------------------------------------------------------------------

TEST(FormStorage, CopiesAndMovesKeepTheirOwnText) {
    // The long text needs a heap buffer, while a=1 can fit inside the string object itself, where
    // a move changes the address of the characters. Views that were not rebuilt after a move could
    // go wrong in the second case while still passing in the first.
    for (const std::string& body : {"a=1&name=a+value+long+enough+to+live+on+the+heap&x=%FF"s, "a=1"s}) {
        SCOPED_TRACE(body);
        auto original = std::make_unique<FormData>(parse_urlencoded(body));
        original->add_field("added", "later");
        const Pairs before = pairs(*original);
        FormData copy(*original);
        // Default-constructed first, so that the next line runs the assignment operator and not
        // the copy constructor.
        FormData assigned;
        assigned = *original;
        FormData moved(std::move(*original));
        original.reset();
        // Fresh allocations would take the freed text's place if a view still pointed there.
        std::vector<std::string> filler(64, std::string(64, '#'));
        EXPECT_EQ(pairs(copy), before);
        EXPECT_EQ(pairs(assigned), before);
        EXPECT_EQ(pairs(moved), before);
        EXPECT_EQ(copy.value("added"), "later");
    }
}

TEST(FormStorage, FilesOfAKeptBodyAreViewsIntoIt) {
    const std::string bytes(100'000, 'z');
    // The body is shared so that it can be handed over as an owner as well as a view: with an
    // owner to keep the text alive, the file bytes can point into the body instead of being
    // copied.
    auto body = std::make_shared<const std::string>(
        part("Content-Disposition: form-data; name=a", "1") +
        part("Content-Disposition: form-data; name=f; filename=\"z\"", bytes) + closing());
    const std::string_view view(*body);
    const FormData form = parse_form_body("multipart/form-data; boundary=XyZ", view, body);
    const UploadedFile* file = form.file("f");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->bytes.spooled());
    // Both ends of the file's bytes have to lie within the body, which tells a view from a copy of
    // equal content.
    EXPECT_GE(file->bytes.data(), view.data());
    EXPECT_LE(file->bytes.data() + file->bytes.size(), view.data() + view.size());
    EXPECT_EQ(file->bytes, bytes);
    EXPECT_EQ(form.value("a"), "1");  // fields are copies

    // Without an owner the bytes are the file's own.
    const FormData copied = parse_form_body("multipart/form-data; boundary=XyZ", view);
    EXPECT_FALSE(copied.file("f")->bytes.spooled());
    EXPECT_EQ(copied.file("f")->bytes, bytes);
}

}  // namespace
}  // namespace halvorn::web
