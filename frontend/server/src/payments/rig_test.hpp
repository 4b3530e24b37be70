// The local server over HTTP with a fake chain node and a fake backend, an
// unlocked wallet of known keys and a virtual clock for the confirmation waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/bip39.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/evm.hpp"
#include "payments/overrides.hpp"
#include "payments/transaction.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_rpc_node.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "wallet/files.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::payments::testing {

namespace asio = boost::asio;
using json = nlohmann::json;
using vtn::testing::FakeRpcNode;
using Reply = vtn::testing::FakeRpcNode::Reply;

// Fixed, so that unlock() derives the same addresses for an index on every run.
inline constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// unlock() registers this as an admin token and call() sends it by default; pass another token, or
// an empty one, to test a request without it.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kEvmRecipient = "0x52908400098527886E0F7030069857D2E4169EE7";
inline constexpr const char* kEvmHash = "0x8f3d5ae3b0a1c2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
// script_solana() answers every sendTransaction with this, whatever bytes were sent; the id the
// bytes really carry comes from last_signature().
inline constexpr const char* kSolHash =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
// Base58 of 32 bytes, standing in for a recent blockhash.
inline constexpr const char* kBlockhash = "EETubP5AKHgjPAhzPAFcb8BAY1hMH639CWCFTqi3hq1k";

// Time that moves only when a wait pauses, by the length of the pause.
class VirtualClock {
public:
    // Both callbacks capture `this`, so the clock must outlive every pacer made from it, copies
    // included. In the rig, TearDown() drops the installed one before the clock member goes.
    fennimar_utils::async::Pacer pacer() {
        return {[this] {
                    return fennimar_utils::async::Pacer::Clock::time_point(std::chrono::nanoseconds(now_.load()));
                },
                [this](fennimar_utils::async::Pacer::Clock::duration d) -> asio::awaitable<void> {
                    // Time moves before the coroutine yields: a 2 s pause adds 2'000'000'000 to
                    // now_ and takes no real waiting, so a deadline loop reaches its end at once.
                    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                    pauses_ += 1;
                    // The hook is taken out before it is called, which makes it run once and lets
                    // it set on_pause afresh for the following pause.
                    if (auto hook = std::exchange(on_pause, nullptr)) hook();
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }};
    }
    int pauses() const { return pauses_.load(); }
    // Runs once, at the next pause; set it before the wait starts.
    std::function<void()> on_pause;

private:
    // Nanoseconds: the clock starts one hour after its epoch, so only differences between two
    // readings mean anything. Atomic, since server threads advance it while the test thread reads
    // it.
    std::atomic<std::int64_t> now_{3'600'000'000'000};
    std::atomic<int> pauses_{0};
};

struct Keys {
    std::string evm_address;
    std::string solana_address;
};

// The server's handlers run on `threads` while the test body runs on its own thread and talks to
// them through call(). Both sides work on the same `shared` state, so a test can prepare or
// inspect it directly, through read() and write().
struct PaymentsRig : ::testing::Test {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    // Keeps ioc.run() from returning while no request is in progress; without it the threads could
    // end before the first call().
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::shared_ptr<net::HttpServer> rest;
    FakeRpcNode node;
    vtn::testing::FakeBackend backend;
    VirtualClock clock;
    std::map<std::uint32_t, Keys> keys;  // by wallet index

