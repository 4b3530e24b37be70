/*
 * Tests an Ethereum JSON-RPC client against local test servers, from the exact request text down
 * to how each reply or broken connection is sorted. Most tests give FakeRpcNode a reply per method
 * name, run a client coroutine to its end with run_async, then compare both the returned value and
 * the calls the node recorded. The connection test uses ScriptedHttpPeer instead, because it has
 * to see which connection carried each request. Request ids start at 1 for every new client, and
 * many hand-written replies depend on that.
 */
#include "fennimar_utils/rpc.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm.hpp"
#include "support/fake_rpc_node.hpp"
#include "support/run_async.hpp"
#include "support/scripted_http_peer.hpp"
#include "support/tcp_peers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::Result;
using fennimar_utils::rpc::EvmRpcClient;
using fennimar_utils::rpc::parse_hex_u64;
using fennimar_utils::rpc::TransactionReceipt;
using json = nlohmann::json;
using ::testing::StartsWith;
using vtn::testing::FakeRpcNode;
using vtn::testing::run_async;
using Reply = FakeRpcNode::Reply;

// Stands for a mined receipt of "0xabc", the hash that ReceiptWait::wait asks about. The member
// "unnamed" is extra on purpose: a receipt must still be readable when the node adds members the
// record does not have.
json receipt(std::string status = "0x1") {
    return {{"transactionHash", "0xabc"}, {"blockNumber", "0x10"}, {"status", std::move(status)},
            {"gasUsed", "0x5208"},        {"logs", json::array({{{"address", "0x1"}, {"topics", {"0xt"}}, {"data", "0x"}}})},
            {"unnamed", true}};
}

// Gives each test a node of its own and a way to run client code against it. A test registers
// replies on node_ first, then runs the client, then reads the recorded calls.
class EvmRpc : public ::testing::Test {
protected:
    // Runs `body` with a fresh client on the fake node.
    template <class T>
    T with_client(std::function<asio::awaitable<T>(EvmRpcClient&)> body) {
        // The closure and what it captures by reference live until the end of this full
        // expression. run_async hands back the finished value, so the coroutine is done with them
        // by then.
        return run_async([&]() -> asio::awaitable<T> {
            // The client needs an executor, which is only at hand inside a running coroutine. The
            // URL gets a trailing slash here while other tests pass it bare, so both spellings are
            // exercised.
            EvmRpcClient client(co_await asio::this_coro::executor, node_.url() + "/");
            co_return co_await body(client);
        }());
    }

    // Sends one request without params. Each use builds a new client, so the request always goes
    // out under id 1, and raw replies written with "id":1 match it however often a test calls
    // this.
    Result<json> call(std::string method) {
        return with_client<Result<json>>([method](EvmRpcClient& c) -> asio::awaitable<Result<json>> {
            // The captured name is const inside this lambda, so a local copy is made that can be
            // moved into the call.
            std::string m = method;
            json params = json::array();
            co_return co_await c.call(std::move(m), std::move(params));
        });
    }

    // GoogleTest constructs the fixture anew for each test, so replies and recorded calls never
    // carry over from one test to the next.
    FakeRpcNode node_;
};

