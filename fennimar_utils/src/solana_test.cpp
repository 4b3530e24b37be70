/*
 * Checks the Solana helpers in two halves. The offline half compares message compilation, signing,
 * token account derivation, amount conversion and address decoding with reference vectors, fixed
 * bytes or exact error texts. The RPC half registers replies on a FakeRpcNode, runs a
 * SolanaRpcClient coroutine to its end through run_async, then compares what the client returned
 * and, in several tests, the requests the node recorded. Replies must be registered before the
 * client runs. A client numbers its requests from 1, so the ids written into replies and expected
 * bodies hold only because a new client is made for each run.
 */
#include "fennimar_utils/solana.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../testdata/chains/vectors.hpp"
#include "fennimar_utils/crypto.hpp"
#include "support/fake_rpc_node.hpp"
#include "support/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace crypto = fennimar_utils::crypto;
using namespace fennimar_utils::solana;
using fennimar_utils::Result;
using json = nlohmann::json;
using ::testing::StartsWith;
using vtn::testing::chain_vectors;
using vtn::testing::FakeRpcNode;
using vtn::testing::run_async;
using Reply = FakeRpcNode::Reply;

// Goes through pubkey_from_base58, itself under test below, so a broken decoder shows up in the
// vector tests too. A bad literal throws, which gtest reports as a failure of the running test,
// instead of letting it go on with a wrong key.
Pubkey key(const std::string& base58) {
    auto k = pubkey_from_base58(base58);
    if (!k) throw std::runtime_error("bad key in test: " + base58);
    return *k;
}

Bytes unhex(const std::string& text) { return crypto::hex::decode(text).value(); }

// The length is written seven bits at a time, lowest bits first, with the top bit set on a byte
// that has another after it. 128 has low bits 0 and a rest of 1, giving 80 01; 16384 needs a third
// byte. The cases sit on both sides of the points where the encoding grows.
TEST(ShortVec, EncodesCompactU16) {
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "00"}, {127, "7f"}, {128, "8001"}, {16383, "ff7f"}, {16384, "808001"}, {65535, "ffff03"},
    };
    for (const auto& [length, hex] : cases) {
        // Starting with a byte already in the buffer shows that the length is appended and earlier
        // content is kept.
        Bytes out{0xaa};
        push_short_vec_length(out, length);
        EXPECT_EQ(crypto::hex::encode(out), "aa" + hex) << length;
    }
}

// Checks the same transfer by two routes: a hand-built instruction through compile_message, and
// the ready-made builder, which also signs. A failure in only the second points to the builder or
// the signature, not to the message layout.
TEST(SolanaTransactions, NativeTransferMatchesReference) {
    const auto& v = chain_vectors()["solana"]["native_transfer"];
    const Pubkey from = key(v["sender"]), to = key(v["recipient"]), blockhash = key(v["blockhash"]);
    const Bytes secret = unhex(v["sender_secret"]);

    // The account flags are signer first, then writable. The sender signs and is debited, the
    // recipient is only written to. The data has to carry the same amount as the vector's
    // lamports, or the message comparison fails.
    Instruction transfer{.program_id = key(std::string(kSystemProgramId)),
                         .accounts = {{true, true, from}, {false, true, to}},
                         .data = unhex("02000000002f685900000000")};
    const CompiledMessage compiled = compile_message({transfer}, from, blockhash);
    EXPECT_EQ(crypto::hex::encode(compiled.message), v["message"].get<std::string>());
    // The program id is no account of the instruction, yet it must be in the key table, after the
    // writable keys because it is read-only.
    EXPECT_EQ(compiled.account_keys, (std::vector<Pubkey>{from, to, key(std::string(kSystemProgramId))}));

    auto wire = build_native_transfer_wire(from, to, v["lamports"], blockhash, secret);
    ASSERT_TRUE(wire) << wire.error().to_string();
    EXPECT_EQ(crypto::hex::encode(*wire), v["wire"].get<std::string>());
    // The 65 extra bytes are one byte for the signature count and one 64-byte signature in front
    // of the message.
    EXPECT_EQ(wire->size(), compiled.message.size() + 65);
}

