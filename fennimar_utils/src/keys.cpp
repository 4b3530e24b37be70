/*
 * Encrypts seed phrases and private keys under a passphrase and keeps them as JSON records.
 * Argon2id turns the passphrase and a salt into a 32-byte key, AES-256-GCM encrypts with it, and
 * the record holds the salt text, the nonce and the ciphertext with its tag at the end.
 * encrypt_data and decrypt_data do this work for both EncryptedSeed and Keystore; the first adds a
 * UTF-8 check, the second a chain and an address worked out from the key. Records carry no Argon2
 * or cipher settings, so changing those here leaves existing records undecryptable.
 */
#include "fennimar_utils/keys.hpp"

#include <array>
#include <cctype>
#include <memory>
#include <optional>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/openssl_error.hpp"

namespace fennimar_utils::crypto {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// The text of every authentication failure: wrong passphrase, changed salt,
// nonce or ciphertext cannot be told apart.
constexpr std::string_view kAeadFailure = "authentication failed";

// Serves both directions: to_string searches it and read_json hands its rows to the enum reader
// one index at a time. A new chain needs a row here and its index in read_json; without the row it
// would be written out as "Ethereum".
constexpr std::pair<std::string_view, Chain> kChains[] = {
    {"Ethereum", Chain::Ethereum}, {"Polygon", Chain::Polygon}, {"Arbitrum", Chain::Arbitrum},
    {"Optimism", Chain::Optimism}, {"Base", Chain::Base},       {"Avalanche", Chain::Avalanche},
    {"Bsc", Chain::Bsc},           {"Fantom", Chain::Fantom},   {"Solana", Chain::Solana},
};

NetError text_error(std::string text) { return NetError::from_text(std::move(text)); }

// The view borrows the characters, so the string must outlive it.
ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Standard alphabet, no padding.
std::string base64_unpadded(ByteView bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL. A
    // 16-byte salt needs 4 * 6 + 1 = 25 bytes; the call returns 24, and dropping the two '='
    // leaves 22.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sets up the context in three steps that must keep their order: choose the cipher, set the nonce
// length, then give the key and nonce. The last call reads as many nonce bytes as the length set
// before it.
Result<CipherCtx> gcm_context(const SecureBuffer& key, ByteView nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return fail(text_error(fmt::format("cipher init failed: {}", openssl_error_text())));
    return ctx;
}

// Rust-style description of the first ill-formed UTF-8 sequence, if any.
std::optional<std::string> utf8_problem(ByteView bytes) {
    const auto* s = bytes.data();
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past what it read and gives a negative c for an ill-formed sequence, so
        // start to i is the offending part.
        U8_NEXT(s, i, length, c);
        if (c >= 0) continue;
        // Bytes C2 to F4 can begin a multi-byte character. If the text stops before that character
        // is complete it is called incomplete: E2 82 at the end is 2 bytes of 3. A byte such as FF
        // is invalid wherever it stands.
        const bool valid_lead = s[start] >= 0xc2 && s[start] <= 0xf4;
        if (valid_lead && i == length && i - start < U8_COUNT_TRAIL_BYTES(s[start]) + 1)
            return fmt::format("incomplete utf-8 byte sequence from index {}", start);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - start, start);
    }
    return std::nullopt;
}

}  // namespace

// ---- Chain ----

std::string_view to_string(Chain chain) {
    for (const auto& [name, c] : kChains)
        if (c == chain) return name;
    return "Ethereum";
}

Status read_json(const json::Value& v, Chain& out) {
    return json::read_enum(v, out,
                           {kChains[0], kChains[1], kChains[2], kChains[3], kChains[4], kChains[5], kChains[6],
                            kChains[7], kChains[8]});
}

void to_json(nlohmann::ordered_json& j, Chain chain) { j = std::string(to_string(chain)); }

// ---- key derivation and the cipher ----

Result<SecureBuffer> derive_key(std::string_view passphrase, ByteView salt) {
    SecureBuffer key(kKeyLen);
    // Two passes over 19456 KiB of memory with one lane.
    const int rc = argon2id_hash_raw(2, 19456, 1, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                     key.data(), key.size());
    if (rc != ARGON2_OK) {
        std::string reason = argon2_error_message(rc);
        // The library's text starts with a capital; lowered, it reads on after the colon, as in
        // "key derivation failed: salt is too short".
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return fail(text_error(fmt::format("key derivation failed: {}", reason)));
    }
    return key;
}