// Two different methods on one client share one id counter: the gas price goes out as id 1 and the
// transaction count as id 2.
TEST_F(EvmRpc, RequestsCarryCountingIdsAndTheStandardEnvelope) {
    node_.on("eth_gasPrice", Reply::result("0x3b9aca00"));
    // The doubled prefix is deliberate. Both "0x" are stripped and the rest, "10", is read as
    // hexadecimal 16.
    node_.on("eth_getTransactionCount", Reply::result("0x0x10"));
    auto [price, count] = with_client<std::pair<Result<std::uint64_t>, Result<std::uint64_t>>>(
        [](EvmRpcClient& c) -> asio::awaitable<std::pair<Result<std::uint64_t>, Result<std::uint64_t>>> {
            auto price = co_await c.gas_price();
            std::string address = "0xabc";
            auto count = co_await c.get_transaction_count(std::move(address));
            co_return std::pair(price, count);
        });
    // 0x3b9aca00 is 1,000,000,000 in decimal.
    EXPECT_EQ(price.value(), 1'000'000'000u);
    EXPECT_EQ(count.value(), 16u);

    const auto calls = node_.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The bodies are compared as text, not as parsed JSON, so the order of the members and the
    // compact spacing are pinned too. Reordering the members of the request record would fail
    // here.
    EXPECT_EQ(calls[0].body, R"({"jsonrpc":"2.0","method":"eth_gasPrice","params":[],"id":1})");
    EXPECT_EQ(calls[1].body, R"({"jsonrpc":"2.0","method":"eth_getTransactionCount","params":["0xabc","pending"],"id":2})");
}

// These three operations hand the node's string on as it is: no number is parsed, leading zeros
// stay, and even "not-a-hash" comes back from a send.
TEST_F(EvmRpc, StringOperationsSendTheirParamsAndReturnTheTextUnchanged) {
    node_.on("eth_getBalance", Reply::result("0xde0b6b3a7640000"));
    node_.on("eth_call", Reply::result("0x00ff"));
    node_.on("eth_sendRawTransaction", Reply::result("not-a-hash"));
    auto results = with_client<std::vector<Result<std::string>>>(
        [](EvmRpcClient& c) -> asio::awaitable<std::vector<Result<std::string>>> {
            std::vector<Result<std::string>> out;
            std::string owner = "0xowner";
            out.push_back(co_await c.get_balance(std::move(owner)));
            std::string to = "0xtoken", data = "0x70a08231";
            out.push_back(co_await c.eth_call(std::move(to), std::move(data)));
            std::string raw = "0x02f8";
            out.push_back(co_await c.send_raw_transaction(std::move(raw)));
            co_return out;
        });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].value(), "0xde0b6b3a7640000");
    EXPECT_EQ(results[1].value(), "0x00ff");
    EXPECT_EQ(results[2].value(), "not-a-hash");

    // Params are compared as parsed JSON, so unlike the envelope test this one does not depend on
    // the order of members in the call object. Balance and call both read at "latest".
    EXPECT_EQ(node_.calls("eth_getBalance").at(0).params, json::parse(R"(["0xowner","latest"])"));
    EXPECT_EQ(node_.calls("eth_call").at(0).params,
              json::parse(R"([{"to":"0xtoken","data":"0x70a08231"},"latest"])"));
    EXPECT_EQ(node_.calls("eth_sendRawTransaction").at(0).params, json::parse(R"(["0x02f8"])"));
}

// Each operation checks the JSON type of its result and fails with a text of its own. A plain
// number is refused even where a quantity is expected: 16 is not taken for "0x10".
TEST_F(EvmRpc, NonStringResultsAreRefused) {
    node_.on("eth_getBalance", Reply::result(5));
    node_.on("eth_call", Reply::result(json::object()));
    node_.on("eth_sendRawTransaction", Reply::result(true));
    node_.on("eth_gasPrice", Reply::result(16));
    auto messages = with_client<std::vector<std::string>>(
        [](EvmRpcClient& c) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            std::string a = "0x1", b = "0x2", d = "0x", raw = "0x02";
            // The message is optional and is dereferenced directly, so each of these calls must
            // fail and must carry a text.
            out.push_back(*(co_await c.get_balance(std::move(a))).error().message);
            out.push_back(*(co_await c.eth_call(std::move(b), std::move(d))).error().message);
            out.push_back(*(co_await c.send_raw_transaction(std::move(raw))).error().message);
            out.push_back(*(co_await c.gas_price()).error().message);
            co_return out;
        });
    EXPECT_EQ(messages, (std::vector<std::string>{"expected hex string in balance response",
                                                  "expected hex string in eth_call response",
                                                  "expected tx hash in sendRawTransaction response",
                                                  "expected hex string in RPC response"}));
}

