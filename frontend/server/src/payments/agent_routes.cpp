/*
 * Handles two requests: one adds an agent wallet at the next derivation index of the seed phrase,
 * the other sends funds to such a wallet from the main one. Creation derives both chain keys
 * first, then saves the manifest, then puts the keys into the open session, so a failure at one
 * step leaves the later ones undone. Funding resolves the network, the sender and the recipient in
 * a single read of the state, which yields either a refusal or a plan, and only then runs the
 * transfer. Both depend on the wallet manifest and refuse to work while the session is locked.
 */
#include "payments/agent_routes.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "fennimar_utils/derive.hpp"
#include "payments/route_common.hpp"
#include "payments/transfer_routes.hpp"
#include "wallet/files.hpp"

namespace velantrine::server::payments {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace crypto = fennimar_utils::crypto;
using state::AppState;

fu::Status read_json(const fu::json::Value& v, CreateAgentRequest& out) {
    fu::json::RecordReader r(v, "struct CreateAgentRequest");
    r.optional("label", out.label);
    return r.finish();
}

fu::Status read_json(const fu::json::Value& v, FundAgentRequest& out) {
    fu::json::RecordReader r(v, "struct FundAgentRequest");
    r.required("agent_wallet_id", out.agent_wallet_id).required("token", out.token).required("amount", out.amount);
    return r.finish();
}

namespace {

// Creations run one at a time from reading the manifest to putting the keys
// into the session, so two of them never pick the same index.
std::mutex& creation_mutex() {
    static std::mutex m;
    return m;
}

bool has_main_wallet(const wallet::WalletManifest& manifest) {
    // Both conditions count: an entry at index 0 of another type is not a main wallet.
    return std::any_of(manifest.wallets.begin(), manifest.wallets.end(), [](const wallet::WalletEntry& e) {
        return e.index == 0 && e.wallet_type == wallet::WalletType::Main;
    });
}

bool same_bytes(const crypto::SecureBuffer& a, const crypto::SecureBuffer& b) {
    // The sizes are compared first, since std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

asio::awaitable<net::Response> create_agent(Call& call) {
    auto req = body_as<CreateAgentRequest>(call);
    if (!req) co_return std::move(req.error());
    const auto& st = call.ctx.state;
    if (!st->read([](const AppState& s) { return s.session_active; })) co_return wallet_locked();
    if (!wallet::seed_exists()) co_return net::Response::error(400, "no seed phrase -- initialize first");
    auto seed = st->read([](const AppState& s) { return s.seed; });
    if (!seed) co_return net::Response::error(500, "seed bytes not available in memory");

    // Held until the coroutine returns. Nothing below suspends, so the thread that locks the mutex
    // also unlocks it; a co_await added under it would break that.
    std::lock_guard creating(creation_mutex());
    auto read = wallet::read_manifest();
    if (!read) co_return net::Response::error(500, read.error().message.value_or(read.error().to_string()));
    wallet::WalletManifest manifest = std::move(*read);
    // Without its main entry the manifest is missing or did not parse (and
    // moved aside): saving one with only the new entry would lose the wallet list.
    if (!has_main_wallet(manifest)) co_return net::Response::error(500, "wallet manifest has no main wallet");
    std::uint64_t next = 0;
    // One past the highest index, so gaps are not refilled: 0, 1 and 5 give 6. The sum is 64-bit
    // because an index of 4294967295 would wrap to 0 in 32 bits and collide with the main wallet.
    for (const auto& entry : manifest.wallets) next = std::max<std::uint64_t>(next, std::uint64_t(entry.index) + 1);
    if (next >= kIndexLimit) co_return net::Response::error(500, "no free wallet index");
    const auto index = static_cast<std::uint32_t>(next);
    // Only a missing or null label gets the default; an empty string is kept as given.
    const std::string label = req->label.value_or("Agent Wallet " + std::to_string(index));

    // Both keys are derived before the manifest changes, so a failed derivation leaves no entry
    // behind.
    auto evm = crypto::derive_evm_key_at_index(*seed, index);
    if (!evm) co_return net::Response::error(500, "failed to derive wallet: " + evm.error().to_string());
    auto sol = crypto::derive_solana_key_at_index(*seed, index);
    if (!sol) co_return net::Response::error(500, "failed to derive Solana wallet: " + sol.error().to_string());

    manifest.wallets.push_back({index, wallet::WalletType::Agent, label});
    if (auto saved = wallet::save_manifest(manifest); !saved)
        co_return net::Response::error(500, "failed to save wallet manifest: " + saved.error().to_string());

    const std::string id = wallet::wallet_id(index);
    // Taken before the write below moves evm->address away, as the log line and the reply still
    // need it.
    const std::string address = evm->address;
    // Only into the session the seed was copied from, and only while it is
    // open; otherwise the keys are dropped here, wiped by their buffers.
    st->write([&](AppState& s) {
        if (!s.session_active || !s.seed || !same_bytes(*s.seed, *seed)) return;
        s.evm_keys.insert_or_assign(id, std::move(evm->private_key));
        s.evm_addresses.insert_or_assign(id, std::move(evm->address));
        s.solana_keys.insert_or_assign(id, std::move(sol->private_key));
        s.solana_addresses.insert_or_assign(id, std::move(sol->address));
    });
    spdlog::info("Created agent wallet {} (index {}): {}", label, index, address);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body.emplace("address", address);
    body.emplace("id", id);
    body.emplace("label", label);
    co_return net::Response::json_text(200, fu::json::to_compact(body));
}

asio::awaitable<net::Response> fund_agent(Call& call) {
    auto req = body_as<FundAgentRequest>(call);
    if (!req) co_return std::move(req.error());
    const wallet::WalletManifest manifest = wallet::load_manifest();
    // The variant holds the refusal or the finished plan. One read covers the session check, the
    // network and both wallets, so they all come from the same state.
    auto prepared = call.ctx.state->read([&](const AppState& s) -> Prepared {
        if (!s.session_active) return wallet_locked();
        auto native = validate_transferable_token(req->token, s);
        if (!native) return std::move(native.error());
        Plan plan;
        plan.is_native = *native;
        // resolve_sender is given plan.family, so the network has to be in the plan first.
        take_network(s, plan);
        auto main = resolve_sender(s, wallet::wallet_id(0), plan.family);
        if (!main) return net::Response::error(400, "main wallet key not available");
        // The agent goes through the same lookup as the sender, but only its address is kept.
        auto agent = resolve_sender(s, req->agent_wallet_id, plan.family);
        if (!agent) return net::Response::error(400, "agent wallet not found: " + req->agent_wallet_id);
        // The lookup above also finds the main wallet's id, so the manifest has to say that the
        // recipient is an agent.
        if (auto checked = require_agent_wallet(req->agent_wallet_id, manifest); !checked)
            return std::move(checked.error());
        plan.sender = std::move(*main);
        plan.to = std::move(agent->address);
        return plan;
    });
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    Plan& plan = std::get<Plan>(prepared);
    if (auto refusal = refuse_zero_amount(plan, req->amount)) co_return std::move(*refusal);

    Labels labels{state::TransactionType::Fund, "Main Wallet",
                  wallet_label(manifest, req->agent_wallet_id)};
    auto hash = co_await run_plan(plan, call, req->token, req->amount, std::move(labels));
    if (!hash) {
        spdlog::error("Fund agent tx failed: {}", hash.error().to_string());
        co_return transfer_failed(hash.error());
    }
    spdlog::info("Funded agent {} with {} {} (tx: {})", req->agent_wallet_id, req->amount, req->token, hash->hash);
    co_return transfer_sent(*hash);
}

}  // namespace velantrine::server::payments
