/*
 * Checks key derivation, signing and the link message against known answers. The DeriveTest cases
 * share a fixture that loads a JSON vector file before each test, and they loop over one of its
 * sections, tracing the current entry. The remaining tests need no file and probe the limits:
 * scalar range, key and digest length, and Unicode lower-casing.
 */
#include "fennimar_utils/derive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fennimar_utils/bip39.hpp"
#include "key_vectors_test.hpp"

namespace fennimar_utils::crypto {
namespace {

using testing::from_hex;

// SetUp runs anew for each test. Its fatal assertion keeps the test body from running when the
// vector file does not parse, so no test indexes into a discarded value.
class DeriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        vectors_ = testing::load_vectors("derive_vectors.json");
        ASSERT_FALSE(vectors_.is_discarded());
    }
    // Calling value() on a phrase that is refused throws, which fails the test at once.
    static SecureBuffer seed_of(const std::string& phrase) { return mnemonic_to_seed(phrase).value(); }
    nlohmann::json vectors_;
};

TEST_F(DeriveTest, EvmKeysMatchBip44Vectors) {
    // A loop over an empty list would pass without testing anything, so the number of entries is
    // checked first.
    ASSERT_GE(vectors_["evm"].size(), 10u);
    for (const auto& c : vectors_["evm"]) {
        const auto index = c["index"].get<std::uint32_t>();
        // Failures inside the loop print this text, which tells which entry was at fault.
        SCOPED_TRACE(::testing::Message() << c["phrase"] << " index " << index);
        const auto key = derive_evm_key_at_index(seed_of(c["phrase"]), index);
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(hex::encode(key->private_key), c["key"]);
        EXPECT_EQ(key->address, c["address"]);
    }
}

TEST_F(DeriveTest, AbandonPhraseGivesTheWellKnownFirstAddress) {
    // The two literals join into one phrase of eleven times "abandon" and then "about". The space
    // that ends the first literal keeps the words apart.
    const auto seed = seed_of("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon about");
    // The expected address is all lower case, as evm_address_from_signing_key applies no
    // mixed-case checksum.
    EXPECT_EQ(derive_evm_key_at_index(seed, 0).value().address, "0x9858effd232b4033e47d90003d41ec34ecaeda94");
    EXPECT_EQ(derive_solana_key_at_index(seed, 0).value().address, "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk");
}

TEST_F(DeriveTest, SolanaKeysMatchSlip10Vectors) {
    for (const auto& c : vectors_["solana"]) {
        const auto index = c["index"].get<std::uint32_t>();
        SCOPED_TRACE(::testing::Message() << c["phrase"] << " index " << index);
        const SecureBuffer seed = seed_of(c["phrase"]);
        const auto key = derive_solana_key_at_index(seed, index);
        ASSERT_TRUE(key);
        EXPECT_EQ(hex::encode(key->private_key), c["key"]);
        EXPECT_EQ(key->address, c["address"]);
        // Every step is hardened, so bit 31 of the index changes nothing.
        EXPECT_EQ(derive_solana_key_at_index(seed, index | 0x80000000u).value().address, key->address);
    }
}

TEST_F(DeriveTest, RecoverableSignaturesMatchRfc6979Vectors) {
    for (const auto& c : vectors_["secp256k1_sign"]) {
        SCOPED_TRACE(c["key"].get<std::string>());
        const auto key = SigningKey::from_bytes(from_hex(c["key"]));
        ASSERT_TRUE(key);
        // The digest from the file goes in unhashed. Exact r and s can be compared because the
        // nonce is derived from key and digest, so signing is repeatable.
        const auto sig = key->sign_prehash_recoverable(from_hex(c["digest"]));
        ASSERT_TRUE(sig);
        EXPECT_EQ(hex::encode(sig->r), c["r"]);
        EXPECT_EQ(hex::encode(sig->s), c["s"]);
        EXPECT_EQ(sig->recovery_id, c["recovery_id"].get<int>());
    }
}