// Covers replies that leave a call without a usable result: an absent or null result, an error
// object, a reply record that does not parse, and an HTTP status other than success.
TEST_F(EvmRpc, CallFailures) {
    struct Case {
        std::string name;
        Reply reply;
        std::string message;
        bool whole;  // exact text, else prefix
    };
    // Kept in a variable because the HTTP 500 case expects the whole body quoted back inside the
    // error text.
    const std::string rpc_error_body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})";
    // The two spaces after POST in the expected texts come from an empty path between them:
    // requests go to the node URL itself. Cases that end in a parser's own wording are compared by
    // prefix only, since the rest of that text belongs to the JSON reader.
    const std::vector<Case> cases = {
        {"null result", Reply::result(nullptr), "RPC response for eth_chainId missing result", true},
        {"no result", Reply::raw(200, R"({"jsonrpc":"2.0","id":1})"), "RPC response for eth_chainId missing result",
         true},
        {"error wins", Reply::raw(200, R"({"jsonrpc":"2.0","id":1,"result":"0x1","error":{"code":3,"message":"no"}})"),
         "RPC error in eth_chainId (3): no", true},
        {"null id", Reply::raw(200, R"({"jsonrpc":"2.0","id":null,"error":{"code":3,"message":"no"}})"),
         "could not parse POST  response || ", false},
        {"string id", Reply::raw(200, R"({"jsonrpc":"2.0","id":"1","result":"0x1"})"),
         "could not parse POST  response || ", false},
        {"error without message", Reply::raw(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":3}})"),
         "could not parse POST  response || missing field `message`", false},
        {"http 500", Reply::raw(500, rpc_error_body),
         "POST  returned 500 Internal Server Error: " + rpc_error_body, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one node, so registering the method again has to replace the reply of
        // the case before.
        node_.on("eth_chainId", c.reply);
        auto r = call("eth_chainId");
        // Reading error() of a result that holds a value is not allowed, so the test stops here if
        // the call succeeded.
        ASSERT_FALSE(r);
        if (c.whole) EXPECT_EQ(*r.error().message, c.message);
        else EXPECT_THAT(*r.error().message, StartsWith(c.message));
    }
}

// A read takes only the reply that names its id; one that names another is
// asked again once, under a new id; the id reads as the reply record reads it.
TEST_F(EvmRpc, ReadsTakeOnlyTheReplyToTheirOwnId) {
    // Writes a reply under a chosen id by hand. Reply::result cannot serve here, as it answers
    // under the id that was asked: the envelope test gets matching replies for ids 1 and 2 from
    // it.
    const auto other = [](int id, const std::string& member) {
        return Reply::raw(200, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + member + "}");
    };
    struct Case {
        std::string name;
        // Served in order, one for each request that reaches the node.
        std::vector<Reply> replies;
        std::string result;  // empty: an error starting with `error`
        std::string error;
        // How many requests the node must have seen: 1 when the first reply settles the call, 2
        // when it was asked again.
        std::size_t calls;
    };
    // In "another id twice", request 1 is answered as 99 and asked again as request 2, which is
    // answered as 98. The error names that last pair, and no third request follows. An id written
    // 1.0 is different: the reply does not parse as a record at all, so the call fails at once
    // instead of being asked again.
    const std::vector<Case> cases = {
        {"its own id", {other(1, R"("result":"0x1")")}, "0x1", "", 1},
        {"another id, then its own", {other(99, R"("result":"0xforeign")"), other(2, R"("result":"0x2")")}, "0x2", "",
         2},
        {"another id carrying an error", {other(99, R"("error":{"code":-32000,"message":"no"})"), other(2,
                                                                                                     R"("result":"0x2")")},
         "0x2", "", 2},
        {"another id twice", {other(99, R"("result":"0x1")"), other(98, R"("result":"0x1")")}, "",
         "RPC reply id 98 does not match request id 2", 2},
        {"its own id written 1.0", {Reply::raw(200, R"({"jsonrpc":"2.0","id":1.0,"result":"0x1"})")}, "",
         "could not parse POST  response || ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A node and a client per case, so the reply sequence, the call list and the ids all start
        // afresh.
        FakeRpcNode node;
        node.on_sequence("eth_chainId", c.replies);
        auto r = run_async([&]() -> asio::awaitable<Result<json>> {
            EvmRpcClient client(co_await asio::this_coro::executor, node.url());
            co_return co_await client.call("eth_chainId", json::array());
        }());
        // An empty expected result marks a case that must fail. Otherwise the JSON string itself
        // is compared.
        if (c.result.empty()) {
            ASSERT_FALSE(r);
            EXPECT_THAT(*r.error().message, StartsWith(c.error));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.result);
        }
        const auto calls = node.calls("eth_chainId");
        ASSERT_EQ(calls.size(), c.calls);
        // Ids must run 1, 2 without a gap or a repeat. Reusing id 1 for the second request would
        // let a late reply to the first one pass as its answer.
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].id, i + 1);
    }
}

