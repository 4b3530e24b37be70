// The six wallet routes that move funds, over HTTP against a fake chain node:
// what they sign, what they refuse and in which order, and how the
// confirmation wait ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <set>

#include "payments/chain_decode_test.hpp"
#include "payments/dispatch.hpp"
#include "payments/route_common.hpp"
#include "payments/rig_test.hpp"
#include "payments/transaction.hpp"

namespace velantrine::server::payments::testing {
namespace {

std::string hex64(std::string_view hex) { return std::string(64 - hex.size(), '0') + std::string(hex); }

using Transfers = PaymentsRig;

TEST_F(Transfers, EvmRoutesSignTheirTransferAndRecordIt) {
    unlock();
    use_network("polygon");
    shared->write([](state::AppState& s) {
        s.data.settings.cold_wallet_address = "0x00000000000000000000000000000000000000c0";
        s.data.settings.native_gas_limit = 21000;
    });
    script_evm(5000);
    const std::string usdt = "0xc2132d05d31c914a87c6611c10748aeb04b58e8f";
    struct Case {
        std::string path;
        json body;
        std::uint32_t signer;
        std::string to;
        std::string value;  // hex, "" for none
        std::string data;
        std::uint64_t gas;
        state::TransactionType type;
        std::string from_label, to_label;
    };
    const std::string amount_12_5 = hex64("bebc20");  // 12,500,000 at 6 decimals
    const std::vector<Case> cases = {
        {"/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "usdt"}, {"amount", "12.5"}}, 0, usdt, "",
         erc20_data(kEvmRecipient, amount_12_5), 200000, state::TransactionType::Transfer, "Main Wallet",
         "0x5290...9EE7"},
        {"/api/wallet/transfer",
         {{"from_wallet", "wallet-1"}, {"to_address", kEvmRecipient}, {"token", "USDT"}, {"amount", "12.5"}}, 1, usdt,
         "", erc20_data(kEvmRecipient, amount_12_5), 200000, state::TransactionType::Transfer, "Agent Wallet 1",
         "0x5290...9EE7"},
        {"/api/wallet/refund", {{"wallet_id", "wallet-2"}, {"token", "pol"}, {"amount", "1.5"}}, 2, "main", "14d1120d7b160000",
         "0x", 21000, state::TransactionType::Refund, "Agent Wallet 2", "Main Wallet"},
        {"/api/wallet/withdraw", json::array({"POL", "2"}), 0, "0x00000000000000000000000000000000000000c0",
         "1bc16d674ec80000", "0x", 21000, state::TransactionType::Withdraw, "Main Wallet", "Cold Wallet"},
        {"/api/wallet/fund-agent", {{"agent_wallet_id", "wallet-1"}, {"token", "Usdt"}, {"amount", "12.5"}}, 0, usdt,
         "", "agent", 200000, state::TransactionType::Fund, "Main Wallet", "Agent Wallet 1"},
    };
    // The node's count stays 5000; each sender's next transfer takes one past its last.
    std::map<std::uint32_t, std::uint64_t> next_nonce;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = call("POST", c.path, c.body);
        ASSERT_EQ(a.status, 200u) << a.text;
        EXPECT_EQ(a.body, (json{{"status", "ok"}, {"tx_hash", last_hash()}}));
        const EvmTx tx = decode_evm(last_raw());
        EXPECT_EQ(tx.signer, keys[c.signer].evm_address);
        EXPECT_EQ(tx.chain_id, 137u);
        EXPECT_EQ(tx.nonce, next_nonce.try_emplace(c.signer, 5000).first->second++);
        EXPECT_EQ(tx.max_priority_fee, 3u);
        EXPECT_EQ(tx.max_fee, 7u);
        EXPECT_EQ(tx.gas_limit, c.gas);
        EXPECT_EQ(tx.to, c.to == "main" ? keys[0].evm_address : c.to);
        EXPECT_EQ(fennimar_utils::crypto::hex::encode(tx.value), c.value);
        EXPECT_EQ(tx.data, c.data == "agent" ? erc20_data(keys[1].evm_address, amount_12_5) : c.data);
        const auto newest = history().at(0);
        EXPECT_EQ(newest.transaction_type, c.type);
        EXPECT_EQ(newest.from_label, c.from_label);
        EXPECT_EQ(newest.to_label, c.to_label);
        EXPECT_EQ(newest.token, c.body.is_object() ? c.body["token"] : c.body[0]);
        EXPECT_EQ(newest.transaction_hash, last_hash());
        EXPECT_EQ(newest.status, state::TransactionStatus::Confirmed);
    }
    EXPECT_EQ(history().size(), cases.size());

