// The wallet list with native and USDT balances on the selected network:
// the refresh that queries every wallet at once, the amount rules, and the
// list and refresh routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "wallet/chain.hpp"
#include "router.hpp"
#include "state/state.hpp"
#include "wallet/files.hpp"

namespace velantrine::server::wallet {

// A node's hex quantity as an amount text; "0.00" for zero or anything that
// is not at most 32 bytes of hex.
std::string hex_to_amount(std::string_view hex, std::uint8_t decimals);

// Rebuilds the wallet list in AppState; never fails (failed queries read "0.00").
boost::asio::awaitable<void> refresh_all_balances(state::SharedState state);

boost::asio::awaitable<WalletListEntry> build_evm_wallet_list_entry(WalletEntry entry, std::string rpc_url,
                                                                    std::string native_symbol,
                                                                    std::string evm_address,
                                                                    std::optional<std::string> solana_address,
                                                                    std::uint64_t chain_id);
boost::asio::awaitable<WalletListEntry> build_solana_wallet_list_entry(WalletEntry entry, std::string rpc_url,
                                                                       std::string native_symbol,
                                                                       std::string solana_address);
boost::asio::awaitable<std::string> query_token_balance(std::string rpc_url, std::string address,
                                                        std::uint64_t chain_id);
boost::asio::awaitable<std::string> query_native_balance(std::string rpc_url, std::string address);
boost::asio::awaitable<std::string> query_solana_token_balance(std::string rpc_url, std::string owner,
                                                               std::string mint);
boost::asio::awaitable<std::string> query_solana_native_balance(std::string rpc_url, std::string address);

// "0x1234...abcd" for addresses over 10 characters.
std::string shorten_address(std::string_view address);

// GET /api/wallet/all
boost::asio::awaitable<net::Response> list_all(Call& call);
// GET /api/wallet/balances
boost::asio::awaitable<net::Response> agent_balances(Call& call);
// POST /api/wallet/refresh
boost::asio::awaitable<net::Response> refresh(Call& call);

// {"wallets": the current list}; for the routes that answer with it.
net::Response wallet_list_answer(const state::SharedState& state, std::string_view extra_key = {},
                                 std::string_view extra_value = {});

}  // namespace velantrine::server::wallet