TEST(SigningKeyTest, AcceptsOnlyScalarsBetweenOneAndTheOrder) {
    const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string order_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    // The cases sit on both sides of each limit: 0 and 1, then n - 1 and n. The last two would be
    // in range or not by value, but fail on length alone.
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {order_minus_1, true},
        {order, false},
        {std::string(64, 'f'), false},
        {std::string(62, '0') + "01", true},
        {std::string(62, '1'), false},  // 31 bytes
        {std::string(66, '1'), false},  // 33 bytes
    };
    for (const auto& [hex_key, ok] : cases) {
        const auto key = SigningKey::from_bytes(from_hex(hex_key));
        EXPECT_EQ(key.has_value(), ok) << hex_key;
        if (!key) {
            // Wrong length and wrong value give the same text, so callers cannot tell them apart
            // by message.
            EXPECT_EQ(key.error().message, "signature error");
        }
    }
    const auto key = SigningKey::from_bytes(from_hex(std::string(63, '0') + "1")).value();
    // The generator point.
    EXPECT_EQ(hex::encode(key.public_key_compressed()),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // One byte short of a digest: the length check answers before the library is called.
    EXPECT_EQ(key.sign_prehash_recoverable(Bytes(31, 1)).error().message, "signature error");
}

TEST_F(DeriveTest, Ed25519SignaturesMatchRfc8032Vectors) {
    for (const auto& c : vectors_["ed25519_sign"]) {
        const Bytes key = from_hex(c["key"]);
        const Bytes message = from_hex(c["message"]);
        EXPECT_EQ(hex::encode(ed25519_public_key(key).value()), c["public_key"]);
        const auto sig = sign_solana(message, key);
        ASSERT_TRUE(sig);
        EXPECT_EQ(hex::encode(*sig), c["signature"]);
        // Both entry points must sign the same bytes, with no prefix added by either.
        EXPECT_EQ(sign_solana_message(message, key).value(), *sig);
        // A 64-byte key signs with its first half only.
        Bytes long_key = key;
        // The added 32 bytes are filler and not the matching public key, so an equal signature
        // proves that they are never read.
        long_key.resize(64, 0xee);
        EXPECT_EQ(sign_solana(message, long_key).value(), *sig);
    }
}

TEST(SignSolanaTest, RefusesShortKeys) {
    // Empty, and one byte below the smallest accepted size of 32.
    for (const std::size_t size : {0u, 31u}) {
        const auto sig = sign_solana(Bytes{1, 2, 3}, Bytes(size, 7));
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().message, "invalid Solana private key for signing");
        // The location is present because this error is made with err, which records where it was
        // called.
        EXPECT_TRUE(sig.error().line.has_value());
    }
}

TEST(SolanaLinkMessageTest, LowerCasesTheWholeText) {
    // The cases go beyond ASCII on purpose. A capital sigma at the end of a word becomes a
    // different letter than elsewhere, so the text must be mapped as a whole and not character by
    // character. The Kelvin sign shrinks from three bytes to one, so output length cannot be taken
    // from the input.
    const std::pair<std::string, std::string> cases[] = {
        {"0xABCdef", "velantrine-solana-link:0xabcdef"},
        {"", "velantrine-solana-link:"},
        {"HAgk14JpMQ", "velantrine-solana-link:hagk14jpmq"},
        {"\xc3\x89T\xc3\x89", "velantrine-solana-link:\xc3\xa9t\xc3\xa9"},              // ÉTÉ
        {"\xce\x9f\xce\xa3", "velantrine-solana-link:\xce\xbf\xcf\x82"},                  // ΟΣ: final sigma
        {"\xe2\x84\xaa", "velantrine-solana-link:k"},                                    // Kelvin sign
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(solana_link_message(text), message) << text;
}

}  // namespace
}  // namespace fennimar_utils::crypto
