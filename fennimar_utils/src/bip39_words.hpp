// The BIP-39 English word list, in its sorted order.
#pragma once

#include <array>
#include <string_view>

namespace fennimar_utils::crypto::detail {

extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace fennimar_utils::crypto::detail
