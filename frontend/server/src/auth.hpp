// Admin tokens: the bearer keys of the local API, issued when a wallet session
// begins and checked by every protected route.
#pragma once

#include <optional>
#include <string>

#include "router.hpp"
#include "state/state.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::auth {

// The 401 answer of a refused key, with `message`.
net::Response refusal(std::string_view message);
// Nothing when the request carries an active admin token, else the 401 refusal.
std::optional<net::Response> require_auth(const net::Request& request, const state::AppState& state);

// 64 lower-case hex characters from 32 random bytes; neither stored nor logged.
std::string generate_admin_token();

// GET /api/v1/me
boost::asio::awaitable<net::Response> me(Call& call);
// POST /api/auth/revoke: revokes the bearer key the request carries.
boost::asio::awaitable<net::Response> revoke(Call& call);

}  // namespace velantrine::server::auth
