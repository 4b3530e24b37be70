// Wallet keys from a BIP-39 seed (BIP-44 on secp256k1 for EVM chains,
// SLIP-0010 on ed25519 for Solana), their addresses, secp256k1 and ed25519
// signing, and the text that links a Solana wallet to the user's account.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"

namespace fennimar_utils::crypto {

// A valid secp256k1 secret scalar (non-zero, below the group order).
class SigningKey {
public:
    struct RecoverableSignature {
        std::array<std::uint8_t, 32> r{};
        std::array<std::uint8_t, 32> s{};  // always in the lower half of the order
        std::uint8_t recovery_id = 0;      // 0 or 1: the y parity of the nonce point
    };

    // 32 big-endian bytes; anything else fails with "signature error".
    static Result<SigningKey> from_bytes(ByteView secret);

    const SecureBuffer& to_bytes() const { return secret_; }
    std::array<std::uint8_t, 33> public_key_compressed() const;
    std::array<std::uint8_t, 65> public_key_uncompressed() const;  // 0x04, X, Y

    // ECDSA over a 32-byte digest with an RFC 6979 nonce; "signature error".
    Result<RecoverableSignature> sign_prehash_recoverable(ByteView digest) const;

private:
    explicit SigningKey(SecureBuffer secret) : secret_(std::move(secret)) {}
    SecureBuffer secret_;
};

struct DerivedKey {
    SecureBuffer private_key;  // 32 bytes
    std::string address;
};

// m/44'/60'/0'/0/index; the address is "0x" + 40 lower-case hex digits.
Result<DerivedKey> derive_evm_key_at_index(ByteView seed, std::uint32_t index);
// m/44'/501'/index'/0' (every step hardened); the address is base58.
Result<DerivedKey> derive_solana_key_at_index(ByteView seed, std::uint32_t index);

// Last 20 bytes of Keccak-256 of the uncompressed public key, lower-case hex.
std::string evm_address_from_signing_key(const SigningKey& key);

// The ed25519 public key of a 32-byte secret seed.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(ByteView secret_seed);

using Ed25519Signature = std::array<std::uint8_t, 64>;

// ed25519 (RFC 8032) with the first 32 bytes of `key` as the secret seed;
// "invalid Solana private key for signing" when it is shorter.
Result<Ed25519Signature> sign_solana(ByteView message, ByteView key);
Result<Ed25519Signature> sign_solana_message(ByteView message, ByteView key);

// "velantrine-solana-link:" + the text in Unicode lower case.
std::string solana_link_message(std::string_view text);

}  // namespace fennimar_utils::crypto
