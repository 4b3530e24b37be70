/*
 * Checks owned and wiped buffers, random bytes, two hash functions and the hex and base58 codecs.
 * The hash and base58 vector tests read reference pairs from one JSON file, where raw bytes are
 * stored as hex text and pass through from_hex before the call under test. The remaining tests
 * carry their cases inline. Failure cases compare the exact message text, so rewording an error
 * breaks them. No test leaves state for another, so their order is free.
 */
#include "fennimar_utils/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "key_vectors_test.hpp"

namespace fennimar_utils::crypto {
namespace {

using testing::from_hex;

TEST(SecureBufferTest, CopiesAndMovesOwnTheirBytes) {
    const Bytes bytes = {1, 2, 3};
    SecureBuffer a(bytes);
    SecureBuffer copy = a;
    // Shows that the copy has its own storage: with a shared buffer, a[0] would read 9 as well.
    copy[0] = 9;
    EXPECT_EQ(a[0], 1);

    SecureBuffer moved = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(Bytes(moved.begin(), moved.end()), bytes);

    // Assigns over a buffer that still holds 1, 2, 3, so the old contents must give way to 9, 2,
    // 3.
    moved = copy;
    EXPECT_EQ(moved[0], 9);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(SecureBuffer(4).view().size(), 4u);
}

TEST(SecureWipeTest, ClearsTheWholeCapacityOfAString) {
    std::string secret(100, 'x');
    // Shrinking keeps the allocation, so indexes 4 to 99 still hold 'x'; a wipe bounded by size()
    // would leave them for the loop below to find.
    secret.resize(3);
    const char* data = secret.data();
    secure_wipe(secret);
    EXPECT_TRUE(secret.empty());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(data[i], '\0') << i;
}

TEST(RandomBytesTest, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Both arrays start zeroed, so a generator that reports success without writing fails here
    // too. A chance match of 256 random bits is negligible.
    EXPECT_NE(a, b);
}

TEST(HashTest, MatchesReferenceVectors) {
    const auto v = testing::load_vectors("codec_vectors.json");
    ASSERT_FALSE(v.is_discarded());
    // An empty or shortened list would otherwise let the loop pass with little or nothing
    // compared.
    ASSERT_GE(v["keccak256"].size(), 8u);
    for (const auto& c : v["keccak256"]) {
        const Bytes input = from_hex(c["input"]);
        EXPECT_EQ(hex::encode(keccak256(input)), c["digest"]) << "input of " << input.size() << " bytes";
    }
    for (const auto& c : v["sha256"]) EXPECT_EQ(hex::encode(sha256(from_hex(c["input"]))), c["digest"]);
    // The text overload hashes the same bytes.
    EXPECT_EQ(hex::encode(keccak256(std::string_view("abc"))),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(HexTest, EncodesLowerCase) {
    EXPECT_EQ(hex::encode(Bytes{}), "");
    EXPECT_EQ(hex::encode(Bytes{0x00, 0x0a, 0xab, 0xff}), "000aabff");
}

TEST(HexTest, DecodeCases) {
    struct Case {
        std::string text;
        Bytes bytes;
        std::string error;  // empty: success
        // Whether the error must carry a line value; only the odd-length case below sets it.
        bool located = false;
    };
    const std::string bad_digit = "invalid hex character: invalid digit found in string";
    const Case cases[] = {
        {"", {}, ""},
        {"0a", {10}, ""},
        {"0A", {10}, ""},
        {"DeadBEEF", {0xde, 0xad, 0xbe, 0xef}, ""},
        {"abc", {}, "hex string has odd length", true},
        {"zz", {}, bad_digit},
        {"0x12", {}, bad_digit},  // no prefix here: callers strip it
        {"1g", {}, bad_digit},
        {"\xc3\xa9", {}, bad_digit},      // "é": two bytes, neither a digit
        {"a\xc3\xa9" "b", {}, bad_digit},  // the pairs split the character
        {" 1", {}, bad_digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = hex::decode(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().line.has_value(), c.located);
        }
    }
}

TEST(Base58Test, MatchesReferenceVectorsBothWays) {
    const auto v = testing::load_vectors("codec_vectors.json");
    ASSERT_FALSE(v.is_discarded());
    for (const auto& c : v["base58"]) {
        const Bytes bytes = from_hex(c["bytes"]);
        const std::string text = c["text"];
        EXPECT_EQ(bs58::encode(bytes).into_string(), text);
        EXPECT_EQ(base58_encode(bytes), text);
        const auto back = bs58::decode(text).into_vec();
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes) << text;
    }
}

TEST(Base58Test, LeadingZerosAndOnes) {
    EXPECT_EQ(base58_encode(Bytes{0}), "1");
    EXPECT_EQ(base58_encode(Bytes{0, 0}), "11");
    EXPECT_EQ(base58_encode(Bytes{}), "");
    EXPECT_EQ(bs58::decode("1").into_vec().value(), Bytes{0});
    EXPECT_EQ(bs58::decode("").into_vec().value(), Bytes{});
    // Each leading '1' stands for one zero byte and '2' is the digit of value 1, so "11112" gives
    // four zeros, then 1.
    EXPECT_EQ(bs58::decode("11112").into_vec().value(), (Bytes{0, 0, 0, 0, 1}));
}

TEST(Base58Test, RejectsCharactersOutsideTheAlphabet) {
    // Each pair is the input and the character its error must name, which is the first bad one:
    // "abc l" reports the space, not the later 'l'.
    const std::pair<std::string, std::string> cases[] = {
        {"0", "0"},   {"O", "O"},       {"I", "I"},       {"l", "l"},   {"abc l", " "},
        {"2l", "l"},  {"1\xc3\xa9", "\xc3\xa9"},  // named as a character, not a byte
        {"\xff", "\xff"},
    };
    for (const auto& [text, bad] : cases) {
        const auto r = bs58::decode(text).into_vec();
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "invalid base58 character: " + bad);
        EXPECT_FALSE(r.error().line.has_value());
    }
}

}  // namespace
}  // namespace fennimar_utils::crypto
