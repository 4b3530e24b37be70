// What every wallet transfer route shares: the sender's key copied out of the
// unlocked wallet, the token and agent-wallet checks that answer HTTP
// requests, and the dispatch to the chain operation for the network's family.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "payments/transaction.hpp"
#include "state/state.hpp"
#include "velantrine/net/http_types.hpp"
#include "wallet/chain.hpp"
#include "wallet/files.hpp"

namespace velantrine::server::payments {

// A copy of a wallet's signing key (wiped when dropped) and its address.
struct Sender {
    fennimar_utils::crypto::SecureBuffer key;
    std::string address;
};

// The key and address of `wallet_id` for `family`; none when either is missing.
std::optional<Sender> resolve_sender(const state::AppState& state, std::string_view wallet_id,
                                     wallet::chain::ChainFamily family);

// True for the network's native coin, false for USDT (letter case ignored);
// else the 400 answer naming the token as sent.
std::expected<bool, net::Response> validate_transferable_token(std::string_view token, const state::AppState& state);

// The index of an agent wallet named "wallet-{index}"; else the 403 answer.
std::expected<std::uint32_t, net::Response> require_agent_wallet(std::string_view wallet_id,
                                                                 const wallet::WalletManifest& manifest);

// The settings' gas limit, 200000 when unset.
std::uint64_t gas_limit_or_default(const std::optional<std::uint64_t>& setting);

// Runs the transfer on the chain the family and `is_native` pick; the hash
// or signature, or the operation's error unchanged.
boost::asio::awaitable<fennimar_utils::Result<transaction::Sent>> dispatch_transfer(
    fennimar_utils::crypto::ByteView key, std::string from, std::string to, std::string token, std::string amount,
    std::string rpc_url, std::uint64_t chain_id, wallet::chain::ChainFamily family, bool is_native,
    std::uint64_t erc20_gas_limit, std::uint64_t native_gas_limit, transaction::SendHooks hooks = {});

}  // namespace velantrine::server::payments
