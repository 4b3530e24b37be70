// BIP-39 recovery phrases with the English word list: making a new phrase,
// checking one, and turning it into its 64-byte seed.
#pragma once

#include <string>
#include <string_view>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"

namespace fennimar_utils::crypto {

// 12 words from 128 random bits, separated by single spaces.
Result<std::string> generate_mnemonic();

// NFKD, split at runs of white space, 12/15/18/21/24 known words, checksum.
// Refusals read "invalid seed phrase: {reason}".
Status validate_mnemonic(std::string_view phrase);

// The validated phrase's seed with an empty BIP-39 passphrase (64 bytes).
Result<SecureBuffer> mnemonic_to_seed(std::string_view phrase);

}  // namespace fennimar_utils::crypto
