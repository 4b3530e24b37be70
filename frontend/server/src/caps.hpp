// GET /api/native/caps: who this server is (app, version, build) and what it can do.
#pragma once

#include <string>
#include <vector>

#include "router.hpp"

namespace velantrine::server::caps {

// The optional abilities of this build on this platform, in their fixed order.
std::vector<std::string> features();

boost::asio::awaitable<net::Response> handle(Call& call);

}  // namespace velantrine::server::caps
