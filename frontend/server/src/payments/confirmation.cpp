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

// The endpoint of the chain a purchase paid on: the network in force when
// it is that chain (the user's own address included), else the table's.
std::optional<std::string> purchase_endpoint(const AppState& s, const PendingPurchase& p) {
    const auto& settings = s.data.settings;
    if (p.chain == std::optional<std::string>("solana"))
        return builtin_rpc_url(wallet::chain::solana_network());
    if (settings.family() == wallet::chain::ChainFamily::Evm && settings.chain_id() == p.chain_id)
        return std::string(settings.effective_rpc_url());
    for (const auto& network : wallet::chain::networks())
        if (network.family == wallet::chain::ChainFamily::Evm && network.chain_id == p.chain_id)
            return builtin_rpc_url(network);
    return std::nullopt;
}

using transaction::ChainVerdict;

// What the chain says of the purchase's transfer, by its own receipt or status.
asio::awaitable<ChainVerdict> look_on_chain(std::string endpoint, const PendingPurchase& p) {
    auto executor = co_await asio::this_coro::executor;
    const std::string& hash = p.transaction_hash;
    if (p.chain == std::optional<std::string>("solana")) {
        auto client = fu::solana::SolanaRpcClient::with_timeout(executor, endpoint, kSolanaStatusTimeoutSecs);
        auto status = co_await client.get_signature_status(hash);
        if (!status) spdlog::warn("Pending purchase {}: status query failed: {}", hash, status.error().to_string());
        co_return status && *status ? transaction::solana_verdict(**status) : ChainVerdict::NotYet;
    }
    auto client = fu::rpc::EvmRpcClient::with_timeout(executor, endpoint, evm_request_timeout());
    auto receipt = co_await client.get_receipt(hash);
    if (!receipt) spdlog::warn("Pending purchase {}: receipt query failed: {}", hash, receipt.error().to_string());
    co_return receipt && *receipt ? transaction::evm_verdict(**receipt) : ChainVerdict::NotYet;
}

}  // namespace

RouteClaim::RouteClaim(std::string hash) : hash_(std::move(hash)) {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    c.hashes.insert(hash_);
}

RouteClaim::RouteClaim(RouteClaim&& other) noexcept : hash_(std::exchange(other.hash_, {})) {}

RouteClaim& RouteClaim::operator=(RouteClaim&& other) noexcept {
    if (this != &other) {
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

asio::awaitable<PurchaseResult> submit_purchase_to_backend(state::SharedState st, std::string hash,
                                                           nlohmann::json body) {
    auto res = co_await backend::backend_post(st, "/api/credits/purchase", std::move(body));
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
    if (res->status == 409) {
        spdlog::info("Purchase {} already processed (409 Conflict)", hash);
        co_return PurchaseResult{PurchaseResult::Kind::AlreadyProcessed, {}};
    }
    std::string message = fmt::format("{}: {}", fu::http::status_text(res->status),
                                      res->body_read ? backend::body_text(*res) : std::string());
    spdlog::error("Backend credit verification failed for {}: {}", hash, message);
    co_return PurchaseResult{PurchaseResult::Kind::Failed, std::move(message)};
}

asio::awaitable<void> confirm_purchase(state::SharedState st, std::string hash, std::string token,
                                       std::string amount) {
    st->write([&](AppState& s) {
        auto& queue = s.data.pending_purchases;
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [&](const PendingPurchase& p) { return p.transaction_hash == hash; });
        const std::uint64_t timestamp = it != queue.end() ? it->timestamp : fu::time::now_seconds();
        state::remove_pending_by_hash(queue, hash);
        s.record_transaction(purchase_record(hash, token, amount, timestamp, state::TransactionStatus::Confirmed));
    });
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

void settle_on_chain(const state::SharedState& st, const std::string& hash) {
    st->write([&](AppState& s) {
        bool changed = false;
        for (auto& p : s.data.pending_purchases) {
            if (p.transaction_hash != hash || !p.awaiting_chain) continue;
            p.awaiting_chain = false;
            changed = true;
        }
        if (!changed) return;
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save pending purchase state: {}", saved.error().to_string());
    });
}

asio::awaitable<void> retry_pending_purchases(state::SharedState st) {
    const std::vector<PendingPurchase> queue =
        st->read([](const AppState& s) { return s.data.pending_purchases; });
    if (queue.empty()) co_return;
    spdlog::info("Processing {} pending purchase(s)", queue.size());
    if (!st->read([](const AppState& s) { return s.master_key.has_value(); })) {
        spdlog::warn("Cannot retry pending purchases -- no master key (wallet may be locked)");
        co_return;
    }
    std::set<std::string> seen;
    for (const PendingPurchase& p : queue) {
        // One submission per hash; one that is gone meanwhile is settled, and
        // one that its route still handles is left to the route.
        if (!seen.insert(p.transaction_hash).second || claimed(p.transaction_hash)) continue;
        const bool queued = st->read([&](const AppState& s) {
            return std::any_of(s.data.pending_purchases.begin(), s.data.pending_purchases.end(),
                               [&](const PendingPurchase& q) { return q.transaction_hash == p.transaction_hash; });
        });
        if (!queued) continue;
        if (p.awaiting_chain) {
            const auto endpoint = st->read([&](const AppState& s) { return purchase_endpoint(s, p); });
            if (!endpoint) {
                spdlog::warn("Pending purchase {}: no endpoint for chain {}", p.transaction_hash, p.chain_id);
                continue;
            }
            switch (co_await look_on_chain(*endpoint, p)) {
                case ChainVerdict::NotYet: continue;
                case ChainVerdict::Failed:
                    spdlog::error("Pending purchase {}: the transfer failed on chain", p.transaction_hash);
                    fail_purchase(st, p.transaction_hash, p.token, p.amount, p.timestamp,
                                  "the payment failed on chain");
                    continue;
                case ChainVerdict::Mined: settle_on_chain(st, p.transaction_hash); break;
            }
        }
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
                st->write([&](AppState& s) {
                    auto& live = s.data.pending_purchases;
                    const auto it = std::find_if(live.begin(), live.end(), [&](const PendingPurchase& q) {
                        return q.transaction_hash == p.transaction_hash;
                    });
                    if (it != live.end()) {
                        ++it->retries;
                        it->last_error = result.text;
                    }
                    if (auto saved = s.save(); !saved)
                        spdlog::error("Failed to save retry state: {}", saved.error().to_string());
                });
                break;
        }
    }
}

}  // namespace velantrine::server::payments::credits
