/*
 * Turns four kinds of payout request into transfers and answers with their outcome. Each handler
 * parses its body, builds a Plan from the shared state, turns away a zero amount, then hands the
 * plan to run_plan with labels for both ends. The callback given to read() returns either a
 * finished Plan or the refusal to send back, so the network work starts only after the read has
 * ended. The handlers differ in who may pay, where the destination comes from and whether the
 * native coin is accepted.
 */
#include "payments/transfer_routes.hpp"

#include <spdlog/spdlog.h>

#include "fennimar_utils/utf8.hpp"
#include "payments/route_common.hpp"
#include "wallet/balances.hpp"

namespace velantrine::server::payments {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using state::AppState;
using state::TransactionType;

// The amount stays text: a body with "0" or "abc" parses here, and the value is judged later, once
// the network and token are known.
fu::Status read_json(const fu::json::Value& v, SendRequest& out) {
    fu::json::RecordReader r(v, "struct SendRequest");
    r.required("to_address", out.to_address)
        .required("token", out.token)
        .required("amount", out.amount)
        .optional("from_wallet", out.from_wallet);
    return r.finish();
}

// Unlike in SendRequest, from_wallet is required, so a transfer never falls back to the main
// wallet.
fu::Status read_json(const fu::json::Value& v, TransferRequest& out) {
    fu::json::RecordReader r(v, "struct TransferRequest");
    r.required("from_wallet", out.from_wallet)
        .required("to_address", out.to_address)
        .required("token", out.token)
        .required("amount", out.amount);
    return r.finish();
}

// The record has no destination; refund() takes the main wallet's address from the state.
fu::Status read_json(const fu::json::Value& v, RefundRequest& out) {
    fu::json::RecordReader r(v, "struct RefundRequest");
    r.required("wallet_id", out.wallet_id).required("token", out.token).required("amount", out.amount);
    return r.finish();
}

fu::Status read_json(const fu::json::Value& v, WithdrawRequest& out) {
    fu::json::RecordReader r(v, "struct WithdrawRequest");
    r.required("token", out.token).required("amount", out.amount);
    return r.finish();
}

// Manifest entries hold an index, not an id, so each index is turned into an id for the
// comparison. The first match wins.
std::string wallet_label(const wallet::WalletManifest& manifest, std::string_view wallet_id) {
    for (const auto& entry : manifest.wallets)
        if (wallet::wallet_id(entry.index) == wallet_id) return entry.label;
    return std::string(wallet_id);
}

namespace {

// Index 0 is the main wallet. The id is built during static initialization, so wallet_id() must
// not rely on another file's globals being ready.
const std::string kMainWallet = wallet::wallet_id(0);

}  // namespace

asio::awaitable<net::Response> send(Call& call) {
    auto req = body_as<SendRequest>(call);
    if (!req) co_return std::move(req.error());
    // Only an absent from_wallet selects the main wallet; an empty string is a value and is looked
    // up as an id.
    const std::string sender_id = req->from_wallet.value_or(kMainWallet);
    auto prepared = call.ctx.state->read([&](const AppState& s) -> Prepared {
        if (!s.session_active) return wallet_locked();
        auto native = validate_transferable_token(req->token, s);
        if (!native) return std::move(native.error());
        Plan plan;
        plan.is_native = *native;
        // Must run before resolve_sender, which needs the family set here to pick the sender for
        // the right kind of network.
        take_network(s, plan);
        auto sender = resolve_sender(s, sender_id, plan.family);
        if (!sender) return net::Response::error(400, "wallet not found: " + sender_id);
        plan.sender = std::move(*sender);
        plan.to = req->to_address;
        return plan;
    });
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    // A reference into `prepared`, which lives in the coroutine frame and so stays valid across
    // the co_await below.
    Plan& plan = std::get<Plan>(prepared);
    if (auto refusal = refuse_zero_amount(plan, req->amount)) co_return std::move(*refusal);

    Labels labels{TransactionType::Transfer, wallet_label(wallet::load_manifest(), sender_id),
                  wallet::shorten_address(req->to_address)};
    auto hash = co_await run_plan(plan, call, req->token, req->amount, std::move(labels));
    // A result does not prove the transfer is mined: it also stands for one still pending or of
    // unknown outcome. Code after this must not treat the funds as arrived.
    if (!hash) co_return transfer_failed(hash.error());
    spdlog::info("Sent {} {} from {} to {} (tx: {})", req->amount, req->token, sender_id, req->to_address, hash->hash);
    // The answer waits for this refresh, so the balances are updated before the client hears back.
    // The other handlers answer without it.
    co_await wallet::refresh_all_balances(call.ctx.state);
    co_return transfer_sent(*hash);
}

asio::awaitable<net::Response> transfer(Call& call) {
    auto req = body_as<TransferRequest>(call);
    if (!req) co_return std::move(req.error());
    // Letter case is ignored, so "usdt" passes. The check needs no state and comes first, so a
    // wrong token is refused as such even while the wallet is locked.
    if (fu::utf8::to_upper(req->token) != wallet::chain::Token::kSymbol)
        co_return net::Response::error(400, "unsupported token: " + req->token);
    if (auto agent = require_agent_wallet(req->from_wallet, wallet::load_manifest()); !agent)
        co_return std::move(agent.error());
    auto prepared = call.ctx.state->read([&](const AppState& s) -> Prepared {
        if (!s.session_active) return wallet_locked();
        Plan plan;
        take_network(s, plan);
        auto sender = resolve_sender(s, req->from_wallet, plan.family);
        if (!sender) return net::Response::error(400, "wallet key not available");
        plan.sender = std::move(*sender);
        plan.to = req->to_address;
        // Fixed, because the symbol check above has already ruled out the native coin.
        plan.is_native = false;
        return plan;
    });
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    Plan& plan = std::get<Plan>(prepared);
    if (auto refusal = refuse_zero_amount(plan, req->amount)) co_return std::move(*refusal);

    Labels labels{TransactionType::Transfer, wallet_label(wallet::load_manifest(), req->from_wallet),
                  wallet::shorten_address(req->to_address)};
    auto hash = co_await run_plan(plan, call, req->token, req->amount, std::move(labels));
    if (!hash) co_return transfer_failed(hash.error());
    spdlog::info("Transfer {} {} from {} to {} (tx: {})", req->amount, req->token, req->from_wallet,
                 req->to_address, hash->hash);
    co_return transfer_sent(*hash);
}

asio::awaitable<net::Response> refund(Call& call) {
    auto req = body_as<RefundRequest>(call);
    if (!req) co_return std::move(req.error());
    // Kept outside the plan's read so that a bad token is refused before the manifest is loaded;
    // the result is used again for plan.is_native.
    auto native = call.ctx.state->read(
        [&](const AppState& s) { return validate_transferable_token(req->token, s); });
    if (!native) co_return std::move(native.error());
    // One copy serves both the agent check and the label, so the two cannot disagree.
    const wallet::WalletManifest manifest = wallet::load_manifest();
    if (auto agent = require_agent_wallet(req->wallet_id, manifest); !agent) co_return std::move(agent.error());
    auto prepared = call.ctx.state->read([&](const AppState& s) -> Prepared {
        if (!s.session_active) return wallet_locked();
        Plan plan;
        take_network(s, plan);
        auto sender = resolve_sender(s, req->wallet_id, plan.family);
        if (!sender) return net::Response::error(400, "wallet key not available");
        // Resolved for the same family as the sender, so the destination fits the network being
        // used. Only the address is taken, yet the refund is refused if this lookup fails.
        auto main = resolve_sender(s, kMainWallet, plan.family);
        if (!main) return net::Response::error(400, "main wallet not found");
        plan.sender = std::move(*sender);
        plan.to = std::move(main->address);
        plan.is_native = *native;
        return plan;
    });
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    Plan& plan = std::get<Plan>(prepared);
    if (auto refusal = refuse_zero_amount(plan, req->amount)) co_return std::move(*refusal);

    Labels labels{TransactionType::Refund, wallet_label(manifest, req->wallet_id), "Main Wallet"};
    auto hash = co_await run_plan(plan, call, req->token, req->amount, std::move(labels));
    if (!hash) co_return transfer_failed(hash.error());
    spdlog::info("Refund {} {} from {} to main wallet (tx: {})", req->amount, req->token, req->wallet_id, hash->hash);
    co_return transfer_sent(*hash);
}

asio::awaitable<net::Response> withdraw(Call& call) {
    auto req = body_as<WithdrawRequest>(call);
    if (!req) co_return std::move(req.error());
    auto prepared = call.ctx.state->read([&](const AppState& s) -> Prepared {
        if (!s.session_active) return wallet_locked();
        auto native = validate_transferable_token(req->token, s);
        if (!native) return std::move(native.error());
        // Guards the dereference below. The destination comes from the settings alone, so the
        // request cannot choose it.
        if (!s.data.settings.cold_wallet_address)
            return net::Response::error(400, "no cold wallet address configured");
        Plan plan;
        take_network(s, plan);
        auto main = resolve_sender(s, kMainWallet, plan.family);
        if (!main) return net::Response::error(400, "main wallet key not available");
        plan.sender = std::move(*main);
        plan.to = *s.data.settings.cold_wallet_address;
        plan.is_native = *native;
        return plan;
    });
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    Plan& plan = std::get<Plan>(prepared);
    if (auto refusal = refuse_zero_amount(plan, req->amount)) co_return std::move(*refusal);

    Labels labels{TransactionType::Withdraw, "Main Wallet", "Cold Wallet"};
    auto hash = co_await run_plan(plan, call, req->token, req->amount, std::move(labels));
    if (!hash) {
        // Withdraw logs the failure itself before building the answer; the other handlers only
        // pass the error on to transfer_failed.
        spdlog::error("Withdraw tx failed: {}", hash.error().to_string());
        co_return transfer_failed(hash.error());
    }
    spdlog::info("Withdrew {} {} to cold wallet (tx: {})", req->amount, req->token, hash->hash);
    co_return transfer_sent(*hash);
}

}  // namespace velantrine::server::payments
