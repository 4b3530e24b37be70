// Sends against a node that hangs, drops what it acknowledged or is asked for
// nothing at all: no wallet stays blocked, no send waits behind a gap, and an
// amount that moves nothing never reaches the node.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm.hpp"
#include "payments/chain_decode_test.hpp"
#include "payments/rig_test.hpp"
#include "payments/transaction.hpp"
#include "support/eventually.hpp"

namespace velantrine::server::payments::testing {
namespace {

using namespace std::chrono_literals;
using vtn::testing::eventually;

using NodeFaults = PaymentsRig;

const json kSendEth = {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}};

// The hash the network gives a signed transaction: Keccak-256 of its bytes.
std::string tx_hash_of(const std::string& raw_hex) {
    const auto raw = fennimar_utils::evm::hexadecimal_to_bytes(raw_hex);
    return fennimar_utils::evm::bytes_to_hexadecimal(fennimar_utils::crypto::keccak256(*raw));
}

TEST_F(NodeFaults, HungCallFailsAtTheTimeOutAndTheWalletSendsAgain) {
    unlock();
    use_network("base");
    script_evm(40);
    set_evm_request_timeout(500ms);
    node.on_sequence("eth_getTransactionCount", {Reply::held(Reply::result("0x28")), Reply::result("0x28")});

    const auto start = std::chrono::steady_clock::now();
    const auto hung = call("POST", "/api/wallet/send", kSendEth);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung.status, 500u);
    EXPECT_NE(hung.text.find("querying nonce || "), std::string::npos) << hung.text;
    EXPECT_NE(hung.text.find("Timeout was reached"), std::string::npos) << hung.text;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(node.held_now(), 1u);  // the node never answered it
    EXPECT_TRUE(node.calls("eth_sendRawTransaction").empty());

    const auto next = call("POST", "/api/wallet/send", kSendEth);
    EXPECT_EQ(next.status, 200u) << next.text;
    EXPECT_EQ(node.calls("eth_sendRawTransaction").size(), 1u);
    node.release_held();
}

TEST_F(NodeFaults, BroadcastWithoutAnswerIsWaitedForUnderItsOwnHash) {
    unlock();
    use_network("base");
    script_evm(60);
    set_evm_request_timeout(500ms);
    node.on("eth_sendRawTransaction", Reply::held(Reply::result(kEvmHash)));

    const auto first = call("POST", "/api/wallet/send", kSendEth);
    ASSERT_EQ(first.status, 200u) << first.text;
    const std::string raw = last_raw();
    const std::string own = tx_hash_of(raw);
    EXPECT_EQ(first.body["tx_hash"], own);
    EXPECT_EQ(node.calls("eth_getTransactionReceipt").back().params[0], own);
    EXPECT_EQ(history().at(0).transaction_hash, own);

    // It counts as the last broadcast: while the node has it, the next nonce follows it.
    node.on("eth_sendRawTransaction", Reply::result(kEvmHash));
    const auto second = call("POST", "/api/wallet/send", kSendEth);
    ASSERT_EQ(second.status, 200u) << second.text;
    EXPECT_EQ(node.calls("eth_getTransactionByHash").back().params[0], own);
    EXPECT_EQ(decode_evm(last_raw()).nonce, decode_evm(raw).nonce + 1);
    node.release_held();
}

TEST_F(NodeFaults, SendWhoseCallerLeftWhileQueuedIsNotBroadcast) {
    unlock();
    use_network("base");
    script_evm(80);
    node.on_sequence("eth_getTransactionCount", {Reply::held(Reply::result("0x50")), Reply::result("0x50")});

    // The first send holds the wallet's turn while the node sits on its nonce query.
    auto first = std::async(std::launch::async, [&] { return call("POST", "/api/wallet/send", kSendEth); });
    ASSERT_TRUE(eventually([&] { return node.held_now() == 1; }));

    // The second caller gives up while it waits behind it.
    {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), rest->port()});
        const std::string body = kSendEth.dump();
        const std::string request = fmt::format(
            "POST /api/wallet/send HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            rest->port(), kToken, body.size(), body);
        asio::write(socket, asio::buffer(request));
        ASSERT_TRUE(eventually([] { return transaction::waiting_for_turn() == 1; }));
        socket.close();
    }
    node.release_held();
    EXPECT_EQ(first.get().status, 200u);
    // A third send queues after the second; once it is through, so is the second.
    EXPECT_EQ(call("POST", "/api/wallet/send", kSendEth).status, 200u);
    EXPECT_EQ(transaction::waiting_for_turn(), 0u);
    EXPECT_EQ(node.calls("eth_getTransactionCount").size(), 2u);
    EXPECT_EQ(node.calls("eth_sendRawTransaction").size(), 2u);
}

