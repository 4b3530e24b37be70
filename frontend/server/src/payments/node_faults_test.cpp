// Sends against a node that hangs, drops what it acknowledged or is asked for
// nothing at all: no wallet stays blocked, no send waits behind a gap, and an
// amount that moves nothing never reaches the node.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm.hpp"
#include "payments/chain_decode_test.hpp"
#include "payments/confirmation.hpp"
#include "payments/rig_test.hpp"
#include "payments/transaction.hpp"
#include "support/eventually.hpp"

namespace velantrine::server::payments::testing {
namespace {

using namespace std::chrono_literals;
using vtn::testing::eventually;
using vtn::testing::run_async;

using NodeFaults = PaymentsRig;

const json kSendEth = {{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}};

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
    const auto lookups = node.calls("eth_getTransactionByHash");
    EXPECT_TRUE(std::any_of(lookups.begin(), lookups.end(), [&](const auto& l) { return l.params[0] == own; }));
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

// The lane's last broadcast, unmined, while the node's pending count lags
// behind it: known to the node, the next send follows it; unknown, its held
// bytes go out again first, and only a verdict hands its nonce out again.
TEST_F(NodeFaults, NextNonceFollowsTheLastBroadcastUntilAVerdict) {
    unlock();
    use_network("base");
    enum class Then { Follows, Replaced, TakesItsNonce, Refused };
    struct Case {
        std::string name;
        Reply lookup;  // eth_getTransactionByHash of the first broadcast
        std::optional<Reply> again;  // the answer to its bytes sent again; none: not sent again
        Then then;
        std::string refusal = {};  // Refused: in the answer
    };
    const Reply held = Reply::result({{"hash", kEvmHash}, {"blockNumber", nullptr}});
    const Reply taken = Reply::computed([](const FakeRpcNode::Call& c) { return tx_hash_of(c.params.at(0).get<std::string>()); });
    const std::vector<Case> cases = {
        {"lagging node", held, std::nullopt, Then::Follows},
        {"dropped, taken again", Reply::result(nullptr), taken, Then::Follows},
        {"dropped, already known", Reply::result(nullptr), Reply::error(-32000, "already known"), Then::Follows},
        {"dropped, its nonce taken", Reply::result(nullptr), Reply::error(-32000, "nonce too low"), Then::Follows},
        // Never signed over another transaction holding the nonce in the pool.
        {"dropped, another transaction holding its nonce", Reply::result(nullptr),
         Reply::error(-32000, "replacement transaction underpriced"), Then::Follows},
        {"dropped under the base fee", Reply::result(nullptr),
         Reply::error(-32000, "max fee per gas less than block base fee: maxFeePerGas: 7 baseFee: 9"), Then::Replaced},
        {"dropped, refused as nothing going out", Reply::result(nullptr),
         Reply::error(-32000, "insufficient funds for gas * price + value"), Then::TakesItsNonce},
        // Its nonce may still be held: nothing is signed over it.
        {"dropped, no answer to its bytes sent again", Reply::result(nullptr), Reply::cut(), Then::Refused,
         "could not broadcast the last transaction"},
        {"lookup failed", Reply::error(-32000, "boom"), std::nullopt, Then::Refused,
         "could not look up the last transaction"},
        {"one lookup refused, then answered",
         Reply::decided([refused = std::make_shared<bool>(false)](const FakeRpcNode::Call&) {
             if (std::exchange(*refused, true)) return Reply::result({{"hash", kEvmHash}, {"blockNumber", nullptr}});
             return Reply::error(-32000, "boom");
         }),
         std::nullopt, Then::Follows},
    };
    std::uint64_t count = 100;
    // A restart between the two sends: the lane takes the held bytes from the journal.
    for (const bool restart : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (restart ? ", after a restart" : ""));
            count += 10;
            // The node takes the first send, never mines it and keeps its count.
            script_evm(count);
            node.on("eth_getTransactionByHash", c.lookup);
            node.on("eth_getTransactionReceipt", Reply::result(nullptr));
            const auto first = call("POST", "/api/wallet/send", kSendEth);
            EXPECT_EQ(first.status, 200u) << first.text;  // unconfirmed within the wait: the Part's answer
            const std::string first_raw = last_raw();
            const auto first_tx = decode_evm(first_raw);
            // Not mined within the wait: unconfirmed, never confirmed.
            EXPECT_EQ(history().at(0).status, state::TransactionStatus::Unconfirmed);
            EXPECT_TRUE(history().at(0).journal.awaiting_chain);
            EXPECT_EQ(history().at(0).journal.raw_transaction, first_raw);
            if (restart) this->restart();

            script_evm(count, 9);
            node.on("eth_getTransactionByHash", c.lookup);
            if (c.again) node.on_sequence("eth_sendRawTransaction", {*c.again, taken});
            const auto sent_before = node.calls("eth_sendRawTransaction").size();
            const auto records_before = history().size();
            const auto second = call("POST", "/api/wallet/send", kSendEth);
            const auto raws = node.calls("eth_sendRawTransaction");
            std::vector<std::string> sent;
            for (std::size_t i = sent_before; i < raws.size(); ++i)
                sent.push_back(raws[i].params[0].get<std::string>());
            if (c.again) {
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(sent.front(), first_raw);  // the held bytes, as they were
            }
            if (c.then == Then::Refused) {
                EXPECT_EQ(second.status, 500u);
                EXPECT_NE(second.text.find(c.refusal), std::string::npos) << second.text;
                EXPECT_EQ(sent.size(), c.again ? 1u : 0u);
                // Once the node answers again, the next send follows the held one.
                node.on("eth_getTransactionByHash", held);
                node.on("eth_sendRawTransaction", taken);
                EXPECT_EQ(call("POST", "/api/wallet/send", kSendEth).status, 200u);
                EXPECT_EQ(decode_evm(last_raw()).nonce, first_tx.nonce + 1);
                continue;
            }
            ASSERT_EQ(second.status, 200u) << second.text;
            const auto next = decode_evm(last_raw());
            EXPECT_EQ(next.nonce, c.then == Then::TakesItsNonce ? first_tx.nonce : first_tx.nonce + 1);
            EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
            // One record more, whatever went out for the first payment meanwhile.
            ASSERT_EQ(history().size(), records_before + 1);
            const auto first_record = history().at(1);
            EXPECT_EQ(first_record.transaction_hash, tx_hash_of(first_raw));
            if (c.then != Then::Replaced) {
                EXPECT_EQ(sent.size(), c.again ? 2u : 1u);
                EXPECT_TRUE(first_record.journal.replacements.empty());
                // Its nonce signed once, unless the node proved nothing went out.
                if (c.then == Then::Follows) {
                    for (const auto& raw : sent) {
                        if (decode_evm(raw).nonce == first_tx.nonce) {
                            EXPECT_EQ(raw, first_raw);
                        }
                    }
                }
                continue;
            }
            // The same payment signed again at the same nonce, at the node's fee
            // now, journaled under the first record before it went out.
            ASSERT_EQ(sent.size(), 3u);
            const auto again = decode_evm(sent[1]);
            EXPECT_EQ(again.nonce, first_tx.nonce);
            EXPECT_EQ(again.to, first_tx.to);
            EXPECT_EQ(again.value, first_tx.value);
            EXPECT_EQ(again.data, first_tx.data);
            EXPECT_EQ(again.max_fee, 9u);
            EXPECT_EQ(first_record.journal.replacements, std::vector<std::string>{tx_hash_of(sent[1])});
            EXPECT_EQ(first_record.journal.raw_transaction, sent[1]);  // the bytes held from now on
            EXPECT_TRUE(first_record.journal.awaiting_chain);
        }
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
                             {Reply::result(nullptr), own_receipt()});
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

// The node's refusal of a broadcast, by the table of texts: one saying it
// holds the transaction or its nonce, or saying neither, keeps the journal
// and the payment is looked up; a lookup that lags answers null for a while,
// the route answers the unknown outcome with its record, and the chain
// settles it once mined. Only a refusal that proves nothing went out removes
// the record and answers the node's text.
TEST_F(NodeFaults, RefusedBroadcastKeepsItsJournalUnlessNothingWentOut) {
    unlock();
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    const json unseen = {{"context", {{"slot", 1}}}, {"value", json::array({nullptr})}};
    struct Case {
        std::string name;
        bool solana;
        bool purchase;
        std::string refusal;
        bool kept;  // false: nothing went out
    };
    const std::vector<Case> cases = {
        {"already known", false, false, "already known", true},
        {"already known, purchase", false, true, "already known", true},
        {"nonce too low", false, false, "nonce too low", true},
        {"replacement underpriced", false, false, "replacement transaction underpriced", true},
        {"intrinsic gas too low", false, false, "intrinsic gas too low", true},
        {"solana, already processed", true, false,
         "Transaction simulation failed: This transaction has already been processed", true},
        {"insufficient funds", false, false, "insufficient funds for gas * price + value", false},
        {"insufficient funds, purchase", false, true, "insufficient funds for gas * price + value", false},
        {"solana, preflight refused", true, false,
         "Transaction simulation failed: Attempt to debit an account but found no record of a prior credit.", false},
    };
    std::uint64_t count = 800;
    int amount = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_network(c.solana ? "solana" : "base");
        count += 10;
        script_evm(count);
        script_solana(token_account_present());
        const Reply refused = Reply::error(c.solana ? -32002 : -32000, c.refusal);
        node.on(c.solana ? "sendTransaction" : "eth_sendRawTransaction", refused);
        node.on("eth_getTransactionByHash", Reply::result(nullptr));
        node.on("eth_getTransactionReceipt", Reply::result(nullptr));
        node.on("getSignatureStatuses", Reply::result(unseen));
        json send = {{"to_address", c.solana ? keys[1].solana_address : kEvmRecipient},
                     {"token", c.solana ? "sol" : "eth"},
                     {"amount", std::to_string(++amount)}};
        const auto records_before = history().size();
        const auto submitted_before = backend.count("POST", "/api/credits/purchase");
        const auto a = c.purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                  : call("POST", "/api/wallet/send", send);
        const std::string own = c.solana ? last_signature() : last_hash();
        if (!c.kept) {
            EXPECT_EQ(a.status, 500u);
            EXPECT_NE(a.text.find(c.refusal), std::string::npos) << a.text;
            EXPECT_EQ(history().size(), records_before);
            EXPECT_TRUE(pending().empty());
            continue;
        }
        EXPECT_EQ(a.status, 502u) << a.text;
        EXPECT_EQ(a.body["tx_hash"], own);
        if (c.purchase) {
            ASSERT_EQ(pending().size(), 1u);
            EXPECT_EQ(pending()[0].transaction_hash, own);
            EXPECT_TRUE(pending()[0].journal.awaiting_chain);
        } else {
            ASSERT_EQ(history().size(), records_before + 1);
            EXPECT_EQ(history().at(0).transaction_hash, own);
            EXPECT_EQ(history().at(0).status, state::TransactionStatus::Unconfirmed);
            EXPECT_TRUE(history().at(0).journal.awaiting_chain);
        }
        // Mined after all: the chain settles it, through the endpoint in force
        // (the built-in ones lead nowhere here), a purchase is submitted once.
        script_evm(count + 1);
        node.on("getSignatureStatuses", Reply::result(signature_status("confirmed")));
        run_async(credits::retry_pending_purchases(shared));
        run_async(credits::retry_pending_purchases(shared));
        if (c.purchase) {
            EXPECT_TRUE(pending().empty());
            EXPECT_EQ(backend.count("POST", "/api/credits/purchase"), submitted_before + 1);
            EXPECT_EQ(backend.bodies("POST", "/api/credits/purchase").back()["tx_hash"], own);
        }
        const auto rec = history().at(0);
        EXPECT_EQ(rec.transaction_hash, own);
        EXPECT_EQ(rec.status, state::TransactionStatus::Confirmed);
        EXPECT_FALSE(rec.journal.awaiting_chain);
    }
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
    const std::vector<Case> cases = {{"the node has it", true, 200}, {"the node does not", false, 502}};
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
        EXPECT_EQ(a.body["tx_hash"], own);
        ASSERT_EQ(history().size(), records_before + 1);
        EXPECT_EQ(history().at(0).transaction_hash, own);
        // Unknown to the node so far: kept, unconfirmed, for the chain to settle.
        EXPECT_EQ(history().at(0).status,
                  c.known ? state::TransactionStatus::Confirmed : state::TransactionStatus::Unconfirmed);
        EXPECT_EQ(history().at(0).journal.awaiting_chain, !c.known);
    }
}