// A reply that names another request leaves its connection unused from then
// on: a reply repeated late, or one naming another id, costs its request one
// more trip, never its answer, and no later request goes on that connection.
TEST(EvmRpcConnections, ReplyToAnotherRequestEndsItsConnection) {
    enum class Fault { None, RepeatedLate, OtherId };
    struct Case {
        std::string name;
        Fault fault;  // of the first reply, on the first connection
    };
    const std::vector<Case> cases = {{"replies in step", Fault::None},
                                     {"first reply repeated late", Fault::RepeatedLate},
                                     {"first reply names another id", Fault::OtherId}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs for each request the peer receives and decides both the body to send and what
        // happens on the connection afterwards.
        vtn::testing::ScriptedHttpPeer peer([&](const vtn::testing::ScriptedHttpPeer::Seen& seen) {
            // Connections, and requests within one, are counted from 0, so this is true for the
            // very first request only. Later requests are answered properly in every case.
            const bool first = seen.connection == 0 && seen.index == 0;
            auto id = json::parse(seen.body).at("id").get<std::uint64_t>();
            if (first && c.fault == Fault::OtherId) id = 99;
            // The result repeats the reply's id in hexadecimal, so the number a caller gets back
            // tells which request was answered. Request 2 yields "0x2", which the client reads as
            // 2.
            const std::string body = json({{"jsonrpc", "2.0"}, {"id", id}, {"result", fmt::format("0x{:x}", id)}}).dump();
            using Then = vtn::testing::ScriptedHttpPeer::Then;
            return vtn::testing::ScriptedHttpPeer::Action{
                body, first && c.fault == Fault::RepeatedLate ? Then::RepeatLater : Then::Nothing};
        });
        const auto [nonce, price, third] = run_async(
            [&]() -> asio::awaitable<std::tuple<Result<std::uint64_t>, Result<std::uint64_t>, Result<std::uint64_t>>> {
                // A single client makes all three requests in turn, so they share its id counter
                // and may share its connection.
                auto client = EvmRpcClient::with_timeout(co_await asio::this_coro::executor, peer.base_url(), 5);
                auto nonce = co_await client.get_transaction_count("0xabc");
                auto price = co_await client.gas_price();
                auto third = co_await client.gas_price();
                co_return std::tuple(nonce, price, third);
            }());
        const auto seen = peer.seen();
        std::uint64_t after = 0;  // ids from here on never go on the first connection
        switch (c.fault) {
            case Fault::None:
                EXPECT_EQ(nonce.value(), 1u);
                EXPECT_EQ(price.value(), 2u);
                EXPECT_EQ(third.value(), 3u);
                EXPECT_EQ(peer.connections(), 1u);  // kept alive while in step
                // Leaves the switch and goes on with the next case, skipping the connection check
                // below: while replies are in step, every request belongs on the first connection.
                continue;
            case Fault::OtherId:
                // Asked again under id 2 on a new connection; the first one
                // stays unused though nothing is waiting on it.
                EXPECT_EQ(nonce.value(), 2u);
                // The nonce used up ids 1 and 2, so the two price requests are 3 and 4. From id 2
                // on, nothing may arrive on connection 0.
                EXPECT_EQ(price.value(), 3u);
                EXPECT_EQ(third.value(), 4u);
                after = 2;
                break;
            case Fault::RepeatedLate: {
                // Read as the price's reply, the repeat names id 1: the price
                // is asked again under id 3 (or, when the repeat was in before
                // the price went out, the price goes on a new connection).
                EXPECT_EQ(nonce.value(), 1u);
                const std::uint64_t asked = price.value();
                EXPECT_TRUE(asked == 2 || asked == 3) << asked;
                // The third request takes exactly the next id, which shows that the late repeat
                // cost one extra request at most and did not disturb this one.
                EXPECT_EQ(third.value(), asked + 1);
                // If the price was asked again, its first attempt, id 2, may still have used the
                // old connection, so the check starts at the id that was really answered: 3 then,
                // or 2 when no second attempt was needed.
                after = asked;
                break;
            }
        }
        // Goes by the ids the peer received, not by arrival order, to find any request that still
        // used the first connection.
        for (const auto& s : seen) {
            if (json::parse(s.body).at("id").get<std::uint64_t>() >= after) {
                EXPECT_NE(s.connection, 0);
            }
        }
    }
}

