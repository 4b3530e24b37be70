// EVM values and EIP-1559 transactions: RLP encoding, signing with
// secp256k1, hex text, addresses and decimal amounts. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::evm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Unsigned 256-bit value, big-endian.
using U256 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

// A type-2 transaction; the access list is always empty and `to` always set.
struct Eip1559Transaction {
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    std::uint64_t max_priority_fee_per_gas = 0;
    std::uint64_t max_fee_per_gas = 0;
    std::uint64_t gas_limit = 0;
    Address to{};
    U256 value{};
    Bytes data;

    // The 9 encoded items of the unsigned transaction, access list last.
    std::vector<Bytes> rlp_fields_unsigned() const;
    // 0x02 || rlp([9 items])
    Bytes encode_for_signing() const;
    // 0x02 || rlp([9 items, y_parity, r, s])
    Bytes encode_signed(std::uint64_t y_parity, const U256& r, const U256& s) const;
    // Keccak-256 of encode_for_signing, signed with RFC 6979 nonces and low s.
    Result<Bytes> sign(ByteView private_key) const;
    // sign() as "0x" + lower-case hex: the raw transaction a node accepts.
    Result<std::string> sign_hex(ByteView private_key) const;
};

Bytes rlp_encode_bytes(ByteView bytes);
Bytes rlp_encode_u64(std::uint64_t value);
Bytes rlp_encode_u256(const U256& value);
Bytes rlp_encode_list(const std::vector<Bytes>& items);

// One optional lower-case "0x" prefix, then pairs of hex digits of either case.
Result<Bytes> hexadecimal_to_bytes(std::string_view text);
std::string bytes_to_hexadecimal(ByteView bytes);

// 20 bytes from hex text, no checksum test.
Result<Address> parse_address(std::string_view text);

// Decimal text to base units; extra fraction digits are cut, at most 2^128 - 1.
Result<U256> amount_to_u256(std::string_view amount, std::uint8_t decimals);
// Base units (low 128 bits) to decimal text with at least two fraction digits.
std::string u256_to_amount(const U256& value, std::uint8_t decimals);

}  // namespace fennimar_utils::evm
