// Pieces the payment routes share: the transfer plan copied out of the state,
// reading the route's body record, the history record and the answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "payments/dispatch.hpp"
#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server::payments {

// Everything a transfer needs once the state lock is let go.
struct Plan {
    Sender sender;
    std::string to;
    std::string rpc_url;
    std::uint64_t chain_id = 0;
    wallet::chain::ChainFamily family = wallet::chain::ChainFamily::Evm;
    bool is_native = false;
    std::uint64_t erc20_gas_limit = 0;
    std::uint64_t native_gas_limit = 0;
};
using Prepared = std::variant<Plan, net::Response>;

// The network in force, its endpoint and the gas limits; call under the lock.
void take_network(const state::AppState& s, Plan& plan);

// 400 "invalid or non-positive amount" for an amount that would move nothing.
std::optional<net::Response> refuse_zero_amount(const Plan& plan, const std::string& amount);

// How the history will name a transfer.
struct Labels {
    state::TransactionType type = state::TransactionType::Transfer;
    std::string from;
    std::string to;
};

// The transfer for the route's caller: it is not sent once the caller has
// gone. Its record is at the head of the history before the broadcast
// (unconfirmed, awaiting the chain) and is settled here by what came of it:
// gone when the node refused it, confirmed once mined, failed when the chain
// says so, and unconfirmed otherwise, for the retry pass to look up.
boost::asio::awaitable<fennimar_utils::Result<transaction::Sent>> run_plan(Plan& plan, const Call& call,
                                                                     const std::string& token,
                                                                     const std::string& amount, Labels labels);

// Under the write lock: the record with `hash` settled by the outcome.
// `sent` holds the transfer's standing, or the chain's verdict of failure.
void settle_record(const state::SharedState& st, const std::string& hash,
                   const fennimar_utils::Result<transaction::Sent>& sent);

net::Response wallet_locked();
// 400 "invalid or non-positive amount"
net::Response invalid_amount();
// 200 {"status": "ok", "tx_hash": hash}; for a transfer the node could not
// be asked about, or did not know, 502 {"error": why, "tx_hash": hash}
net::Response transfer_sent(const transaction::Sent& sent);
// A new payment while kAwaitingChainLimit records await the chain.
inline constexpr std::string_view kAwaitingCeiling =
    "50 payments are still awaiting the chain; no new one is sent until some of them are settled";
// 409 kAwaitingCeiling when the ceiling refused it; else 500 "transaction failed: {}"
net::Response transfer_failed(const fennimar_utils::NetError& e);

// The frame has read the body as T already; this reads it into the record.
template <class T>
std::expected<T, net::Response> body_as(const Call& call) {
    auto record = fennimar_utils::json::read_record<T>(call.body);
    if (!record) return std::unexpected(net::Response::error(400, record.error().message.value_or("")));
    return std::move(*record);
}

}  // namespace velantrine::server::payments
