// Box actions on a box driven by an agent and hosted here: this computer
// (in-process) or a local VM (through its attached agent). Each persona tool
// action becomes agent requests; the replies become the command route's answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::local_ops {

// One reply of the agent: the reply document and the bytes after it.
struct Reply {
    nlohmann::json value;
    std::string bytes;
    bool ok() const;
    std::optional<std::string> error() const;
};

// The channel to a box's agent: this process's own, or the box's attached agent.
struct Chan {
    enum class Kind { Local, Agent } kind;
    std::string box_id;

    boost::asio::awaitable<fennimar_utils::Result<Reply>> rpc(nlohmann::json request, std::string payload = {}) const;
    boost::asio::awaitable<fennimar_utils::Result<Reply>> rpc_timeout(nlohmann::json request, std::string payload,
                                                                     std::chrono::steady_clock::duration timeout) const;
};

boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> execute(bool this_computer, std::string box_id,
                                                                        std::string action, nlohmann::json args);
boost::asio::awaitable<fennimar_utils::Result<nlohmann::json>> execute_agent(Chan chan, std::string action,
                                                                              nlohmann::json args);

boost::asio::awaitable<fennimar_utils::Result<std::string>> screenshot(const Chan& chan);
boost::asio::awaitable<fennimar_utils::Result<std::pair<std::uint32_t, std::uint32_t>>> screen_size(const Chan& chan);
boost::asio::awaitable<fennimar_utils::Result<std::string>> window_list(const Chan& chan);
boost::asio::awaitable<fennimar_utils::Result<Reply>> fs_op(const Chan& chan, std::string op, nlohmann::json args);

// The in-process path for this computer's box; tests replace it.
using LocalRpc = std::function<boost::asio::awaitable<std::expected<Reply, std::string>>(
    nlohmann::json, std::string, std::chrono::steady_clock::duration)>;
void set_local_rpc(LocalRpc rpc);

}  // namespace velantrine::server::boxes::local_ops
