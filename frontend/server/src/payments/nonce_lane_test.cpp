// The nonce lane against a node with a pool of its own: what it mines lags
// what it holds, lookups and answers fail now and then. No nonce the node
// holds is signed again, nothing not mined is recorded confirmed, and a
// healthy run of sends takes consecutive nonces without waiting.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "payments/chain_decode_test.hpp"
#include "payments/confirmation.hpp"
#include "payments/rig_test.hpp"
#include "payments/transaction.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::payments::testing {
namespace {

using vtn::testing::run_async;

// A node's pool: a transaction is mined when its receipt is asked for and
// every lower nonce of its sender is mined; `latest` counts only the mined.
class Ledger {
public:
    struct Faults {
        int refuse_every_lookup = 0;     // every n-th eth_getTransactionByHash fails
        int cut_every_broadcast = 0;     // every n-th broadcast is taken, its answer cut
        std::uint64_t pending_lag = 0;   // the pending count trails the pool by this much
        bool mine = true;                // false: receipts stay null
        int lag_every_lookup = 0;        // every n-th eth_getTransactionByHash answers null for what it has
        bool drop_next_broadcast = false;  // the next broadcast is answered, then forgotten
        std::uint64_t base_fee = 0;      // broadcasts under it are refused, and dropped from the pool when it rises
        std::uint64_t gas_price = 7;
    };

    explicit Ledger(FakeRpcNode& node) { install(node); }

    // The node's answers are the pool's (again, after a test scripted others).
    void install(FakeRpcNode& node) {
        node.on("eth_gasPrice", Reply::decided([this](const FakeRpcNode::Call&) {
            std::lock_guard lock(mutex_);
            return Reply::result(fmt::format("0x{:x}", faults_.gas_price));
        }));
        node.on("eth_getTransactionCount", Reply::decided([this](const FakeRpcNode::Call& c) {
            std::lock_guard lock(mutex_);
            const std::string who = lower(c.params.at(0).get<std::string>());
            std::uint64_t n = mined_[who];
            if (c.params.at(1) == "pending") {
                n = std::max(n, next_free(who));
                n = std::max(mined_[who], n - std::min(n, faults_.pending_lag));
            }
            return Reply::result(fmt::format("0x{:x}", n));
        }));
        node.on("eth_sendRawTransaction", Reply::decided([this](const FakeRpcNode::Call& c) {
            const std::string raw = c.params.at(0).get<std::string>();
            const auto tx = decode_evm(raw);
            const std::string hash = PaymentsRig::tx_hash_of(raw);
            std::lock_guard lock(mutex_);
            signed_[{tx.signer, tx.nonce}].insert(hash);
            if (tx.nonce < mined_[tx.signer]) return Reply::error(-32000, "nonce too low");
            auto& slot = pool_[tx.signer];
            if (auto held = slot.find(tx.nonce); held != slot.end())
                return Reply::error(-32000, held->second == hash ? "already known" : "replacement transaction underpriced");
            if (tx.max_fee < faults_.base_fee)
                return Reply::error(-32000, "max fee per gas less than block base fee");
            ++broadcasts_;
            if (std::exchange(faults_.drop_next_broadcast, false)) return Reply::result(hash);
            slot[tx.nonce] = hash;
            owner_[hash] = {tx.signer, tx.nonce};
            fee_[hash] = tx.max_fee;
            if (faults_.cut_every_broadcast && broadcasts_ % faults_.cut_every_broadcast == 0) return Reply::cut();
            return Reply::result(hash);
        }));
        node.on("eth_getTransactionByHash", Reply::decided([this](const FakeRpcNode::Call& c) {
            std::lock_guard lock(mutex_);
            ++lookups_;
            if (faults_.refuse_every_lookup && lookups_ % faults_.refuse_every_lookup == 0)
                return Reply::raw(503, "busy");
            const std::string hash = c.params.at(0).get<std::string>();
            if (faults_.lag_every_lookup && lookups_ % faults_.lag_every_lookup == 0) return Reply::result(nullptr);
            return owner_.contains(hash) ? Reply::result({{"hash", hash}}) : Reply::result(nullptr);
        }));
        node.on("eth_getTransactionReceipt", Reply::decided([this](const FakeRpcNode::Call& c) {
            std::lock_guard lock(mutex_);
            const std::string hash = c.params.at(0).get<std::string>();
            const auto it = owner_.find(hash);
            if (it == owner_.end() || !faults_.mine) return Reply::result(nullptr);
            const auto& [who, nonce] = it->second;
            if (nonce == mined_[who]) {
                mined_[who] += 1;
                mined_hashes_.insert(hash);
            }
            if (!mined_hashes_.contains(hash)) return Reply::result(nullptr);
            return Reply::result({{"transactionHash", hash}, {"status", "0x1"}, {"logs", json::array()}});
        }));
    }

