// Reading back what the payment code sent to the fake chain node: EIP-1559
// raw transactions (fields and the signer recovered with libsecp256k1) and
// Solana wire transactions (signature checked with OpenSSL's ed25519).
#pragma once

#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/solana.hpp"

namespace velantrine::server::payments::testing {

using Bytes = std::vector<std::uint8_t>;

// Either a byte string or a list: bytes is filled when list is false, items when it is true.
struct RlpItem {
    bool list = false;
    Bytes bytes;
    std::vector<RlpItem> items;
};

// Big-endian bytes to a number: {0x01, 0x00} gives 256. No bytes give 0, which is how RLP writes
// zero. Beyond eight bytes the leading ones are shifted out, so it suits only values that fit 64
// bits.
inline std::uint64_t be_number(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// One item at `pos`; `pos` moves past it.
inline RlpItem rlp_decode(const Bytes& in, std::size_t& pos) {
    if (pos >= in.size()) throw std::runtime_error("rlp: truncated");
    const std::uint8_t b = in[pos];
    RlpItem out;
    std::size_t length = 0;
    // A byte below 0x80 is its own encoding, with no length before it.
    if (b < 0x80) {
        out.bytes = {b};
        ++pos;
        return out;
    }
    if (b <= 0xb7) {
        // Short string, length in the first byte: 0x83 means three bytes follow, 0x80 an empty
        // string.
        length = b - 0x80;
        ++pos;
    } else if (b <= 0xbf) {
        // Long string: the first byte tells how many length bytes follow. 0xb8 0x38 is one length
        // byte and 56 bytes of content.
        const std::size_t n = b - 0xb7;
        length = be_number(&in[pos + 1], n);
        pos += 1 + n;
    } else if (b <= 0xf7) {
        out.list = true;
        // Short list: the length counts encoded bytes, not items, so 0xc2 0x01 0x02 is a list of
        // two one-byte items and 0xc0 an empty one.
        length = b - 0xc0;
        ++pos;
    } else {
        out.list = true;
        const std::size_t n = b - 0xf7;
        length = be_number(&in[pos + 1], n);
        pos += 1 + n;
    }
    // pos is at the content by now, whichever header form came before.
    if (pos + length > in.size()) throw std::runtime_error("rlp: length past the end");
    if (!out.list) {
        out.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                         in.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        return out;
    }
    // Items are read one after another until the list's bytes are used up; each call moves pos
    // past its item.
    const std::size_t end = pos + length;
    while (pos < end) out.items.push_back(rlp_decode(in, pos));
    return out;
}

inline std::uint64_t as_u64(const RlpItem& item) { return be_number(item.bytes.data(), item.bytes.size()); }

struct EvmTx {
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    std::uint64_t max_priority_fee = 0;
    std::uint64_t max_fee = 0;
    std::uint64_t gas_limit = 0;
    std::string to;     // 0x + lower-case hex
    Bytes value;        // minimal big-endian
    std::string data;   // 0x + lower-case hex, "0x" when empty
    std::string signer; // 0x + lower-case hex, recovered from the signature
};

inline std::string hex0x(const Bytes& b) { return "0x" + fennimar_utils::crypto::hex::encode(b); }

// A raw type-2 transaction as "0x…" hex.
inline EvmTx decode_evm(const std::string& raw_hex) {
    auto raw = fennimar_utils::evm::hexadecimal_to_bytes(raw_hex);
    if (!raw || raw->empty() || (*raw)[0] != 0x02) throw std::runtime_error("not a type-2 transaction");
    // Starts after the type byte, which stands outside the RLP list.
    std::size_t pos = 1;
    const RlpItem list = rlp_decode(*raw, pos);
    // Nine signed fields, then the y parity, r and s.
    if (!list.list || list.items.size() != 12) throw std::runtime_error("expected 12 items");
    EvmTx tx;
    tx.chain_id = as_u64(list.items[0]);
    tx.nonce = as_u64(list.items[1]);
    tx.max_priority_fee = as_u64(list.items[2]);
    tx.max_fee = as_u64(list.items[3]);
    tx.gas_limit = as_u64(list.items[4]);
    tx.to = hex0x(list.items[5].bytes);
    tx.value = list.items[6].bytes;
    tx.data = hex0x(list.items[7].bytes);

    // The signing hash covers 0x02 || rlp(first nine items).
    std::vector<Bytes> nine;
    for (int i = 0; i < 9; ++i) {
        const RlpItem& it = list.items[static_cast<std::size_t>(i)];
        // The ninth item is the access list. A list is re-encoded as empty, so the signer comes
        // out right only for a transaction without access entries.
        nine.push_back(it.list ? fennimar_utils::evm::rlp_encode_list({}) : fennimar_utils::evm::rlp_encode_bytes(it.bytes));
    }
    Bytes preimage{0x02};
    const Bytes body = fennimar_utils::evm::rlp_encode_list(nine);
    preimage.insert(preimage.end(), body.begin(), body.end());
    const auto digest = fennimar_utils::crypto::keccak256(preimage);

    std::uint8_t sig64[64] = {};
    const Bytes& r = list.items[10].bytes;
    const Bytes& s = list.items[11].bytes;
    // RLP integers have no leading zeros, so r and s are right-aligned in their 32-byte halves: a
    // 31-byte r starts at sig64 + 1 and leaves a zero in front.
    std::copy(r.begin(), r.end(), sig64 + 32 - r.size());
    std::copy(s.begin(), s.end(), sig64 + 64 - s.size());
    const int recid = static_cast<int>(as_u64(list.items[9]));
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_pubkey pub;
    std::uint8_t out[65];
    std::size_t out_len = sizeof out;
    const bool ok = secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, sig64, recid) &&
                    secp256k1_ecdsa_recover(ctx, &pub, &sig, digest.data()) &&
                    secp256k1_ec_pubkey_serialize(ctx, out, &out_len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // Released before the check, so the throw does not leak it.
    secp256k1_context_destroy(ctx);
    if (!ok) throw std::runtime_error("signer not recoverable");
    // The address is the last 20 bytes of the Keccak-256 hash of the key without its leading 0x04
    // format byte.
    const auto h = fennimar_utils::crypto::keccak256(fennimar_utils::crypto::ByteView(out + 1, 64));
    tx.signer = hex0x(Bytes(h.begin() + 12, h.end()));
    return tx;
}

// ERC-20 transfer(to, amount) call data for comparison.
inline std::string erc20_data(const std::string& to, const std::string& amount_hex64) {
    std::string addr = to.substr(2);
    for (auto& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The four-byte selector, then the address padded to a 32-byte word: 24 zeros and 40 hex
    // digits make 64. amount_hex64 has to come padded to 64 digits already.
    return "0xa9059cbb" + std::string(24, '0') + addr + amount_hex64;
}

struct SolInstruction {
    std::string program;
    std::vector<std::string> accounts;
    Bytes data;
};
struct SolTx {
    std::vector<std::string> account_keys;
    std::vector<SolInstruction> instructions;
    bool signature_valid = false;
};

// Solana's compact length: seven bits a byte, lowest group first, with the top bit set while more
// follow. 0x80 0x01 is 0 + (1 << 7) = 128.
inline std::size_t short_vec(const Bytes& in, std::size_t& pos) {
    std::size_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = in.at(pos++);
        v |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
}

// A base64 wire transaction with one signature, checked against the first key.
inline SolTx decode_solana(const std::string& base64_wire) {
    auto wire = fennimar_utils::base64_decode(base64_wire);
    if (!wire) throw std::runtime_error("bad base64");
    const Bytes in(wire->begin(), wire->end());
    std::size_t pos = 0;
    if (short_vec(in, pos) != 1) throw std::runtime_error("expected one signature");
    const Bytes signature(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + 64));
    pos += 64;
    // The signature covers everything from the header to the end, so this start is kept for the
    // check below.
    const std::size_t message_start = pos;
    pos += 3;  // header
    SolTx tx;
    const std::size_t n_keys = short_vec(in, pos);
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < n_keys; ++i, pos += 32) {
        keys.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + 32));
        tx.account_keys.push_back(fennimar_utils::crypto::base58_encode(keys.back()));
    }
    pos += 32;  // blockhash
    const std::size_t n_instr = short_vec(in, pos);
    for (std::size_t i = 0; i < n_instr; ++i) {
        SolInstruction ins;
        // Instructions name programs and accounts by position in the key table; at() throws on a
        // position outside it.
        ins.program = tx.account_keys.at(in.at(pos++));
        const std::size_t n_acc = short_vec(in, pos);
        for (std::size_t a = 0; a < n_acc; ++a) ins.accounts.push_back(tx.account_keys.at(in.at(pos++)));
        const std::size_t n_data = short_vec(in, pos);
        ins.data.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n_data));
        pos += n_data;
        tx.instructions.push_back(std::move(ins));
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys.at(0).data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes inside the algorithm, so no digest is named and the message is verified in
    // one call.
    tx.signature_valid = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                         EVP_DigestVerify(md, signature.data(), signature.size(), in.data() + message_start,
                                          in.size() - message_start) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return tx;
}

// An ed25519 signature (base58) of `message` by the base58 public key.
inline bool ed25519_verifies(const std::string& pubkey_b58, const std::string& message, const std::string& sig_b58) {
    auto pub = fennimar_utils::solana::pubkey_from_base58(pubkey_b58);
    auto sig = fennimar_utils::crypto::bs58::decode(sig_b58).into_vec();
    if (!pub || !sig || sig->size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A failed allocation or a malformed key ends the chain early and counts as not verified; both
    // free calls accept null.
    const bool ok = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(md, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace velantrine::server::payments::testing
