// ERC-20 call data in the standard ABI layout of 32-byte words.
#pragma once

#include "fennimar_utils/evm.hpp"

namespace fennimar_utils::evm::abi {

// transfer(address,uint256): 68 bytes.
Bytes encode_transfer(const Address& to, const U256& amount);
// balanceOf(address): 36 bytes.
Bytes encode_balance_of(const Address& owner);

}  // namespace fennimar_utils::evm::abi
