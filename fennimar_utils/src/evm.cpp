/*
 * Encodes and signs EVM transactions, and converts hex text and decimal amounts. Signing goes from
 * the field list to an RLP list behind a type byte, then to a Keccak digest and a recoverable
 * signature, and finally to a second encoding of the same fields with the signature appended.
 * Integers are stored big-endian and lose their leading zeros before RLP encoding. Amounts pass
 * through a 128-bit integer in both directions.
 */
#include "fennimar_utils/evm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/derive.hpp"

namespace fennimar_utils::evm {

namespace {

using u128 = unsigned __int128;

// Big-endian bytes of an integer without leading zero bytes.
Bytes trimmed_be(ByteView be) {
    // Zero gives an empty result, which RLP then encodes as the single byte 0x80.
    auto first = std::find_if(be.begin(), be.end(), [](std::uint8_t b) { return b != 0; });
    return Bytes(first, be.end());
}

Bytes be_u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return trimmed_be(out);
}

// Head of a string (base 0x80) or list (base 0xc0) whose payload has `length` bytes.
Bytes rlp_head(std::uint8_t base, std::size_t length) {
    // Up to 55 bytes the length fits in the head byte. Beyond that the head byte gives the size of
    // the length, which follows it: a 1024-byte string starts with b9 04 00, where b9 is 0x80 + 55
    // + 2.
    if (length <= 55) return Bytes{static_cast<std::uint8_t>(base + length)};
    Bytes len = be_u64(length);
    Bytes head{static_cast<std::uint8_t>(base + 55 + len.size())};
    head.insert(head.end(), len.begin(), len.end());
    return head;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unsigned decimal text to 128 bits, with the integer reader's error texts.
Result<u128> parse_u128(std::string_view text) {
    if (text.empty()) return fail(NetError::from_text("cannot parse integer from empty string"));
    std::string_view digits = text;
    // A lone "+" is not stripped, so it is reported as an invalid digit and not read as zero.
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    u128 value = 0;
    constexpr u128 kMax = ~u128{0};
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(NetError::from_text("invalid digit found in string"));
        const auto d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. value * 10 + d
        // fits exactly when value is at most (kMax - d) / 10.
        if (value > (kMax - d) / 10) return fail(NetError::from_text("number too large to fit in target type"));
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

Bytes rlp_encode_bytes(ByteView bytes) {
    // A single byte below 0x80 is its own encoding: 7f stays 7f, but 80 becomes 81 80.
    if (bytes.size() == 1 && bytes[0] < 0x80) return Bytes{bytes[0]};
    Bytes out = rlp_head(0x80, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes rlp_encode_u64(std::uint64_t value) { return rlp_encode_bytes(be_u64(value)); }

Bytes rlp_encode_u256(const U256& value) { return rlp_encode_bytes(trimmed_be(value)); }

// The items must already be RLP encoded, as they are joined unchanged. No items at all gives the
// single byte 0xc0.
Bytes rlp_encode_list(const std::vector<Bytes>& items) {
    std::size_t payload = 0;
    for (const auto& item : items) payload += item.size();
    Bytes out = rlp_head(0xc0, payload);
    out.reserve(out.size() + payload);
    for (const auto& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
}

std::vector<Bytes> Eip1559Transaction::rlp_fields_unsigned() const {
    // RLP carries no field names, so this order is the format. The last entry is the access list,
    // always empty here.
    return {rlp_encode_u64(chain_id),
            rlp_encode_u64(nonce),
            rlp_encode_u64(max_priority_fee_per_gas),
            rlp_encode_u64(max_fee_per_gas),
            rlp_encode_u64(gas_limit),
            rlp_encode_bytes(to),
            rlp_encode_u256(value),
            rlp_encode_bytes(data),
            rlp_encode_list({})};
}

Bytes Eip1559Transaction::encode_for_signing() const {
    // The type byte stands before the list, outside its length, and is part of what gets hashed.
    Bytes out{0x02};
    Bytes list = rlp_encode_list(rlp_fields_unsigned());
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

Bytes Eip1559Transaction::encode_signed(std::uint64_t y_parity, const U256& r, const U256& s) const {
    // Starting from the same nine fields keeps the signed transaction in step with the bytes that
    // were hashed. The list head is computed afresh because three more items make the payload
    // longer.
    auto fields = rlp_fields_unsigned();
    fields.push_back(rlp_encode_u64(y_parity));
    fields.push_back(rlp_encode_u256(r));
    fields.push_back(rlp_encode_u256(s));
    Bytes out{0x02};
    Bytes list = rlp_encode_list(fields);
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

Result<Bytes> Eip1559Transaction::sign(ByteView private_key) const {
    auto key = crypto::SigningKey::from_bytes(private_key);
    if (!key)
        return fail(NetError::from_text(fmt::format("invalid private key: {}", key.error().message.value_or(""))));
    // The digest is made here because sign_prehash_recoverable does no hashing. Its recovery id is
    // 0 or 1 and serves as the y parity.
    const crypto::Hash32 digest = crypto::keccak256(encode_for_signing());
    auto sig = key->sign_prehash_recoverable(digest);
    if (!sig) return fail(NetError::from_text(fmt::format("signing failed: {}", sig.error().message.value_or(""))));
    return encode_signed(sig->recovery_id, sig->r, sig->s);
}

Result<std::string> Eip1559Transaction::sign_hex(ByteView private_key) const {
    FU_TRY(Bytes raw, sign(private_key));
    return bytes_to_hexadecimal(raw);
}

Result<Bytes> hexadecimal_to_bytes(std::string_view text) {
    // Only a lower-case "0x" is removed. Positions in later errors count from after the prefix and
    // name the first digit of the pair, so "0x12g4" reports position 2.
    if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
    if (text.size() % 2 != 0) return err("hex string has odd length");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return fail(NetError::from_text(fmt::format("invalid hex char at position {}", i)));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string bytes_to_hexadecimal(ByteView bytes) { return "0x" + crypto::hex::encode(bytes); }

Result<Address> parse_address(std::string_view text) {
    FU_TRY(Bytes bytes, hexadecimal_to_bytes(text));
    // The length is checked before the copy because the destination array has a fixed size.
    if (bytes.size() != 20) return err(fmt::format("address must be 20 bytes, got {}", bytes.size()));
    Address out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Result<U256> amount_to_u256(std::string_view amount, std::uint8_t decimals) {
    std::vector<std::string_view> pieces;
    // Splits at every dot, so "1.2.3" yields three pieces and is refused below, while "1." yields
    // two, the second empty.
    for (std::size_t start = 0;;) {
        const auto dot = amount.find('.', start);
        pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() > 2) return err(fmt::format("invalid amount: {}", amount));

    std::string fraction(pieces.size() == 2 ? pieces[1] : std::string_view());
    // Digits beyond `decimals` are dropped, never rounded.
    fraction.resize(decimals, '0');
    // Joining the digits scales the amount without floating point: "1.5" with 6 decimals becomes
    // "1" + "500000", or 1500000.
    std::string joined = std::string(pieces[0]) + fraction;
    const auto first = joined.find_first_not_of('0');
    // Only zeros, or nothing at all, means zero. Returning here also ensures that parse_u128 is
    // never given an empty string.
    if (first == std::string::npos) return U256{};

    auto value = parse_u128(std::string_view(joined).substr(first));
    if (!value)
        return fail(NetError::from_text(fmt::format("invalid amount '{}': {}", amount, *value.error().message)));
    U256 out{};
    u128 v = *value;
    // Fills bytes 31 down to 16 from the low end. The upper 16 bytes stay zero because the value
    // has at most 128 bits.
    for (int i = 31; i >= 16; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return out;
}

std::string u256_to_amount(const U256& value, std::uint8_t decimals) {
    u128 v = 0;
    // Reads the same 16 low bytes that amount_to_u256 writes.
    for (std::size_t i = 16; i < 32; ++i) v = v << 8 | value[i];
    if (v == 0) return "0.00";

    // Above 38 decimals the scale passes 2^128: every value is then all fraction.
    u128 scale = 1;
    bool scale_exceeds = false;
    for (unsigned i = 0; i < decimals && !scale_exceeds; ++i) {
        // The test comes before the multiplication, so scale never wraps. 10^38 still fits in 128
        // bits.
        if (scale > ~u128{0} / 10) scale_exceeds = true;
        else scale *= 10;
    }
    const u128 whole = scale_exceeds ? 0 : v / scale;
    const u128 rest = scale_exceeds ? v : v % scale;

    auto to_text = [](u128 n) {
        std::string s;
        // The loop body runs at least once so that zero gives "0". Digits come out lowest first
        // and are reversed afterwards.
        do {
            s.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
            n /= 10;
        } while (n != 0);
        std::reverse(s.begin(), s.end());
        return s;
    };
    std::string filled = to_text(rest);
    // Restores the zeros lost in the conversion: 5 with 3 decimals has to read 0.005, not 0.5.
    if (filled.size() < decimals) filled.insert(0, decimals - filled.size(), '0');
    std::string fraction = filled;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // Trimming keeps at least two places where there are that many: 1500000 with 6 decimals gives
    // "1.50". With 0 decimals only one digit exists, so 5 gives "5.0".
    if (fraction.size() < 2) fraction = filled.substr(0, 2);
    return to_text(whole) + "." + fraction;
}

}  // namespace fennimar_utils::evm