// A broadcast that got no answer and that the node never comes to know
// within the wait may still turn up: its record, or its purchase, stays for
// the chain to settle, nothing is confirmed or submitted, and the lane keeps
// it: the wallet's next send first broadcasts its bytes again, and signs
// nothing while the node answers none of them.
TEST_F(NodeFaults, UnansweredBroadcastTheNodeNeverKnowsIsKeptUnconfirmed) {
    unlock();
    use_network("base");
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    for (const bool purchase : {false, true}) {
        SCOPED_TRACE(purchase ? "purchase" : "send");
        script_evm(400);
        node.on("eth_sendRawTransaction", Reply::raw(502, ""));
        node.on("eth_getTransactionByHash", Reply::result(nullptr));
        const auto sent_before = node.calls("eth_sendRawTransaction").size();
        const auto a = purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                : call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(backend.count("POST", "/api/credits/purchase"), 0u);
        for (const auto& rec : history()) EXPECT_NE(rec.status, state::TransactionStatus::Confirmed);
        if (purchase) {
            // Behind the send the node never knew: its bytes went out again,
            // unanswered, and nothing was signed over them.
            EXPECT_EQ(a.status, 500u);
            EXPECT_NE(a.text.find("could not broadcast the last transaction"), std::string::npos) << a.text;
            const auto raws = node.calls("eth_sendRawTransaction");
            ASSERT_EQ(raws.size(), sent_before + 1);
            EXPECT_EQ(tx_hash_of(raws.back().params[0].get<std::string>()), history().at(0).transaction_hash);
            EXPECT_TRUE(pending().empty());
            continue;
        }
        EXPECT_EQ(a.status, 502u);
        EXPECT_NE(a.text.find("the node did not know transaction"), std::string::npos) << a.text;
        EXPECT_EQ(history().at(0).status, state::TransactionStatus::Unconfirmed);
        EXPECT_TRUE(history().at(0).journal.awaiting_chain);
        EXPECT_EQ(decode_evm(last_raw()).nonce, 400u);
    }
    // The node takes broadcasts again: the held one goes back in, and the
    // next send takes the nonce after it.
    script_evm(400);
    node.on("eth_getTransactionByHash", Reply::result(nullptr));
    node.on("eth_getTransactionReceipt", own_receipt());
    const auto raws_before = node.calls("eth_sendRawTransaction").size();
    const auto next = call("POST", "/api/credits/purchase", kPurchase);
    ASSERT_EQ(next.status, 200u) << next.text;
    const auto raws = node.calls("eth_sendRawTransaction");
    ASSERT_EQ(raws.size(), raws_before + 2);
    EXPECT_EQ(decode_evm(raws[raws_before].params[0].get<std::string>()).nonce, 400u);
    EXPECT_EQ(decode_evm(last_raw()).nonce, 401u);
    EXPECT_EQ(backend.count("POST", "/api/credits/purchase"), 1u);
}

