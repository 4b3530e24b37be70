/*
 * Checks and applies the wallet's network and cold-address settings. For each POST, a body check
 * parses the JSON into a small record and discards it, and the handler later reads the same member
 * from the call's parsed body. The handlers change the settings in AppState and save them inside
 * one write callback.
 */
#include "wallet/network.hpp"

#include <spdlog/spdlog.h>

#include "wallet/chain.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/solana.hpp"
#include "wallet/balances.hpp"

namespace velantrine::server::wallet {

namespace fu = fennimar_utils;
using fu::Status;

namespace {

struct SetNetworkRequest {
    std::string network;
};
Status read_json(const fu::json::Value& v, SetNetworkRequest& out) {
    fu::json::RecordReader r(v, "struct SetNetworkRequest");
    r.required("network", out.network);
    return r.finish();
}

struct SetColdRequest {
    std::string address;
};
Status read_json(const fu::json::Value& v, SetColdRequest& out) {
    fu::json::RecordReader r(v, "struct SetColdRequest");
    r.required("address", out.address);
    return r.finish();
}

// Only the outcome matters here: the record is dropped, and a parse error is moved out to the
// caller.
template <class T>
Status check_request(std::string_view body) {
    auto parsed = fu::json::parse_record<T>(body);
    if (!parsed) return fu::fail(std::move(parsed.error()));
    return {};
}

}  // namespace

Status check_set_network_body(std::string_view body) { return check_request<SetNetworkRequest>(body); }
Status check_set_cold_body(std::string_view body) { return check_request<SetColdRequest>(body); }

boost::asio::awaitable<net::Response> set_network(Call& call) {
    // at() and get() throw on a missing or non-text member, so the body must have passed
    // check_set_network_body.
    const std::string id = call.body.at("network").get<std::string>();
    if (!wallet::chain::network_by_id(id))
        co_return net::Response::json(400, nlohmann::json{{"error", "unknown network: " + id}});
    auto state = call.ctx.state;
    state->write([&](state::AppState& s) {
        s.data.settings.network = id;
        // A custom RPC URL belongs to the network it was set for, so it does not carry over.
        s.data.settings.custom_rpc_url.reset();
        if (auto st = s.save(); !st) spdlog::error("Failed to save network setting: {}", st.error().to_string());
    });
    // Runs after the write callback has returned, so the refresh works with the new network and
    // does not suspend inside the write.
    co_await refresh_all_balances(state);
    co_return wallet_list_answer(state, "network", id);
}

boost::asio::awaitable<net::Response> get_cold(Call& call) {
    auto address = call.ctx.state->read([](const state::AppState& s) { return s.data.settings.cold_wallet_address; });
    // Without a cold wallet the member is still present, as null.
    co_return net::Response::json(200, nlohmann::json{{"address", address ? nlohmann::json(*address) : nullptr}});
}

boost::asio::awaitable<net::Response> set_cold(Call& call) {
    const std::string address = call.body.at("address").get<std::string>();
    // The family check and the store share one write, so no network switch can come between them.
    co_return call.ctx.state->write([&](state::AppState& s) {
        if (s.data.settings.family() == wallet::chain::ChainFamily::Solana) {
            if (!fu::solana::is_valid_address(address))
                return net::Response::json(400, nlohmann::json{{"error", "invalid Solana address format"}});
        } else if (!fu::evm::parse_address(address)) {
            return net::Response::json(400, nlohmann::json{{"error", "invalid address format"}});
        }
        s.data.settings.cold_wallet_address = address;
        if (auto st = s.save(); !st) spdlog::error("Failed to save state: {}", st.error().to_string());
        return net::Response::json(200, nlohmann::json{{"address", address}, {"status", "ok"}});
    });
}

}  // namespace velantrine::server::wallet