TEST_F(NodeFaults, NextNonceFollowsTheLastBroadcastOnlyWhileTheNodeHasIt) {
    unlock();
    use_network("base");
    struct Case {
        std::string name;
        Reply lookup;  // eth_getTransactionByHash of the first broadcast
        bool follows;  // the second send takes the nonce after the first's
    };
    const std::vector<Case> cases = {
        {"lagging node", Reply::result({{"hash", kEvmHash}, {"blockNumber", nullptr}}), true},
        {"dropped broadcast", Reply::result(nullptr), false},
        {"lookup failed", Reply::error(-32000, "boom"), false},
    };
    std::uint64_t count = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        count += 10;
        // The node takes the first send, never mines it and keeps its count.
        script_evm(count);
        node.on("eth_getTransactionByHash", c.lookup);
        node.on("eth_getTransactionReceipt", Reply::result(nullptr));
        const auto first = call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(first.status, 200u) << first.text;  // unconfirmed within the wait: the Part's answer
        const std::uint64_t first_nonce = decode_evm(last_raw()).nonce;

        script_evm(count);
        node.on("eth_getTransactionByHash", c.lookup);
        const auto second = call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(second.status, 200u) << second.text;
        EXPECT_EQ(decode_evm(last_raw()).nonce, c.follows ? first_nonce + 1 : count);
        EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
    }
}

constexpr const char* kReceiving = "0x00000000000000000000000000000000000000aa";
const json kPurchase = {{"token", "USDT"}, {"amount", "5"}};

// A broadcast the node took but did not answer is a broadcast: the node saw
// it once, and the answer, the record and the queued purchase are a sent one's.
TEST_F(NodeFaults, BroadcastTakenWithoutAnAnswerIsABroadcast) {
    unlock();
    use_network("base");
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    struct Case {
        std::string name;
        Reply reply;
    };
    const std::vector<Case> lost = {{"cut without an answer", Reply::cut()},
                                    {"504 from a gateway", Reply::raw(504, "<html>Gateway Time-out</html>")}};
    std::uint64_t count = 200;
    for (const auto& c : lost) {
        for (const bool purchase : {false, true}) {
            SCOPED_TRACE(c.name + (purchase ? ", purchase" : ", send"));
            script_evm(count += 10);
            node.on("eth_sendRawTransaction", c.reply);
            node.on_sequence("eth_getTransactionReceipt",
                             {Reply::result(nullptr), Reply::result({{"transactionHash", "x"}, {"status", "0x1"},
                                                                     {"logs", json::array()}})});
            std::size_t queued_during_wait = 99;
            clock.on_pause = [&] { queued_during_wait = pending().size(); };
            const auto sent_before = node.calls("eth_sendRawTransaction").size();
            const auto a = purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                    : call("POST", "/api/wallet/send", kSendEth);
            ASSERT_EQ(a.status, 200u) << a.text;
            EXPECT_EQ(node.calls("eth_sendRawTransaction").size(), sent_before + 1);
            const std::string own = tx_hash_of(last_raw());
            const auto rec = history().at(0);
            EXPECT_EQ(rec.transaction_hash, own);
            EXPECT_EQ(rec.status, state::TransactionStatus::Confirmed);
            if (purchase) {
                EXPECT_EQ(queued_during_wait, 1u);
                EXPECT_EQ(rec.transaction_type, state::TransactionType::Purchase);
                EXPECT_EQ(backend.bodies("POST", "/api/credits/purchase").back()["tx_hash"], own);
            } else {
                EXPECT_EQ(a.body["tx_hash"], own);
            }
        }
    }
}

// The node's own refusal settles it when the node does not have the
// transaction; a copy of ours that it has makes the refusal a broadcast.
TEST_F(NodeFaults, RefusedBroadcastIsLookedUpUnderItsOwnHash) {
    unlock();
    use_network("base");
    script_evm(300);
    node.on("eth_sendRawTransaction", Reply::error(-32000, "insufficient funds for gas * price + value"));
    node.on("eth_getTransactionByHash", Reply::result(nullptr));
    const int pauses = clock.pauses();
    const auto refused = call("POST", "/api/wallet/send", kSendEth);
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.text.find("insufficient funds"), std::string::npos) << refused.text;
    EXPECT_EQ(clock.pauses(), pauses);  // no wait
    EXPECT_TRUE(node.calls("eth_getTransactionReceipt").empty());
    EXPECT_TRUE(history().empty());
    const std::uint64_t refused_nonce = decode_evm(last_raw()).nonce;

    // The nonce was not kept: the next send takes it.
    script_evm(300);
    node.on("eth_sendRawTransaction", Reply::error(-32000, "already known"));
    const auto duplicate = call("POST", "/api/wallet/send", kSendEth);
    ASSERT_EQ(duplicate.status, 200u) << duplicate.text;
    EXPECT_EQ(decode_evm(last_raw()).nonce, refused_nonce);
    const std::string own = tx_hash_of(last_raw());
    EXPECT_EQ(duplicate.body["tx_hash"], own);
    EXPECT_EQ(node.calls("eth_getTransactionByHash").back().params[0], own);
    EXPECT_EQ(history().at(0).transaction_hash, own);
}