// Some nodes send "error":null beside a good result. The null must not hide the result, unlike the
// real error object in the "error wins" case.
TEST_F(EvmRpc, NullErrorCountsAsAbsent) {
    node_.on("eth_chainId", Reply::raw(200, R"({"jsonrpc":"2.0","id":1,"error":null,"result":"0x1"})"));
    EXPECT_EQ(call("eth_chainId").value(), "0x1");
}

// A broadcast is sent once and sorted by the transport and the reply: the
// node has it, it may have it, or it cannot have it. Only a refusal whose
// text proves nothing went out fails it; the broadcast looks nothing up.
TEST_F(EvmRpc, BroadcastOutcomes) {
    using Outcome = fennimar_utils::rpc::Broadcast::Outcome;
    using fennimar_utils::rpc::Refusal;
    // Arbitrary bytes are enough: the fake node does not execute them, and the client only has to
    // hash them, encode them and send them.
    const std::vector<std::uint8_t> raw = {0x02, 0xf8, 0x6c, 0x01};
    // A transaction's id is the Keccak-256 hash of its signed bytes, so the sender knows it before
    // any node answers. The cases use it to check which id the broadcast reports.
    const std::string own = fennimar_utils::evm::bytes_to_hexadecimal(fennimar_utils::crypto::keccak256(
        fennimar_utils::crypto::ByteView(raw)));
    const std::string rpc_error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"already known"}})";
    const std::string refused_by = "RPC error in eth_sendRawTransaction (-32000): ";
    struct Case {
        std::string name;
        Reply reply;
        Outcome outcome;
        // It stays empty for Outcome::Failed: nothing went out, so there is no transaction to look
        // up.
        std::string id;     // "own": the hash of the signed bytes
        // An empty text here matches any error text, since every string starts with the empty one.
        std::string error;  // start of the error's text
        // Stays None in rows where the node gave no refusal that can be believed, such as a
        // gateway status, a cut connection or a reply to another id.
        Refusal refusal = Refusal::None;
    };
    // "nonce too low" and "already known" leave the outcome Unknown, not Failed, because this very
    // transaction may be the one that used the nonce or sits in the pool. Failed is kept for texts
    // such as "insufficient funds", "invalid sender" and "rlp:". Any wording outside the table,
    // "intrinsic gas too low" for example, falls to Refusal::Other and Unknown, so an unfamiliar
    // text never reads as proof that nothing was sent.
    const std::vector<Case> cases = {
        {"answered with its own hash", Reply::result(own), Outcome::Taken, "own", ""},
        // An answer naming another hash is not about ours: it is looked up under its own.
        {"answered with another hash", Reply::result("0xnode"), Outcome::Unknown, "own",
         "the node answered the broadcast of " + own + " with another id: 0xnode"},
        // The refusal table: held, nothing went out, anything else.
        {"already known", Reply::error(-32000, "already known"), Outcome::Unknown, "own", refused_by + "already known",
         Refusal::AlreadyKnown},
        {"known transaction, in capitals", Reply::error(-32000, "Known transaction: 0xab"), Outcome::Unknown, "own",
         refused_by + "Known", Refusal::AlreadyKnown},
        {"nonce too low", Reply::error(-32000, "nonce too low: next nonce 6, tx nonce 5"), Outcome::Unknown, "own",
         refused_by + "nonce too low", Refusal::NonceTaken},
        {"replacement underpriced", Reply::error(-32000, "replacement transaction underpriced"), Outcome::Unknown,
         "own", refused_by + "replacement", Refusal::NonceTaken},
        {"under the pool's price", Reply::error(-32000, "transaction underpriced"), Outcome::Unknown, "own",
         refused_by + "transaction underpriced", Refusal::Underpriced},
        {"under the base fee",
         Reply::error(-32000, "max fee per gas less than block base fee: address 0x1, maxFeePerGas: 7 baseFee: 9"),
         Outcome::Unknown, "own", refused_by + "max fee", Refusal::Underpriced},
        {"insufficient funds", Reply::error(-32000, "insufficient funds for gas * price + value"), Outcome::Failed, "",
         refused_by + "insufficient funds", Refusal::NothingWentOut},
        {"invalid sender", Reply::error(-32000, "invalid sender"), Outcome::Failed, "", refused_by + "invalid sender",
         Refusal::NothingWentOut},
        {"undecodable bytes", Reply::error(-32000, "rlp: expected input list for types.DynamicFeeTx"),
         Outcome::Failed, "", refused_by + "rlp:", Refusal::NothingWentOut},
        {"intrinsic gas too low", Reply::error(-32000, "intrinsic gas too low"), Outcome::Unknown, "own",
         refused_by + "intrinsic gas too low", Refusal::Other},
        {"a provider's rate limit under our id", Reply::error(-32005, "daily request count exceeded"),
         Outcome::Unknown, "own", "RPC error in eth_sendRawTransaction (-32005)", Refusal::Other},
        // Only a 200 carries the node's refusal; a JSON-RPC error body under
        // any other status may be a gateway's, after the node took the call.
        {"refused in a 500", Reply::raw(500, rpc_error), Outcome::Unknown, "own",
         "POST  returned 500 Internal Server Error: " + rpc_error},
        {"rate-limited with a JSON-RPC error body", Reply::raw(429, rpc_error), Outcome::Unknown, "own",
         "POST  returned 429 Too Many Requests: " + rpc_error},
        {"cut after the head", Reply::cut(), Outcome::Unknown, "own", "POST  failed"},
        {"gateway time-out", Reply::raw(504, "<html>504</html>"), Outcome::Unknown, "own",
         "POST  returned 504 Gateway Timeout"},
        {"bad gateway", Reply::raw(502, ""), Outcome::Unknown, "own", "POST  returned 502"},
        {"request time-out", Reply::raw(408, ""), Outcome::Unknown, "own", "POST  returned 408"},
        {"2xx that is no JSON-RPC reply", Reply::raw(200, "<html>ok</html>"), Outcome::Unknown, "own",
         "could not parse POST  response"},
        // Past the reader's depth limit a refusal is no reply: it is not believed.
        {"a refusal nested past the depth limit",
         Reply::raw(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"insufficient funds","data":)" +
                             std::string(200, '[') + std::string(200, ']') + "}}"),
         Outcome::Unknown, "own", "could not parse POST  response"},
        {"a reply to another call", Reply::raw(200, R"({"jsonrpc":"2.0","id":7,"result":"0xother"})"),
         Outcome::Unknown, "own", "RPC reply id 7 does not match request id 1"},
        {"a refusal without an id",
         Reply::raw(200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"insufficient funds"}})"),
         Outcome::Unknown, "own", "RPC reply id"},
        {"its own id written 1.0", Reply::raw(200, R"({"jsonrpc":"2.0","id":1.0,"result":"0xother"})"),
         Outcome::Unknown, "own", "RPC reply id"},
        // A 3xx or 4xx with no JSON-RPC body may come from a gateway that
        // passed the call on: no answer, whatever the node holds; the
        // sender's wait looks it up.
        {"4xx", Reply::raw(413, "too large"), Outcome::Unknown, "own", "POST  returned 413 Payload Too Large"},
        {"403 after passing it on", Reply::raw(403, "<html>Forbidden</html>"), Outcome::Unknown, "own",
         "POST  returned 403 Forbidden"},
        {"307 from a gateway that passed it on", Reply::raw(307, ""), Outcome::Unknown, "own", "POST  returned 307"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has its own node, since the counts below cover all calls a node has seen, and
        // its own client, so that replies under id 1 match.
        FakeRpcNode node;
        node.on("eth_sendRawTransaction", c.reply);
        const auto sent = run_async([&]() -> asio::awaitable<fennimar_utils::rpc::Broadcast> {
            auto client = EvmRpcClient::with_timeout(co_await asio::this_coro::executor, node.url(), 5);
            co_return co_await client.broadcast_raw_transaction(raw);
        }());
        EXPECT_EQ(sent.outcome, c.outcome);
        // "own" in the table stands for the computed hash. Any other text is compared as written.
        EXPECT_EQ(sent.id, c.id == "own" ? own : c.id);
        EXPECT_THAT(sent.error.message.value_or(""), StartsWith(c.error));
        EXPECT_EQ(sent.refusal, c.refusal);
        const auto calls = node.calls("eth_sendRawTransaction");
        ASSERT_EQ(calls.size(), 1u);  // never sent again, whatever came back
        // The signed bytes go out as one hexadecimal string, the sole parameter.
        EXPECT_EQ(calls[0].params, json::array({fennimar_utils::evm::bytes_to_hexadecimal(raw)}));
        EXPECT_EQ(node.calls().size(), 1u);  // and nothing looked up: a lookup alone settles nothing
    }

    // Nothing listens: the request cannot have reached a node.
    const auto refused = run_async([&]() -> asio::awaitable<fennimar_utils::rpc::Broadcast> {
        auto client = EvmRpcClient::with_timeout(co_await asio::this_coro::executor,
                                                 "http://127.0.0.1:" + std::to_string(vtn::testing::closed_port()), 5);
        co_return co_await client.broadcast_raw_transaction(raw);
    }());
    // A refused connection is the one transport failure here that counts as Failed. In "cut after
    // the head" the node had already received the request, so the same kind of "POST  failed" text
    // comes with Unknown.
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    EXPECT_THAT(refused.error.message.value_or(""), StartsWith("POST  failed || Couldn't connect"));
}

