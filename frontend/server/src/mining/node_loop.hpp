// One long-running task per mining node: its WebSocket to the backend,
// reconnected with back-off; every job stream gets a relay of its own. And
// the three operations that start and stop these loops by node id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "mining/client.hpp"
#include "mining/relay.hpp"

namespace velantrine::server::mining {

// Until aborted, or until the client is disabled or no longer lists the node as running.
boost::asio::awaitable<void> run_node_loop(std::shared_ptr<MiningClient> client, NodeRecord record,
                                           TokenSource tokens);

// One connection; its traffic flag (false when none was made). An Open while
// `max_jobs` jobs run is answered with Refuse.
boost::asio::awaitable<bool> run_node_once(std::shared_ptr<MiningClient> client, std::string url, TokenSource tokens,
                                           std::string endpoint, std::optional<std::string> endpoint_key,
                                           std::size_t max_jobs);

// The node's WebSocket address on the backend.
std::string node_url(std::string_view backend_url, const NodeRecord& record);

// Starts the node's loop under the caller's write lock of `running`, so that
// its own stop check finds the entry.
NodeHandle start_node_loop(const std::shared_ptr<MiningClient>& client, std::map<std::string, NodeHandle>& running,
                           const NodeRecord& record, TokenSource tokens);

// Marks the node paused and aborts its loop, if one runs.
boost::asio::awaitable<void> pause_node(std::shared_ptr<MiningClient> client, std::string node_id);
// Clears the mark; starts a loop for a known node with an endpoint when none
// runs and a web session source is set.
boost::asio::awaitable<void> resume_node(std::shared_ptr<MiningClient> client, std::string node_id);
// Aborts every loop; the paused marks stay.
boost::asio::awaitable<void> abort_all_nodes(std::shared_ptr<MiningClient> client);
// Pauses every known node whose model the test calls not resident.
boost::asio::awaitable<void> enforce_residency(std::shared_ptr<MiningClient> client, ResidencyTest is_resident);

}  // namespace velantrine::server::mining
