/*
 * Follows payments that went out until the chain and, for credit purchases, the backend have
 * settled them. A retry pass first settles the waiting transfer records, then takes each queued
 * purchase from its chain verdict through submission to the backend to confirmation or failure.
 * Both halves work on copies of the shared state, make their network calls without holding it, and
 * write results back to live entries found by transaction hash. A hash held by a RouteClaim is
 * left alone by the pass. What a pass learns is kept in the entry's journal, as some verdicts need
 * several passes.
 */
#include "payments/confirmation.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "backend/client.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/rpc.hpp"
#include "fennimar_utils/solana.hpp"
#include "fennimar_utils/time.hpp"
#include "payments/overrides.hpp"
#include "payments/transaction.hpp"
#include "wallet/chain.hpp"

namespace velantrine::server::payments::credits {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using state::AppState;
using state::PendingPurchase;

namespace {

using transaction::ChainVerdict;

// Hashes that routes are handling at the moment. A multiset, because two claims may hold one hash
// at once and it has to stay claimed until the last is released.
struct Claims {
    std::mutex mutex;
    std::multiset<std::string> hashes;
};

Claims& claims() {
    static Claims c;
    return c;
}

bool claimed(const std::string& hash) {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    return c.hashes.contains(hash);
}

state::TransactionRecord purchase_record(const std::string& hash, const std::string& token, const std::string& amount,
                                         std::uint64_t timestamp, state::TransactionStatus status) {
    state::TransactionRecord rec;
    rec.transaction_type = state::TransactionType::Purchase;
    rec.amount = amount;
    rec.token = token;
    rec.from_label = "Main Wallet";
    rec.to_label = "Credits";
    rec.transaction_hash = hash;
    rec.timestamp = timestamp;
    rec.status = status;
    return rec;
}

nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

constexpr std::uint64_t kSolanaStatusTimeoutSecs = 15;

// The endpoint of the chain a payment went over: the network in force when
// it is that chain (the user's own address included), else the table's. A
// purchase on Solana is paid through the built-in endpoint, and settled there.
std::optional<std::string> chain_endpoint(const AppState& s, bool solana, std::uint64_t chain_id,
                                          bool purchase = false) {
    // Runs inside a state read. The addresses are returned as strings of their own because callers
    // use them after that read has ended.
    const auto& settings = s.data.settings;
    if (solana) {
        if (!purchase && settings.family() == wallet::chain::ChainFamily::Solana)
            return std::string(settings.effective_rpc_url());
        return builtin_rpc_url(wallet::chain::solana_network());
    }
    // Family and chain id must both match; after a switch to another network, the settings'
    // endpoint would be asked about a payment of a different chain.
    if (settings.family() == wallet::chain::ChainFamily::Evm && settings.chain_id() == chain_id)
        return std::string(settings.effective_rpc_url());
    for (const auto& network : wallet::chain::networks())
        if (network.family == wallet::chain::ChainFamily::Evm && network.chain_id == chain_id)
            return builtin_rpc_url(network);
    // No network in the table has this chain id; callers skip the entry and leave it waiting.
    return std::nullopt;
}

// A purchase paid on Solana: asked for by name, or through the network in
// force (chain id 0).
bool paid_on_solana(const PendingPurchase& p) { return p.chain == std::optional<std::string>("solana") || p.chain_id == 0; }

// What the chain says of a transaction that may be on its way.
enum class Finding {
    Mined,
    Failed,      // failed on chain
    Pending,     // nothing final: looked up again next time
    NotSent,     // another transaction took its nonce: shown by the node on passes apart
    Unverified,  // the node has had none of it for longer than kUnseenAgeSecs
};
struct Found {
    Finding finding = Finding::Pending;
    std::string hash;  // Mined, Failed: the hash whose receipt settled it
};

// A negative verdict takes the node's answers from passes apart, at a block
// well past the one where the nonce was first seen taken: one lagging
// machine behind a shared address cannot make it.
constexpr std::uint64_t kNotSentDepth = 12;
// Example: nonce 7, mined count 8, first noticed at block 100. A pass at block 105 does not count,
// one at 112 is the first and one at 120 the second, which gives NotSent.
constexpr std::uint32_t kNotSentPasses = 2;

// One pass over a payment that may be on its way, by every hash it went out
// under. A receipt of its own is proof at once; "not sent" only when the
// sender's mined count has passed its nonce and, on kNotSentPasses passes at
// least kNotSentDepth blocks past where that was first seen, neither a
// receipt nor the transaction itself is found; any other answer, or none,
// leaves it pending. `way.unseen_since` is set at the first pass that finds
// none of it, and cleared once the node knows it.
asio::awaitable<Found> find_on_chain(std::string endpoint, bool solana, std::vector<std::string> hashes,
                                     state::OnItsWay& way) {
    auto executor = co_await asio::this_coro::executor;
    // Used where the node answered but knows nothing of the payment. The first such pass starts
    // the clock; min() keeps the age at 0 when the system clock was set back, where the unsigned
    // difference would wrap to a huge age.
    const auto unseen = [&way] {
        const std::uint64_t now = fu::time::now_seconds();
        if (!way.unseen_since) way.unseen_since = now;
        return Found{now - std::min(now, *way.unseen_since) >= kUnseenAgeSecs ? Finding::Unverified
                                                                               : Finding::Pending};
    };
    // Proof that the node has it: both the clock and the count of absent passes start over, so
    // separate gaps do not add up. passed_at_block stays.
    const auto known = [&way] {
        way.unseen_since.reset();
        way.absent_passes = 0;
    };
    if (solana) {
        // Only the first hash is looked up here; replacements are followed on EVM chains alone.
        const std::string& hash = hashes.front();
        auto client = fu::solana::SolanaRpcClient::with_timeout(executor, endpoint, kSolanaStatusTimeoutSecs);
        auto status = co_await client.get_signature_status(hash);
        if (!status) {
            spdlog::warn("Transaction {}: status query failed: {}", hash, status.error().to_string());
            co_return Found{};
        }
        // The node answered without a status: that counts as unseen, not as failed.
        if (!*status) co_return unseen();
        way.unseen_since.reset();
        switch (transaction::solana_verdict(**status)) {
            case ChainVerdict::Mined: co_return Found{Finding::Mined, hash};
            case ChainVerdict::Failed: co_return Found{Finding::Failed, hash};
            case ChainVerdict::NotYet: co_return Found{};
        }
        co_return Found{};
    }
    auto client = fu::rpc::EvmRpcClient::with_timeout(executor, endpoint, evm_request_timeout());
    // The mined count first: receipts asked for after it show whether the
    // nonce it passed is ours.
    std::optional<std::uint64_t> mined;
    // Without sender and nonce, or when the count query fails, mined stays empty and NotSent is
    // out of reach for this pass.
    if (way.sender && way.nonce) {
        auto count = co_await client.get_transaction_count(*way.sender, fu::rpc::CountTag::Latest);
        if (count) mined = *count;
    }
    // Falls to false when a receipt query fails, since that hash might have a receipt.
    bool every_receipt_null = true;
    for (const std::string& hash : hashes) {
        auto receipt = co_await client.get_receipt(hash);
        if (!receipt) {
            spdlog::warn("Transaction {}: receipt query failed: {}", hash, receipt.error().to_string());
            every_receipt_null = false;
            continue;
        }
        if (*receipt) {
            known();
            const bool ok = transaction::evm_verdict(**receipt) == ChainVerdict::Mined;
            co_return Found{ok ? Finding::Mined : Finding::Failed, hash};
        }
    }
    // Absence can be concluded only from a full set of empty answers.
    if (!every_receipt_null) co_return Found{};
    bool unanswered = false;
    for (const std::string& hash : hashes) {
        // A transaction without a receipt may still sit in the node's pool, which this lookup
        // finds.
        const fu::rpc::Lookup found = co_await client.lookup_transaction(hash);
        if (found.kind == fu::rpc::Lookup::Kind::Known) {
            known();
            co_return Found{};
        }
        unanswered = unanswered || found.kind == fu::rpc::Lookup::Kind::NoAnswer;
    }
    if (unanswered) co_return Found{};
    // Nothing of it at the node this pass.
    if (mined && way.nonce && *mined > *way.nonce) {
        // The count is the sender's next nonce: with nonce 7, a count of 8 means that 7 was used,
        // and no hash of this payment has a receipt for it.
        auto block = co_await client.block_number();
        if (!block) {
            spdlog::warn("Transaction {}: block number query failed: {}", hashes.front(), block.error().to_string());
        } else if (!way.passed_at_block) {
            // The first sighting only sets the mark; the wait in blocks is measured from here.
            way.passed_at_block = *block;
        } else if (*block >= *way.passed_at_block + kNotSentDepth && ++way.absent_passes >= kNotSentPasses) {
            co_return Found{Finding::NotSent};
        }
    }
    co_return unseen();
}

// Every hash a payment went out under: its own, then its replacements.
std::vector<std::string> hashes_of(const std::string& hash, const state::OnItsWay& way) {
    // The payment's own hash has to be first: find_on_chain uses the front on Solana and names it
    // in a log line.
    std::vector<std::string> out{hash};
    out.insert(out.end(), way.replacements.begin(), way.replacements.end());
    return out;
}

// What a pass learnt about a record's way, kept on the live record.
void keep_findings(state::OnItsWay& live, const state::OnItsWay& way) {
    // Copies these fields one by one, not the whole journal, as a replacement may have been added
    // to the live one during the lookup.
    live.unseen_since = way.unseen_since;
    live.passed_at_block = way.passed_at_block;
    live.absent_passes = way.absent_passes;
}

std::string not_sent_text(const state::OnItsWay& way) {
    return fmt::format("not sent: its nonce {} was taken by another transaction", way.nonce.value_or(0));
}

// The first live purchase with `hash` changed by `change`, then saved.
template <class F>
void update_queued(const state::SharedState& st, const std::string& hash, F&& change) {
    // Search, change and save happen in one write. A hash no longer queued changes nothing; a
    // failed save is logged and the change stays in memory.
    st->write([&](AppState& s) {
        auto& live = s.data.pending_purchases;
        const auto it = std::find_if(live.begin(), live.end(),
                                     [&](const PendingPurchase& q) { return q.transaction_hash == hash; });
        if (it != live.end()) change(*it);
        if (auto saved = s.save(); !saved) spdlog::error("Failed to save retry state: {}", saved.error().to_string());
    });
}

constexpr std::string_view kUnverified = "not sent (unverified): unknown to the node for longer than 3 h; still looked up";

}  // namespace

// Holds the hash for as long as the object lives, which keeps the passes over pending payments
// away from it.
RouteClaim::RouteClaim(std::string hash) : hash_(std::move(hash)) {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    c.hashes.insert(hash_);
}

// exchange leaves the source empty, so its destructor releases nothing; a plain string move does
// not promise an empty source.
RouteClaim::RouteClaim(RouteClaim&& other) noexcept : hash_(std::exchange(other.hash_, {})) {}

RouteClaim& RouteClaim::operator=(RouteClaim&& other) noexcept {
    if (this != &other) {
        // The claim held so far is given up first. Without the self-check, assigning an object to
        // itself would lose its claim.
        release();
        hash_ = std::exchange(other.hash_, {});
    }
    return *this;
}

RouteClaim::~RouteClaim() { release(); }

void RouteClaim::release() {
    if (hash_.empty()) return;
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    // Erased through the iterator to remove one copy; erasing by value would drop the claims of
    // other holders too.
    if (auto it = c.hashes.find(hash_); it != c.hashes.end()) c.hashes.erase(it);
    hash_.clear();
}

nlohmann::json submission_body(const PendingPurchase& p) {
    // nlohmann::json keeps its members sorted by name.
    return nlohmann::json{{"tx_hash", p.transaction_hash},
                          {"token", p.token},
                          {"amount", p.amount},
                          {"chain_id", p.chain_id},
                          {"chain", or_null(p.chain)},
                          {"solana_address", or_null(p.solana_address)},
                          {"solana_signature", or_null(p.solana_signature)}};
}

// Sends the purchase and sorts the answer into three results. hash serves the log lines only; the
// backend learns the payment from the tx_hash in body.
asio::awaitable<PurchaseResult> submit_purchase_to_backend(state::SharedState st, std::string hash,
                                                           nlohmann::json body) {
    auto res = co_await backend::backend_post(st, "/api/credits/purchase", std::move(body), fennimar_utils::http::JsonKind::Credits);
    if (!res) {
        std::string message = "backend unavailable: " + res.error();
        spdlog::error("Backend unavailable for purchase {}: {}", hash, message);
        co_return PurchaseResult{PurchaseResult::Kind::Failed, std::move(message)};
    }
    if (fennimar_utils::http::is_2xx(res->status)) {
        std::string text = backend::reply_text(*res);
        spdlog::info("Credits purchased successfully ({}): {}", hash, text);
        co_return PurchaseResult{PurchaseResult::Kind::Accepted, std::move(text)};
    }
    // The backend has this payment already, perhaps from an earlier submission whose answer was
    // lost, so it is not a failure.
    if (res->status == 409) {
        spdlog::info("Purchase {} already processed (409 Conflict)", hash);
        co_return PurchaseResult{PurchaseResult::Kind::AlreadyProcessed, {}};
    }
    std::string message = fmt::format("{}: {}", fu::http::status_text(res->status),
                                      res->body_read ? backend::body_text(*res) : std::string());
    spdlog::error("Backend credit verification failed for {}: {}", hash, message);
    co_return PurchaseResult{PurchaseResult::Kind::Failed, std::move(message)};
}

// Moves a purchase from the queue into the history as confirmed, then refreshes the balances. The
// state is saved once, at the end, whether or not the balance query was answered.
asio::awaitable<void> confirm_purchase(state::SharedState st, std::string hash, std::string token,
                                       std::string amount) {
    st->write([&](AppState& s) {
        auto& queue = s.data.pending_purchases;
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [&](const PendingPurchase& p) { return p.transaction_hash == hash; });
        // Read before the removal below, which can invalidate the iterator. The queued time is
        // kept for the history record; without a queue entry the current time stands in.
        const std::uint64_t timestamp = it != queue.end() ? it->timestamp : fu::time::now_seconds();
        state::remove_pending_by_hash(queue, hash);
        s.record_transaction(purchase_record(hash, token, amount, timestamp, state::TransactionStatus::Confirmed));
    });
    // Asked for between the two writes, so that the state is not held while waiting. Without an
    // answer the old balances stay.
    if (auto credits = co_await backend::query_credits_balance(st)) {
        st->write([&](AppState& s) {
            s.credits_balance = std::move(credits->first);
            s.special_credits = std::move(credits->second);
        });
    }
    st->read([](const AppState& s) {
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save after confirming purchase: {}", saved.error().to_string());
    });
}

