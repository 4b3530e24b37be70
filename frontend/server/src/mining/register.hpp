// The client of the backend's mining-node registry: this device's nodes,
// registration, and healing of stale or duplicate registrations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "provider/engine/mining_link.hpp"
#include "provider/engine/register.hpp"

namespace velantrine::server::mining {

using provider::engine::BackendAccess;
using provider::engine::HealOutcome;
using provider::engine::NodeRegistration;
using provider::engine::OurNode;

// The nodes of `device_id`, in answer order.
// "listing mining nodes failed (HTTP {}): {}" / "parsing mining nodes || …".
boost::asio::awaitable<fennimar_utils::Result<std::vector<OurNode>>> list_our_nodes(BackendAccess access,
                                                                                     std::string device_id);

// The new node's id; none (logged) on failure or without `node.node_id`.
boost::asio::awaitable<std::optional<std::string>> register_node(BackendAccess access, NodeRegistration node);

// Deletes every registration of this device for the model and quantization
// but one, preferably the one at the current endpoint.
boost::asio::awaitable<HealOutcome> heal_node_registration(BackendAccess access, NodeRegistration node);

// Heal; on Removed or NotFound register.
boost::asio::awaitable<std::optional<std::string>> ensure_node_registered(BackendAccess access,
                                                                          NodeRegistration node);

}  // namespace velantrine::server::mining