    void set(Faults f) {
        std::lock_guard lock(mutex_);
        // The pool keeps only what pays the base fee.
        for (auto& [who, slot] : pool_)
            std::erase_if(slot, [&](const auto& held) {
                if (mined_hashes_.contains(held.second) || fee_[held.second] >= f.base_fee) return false;
                owner_.erase(held.second);
                return true;
            });
        faults_ = f;
    }
    // How many of the hashes signed at (sender, nonce) are mined.
    std::size_t mined_at(const std::string& sender, std::uint64_t nonce) const {
        std::lock_guard lock(mutex_);
        const auto it = signed_.find({lower(sender), nonce});
        if (it == signed_.end()) return 0;
        return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                      [&](const auto& h) { return mined_hashes_.contains(h); }));
    }
    // (sender, nonce) pairs broadcast under more than one hash.
    std::size_t signed_twice() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, hashes] : signed_) n += hashes.size() > 1;
        return n;
    }
    bool is_mined(const std::string& hash) const {
        std::lock_guard lock(mutex_);
        return mined_hashes_.contains(hash);
    }
    std::size_t lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

private:
    static std::string lower(std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    std::uint64_t next_free(const std::string& who) {
        std::uint64_t n = mined_[who];
        while (pool_[who].contains(n)) ++n;
        return n;
    }

    mutable std::mutex mutex_;
    Faults faults_;
    std::map<std::string, std::map<std::uint64_t, std::string>> pool_;  // sender -> nonce -> hash
    std::map<std::string, std::pair<std::string, std::uint64_t>> owner_;  // hash -> (sender, nonce)
    std::map<std::string, std::uint64_t> fee_;                          // hash -> max fee
    std::map<std::string, std::uint64_t> mined_;                        // sender -> mined count
    std::set<std::string> mined_hashes_;
    std::map<std::pair<std::string, std::uint64_t>, std::set<std::string>> signed_;
    std::size_t broadcasts_ = 0;
    std::size_t lookups_ = 0;
};

struct NonceLane : PaymentsRig {
    void SetUp() override {
        PaymentsRig::SetUp();
        unlock({1});
        use_network("base");
    }
    Answer send_from(std::uint32_t wallet) {
        return call("POST", "/api/wallet/send",
                    {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"},
                     {"from_wallet", wallet::wallet_id(wallet)}});
    }
    std::uint64_t last_nonce() const { return decode_evm(last_raw()).nonce; }
};

