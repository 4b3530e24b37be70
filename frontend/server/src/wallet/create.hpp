// Putting a wallet in place: a new recovery phrase, an imported phrase or an
// imported private key. Old wallet files are kept as backups, never lost.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "fennimar_utils/error.hpp"
#include "router.hpp"

namespace velantrine::server::wallet {

fennimar_utils::Status check_init_seed_body(std::string_view body);
fennimar_utils::Status check_import_seed_body(std::string_view body);
fennimar_utils::Status check_import_key_body(std::string_view body);

// POST /api/wallet/init-seed
boost::asio::awaitable<net::Response> init_seed(Call& call);
// POST /api/wallet/import-seed
boost::asio::awaitable<net::Response> import_seed(Call& call);
// POST /api/wallet/import-key
boost::asio::awaitable<net::Response> import_key(Call& call);

}  // namespace velantrine::server::wallet
