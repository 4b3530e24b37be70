// The local API's remote control of the engines: per modality under
// /api/native/mining/{kind}/ (status, start, stop, mount, download, unmount,
// delete, ensure-node, download pause/resume/cancel) and the provider as a
// whole under /api/native/provider/ (state, placement configuration, router
// switch, leases).
#pragma once

#include "router.hpp"

namespace velantrine::server::provider::routes {

// Adds the 21 routes in their order.
void register_routes(RouteTable& table);

}  // namespace velantrine::server::provider::routes
