/*
 * Checks key derivation, encryption, key import and the JSON files against stored vectors, round
 * trips and exact error texts. The fixture loads the vectors and supplies a temporary directory,
 * so each test writes its own files. Many tests start from one good record, change a single thing
 * in a copy and compare the whole message, which pins down the order of the checks as well as
 * their wording. Several also look at whether an error carries a source line.
 */
#include "fennimar_utils/keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "fennimar_utils/derive.hpp"
#include "key_vectors_test.hpp"
#include "support/temp_home.hpp"

namespace fennimar_utils::crypto {
namespace {

namespace stdfs = std::filesystem;
using vtn::testing::TempDir;

// One text for every failed authentication, so the cases below cannot tell a wrong passphrase from
// damaged data.
const std::string kDecryptFailed = "decryption failed (wrong passphrase?): authentication failed";
// Held without a prefix so that tests can add "0x" or "0X" or cut digits off the front.
const std::string kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

using testing::from_hex;
ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The temporary stream closes at the end of the statement, so the text is on disk before a test
// loads it. Binary mode keeps the bytes exact.
void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file-type bits, so the result compares directly with a mode such as 0600.
    return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so neither the vectors nor the directory carries
// anything over from one test to the next.
class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        vectors_ = testing::load_vectors("keystore_vectors.json");
        // A fatal failure in SetUp keeps the test body from running, so unparsable vectors give
        // one clear failure instead of many odd ones.
        ASSERT_FALSE(vectors_.is_discarded());
    }
    nlohmann::json vectors_;
    TempDir dir_;
};

TEST_F(KeysTest, DeriveKeyMatchesArgon2idVectors) {
    for (const auto& c : vectors_["derive_key"]) {
        const std::string salt = c["salt"];
        // The salt goes in as the characters of the vector, undecoded, just as decrypt_data passes
        // it.
        const auto key = derive_key(c["passphrase"].get<std::string>(), text_bytes(salt));
        ASSERT_TRUE(key);
        EXPECT_EQ(hex::encode(*key), c["key"]) << salt;
    }
    // Seven bytes is one below Argon2's minimum salt length of eight.
    const auto short_salt = derive_key("pw", text_bytes("1234567"));
    ASSERT_FALSE(short_salt);
    EXPECT_EQ(short_salt.error().message, "key derivation failed: salt is too short");
    EXPECT_FALSE(short_salt.error().line.has_value());
}

TEST_F(KeysTest, FilesMadeByAnotherImplementationDecrypt) {
    // The second file's salt is not Base64: any text of 8 bytes or more is a salt.
    for (const char* name : {"seed_file", "odd_salt_seed_file"}) {
        SCOPED_TRACE(name);
        const auto& s = vectors_[name];
        // The vector's record is written out and read back, so the test covers the file reader as
        // well as the cipher.
        put(dir_.path() / "seed.json", s["record"].dump());
        const auto seed = EncryptedSeed::load(dir_.path() / "seed.json");
        ASSERT_TRUE(seed) << seed.error().to_string();
        EXPECT_EQ(seed->decrypt(s["passphrase"].get<std::string>()).value(), s["phrase"]);
    }

    for (const char* name : {"evm_key_file", "solana_key_file"}) {
        SCOPED_TRACE(name);
        const auto& k = vectors_[name];
        put(dir_.path() / "key.json", k["record"].dump());
        const auto store = Keystore::load(dir_.path() / "key.json");
        ASSERT_TRUE(store) << store.error().to_string();
        const auto plain = store->decrypt(k["passphrase"].get<std::string>());
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(hex::encode(plain->private_key), k["key"]);
        EXPECT_EQ(plain->address, k["record"]["address"]);
        EXPECT_EQ(to_string(plain->chain), k["record"]["chain"]);
    }
}