TEST(SolanaTransactions, TokenTransfersMatchReference) {
    // The flag picks both the vector and the builder's last argument, so each variant is compared
    // with its own reference bytes.
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "with creation" : "without creation");
        const auto& v = chain_vectors()["solana"][create ? "spl_transfer_create" : "spl_transfer"];
        const Pubkey owner = key(v["owner"]), source = key(v["source"]), destination = key(v["destination"]),
                     recipient = key(v["recipient"]), mint = key(v["mint"]);
        // The vector's token accounts are the derived ones.
        EXPECT_EQ(derive_associated_token_address(owner, mint), source);
        // Checked before building so that a derivation error is told apart from an error in the
        // transaction layout.
        EXPECT_EQ(derive_associated_token_address(recipient, mint), destination);

        auto wire = build_spl_transfer_wire(owner, source, destination, recipient, mint, v["amount"], v["decimals"],
                                            key(v["blockhash"]), unhex(v["owner_secret"]), create);
        ASSERT_TRUE(wire) << wire.error().to_string();
        EXPECT_EQ(crypto::hex::encode(*wire), v["wire"].get<std::string>());
    }
}

// The key table must be grouped as writable signers, read-only signers, writable others, read-only
// others, because the message header stores only counts and a key's rights follow from its
// position.
TEST(SolanaTransactions, KeysAreOrderedBySignerAndWritable) {
    const Pubkey payer{1}, a{2}, b{3}, c{4}, program{5}, hash{9};
    // b is read-only at first and becomes writable later; a second signer is read-only.
    const std::vector<Instruction> instructions = {
        {.program_id = program, .accounts = {{false, false, b}, {true, false, c}, {false, true, a}}, .data = {7}},
        {.program_id = program, .accounts = {{false, true, b}, {true, true, payer}}, .data = {}},
    };
    // The flags of a key used several times are merged: b is read-only in the first instruction
    // and writable in the second, so it ends up writable. The payer comes first although it
    // appears last in the accounts.
    const CompiledMessage m = compile_message(instructions, payer, hash);
    // Within a group the order of first use is kept: b stands before a although its bytes are
    // larger. Sorting by key value would give a before b and change the signed message.
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{payer, c, b, a, program}));
    // The header counts two signers (payer and c), one read-only signer (c) and one read-only key
    // that does not sign (program).
    EXPECT_EQ(Bytes(m.message.begin(), m.message.begin() + 3), (Bytes{2, 1, 1}));
}

TEST(SolanaTransactions, ShortSecretKeyIsRefusedAndLongOneCut) {
    const Bytes message{1, 2, 3};
    // One byte below the 32 that a seed needs, so this pins the lower limit. The refusal comes
    // back as an error result, not as an exception.
    auto short_key = sign_message(message, Bytes(31, 7));
    ASSERT_FALSE(short_key);
    EXPECT_EQ(*short_key.error().message, "invalid Solana private key for signing");
    // The wire builder has to pass the signing failure on instead of returning an unsigned or
    // partly filled transaction.
    EXPECT_FALSE(build_native_transfer_wire(Pubkey{1}, Pubkey{2}, 1, Pubkey{}, Bytes(16, 1)));

    // A 64-byte key is accepted, with only its first 32 bytes used as the seed. Ed25519 signatures
    // are deterministic, so equal signatures show that the appended half had no influence.
    Bytes seed(32, 7);
    Bytes long_key = seed;
    long_key.insert(long_key.end(), 32, 9);
    EXPECT_EQ(sign_message(message, seed).value(), sign_message(message, long_key).value());
}

// The derivation tries bump values from 255 downwards and takes the first hash that is not a curve
// point. A point outside the prime-order subgroup is still on the curve and must be skipped; a
// check that also demands the subgroup would stop too early and give a different address.
TEST(AssociatedTokenAddress, SkipsHashesOnTheCurveOutsideThePrimeOrderSubgroup) {
    bool saw_torsion_case = false;
    for (const auto& v : chain_vectors()["solana"]["associated_token_accounts"]) {
        SCOPED_TRACE(v["owner"].get<std::string>());
        const Pubkey address = derive_associated_token_address(key(v["owner"]), key(v["mint"]));
        EXPECT_EQ(crypto::base58_encode(address), v["address"].get<std::string>());
        // A bump below 255 means that at least one hash was skipped, which is where the two kinds
        // of check can disagree.
        if (v["bump"] != 255) {
            // Bump 255 hashes to a point a subgroup-checking validator rejects.
            EXPECT_NE(crypto::base58_encode(address), v["libsodium_would_pick"].get<std::string>());
            saw_torsion_case = true;
        }
    }
    // Without this the test would still pass if the vectors held only bump 255 accounts, and the
    // subgroup case would go unchecked.
    EXPECT_TRUE(saw_torsion_case);
    const Pubkey owner{3};
    // The mint is part of the hashed input, so one owner gets a separate account per mint.
    EXPECT_NE(derive_associated_token_address(owner, Pubkey{1}), derive_associated_token_address(owner, Pubkey{2}));
}

