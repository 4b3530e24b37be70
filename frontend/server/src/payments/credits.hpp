// The credit routes: balance and history as the cloud backend keeps them,
// and buying credits with USDT from the main wallet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "router.hpp"

namespace velantrine::server::payments::credits {

struct PurchaseRequest {
    std::string token;
    std::string amount;
    std::optional<std::string> chain;  // "solana" pays on Solana
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, PurchaseRequest& out);
fennimar_utils::Status check_purchase_body(std::string_view body);

// Nothing for USDT in any letter case, else the 400 answer.
std::optional<net::Response> validate_purchase_token(std::string_view token);
// The amount, a whole number of dollars from 5 up; else the 400 answer.
std::expected<double, net::Response> validate_purchase_amount(std::string_view amount);

// GET /api/credits/balance: the backend's answer, else the cached balance.
boost::asio::awaitable<net::Response> balance(Call& call);
// GET /api/credits/history: passed through.
boost::asio::awaitable<net::Response> history(Call& call);
// POST /api/credits/purchase
boost::asio::awaitable<net::Response> purchase(Call& call);

}  // namespace velantrine::server::payments::credits
