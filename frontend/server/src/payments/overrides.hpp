// What tests replace in the payment code: the clock of the confirmation waits,
// the EVM node's request time-out and the built-in chain endpoints. The real
// ones unless set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/pacer.hpp"
#include "wallet/chain.hpp"

namespace velantrine::server::payments {

// The clock and pause of every confirmation wait; a wait keeps the one it began with.
std::shared_ptr<const fennimar_utils::async::Pacer> pacer();
// Replaces it; nullopt puts the system clock back. Call while no transfer runs.
void set_pacer(std::optional<fennimar_utils::async::Pacer> pacer);

// How long one EVM node request may take: 15 s, the Solana client's.
std::chrono::milliseconds evm_request_timeout();
// Replaces it; nullopt puts the 15 s back.
void set_evm_request_timeout(std::optional<std::chrono::milliseconds> timeout);

// The built-in JSON-RPC endpoint of a network row (where no custom endpoint applies).
std::string builtin_rpc_url(const wallet::chain::NetworkInfo& network);
// Points every built-in endpoint at `url`; nullopt restores the table's.
void override_builtin_rpc_url(std::optional<std::string> url);

}  // namespace velantrine::server::payments