// Conversion works on the text and not through floating point, so the largest 64-bit value is
// reached exactly. Extra fractional digits are cut, not rounded.
TEST(SolanaAmounts, ToRaw) {
    struct Case {
        std::string text;
        std::uint8_t decimals;
        // Compared only on success; the failing rows leave it at 0.
        std::uint64_t raw;
        std::string error;  // empty: success
    };
    // With 6 decimals, 18446744073709.551615 is exactly the largest 64-bit value and .551616 is
    // one too many. Two overflows have different messages: a whole part that does not fit 64 bits
    // by itself is an invalid amount, while one that fits but overflows once scaled is too large.
    // Surrounding Unicode white space is trimmed before the check for an empty amount, and one
    // side of the point may be missing.
    const std::vector<Case> cases = {
        {"1.5", 6, 1'500'000, ""},
        {"0.000001", 6, 1, ""},
        {"1.1234567", 6, 1'123'456, ""},
        {".5", 6, 500'000, ""},
        {"5.", 6, 5'000'000, ""},
        {"  2 \t", 9, 2'000'000'000, ""},
        {"\xC2\xA0" "1.5\xE2\x80\x83\xE3\x80\x80", 6, 1'500'000, ""},  // no-break, em and ideographic spaces
        {"1.9", 0, 1, ""},
        {"+5", 6, 5'000'000, ""},
        {"18446744073709.551615", 6, ~std::uint64_t{0}, ""},
        {"   ", 6, 0, "empty amount"},
        {"\xE2\x80\xA8\xC2\x85", 6, 0, "empty amount"},  // line separator, next line
        {"1.2.3", 6, 0, "invalid amount: 1.2.3"},
        {"-1", 6, 0, "invalid amount '-1': invalid digit found in string"},
        {"abc", 6, 0, "invalid amount 'abc': invalid digit found in string"},
        {"1.x", 6, 0, "invalid amount '1.x': invalid digit found in string"},
        {"99999999999999999999", 0, 0, "invalid amount '99999999999999999999': number too large to fit in target type"},
        {"18446744073709.551616", 6, 0, "amount too large"},
        {"18446744073710", 6, 0, "amount too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = amount_to_raw(c.text, c.decimals);
        if (c.error.empty()) {
            EXPECT_EQ(r.value(), c.raw);
        } else {
            ASSERT_FALSE(r);
            // The whole text is compared, so rewording an error in the library needs a change here
            // as well.
            EXPECT_EQ(*r.error().message, c.error);
        }
    }
}

// Trailing zeros are dropped, but two fractional digits are kept where the token has that many:
// 1500000 with 6 decimals gives 1.50 and 123000 gives 0.123. With one decimal the single digit
// stays, as in 1.5, and with none a .0 is added, as in 5.0.
TEST(SolanaAmounts, FromRaw) {
    const std::vector<std::tuple<std::uint64_t, std::uint8_t, std::string>> cases = {
        {0, 9, "0.00"},         {1'500'000, 6, "1.50"}, {1, 6, "0.000001"}, {123'000, 6, "0.123"},
        {105, 2, "1.05"},       {15, 1, "1.5"},         {5, 0, "5.0"},      {~std::uint64_t{0}, 9, "18446744073.709551615"},
    };
    for (const auto& [raw, decimals, text] : cases) EXPECT_EQ(raw_to_amount(raw, decimals), text) << raw;
}

TEST(SolanaAddresses, DecodeBase58Of32Bytes) {
    // In base58 a leading 1 stands for one zero byte, so 32 of them decode to the all-zero key.
    EXPECT_EQ(pubkey_from_base58(std::string(32, '1')).value(), Pubkey{});
    const std::string token(kTokenProgramId);
    // White space around a pasted address is ignored, both ASCII and the multi-byte Unicode kinds
    // on the next line.
    EXPECT_EQ(pubkey_from_base58(" " + token + "\n").value(), key(token));
    EXPECT_EQ(pubkey_from_base58("\xE3\x80\x80" + token + "\xC2\xA0").value(), key(token));
    EXPECT_TRUE(is_valid_address(token));

    // 31 zero bytes.
    const std::string short_one(31, '1');
    auto r = pubkey_from_base58(short_one);
    ASSERT_FALSE(r);
    // Valid base58 of the wrong length has its own message, naming the address and the decoded
    // size.
    EXPECT_EQ(*r.error().message, "invalid Solana address '" + short_one + "': expected 32 bytes, got 31");
    EXPECT_FALSE(is_valid_address(short_one));

    // The digit 0 is not in the base58 alphabet, so decoding fails before any length check. The
    // decoder's error is rendered into the message of the outer one.
    auto bad = pubkey_from_base58("0abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(*bad.error().message,
              "invalid base58 address: || CODE: General || Message: `invalid base58 character: 0` ||");
    EXPECT_FALSE(bad.error().file.has_value());
    EXPECT_FALSE(is_valid_address(""));
}

// Gtest builds a new fixture object for every TEST_F, so replies and recorded calls do not carry
// over from one test to the next. Within a test the node is shared by all with_client calls.
class SolanaRpc : public ::testing::Test {
protected:
    // Runs one coroutine body against a new client and blocks until its result is there. T must be
    // named by the caller, since it cannot be deduced from a lambda passed as a std::function.
    template <class T>
    T with_client(std::function<asio::awaitable<T>(SolanaRpcClient&)> body) {
        // The captures by reference live in this temporary closure, not in the coroutine frame.
        // They stay valid because run_async finishes the coroutine within the same full
        // expression.
        return run_async([&]() -> asio::awaitable<T> {
            auto client = SolanaRpcClient::with_timeout(co_await asio::this_coro::executor, node_.url(), 10);
            // The client is a local of this coroutine, so the body has to be awaited here;
            // returning its awaitable unawaited would leave it with a destroyed client.
            co_return co_await body(client);
        }());
    }

    Result<json> call(std::string method) {
        return with_client<Result<json>>([method](SolanaRpcClient& c) -> asio::awaitable<Result<json>> {
            // The captured string is const inside the lambda, so a local copy is needed for the
            // move to have an effect.
            std::string m = method;
            json params = json::array({"addr"});
            co_return co_await c.call(std::move(m), std::move(params));
        });
    }

    FakeRpcNode node_;
};

// The bodies are compared as text, so the order of members counts as well as their values. Inside
// the options object the names are in alphabetical order.
TEST_F(SolanaRpc, SendsTransactionsInBase64WithSortedOptions) {
    node_.on("sendTransaction", Reply::result("5sig"));
    node_.on("getLatestBlockhash", Reply::result({{"context", {{"slot", 1}}}, {"value", {{"blockhash", "Hash1"}}}}));
    auto [signature, blockhash] = with_client<std::pair<Result<std::string>, Result<std::string>>>(
        [](SolanaRpcClient& c) -> asio::awaitable<std::pair<Result<std::string>, Result<std::string>>> {
            // These two bytes encode to +/8=, which covers both characters that differ in the
            // URL-safe alphabet as well as the padding.
            Bytes wire{0xfb, 0xff};
            auto sig = co_await c.send_transaction(std::move(wire));
            // Sent through the same client on purpose: its request must carry id 2, while the
            // first one carried id 1.
            auto hash = co_await c.get_latest_blockhash();
            co_return std::pair(sig, hash);
        });
    EXPECT_EQ(signature.value(), "5sig");
    EXPECT_EQ(blockhash.value(), "Hash1");

    const auto calls = node_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body,
              R"({"jsonrpc":"2.0","method":"sendTransaction","params":["+/8=",)"
              R"({"encoding":"base64","preflightCommitment":"confirmed","skipPreflight":false}],"id":1})");
    EXPECT_EQ(calls[1].body,
              R"({"jsonrpc":"2.0","method":"getLatestBlockhash","params":[{"commitment":"confirmed"}],"id":2})");
}

// Pins the order in which a reply is judged: HTTP status, JSON syntax, matching id, error member,
// and last the result member. Each row is a reply that would come out differently if a step were
// left out or moved.
TEST_F(SolanaRpc, CallOutcomes) {
    struct Case {
        std::string name;
        Reply reply;
        // The prefix form is for messages whose ending is not pinned here, such as the parser's
        // own text or how an odd id is printed.
        std::string outcome;  // the result as JSON text, or the error message (prefix when `prefix`)
        bool ok;
        bool prefix = false;
    };
    // Used with status 500: although the body is a proper JSON-RPC error with a matching id, the
    // HTTP failure is what gets reported, with the body quoted.
    const std::string error_body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"x"}})";
    // Mismatch messages name request id 2 because the first request, id 1, was already answered
    // wrongly and repeated. An error member counts even when it is null or a result stands beside
    // it. A code that is fractional or beyond a signed 64-bit integer becomes 0, and a missing or
    // non-string message becomes "unknown". A null result is a success, unlike a missing one.
    const std::vector<Case> cases = {
        {"result", Reply::result({{"value", 5}}), R"({"value":5})", true},
        {"null result", Reply::result(nullptr), "null", true},
        // A reply that names no request of ours is no answer: asked again once, then refused.
        {"string id", Reply::raw(200, R"({"id":"x","result":1})"), "RPC reply id", false, true},
        {"no id", Reply::raw(200, R"({"jsonrpc":"2.0","result":1})"),
         "RPC reply id none does not match request id 2", false},
        {"null id", Reply::raw(200, R"({"jsonrpc":"2.0","id":null,"result":1})"), "RPC reply id", false, true},
        {"another request's id", Reply::raw(200, R"({"id":7,"result":1})"),
         "RPC reply id 7 does not match request id 2", false},
        {"error wins", Reply::raw(200, R"({"id":1,"result":1,"error":{"code":7,"message":"no"}})"),
         "RPC error in getBalance (7): no", false},
        {"null error", Reply::raw(200, R"({"id":1,"result":1,"error":null})"), "RPC error in getBalance (0): unknown",
         false},
        {"fractional code", Reply::raw(200, R"({"id":1,"error":{"code":7.5,"message":"no"}})"),
         "RPC error in getBalance (0): no", false},
        {"code beyond i64", Reply::raw(200, R"({"id":1,"error":{"code":18446744073709551615,"message":5}})"),
         "RPC error in getBalance (0): unknown", false},
        {"no result", Reply::raw(200, R"({"jsonrpc":"2.0","id":1})"), "RPC response for getBalance missing result",
         false},
        {"not an object", Reply::raw(200, "[1]"), "RPC reply id none does not match request id 2", false},
        {"not json", Reply::raw(200, "<html>"), "could not parse POST  response || ", false, true},
        {"http 500", Reply::raw(500, error_body), "POST  returned 500 Internal Server Error: " + error_body, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new reply replaces that of the previous case. The raw replies can have id 1 written
        // into them because call() makes a new client each time.
        node_.on("getBalance", c.reply);
        auto r = call("getBalance");
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().to_string());
        if (c.ok) EXPECT_EQ(r->dump(), c.outcome);
        else if (c.prefix) EXPECT_THAT(*r.error().message, StartsWith(c.outcome));
        else EXPECT_EQ(*r.error().message, c.outcome);
    }
}

