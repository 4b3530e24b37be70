/*
 * Sends one planned transfer and keeps its history record in step with it, then turns the outcome
 * into an HTTP answer. run_plan builds the record and the hooks and hands both the plan and the
 * hooks to dispatch_transfer; the hooks write the record before the broadcast and remove it if the
 * node refuses. The hooks and run_plan share one Journaled, whose hash tells run_plan afterwards
 * whether there is still a record to settle.
 */
#include "payments/route_common.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "fennimar_utils/time.hpp"
#include "payments/confirmation.hpp"

namespace velantrine::server::payments {

namespace fu = fennimar_utils;

// Fills only the network part of the plan; sender, recipient and is_native are left as they were.
// The endpoint is copied into an owned string, so the plan does not depend on the settings
// afterwards.
void take_network(const state::AppState& s, Plan& plan) {
    const auto& settings = s.data.settings;
    plan.rpc_url = std::string(settings.effective_rpc_url());
    plan.chain_id = settings.chain_id();
    plan.family = settings.family();
    plan.erc20_gas_limit = gas_limit_or_default(settings.erc20_gas_limit);
    plan.native_gas_limit = gas_limit_or_default(settings.native_gas_limit);
}

// Needs family, chain_id and is_native set first, since they choose the decimals used for the
// conversion. Blank text is refused too, but text that does not parse as an amount passes here.
std::optional<net::Response> refuse_zero_amount(const Plan& plan, const std::string& amount) {
    if (!transaction::converts_to_zero(plan.family, plan.is_native, plan.chain_id, amount)) return std::nullopt;
    return invalid_amount();
}

namespace {

// Hooks that put `record` (hash and journal filled in from the transfer's)
// at the head of the history before the broadcast, and take it out again;
// `journaled` holds its hash while it is there, and keeps the retry pass
// off it while the route is busy with it. The same signed bytes sent again
// join the record they already have.
struct Journaled {
    std::optional<std::string> hash;
    bool joined = false;  // the record was there before this send
    credits::RouteClaim claim;
};

// The hooks capture `st` and `journaled` by value because they outlive this call. An EVM send also
// stores rejournal in its nonce lane, where a later send may call it, so that hook must not refer
// to anything of this request.
transaction::SendHooks journal_hooks(const state::SharedState& st, state::TransactionRecord record,
                                     std::shared_ptr<Journaled> journaled) {
    transaction::SendHooks hooks;
    hooks.journal = [st, record = std::move(record), journaled](const transaction::Journal& j) -> fu::Status {
        state::TransactionRecord rec = record;
        rec.transaction_hash = j.hash;
        rec.timestamp = fu::time::now_seconds();
        rec.status = state::TransactionStatus::Unconfirmed;
        rec.error = "on its way: being broadcast";
        rec.journal = {.awaiting_chain = true, .chain_id = j.chain_id, .sender = j.sender, .nonce = j.nonce};
        // A Solana journal carries no signed bytes, so raw_transaction stays unset for it.
        if (!j.raw.empty()) rec.journal.raw_transaction = j.raw;
        return st->write([&](state::AppState& s) -> fu::Status {
            auto& list = s.data.transactions;
            const auto same = std::find_if(list.begin(), list.end(),
                                           [&](const state::TransactionRecord& r) { return state::went_out_as(r, j.hash); });
            std::optional<state::TransactionRecord> was;
            if (same != list.end()) {
                // One payment, whichever send it came from.
                was = *same;
                // A joined record keeps its place, timestamp and labels; only its status and
                // chain-watch marks start afresh. The copy in `was` allows this to be undone.
                same->status = rec.status;
                same->error = rec.error;
                same->journal.awaiting_chain = true;
                same->journal.unseen_since.reset();
                same->journal.passed_at_block.reset();
                same->journal.absent_passes = 0;
            } else {
                // Counted before the insert, so a payment may fill the last free place but not
                // exceed the limit. The error stops the send before its broadcast.
                if (state::awaiting_chain_count(list) >= state::kAwaitingChainLimit)
                    return fu::err(std::string(kAwaitingCeiling));
                list.insert(list.begin(), rec);
                state::trim_history(list, state::kTransactionHistoryLimit);
            }
            // Nothing may be broadcast without a saved record, so a failed save undoes the change
            // in memory and its error ends the send.
            auto saved = s.save();
            if (!saved) {
                if (was) *same = *was;
                else list.erase(list.begin());
                return saved;
            }
            // Set only after the save succeeded; otherwise run_plan would try to settle a record
            // that was rolled back.
            journaled->hash = j.hash;
            journaled->joined = was.has_value();
            journaled->claim = credits::RouteClaim(j.hash);
            return saved;
        });
    };
    hooks.unjournal = [st, journaled](const std::string& hash) {
        // With the hash cleared, run_plan skips settle_record, which would otherwise mark a joined
        // record as Failed.
        journaled->hash.reset();
        // A record that was there before stays for the chain to settle.
        if (journaled->joined) return;
        st->write([&](state::AppState& s) {
            std::erase_if(s.data.transactions,
                          [&](const state::TransactionRecord& r) { return r.transaction_hash == hash; });
            if (auto saved = s.save(); !saved)
                spdlog::error("Failed to persist transaction: {}", saved.error().to_string());
        });
    };
    hooks.rejournal = [st](const std::string& hash, const std::string& replacement, const std::string& raw) {
        return credits::journal_replacement(st, hash, replacement, raw);
    };
    hooks.held = [st](const std::string& sender, std::uint64_t chain_id) {
        return credits::held_broadcast(st, sender, chain_id);
    };
    return hooks;
}

}  // namespace

void settle_record(const state::SharedState& st, const std::string& hash,
                   const fu::Result<transaction::Sent>& sent) {
    st->write([&](state::AppState& s) {
        for (auto& r : s.data.transactions) {
            if (r.transaction_hash != hash) continue;
            // An error counts as final here. That holds for run_plan because a refused broadcast
            // has already cleared the hash, leaving on-chain failure as the error that reaches
            // this point.
            if (!sent) {
                r.status = state::TransactionStatus::Failed;
                r.error = sent.error().to_string();
                r.journal.awaiting_chain = false;
            } else if (sent->standing == transaction::Sent::Standing::Mined) {
                r.status = state::TransactionStatus::Confirmed;
                r.error.reset();
                r.journal.awaiting_chain = false;
            } else {
                // Covers NotYetMined, Unknown and Unseen. awaiting_chain is left untouched, so the
                // record remains open for a later verdict.
                r.status = state::TransactionStatus::Unconfirmed;
                r.error = transaction::standing_text(*sent);
            }
        }
        // Settled, it counts towards the history's cap.
        state::trim_history(s.data.transactions, state::kTransactionHistoryLimit);
        // The transfer cannot be taken back by now, so a failed save is only logged and the
        // settled state stays in memory.
        if (auto saved = s.save(); !saved) spdlog::error("Failed to persist transaction: {}", saved.error().to_string());
    });
}

boost::asio::awaitable<fu::Result<transaction::Sent>> run_plan(Plan& plan, const Call& call, const std::string& token,
                                                         const std::string& amount, Labels labels) {
    state::TransactionRecord rec;
    rec.transaction_type = labels.type;
    rec.amount = amount;
    rec.token = token;
    rec.from_label = std::move(labels.from);
    rec.to_label = std::move(labels.to);
    const state::SharedState& st = call.ctx.state;
    auto journaled = std::make_shared<Journaled>();
    transaction::SendHooks hooks = journal_hooks(st, std::move(rec), journaled);
    const net::Request& request = call.request;
    // Holds the request by reference, so `call` must outlive the awaited transfer. The EVM send
    // asks this after getting its turn and again after signing, but not once the broadcast has
    // begun.
    hooks.caller_gone = [&request] { return request.caller_gone(); };
    auto sent = co_await dispatch_transfer(plan.sender.key, plan.sender.address, plan.to, token, amount, plan.rpc_url,
                                           plan.chain_id, plan.family, plan.is_native, plan.erc20_gas_limit,
                                           plan.native_gas_limit, std::move(hooks));
    // The hash is empty if the send ended before journaling, if the journal was not saved, or if
    // the node refused the broadcast.
    if (journaled->hash) settle_record(st, *journaled->hash, sent);
    co_return sent;
}

net::Response invalid_amount() { return net::Response::error(400, "invalid or non-positive amount"); }

net::Response wallet_locked() { return net::Response::error(403, "wallet not unlocked"); }

net::Response transfer_sent(const transaction::Sent& sent) {
    using Standing = transaction::Sent::Standing;
    // NotYetMined is answered with 200 like Mined, so "ok" means the node has the transaction, not
    // that it is confirmed. The 502 still carries the hash so the caller can look it up before
    // paying again.
    if (sent.standing == Standing::Unknown || sent.standing == Standing::Unseen)
        return net::Response::json(502,
                                   nlohmann::json{{"error", transaction::standing_text(sent)}, {"tx_hash", sent.hash}});
    return net::Response::json(200, nlohmann::json{{"status", "ok"}, {"tx_hash", sent.hash}});
}

net::Response transfer_failed(const fu::NetError& e) {
    // Searches within the message because the send wraps the journal's error in its own context;
    // an equality test would miss it and answer 500.
    if (e.message && e.message->find(kAwaitingCeiling) != std::string::npos)
        return net::Response::error(409, std::string(kAwaitingCeiling));
    return net::Response::error(500, "transaction failed: " + e.to_string());
}

}  // namespace velantrine::server::payments