// A gateway that passes the broadcast on and then answers 307 with no
// JSON-RPC body: looked up under its own hash, it is a broadcast with its
// record when the node has it, and not sent when it does not.
TEST_F(NodeFaults, BroadcastAnsweredWithARedirectIsLookedUp) {
    unlock();
    use_network("base");
    struct Case {
        std::string name;
        bool known;
        unsigned status;
    };
    const std::vector<Case> cases = {{"the node has it", true, 200}, {"the node does not", false, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_evm(600);
        node.on("eth_sendRawTransaction", Reply::raw(307, ""));
        if (!c.known) node.on("eth_getTransactionByHash", Reply::result(nullptr));
        const auto records_before = history().size();
        const auto a = call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(a.status, c.status) << a.text;
        const std::string own = tx_hash_of(last_raw());
        EXPECT_EQ(node.calls("eth_getTransactionByHash").back().params[0], own);
        if (c.known) {
            EXPECT_EQ(a.body["tx_hash"], own);
            ASSERT_EQ(history().size(), records_before + 1);
            EXPECT_EQ(history().at(0).transaction_hash, own);
        } else {
            EXPECT_NE(a.text.find("307"), std::string::npos) << a.text;
            EXPECT_EQ(history().size(), records_before);
        }
    }
}

// A broadcast that got no answer and that the node never comes to know was
// not sent: no record, no purchase, and its nonce is the next send's.
TEST_F(NodeFaults, UnansweredBroadcastTheNodeNeverKnowsWasNotSent) {
    unlock();
    use_network("base");
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    for (const bool purchase : {false, true}) {
        SCOPED_TRACE(purchase ? "purchase" : "send");
        script_evm(400);
        node.on("eth_sendRawTransaction", Reply::raw(502, ""));
        node.on("eth_getTransactionByHash", Reply::result(nullptr));
        const auto a = purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                : call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(a.status, 500u);
        EXPECT_NE(a.text.find("the node does not know the transaction: it was not sent"), std::string::npos) << a.text;
        for (const auto& rec : history()) EXPECT_NE(rec.status, state::TransactionStatus::Confirmed);
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(backend.count("POST", "/api/credits/purchase"), 0u);
        EXPECT_EQ(decode_evm(last_raw()).nonce, 400u);
    }
    script_evm(400);
    EXPECT_EQ(call("POST", "/api/wallet/send", kSendEth).status, 200u);
    EXPECT_EQ(decode_evm(last_raw()).nonce, 400u);
}

// A broadcast held past the time-out reaches the node late; the send queued
// behind it meanwhile takes the nonce after it, not the same one.
TEST_F(NodeFaults, LateBroadcastKeepsItsNonceFromTheSendQueuedBehindIt) {
    unlock();
    use_network("base");
    script_evm(500);
    set_evm_request_timeout(500ms);
    node.on("eth_sendRawTransaction", Reply::held(Reply::result(kEvmHash)));
    node.on("eth_getTransactionByHash", Reply::result(nullptr));
    std::future<Answer> second;
    clock.on_pause = [&] {
        // The first waits to learn whether the node has it; the second queues.
        second = std::async(std::launch::async, [&] { return call("POST", "/api/wallet/send", kSendEth); });
        EXPECT_TRUE(eventually([] { return transaction::waiting_for_turn() == 1; }));
        node.on("eth_sendRawTransaction", Reply::result(kEvmHash));
        node.on("eth_getTransactionByHash", Reply::result({{"hash", kEvmHash}, {"blockNumber", nullptr}}));
        node.release_held();
    };
    const auto first = call("POST", "/api/wallet/send", kSendEth);
    ASSERT_EQ(first.status, 200u) << first.text;
    ASSERT_TRUE(second.valid());
    const auto next = second.get();
    ASSERT_EQ(next.status, 200u) << next.text;
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_EQ(raws.size(), 2u);
    EXPECT_EQ(decode_evm(raws[0].params[0].get<std::string>()).nonce, 500u);
    EXPECT_EQ(decode_evm(raws[1].params[0].get<std::string>()).nonce, 501u);
}

// Solana the same way, under the transaction's first signature: a lost
// answer is a broadcast once a status shows the node has it, else not sent.
TEST_F(NodeFaults, UnansweredSolanaSendIsSettledByItsFirstSignature) {
    unlock();
    use_network("solana");
    const json send_sol = {{"to_address", keys[1].solana_address}, {"token", "sol"}, {"amount", "1"}};
    const json unseen = {{"context", {{"slot", 1}}}, {"value", json::array({nullptr})}};
    struct Case {
        std::string name;
        Reply statuses;
        unsigned status;
    };
    const std::vector<Case> cases = {{"the node has it", Reply::result(signature_status("confirmed")), 200},
                                     {"the node never has it", Reply::result(unseen), 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_solana(token_account_present());
        node.on("sendTransaction", Reply::raw(504, ""));
        node.on("getSignatureStatuses", c.statuses);
        const auto sent_before = node.calls("sendTransaction").size();
        const auto records_before = history().size();
        const auto a = call("POST", "/api/wallet/send", send_sol);
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_EQ(node.calls("sendTransaction").size(), sent_before + 1);
        const auto wire = fennimar_utils::base64_decode(last_wire());
        ASSERT_TRUE(wire && wire->size() > 65);
        const std::string own =
            fennimar_utils::crypto::base58_encode(fennimar_utils::crypto::ByteView(
                reinterpret_cast<const std::uint8_t*>(wire->data()) + 1, 64));
        if (c.status == 200) {
            EXPECT_EQ(a.body["tx_hash"], own);
            EXPECT_EQ(history().at(0).transaction_hash, own);
        } else {
            EXPECT_NE(a.text.find("the node does not know the transaction: it was not sent"), std::string::npos)
                << a.text;
            EXPECT_EQ(history().size(), records_before);
        }
    }
}

TEST_F(NodeFaults, AmountsThatMoveNothingAreRefusedBeforeAnyNodeCall) {
    const std::string invalid = "invalid or non-positive amount";
    struct Case {
        std::string network, path;
        json body;
        std::string amount;
    };
    const json send = {{"to_address", kEvmRecipient}, {"token", "eth"}};
    const json transfer = {{"from_wallet", "wallet-1"}, {"to_address", kEvmRecipient}, {"token", "usdt"}};
    const json refund = {{"wallet_id", "wallet-1"}, {"token", "eth"}};
    const json withdraw = {{"token", "usdt"}};
    const json fund = {{"agent_wallet_id", "wallet-1"}, {"token", "eth"}};
    std::vector<Case> cases;
    for (const std::string amount : {"", ".", "0", "0.000", " "}) {
        for (const auto& [path, body] : {std::pair{"/api/wallet/send", send}, {"/api/wallet/transfer", transfer},
                                         {"/api/wallet/refund", refund}, {"/api/wallet/withdraw", withdraw},
                                         {"/api/wallet/fund-agent", fund}})
            cases.push_back({"base", path, body, amount});
    }
    // Cut to six decimals, a millionth of a cent of USDT is nothing.
    cases.push_back({"base", "/api/wallet/send", {{"to_address", kEvmRecipient}, {"token", "usdt"}}, "0.0000009"});
    for (const std::string amount : {"", ".", "0"}) {
        cases.push_back({"solana", "/api/wallet/send", {{"token", "sol"}}, amount});
        cases.push_back({"solana", "/api/wallet/fund-agent", {{"agent_wallet_id", "wallet-1"}, {"token", "usdt"}}, amount});
    }
    unlock();
    shared->write([](state::AppState& s) {
        s.data.settings.cold_wallet_address = "0x00000000000000000000000000000000000000c0";
    });
    for (auto c : cases) {
        SCOPED_TRACE(c.network + " " + c.path + " '" + c.amount + "'");
        use_network(c.network);
        c.body["amount"] = c.amount;
        if (c.network == "solana" && !c.body.contains("agent_wallet_id")) c.body["to_address"] = keys[1].solana_address;
        const auto a = call("POST", c.path, c.body);
        EXPECT_EQ(a.status, 400u) << a.text;
        EXPECT_EQ(a.body, json({{"error", invalid}}));
        // The key and unlock checks come first.
        lock();
        EXPECT_EQ(call("POST", c.path, c.body).status, 403u);
        EXPECT_EQ(call("POST", c.path, c.body, "").status, 401u);
        unlock();
    }
    EXPECT_TRUE(node.calls().empty());
    EXPECT_TRUE(history().empty());
}

}  // namespace
}  // namespace velantrine::server::payments::testing
