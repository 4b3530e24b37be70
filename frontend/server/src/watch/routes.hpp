// The watch server's route table, in registration order.
#pragma once

#include "router.hpp"

namespace velantrine::server::watch {

RouteTable watch_routes();

}  // namespace velantrine::server::watch