// The transaction's id is its first signature: an unknown outcome is the
// wait's to look up under it; the broadcast itself looks nothing up.
TEST_F(SolanaRpc, BroadcastIsLookedUpUnderItsFirstSignature) {
    using Outcome = fennimar_utils::rpc::Broadcast::Outcome;
    // The wire starts with the signature count, here 1, so the first signature takes bytes 1 to
    // 64.
    Bytes wire{1};
    // Distinct values 1 to 64 make an offset that is off by one give a different id.
    for (std::uint8_t i = 0; i < 64; ++i) wire.push_back(static_cast<std::uint8_t>(i + 1));
    wire.insert(wire.end(), {0x80, 0x01, 0x00});  // the message starts here
    const std::string own = fennimar_utils::crypto::base58_encode(fennimar_utils::crypto::ByteView(wire.data() + 1, 64));
    const Reply seen = Reply::result(
        {{"context", {{"slot", 1}}}, {"value", json::array({{{"slot", 1}, {"err", nullptr}, {"confirmationStatus", "processed"}}})}});
    // A null entry is how the node says that it does not know the signature.
    const Reply unseen = Reply::result({{"context", {{"slot", 1}}}, {"value", json::array({nullptr})}});
    struct Case {
        std::string name;
        Reply reply;
        Reply status;  // getSignatureStatuses
        // Taken needs the node to echo our own signature. Failed is for a refusal that shows the
        // transaction did not go in, and has no id. Whatever leaves doubt is Unknown and keeps the
        // id for a later lookup.
        Outcome outcome;
        std::string id;
    };
    // Both simulation refusals have code -32002, so the message text must tell them apart:
    // "already processed" means an earlier copy may have landed and stays Unknown, while a failed
    // debit is final. The preflight row has a status of seen and still expects Failed, since the
    // status is not consulted.
    const std::vector<Case> cases = {
        {"answered with its own signature", Reply::result(own), unseen, Outcome::Taken, own},
        // Another signature is not about ours: the wait looks ours up.
        {"answered with another signature", Reply::result("5node"), unseen, Outcome::Unknown, own},
        {"rate-limited with a JSON-RPC error body",
         Reply::raw(429, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"rate limited"}})"), unseen,
         Outcome::Unknown, own},
        {"refused, already processed",
         Reply::error(-32002, "Transaction simulation failed: This transaction has already been processed"), seen,
         Outcome::Unknown, own},
        {"refused by the preflight",
         Reply::error(-32002, "Transaction simulation failed: Attempt to debit an account but found no record of a "
                              "prior credit."),
         seen, Outcome::Failed, ""},
        {"refused otherwise", Reply::error(-32005, "Node is behind by 42 slots"), seen, Outcome::Unknown, own},
        {"gateway time-out", Reply::raw(504, ""), unseen, Outcome::Unknown, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A node per case, not the fixture's, so that the call counts below start from zero.
        FakeRpcNode node;
        node.on("sendTransaction", c.reply);
        node.on("getSignatureStatuses", c.status);
        const auto sent = run_async([&]() -> asio::awaitable<fennimar_utils::rpc::Broadcast> {
            auto client = SolanaRpcClient::with_timeout(co_await asio::this_coro::executor, node.url(), 5);
            co_return co_await client.broadcast_transaction(wire);
        }());
        EXPECT_EQ(sent.outcome, c.outcome);
        EXPECT_EQ(sent.id, c.id);
        // One request even after a rate limit or a gateway time-out: the broadcast does not send
        // again by itself.
        EXPECT_EQ(node.calls("sendTransaction").size(), 1u);
        EXPECT_TRUE(node.calls("getSignatureStatuses").empty());
    }
}

