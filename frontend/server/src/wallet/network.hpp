// The wallet's two persisted settings: the selected network (switching it
// refreshes the balances) and the cold wallet address withdrawals go to.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "fennimar_utils/error.hpp"
#include "router.hpp"

namespace velantrine::server::wallet {

fennimar_utils::Status check_set_network_body(std::string_view body);
fennimar_utils::Status check_set_cold_body(std::string_view body);

// POST /api/wallet/network
boost::asio::awaitable<net::Response> set_network(Call& call);
// GET /api/wallet/cold
boost::asio::awaitable<net::Response> get_cold(Call& call);
// POST /api/wallet/set-cold
boost::asio::awaitable<net::Response> set_cold(Call& call);

}  // namespace velantrine::server::wallet
