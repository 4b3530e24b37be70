// The relay of a local VM box's backend link: the backend drives every box
// over "{ws base}/api/boxes/{id}/agent"; an agent inside a local VM connects
// to us instead, so we open that link for it and bridge the backend's streams
// onto the agent's one WebSocket under guest stream ids of our own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/boxes.hpp"
#include "fennimar_utils/error.hpp"
#include "velantrine/net/budget.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::boxes::relay {

namespace fb = fennimar_utils::boxes;

// Guest ids have the top bit of their first byte set; the agent registry's own ids never do.
fb::StreamId allocate_guest_id();

struct Config {
    boost::asio::any_io_executor executor;
    std::function<std::string()> backend_url;
    std::function<boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<net::WebSocket>>>(net::WsConnectOptions)>
        connect;
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    // What the queue to the backend holds is charged to its outsiders' share
    // (a guest's frames); none: the process's budget.
    std::shared_ptr<net::Budget> budget;
};
// Where relay tasks run and how they reach the backend; set once at start.
void configure(Config config);

// "{backend with ws scheme, no trailing /}/api/boxes/{id as one segment}/agent".
std::string agent_link_url(const std::string& backend_base, const std::string& box_id);
// The wait before the next attempt; `closed_by_backend` resets the count.
std::chrono::seconds next_delay(std::uint32_t& attempts, bool closed_by_backend);

void ensure(const std::string& box_id);
void reconcile(const std::vector<std::string>& keep);

// What the agent's frame becomes for the backend, if anything.
std::optional<fb::Frame> from_guest(const std::string& box_id, const fb::Frame& frame);
// Queues a frame for the backend without waiting. When a stream's frame finds
// the queue full, the stream is refused towards the backend instead of going
// on with a gap; false then, or when the box has no relay.
bool send_to_backend(const std::string& box_id, const fb::Frame& frame);
fb::StreamId resolve_guest_id(const std::string& box_id, const fb::StreamId& backend_id);
void release_mapping(const std::string& box_id, const fb::StreamId& backend_id, const fb::StreamId& guest_id);

// One backend frame for the box's agent (the backend-to-agent rules).
boost::asio::awaitable<void> from_backend(const std::string& box_id, fb::Frame frame);

// Runs one backend connection for the box to its end; true when the backend closed it.
boost::asio::awaitable<bool> connect_and_bridge(std::string box_id, std::string token);

bool has_relay(const std::string& box_id);

}  // namespace velantrine::server::boxes::relay