// The same signed bytes are one payment: sent again after a restart over a
// file of an older build, which kept no signed bytes for the lane to take
// (same nonce, fee, amount and recipient), a transfer or a purchase joins the
// record it has, and is settled once.
TEST_F(NodeFaults, TheSameSignedBytesSentAgainJoinTheirRecord) {
    unlock();
    use_network("base");
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    for (const bool purchase : {false, true}) {
        SCOPED_TRACE(purchase ? "purchase" : "send");
        const std::uint64_t count = purchase ? 460 : 450;
        script_evm(count);
        node.on("eth_sendRawTransaction", Reply::raw(502, ""));
        node.on("eth_getTransactionByHash", Reply::result(nullptr));
        const auto first = purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                    : call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(first.status, 502u) << first.text;
        const std::string raw = last_raw();
        const auto records = history().size();

        // A new process over a file of an older build, which kept no signed bytes.
        shared->write([](state::AppState& s) {
            for (auto& r : s.data.transactions) r.journal.raw_transaction.reset();
            for (auto& p : s.data.pending_purchases) p.journal.raw_transaction.reset();
            ASSERT_TRUE(s.save());
        });
        restart();
        script_evm(count);
        const auto again = purchase ? call("POST", "/api/credits/purchase", kPurchase)
                                    : call("POST", "/api/wallet/send", kSendEth);
        ASSERT_EQ(again.status, 200u) << again.text;
        EXPECT_EQ(last_raw(), raw);  // the same bytes
        if (purchase) {
            EXPECT_TRUE(pending().empty());
            EXPECT_EQ(backend.count("POST", "/api/credits/purchase"), 1u);
            EXPECT_EQ(history().size(), records + 1);  // its purchase record, once
            EXPECT_EQ(history().at(0).transaction_type, state::TransactionType::Purchase);
        } else {
            ASSERT_EQ(history().size(), records);
            EXPECT_EQ(history().at(0).transaction_hash, tx_hash_of(raw));
            EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
        }
    }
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
                                     {"the node never has it", Reply::result(unseen), 502}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another amount each time: the same signed bytes would be the same payment.
        json body = send_sol;
        body["amount"] = c.status == 200 ? "1" : "2";
        script_solana(token_account_present());
        node.on("sendTransaction", Reply::raw(504, ""));
        node.on("getSignatureStatuses", c.statuses);
        const auto sent_before = node.calls("sendTransaction").size();
        const auto records_before = history().size();
        const auto a = call("POST", "/api/wallet/send", body);
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_EQ(node.calls("sendTransaction").size(), sent_before + 1);
        const auto wire = fennimar_utils::base64_decode(last_wire());
        ASSERT_TRUE(wire && wire->size() > 65);
        const std::string own =
            fennimar_utils::crypto::base58_encode(fennimar_utils::crypto::ByteView(
                reinterpret_cast<const std::uint8_t*>(wire->data()) + 1, 64));
        EXPECT_EQ(a.body["tx_hash"], own);
        ASSERT_EQ(history().size(), records_before + 1);
        EXPECT_EQ(history().at(0).transaction_hash, own);
        EXPECT_EQ(history().at(0).status,
                  c.status == 200 ? state::TransactionStatus::Confirmed : state::TransactionStatus::Unconfirmed);
    }
}

