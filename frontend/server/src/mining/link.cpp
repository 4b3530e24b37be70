#include "mining/link.hpp"

#include "mining/node_loop.hpp"

namespace velantrine::server::mining {

namespace asio = boost::asio;

asio::awaitable<void> ClientMiningLink::register_residency_authority(ResidencyAuthority authority) {
    client_->authorities.write([&](auto& list) { list.push_back(std::move(authority)); });
    co_return;
}

asio::awaitable<fennimar_utils::Result<std::vector<OurNode>>> ClientMiningLink::list_our_nodes(std::string device_id) {
    auto listing = mining::list_our_nodes(access_, std::move(device_id));
    co_return co_await std::move(listing);
}

asio::awaitable<std::optional<std::string>> ClientMiningLink::register_node(NodeRegistration node) {
    const std::uint32_t jobs = node.max_concurrent;
    auto registering = mining::register_node(access_, std::move(node));
    auto id = co_await std::move(registering);
    if (id) client_->announced_jobs.write([&](auto& announced) { announced[*id] = jobs; });
    co_return id;
}

asio::awaitable<HealOutcome> ClientMiningLink::heal_node_registration(NodeRegistration node) {
    const std::uint32_t jobs = node.max_concurrent;
    auto healing = mining::heal_node_registration(access_, std::move(node));
    auto outcome = co_await std::move(healing);
    if (outcome.kind == HealOutcome::Kind::Kept)
        client_->announced_jobs.write([&](auto& announced) { announced[outcome.node_id] = jobs; });
    co_return outcome;
}

asio::awaitable<void> ClientMiningLink::pause_node(std::string node_id) {
    auto pausing = mining::pause_node(client_, std::move(node_id));
    co_await std::move(pausing);
}

asio::awaitable<void> ClientMiningLink::resume_node(std::string node_id) {
    auto resuming = mining::resume_node(client_, std::move(node_id));
    co_await std::move(resuming);
}

asio::awaitable<bool> ClientMiningLink::node_running(std::string node_id) {
    co_return client_->running.read([&](const auto& running) { return running.contains(node_id); });
}

asio::awaitable<void> ClientMiningLink::enforce_residency(ResidencyTest test) {
    auto enforcing = mining::enforce_residency(client_, std::move(test));
    co_await std::move(enforcing);
}

}  // namespace velantrine::server::mining
