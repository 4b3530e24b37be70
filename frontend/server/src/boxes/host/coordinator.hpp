// The box coordinator: one task that keeps this device's boxes in step with
// the backend's box list. Each tick stores the list, closes agents and relays
// that are no longer wanted, destroys machines whose box is gone, and then
// brings every kept box up to date (description, token, SSH target, machine,
// relay, this computer's own agent).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "boxes/link.hpp"
#include "fennimar_utils/error.hpp"
#include "state/state.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}

namespace velantrine::server::boxes {

struct CoordinatorConfig {
    boost::asio::any_io_executor executor;
    // The wait between checks and ticks.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    // Starts this computer's own box agent.
    std::function<box_agent::LinkHandle(std::string box_id, std::string token)> start_agent;
};

// Starts the coordinator as a detached task; members left empty get the real ones.
void spawn(state::SharedState state, std::shared_ptr<backend::proxy::WebSessionStore> sessions,
           CoordinatorConfig config);
boost::asio::awaitable<void> run_coordinator(state::SharedState state,
                                             std::shared_ptr<backend::proxy::WebSessionStore> sessions,
                                             CoordinatorConfig config);
// One pass of the loop; answers how long to wait before the next.
boost::asio::awaitable<std::chrono::seconds> coordinator_tick(const state::StateLock& state,
                                                              const backend::proxy::WebSessionStore& sessions,
                                                              const CoordinatorConfig& config);

// GET /api/boxes; a reply without a "boxes" array is a failure too.
boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> fetch_boxes_payload(std::string web_token);
boost::asio::awaitable<std::optional<std::string>> fetch_agent_token(std::string box_id, std::string device_id,
                                                                     std::string web_token);
boost::asio::awaitable<void> refresh_ssh_target(std::string box_id, std::string web_token);

// Ids of the boxes whose agent this process runs.
std::vector<std::string> running_agents();

}  // namespace velantrine::server::boxes
