// Agent wallets: creating one at the next free derivation index of the seed
// phrase (manifest entry plus keys in the unlocked session), and funding one
// from the main wallet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "router.hpp"

namespace velantrine::server::payments {

struct CreateAgentRequest {
    std::optional<std::string> label;  // none: "Agent Wallet {index}"
};
struct FundAgentRequest {
    std::string agent_wallet_id;
    std::string token;
    std::string amount;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, CreateAgentRequest& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, FundAgentRequest& out);

// Derivation indexes stay below the first hardened index.
inline constexpr std::uint64_t kIndexLimit = 1ull << 31;

// POST /api/wallet/create-agent
boost::asio::awaitable<net::Response> create_agent(Call& call);
// POST /api/wallet/fund-agent
boost::asio::awaitable<net::Response> fund_agent(Call& call);

}  // namespace velantrine::server::payments
