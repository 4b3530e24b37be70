// The fixed table of the blockchain networks the wallet and payments support,
// the one transferable token (USDT) and the lookups over them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velantrine::server::wallet::chain {

enum class ChainFamily : std::uint8_t { Evm = 0, Solana = 1 };

// "Evm" or "Solana".
std::string_view to_string(ChainFamily family);

struct NetworkInfo {
    std::string_view name;
    std::string_view id;
    std::string_view rpc_url;
    std::string_view native_symbol;
    std::string_view usdt_address;
    std::uint64_t chain_id = 0;
    ChainFamily family = ChainFamily::Evm;
    // Decimals of that USDT contract or mint, as the token itself reports them.
    std::uint8_t usdt_decimals = 6;
};

// The eight rows in their fixed order.
std::span<const NetworkInfo> networks();

// The row whose id equals `id` byte for byte; none for any other text.
const NetworkInfo* network_by_id(std::string_view id);

// The row used when a stored network id is not in the table.
const NetworkInfo& base_network();

const NetworkInfo& solana_network();

// USDT: the only token besides each network's native coin.
struct Token {
    static constexpr std::string_view kSymbol = "USDT";
    // The contract (EVM) or mint (Solana, chain id 0) of the network with this chain id.
    std::optional<std::string_view> contract_address(std::uint64_t chain_id) const;
    // Decimals of the USDT of that chain: 18 on BNB Smart Chain, 6 elsewhere.
    // Amounts shown and sent are scaled by it.
    std::uint8_t decimals(std::uint64_t chain_id) const;
};

// USDT for a chain id of the table, else nothing.
std::vector<Token> tokens_for_chain(std::uint64_t chain_id);

}  // namespace velantrine::server::wallet::chain