// A JSON-RPC reply naming another request's id, as a gateway that answers
// out of step sends it.
Reply foreign_reply(const json& result) {
    return Reply::raw(200, json({{"jsonrpc", "2.0"}, {"id", 99}, {"result", result}}).dump());
}

// Every answer a send acts on is its own: replies with other ids, receipts
// of other transactions, gateways that refuse or redirect after passing the
// broadcast on. The money moves at most once, a 200 comes only for a
// transaction the node has with the fee it asked, "failed" only on the
// node's own refusal, every transaction the node may have keeps its record,
// and nonces have no gaps.
TEST_F(NodeFaults, EveryAnswerActedOnIsTheAnswerToItsOwnRequest) {
    unlock();
    use_network("base");
    const std::string unknown_text = "the node could not be asked whether transaction ";
    const Reply null_result = Reply::result(nullptr);
    const Reply known = Reply::computed([](const FakeRpcNode::Call& c) { return json{{"hash", c.params.at(0)}}; });
    const json foreign_failed = {{"transactionHash", "0x" + std::string(64, 'e')}, {"status", "0x0"},
                                 {"logs", json::array()}};
    // Unseen: unconfirmed, the node answered throughout that it has none.
    enum class Record { None, Confirmed, Unconfirmed, Unseen };
    using Script = std::function<void(std::uint64_t count)>;  // over script_evm's, for the node's count
    struct Case {
        std::string name;
        Script script;
        unsigned status;
        std::string text;  // in the answer
        Record record;
    };
    const auto html = [](unsigned status) { return Reply::raw(status, "<html><body>refused</body></html>"); };
    const auto nonce = [](std::uint64_t count) { return Reply::result(fmt::format("0x{:x}", count)); };
    const auto nonce_written = [](std::string id) {
        return [id](std::uint64_t count) {
            return Reply::raw(200, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"0x{:x}"}})", id, count));
        };
    };
    const auto on = [this](std::string method, std::vector<Reply> replies) { node.on_sequence(method, replies); };
    const std::vector<Case> cases = {
        {"nonce read answered with another id",
         [&](std::uint64_t n) { on("eth_getTransactionCount", {foreign_reply("0x7"), nonce(n)}); }, 200, "",
         Record::Confirmed},
        {"gas price read answered with another id",
         [&](std::uint64_t) { on("eth_gasPrice", {foreign_reply("0x2"), Reply::result("0x7")}); }, 200, "",
         Record::Confirmed},
        {"first receipt poll answered with another id and another transaction's failed receipt",
         [&](std::uint64_t) { on("eth_getTransactionReceipt", {foreign_reply(foreign_failed), own_receipt()}); }, 200, "",
         Record::Confirmed},
        {"first receipt poll answered with another transaction's failed receipt under our id",
         [&](std::uint64_t) { on("eth_getTransactionReceipt", {Reply::result(foreign_failed), own_receipt()}); }, 200, "",
         Record::Confirmed},
        {"broadcast answered with another hash",
         [&](std::uint64_t) { on("eth_sendRawTransaction", {Reply::result(kEvmHash)}); }, 200, "", Record::Confirmed},
        // An answer about another transaction says nothing of ours: it is
        // looked up, and never confirmed while the node has none of it.
        {"broadcast answered with another hash, never forwarded",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction", {Reply::result(kEvmHash)});
             on("eth_getTransactionByHash", {null_result});
         },
         502, "the node did not know transaction", Record::Unseen},
        {"broadcast rate-limited with a JSON-RPC error body after it was forwarded",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction",
                {Reply::raw(429, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32005,"message":"rate limited"}})")});
             on("eth_getTransactionByHash", {null_result, known});
         },
         200, "", Record::Confirmed},
        {"lookup after a gateway time-out answered with another id",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction", {html(504)});
             on("eth_getTransactionByHash", {foreign_reply({{"hash", kEvmHash}}), null_result});
         },
         502, "the node did not know transaction", Record::Unseen},
        {"broadcast forwarded, then answered 403 in HTML; lookups answered",
         [&](std::uint64_t) { on("eth_sendRawTransaction", {html(403)}); }, 200, "", Record::Confirmed},
        {"broadcast forwarded, then answered 307; one lookup lags",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction", {Reply::raw(307, "")});
             on("eth_getTransactionByHash", {null_result, known});
         },
         200, "", Record::Confirmed},
        {"broadcast refused 429, every lookup refused 429",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction", {html(429)});
             on("eth_getTransactionByHash", {html(429)});
         },
         502, unknown_text, Record::Unconfirmed},
        {"broadcast refused 401, lookups failing otherwise throughout",
         [&](std::uint64_t) {
             on("eth_sendRawTransaction", {html(401)});
             on("eth_getTransactionByHash", {html(503)});
         },
         502, unknown_text, Record::Unconfirmed},
        {"nonce reply with its own id written 1",
         [&](std::uint64_t n) { on("eth_getTransactionCount", {nonce_written("1")(n)}); }, 200, "", Record::Confirmed},
        {"nonce reply with its own id written 1.0",
         [&](std::uint64_t n) { on("eth_getTransactionCount", {nonce_written("1.0")(n)}); }, 500,
         "querying nonce || could not parse POST  response", Record::None},
    };
    std::uint64_t count = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        count += 10;
        script_evm(count);
        c.script(count);
        const auto polls_before = node.calls("eth_getTransactionReceipt").size();
        const auto sent_before = node.calls("eth_sendRawTransaction").size();
        const auto records_before = history().size();
        const auto a = call("POST", "/api/wallet/send", kSendEth);
        EXPECT_EQ(a.status, c.status) << a.text;
        if (!c.text.empty()) {
            EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
        }
        const auto sent = node.calls("eth_sendRawTransaction").size() - sent_before;
        EXPECT_LE(sent, 1u);  // never sent twice
        if (sent == 1) {
            const auto tx = decode_evm(last_raw());
            EXPECT_EQ(tx.nonce, count);  // the node's count: no gap, no foreign nonce
            EXPECT_EQ(tx.max_fee, 7u);   // the node's gas price
            const auto polls = node.calls("eth_getTransactionReceipt");
            for (std::size_t i = polls_before; i < polls.size(); ++i) EXPECT_EQ(polls[i].params[0], last_hash());
        }
        if (c.status == 200) {
            EXPECT_EQ(a.body["tx_hash"], last_hash());
        }
        switch (c.record) {
            case Record::None: EXPECT_EQ(history().size(), records_before); break;
            case Record::Confirmed:
            case Record::Unconfirmed:
            case Record::Unseen: {
                ASSERT_EQ(history().size(), records_before + 1);
                const auto rec = history().at(0);
                EXPECT_EQ(rec.transaction_hash, last_hash());
                EXPECT_EQ(rec.status, c.record == Record::Confirmed ? state::TransactionStatus::Confirmed
                                                                    : state::TransactionStatus::Unconfirmed);
                EXPECT_EQ(rec.journal.awaiting_chain, c.record != Record::Confirmed);
                if (c.record != Record::Confirmed) {
                    EXPECT_EQ(a.body["tx_hash"], last_hash());
                    EXPECT_NE(rec.error.value_or("").find(last_hash()), std::string::npos);
                }
                break;
            }
        }
        if (c.record != Record::Unconfirmed && c.record != Record::Unseen) continue;
        // The wallet's next send asks for the unsettled one first; unknown to
        // the node, its bytes go out again, and the send takes the nonce
        // after it: none skipped, none reused.
        const std::uint64_t unsettled = decode_evm(last_raw()).nonce;
        const std::string unsettled_raw = last_raw();
        script_evm(count);
        node.on("eth_getTransactionByHash", null_result);
        const auto raws_before = node.calls("eth_sendRawTransaction").size();
        const auto next = call("POST", "/api/wallet/send", kSendEth);
        ASSERT_EQ(next.status, 200u) << next.text;
        const auto raws = node.calls("eth_sendRawTransaction");
        ASSERT_EQ(raws.size(), raws_before + 2);
        EXPECT_EQ(raws[raws_before].params[0], unsettled_raw);
        EXPECT_EQ(decode_evm(last_raw()).nonce, unsettled + 1);
        script_evm(count + 2);
        ASSERT_EQ(call("POST", "/api/wallet/send", kSendEth).status, 200u);
        EXPECT_EQ(decode_evm(last_raw()).nonce, count + 2);
    }
}