    // Everything the server depends on is replaced before it starts: the backend, then the pacer,
    // so no wait can begin with the system clock. The wallet is still locked afterwards and no
    // network is chosen; a test calls unlock() and use_network() itself.
    void SetUp() override {
        // Each test's node starts its own count: no sender's last broadcast carries over.
        transaction::reset_nonce_lanes_for_testing();
        ASSERT_TRUE(state::verify_runtime());
        backend.use_as_backend();
        backend.reply_json("GET", "/api/health", 200, {{"status", "ok"}});
        set_pacer(clock.pacer());
        auto app = build_rest_app({.state = shared,
                                   .shutdown = std::make_shared<ShutdownHandles>(),
                                   .sync_nudge = std::make_shared<fennimar_utils::async::Notify>()});
        // Port 0 lets the system pick a free port, so test processes can run side by side; call()
        // reads the real one from rest->port().
        auto r = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(r);
        rest = *r;
        rest->start();
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    // Also runs when an ASSERT in SetUp() gave up early, hence the check on `rest`. The threads
    // are joined before the overrides are reset, so no handler sees them change, and the pacer is
    // dropped while the clock it points into still exists.
    void TearDown() override {
        if (rest) rest->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        set_pacer(std::nullopt);
        set_evm_request_timeout(std::nullopt);
        override_builtin_rpc_url(std::nullopt);
    }

    // The main wallet and agent wallets `agents`, in the manifest and unlocked.
    void unlock(std::vector<std::uint32_t> agents = {1, 2}) {
        // Index 0 is always the main wallet, so `agents` should hold other indices: {1, 2} gives
        // three wallets, an empty list only the main one.
        wallet::WalletManifest manifest{{{0, wallet::WalletType::Main, "Main Wallet"}}};
        for (auto i : agents) manifest.wallets.push_back({i, wallet::WalletType::Agent, "Agent Wallet " + std::to_string(i)});
        ASSERT_TRUE(wallet::save_manifest(manifest));
        // Only a placeholder file; the seed and keys the tests work with go straight into the
        // state below.
        std::ofstream(home.data_dir() / "seed.json") << "{}";
        auto seed = fennimar_utils::crypto::mnemonic_to_seed(kPhrase);
        ASSERT_TRUE(seed);
        shared->write([&](state::AppState& s) {
            for (const auto& entry : manifest.wallets) {
                const std::string id = wallet::wallet_id(entry.index);
                auto evm = fennimar_utils::crypto::derive_evm_key_at_index(*seed, entry.index);
                auto sol = fennimar_utils::crypto::derive_solana_key_at_index(*seed, entry.index);
                keys[entry.index] = {evm->address, sol->address};
                // Only the private key is moved out, so evm->address is still valid on the next
                // line; the Solana pair below works the same way.
                s.evm_keys.insert_or_assign(id, std::move(evm->private_key));
                s.evm_addresses.insert_or_assign(id, evm->address);
                s.solana_keys.insert_or_assign(id, std::move(sol->private_key));
                s.solana_addresses.insert_or_assign(id, sol->address);
            }
            s.seed = *seed;
            s.session_active = true;
            s.admin_tokens.insert(kToken);
        });
    }
    // Clears just the session flag. Keys, seed and admin token stay in the state, so a test sees
    // what the flag alone changes.
    void lock() { shared->write([](state::AppState& s) { s.session_active = false; }); }

    void use_network(const std::string& id) {
        shared->write([&](state::AppState& s) {
            s.data.settings.network = id;
            // Sends the chain requests to the fake node by way of the custom endpoint setting; a
            // test of the built-in endpoints needs override_builtin_rpc_url() instead.
            s.data.settings.custom_rpc_url = node.url();
        });
    }

    // The hash the network gives a signed transaction: Keccak-256 of its bytes.
    static std::string tx_hash_of(const std::string& raw_hex) {
        const auto raw = fennimar_utils::evm::hexadecimal_to_bytes(raw_hex);
        return fennimar_utils::evm::bytes_to_hexadecimal(fennimar_utils::crypto::keccak256(*raw));
    }
    // The receipt of the transaction a receipt query asks for.
    static Reply own_receipt(json status = "0x1") {
        // Computed for each query, so the receipt names whichever hash was asked for and one
        // script serves any number of transactions.
        return Reply::computed([status](const FakeRpcNode::Call& c) {
            json receipt = {{"transactionHash", c.params.at(0)}, {"logs", json::array()}};
            // A null status leaves the field out altogether, which differs from "0x0", the receipt
            // of a transaction that failed.
            if (!status.is_null()) receipt["status"] = status;
            return receipt;
        });
    }
    // A node that takes every EVM transfer and confirms it, naming each by its hash.
    void script_evm(std::uint64_t count = 5, std::uint64_t gas_price = 7, json receipt_status = "0x1") {
        // The count is fixed: with the default 5 the node answers "0x5" for every sender and block
        // tag, however many transfers it has taken. Tests that need the count to move must script
        // their own reply.
        node.on("eth_getTransactionCount", Reply::result(fmt::format("0x{:x}", count)));
        node.on("eth_gasPrice", Reply::result(fmt::format("0x{:x}", gas_price)));
        node.on("eth_sendRawTransaction",
                Reply::computed([](const FakeRpcNode::Call& c) { return tx_hash_of(c.params.at(0).get<std::string>()); }));
        // Every hash is reported as known, even one that was never broadcast.
        node.on("eth_getTransactionByHash",
                Reply::computed([](const FakeRpcNode::Call& c) { return json{{"hash", c.params.at(0)}}; }));
        node.on("eth_getTransactionReceipt", own_receipt(receipt_status));
    }
    std::string last_hash() const { return tx_hash_of(last_raw()); }
    // A node that takes every Solana transfer and confirms it; `token_accounts`
    // is the getTokenAccountsByOwner reply.
    void script_solana(Reply token_accounts) {
        node.on("getLatestBlockhash",
                Reply::result({{"context", {{"slot", 1}}}, {"value", {{"blockhash", kBlockhash}, {"lastValidBlockHeight", 9}}}}));
        node.on("getTokenAccountsByOwner", std::move(token_accounts));
        node.on("sendTransaction", Reply::result(kSolHash));
        node.on("getSignatureStatuses", Reply::result(signature_status("confirmed")));
    }
    // One entry, for a query about one signature. A null `err` means the transaction succeeded;
    // `level` is the commitment reached, such as "processed", "confirmed" or "finalized".
    static json signature_status(const std::string& level, json err = nullptr) {
        return {{"context", {{"slot", 1}}},
                {"value", json::array({{{"slot", 1}, {"confirmations", 1}, {"err", err}, {"confirmationStatus", level}}})}};
    }
    // The owner has one account for the token, holding 1 base unit, which at 6 decimals is
    // 0.000001. The empty list of token_account_absent() stands for an owner who has none yet.
    static Reply token_account_present() {
        return Reply::result(
            {{"context", {{"slot", 1}}},
             {"value", json::array({{{"pubkey", "acc"},
                                     {"account",
                                      {{"data",
                                        {{"parsed",
                                          {{"info",
                                            {{"tokenAmount",
                                              {{"amount", "1"}, {"decimals", 6}, {"uiAmountString", "0.000001"}}}}}}}}}}}}})}});
    }
    static Reply token_account_absent() { return Reply::result({{"context", {{"slot", 1}}}, {"value", json::array()}}); }

    // `body` is a discarded JSON value when the response does not parse; `text` keeps the response
    // as received, for failure messages.
    struct Answer {
        unsigned status = 0;
        json body;
        std::string text;
    };
    // Blocks until the response is in. Each call has its own client, so tests may call from
    // several threads at once. An HTTP error status is returned like any other, but a failed
    // transport throws.
    Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                const std::string& token = kToken) {
        fennimar_utils::http::HttpRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(rest->port()) + path;
        if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
        if (!body.is_null()) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body.dump();
        }
        // Real time, not the virtual clock's: it bounds a hung request.
        req.total_timeout = std::chrono::seconds(60);
        auto res = vtn::testing::run_async([&]() -> asio::awaitable<fennimar_utils::http::HttpResponse> {
            fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
            auto r = co_await client.send(req, 64u << 20);
            if (!r) throw std::runtime_error(r.error().to_string());
            co_return *r;
        }());
        Answer a{static_cast<unsigned>(res.status), fennimar_utils::json::parse_json(res.body).value_or(json(json::value_t::discarded)), res.body};
        return a;
    }

    // As a new process: no lane knows its last broadcast, and the records are what state.json holds.
    void restart() {
        // Only `data` is replaced below; keys, session and admin token stay, so the wallet is
        // still unlocked after the restart.
        transaction::reset_nonce_lanes_for_testing();
        auto loaded = state::AppState::load_or_default();
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        shared->write([&](state::AppState& s) { s.data = std::move(loaded->data); });
    }

    // Returns a copy, so a test can walk the records while server threads go on changing the
    // state.
    std::vector<state::TransactionRecord> history() const {
        return shared->read([](const state::AppState& s) { return s.data.transactions; });
    }
    std::vector<state::PendingPurchase> pending() const {
        return shared->read([](const state::AppState& s) { return s.data.pending_purchases; });
    }
    // The newest broadcast of any wallet, refused ones included, or an empty string before the
    // first. With parallel sends it need not be the caller's own.
    std::string last_raw() const {
        auto sent = node.calls("eth_sendRawTransaction");
        return sent.empty() ? std::string() : sent.back().params[0].get<std::string>();
    }
    std::string last_wire() const {
        auto sent = node.calls("sendTransaction");
        return sent.empty() ? std::string() : sent.back().params[0].get<std::string>();
    }
    // The last Solana transaction's id: its first signature.
    std::string last_signature() const {
        const auto wire = fennimar_utils::base64_decode(last_wire());
        // The wire starts with a one-byte signature count, then 64 bytes for each signature, so
        // the first one takes bytes 1 to 64 and anything shorter than 65 bytes has none.
        if (!wire || wire->size() < 65) return {};
        return fennimar_utils::crypto::base58_encode(
            fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(wire->data()) + 1, 64));
    }
};

}  // namespace velantrine::server::payments::testing
