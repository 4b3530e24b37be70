/*
 * Keeps the supported networks in one constant table and answers lookups over it by linear scan.
 * Results point into that table, so they stay valid for the whole run and nobody frees them. Token
 * holds no data of its own and finds its contract and decimals by chain id on each call.
 */
#include "wallet/chain.hpp"

#include <array>

namespace velantrine::server::wallet::chain {

namespace {

// Addresses are kept exactly as published, mixed case included.
constexpr std::array<NetworkInfo, 8> kNetworks{{
    {"Ethereum", "ethereum", "https://ethereum-rpc.publicnode.com", "ETH",
     "0xdAC17F958D2ee523a2206206994597C13D831ec7", 1, ChainFamily::Evm},
    {"HyperEVM", "hyperevm", "https://rpc.hyperliquid.xyz/evm", "HYPE",
     "0xB8CE59FC3717ada4C02eaDF9682A9e934F625ebb", 999, ChainFamily::Evm},
    {"Arbitrum", "arbitrum", "https://arb1.arbitrum.io/rpc", "ETH", "0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9",
     42161, ChainFamily::Evm},
    {"Monad", "monad", "https://rpc.monad.xyz", "MON", "0xe7cd86e13ac4309349f30b3435a9d337750fc82d", 143,
     ChainFamily::Evm},
    {"Binance Smart Chain", "bsc", "https://bsc-dataseed.bnbchain.org", "BNB",
     "0x55d398326f99059fF775485246999027B3197955", 56, ChainFamily::Evm, 18},
    {"Base", "base", "https://mainnet.base.org", "ETH", "0xfde4C96c8593536E31F229EA8f37b2ADa2699bb2", 8453,
     ChainFamily::Evm},
    {"Polygon", "polygon", "https://polygon-rpc.com", "POL", "0xc2132D05D31c914a87C6611C10748AEb04B58e8F", 137,
     ChainFamily::Evm},
    {"Solana", "solana", "https://api.mainnet-beta.solana.com", "SOL",
     "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", 0, ChainFamily::Solana},
}};

// Solana's row has chain id 0, so 0 is a valid lookup and not a marker for "none". The first match
// wins, so chain ids must stay unique.
const NetworkInfo* by_chain_id(std::uint64_t chain_id) {
    for (const auto& n : kNetworks)
        if (n.chain_id == chain_id) return &n;
    return nullptr;
}

}  // namespace

std::string_view to_string(ChainFamily family) { return family == ChainFamily::Evm ? "Evm" : "Solana"; }

std::span<const NetworkInfo> networks() { return kNetworks; }

const NetworkInfo* network_by_id(std::string_view id) {
    for (const auto& n : kNetworks)
        if (n.id == id) return &n;
    return nullptr;
}

// The pointer is dereferenced unchecked, here and in solana_network, so the rows "base" and
// "solana" must stay in the table.
const NetworkInfo& base_network() { return *network_by_id("base"); }

const NetworkInfo& solana_network() { return *network_by_id("solana"); }

std::optional<std::string_view> Token::contract_address(std::uint64_t chain_id) const {
    if (const auto* n = by_chain_id(chain_id)) return n->usdt_address;
    return std::nullopt;
}

std::uint8_t Token::decimals(std::uint64_t chain_id) const {
    if (const auto* n = by_chain_id(chain_id)) return n->usdt_decimals;
    return 6;
}

std::vector<Token> tokens_for_chain(std::uint64_t chain_id) {
    if (by_chain_id(chain_id)) return {Token{}};
    return {};
}

}  // namespace velantrine::server::wallet::chain
