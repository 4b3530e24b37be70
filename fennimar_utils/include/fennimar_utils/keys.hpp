// Wallet secrets on disk: a recovery phrase (`seed.json`) or one imported
// private key (`key.json`), encrypted under the user's passphrase with
// Argon2id and AES-256-GCM. Files are written atomically and 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace fennimar_utils::crypto {

enum class Chain : std::uint8_t { Ethereum, Polygon, Arbitrum, Optimism, Base, Avalanche, Bsc, Fantom, Solana };

std::string_view to_string(Chain chain);
Status read_json(const json::Value& v, Chain& out);  // exact variant names only
void to_json(nlohmann::ordered_json& j, Chain chain);

// Argon2id (v19, 19,456 KiB, 2 passes, 1 lane) of the passphrase's bytes into
// 32 bytes; "key derivation failed: {}".
Result<SecureBuffer> derive_key(std::string_view passphrase, ByteView salt);

// The result of encrypt_data: `salt` is 22 characters of unpadded Base64
// whose text (not the bytes it encodes) is the Argon2id salt; `ciphertext`
// ends with the 16-byte tag.
struct EncryptedBlob {
    std::string salt;
    Bytes nonce;
    Bytes ciphertext;

    Status save(const std::filesystem::path& path) const;
};
void to_json(nlohmann::ordered_json& j, const EncryptedBlob& blob);

Result<EncryptedBlob> encrypt_data(ByteView plaintext, std::string_view passphrase);
// Every authentication failure reads "decryption failed (wrong passphrase?): {}".
Result<SecureBuffer> decrypt_data(ByteView ciphertext, std::string_view passphrase, std::string_view salt,
                                  ByteView nonce);

// `seed.json`: the encrypted recovery phrase.
struct EncryptedSeed : EncryptedBlob {
    static Result<EncryptedSeed> encrypt(std::string_view phrase, std::string_view passphrase);
    static Result<EncryptedSeed> load(const std::filesystem::path& path);
    // The phrase in plain text, owned (and to be wiped) by the caller.
    Result<std::string> decrypt(std::string_view passphrase) const;
};
Status read_json(const json::Value& v, EncryptedSeed& out);

// `key.json`: one imported private key with its chain and clear address.
struct Keystore {
    Chain chain = Chain::Ethereum;
    std::string address;
    std::string salt;
    Bytes nonce;
    Bytes ciphertext;

    struct Decrypted {
        std::string address;
        SecureBuffer private_key;
        Chain chain = Chain::Ethereum;
    };

    // Solana: base58 of 32 or 64 bytes (the first 32 are the seed).
    // EVM chains: hex of 32 bytes after any number of leading "0x".
    static Result<Keystore> import_private_key(Chain chain, std::string_view key_text, std::string_view passphrase);
    static Result<Keystore> load(const std::filesystem::path& path);
    Status save(const std::filesystem::path& path) const;
    Result<Decrypted> decrypt(std::string_view passphrase) const;
};
Status read_json(const json::Value& v, Keystore& out);
void to_json(nlohmann::ordered_json& j, const Keystore& keystore);

}  // namespace fennimar_utils::crypto