// Pins the exact range and spelling accepted for quantities, as gas prices and transaction counts
// both depend on it.
TEST(ParseHexU64, ReadsNodeQuantities) {
    struct Case {
        // Held as JSON, not as a string, so that the number and null rows can show that other
        // types are refused before any digit is read.
        json value;
        std::uint64_t expected;
        std::string error;  // empty: success
    };
    const std::string ctx = "could not parse hex u64 from RPC response || ";
    // Lowercase "0x" is optional and may be repeated, and one plus sign may follow it: "0x+a" is
    // 10. An uppercase "0X" is not a prefix, so its X is an invalid digit. Sixteen f digits give
    // the largest 64-bit value, while a 1 followed by sixteen zeros is 2^64, one more than fits.
    const std::vector<Case> cases = {
        {"0x0", 0, ""},
        {"0xffffffffffffffff", ~std::uint64_t{0}, ""},
        {"0x0x10", 16, ""},
        {"0x00FF", 255, ""},
        {"ff", 255, ""},
        {"0x+a", 10, ""},
        {"0x", 0, ctx + "cannot parse integer from empty string"},
        {"0x10000000000000000", 0, ctx + "number too large to fit in target type"},
        {"0X10", 0, ctx + "invalid digit found in string"},
        {"0xg", 0, ctx + "invalid digit found in string"},
        {16, 0, "expected hex string in RPC response"},
        {nullptr, 0, "expected hex string in RPC response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto r = parse_hex_u64(c.value);
        if (c.error.empty()) EXPECT_EQ(r.value(), c.expected);
        else EXPECT_EQ(*r.error().message, c.error);
    }
}

// Adds the receipt poll to the EvmRpc fixture. A test scripts eth_getTransactionReceipt on node_
// and then calls wait.
class ReceiptWait : public EvmRpc {
protected:
    // Asks for "0xabc", the hash receipt() carries by default. An empty optional is the only sign
    // of failure, so a test tells the reasons apart by elapsed time and by the calls recorded.
    std::optional<TransactionReceipt> wait(std::uint64_t timeout_secs) {
        return with_client<std::optional<TransactionReceipt>>(
            [timeout_secs](EvmRpcClient& c) -> asio::awaitable<std::optional<TransactionReceipt>> {
                std::string hash = "0xabc";
                co_return co_await c.wait_for_receipt(std::move(hash), timeout_secs);
            });
    }
};

TEST_F(ReceiptWait, PollsUntilTheTransactionIsMined) {
    // Three polls in a row: null for a transaction not mined yet, an RPC error, then the receipt.
    // Neither of the first two may end the wait.
    node_.on_sequence("eth_getTransactionReceipt",
                      {Reply::result(nullptr), Reply::error(-32000, "busy"), Reply::result(receipt("0x0"))});
    // The 30 seconds are a ceiling, not a delay: the wait returns as soon as the third reply is
    // read.
    auto r = wait(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->transactionHash, "0xabc");
    EXPECT_EQ(r->status, "0x0");  // a failed transaction is still a receipt
    EXPECT_EQ(r->blockNumber, "0x10");
    ASSERT_EQ(r->logs.size(), 1u);
    EXPECT_EQ(r->logs[0].topics, std::vector<std::string>{"0xt"});
    const auto calls = node_.calls("eth_getTransactionReceipt");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].params, json::parse(R"(["0xabc"])"));
}