// A status is taken from the reply to its own request, for the one signature asked.
TEST_F(SolanaRpc, SignatureStatusIsTakenOnlyFromItsOwnReply) {
    // Used as the status in replies that must be rejected, so taking it by mistake would show up
    // as a confirmed outcome instead of "none".
    const json confirmed = {{"slot", 1}, {"err", nullptr}, {"confirmationStatus", "confirmed"}};
    const auto statuses = [](json value) { return json{{"context", {{"slot", 1}}}, {"value", std::move(value)}}; };
    struct Case {
        std::string name;
        // Given out in order, one per request. In the two-reply rows the first has a wrong or null
        // id, which makes the client ask again, and the second answers that repeat.
        std::vector<Reply> replies;
        std::string outcome;  // the status as JSON text, "none", or the start of the error
    };
    const std::vector<Case> cases = {
        {"its own", {Reply::result(statuses(json::array({confirmed})))}, confirmed.dump()},
        {"another id, then its own unseen",
         {Reply::raw(200, json({{"jsonrpc", "2.0"}, {"id", 99}, {"result", statuses(json::array({confirmed}))}}).dump()),
          Reply::result(statuses(json::array({nullptr})))},
         "none"},
        {"confirmed without an id, then its own unseen",
         {Reply::raw(200, json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", statuses(json::array({confirmed}))}}).dump()),
          Reply::result(statuses(json::array({nullptr})))},
         "none"},
        {"two statuses for one signature", {Reply::result(statuses(json::array({confirmed, confirmed})))},
         "getSignatureStatuses for 5sig answered 2 statuses, not one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_.on_sequence("getSignatureStatuses", c.replies);
        auto r = with_client<Result<std::optional<json>>>(
            [](SolanaRpcClient& client) -> asio::awaitable<Result<std::optional<json>>> {
                co_return co_await client.get_signature_status("5sig");
            });
        // Folds three results into one text: an error, a status, or no status known. A null entry
        // must arrive as an empty optional; passed on as JSON null it would print "null" and not
        // match "none".
        const std::string got = !r ? r.error().message.value_or("") : *r ? (**r).dump() : "none";
        EXPECT_THAT(got, StartsWith(c.outcome));
    }
}

// Both replies are well formed, and a null result even passes call() as a success, so these errors
// come from the methods' own checks. The blockhash is placed directly in the result instead of
// under value, where it is not accepted.
TEST_F(SolanaRpc, ResultsWithoutTheExpectedMembersFail) {
    node_.on("sendTransaction", Reply::result(nullptr));
    node_.on("getLatestBlockhash", Reply::result({{"blockhash", "top-level"}}));
    auto messages = with_client<std::vector<std::string>>(
        [](SolanaRpcClient& c) -> asio::awaitable<std::vector<std::string>> {
            Bytes wire{1};
            std::vector<std::string> out;
            out.push_back(*(co_await c.send_transaction(std::move(wire))).error().message);
            out.push_back(*(co_await c.get_latest_blockhash()).error().message);
            co_return out;
        });
    EXPECT_EQ(messages, (std::vector<std::string>{"sendTransaction response missing signature",
                                                  "getLatestBlockhash response missing blockhash"}));
}

TEST_F(SolanaRpc, TokenAccountIsReadLeniently) {
    // Builds a reply with two accounts. The second has no account data at all, so the tests also
    // show that the first is taken and the other does not disturb it.
    auto account = [](json token_amount) {
        return json{{"context", {{"slot", 9}}},
                    {"value",
                     {{{"pubkey", "Acc1"},
                       {"account", {{"data", {{"parsed", {{"info", {{"tokenAmount", token_amount}}}}}}}}}},
                      {{"pubkey", "Acc2"}}}}};
    };
    struct Case {
        std::string name;
        json result;
        std::optional<TokenAccountBalance> expected;
    };
    // Odd members fall back instead of failing the call: the amount "12a" gives 0, a missing or
    // non-string uiAmountString gives "0", and decimals of -1 give 0. Decimals of 262 are reduced
    // to eight bits, 262 - 256 = 6. Without a parsed account there is no balance, even if a pubkey
    // is present.
    const std::vector<Case> cases = {
        {"full",
         account({{"amount", "1500000"}, {"decimals", 6}, {"uiAmountString", "1.5"}}),
         TokenAccountBalance{"Acc1", 1'500'000, 6, "1.5"}},
        {"lenient members", account({{"amount", "12a"}, {"decimals", 262}}), TokenAccountBalance{"Acc1", 0, 6, "0"}},
        {"plus sign", account({{"amount", "+5"}, {"decimals", -1}, {"uiAmountString", 5}}),
         TokenAccountBalance{"Acc1", 5, 0, "0"}},
        {"no accounts", {{"value", json::array()}}, std::nullopt},
        {"value not a list", {{"value", 3}}, std::nullopt},
        {"data not parsed",
         {{"value", {{{"pubkey", "Acc1"}, {"account", {{"data", json::array({"AAAA", "base64"})}}}}}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_.on("getTokenAccountsByOwner", Reply::result(c.result));
        auto r = with_client<Result<std::optional<TokenAccountBalance>>>(
            [](SolanaRpcClient& cl) -> asio::awaitable<Result<std::optional<TokenAccountBalance>>> {
                std::string owner = "Owner1", mint = "Mint1";
                co_return co_await cl.get_token_account(std::move(owner), std::move(mint));
            });
        // Having no token account is a success with an empty optional, so callers can tell it from
        // a failed request.
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->has_value(), c.expected.has_value());
        if (!c.expected) continue;
        EXPECT_EQ((*r)->pubkey, c.expected->pubkey);
        EXPECT_EQ((*r)->amount, c.expected->amount);
        EXPECT_EQ((*r)->decimals, c.expected->decimals);
        EXPECT_EQ((*r)->ui_amount_string, c.expected->ui_amount_string);
    }
    // Looks at the first case's request only; the later ones are built from the same owner and
    // mint.
    EXPECT_EQ(node_.calls().at(0).body,
              R"({"jsonrpc":"2.0","method":"getTokenAccountsByOwner","params":["Owner1",{"mint":"Mint1"},)"
              R"({"commitment":"confirmed","encoding":"jsonParsed"}],"id":1})");
}

}  // namespace
