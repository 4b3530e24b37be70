/*
 * Derives and uses secp256k1 and Ed25519 keys. Both derivations turn a seed into a key half and a
 * chain half with HMAC-SHA512, then walk a fixed path in which each step hashes under the previous
 * chain half and replaces both. The EVM path adds each result to its key modulo the curve order
 * and checks keys through SigningKey, while the Solana path takes the left half as the next key
 * outright. Results pair the private key with its address text. The secp256k1 calls share one
 * lazily made context, and the Ed25519 calls build an OpenSSL key object each time.
 */
#include "fennimar_utils/derive.hpp"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <unicode/ustring.h>

namespace fennimar_utils::crypto {

namespace {

// Bit 31 of a path step marks it as hardened, so step 44 becomes 0x8000002c.
constexpr std::uint32_t kHardened = 0x80000000u;
constexpr std::string_view kSignatureError = "signature error";

// One context for the process; randomised once against side channels.
const secp256k1_context* secp() {
    // The initialiser runs once, on the first call, and C++ makes concurrent first callers wait
    // for it. Randomising changes the context, so it has to finish before the pointer is handed
    // out as const. The context is kept until the process ends.
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<std::uint8_t, 32> blind{};
        if (random_bytes(blind)) {
            // Blinding is an extra: without it the context still signs correctly.
            [[maybe_unused]] const int blinded = secp256k1_context_randomize(c, blind.data());
        }
        secure_wipe(blind.data(), blind.size());
        return c;
    }();
    return ctx;
}

// HMAC-SHA512 of `data` under `key` into a fresh 64-byte buffer.
Result<SecureBuffer> hmac_sha512(ByteView key, ByteView data) {
    // Callers split these 64 bytes in two: the first 32 are key material, the last 32 the next
    // chain half.
    SecureBuffer out(64);
    unsigned int len = 0;
    if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
        len != out.size())
        return fail(NetError::from_text(std::string(kSignatureError)));
    return out;
}

// This is a view of the text without a terminator, so the characters must outlive it.
ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Most significant byte first, whatever the host order: 0x8000002c is written as 80 00 00 2c.
void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

// The deleters in this file let unique_ptr release OpenSSL objects on every early return.
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// k = (tweak + k) mod n, n the order of secp256k1.
Status add_mod_order(SecureBuffer& k, const std::uint8_t* tweak) {
    // Big-endian, as BN_bin2bn expects. The largest valid secret is one less than this.
    static constexpr std::uint8_t kOrder[32] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
        0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    if (!ctx) return fail(NetError::from_text(std::string(kSignatureError)));
    BN_CTX_start(ctx.get());
    BIGNUM* a = BN_CTX_get(ctx.get());
    BIGNUM* b = BN_CTX_get(ctx.get());
    BIGNUM* n = BN_CTX_get(ctx.get());
    BIGNUM* r = BN_CTX_get(ctx.get());
    // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last number,
    // r, covers all four. The padded output writes exactly 32 bytes: a sum with leading zero bytes
    // would otherwise come out shorter and shift the key. With k = n - 1 and a tweak of 3 the
    // result is 2.
    const bool ok = r && BN_bin2bn(k.data(), 32, a) && BN_bin2bn(tweak, 32, b) && BN_bin2bn(kOrder, 32, n) &&
                    BN_mod_add(r, a, b, n, ctx.get()) && BN_bn2binpad(r, k.data(), 32) == 32;
    // The secret operands are cleared on success and failure alike, before BN_CTX_end returns them
    // to the pool. The order n is public and needs no clearing.
    BN_clear(a);
    BN_clear(b);
    BN_clear(r);
    BN_CTX_end(ctx.get());
    if (!ok) return fail(NetError::from_text(std::string(kSignatureError)));
    return {};
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL keeps the expanded secret in the key object and wipes it on free.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ed25519_key(ByteView secret_seed) {
    if (secret_seed.size() != 32) return fail(NetError::from_text(std::string(kSignatureError)));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_seed.data(), secret_seed.size()));
    if (!key) return fail(NetError::from_text(std::string(kSignatureError)));
    return key;
}

}  // namespace

// ---- SigningKey ----

