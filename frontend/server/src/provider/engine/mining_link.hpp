// What the provider host needs of the mining client: somewhere to register
// the test that says whether a model is resident on this device, and the
// node operations that unmounting and the reconcile pass drive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::provider::engine {

// (model id, quantization) -> whether it is resident here.
using ResidencyTest = std::function<bool(std::string_view model_id, std::optional<std::string_view> quantization)>;

struct ResidencyAuthority {
    std::string device_id;
    std::vector<std::string> model_ids;
    ResidencyTest test;
};

// One of this device's mining nodes as the backend lists it.
struct OurNode {
    std::string node_id;
    std::string model_id;
    std::optional<std::string> quantization;
    std::string endpoint;
    std::string device_id;
    bool operator==(const OurNode&) const = default;
};

// What a node registration announces.
struct NodeRegistration {
    std::string model_id;
    std::optional<std::string> quantization;
    std::string device_id;
    std::string device_name;
    std::string endpoint;
    std::string hardware_tag;
    std::uint32_t max_concurrent = 1;
};

// What healing left of this device's registrations of a model: the one node
// kept, none after deleting every one, or none because there was none.
struct HealOutcome {
    enum class Kind : std::uint8_t { Kept, Removed, NotFound };
    Kind kind = Kind::NotFound;
    std::string node_id;  // Kept only
    bool operator==(const HealOutcome&) const = default;
};

// The mining client as the host sees it. The backend calls use the host's
// credential (auth_token, else the web session), which the client is built with.
class MiningLink {
public:
    virtual ~MiningLink() = default;
    // Appends the authority to the client's list.
    virtual boost::asio::awaitable<void> register_residency_authority(ResidencyAuthority authority) = 0;

    // This device's nodes at the backend.
    virtual boost::asio::awaitable<fennimar_utils::Result<std::vector<OurNode>>> list_our_nodes(
        std::string device_id) = 0;
    // The new node's id; none (logged) when the backend refuses or cannot be reached.
    virtual boost::asio::awaitable<std::optional<std::string>> register_node(NodeRegistration node) = 0;
    // Keeps this device's node of the model whose endpoint matches, deletes
    // stale or duplicate ones, and says what is left.
    virtual boost::asio::awaitable<HealOutcome> heal_node_registration(NodeRegistration node) = 0;
    // Marks the node paused and stops its loop, if one runs.
    virtual boost::asio::awaitable<void> pause_node(std::string node_id) = 0;
    // Clears the pause mark and starts the node's loop when none runs.
    virtual boost::asio::awaitable<void> resume_node(std::string node_id) = 0;
    // Whether a node loop runs for this node now.
    virtual boost::asio::awaitable<bool> node_running(std::string node_id) = 0;
    // Pauses every known node whose model the test says is not resident.
    virtual boost::asio::awaitable<void> enforce_residency(ResidencyTest test) = 0;
};

// Picks the node of this model and quantization (both absent, or equal).
std::optional<std::string> node_id_for_model(const std::vector<OurNode>& nodes, std::string_view model_id,
                                             std::optional<std::string_view> quantization);

}  // namespace velantrine::server::provider::engine
