// The usage-metrics routes: the backend's summary, history and per-key
// figures passed through with the master key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "router.hpp"

namespace velantrine::server::backend::metrics {

// Each checks the bearer key itself, then forwards without the local query.
boost::asio::awaitable<net::Response> proxy_summary(Call& call);
boost::asio::awaitable<net::Response> proxy_history(Call& call);
boost::asio::awaitable<net::Response> proxy_keys(Call& call);

}  // namespace velantrine::server::backend::metrics