// A send the node never knew, behind a pending one, keeps its nonce: the
// lane holds it until a verdict, the node's count lagging behind its pool
// hands out neither nonce again, and the next send first broadcasts the
// held bytes again, then takes the nonce after them.
TEST_F(NonceLane, UnknownSendBehindAPendingOneKeepsItsNonce) {
    Ledger ledger(node);
    ledger.set({.mine = false});
    ASSERT_EQ(send_from(0).status, 200u);
    const std::uint64_t first = last_nonce();
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Unconfirmed);

    // The pool's count lags by one: it does not show the first send yet.
    ledger.set({.pending_lag = 1, .mine = false});
    node.on("eth_sendRawTransaction", Reply::raw(502, ""));
    const auto lost = send_from(0);
    EXPECT_EQ(lost.status, 502u) << lost.text;
    EXPECT_EQ(last_nonce(), first + 1);
    const std::string lost_raw = last_raw();

    ledger.install(node);
    ledger.set({.pending_lag = 1});
    ASSERT_EQ(send_from(0).status, 200u);
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_GE(raws.size(), 2u);
    EXPECT_EQ(raws[raws.size() - 2].params[0], lost_raw);  // the held bytes, again
    EXPECT_EQ(last_nonce(), first + 2);
    EXPECT_EQ(ledger.signed_twice(), 0u);
    EXPECT_EQ(history().size(), 3u);  // one record a payment
}

