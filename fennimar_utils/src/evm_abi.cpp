/*
 * Builds call data for two token functions: a four-byte selector, then each argument as a 32-byte
 * word.
 */
#include "fennimar_utils/evm_abi.hpp"

namespace fennimar_utils::evm::abi {

namespace {

constexpr std::uint8_t kTransferSelector[] = {0xa9, 0x05, 0x9c, 0xbb};
constexpr std::uint8_t kBalanceOfSelector[] = {0x70, 0xa0, 0x82, 0x31};

void push_address_word(Bytes& out, const Address& address) {
    // Addresses are right-aligned, so 12 zero bytes precede the 20 of the address.
    out.insert(out.end(), 12, 0);
    out.insert(out.end(), address.begin(), address.end());
}

}  // namespace

Bytes encode_transfer(const Address& to, const U256& amount) {
    Bytes out(std::begin(kTransferSelector), std::end(kTransferSelector));
    // 4 + 32 + 32 bytes; the amount is already a full big-endian word.
    out.reserve(68);
    push_address_word(out, to);
    out.insert(out.end(), amount.begin(), amount.end());
    return out;
}

Bytes encode_balance_of(const Address& owner) {
    Bytes out(std::begin(kBalanceOfSelector), std::end(kBalanceOfSelector));
    out.reserve(36);
    push_address_word(out, owner);
    return out;
}

}  // namespace fennimar_utils::evm::abi