// A purchase paid on chain is submitted once its own receipt says so: not
// on another transaction's failure, and not before the node can be asked,
// however long that takes and across a restart.
TEST_F(NodeFaults, PurchaseIsSubmittedOnceItsOwnReceiptSaysSo) {
    unlock();
    use_network("base");
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    backend.use_credits(kReceiving, "", {200});
    const json foreign_failed = {{"transactionHash", "0x" + std::string(64, 'e')}, {"status", "0x0"},
                                 {"logs", json::array()}};
    const auto submitted = [&] { return backend.bodies("POST", "/api/credits/purchase"); };

    // The first receipt poll gets another transaction's failed receipt under another id.
    script_evm(700);
    node.on_sequence("eth_getTransactionReceipt", {foreign_reply(foreign_failed), own_receipt()});
    const auto mined = call("POST", "/api/credits/purchase", kPurchase);
    ASSERT_EQ(mined.status, 200u) << mined.text;
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(submitted().back()["tx_hash"], last_hash());
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(history().at(0).transaction_type, state::TransactionType::Purchase);
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);

    // The gateway refuses the broadcast and every lookup: the outcome is
    // unknown, the purchase stays queued and on disk, nothing is submitted.
    script_evm(710);
    const Reply limited = Reply::raw(429, "<html>slow down</html>");
    node.on("eth_sendRawTransaction", limited);
    node.on("eth_getTransactionByHash", limited);
    node.on("eth_getTransactionReceipt", limited);
    const auto unknown = call("POST", "/api/credits/purchase", kPurchase);
    EXPECT_EQ(unknown.status, 502u) << unknown.text;
    EXPECT_EQ(unknown.body["tx_hash"], last_hash());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_TRUE(pending()[0].journal.awaiting_chain);
    EXPECT_EQ(submitted().size(), 1u);
    auto on_disk = state::AppState::load_or_default();
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->data.pending_purchases.size(), 1u);
    EXPECT_TRUE(on_disk->data.pending_purchases[0].journal.awaiting_chain);

    // Retry passes: still refused, it waits; once its receipt reads, it is
    // submitted, and only once.
    run_async(credits::retry_pending_purchases(shared));
    EXPECT_EQ(submitted().size(), 1u);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].retries, 0u);
    node.on("eth_getTransactionReceipt", own_receipt());
    run_async(credits::retry_pending_purchases(shared));
    run_async(credits::retry_pending_purchases(shared));
    ASSERT_EQ(submitted().size(), 2u);
    EXPECT_EQ(submitted().back()["tx_hash"], last_hash());
    EXPECT_TRUE(pending().empty());

    // One that the chain shows failed is given up, not submitted.
    script_evm(720);
    node.on("eth_sendRawTransaction", limited);
    node.on("eth_getTransactionByHash", limited);
    ASSERT_EQ(call("POST", "/api/credits/purchase", kPurchase).status, 502u);
    node.on("eth_getTransactionReceipt", own_receipt("0x0"));
    run_async(credits::retry_pending_purchases(shared));
    EXPECT_EQ(submitted().size(), 2u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Failed);
}