    // USDT on BNB Smart Chain has 18 decimals.
    use_network("bsc");
    ASSERT_EQ(call("POST", "/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "USDT"}, {"amount", "12.5"}}).status,
              200u);
    const EvmTx bsc = decode_evm(last_raw());
    EXPECT_EQ(bsc.chain_id, 56u);
    EXPECT_EQ(bsc.to, "0x55d398326f99059ff775485246999027b3197955");
    EXPECT_EQ(bsc.data, erc20_data(kEvmRecipient, hex64("ad78ebc5ac620000")));  // 12.5 × 10^18
}

TEST_F(Transfers, SolanaRoutesSignTheirTransferWithTheTokenAccountCases) {
    unlock();
    use_network("solana");
    shared->write([&](state::AppState& s) { s.data.settings.cold_wallet_address = keys[2].solana_address; });
    const std::string ata_program(fennimar_utils::solana::kAssociatedTokenProgramId);
    const std::string token_program(fennimar_utils::solana::kTokenProgramId);
    const std::string system_program(fennimar_utils::solana::kSystemProgramId);
    struct Case {
        std::string path;
        json body;
        Reply accounts;
        std::uint32_t signer;
        std::vector<std::string> programs;
    };
    const std::string outside = keys[2].solana_address;
    const std::vector<Case> cases = {
        {"/api/wallet/send", {{"to_address", outside}, {"token", "usdt"}, {"amount", "12.5"}}, token_account_absent(), 0,
         {ata_program, token_program}},
        {"/api/wallet/send", {{"to_address", outside}, {"token", "USDT"}, {"amount", "1"}, {"from_wallet", "wallet-1"}},
         token_account_present(), 1, {token_program}},
        {"/api/wallet/transfer",
         {{"from_wallet", "wallet-1"}, {"to_address", outside}, {"token", "usdt"}, {"amount", "3"}},
         Reply::error(-32000, "node busy"), 1, {token_program}},
        {"/api/wallet/refund", {{"wallet_id", "wallet-2"}, {"token", "Sol"}, {"amount", "0.5"}}, token_account_absent(), 2,
         {system_program}},
        {"/api/wallet/withdraw", {{"token", "SOL"}, {"amount", "0.25"}}, token_account_absent(), 0, {system_program}},
        {"/api/wallet/fund-agent", {{"agent_wallet_id", "wallet-1"}, {"token", "USDT"}, {"amount", "2"}},
         token_account_absent(), 0, {ata_program, token_program}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.dump());
        script_solana(c.accounts);
        const auto a = call("POST", c.path, c.body);
        ASSERT_EQ(a.status, 200u) << a.text;
        EXPECT_EQ(a.body["tx_hash"], last_signature());
        const SolTx tx = decode_solana(last_wire());
        EXPECT_TRUE(tx.signature_valid);
        EXPECT_EQ(tx.account_keys.at(0), keys[c.signer].solana_address);
        std::vector<std::string> programs;
        for (const auto& i : tx.instructions) programs.push_back(i.program);
        EXPECT_EQ(programs, c.programs);
    }
    // 12.5 USDT: TransferChecked (12) of 12,500,000 base units, 6 decimals.
    script_solana(token_account_absent());
    ASSERT_EQ(call("POST", "/api/wallet/send", {{"to_address", outside}, {"token", "USDT"}, {"amount", "12.5"}}).status,
              200u);
    const auto checked = decode_solana(last_wire()).instructions.back().data;
    EXPECT_EQ(checked, (Bytes{12, 0x20, 0xbc, 0xbe, 0, 0, 0, 0, 0, 6}));
}

TEST_F(Transfers, RoutesRefuseInTheirCheckOrder) {
    script_evm();
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string path;
        json body;
        unsigned status;
        std::string error;
        std::string token = kToken;
    };
    const json send = {{"to_address", kEvmRecipient}, {"token", "DAI"}, {"amount", "1"}};
    const json transfer = {{"from_wallet", "wallet-1"}, {"to_address", kEvmRecipient}, {"token", "usdt"}, {"amount", "1"}};
    const json refund = {{"wallet_id", "wallet-1"}, {"token", "eth"}, {"amount", "1"}};
    const json withdraw = {{"token", "ETH"}, {"amount", "1"}};
    const json fund = {{"agent_wallet_id", "wallet-1"}, {"token", "usdt"}, {"amount", "1"}};
    const auto with = [](json j, const char* k, json v) {
        j[k] = std::move(v);
        return j;
    };
    const auto drop_keys = [this](std::string id) {
        return [this, id] {
            shared->write([&](state::AppState& s) {
                s.evm_keys.erase(id);
                s.evm_addresses.erase(id);
            });
        };
    };
    const auto locked = [this] { lock(); };
    const auto none = [] {};
    const std::vector<Case> cases = {
        // The frame reads the body before the key is looked at.
        {"body before key", none, "/api/wallet/send", with(send, "amount", 1), 400, "", ""},
        {"no key", none, "/api/wallet/fund-agent", fund, 401, "", ""},
        {"send: lock first", locked, "/api/wallet/send", send, 403, "wallet not unlocked"},
        {"send: token", none, "/api/wallet/send", send, 400, "unsupported token: DAI"},
        {"send: sender", none, "/api/wallet/send", with(with(send, "token", "eth"), "from_wallet", "wallet-9"), 400,
         "wallet not found: wallet-9"},
        {"transfer: native refused even locked", locked, "/api/wallet/transfer", with(transfer, "token", "ETH"), 400,
         "unsupported token: ETH"},
        {"transfer: main wallet refused even locked", locked, "/api/wallet/transfer",
         with(transfer, "from_wallet", "wallet-0"), 403, "operation restricted to agent wallets"},
        {"transfer: lock", locked, "/api/wallet/transfer", transfer, 403, "wallet not unlocked"},
        {"transfer: key", drop_keys("wallet-1"), "/api/wallet/transfer", transfer, 400, "wallet key not available"},
        {"refund: token even locked", locked, "/api/wallet/refund", with(refund, "token", "SOL"), 400,
         "unsupported token: SOL"},
        {"refund: listed agent only", locked, "/api/wallet/refund", with(refund, "wallet_id", "wallet-7"), 403,
         "operation restricted to agent wallets"},
        {"refund: lock", locked, "/api/wallet/refund", refund, 403, "wallet not unlocked"},
        {"refund: agent key", drop_keys("wallet-1"), "/api/wallet/refund", refund, 400, "wallet key not available"},
        {"refund: main key", drop_keys("wallet-0"), "/api/wallet/refund", refund, 400, "main wallet not found"},
        {"withdraw: lock first", locked, "/api/wallet/withdraw", with(withdraw, "token", "DAI"), 403,
         "wallet not unlocked"},
        {"withdraw: token", none, "/api/wallet/withdraw", with(withdraw, "token", "DAI"), 400, "unsupported token: DAI"},
        {"withdraw: cold address",
         [this] { shared->write([](state::AppState& s) { s.data.settings.cold_wallet_address.reset(); }); },
         "/api/wallet/withdraw", withdraw, 400, "no cold wallet address configured"},
        {"withdraw: main key", drop_keys("wallet-0"), "/api/wallet/withdraw", withdraw, 400,
         "main wallet key not available"},
        {"fund: lock first", locked, "/api/wallet/fund-agent", with(fund, "token", "BTC"), 403, "wallet not unlocked"},
        {"fund: token", none, "/api/wallet/fund-agent", with(fund, "token", "BTC"), 400, "unsupported token: BTC"},
        {"fund: main key", drop_keys("wallet-0"), "/api/wallet/fund-agent", fund, 400, "main wallet key not available"},
        {"fund: agent in session", none, "/api/wallet/fund-agent", with(fund, "agent_wallet_id", "wallet-99"), 400,
         "agent wallet not found: wallet-99"},
        {"fund: agent in manifest", none, "/api/wallet/fund-agent", with(fund, "agent_wallet_id", "wallet-0"), 403,
         "operation restricted to agent wallets"},
        {"create: lock", locked, "/api/wallet/create-agent", json::object(), 403, "wallet not unlocked"},
        {"create: no phrase", [this] { std::filesystem::remove(home.data_dir() / "seed.json"); },
         "/api/wallet/create-agent", json::object(), 400, "no seed phrase -- initialize first"},
        {"create: no seed in memory", [this] { shared->write([](state::AppState& s) { s.seed.reset(); }); },
         "/api/wallet/create-agent", json::object(), 500, "seed bytes not available in memory"},
        {"chain failure", [this] { node.on("eth_getTransactionCount", Reply::error(-32000, "boom")); },
         "/api/wallet/send", with(send, "token", "usdt"), 500,
         "transaction failed: || CODE: General || Message: `querying nonce || RPC error in eth_getTransactionCount "
         "(-32000): boom` ||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlock();
        use_network("base");
        shared->write([](state::AppState& s) {
            s.data.settings.cold_wallet_address = "0x00000000000000000000000000000000000000c0";
            s.data.transactions.clear();
        });
        script_evm();
        c.setup();
        const auto a = call("POST", c.path, c.body, c.token);
        EXPECT_EQ(a.status, c.status) << a.text;
        if (c.status == 401) {
            EXPECT_EQ(a.body["error"]["type"], "auth_error");
        } else if (!c.error.empty()) {
            EXPECT_EQ(a.body, (json{{"error", c.error}}));
        }
        EXPECT_TRUE(history().empty());
    }
}

TEST_F(Transfers, ConfirmationWaitEndsAsTheChainSays) {
    unlock();
    use_network("base");
    struct Case {
        json status;  // null: no status member; "none": no receipt at all
        unsigned http;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0x1", 200, ""},
        {"0x0", 500, "failed with status 0x0"},
        {nullptr, 500, "failed with status 0x0"},
        {"0x01", 500, "failed with status 0x01"},
        {"none", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.dump());
        script_evm(5, 7, c.status);
        if (c.status == "none") node.on("eth_getTransactionReceipt", Reply::result(nullptr));
        const int pauses_before = clock.pauses();
        const auto a = call("POST", "/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}});
        EXPECT_EQ(a.status, c.http) << a.text;
        if (!c.error.empty()) {
            EXPECT_NE(a.text.find(c.error), std::string::npos) << a.text;
        }
        // Unconfirmed: polled every 500 ms for the whole minute.
        if (c.status == "none") {
            EXPECT_EQ(clock.pauses() - pauses_before, 120);
        }
    }

    use_network("solana");
    struct SolCase {
        std::vector<Reply> statuses;
        unsigned http;
        int polls;
    };
    const std::vector<SolCase> sol_cases = {
        {{Reply::result(signature_status("processed")), Reply::result({{"value", json::array({nullptr})}}),
          Reply::error(-1, "flaky"), Reply::result(signature_status("finalized"))},
         200, 4},
        {{Reply::result(signature_status("processed", {{"InstructionError", json::array({0, "Custom"})}}))}, 500, 1},
        {{Reply::result(signature_status("processed"))}, 200, 61},
    };
    for (const auto& c : sol_cases) {
        script_solana(token_account_present());
        node.on_sequence("getSignatureStatuses", c.statuses);
        const auto before = node.calls("getSignatureStatuses").size();
        const auto a = call("POST", "/api/wallet/send", {{"to_address", keys[1].solana_address}, {"token", "sol"}, {"amount", "1"}});
        EXPECT_EQ(a.status, c.http) << a.text;
        EXPECT_EQ(static_cast<int>(node.calls("getSignatureStatuses").size() - before), c.polls);
        if (c.http == 500) {
            EXPECT_NE(a.text.find("solana transaction " + last_signature() + " failed: {\\\"InstructionError\\\""),
                      std::string::npos)
                << a.text;
        }
    }
}

TEST_F(Transfers, ParallelSendsFromOneWalletTakeConsecutiveNonces) {
    unlock();
    use_network("base");
    script_evm(1000);
    auto first = std::async(std::launch::async, [&] {
        return call("POST", "/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}});
    });
    auto second = std::async(std::launch::async, [&] {
        return call("POST", "/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "usdt"}, {"amount", "1"}});
    });
    EXPECT_EQ(first.get().status, 200u);
    EXPECT_EQ(second.get().status, 200u);
    std::vector<std::uint64_t> nonces;
    for (const auto& c : node.calls("eth_sendRawTransaction")) nonces.push_back(decode_evm(c.params[0]).nonce);
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(nonces, (std::vector<std::uint64_t>{1000, 1001}));
}

// Parallel sends, all mined: every one has its record, awaiting the chain,
// from its broadcast until its receipt settles it; then the history keeps
// the newest 50 settled ones.
TEST_F(Transfers, ParallelSendsEachKeepTheirRecordUntilSettled) {
    unlock({1, 2});
    use_network("base");
    script_evm(2000);
    std::atomic<int> unrecorded{0};
    node.on("eth_getTransactionReceipt", Reply::decided([&](const FakeRpcNode::Call& c) {
        const std::string hash = c.params.at(0).get<std::string>();
        const bool awaiting = shared->read([&](const state::AppState& s) {
            return std::any_of(s.data.transactions.begin(), s.data.transactions.end(), [&](const auto& r) {
                return r.transaction_hash == hash && r.journal.awaiting_chain;
            });
        });
        if (!awaiting) ++unrecorded;
        return Reply::result({{"transactionHash", hash}, {"status", "0x1"}, {"logs", json::array()}});
    }));
    // At most 40 on their way at once: under the ceiling of records that
    // await the chain, however slowly the machine answers, while
    // the 60 together pass the history's 50.
    constexpr int kSends = 60;
    std::counting_semaphore<40> in_flight(40);
    std::vector<std::future<Answer>> sends;
    for (int i = 0; i < kSends; ++i)
        sends.push_back(std::async(std::launch::async, [this, i, &in_flight] {
            in_flight.acquire();
            auto answer = call("POST", "/api/wallet/send",
                               {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"},
                                {"from_wallet", wallet::wallet_id(static_cast<std::uint32_t>(i % 3))}});
            in_flight.release();
            return answer;
        }));
    std::set<std::string> hashes;
    for (auto& f : sends) {
        const auto a = f.get();
        EXPECT_EQ(a.status, 200u) << a.text;
        hashes.insert(a.body.value("tx_hash", ""));
    }
    EXPECT_EQ(hashes.size(), static_cast<std::size_t>(kSends));
    EXPECT_EQ(unrecorded.load(), 0);
    const auto list = history();
    ASSERT_EQ(list.size(), state::kTransactionHistoryLimit);
    std::set<std::string> kept;
    for (const auto& r : list) {
        EXPECT_EQ(r.status, state::TransactionStatus::Confirmed);
        EXPECT_TRUE(hashes.contains(r.transaction_hash));
        kept.insert(r.transaction_hash);
    }
    EXPECT_EQ(kept.size(), list.size());
}

// Records awaiting the chain have a ceiling of their own: a send while 50
// await is refused (409) and nothing is signed; up to it, a send goes out
// over 50 settled records, and the file stays bounded.
TEST_F(Transfers, SendWhileFiftyAwaitTheChainIsRefused) {
    unlock();
    use_network("base");
    script_evm(3000);
    node.on("eth_getTransactionReceipt", Reply::result(nullptr));  // a node that mines nothing
    shared->write([](state::AppState& s) {
        for (std::uint64_t n = 0; n < 99; ++n) {
            state::TransactionRecord r;
            r.transaction_hash = fmt::format("0x{:064x}", n + 1);
            r.timestamp = 1700000000 - n;
            // Every other one awaits: 49 of them, and 50 settled.
            if (n % 2 == 1) {
                r.status = state::TransactionStatus::Unconfirmed;
                r.journal = {.awaiting_chain = true, .chain_id = 8453, .sender = "0x1", .nonce = n};
            }
            s.data.transactions.push_back(r);
        }
        ASSERT_EQ(state::awaiting_chain_count(s.data.transactions), 49u);
        ASSERT_TRUE(s.save());
    });
    const json send = {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}};
    const auto fiftieth = call("POST", "/api/wallet/send", send);
    ASSERT_EQ(fiftieth.status, 200u) << fiftieth.text;
    EXPECT_EQ(history().size(), 100u);
    EXPECT_EQ(state::awaiting_chain_count(history()), 50u);
    const auto raws = node.calls("eth_sendRawTransaction").size();

    const auto refused = call("POST", "/api/wallet/send", send);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, json({{"error", std::string(kAwaitingCeiling)}}));
    EXPECT_EQ(node.calls("eth_sendRawTransaction").size(), raws);
    auto on_disk = state::AppState::load_or_default();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->data.transactions.size(), 100u);
}

TEST(TransferChecks, AgentWalletIdsAndTokens) {
    const wallet::WalletManifest manifest{{{0, wallet::WalletType::Main, "M"}, {3, wallet::WalletType::Agent, "A"}}};
    for (const std::string id : {"wallet-0", "wallet-", "wallet-x", "wallet--3", "Wallet-3", "wallet-4294967296",
                                 "wallet-+", "wallet-4"})
    {
        const auto r = require_agent_wallet(id, manifest);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().status, 403u);
    }
    EXPECT_EQ(require_agent_wallet("wallet-+3", manifest).value_or(0), 3u);
    EXPECT_EQ(require_agent_wallet("wallet-3", manifest).value_or(0), 3u);

    state::AppState s;
    struct Case {
        std::string network, token;
        std::optional<bool> native;
    };
    for (const Case& c : {Case{"polygon", "usdt", false}, Case{"solana", "Sol", true}, Case{"base", "SOL", std::nullopt},
                          Case{"no-such-net", "eth", true}, Case{"base", "uſdt", false}, Case{"base", "ｕｓｄｔ", std::nullopt}}) {
        s.data.settings.network = c.network;
        auto r = validate_transferable_token(c.token, s);
        if (c.native) {
            EXPECT_EQ(r.value_or(!*c.native), *c.native) << c.token;
        } else {
            ASSERT_FALSE(r) << c.token;
            EXPECT_EQ(r.error().status, 400u);
            EXPECT_EQ(r.error().body, json({{"error", "unsupported token: " + c.token}}).dump());
        }
    }
}

}  // namespace
}  // namespace velantrine::server::payments::testing
