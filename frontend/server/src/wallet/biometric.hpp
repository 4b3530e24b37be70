// The biometric unlock routes under /api/native/biometric/: status, enable,
// disable, unlock, and the biometric variants of the two exports.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "native/biometric.hpp"
#include "router.hpp"

namespace velantrine::server::wallet {

net::Response biometric_error_response(native::biometric::BiometricError kind);

// The passphrase of the biometric record for the open session's main wallet,
// or the refusal to answer with.
boost::asio::awaitable<std::expected<std::string, net::Response>> biometric_export_passphrase(
    const net::Request& request, state::SharedState state);

boost::asio::awaitable<net::Response> biometric_status(Call& call);
boost::asio::awaitable<net::Response> biometric_enable(Call& call);
boost::asio::awaitable<net::Response> biometric_disable(Call& call);
boost::asio::awaitable<net::Response> biometric_unlock(Call& call);
boost::asio::awaitable<net::Response> biometric_export_seed(Call& call);
boost::asio::awaitable<net::Response> biometric_export_private_key(Call& call);

}  // namespace velantrine::server::wallet