// A receipt is taken only if its transactionHash is the one asked for. The foreign one has status
// "0x0", so accepting it would report our transaction as failed when it succeeded.
TEST_F(ReceiptWait, ReceiptOfAnotherTransactionIsNotOurs) {
    json foreign = receipt("0x0");
    foreign["transactionHash"] = "0xdef";
    node_.on_sequence("eth_getTransactionReceipt", {Reply::result(foreign), Reply::result(receipt("0x1"))});
    auto r = wait(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->transactionHash, "0xabc");
    EXPECT_EQ(r->status, "0x1");
    // The foreign receipt counted as no answer yet, so exactly one more poll followed.
    EXPECT_EQ(node_.calls("eth_getTransactionReceipt").size(), 2u);
}

TEST_F(ReceiptWait, ZeroTimeoutAsksNothing) {
    // A good receipt stands ready, so an empty result can only mean that the deadline was checked
    // before the first request.
    node_.on("eth_getTransactionReceipt", Reply::result(receipt()));
    EXPECT_FALSE(wait(0));
    EXPECT_TRUE(node_.calls().empty());
}

TEST_F(ReceiptWait, UnreadableReceiptIsPolledUntilTheDeadline) {
    json without_logs = receipt();
    // The receipt record requires "logs". Without it the reply cannot be read, which is treated
    // like a receipt that is not there yet.
    without_logs.erase("logs");
    node_.on("eth_getTransactionReceipt", Reply::result(without_logs));
    // A steady clock is used because the wall clock may be set back or forward during the wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // Shows that the wait kept asking instead of giving up on the first unreadable reply. The
    // pause between polls must therefore leave room for a second request within one second.
    EXPECT_GE(node_.calls().size(), 2u);
}

}  // namespace
