// Moving value on chain: the native coin or USDT from one key to one address,
// on an EVM network (EIP-1559) or on Solana, then up to 60 seconds of waiting
// to see it confirmed. Not seen in time still counts as sent; only a failure
// the chain reports is an error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/solana.hpp"
#include "wallet/chain.hpp"

namespace velantrine::server::payments::transaction {

using fennimar_utils::crypto::ByteView;
using fennimar_utils::Result;

inline constexpr std::uint64_t kConfirmationBudgetSecs = 60;

// Told the hash (EVM) or signature (Solana) as soon as the node took the
// transaction, before the confirmation wait.
using OnBroadcast = std::function<void(const std::string&)>;

// Amounts are decimal text in whole coins or tokens. EVM transfers from one
// sender on one chain are serialised from the nonce query to the broadcast.
boost::asio::awaitable<Result<std::string>> transfer_native(ByteView key, std::string from, std::string to,
                                                            std::string amount, std::string rpc_url,
                                                            std::uint64_t chain_id, std::uint64_t gas_limit,
                                                            OnBroadcast on_broadcast = {});
// USDT scaled by the chain's own token decimals (18 on BNB Smart Chain).
boost::asio::awaitable<Result<std::string>> transfer_stablecoin(ByteView key, std::string from, std::string to,
                                                                wallet::chain::Token token, std::string amount,
                                                                std::string rpc_url, std::uint64_t chain_id,
                                                                std::uint64_t gas_limit,
                                                                OnBroadcast on_broadcast = {});
// The network half of transfer_stablecoin; `decimals` only shapes the log line.
boost::asio::awaitable<Result<std::string>> send_erc20_transfer(ByteView key, std::string from, std::string to,
                                                                std::string contract,
                                                                fennimar_utils::evm::U256 token_amount,
                                                                std::uint8_t decimals, std::string rpc_url,
                                                                std::uint64_t chain_id, std::uint64_t gas_limit,
                                                                OnBroadcast on_broadcast = {});
boost::asio::awaitable<Result<std::string>> transfer_native_solana(ByteView key, std::string from, std::string to,
                                                                   std::string amount, std::string rpc_url,
                                                                   OnBroadcast on_broadcast = {});
// The recipient's associated token account is created in the same
// transaction when the recipient holds no USDT account yet.
boost::asio::awaitable<Result<std::string>> transfer_usdt_solana(ByteView key, std::string from, std::string to,
                                                                 std::string amount, std::string rpc_url,
                                                                 OnBroadcast on_broadcast = {});
// Polls the signature's status every second for up to 60 seconds.
boost::asio::awaitable<Result<std::string>> wait_for_solana_signature(fennimar_utils::solana::SolanaRpcClient& client,
                                                                      std::string signature);

}  // namespace velantrine::server::payments::transaction
