// This computer's mining device identity for the web interface, and a probe
// of whether an address serves this network's model API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "fennimar_utils/error.hpp"
#include "router.hpp"

namespace velantrine::server::mining {

fennimar_utils::Status check_probe_body(std::string_view body);

// GET /api/native/mining/device: creates the device id on first use.
boost::asio::awaitable<net::Response> device_info(Call& call);
// POST /api/native/mining/probe
boost::asio::awaitable<net::Response> probe_endpoint(Call& call);

}  // namespace velantrine::server::mining
