// Reading back the recovery phrase or the main private key: an admin token,
// an open session and the passphrase again; the secret is decrypted afresh.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server::wallet {

// Nothing when the caller may go on, else the 401 or 403 answer.
std::optional<net::Response> require_export_auth(const net::Request& request, const state::SharedState& state);

net::Response reveal_seed(const std::string& passphrase);
net::Response reveal_private_key(const std::string& passphrase);

// POST /api/wallet/export-seed
boost::asio::awaitable<net::Response> export_seed(Call& call);
// POST /api/wallet/export-private-key
boost::asio::awaitable<net::Response> export_private_key(Call& call);

}  // namespace velantrine::server::wallet
