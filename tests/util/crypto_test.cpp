/*
 * Checks the encoding, hashing, random and comparison helpers against fixed answers and against
 * rules that any output must meet. Digests, MACs and derived keys pass through hex_lower before
 * they are compared, so a fault there shows in the hash tests as well, and the Hex test tells the
 * two apart. The tests share no state and can run in any order.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

namespace halvorn::util {
namespace {

TEST(Base64Url, KnownVectors) {
    struct Case {
        std::string bytes;
        std::string_view text;
    };
    // Lengths 0 to 6 pass through each remainder modulo 3. The bytes fb ef be split into four
    // groups of 111110, value 62, which is "-"; fb ff gives 62, 63 and 60, hence "-_8". The last
    // case needs its explicit length, since the literal would otherwise end at its first zero
    // byte.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xef\xbe", "----"},
        {"\xff\xff\xff", "____"},
        {"\xfb\xff", "-_8"},
        {std::string("\0\0", 2), "AAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        // Starts with other text so that a decoder that appends, or that returns early on empty
        // input without clearing, fails the comparison.
        std::string decoded = "stale";
        ASSERT_TRUE(base64url_decode(c.text, decoded)) << c.text;
        EXPECT_EQ(decoded, c.bytes) << c.text;
    }
}

TEST(Base64Url, RoundTripsEveryByteAndLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t length = 0; length <= all.size(); ++length) {
        // Takes the last bytes of the range: length 1 is ff alone, length 3 is fd fe ff, and
        // length 256 starts at 00.
        const std::string bytes = all.substr(all.size() - length);
        const std::string text = base64url_encode(bytes);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        std::string decoded;
        ASSERT_TRUE(base64url_decode(text, decoded));
        EXPECT_EQ(decoded, bytes);
    }
}

TEST(Base64Url, AcceptsPaddingAndRefusesMalformedText) {
    std::string decoded;
    ASSERT_TRUE(base64url_decode("Zg==", decoded));
    EXPECT_EQ(decoded, "f");
    ASSERT_TRUE(base64url_decode("Zm8=", decoded));
    EXPECT_EQ(decoded, "fo");

    // In "Zh" the second character has the value 33, or 100001; a tail of one byte uses its top
    // two bits, and the low 0001 is not zero. "Zm9" fails alike: "9" is 61, or 111101, and a tail
    // of two bytes leaves the low 01 unused.
    const char* const rejected[] = {
        "Z",       // one character cannot hold a byte
        "Zm9vY",   // nor can a 4n+1 tail
        "Zg=",     // padding that does not fill the block
        "Zg===",   //
        "Z===",    //
        "=Zg=",    //
        "Zm9v+w",  // standard alphabet
        "Zm/v",    //
        " Zg",     // white space
        "Zg\n",    //
        "Zh",      // unused bits set: not the canonical form of "f"
        "Zm9",     //
        "Zm9v\xc3\xa9",
    };
    // Only the refusal is checked; what a failed decode leaves in the output is not pinned down.
    for (const char* text : rejected) EXPECT_FALSE(base64url_decode(text, decoded)) << text;
}

TEST(Hex, EncodesAndDecodesEitherCase) {
    // The length is explicit because the first byte is zero and would end the literal.
    const std::string bytes("\x00\x01\xab\xcd\xef\xff", 6);
    EXPECT_EQ(hex_lower(bytes), "0001abcdefff");
    EXPECT_EQ(hex_upper(bytes), "0001ABCDEFFF");
    std::string decoded;
    ASSERT_TRUE(hex_decode("0001abCDefFF", decoded));
    EXPECT_EQ(decoded, bytes);
    ASSERT_TRUE(hex_decode("", decoded));
    EXPECT_EQ(decoded, "");
    // Odd lengths, a non-digit in either half of a pair, a 0x prefix, white space and a sign are
    // refused, so the input has to be bare digit pairs.
    for (const char* text : {"0", "abc", "0g", "g0", "0x00", " 00", "00 ", "-1"}) {
        EXPECT_FALSE(hex_decode(text, decoded)) << text;
    }
}

TEST(RandomBytes, GivesTheCountAndDiffers) {
    EXPECT_EQ(random_bytes(0), "");
    const std::string first = random_bytes(32);
    EXPECT_EQ(first.size(), 32u);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so a match means the generator
    // repeats itself.
    EXPECT_NE(first, random_bytes(32));
}

TEST(Uuid4, CanonicalVersionFourForm) {
    // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, whose
    // top two bits are the fixed 10 of the variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
        // Index 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
        // before it.
        variants.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The variant's free bits stay random.
    EXPECT_GT(variants.size(), 1u);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes span many 64-byte hash blocks, which the two short inputs never do.
    EXPECT_EQ(hex_lower(sha256(std::string(1'000'000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key;
        std::string message;
        std::string_view mac_hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the hash block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.message)), c.mac_hex) << c.message;
    // An empty key and message (some providers refuse an empty key; the MAC is defined for it).
    EXPECT_EQ(hex_lower(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Pbkdf2HmacSha256, KnownVectors) {
    struct Case {
        std::string_view password;
        std::string_view salt;
        std::uint32_t iterations;
        std::size_t length;
        std::string_view key_hex;
    };
    // The 40-byte case needs more than one 32-byte HMAC output, so it covers joining a second
    // block and cutting it to 8 bytes. The last two rows cover an empty password and an empty
    // salt.
    const Case cases[] = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"", "salt", 2, 32, "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b"},
        {"password", "", 2, 32, "8bc72a5b12d0a72bc773dcaea3534fe4f8caa69a165b94d0cd65bdc932dbbbdd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_lower(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)), c.key_hex)
            << c.password << " " << c.iterations;
    }
    // The iteration count is refused before anything else, an empty key asked for is empty.
    EXPECT_THROW(pbkdf2_hmac_sha256("password", "salt", 0, 32), std::invalid_argument);
    // A zero count is refused even when no bytes are asked for, so a shortcut for length 0 has to
    // come after the count check.
    EXPECT_THROW(pbkdf2_hmac_sha256("password", "salt", 0, 0), std::invalid_argument);
    // This is 2^31, one more than a signed 32-bit integer can hold.
    EXPECT_THROW(pbkdf2_hmac_sha256("password", "salt", 0x80000000U, 32), std::invalid_argument);
    EXPECT_EQ(pbkdf2_hmac_sha256("password", "salt", 1, 0), "");
}

TEST(ConstantTimeEquals, ComparesWholeContents) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"token-123", "token-123", true},
        {"token-123", "token-124", false},
        {"Token-123", "token-123", false},
        {"token-123", "token-12", false},
        {"token-12", "token-123", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The views carry their length, so the zero byte is content. A comparison that stopped at it
    // would see "a" twice and call them equal.
    EXPECT_FALSE(constant_time_equals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace halvorn::util
