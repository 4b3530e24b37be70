#include "payments/route_common.hpp"

#include "fennimar_utils/time.hpp"

namespace velantrine::server::payments {

namespace fu = fennimar_utils;

void take_network(const state::AppState& s, Plan& plan) {
    const auto& settings = s.data.settings;
    plan.rpc_url = std::string(settings.effective_rpc_url());
    plan.chain_id = settings.chain_id();
    plan.family = settings.family();
    plan.erc20_gas_limit = gas_limit_or_default(settings.erc20_gas_limit);
    plan.native_gas_limit = gas_limit_or_default(settings.native_gas_limit);
}

std::optional<net::Response> refuse_zero_amount(const Plan& plan, const std::string& amount) {
    if (!transaction::converts_to_zero(plan.family, plan.is_native, plan.chain_id, amount)) return std::nullopt;
    return invalid_amount();
}

boost::asio::awaitable<fu::Result<transaction::Sent>> run_plan(Plan& plan, const Call& call, const std::string& token,
                                                         const std::string& amount) {
    const net::Request& request = call.request;
    transaction::SendHooks hooks{.on_broadcast = {}, .caller_gone = [&request] { return request.caller_gone(); }};
    co_return co_await dispatch_transfer(plan.sender.key, plan.sender.address, plan.to, token, amount, plan.rpc_url,
                                         plan.chain_id, plan.family, plan.is_native, plan.erc20_gas_limit,
                                         plan.native_gas_limit, std::move(hooks));
}

void record_transfer(const state::SharedState& st, state::TransactionType type, const std::string& amount,
                     const std::string& token, std::string from_label, std::string to_label,
                     const transaction::Sent& sent) {
    state::TransactionRecord rec;
    rec.transaction_type = type;
    rec.amount = amount;
    rec.token = token;
    rec.from_label = std::move(from_label);
    rec.to_label = std::move(to_label);
    rec.transaction_hash = sent.hash;
    rec.timestamp = fu::time::now_seconds();
    rec.status = sent.unknown ? state::TransactionStatus::Unconfirmed : state::TransactionStatus::Confirmed;
    if (sent.unknown) rec.error = transaction::unknown_outcome_text(sent.hash);
    st->write([&](state::AppState& s) { s.record_transaction(std::move(rec)); });
}

net::Response invalid_amount() { return net::Response::error(400, "invalid or non-positive amount"); }

net::Response wallet_locked() { return net::Response::error(403, "wallet not unlocked"); }

net::Response transfer_sent(const transaction::Sent& sent) {
    if (sent.unknown)
        return net::Response::json(
            502, nlohmann::json{{"error", transaction::unknown_outcome_text(sent.hash)}, {"tx_hash", sent.hash}});
    return net::Response::json(200, nlohmann::json{{"status", "ok"}, {"tx_hash", sent.hash}});
}

net::Response transfer_failed(const fu::NetError& e) {
    return net::Response::error(500, "transaction failed: " + e.to_string());
}

}  // namespace velantrine::server::payments