Result<EncryptedBlob> encrypt_data(ByteView plaintext, std::string_view passphrase) {
    std::array<std::uint8_t, kSaltLen> salt_bytes{};
    FU_CHECK(random_bytes(salt_bytes));
    EncryptedBlob blob;
    // The key is derived from these 22 characters, not from the 16 random bytes behind them.
    // decrypt_data likewise hashes the stored text without decoding it, so the two sides agree.
    blob.salt = base64_unpadded(salt_bytes);
    FU_TRY(SecureBuffer key, derive_key(passphrase, text_bytes(blob.salt)));

    blob.nonce.resize(kNonceLen);
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one; the new salt
    // changes the key as well.
    FU_CHECK(random_bytes(blob.nonce));
    FU_TRY(CipherCtx ctx, gcm_context(key, blob.nonce, true));

    // GCM output is as long as its input, and the tag follows it: 5 bytes of plaintext give 21.
    blob.ciphertext.resize(plaintext.size() + kTagLen);
    int len = 0;
    int tail = 0;
    // The tag exists only once EncryptFinal has run, so it is fetched last and written just behind
    // the encrypted bytes.
    if (EVP_EncryptUpdate(ctx.get(), blob.ciphertext.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), blob.ciphertext.data() + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, blob.ciphertext.data() + plaintext.size()) != 1)
        return fail(text_error(fmt::format("encryption failed: {}", openssl_error_text())));
    return blob;
}

Result<SecureBuffer> decrypt_data(ByteView ciphertext, std::string_view passphrase, std::string_view salt,
                                  ByteView nonce) {
    // The key comes first, so a salt that Argon2 refuses is reported even when the nonce is bad
    // too.
    FU_TRY(SecureBuffer key, derive_key(passphrase, text_bytes(salt)));
    // A damaged file, not a wrong passphrase: say so rather than guess.
    if (nonce.size() != kNonceLen)
        return fail(text_error(fmt::format("invalid nonce length: expected {} bytes, got {}", kNonceLen, nonce.size())));
    FU_TRY(CipherCtx ctx, gcm_context(key, nonce, false));

    // Clears OpenSSL's per-thread error queue, or a later openssl_error_text could report this
    // failure as the cause of another.
    const auto failed = [] {
        ERR_clear_error();
        return fail(text_error(fmt::format("decryption failed (wrong passphrase?): {}", kAeadFailure)));
    };
    // Guards the subtraction below, which would wrap for input shorter than the tag. Exactly 16
    // bytes is allowed and stands for an empty plaintext.
    if (ciphertext.size() < kTagLen) return failed();
    const std::size_t body = ciphertext.size() - kTagLen;
    SecureBuffer plain(body);
    // OpenSSL takes the tag through a non-const pointer, while the ciphertext view is read-only,
    // hence the copy.
    Bytes tag(ciphertext.end() - kTagLen, ciphertext.end());
    int len = 0;
    int tail = 0;
    // DecryptUpdate writes plaintext before anything has been authenticated. The tag must be set
    // before DecryptFinal, which compares it, and plain is returned only after that succeeds.
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1)
        return failed();
    return plain;
}

// ---- EncryptedBlob / EncryptedSeed ----

void to_json(nlohmann::ordered_json& j, const EncryptedBlob& blob) {
    j = nlohmann::ordered_json::object();
    j["salt"] = blob.salt;
    j["nonce"] = blob.nonce;
    j["ciphertext"] = blob.ciphertext;
}

Status EncryptedBlob::save(const std::filesystem::path& path) const {
    return json::write_secret_json_to_file(path, *this);
}

Status read_json(const json::Value& v, EncryptedSeed& out) {
    json::RecordReader r(v, "struct EncryptedSeed");
    r.required("salt", out.salt).required("nonce", out.nonce).required("ciphertext", out.ciphertext);
    return r.finish();
}

Result<EncryptedSeed> EncryptedSeed::encrypt(std::string_view phrase, std::string_view passphrase) {
    FU_TRY(EncryptedBlob blob, encrypt_data(text_bytes(phrase), passphrase));
    EncryptedSeed seed;
    // encrypt_data gives the base type, so its three fields are moved into the base part of the
    // seed.
    static_cast<EncryptedBlob&>(seed) = std::move(blob);
    return seed;
}