// Parallel sends from two wallets while the node misbehaves: lookups fail
// now and then and some answers to taken broadcasts are cut; or the pending
// count lags behind the pool and lookups answer null now and then for what
// the node has. No nonce is signed twice, and every confirmed record is mined.
TEST_F(NonceLane, ParallelSendsFromTwoWalletsWithFaults) {
    struct Case {
        std::string name;
        Ledger::Faults faults;
    };
    const std::vector<Case> cases = {
        {"lookups refused, answers cut", {.refuse_every_lookup = 4, .cut_every_broadcast = 5}},
        // Nothing mined: every send asks for the one before it.
        {"pending count lagging, lookups lagging", {.pending_lag = 1, .mine = false, .lag_every_lookup = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transaction::reset_nonce_lanes_for_testing();
        shared->write([](state::AppState& s) { s.data.transactions.clear(); });
        Ledger ledger(node);
        ledger.set(c.faults);
        constexpr int kSends = 50;
        std::vector<std::future<Answer>> sends;
        for (int i = 0; i < kSends; ++i)
            sends.push_back(std::async(std::launch::async, [this, i] { return send_from(i % 2 == 0 ? 0 : 1); }));
        int ok = 0;
        for (auto& f : sends) ok += f.get().status == 200u;
        EXPECT_GT(ok, 0);
        EXPECT_GT(ledger.lookups(), 0u);  // cut answers, and unmined sends, were looked up
        EXPECT_EQ(ledger.signed_twice(), 0u);
        for (const auto& r : history()) {
            if (r.status != state::TransactionStatus::Confirmed) continue;
            EXPECT_TRUE(ledger.is_mined(r.transaction_hash)) << r.transaction_hash;
        }
        EXPECT_EQ(transaction::waiting_for_turn(), 0u);
    }
}

// A transaction the node answered and then dropped: lookups do not know it
// and the count never passes it. The wallet's next send broadcasts it again
// and goes out at once after it, no nonce signed twice; the retry pass then
// settles both by the chain.
TEST_F(NonceLane, SendBehindADroppedTransactionGoesOutAtOnce) {
    Ledger ledger(node);
    ledger.set({.mine = false, .drop_next_broadcast = true});
    ASSERT_EQ(send_from(0).status, 200u);  // answered, then forgotten
    const std::string dropped = last_raw();
    const auto dropped_nonce = last_nonce();
    ledger.set({.mine = false});
    const auto pacing = clock.pacer();
    const auto start = pacing.now();
    ASSERT_EQ(send_from(0).status, 200u);
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_EQ(raws.size(), 3u);
    EXPECT_EQ(raws[1].params[0], dropped);
    EXPECT_EQ(last_nonce(), dropped_nonce + 1);
    // Out within the minute: the wait after it is its own receipt's.
    EXPECT_LE(pacing.now() - start, std::chrono::seconds(61));
    EXPECT_EQ(ledger.signed_twice(), 0u);
    ledger.set({});
    run_async(credits::retry_pending_purchases(shared));
    run_async(credits::retry_pending_purchases(shared));
    ASSERT_EQ(history().size(), 2u);
    for (const auto& r : history()) {
        EXPECT_EQ(r.status, state::TransactionStatus::Confirmed) << r.transaction_hash;
        EXPECT_TRUE(ledger.is_mined(r.transaction_hash));
    }
}

// A transaction the pool dropped when the base fee rose over its fee: its
// bytes sent again are refused as underpriced, so the same payment is
// signed again at the node's fee and the same nonce, under the same record.
// One of the two is mined, the record is settled by it, and the next send
// follows it.
TEST_F(NonceLane, TransactionUnderTheBaseFeeIsReplacedUnderItsRecord) {
    Ledger ledger(node);
    ledger.set({.mine = false});
    ASSERT_EQ(send_from(0).status, 200u);
    const auto first = decode_evm(last_raw());
    ledger.set({.mine = false, .base_fee = 9, .gas_price = 11});  // the pool drops it
    ASSERT_EQ(send_from(0).status, 200u);
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_EQ(raws.size(), 4u);  // the first, it again (refused), its replacement, the next
    const auto replacement = decode_evm(raws[2].params[0].get<std::string>());
    EXPECT_EQ(replacement.nonce, first.nonce);
    EXPECT_EQ(replacement.to, first.to);
    EXPECT_EQ(replacement.value, first.value);
    EXPECT_EQ(replacement.data, first.data);
    EXPECT_EQ(replacement.max_fee, 11u);
    EXPECT_EQ(last_nonce(), first.nonce + 1);
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(history().at(1).journal.replacements,
              std::vector<std::string>{tx_hash_of(raws[2].params[0].get<std::string>())});

    ledger.set({.base_fee = 9, .gas_price = 11});
    run_async(credits::retry_pending_purchases(shared));
    run_async(credits::retry_pending_purchases(shared));
    EXPECT_EQ(ledger.mined_at(keys[0].evm_address, first.nonce), 1u);
    ASSERT_EQ(history().size(), 2u);
    const auto settled = history().at(1);
    EXPECT_EQ(settled.status, state::TransactionStatus::Confirmed);
    EXPECT_EQ(settled.transaction_hash, tx_hash_of(raws[2].params[0].get<std::string>()));
    EXPECT_TRUE(ledger.is_mined(settled.transaction_hash));
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
}

// The largest legitimate run: transfers one after the other on a healthy
// node take consecutive nonces, each mined, and none has to ask the node
// about the one before (the lane is driven directly: the routes around it
// add nothing here but time).
TEST_F(NonceLane, SequentialSendsOnAHealthyNodeTakeConsecutiveNonces) {
    Ledger ledger(node);
    constexpr int kSends = 200;
    const auto key = shared->read([](const state::AppState& s) { return s.evm_keys.at(wallet::wallet_id(0)); });
    const std::string from = keys[0].evm_address;
    const auto standings = run_async([&]() -> asio::awaitable<std::vector<transaction::Sent::Standing>> {
        std::vector<transaction::Sent::Standing> out;
        for (int i = 0; i < kSends; ++i) {
            auto sent = co_await transaction::transfer_native(key, from, kEvmRecipient, "1", node.url(), 8453, 21000);
            out.push_back(sent ? sent->standing : transaction::Sent::Standing::Unknown);
        }
        co_return out;
    }());
    ASSERT_EQ(standings.size(), static_cast<std::size_t>(kSends));
    for (const auto s : standings) EXPECT_EQ(s, transaction::Sent::Standing::Mined);
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_EQ(raws.size(), static_cast<std::size_t>(kSends));
    for (int i = 0; i < kSends; ++i)
        EXPECT_EQ(decode_evm(raws[i].params[0].get<std::string>()).nonce, static_cast<std::uint64_t>(i));
    EXPECT_EQ(ledger.lookups(), 0u);
    EXPECT_EQ(ledger.signed_twice(), 0u);
}

}  // namespace
}  // namespace velantrine::server::payments::testing