Result<SigningKey> SigningKey::from_bytes(ByteView secret) {
    // The length is tested first because the library reads 32 bytes without knowing the size. The
    // verify call then accepts values from 1 to n - 1, which the public key methods rely on.
    if (secret.size() != 32 || secp256k1_ec_seckey_verify(secp(), secret.data()) != 1)
        return fail(NetError::from_text(std::string(kSignatureError)));
    return SigningKey(SecureBuffer(secret));
}

std::array<std::uint8_t, 33> SigningKey::public_key_compressed() const {
    secp256k1_pubkey pub;
    std::array<std::uint8_t, 33> out{};
    // len goes in as the buffer's capacity and comes back as the bytes written. The compressed
    // form is one prefix byte, which tells whether y is even or odd, and the 32 bytes of x.
    std::size_t len = out.size();
    // Cannot fail: the secret was verified when the key was made.
    [[maybe_unused]] const int made = secp256k1_ec_pubkey_create(secp(), &pub, secret_.data());
    (void)secp256k1_ec_pubkey_serialize(secp(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
    return out;
}

std::array<std::uint8_t, 65> SigningKey::public_key_uncompressed() const {
    secp256k1_pubkey pub;
    // Here the prefix byte is followed by all of x and y: 1 + 32 + 32 = 65 bytes.
    std::array<std::uint8_t, 65> out{};
    std::size_t len = out.size();
    [[maybe_unused]] const int made = secp256k1_ec_pubkey_create(secp(), &pub, secret_.data());
    (void)secp256k1_ec_pubkey_serialize(secp(), out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

Result<SigningKey::RecoverableSignature> SigningKey::sign_prehash_recoverable(ByteView digest) const {
    // The input must already be a 32-byte hash, since nothing is hashed here.
    if (digest.size() != 32) return fail(NetError::from_text(std::string(kSignatureError)));
    secp256k1_ecdsa_recoverable_signature sig;
    // The default nonce function is RFC 6979 and the result is low-s.
    if (secp256k1_ecdsa_sign_recoverable(secp(), &sig, digest.data(), secret_.data(), nullptr, nullptr) != 1)
        return fail(NetError::from_text(std::string(kSignatureError)));
    std::array<std::uint8_t, 64> compact{};
    int recid = -1;
    (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(secp(), compact.data(), &recid, &sig);
    // The library can return 0 to 3. Values 2 and 3 mean the nonce point's x coordinate was not
    // below the curve order, which a single parity bit cannot express, so they become errors.
    // Callers can therefore use recovery_id directly as a y parity.
    if (recid < 0 || recid > 1) return fail(NetError::from_text(std::string(kSignatureError)));
    RecoverableSignature out;
    std::memcpy(out.r.data(), compact.data(), 32);
    std::memcpy(out.s.data(), compact.data() + 32, 32);
    out.recovery_id = static_cast<std::uint8_t>(recid);
    return out;
}

// ---- addresses and derivation ----

std::string evm_address_from_signing_key(const SigningKey& key) {
    const auto pub = key.public_key_uncompressed();
    // Skips the prefix byte so that only x and y are hashed, then keeps bytes 12 to 31 of the
    // digest, its last 20.
    const Hash32 digest = keccak256(ByteView(pub.data() + 1, 64));
    return "0x" + hex::encode(ByteView(digest.data() + 12, 20));
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key(ByteView secret_seed) {
    FU_TRY(auto key, ed25519_key(secret_seed));
    std::array<std::uint8_t, 32> out{};
    // The size check after the call also guards against a key object that yields fewer than 32
    // bytes.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        return fail(NetError::from_text(std::string(kSignatureError)));
    return out;
}

Result<DerivedKey> derive_evm_key_at_index(ByteView seed, std::uint32_t index) {
    // The label is the HMAC key and the seed is the message. Swapping them would give entirely
    // different keys.
    FU_TRY(SecureBuffer node, hmac_sha512(text_bytes("Bitcoin seed"), seed));
    SecureBuffer k(ByteView(node.data(), 32));
    SecureBuffer c(ByteView(node.data() + 32, 32));
    // The path is 44'/60'/0'/0/index. Since index is used as given, a value with bit 31 set takes
    // the hardened branch below.
    const std::uint32_t path[] = {44 | kHardened, 60 | kHardened, 0 | kHardened, 0, index};
    for (const std::uint32_t i : path) {
        // Both kinds of step hash 37 bytes: 33 of key data and 4 of step number. A hardened step
        // writes the private key from byte 1 and counts on byte 0 of a new buffer being zero.
        // Other steps fill all 33 bytes with the compressed public key.
        SecureBuffer data(37);
        if (i & kHardened) {
            std::memcpy(data.data() + 1, k.data(), 32);
        } else {
            auto parent = SigningKey::from_bytes(k);
            if (!parent)
                return fail(NetError::from_text("invalid key during BIP-32 derivation: " + *parent.error().message));
            const auto pub = parent->public_key_compressed();
            std::memcpy(data.data(), pub.data(), pub.size());
        }
        put_be32(data.data() + 33, i);
        // The HMAC must run before c is overwritten, because the old chain half is its key. Its
        // left half is then added to k and its right half becomes the new c.
        FU_TRY(SecureBuffer child, hmac_sha512(c, data));
        FU_CHECK(add_mod_order(k, child.data()));
        std::memcpy(c.data(), child.data() + 32, 32);
    }
    // The last addition can in principle give zero, so the final key is checked before an address
    // is made from it.
    auto key = SigningKey::from_bytes(k);
    if (!key)
        return fail(NetError::from_text("could not derive signing key from BIP-32 child: " + *key.error().message));
    return DerivedKey{std::move(k), evm_address_from_signing_key(*key)};
}

Result<DerivedKey> derive_solana_key_at_index(ByteView seed, std::uint32_t index) {
    FU_TRY(SecureBuffer node, hmac_sha512(text_bytes("ed25519 seed"), seed));
    SecureBuffer k(ByteView(node.data(), 32));
    SecureBuffer c(ByteView(node.data() + 32, 32));
    // Here index is the third step, not the last, and the path is 44'/501'/index'/0'. OR-ing in
    // the hardened bit means index 0 and index 0x80000000 give the same key.
    for (const std::uint32_t step : {44u, 501u, index, 0u}) {
        SecureBuffer data(37);
        std::memcpy(data.data() + 1, k.data(), 32);
        put_be32(data.data() + 33, step | kHardened);
        FU_TRY(SecureBuffer child, hmac_sha512(c, data));
        std::memcpy(k.data(), child.data(), 32);
        std::memcpy(c.data(), child.data() + 32, 32);
    }
    FU_TRY(auto pub, ed25519_public_key(k));
    return DerivedKey{std::move(k), base58_encode(pub)};
}

// ---- ed25519 signing ----

Result<Ed25519Signature> sign_solana(ByteView message, ByteView key) {
    // The size test has to come before first(32), which is undefined on a shorter view. Longer
    // keys are accepted and the bytes after the first 32 ignored.
    if (key.size() < 32) return err("invalid Solana private key for signing");
    FU_TRY(auto pkey, ed25519_key(key.first(32)));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence EVP_DigestSign and no update step.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        return fail(NetError::from_text(std::string(kSignatureError)));
    return sig;
}

Result<Ed25519Signature> sign_solana_message(ByteView message, ByteView key) { return sign_solana(message, key); }

std::string solana_link_message(std::string_view text) {
    // UTF-8 -> UTF-16, full lower-case mapping of the root locale, back to UTF-8.
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 never needs more UTF-16 units than it has bytes, so the input size is enough, with one
    // unit spare for a terminator.
    std::u16string wide(text.size() + 1, u'\0');
    std::int32_t len = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &len, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xfffd, nullptr, &status);
    wide.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);

    status = U_ZERO_ERROR;
    // This first call only measures, since lower-casing can change the length: U+0130 is one unit
    // and becomes two. It reports a buffer overflow in status by design, so status must be reset
    // before the real call.
    const std::int32_t needed = u_strToLower(nullptr, 0, wide.data(), static_cast<std::int32_t>(wide.size()), "", &status);
    std::u16string lower(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), needed, wide.data(), static_cast<std::int32_t>(wide.size()), "", &status);

    // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so three per unit always fits.
    std::string out(lower.size() * 3, '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &len, lower.data(),
                       static_cast<std::int32_t>(lower.size()), 0xfffd, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
    return "velantrine-solana-link:" + out;
}

}  // namespace fennimar_utils::crypto
