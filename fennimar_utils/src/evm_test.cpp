/*
 * Checks transaction signing, RLP, hex, address, amount and ABI encoding, partly against reference
 * data from chain_vectors() and partly against tables written here. Helpers turn hex text from the
 * vectors into byte containers and throw on malformed data, so a broken vector fails its test
 * instead of leading to a misleading comparison. The transaction test sends one input through the
 * unsigned encoding, the signing call and the assembly from a known signature, which shows the
 * stage where a mismatch begins. Error cases compare message texts, so rewording a message breaks
 * tests here.
 */
#include "fennimar_utils/evm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../testdata/chains/vectors.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm_abi.hpp"

namespace {

using namespace fennimar_utils::evm;
namespace crypto = fennimar_utils::crypto;
using ::testing::HasSubstr;
using vtn::testing::chain_vectors;

// Throws instead of returning an error because a vector that does not decode is a fault of the
// test data; GoogleTest reports the exception as a failure of the running test.
Bytes unhex(const std::string& text) {
    auto b = crypto::hex::decode(text);
    if (!b) throw std::runtime_error("bad hex in test vector");
    return *b;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(const std::string& text) {
    Bytes b = unhex(text);
    // The length must be checked before the copy below: a longer input would write past the end of
    // the array, and a shorter one would leave trailing zeros that look like real data.
    if (b.size() != N) throw std::runtime_error("bad length in test vector");
    std::array<std::uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Builds the 32-byte big-endian form by writing the lowest byte at index 31 and shifting right;
// indices 0 to 15 stay zero. For 150 only out[31] is set, to 0x96.
U256 u256_of(unsigned __int128 v) {
    U256 out{};
    for (int i = 31; i >= 16; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return out;
}

TEST(Eip1559, SignsLikeTheReferenceImplementation) {
    const auto& evm = chain_vectors()["evm"];
    const Bytes key = unhex(evm["private_key"]);
    // Records which y parities the vectors exercised, so that the check after the loop fails if
    // the data covers just one of them.
    bool saw_parity[2] = {false, false};
    for (const auto& v : evm["transactions"]) {
        SCOPED_TRACE("nonce " + std::to_string(v["nonce"].get<std::uint64_t>()));
        // Designated initialisers have to follow the order in which the struct declares its
        // fields, so reordering the struct breaks this block at compile time.
        Eip1559Transaction tx{
            .chain_id = v["chain_id"],
            .nonce = v["nonce"],
            .max_priority_fee_per_gas = v["max_priority_fee_per_gas"],
            .max_fee_per_gas = v["max_fee_per_gas"],
            .gas_limit = v["gas_limit"],
            .to = unhex_array<20>(v["to"]),
            .value = unhex_array<32>(v["value"]),
            .data = unhex(v["data"]),
        };
        EXPECT_EQ(crypto::hex::encode(tx.encode_for_signing()), v["unsigned"].get<std::string>());
        // 0xc0 is the RLP encoding of a list with no items, and it must be the last byte because
        // the access list is the last field of the unsigned form.
        EXPECT_EQ(tx.encode_for_signing().back(), 0xc0);  // empty access list

        // Comparing with a fixed raw string works because the same key and transaction must give
        // the same signature; a signer that used a random nonce would fail here.
        auto raw = tx.sign_hex(key);
        ASSERT_TRUE(raw) << raw.error().to_string();
        EXPECT_EQ(*raw, v["raw"].get<std::string>());

        // Used as an index into saw_parity, so the vectors must hold 0 or 1 here.
        const std::uint64_t parity = v["y_parity"];
        saw_parity[parity] = true;
        // Assembles the signed form from the vector's own r and s, without the key. If this passes
        // while the check on sign_hex fails, the difference lies in the signature and not in the
        // encoding.
        EXPECT_EQ(bytes_to_hexadecimal(tx.encode_signed(parity, unhex_array<32>(v["r"]), unhex_array<32>(v["s"]))),
                  v["raw"].get<std::string>());
    }
    EXPECT_TRUE(saw_parity[0] && saw_parity[1]);
}

TEST(Eip1559, RefusesKeysThatAreNoSecret) {
    const Eip1559Transaction tx{.chain_id = 1, .gas_limit = 21000};
    const Bytes zero(32, 0);
    const Bytes order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    const Bytes short_key(31, 1);
    // Three ways for a key to be out of range: zero, a value equal to the order, and 31 bytes
    // instead of 32. Just the start of the message is fixed; what follows the colon may differ.
    for (const Bytes& key : {zero, order, short_key}) {
        auto raw = tx.sign(key);
        ASSERT_FALSE(raw);
        EXPECT_THAT(*raw.error().message, ::testing::StartsWith("invalid private key: "));
    }
    // One less than `order` (the last byte is 40 instead of 41), so it is the largest accepted key
    // and proves that the upper bound is exclusive and not lower than it should be.
    const Bytes below_order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
    EXPECT_TRUE(tx.sign(below_order));
}

TEST(Rlp, MatchesReferenceEncoder) {
    for (const auto& c : chain_vectors()["evm"]["rlp"]) {
        const std::string kind = c["kind"];
        SCOPED_TRACE(kind + " " + c["input"].dump().substr(0, 40));
        Bytes encoded;
        if (kind == "bytes") {
            encoded = rlp_encode_bytes(unhex(c["input"]));
        } else if (kind == "u64") {
            // The vector stores the number as a decimal string, which keeps all 64 bits whatever
            // number type the JSON reader would pick.
            encoded = rlp_encode_u64(std::stoull(c["input"].get<std::string>()));
        } else if (kind == "u256") {
            encoded = rlp_encode_u256(unhex_array<32>(c["input"]));
        } else {
            // Any other kind is taken as a list. rlp_encode_list expects items that are encoded
            // already, so the byte strings are encoded one by one before the list is wrapped
            // around them.
            std::vector<Bytes> items;
            for (const auto& item : c["input"]) items.push_back(rlp_encode_bytes(unhex(item)));
            encoded = rlp_encode_list(items);
        }
        EXPECT_EQ(crypto::hex::encode(encoded), c["encoded"].get<std::string>());
    }
}

TEST(Hex, DecodesWithOptionalLowerCasePrefix) {
    struct Case {
        std::string text;
        std::string bytes;  // hex of the result, or the error text
        bool ok;
    };
    // Positions count from after the prefix and name the start of the two-digit pair: "0x00zz"
    // reports 2, not 4, and "0X12" reports 0 although the X is at index 1. The prefix is matched
    // in lower case, so "0X" is read as digits.
    const std::vector<Case> cases = {
        {"", "", true},
        {"0x", "", true},
        {"0x0a0B", "0a0b", true},
        {"FF00", "ff00", true},
        {"0", "hex string has odd length", false},
        {"0x123", "hex string has odd length", false},
        {"0X12", "invalid hex char at position 0", false},
        {"0x00zz", "invalid hex char at position 2", false},
        {"00g0", "invalid hex char at position 2", false},
        {"\xc3\xa9", "invalid hex char at position 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = hexadecimal_to_bytes(c.text);
        // ASSERT stops the test on a mismatch, so the branches below read the value or the error
        // just when it exists.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(crypto::hex::encode(*r), c.bytes);
        else EXPECT_EQ(*r.error().message, c.bytes);
    }
    // Only the odd-length error is raised with a location.
    EXPECT_TRUE(hexadecimal_to_bytes("abc").error().file.has_value());
    EXPECT_FALSE(hexadecimal_to_bytes("zz").error().file.has_value());
}

TEST(Hex, EncodeAndDecodeAreInverse) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // The single zero byte shows that leading zeros keep both digits ("0x00"), and the empty value
    // shows that a bare "0x" survives the round trip.
    for (const Bytes& b : {Bytes{}, Bytes{0}, all}) {
        const std::string text = bytes_to_hexadecimal(b);
        EXPECT_TRUE(text.starts_with("0x"));
        EXPECT_EQ(hexadecimal_to_bytes(text).value(), b);
    }
    EXPECT_EQ(bytes_to_hexadecimal(Bytes{0xab, 0x01}), "0xab01");
}

TEST(ParseAddress, TakesTwentyBytesOfEitherCase) {
    // The same 20 bytes are written in mixed and in lower case below; both must parse to this
    // value, so the letter case is not checked as a checksum.
    const Address expected = unhex_array<20>("dac17f958d2ee523a2206206994597c13d831ec7");
    EXPECT_EQ(parse_address("0xdAC17F958D2ee523a2206206994597C13D831ec7").value(), expected);
    EXPECT_EQ(parse_address("dac17f958d2ee523a2206206994597c13d831ec7").value(), expected);

    // One extra byte, 00, at the end: the hex itself is valid, so the refusal comes from the
    // length check and reports 21.
    auto long_one = parse_address("0xdac17f958d2ee523a2206206994597c13d831ec700");
    ASSERT_FALSE(long_one);
    EXPECT_EQ(*long_one.error().message, "address must be 20 bytes, got 21");
    EXPECT_EQ(*parse_address("0xabc").error().message, "hex string has odd length");
}

TEST(Amount, ToBaseUnits) {
    struct Case {
        std::string text;
        std::uint8_t decimals;
        unsigned __int128 value;
        std::string error;  // empty: success
    };
    // All 128 bits set, which is 340282366920938463463374607431768211455, the largest amount that
    // converts. The table also tries that number plus one and expects a refusal, although a U256
    // could hold it.
    const unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
    // The result is the number times ten to the power of `decimals`, with surplus fraction digits
    // dropped: "1.5" with 2 decimals gives 150, and "1.9" with 0 gives 1. A missing part on either
    // side of the point counts as zero, so "." is 0, while a lone "+" is an error.
    const std::vector<Case> cases = {
        {"1.5", 2, 150, ""},
        {"7", 2, 700, ""},
        {"0.129", 2, 12, ""},  // cut, not rounded
        {".5", 2, 50, ""},
        {"5.", 2, 500, ""},
        {"", 2, 0, ""},
        {".", 2, 0, ""},
        {"0.00", 2, 0, ""},
        {"+5", 2, 500, ""},
        {"1.9", 0, 1, ""},
        {"1.5", 18, 1'500'000'000'000'000'000ULL, ""},
        {"340282366920938463463374607431768211455", 0, max128, ""},
        {"1.2.3", 2, 0, "invalid amount: 1.2.3"},
        {"-1", 2, 0, "invalid amount '-1': invalid digit found in string"},
        {"1e3", 2, 0, "invalid amount '1e3': invalid digit found in string"},
        {"+", 0, 0, "invalid amount '+': invalid digit found in string"},
        {"340282366920938463463374607431768211456", 0, 0,
         "invalid amount '340282366920938463463374607431768211456': number too large to fit in target type"},
        {"1.\xc3\xa9", 1, 0, "invalid amount '1.\xc3\xa9': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.decimals));
        auto r = amount_to_u256(c.text, c.decimals);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, u256_of(c.value));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(*r.error().message, c.error);
        }
    }
}

TEST(Amount, FromBaseUnits) {
    struct Case {
        unsigned __int128 value;
        std::uint8_t decimals;
        std::string text;
    };
    // At least two fraction digits are printed, and zeros beyond them are dropped: 10 with 3
    // decimals is 0.010 and prints as "0.01", while 100 is 0.100 and prints as "0.10".
    const std::vector<Case> cases = {
        {150, 2, "1.50"},   {5, 2, "0.05"},       {0, 2, "0.00"},        {0, 18, "0.00"},
        {1, 3, "0.001"},    {10, 3, "0.01"},      {100, 3, "0.10"},      {123, 3, "0.123"},
        {1, 6, "0.000001"}, {120, 6, "0.00012"},  {1'500'000, 6, "1.50"},
        {1'500'000'000'000'000'000ULL, 18, "1.50"},
        {~static_cast<unsigned __int128>(0), 18, "340282366920938463463.374607431768211455"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(u256_to_amount(u256_of(c.value), c.decimals), c.text);
    }
    // Only the low 128 bits count.
    U256 high = u256_of(150);
    // Index 0 is the most significant byte, so the number is now far beyond 128 bits and still has
    // to print like 150.
    high[0] = 0xff;
    EXPECT_EQ(u256_to_amount(high, 2), "1.50");
}

TEST(Abi, Erc20CallDataMatchesReference) {
    const auto& v = chain_vectors()["evm"]["abi"];
    EXPECT_EQ(crypto::hex::encode(fennimar_utils::evm::abi::encode_transfer(unhex_array<20>(v["transfer_to"]),
                                                       unhex_array<32>(v["transfer_amount"]))),
              v["transfer"].get<std::string>());
    EXPECT_EQ(crypto::hex::encode(fennimar_utils::evm::abi::encode_balance_of(unhex_array<20>(v["balance_of_owner"]))),
              v["balance_of"].get<std::string>());
}

}  // namespace