Result<EncryptedSeed> EncryptedSeed::load(const std::filesystem::path& path) {
    return json::read_json_from_file<EncryptedSeed>(path);
}

Result<std::string> EncryptedSeed::decrypt(std::string_view passphrase) const {
    FU_TRY(SecureBuffer plain, decrypt_data(ciphertext, passphrase, salt, nonce));
    // A matching tag shows that the bytes are the ones encrypted, not that they are text.
    if (auto problem = utf8_problem(plain))
        return fail(text_error(fmt::format("decrypted seed is not valid UTF-8: {}", *problem)));
    return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

// ---- Keystore ----

void to_json(nlohmann::ordered_json& j, const Keystore& keystore) {
    j = nlohmann::ordered_json::object();
    j["chain"] = keystore.chain;
    j["address"] = keystore.address;
    j["salt"] = keystore.salt;
    j["nonce"] = keystore.nonce;
    j["ciphertext"] = keystore.ciphertext;
}

Status read_json(const json::Value& v, Keystore& out) {
    json::RecordReader r(v, "struct Keystore");
    r.required("chain", out.chain)
        .required("address", out.address)
        .required("salt", out.salt)
        .required("nonce", out.nonce)
        .required("ciphertext", out.ciphertext);
    return r.finish();
}

// Each branch turns the text into a 32-byte key and its address; the shared end encrypts the key.
// Solana takes Base58 and an Ed25519 address, while the other chains take hex and an EVM address.
Result<Keystore> Keystore::import_private_key(Chain chain, std::string_view key_text, std::string_view passphrase) {
    SecureBuffer key;
    std::string address;
    if (chain == Chain::Solana) {
        auto decoded = bs58::decode(key_text).into_vec();
        if (!decoded)
            return fail(text_error(fmt::format("invalid base58 private key: {}", decoded.error().to_string())));
        // The key is copied into a SecureBuffer before the plain decoded vector is wiped, so that
        // vector leaves no readable key behind.
        SecureBuffer bytes(*decoded);
        secure_wipe(decoded->data(), decoded->size());
        // A 64-byte key is the 32-byte seed followed by the public key; just the seed is kept and
        // encrypted.
        if (bytes.size() != 32 && bytes.size() != 64)
            return err(fmt::format("invalid Solana key length: expected 32 or 64 bytes, got {}", bytes.size()));
        // The public half of a 64-byte key is not checked against the seed.
        key = SecureBuffer(bytes.view().first(32));
        FU_TRY(auto pub, ed25519_public_key(key));
        address = base58_encode(pub);
    } else {
        while (key_text.starts_with("0x")) key_text.remove_prefix(2);
        // Repeated "0x" prefixes are gone by now. "0X" is not stripped and fails here as an
        // invalid digit.
        auto decoded = hex::decode(key_text);
        if (!decoded) return fail(text_error(fmt::format("invalid hex private key: {}", decoded.error().to_string())));
        SecureBuffer bytes(*decoded);
        secure_wipe(decoded->data(), decoded->size());
        if (bytes.size() != 32)
            return fail(text_error(fmt::format("invalid EVM private key: expected 32 bytes, got {}", bytes.size())));
        // The right length is not enough: zero, for example, is refused as a signing key.
        auto signing = SigningKey::from_bytes(bytes);
        if (!signing) return fail(text_error(fmt::format("invalid EVM private key: {}", *signing.error().message)));
        address = evm_address_from_signing_key(*signing);
        // Moved last, once the signing key and the address have been made from these bytes.
        key = std::move(bytes);
    }
    FU_TRY(EncryptedBlob blob, encrypt_data(key, passphrase));
    return Keystore{chain, std::move(address), std::move(blob.salt), std::move(blob.nonce), std::move(blob.ciphertext)};
}

Result<Keystore> Keystore::load(const std::filesystem::path& path) { return json::read_json_from_file<Keystore>(path); }

Status Keystore::save(const std::filesystem::path& path) const { return json::write_secret_json_to_file(path, *this); }

// Only the key comes out of the ciphertext; address and chain are copied from the record.
Result<Keystore::Decrypted> Keystore::decrypt(std::string_view passphrase) const {
    FU_TRY(SecureBuffer key, decrypt_data(ciphertext, passphrase, salt, nonce));
    return Decrypted{address, std::move(key), chain};
}

}  // namespace fennimar_utils::crypto
