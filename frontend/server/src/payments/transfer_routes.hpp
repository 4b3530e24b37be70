// The wallet routes that pay out: send (any wallet to an address), transfer
// (agent wallet to an address, USDT only), refund (agent wallet back to the
// main wallet) and withdraw (main wallet to the cold wallet).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "router.hpp"
#include "wallet/files.hpp"

namespace velantrine::server::payments {

struct SendRequest {
    std::string to_address;
    std::string token;
    std::string amount;
    std::optional<std::string> from_wallet;  // none: the main wallet
};
struct TransferRequest {
    std::string from_wallet;
    std::string to_address;
    std::string token;
    std::string amount;
};
struct RefundRequest {
    std::string wallet_id;
    std::string token;
    std::string amount;
};
struct WithdrawRequest {
    std::string token;
    std::string amount;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, SendRequest& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, TransferRequest& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, RefundRequest& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WithdrawRequest& out);

// The body reader of a route's record, for the route table.
template <class T>
fennimar_utils::Status check_body(std::string_view body) {
    auto parsed = fennimar_utils::json::parse_record<T>(body);
    if (!parsed) return fennimar_utils::fail(std::move(parsed.error()));
    return {};
}

// POST /api/wallet/send
boost::asio::awaitable<net::Response> send(Call& call);
// POST /api/wallet/transfer
boost::asio::awaitable<net::Response> transfer(Call& call);
// POST /api/wallet/refund
boost::asio::awaitable<net::Response> refund(Call& call);
// POST /api/wallet/withdraw
boost::asio::awaitable<net::Response> withdraw(Call& call);

// The label of `wallet_id` in the manifest; the id itself when no entry has it.
std::string wallet_label(const wallet::WalletManifest& manifest, std::string_view wallet_id);

}  // namespace velantrine::server::payments