// Removal, history record and save share one write, so no reader finds the purchase gone from the
// queue without its failure on record.
void fail_purchase(const state::SharedState& st, const std::string& hash, const std::string& token,
                   const std::string& amount, std::uint64_t timestamp, const std::string& message) {
    st->write([&](AppState& s) {
        state::remove_pending_by_hash(s.data.pending_purchases, hash);
        auto rec = purchase_record(hash, token, amount, timestamp, state::TransactionStatus::Failed);
        rec.error = message;
        s.record_transaction(std::move(rec));
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save after failing purchase: {}", saved.error().to_string());
    });
}

// Adds a replacement hash to every history record and queued purchase that went out under hash, be
// it the first one or an earlier replacement. Unlike the other writers here it returns the outcome
// of the save, so the caller learns when the journal was not stored.
fu::Status journal_replacement(const state::SharedState& st, const std::string& hash,
                               const std::string& replacement, const std::string& raw) {
    return st->write([&](AppState& s) -> fu::Status {
        const auto add = [&](state::OnItsWay& way) {
            // Journalling the same replacement twice leaves one entry, but the raw transaction is
            // always the latest given.
            if (std::find(way.replacements.begin(), way.replacements.end(), replacement) == way.replacements.end())
                way.replacements.push_back(replacement);
            way.raw_transaction = raw;
        };
        for (auto& r : s.data.transactions)
            if (state::went_out_as(r, hash)) add(r.journal);
        for (auto& p : s.data.pending_purchases)
            if (p.transaction_hash == hash || std::find(p.journal.replacements.begin(), p.journal.replacements.end(),
                                                        hash) != p.journal.replacements.end())
                add(p.journal);
        return s.save();
    });
}