// Encrypts the same bytes twice under the same passphrase; all that may differ is the randomness
// drawn inside encrypt_data.
TEST_F(KeysTest, EncryptionRoundTripsWithFreshSaltAndNonce) {
    const Bytes plain = {1, 2, 3, 4, 5};
    const auto a = encrypt_data(plain, "");  // an empty passphrase is a passphrase like any other
    const auto b = encrypt_data(plain, "");
    ASSERT_TRUE(a && b);
    for (const auto* blob : {&*a, &*b}) {
        // 16 salt bytes make 24 Base64 characters, two of them padding, which is stripped.
        ASSERT_EQ(blob->salt.size(), 22u);
        EXPECT_EQ(blob->salt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
        EXPECT_EQ(blob->nonce.size(), 12u);
        // 5 bytes of plaintext and a 16-byte tag make 21.
        EXPECT_EQ(blob->ciphertext.size(), plain.size() + 16);
    }
    // Equal salts or nonces here would mean that random values are being reused. The ciphertexts
    // differ because both key and nonce do.
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    const auto back = decrypt_data(a->ciphertext, "", a->salt, a->nonce);
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
}

// Each case alters a copy of one valid blob, or just the passphrase, and expects one exact
// message. Damage to salt, nonce, ciphertext or tag gives the shared text; a salt or nonce of
// unusable length is named for what it is.
TEST_F(KeysTest, TamperingOrAWrongPassphraseGivesTheDecryptionError) {
    const auto blob = EncryptedSeed::encrypt("abandon about", "right").value();
    // The defaults describe a successful passphrase, no change and the shared failure text, so a
    // case spells out just what differs.
    struct Case {
        const char* name;
        std::string passphrase = "right";
        std::function<void(EncryptedSeed&)> change = [](EncryptedSeed&) {};
        std::string message = kDecryptFailed;
    };
    // The blob holds 13 + 16 = 29 bytes of ciphertext, so cutting it to 10 leaves less than a tag.
    // The changed salt swaps in whichever of A and B is not there already, so it really changes.
    // The nonce cases keep a good salt, because derivation runs before the nonce check.
    const Case cases[] = {
        {"wrong passphrase", "wrong"},
        {"passphrase with a trailing space", "right "},
        {"flipped nonce byte", "right", [](EncryptedSeed& s) { s.nonce[5] ^= 1; }},
        {"flipped ciphertext byte", "right", [](EncryptedSeed& s) { s.ciphertext[0] ^= 0x80; }},
        {"flipped tag byte", "right", [](EncryptedSeed& s) { s.ciphertext.back() ^= 1; }},
        {"changed salt", "right", [](EncryptedSeed& s) { s.salt[0] = s.salt[0] == 'A' ? 'B' : 'A'; }},
        {"shorter than the tag", "right", [](EncryptedSeed& s) { s.ciphertext.resize(10); }},
        {"empty ciphertext", "right", [](EncryptedSeed& s) { s.ciphertext.clear(); }},
        {"salt under 8 bytes", "right", [](EncryptedSeed& s) { s.salt = "short"; },
         "key derivation failed: salt is too short"},
        {"nonce of 11 bytes", "right", [](EncryptedSeed& s) { s.nonce.pop_back(); },
         "invalid nonce length: expected 12 bytes, got 11"},
        {"empty nonce", "right", [](EncryptedSeed& s) { s.nonce.clear(); },
         "invalid nonce length: expected 12 bytes, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedSeed changed = blob;
        c.change(changed);
        const auto r = changed.decrypt(c.passphrase);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().line.has_value());
    }
    // The untouched blob still decrypts, so the failures above come from the changes and not from
    // a bad start.
    EXPECT_EQ(blob.decrypt("right").value(), "abandon about");
}

TEST_F(KeysTest, SeedThatIsNotUtf8IsRefused) {
    // FF cannot occur in UTF-8. It stands at index 2 and is one byte long, which gives the numbers
    // in the message.
    const Bytes plain = {'a', 'b', 0xff, 'c'};
    auto blob = encrypt_data(plain, "pw").value();
    EncryptedSeed seed;
    // Going through encrypt_data gives an authentic blob, so decryption itself succeeds and the
    // UTF-8 check is what refuses it.
    static_cast<EncryptedBlob&>(seed) = blob;
    EXPECT_EQ(seed.decrypt("pw").error().message,
              "decrypted seed is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(KeysTest, SavedFilesArePrettySecretAndLoadBack) {
    const auto seed = EncryptedSeed::encrypt("abandon about", "pw").value();
    // Nothing here creates "sub", so save has to make the missing directory.
    const auto path = dir_.path() / "sub" / "seed.json";
    ASSERT_TRUE(seed.save(path));
    EXPECT_EQ(mode_of(path), 0600u);

    // Keeps insertion order, so the comparison checks the order of the members too; a plain json
    // object would sort them by name.
    nlohmann::ordered_json expected;
    expected["salt"] = seed.salt;
    expected["nonce"] = seed.nonce;
    expected["ciphertext"] = seed.ciphertext;
    const std::string text = slurp(path);
    EXPECT_EQ(text, expected.dump(2));  // arrays one element a line, no final newline
    EXPECT_EQ(text.substr(0, 12), "{\n  \"salt\": ");

    const auto loaded = EncryptedSeed::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->salt, seed.salt);
    EXPECT_EQ(loaded->nonce, seed.nonce);
    EXPECT_EQ(loaded->ciphertext, seed.ciphertext);

    // A second save replaces the file and keeps it private.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(loaded->save(path));
    EXPECT_EQ(mode_of(path), 0600u);
}

// One and two prefixes must lead to the same key and address, both straight after import and after
// a trip through a file.
TEST_F(KeysTest, ImportsEvmKeysAfterAnyNumberOfPrefixes) {
    // The address is expected in lower case, without checksum capitals.
    const std::string address = "0x" + std::string("2c7536e3605d9c16a7a3d7b1898e529396a65c23");
    for (const std::string& text : {"0x" + kKeyHex, "0x0x" + kKeyHex}) {
        SCOPED_TRACE(text);
        const auto store = Keystore::import_private_key(Chain::Ethereum, text, "pw");
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(store->address, address);
        const auto path = dir_.path() / "key.json";
        ASSERT_TRUE(store->save(path));
        EXPECT_EQ(mode_of(path), 0600u);
        const auto j = nlohmann::ordered_json::parse(slurp(path));
        // ordered_json keeps the order of the file, so this shows that "chain" was written first.
        EXPECT_EQ(j.begin().key(), "chain");
        EXPECT_EQ(j["chain"], "Ethereum");
        EXPECT_EQ(j["address"], address);
        // A 32-byte key and a 16-byte tag, stored as an array with one number for each byte.
        EXPECT_EQ(j["ciphertext"].size(), 48u);
        const auto plain = Keystore::load(path).value().decrypt("pw");
        ASSERT_TRUE(plain);
        EXPECT_EQ(hex::encode(plain->private_key), kKeyHex);
        EXPECT_EQ(plain->chain, Chain::Ethereum);
    }
    // Every chain but Solana takes the EVM branch.
    EXPECT_EQ(Keystore::import_private_key(Chain::Bsc, kKeyHex, "pw").value().address, address);
}

TEST_F(KeysTest, RefusedPrivateKeys) {
    // Builds the display form of a nested error, which the import code places after its own
    // prefix.
    auto display = [](const std::string& inner) { return "|| CODE: General || Message: `" + inner + "` ||"; };
    struct Case {
        Chain chain;
        std::string text;
        std::string message;
        // True where the error is expected to carry a source line, as the Solana length error
        // does.
        bool located = false;
    };
    // Cases fail at successive stages. "0X" is not stripped, so its X is a bad digit; dropping one
    // digit leaves 63, an odd count; dropping two leaves 31 bytes. The zero key and the Polygon
    // key have the right length and are refused as signing keys. Empty text decodes to no bytes
    // and fails on length, and the digit 0 is not in the Base58 alphabet.
    const Case cases[] = {
        {Chain::Ethereum, "0X" + kKeyHex,
         "invalid hex private key: " + display("invalid hex character: invalid digit found in string")},
        {Chain::Ethereum, "0x" + kKeyHex.substr(1), "invalid hex private key: " + display("hex string has odd length")},
        {Chain::Ethereum, std::string(64, '0'), "invalid EVM private key: signature error"},
        {Chain::Polygon, "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
         "invalid EVM private key: signature error"},
        {Chain::Ethereum, kKeyHex.substr(2), "invalid EVM private key: expected 32 bytes, got 31"},
        {Chain::Ethereum, "", "invalid EVM private key: expected 32 bytes, got 0"},
        {Chain::Solana, "", "invalid Solana key length: expected 32 or 64 bytes, got 0", true},
        {Chain::Solana, base58_encode(Bytes(33, 7)), "invalid Solana key length: expected 32 or 64 bytes, got 33",
         true},
        {Chain::Solana, "3yZe7d0", "invalid base58 private key: " + display("invalid base58 character: 0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = Keystore::import_private_key(c.chain, c.text, "pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().line.has_value(), c.located);
    }
}

// The long and the short form of one key must give the same address, and the long form must be
// stored as the 32-byte seed alone.
TEST_F(KeysTest, SolanaKeyOf64BytesUsesItsFirstHalf) {
    const auto& k = vectors_["solana_key_file"];
    const std::string long_text = k["key_base58_64"];
    const auto from_long = Keystore::import_private_key(Chain::Solana, long_text, "");
    const auto from_short = Keystore::import_private_key(Chain::Solana, base58_encode(from_hex(k["key"])), "");
    ASSERT_TRUE(from_long && from_short);
    EXPECT_EQ(from_long->address, k["record"]["address"]);
    EXPECT_EQ(from_short->address, k["record"]["address"]);
    EXPECT_EQ(hex::encode(from_long->decrypt("").value().private_key), k["key"]);
}

TEST_F(KeysTest, LoadErrors) {
    // Parentheses make a copy of the record; braces could wrap it in an array instead.
    const auto good = nlohmann::json(vectors_["evm_key_file"]["record"]);
    // Works on its own copy, so good stays whole for the cases that follow.
    auto without = [&](const char* member) {
        auto j = good;
        j.erase(member);
        return j.dump();
    };
    auto with = [&](const char* member, nlohmann::json value) {
        auto j = good;
        j[member] = std::move(value);
        return j.dump();
    };
    struct Case {
        std::string text;
        std::string reader_error;  // empty: loads
    };
    // An unknown member is ignored, while a missing one is an error. Chain names are
    // case-sensitive, and 256 is refused because it does not fit a nonce byte.
    const Case cases[] = {
        {with("extra", 1), ""},
        {without("nonce"), "missing field `nonce`"},
        {with("chain", "ethereum"), "unknown variant `ethereum`"},
        {with("chain", 1), "invalid type: integer `1`, expected variant identifier"},
        {with("nonce", nlohmann::json::array({1, 256})), "invalid value: integer `256`"},
        {"5", "invalid type: integer `5`, expected struct Keystore"},
        {"{", "syntax error"},
    };
    const auto path = dir_.path() / "key.json";
    // Contexts run from the outermost inwards: the file, then the JSON text, then the reader's own
    // complaint.
    const std::string prefix =
        "could not parse JSON from file `" + path.string() + "` || could not parse JSON string || ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(path, c.text);
        const auto r = Keystore::load(path);
        if (c.reader_error.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r);
        const std::string message = r.error().message.value_or("");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_NE(message.find(c.reader_error), std::string::npos) << message;
    }

    // The empty nonce passes the reader, since its length is checked on decryption; the number
    // given for the ciphertext is what fails.
    put(path, "{\"salt\": \"x\", \"nonce\": [], \"ciphertext\": 3}");
    EXPECT_NE(EncryptedSeed::load(path).error().message->find("expected a sequence"), std::string::npos);
    // A top-level array is refused for its length, not for being an array.
    put(path, "[]");
    EXPECT_NE(EncryptedSeed::load(path).error().message->find("invalid length 0, expected struct EncryptedSeed with 3 elements"),
              std::string::npos);

    // A missing file is the plain read error, without the JSON contexts.
    const auto missing = Keystore::load(dir_.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message->rfind("could not read file `", 0), 0u) << *missing.error().message;
}

}  // namespace
}  // namespace fennimar_utils::crypto
