// The device channel: one WebSocket for the whole device, on which it
// announces what it can serve, receives its node list and wake requests, and
// starts and stops the node loops to match.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mining/client.hpp"
#include "mining/task.hpp"

namespace velantrine::server::provider::engine {
class ProviderHost;
}

namespace velantrine::server::mining {

// What the loop reads of the application state, each time under its read lock.
struct DeviceInputs {
    std::function<DeviceIdentity()> identity;
    std::function<std::shared_ptr<provider::engine::ProviderHost>()> provider_host;
    TokenSource tokens;  // the web session store's token
};

struct DeviceMessage {
    std::string type;
    std::vector<NodeRecord> nodes;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, DeviceMessage& out);

// Starts the loop; it runs until the process (or the runtime) ends.
TaskHandle spawn(std::shared_ptr<MiningClient> client, DeviceInputs inputs);

std::string device_url(std::string_view backend_url, const DeviceIdentity& identity);

// One connection; its traffic flag.
boost::asio::awaitable<bool> run_device_once(std::shared_ptr<MiningClient> client, std::string url,
                                             DeviceInputs inputs);

// {"nodes":[...],"type":"supply"}; none without a provider host.
std::optional<std::string> device_supply_frame(const DeviceInputs& inputs);

boost::asio::awaitable<void> reconcile_nodes(std::shared_ptr<MiningClient> client, std::vector<NodeRecord> nodes);
bool residency_blocked(const MiningClient& client, const NodeRecord& record);

// Success, or the error text of the awake reply.
boost::asio::awaitable<std::optional<std::string>> wake_mount(DeviceInputs inputs, std::string model_id,
                                                              std::optional<std::string> quantization);

// {"error","model_id","ok","quantization","request_id","type":"awake"}, compact.
std::string awake_reply(const std::string& request_id, const std::string& model_id,
                        const std::optional<std::string>& quantization, const std::optional<std::string>& error);

}  // namespace velantrine::server::mining