std::optional<std::string> held_broadcast(const state::SharedState& st, const std::string& sender,
                                          std::uint64_t chain_id) {
    return st->read([&](const AppState& s) {
        return state::held_broadcast(s.data.transactions, s.data.pending_purchases, sender, chain_id);
    });
}

// Ends the chain lookup for a purchase: with awaiting_chain off, later passes go straight to the
// retry check and the backend. Nothing is saved if no entry was waiting.
void settle_on_chain(const state::SharedState& st, const std::string& hash) {
    st->write([&](AppState& s) {
        bool changed = false;
        for (auto& p : s.data.pending_purchases) {
            if (p.transaction_hash != hash || !p.journal.awaiting_chain) continue;
            p.journal.awaiting_chain = false;
            p.journal.unseen_since.reset();
            changed = true;
        }
        if (!changed) return;
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save pending purchase state: {}", saved.error().to_string());
    });
}

asio::awaitable<void> settle_transfers(state::SharedState st) {
    // Copied out, so the lookups below run without the state held. A record without a chain id is
    // left out, since its endpoint cannot be chosen.
    const std::vector<state::TransactionRecord> waiting = st->read([](const AppState& s) {
        std::vector<state::TransactionRecord> out;
        for (const auto& r : s.data.transactions)
            if (r.journal.awaiting_chain && r.journal.chain_id) out.push_back(r);
        return out;
    });
    std::set<std::string> seen;
    for (const auto& r : waiting) {
        // One lookup serves every record with this hash, because the write below goes through all
        // of them. Claimed hashes are left to their route.
        if (!seen.insert(r.transaction_hash).second || claimed(r.transaction_hash)) continue;
        const bool solana = *r.journal.chain_id == 0;
        const auto endpoint =
            st->read([&](const AppState& s) { return chain_endpoint(s, solana, *r.journal.chain_id); });
        if (!endpoint) continue;
        state::OnItsWay way = r.journal;
        const Found found = co_await find_on_chain(*endpoint, solana, hashes_of(r.transaction_hash, way), way);
        const std::uint64_t now = fu::time::now_seconds();
        st->write([&](AppState& s) {
            for (auto& live : s.data.transactions) {
                // Checked again on the live record: it may have been settled while the lookup was
                // waiting for the node.
                if (live.transaction_hash != r.transaction_hash || !live.journal.awaiting_chain) continue;
                keep_findings(live.journal, way);
                switch (found.finding) {
                    case Finding::Pending: break;
                    case Finding::Mined:
                        // The hash that was mined may be a replacement; the record goes by it from
                        // now on.
                        live.transaction_hash = found.hash;
                        live.status = state::TransactionStatus::Confirmed;
                        live.error.reset();
                        live.journal.awaiting_chain = false;
                        break;
                    case Finding::Failed:
                        live.transaction_hash = found.hash;
                        live.status = state::TransactionStatus::Failed;
                        live.error = fmt::format("transaction {} failed on chain", found.hash);
                        live.journal.awaiting_chain = false;
                        break;
                    case Finding::NotSent:
                        live.status = state::TransactionStatus::Failed;
                        live.error = not_sent_text(way);
                        live.journal.awaiting_chain = false;
                        break;
                    case Finding::Unverified:
                        // Shown as failed but still awaiting the chain, so a later pass can turn
                        // it into Confirmed. Only from kGiveUpAgeSecs on is it looked up no more.
                        live.status = state::TransactionStatus::Failed;
                        live.error = std::string(kUnverified);
                        // Past the longest a payment is looked for, it is settled as it reads.
                        if (way.unseen_since && now - std::min(now, *way.unseen_since) >= kGiveUpAgeSecs)
                            live.journal.awaiting_chain = false;
                        break;
                }
            }
            state::trim_history(s.data.transactions, state::kTransactionHistoryLimit);
            if (auto saved = s.save(); !saved)
                spdlog::error("Failed to persist transaction: {}", saved.error().to_string());
        });
        if (found.finding != Finding::Pending) spdlog::info("Transaction {} settled on chain", r.transaction_hash);
    }
}

