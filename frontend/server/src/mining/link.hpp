// The mining client as the provider host sees it (MiningLink): residency
// authorities, the node registry and the node loops.
#pragma once

#include <memory>

#include "mining/client.hpp"
#include "mining/register.hpp"
#include "provider/engine/mining_link.hpp"

namespace velantrine::server::mining {

class ClientMiningLink final : public provider::engine::MiningLink {
public:
    ClientMiningLink(std::shared_ptr<MiningClient> client, BackendAccess access)
        : client_(std::move(client)), access_(std::move(access)) {}

    boost::asio::awaitable<void> register_residency_authority(ResidencyAuthority authority) override;
    boost::asio::awaitable<fennimar_utils::Result<std::vector<OurNode>>> list_our_nodes(std::string device_id) override;
    boost::asio::awaitable<std::optional<std::string>> register_node(NodeRegistration node) override;
    boost::asio::awaitable<HealOutcome> heal_node_registration(NodeRegistration node) override;
    boost::asio::awaitable<void> pause_node(std::string node_id) override;
    boost::asio::awaitable<void> resume_node(std::string node_id) override;
    boost::asio::awaitable<bool> node_running(std::string node_id) override;
    boost::asio::awaitable<void> enforce_residency(ResidencyTest test) override;

    const std::shared_ptr<MiningClient>& client() const { return client_; }

private:
    std::shared_ptr<MiningClient> client_;
    BackendAccess access_;
};

}  // namespace velantrine::server::mining
