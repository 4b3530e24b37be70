// The wallet list as the UI shows it: one entry per wallet with its addresses
// and balances on the selected network. Written as JSON only, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velantrine::server::wallet {

enum class WalletType : std::uint8_t { Main, Agent };

std::string_view to_string(WalletType t);

struct TokenBalance {
    std::string token;
    std::string balance;
    bool operator==(const TokenBalance&) const = default;
};

struct WalletListEntry {
    std::string id;
    WalletType wallet_type = WalletType::Main;
    std::string label;
    std::string address;
    std::optional<std::string> solana_address;  // left out of the JSON when absent
    std::vector<TokenBalance> balances;
    bool operator==(const WalletListEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TokenBalance& b);
void to_json(nlohmann::ordered_json& j, const WalletListEntry& e);

}  // namespace velantrine::server::wallet