// Solana statuses are read only from the reply to their own request, and
// only for the signature asked.
TEST_F(NodeFaults, SolanaStatusesAreTakenOnlyFromTheirOwnReply) {
    unlock();
    use_network("solana");
    const json send_sol = {{"to_address", keys[1].solana_address}, {"token", "sol"}, {"amount", "1"}};
    const json unseen = {{"context", {{"slot", 1}}}, {"value", json::array({nullptr})}};
    const json failed = signature_status("confirmed", {{"InstructionError", json::array({0, "Custom"})}});
    const json two = {{"context", {{"slot", 1}}},
                      {"value", json::array({signature_status("confirmed")["value"][0], nullptr})}};
    struct Case {
        std::string name;
        Reply broadcast;
        std::vector<Reply> statuses;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"confirmed under another id; the node never has it", Reply::raw(504, ""),
         {foreign_reply(signature_status("confirmed")), Reply::result(unseen)}, 502},
        {"failed under another id, then its own confirmed", Reply::result(kSolHash),
         {foreign_reply(failed), Reply::result(signature_status("confirmed"))}, 200},
        {"two statuses for the one signature asked, then its own", Reply::result(kSolHash),
         {Reply::result(two), Reply::result(signature_status("confirmed"))}, 200},
    };
    int amount = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another amount each time: the same signed bytes would be the same payment.
        json body = send_sol;
        body["amount"] = std::to_string(++amount);
        script_solana(token_account_present());
        node.on("sendTransaction", c.broadcast);
        node.on_sequence("getSignatureStatuses", c.statuses);
        const auto records_before = history().size();
        const auto a = call("POST", "/api/wallet/send", body);
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_EQ(history().size(), records_before + 1);  // written before the broadcast
        if (c.status == 200) {
            EXPECT_EQ(a.body["tx_hash"], last_signature());  // its own, whatever the node named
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