// Chain first, backend second: a purchase is submitted only once its payment is mined or when it
// was not awaiting the chain. A failed purchase does not stop the ones after it.
asio::awaitable<void> retry_pending_purchases(state::SharedState st) {
    // Transfers need no master key, so they are settled before the check that may end the pass.
    co_await settle_transfers(st);
    const std::vector<PendingPurchase> queue =
        st->read([](const AppState& s) { return s.data.pending_purchases; });
    if (queue.empty()) co_return;
    spdlog::info("Processing {} pending purchase(s)", queue.size());
    if (!st->read([](const AppState& s) { return s.master_key.has_value(); })) {
        spdlog::warn("Cannot retry pending purchases -- no master key (wallet may be locked)");
        co_return;
    }
    std::set<std::string> seen;
    for (PendingPurchase p : queue) {
        // One submission per hash; one that is gone meanwhile is settled, and
        // one that its route still handles is left to the route.
        if (!seen.insert(p.transaction_hash).second || claimed(p.transaction_hash)) continue;
        // Looked up in the live queue, because the copy ages while earlier entries wait for the
        // network.
        const bool queued = st->read([&](const AppState& s) {
            return std::any_of(s.data.pending_purchases.begin(), s.data.pending_purchases.end(),
                               [&](const PendingPurchase& q) { return q.transaction_hash == p.transaction_hash; });
        });
        if (!queued) continue;
        if (p.journal.awaiting_chain) {
            const bool solana = paid_on_solana(p);
            const auto endpoint =
                st->read([&](const AppState& s) { return chain_endpoint(s, solana, p.chain_id, true); });
            if (!endpoint) {
                spdlog::warn("Pending purchase {}: no endpoint for chain {}", p.transaction_hash, p.chain_id);
                continue;
            }
            state::OnItsWay way = p.journal;
            const Found found =
                co_await find_on_chain(*endpoint, solana, hashes_of(p.transaction_hash, way), way);
            switch (found.finding) {
                case Finding::Pending:
                case Finding::Unverified:
                    // The purchase stays queued and keeps awaiting the chain; no retry is counted,
                    // as the backend was not asked.
                    update_queued(st, p.transaction_hash, [&](PendingPurchase& q) {
                        keep_findings(q.journal, way);
                        if (found.finding == Finding::Unverified) q.last_error = std::string(kUnverified);
                    });
                    continue;
                case Finding::Failed:
                    spdlog::error("Pending purchase {}: the transfer failed on chain", found.hash);
                    // Uses the queued hash, since the live entry is found by it even when a
                    // replacement failed.
                    fail_purchase(st, p.transaction_hash, p.token, p.amount, p.timestamp,
                                  "the payment failed on chain");
                    continue;
                case Finding::NotSent:
                    spdlog::error("Pending purchase {}: {}", p.transaction_hash, not_sent_text(way));
                    fail_purchase(st, p.transaction_hash, p.token, p.amount, p.timestamp, not_sent_text(way));
                    continue;
                case Finding::Mined:
                    if (found.hash != p.transaction_hash) {
                        // A replacement was mined: the purchase goes by its hash.
                        update_queued(st, p.transaction_hash, [&](PendingPurchase& q) { q.transaction_hash = found.hash; });
                        // The copy follows, as the calls below find the live entry by this hash.
                        p.transaction_hash = found.hash;
                    }
                    settle_on_chain(st, p.transaction_hash);
                    break;
            }
        }
        // True once retries has reached kMaxRetries; the purchase is then failed with its last
        // error instead of being submitted again.
        if (p.retries > kMaxRetries - 1) {
            const std::string message =
                fmt::format("max retries ({}) reached: {}", kMaxRetries, p.last_error.value_or("unknown error"));
            spdlog::error("Purchase {} failed permanently after {} retries: {}", p.transaction_hash, p.retries,
                          message);
            fail_purchase(st, p.transaction_hash, p.token, p.amount, p.timestamp, message);
            continue;
        }
        auto result = co_await submit_purchase_to_backend(st, p.transaction_hash, submission_body(p));
        switch (result.kind) {
            case PurchaseResult::Kind::Accepted:
                spdlog::info("Pending purchase {} confirmed on retry {}", p.transaction_hash, p.retries + 1);
                co_await confirm_purchase(st, p.transaction_hash, p.token, p.amount);
                break;
            case PurchaseResult::Kind::AlreadyProcessed:
                spdlog::info("Pending purchase {} already processed by backend", p.transaction_hash);
                co_await confirm_purchase(st, p.transaction_hash, p.token, p.amount);
                break;
            case PurchaseResult::Kind::Failed:
                spdlog::warn("Retry {} for purchase {} failed: {}", p.retries + 1, p.transaction_hash, result.text);
                // The count goes up on the live entry, not on the copy p, and is saved with it, so
                // later passes start from the new value.
                update_queued(st, p.transaction_hash, [&](PendingPurchase& q) {
                    ++q.retries;
                    q.last_error = result.text;
                });
                break;
        }
    }
}

}  // namespace velantrine::server::payments::credits
