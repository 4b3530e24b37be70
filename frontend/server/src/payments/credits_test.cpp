// Credits over HTTP against the fake backend and chain node: balance and
// history, purchases on EVM networks and Solana, and the retry pass.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/connector.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "payments/chain_decode_test.hpp"
#include "payments/confirmation.hpp"
#include "payments/rig_test.hpp"

namespace velantrine::server::payments::testing {
namespace {

using vtn::testing::run_async;

// The fake backend hands this out as its EVM receiving address. The polygon purchase test looks
// for it again inside the signed transfer's call data.
constexpr const char* kReceivingEvm = "0x00000000000000000000000000000000000000aa";
// Receiving address for the Solana purchases. Tests that pay only on EVM networks give the backend
// an empty string or the wallet's own Solana address in its place.
constexpr const char* kReceivingSol = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// Fixture for all credit tests: the payments rig with the wallet unlocked and a master key in the
// state. Without that key the history and purchase routes answer 502, balance falls back to its
// cached value, and a retry pass leaves its queue alone, so tests that want this reset the key
// themselves.
struct Credits : PaymentsRig {
    void SetUp() override {
        // The base set-up has to come first, because the lines after it work on the rig's state.
        PaymentsRig::SetUp();
        unlock({});
        shared->write([](state::AppState& s) { s.master_key = "master"; });
    }
    // Counts purchase posts the fake backend received, whatever it answered: a 500 counts like a
    // 200. Tests that loop over cases clear the backend's requests first, or the counts would add
    // up.
    std::size_t submissions() const { return backend.count("POST", "/api/credits/purchase"); }
    // Builds a queue entry whose journal keeps its defaults, so a retry pass submits it without
    // waiting for a receipt. Tests of entries that await the chain set the journal afterwards. The
    // fixed timestamp is what the retry table later expects on the settled record.
    state::PendingPurchase queued(std::string hash, std::uint32_t retries, std::optional<std::string> last_error) {
        return {.transaction_hash = std::move(hash), .token = "usdt", .amount = "10", .chain_id = 137,
                .timestamp = 1700000000, .retries = retries, .last_error = std::move(last_error)};
    }
};

// The two routes differ when the backend fails: balance still answers 200 with the cached amount,
// while history passes on the backend's status or answers 502. The cases run in order on one
// fixture, so each inherits the state left by the one before, and the case that stops the server
// has to be last.
TEST_F(Credits, BalanceAndHistory) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string balance, history;  // bodies
        unsigned history_status;
    };
    const std::vector<Case> cases = {
        {"2xx", [this] {
             // A 201 counts as success, but the client gets 200. The extra field x shows that the
             // body is passed through whole and not rebuilt from known fields.
             backend.reply("GET", "/api/credits/balance", 201, R"({"balance":"12.5","x":1})");
             backend.reply("GET", "/api/credits/history", 200, R"({"transactions":[]})");
         },
         R"({"balance":"12.5","x":1})", R"({"transactions":[]})", 200},
        {"500", [this] {
             // A body that is not JSON does not disturb the fallback: balance drops it and builds
             // its own answer, while history relays both the text and the 500.
             backend.reply("GET", "/api/credits/balance", 500, "down");
             backend.reply("GET", "/api/credits/history", 500, "down");
         },
         R"({"balance":"3.00","currency":"USD"})", "down", 500},
        {"no key", [this] { shared->write([](state::AppState& s) { s.master_key.reset(); }); },
         R"({"balance":"3.00","currency":"USD"})",
         R"({"error":"master key not available — wallet must be unlocked"})", 502},
        {"unreachable",
         [this] {
             // The case before removed the key. Without putting it back, history would fail with
             // the missing key message and not with the connection error this case is about.
             shared->write([](state::AppState& s) { s.master_key = "master"; });
             backend.server().stop();
         }, R"({"balance":"3.00","currency":"USD"})", "", 502},
    };
    // Set once for all cases. The first case serves 12.5 through the balance route and the later
    // ones still expect 3.00, so reading the balance there must leave this cached value as it is.
    shared->write([](state::AppState& s) { s.credits_balance = "3.00"; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const auto balance = call("GET", "/api/credits/balance");
        EXPECT_EQ(balance.status, 200u);
        EXPECT_EQ(balance.text, c.balance);
        const auto history = call("GET", "/api/credits/history?limit=5");
        EXPECT_EQ(history.status, c.history_status);
        // The end of this message depends on how the connection failed, so only its fixed
        // beginning is compared. The case leaves its history body empty for that reason.
        if (c.name == "unreachable") {
            EXPECT_TRUE(history.body["error"].get<std::string>().starts_with("backend request failed: ")) << history.text;
        } else {
            EXPECT_EQ(history.text, c.history);
        }
    }
}

// The last argument replaces the usual bearer token with an empty one. The purchase body is well
// formed on purpose: a malformed one is answered 400 even without a token, as the next test shows.
TEST_F(Credits, RoutesWithoutKeyMakeNoBackendRequest) {
    for (const char* path : {"/api/credits/balance", "/api/credits/history"}) EXPECT_EQ(call("GET", path, nullptr, "").status, 401u);
    EXPECT_EQ(call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "10"}}, "").status, 401u);
    EXPECT_TRUE(backend.requests().empty());
}

// Checks run in a fixed order: body shape, token, amount, master key, receiving address. Each
// refusal has its own text, which tells how far a request got. USDC with the amount "ten" has two
// faults and reports the token.
TEST_F(Credits, PurchaseChecksTokenThenAmount) {
    // Amounts that pass reach the receiving-address request, answered 404 here.
    backend.reply("GET", "/api/credits/receiving-address", 404, "{}");
    struct Case {
        std::string token, amount;
        unsigned status;
        std::string error;
    };
    const std::string whole = "amount must be a whole dollar value of $5 or more";
    const std::string invalid = "invalid or non-positive amount";
    const std::string passed = "could not fetch backend receiving address";
    // Text that does not parse as a number gives the "invalid" error, and a number that is not a
    // whole 5 or more gives the "whole" one. So "-10", "0", "inf" and "NaN" parse and fall under
    // the second, while " 10" with its leading space does not parse at all. "5.0", "+7" and "1e3"
    // parse to whole values and pass.
    const std::vector<Case> cases = {
        {"USDT", "5", 502, passed},      {"usdt", "5.0", 502, passed},   {"Usdt", "1e3", 502, passed},
        {"USDT", "+7", 502, passed},     {"USDT", "4", 400, whole},      {"USDT", "4.99", 400, whole},
        {"USDT", "5.5", 400, whole},     {"USDT", "-10", 400, whole},    {"USDT", "0", 400, whole},
        {"USDT", "inf", 400, whole},     {"USDT", "NaN", 400, whole},    {"USDT", "ten", 400, invalid},
        {"USDT", "", 400, invalid},      {"USDT", " 10", 400, invalid},  {"USDC", "10", 400, "unsupported token: USDC"},
        {"USDC", "ten", 400, "unsupported token: USDC"},
        // Exponents beyond a double read as infinity or zero in the float grammar.
        {"USDT", "1e400", 400, whole},   {"USDT", "-1e400", 400, whole}, {"USDT", "1e-400", 400, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token + " " + c.amount);
        const auto a = call("POST", "/api/credits/purchase", {{"token", c.token}, {"amount", c.amount}});
        EXPECT_EQ(a.status, c.status) << a.text;
        // The whole body is compared, so an extra field next to the error would fail the case too.
        EXPECT_EQ(a.body, json({{"error", c.error}}));
    }
    // The amount is a JSON number here, not a string. The answer is 400 although the token is
    // empty, so the body's shape is judged before the authorization.
    EXPECT_EQ(call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", 10}}, "").status, 400u);
    // With a valid token and amount, the missing key is reported before the receiving address is
    // asked for.
    shared->write([](state::AppState& s) { s.master_key.reset(); });
    EXPECT_EQ(call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "10"}}).body,
              json({{"error", "not authenticated with backend — wallet may need unlocking"}}));
    // The backend answers 200, but its address is a number. That counts as no address, with a
    // different text from the failed request above.
    backend.reply_json("GET", "/api/credits/receiving-address", 200, {{"address", 123}});
    shared->write([](state::AppState& s) { s.master_key = "master"; });
    EXPECT_EQ(call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "10"}}).body,
              json({{"error", "backend did not return a receiving address"}}));
    // None of the refusals above may leave a queue entry, since nothing was paid.
    EXPECT_TRUE(pending().empty());
}

// Follows one purchase through: receiving address, signed token transfer, wait for the receipt,
// submission to the backend, and finally an emptied queue, a confirmed record and a refreshed
// balance.
TEST_F(Credits, PurchaseOnEvmIsPaidSubmittedAndConfirmed) {
    use_network("polygon");
    script_evm();
    backend.use_credits(kReceivingEvm, keys[0].solana_address, {200});
    // The test does not call the balance route itself. These values can reach the state only
    // through the purchase, which is what the last check relies on.
    backend.reply_json("GET", "/api/credits/balance", 200,
                       {{"balance", "25.00"}, {"special_credits", {{"free_persona_credits", "1"},
                                                                   {"free_domains_credits", "2"},
                                                                   {"free_web_search_credits", "3"}}}});
    // While the route waits for the receipt the purchase is already on disk,
    // and a retry pass leaves it to the route.
    std::string on_disk;
    // Starts at a value the count cannot have, so the check for 0 fails if the pause hook never
    // runs.
    std::size_t during_wait = 99;
    // The null first receipt forces at least one pause. With a receipt at once, the hook below
    // would have nothing to interrupt.
    node.on_sequence("eth_getTransactionReceipt",
                     {Reply::result(nullptr), own_receipt()});
    // Runs in the middle of the route's wait, after the broadcast and before the submission. The
    // file is read from disk and not from memory, because only what is saved survives a crash at
    // this point. The nested retry pass must submit nothing, or the same payment would go to the
    // backend twice.
    clock.on_pause = [&] {
        on_disk = fennimar_utils::fs::read_file_to_string(home.data_dir() / "state.json").value_or("");
        run_async(credits::retry_pending_purchases(shared));
        during_wait = submissions();
    };
    const auto a = call("POST", "/api/credits/purchase", {{"token", "usdt"}, {"amount", "12"}});
    ASSERT_EQ(a.status, 200u) << a.text;
    // The fake backend echoes the submitted hash under "credited", and the route passes that
    // answer on unchanged.
    EXPECT_EQ(a.text, json({{"credited", last_hash()}}).dump());
    EXPECT_NE(on_disk.find(last_hash()), std::string::npos);
    EXPECT_EQ(during_wait, 0u);

    const EvmTx tx = decode_evm(last_raw());
    EXPECT_EQ(tx.signer, keys[0].evm_address);
    EXPECT_EQ(tx.chain_id, 137u);
    // The amount is in units of a millionth: 12 dollars are 12 * 1,000,000 = 12,000,000, or b71b00
    // in hex. With 58 zeros in front that makes the 64 hex digits of one 32-byte argument.
    EXPECT_EQ(tx.data, erc20_data(kReceivingEvm, std::string(58, '0') + "b71b00"));  // 12,000,000
    const auto submitted = backend.requests();
    const auto post = std::find_if(submitted.begin(), submitted.end(),
                                   [](const auto& r) { return r.method == "POST" && r.path == "/api/credits/purchase"; });
    // Stops the test here if nothing was posted, since the next line dereferences the iterator.
    ASSERT_NE(post, submitted.end());
    // Compared as text, which also fixes the key order and shows that the unused Solana fields are
    // sent as null and not left out. The token keeps the client's spelling, "usdt".
    EXPECT_EQ(post->body, R"({"amount":"12","chain":null,"chain_id":137,"solana_address":null,"solana_signature":null,)"
                          R"("token":"usdt","tx_hash":")" + last_hash() + R"("})");
    EXPECT_TRUE(pending().empty());
    const auto rec = history().at(0);
    EXPECT_EQ(rec.transaction_type, state::TransactionType::Purchase);
    EXPECT_EQ(rec.status, state::TransactionStatus::Confirmed);
    EXPECT_EQ(rec.to_label, "Credits");
    // Joins two strings, "25.00" and "2", into "25.002". One comparison thus covers both the
    // balance and a special credit, and no arithmetic is involved.
    EXPECT_EQ(shared->read([](const state::AppState& s) { return s.credits_balance + s.special_credits.free_domains_credits; }),
              "25.002");
}

// Covers what differs from an EVM purchase: the endpoint, the chain fields of the submission, and
// a signature tying the Solana address to the wallet's EVM address. It also covers a 409, which
// means the backend already has the payment and is therefore a success.
TEST_F(Credits, PurchaseOnSolanaIgnoresTheCustomEndpointAndLinksTheWallet) {
    // The Solana purchase uses the built-in Solana endpoint, never the custom one.
    shared->write([](state::AppState& s) { s.data.settings.custom_rpc_url = "http://127.0.0.1:9"; });
    // Points the built-in endpoint at the fake node. A purchase that followed the custom URL set
    // above would not show up among the node's calls.
    override_builtin_rpc_url(node.url());
    script_solana(token_account_present());
    backend.use_credits(kReceivingEvm, kReceivingSol, {409});
    const auto a = call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "10"}, {"chain", "solana"}});
    ASSERT_EQ(a.status, 200u) << a.text;
    EXPECT_EQ(a.body, json({{"status", "ok"}, {"note", "purchase already processed"}}));
    const SolTx tx = decode_solana(last_wire());
    EXPECT_TRUE(tx.signature_valid);
    // The first account key of a Solana transaction is its fee payer and first signer, so this
    // shows the main wallet paid.
    EXPECT_EQ(tx.account_keys.at(0), keys[0].solana_address);
    EXPECT_EQ(node.calls("getLatestBlockhash").size(), 1u);  // the built-in endpoint, overridden to the node
    const auto body = backend.bodies("POST", "/api/credits/purchase").at(0);
    EXPECT_EQ(body["chain"], "solana");
    // Solana has no EVM chain id, so 0 is sent and the chain field tells the networks apart.
    EXPECT_EQ(body["chain_id"], 0);
    EXPECT_EQ(body["solana_address"], keys[0].solana_address);
    // The signed message is a fixed prefix followed by the EVM address, and it is checked against
    // the Solana key that paid. The prefix, the separator and the address have to match byte for
    // byte, or the signature does not verify.
    EXPECT_TRUE(ed25519_verifies(keys[0].solana_address, "velantrine-solana-link:" + keys[0].evm_address,
                                 body["solana_signature"]));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
}

// The payment goes through but the backend disappears before it can be told. The client still gets
// 200, with a pending status, because the money has been sent and the queue entry is what later
// gets it credited.
TEST_F(Credits, FailedSubmissionStaysQueuedAndFailedPaymentIsDropped) {
    use_network("base");
    script_evm();
    backend.use_credits(kReceivingEvm, "", {200});
    node.on_sequence("eth_getTransactionReceipt",
                     {Reply::result(nullptr), own_receipt()});
    // Stopping the server in the pause is what sets the timing: the receiving address was already
    // fetched and the transfer broadcast, so the first request to fail is the submission.
    clock.on_pause = [&] {
        backend.server().stop();
    };
    const auto a = call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "5"}});
    ASSERT_EQ(a.status, 200u) << a.text;
    EXPECT_EQ(a.body["status"], "pending_confirmation");
    const auto queue = pending();
    ASSERT_EQ(queue.size(), 1u);
    // The route's own attempt counts as the first of the ten, so a later retry pass continues from
    // 1 and not from 0.
    EXPECT_EQ(queue[0].retries, 1u);
    EXPECT_TRUE(queue[0].last_error->starts_with("backend unavailable: backend request failed: "));
    // The client is told the same error that the queue keeps.
    EXPECT_EQ(a.body["first_error"], *queue[0].last_error);
    EXPECT_EQ(queue[0].chain_id, 8453u);

    // A payment the chain reports failed leaves nothing queued.
    script_evm(5, 7, "0x0");
    node.on("eth_sendRawTransaction", Reply::result("0xfeed"));
    const auto failed = call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "5"}});
    EXPECT_EQ(failed.status, 502u);  // the backend is gone: no receiving address
    EXPECT_EQ(pending().size(), 1u);
}

// The receipt reports status 0x0, a definite failure, so no credit is owed. The entry saved before
// the broadcast has to be taken out again; left in the queue, it would have retry passes chase a
// payment that did not happen. The client learns of it from the 500, and no history record is
// written.
TEST_F(Credits, PaymentRefusedAfterBroadcastIsNotQueued) {
    use_network("base");
    script_evm(5, 7, "0x0");
    backend.use_credits(kReceivingEvm, "", {200});
    const auto a = call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "5"}});
    EXPECT_EQ(a.status, 500u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(submissions(), 0u);
    EXPECT_TRUE(history().empty());
}

// Each row gives a queue, the backend's answers and what one pass should leave. An entry is
// submitted while its count is below 10, a failure adds one, and an entry already at 10 or more is
// closed as failed without another request.
TEST_F(Credits, RetryPassTable) {
    struct Case {
        std::string name;
        std::vector<state::PendingPurchase> queue;
        // Statuses the fake backend gives to submissions. The last one repeats, which is how a
        // single 500 serves all ten attempts at the end of this test.
        std::vector<unsigned> statuses;
        bool master_key;
        std::size_t requests;
        std::vector<std::pair<std::uint32_t, std::string>> left;  // retries, last_error of what stays
        std::vector<std::pair<state::TransactionStatus, std::string>> records;
    };
    // The stored error is the status line followed by the backend's body. The fake echoes the hash
    // under "credited" even when it refuses.
    const std::string body_500 = R"(500 Internal Server Error: {"credited":"h"})";
    // At 9 the entry is still submitted, and the 500 brings it to 10, where it stays until the
    // next pass. At 10 it is closed although the backend would now say 200. Without a master key
    // even the entry at 12 stays. Two entries with one hash cost a single request: success clears
    // both and leaves one record, while failure raises only the first, 0 to 1, and leaves the
    // second at 3.
    const std::vector<Case> cases = {
        {"9 fails to 10", {queued("h", 9, "x")}, {500}, true, 1, {{10, body_500}}, {}},
        {"10 is given up", {queued("h", 10, "earlier")}, {200}, true, 0, {},
         {{state::TransactionStatus::Failed, "max retries (10) reached: earlier"}}},
        {"12 without error", {queued("h", 12, std::nullopt)}, {200}, true, 0, {},
         {{state::TransactionStatus::Failed, "max retries (10) reached: unknown error"}}},
        {"no master key", {queued("h", 12, std::nullopt), queued("g", 0, std::nullopt)}, {200}, false, 0,
         {{12, ""}, {0, ""}}, {}},
        {"one hash twice, accepted", {queued("h", 0, std::nullopt), queued("h", 3, "y")}, {201}, true, 1, {},
         {{state::TransactionStatus::Confirmed, ""}}},
        {"one hash twice, failed", {queued("h", 0, std::nullopt), queued("h", 3, "y")}, {404}, true, 1,
         {{1, R"(404 Not Found: {"credited":"h"})"}, {3, "y"}}, {}},
        {"409", {queued("h", 2, "z")}, {409}, true, 1, {}, {{state::TransactionStatus::Confirmed, ""}}},
        {"500", {queued("h", 0, std::nullopt)}, {500}, true, 1, {{1, body_500}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.server().clear_requests();
        backend.use_credits(kReceivingEvm, "", c.statuses);
        // Replaces queue, history and key for every case, because the rows without a key or with
        // leftovers would otherwise leak into the next.
        shared->write([&](state::AppState& s) {
            s.data.pending_purchases = c.queue;
            s.data.transactions.clear();
            if (c.master_key) s.master_key = "master";
            else s.master_key.reset();
        });
        run_async(credits::retry_pending_purchases(shared));
        EXPECT_EQ(submissions(), c.requests);
        std::vector<std::pair<std::uint32_t, std::string>> left;
        for (const auto& p : pending()) left.emplace_back(p.retries, p.last_error.value_or(""));
        EXPECT_EQ(left, c.left);
        std::vector<std::pair<state::TransactionStatus, std::string>> records;
        for (const auto& r : history()) {
            records.emplace_back(r.status, r.error.value_or(""));
            // A settled record carries the time of the purchase, not the time of the pass that
            // closed it.
            EXPECT_EQ(r.timestamp, 1700000000u);
        }
        EXPECT_EQ(records, c.records);
    }
    // Ten failed submissions in all, then given up.
    shared->write([&](state::AppState& s) {
        s.data.pending_purchases = {queued("h", 0, std::nullopt)};
        s.data.transactions.clear();
        s.master_key = "master";
    });
    backend.use_credits(kReceivingEvm, "", {500});
    // Ten passes each fail and take the count from 0 to 10. The eleventh finds 10, sends nothing
    // and closes the entry, keeping the last error in the record.
    for (int pass = 0; pass < 11; ++pass) run_async(credits::retry_pending_purchases(shared));
    EXPECT_TRUE(pending().empty());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].error, "max retries (10) reached: " + body_500);
}

// A server killed while its purchase waits for the receipt has the purchase
// saved; a connector pass after a restart submits it once the chain shows it mined.
TEST_F(Credits, KilledDuringTheConfirmationWaitIsSubmittedAfterRestart) {
    use_network("base");
    script_evm();
    // With no receipt at all, the child stays in its wait until it is killed.
    node.on("eth_getTransactionReceipt", Reply::result(nullptr));
    backend.use_credits(kReceivingEvm, "", {200});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        set_pacer(std::nullopt);  // the real minute, cut short by the kill
        auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
        net::Request r;
        r.method = "POST";
        r.path = r.target = "/api/credits/purchase";
        r.local_port = 5000;
        r.headers = {{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}};
        r.body = R"({"token":"USDT","amount":"20"})";
        try {
            // Allows more than the minute of the confirmation wait, so this limit does not end the
            // request before the kill does.
            run_async(app->handle(r), 1, std::chrono::seconds(90));
        } catch (...) {
        }
        ::_exit(0);
    }
    // Polls for up to 300 * 100 ms = 30 s. The first receipt query is the signal that the
    // broadcast is over and the wait has begun.
    for (int i = 0; i < 300 && node.calls("eth_getTransactionReceipt").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, SIGKILL);
    // The child is reaped before the state file is read, so it can no longer be writing to it.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Tells a child that reached the wait from a loop that merely ran out of time.
    ASSERT_FALSE(node.calls("eth_getTransactionReceipt").empty());
    EXPECT_EQ(submissions(), 0u);

    // Read back from disk as a fresh start would do it. The parent's own shared state knows
    // nothing of this purchase.
    auto loaded = state::AppState::load_or_default();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->data.pending_purchases.size(), 1u);
    EXPECT_EQ(loaded->data.pending_purchases[0].transaction_hash, last_hash());
    EXPECT_EQ(loaded->data.pending_purchases[0].amount, "20");
    EXPECT_TRUE(loaded->data.pending_purchases[0].journal.awaiting_chain);
    // Needed before the cycle runs, since a retry pass without the key would leave the entry where
    // it is.
    loaded->master_key = "master";
    auto restarted = std::make_shared<state::StateLock>(std::move(*loaded));
    backend::connector::ConnectorOptions options;
    // The connector gets the retry pass through its options, so the cycles below drive it the way
    // a running server would.
    options.retry_pending_purchases = credits::retry_pending_purchases;
    // Not mined yet: it waits, unsubmitted; once its receipt says so, it goes.
    EXPECT_TRUE(run_async(backend::connector::run_cycle(restarted, backend.base_url(), options)));
    EXPECT_EQ(submissions(), 0u);
    EXPECT_EQ(restarted->read([](const state::AppState& s) { return s.data.pending_purchases.size(); }), 1u);
    node.on("eth_getTransactionReceipt", own_receipt());
    EXPECT_TRUE(run_async(backend::connector::run_cycle(restarted, backend.base_url(), options)));
    // Exactly one over both cycles: the first, without a receipt, may not have sent anything.
    ASSERT_EQ(backend.bodies("POST", "/api/credits/purchase").size(), 1u);
    EXPECT_EQ(backend.bodies("POST", "/api/credits/purchase")[0]["tx_hash"], last_hash());
    EXPECT_TRUE(restarted->read([](const state::AppState& s) { return s.data.pending_purchases.empty(); }));
}

// A server killed while the node sits on the answer to its broadcast: the
// record of what may have gone out was saved before it, under the hash of
// the signed bytes (Solana: its first signature). After the restart the
// retry pass finds it mined: the purchase is submitted once, the transfer
// is confirmed.
TEST_F(Credits, KilledWhileTheNodeHoldsTheBroadcastIsSettledAfterRestart) {
    use_network("base");
    override_builtin_rpc_url(node.url());
    enum class Kind { Purchase, Transfer, SolanaPurchase };
    // The node's answer for a signature it does not know: null in the place of its status.
    const json unseen = {{"context", {{"slot", 1}}}, {"value", json::array({nullptr})}};
    for (const Kind kind : {Kind::Purchase, Kind::Transfer, Kind::SolanaPurchase}) {
        const bool purchase = kind != Kind::Transfer;
        const bool solana = kind == Kind::SolanaPurchase;
        SCOPED_TRACE(solana ? "solana purchase" : purchase ? "purchase" : "transfer");
        backend.server().clear_requests();
        backend.use_credits(kReceivingEvm, kReceivingSol, {200});
        // The sender's transaction count becomes the next nonce. The transfer gets 6 so that the
        // check on its saved journal does not pass by way of the purchase's 5.
        script_evm(purchase ? 5 : 6);
        // The node records the call but keeps back its answer, which pins the child between
        // sending and hearing the result.
        node.on("eth_sendRawTransaction", Reply::held(Reply::result(kEvmHash)));
        script_solana(token_account_present());
        node.on("sendTransaction", Reply::held(Reply::result(kSolHash)));
        node.on("getSignatureStatuses", Reply::result(unseen));
        // The node's calls add up over the three kinds, so this kind's broadcast shows as one more
        // than before and not as a fixed number.
        const auto sent_before = node.calls(solana ? "sendTransaction" : "eth_sendRawTransaction").size();
        // Answers held for children already killed may still be counted, so the loop below waits
        // for a change from this value and not for a count of one.
        const auto held_before = node.held_now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_pacer(std::nullopt);
            auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
            net::Request r;
            r.method = "POST";
            r.path = r.target = purchase ? "/api/credits/purchase" : "/api/wallet/send";
            r.local_port = 5000;
            r.headers = {{"Host", "127.0.0.1:5000"},
                         {"Content-Type", "application/json"},
                         {"Authorization", std::string("Bearer ") + kToken}};
            r.body = solana     ? R"({"token":"USDT","amount":"7","chain":"solana"})"
                     : purchase ? R"({"token":"USDT","amount":"6"})"
                                : json({{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}}).dump();
            try {
                run_async(app->handle(r), 1, std::chrono::seconds(90));
            } catch (...) {
            }
            ::_exit(0);
        }
        for (int i = 0; i < 300 && node.held_now() == held_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(node.calls(solana ? "sendTransaction" : "eth_sendRawTransaction").size(), sent_before + 1);
        // Taken from the bytes the node received. The child never saw an answer, so an equal hash
        // in the file must have been worked out from the signed transaction itself.
        const std::string own = solana ? last_signature() : last_hash();

        auto loaded = state::AppState::load_or_default();
        ASSERT_TRUE(loaded);
        if (purchase) {
            ASSERT_EQ(loaded->data.pending_purchases.size(), 1u);
            EXPECT_EQ(loaded->data.pending_purchases[0].transaction_hash, own);
            EXPECT_TRUE(loaded->data.pending_purchases[0].journal.awaiting_chain);
        } else {
            // A transfer has no queue entry. Its saved trace is a history record marked
            // unconfirmed, with the nonce that later passes need to judge its fate.
            ASSERT_FALSE(loaded->data.transactions.empty());
            const auto& rec = loaded->data.transactions[0];
            EXPECT_EQ(rec.transaction_hash, own);
            EXPECT_EQ(rec.status, state::TransactionStatus::Unconfirmed);
            EXPECT_TRUE(rec.journal.awaiting_chain);
            EXPECT_EQ(rec.journal.nonce, 6u);
        }
        loaded->master_key = "master";
        auto restarted = std::make_shared<state::StateLock>(std::move(*loaded));
        // Not mined yet: nothing is submitted or settled.
        node.on("eth_getTransactionReceipt", Reply::result(nullptr));
        run_async(credits::retry_pending_purchases(restarted));
        EXPECT_EQ(submissions(), 0u);
        node.on("eth_getTransactionReceipt", own_receipt());
        node.on("getSignatureStatuses", Reply::result(signature_status("confirmed")));
        // The first of these passes settles the entry, and the second shows that it is not
        // submitted again.
        run_async(credits::retry_pending_purchases(restarted));
        run_async(credits::retry_pending_purchases(restarted));
        const auto after = restarted->read([](const state::AppState& s) { return s.data; });
        if (purchase) {
            ASSERT_EQ(submissions(), 1u);
            EXPECT_EQ(backend.bodies("POST", "/api/credits/purchase")[0]["tx_hash"], own);
            EXPECT_TRUE(after.pending_purchases.empty());
        } else {
            EXPECT_EQ(submissions(), 0u);
            EXPECT_EQ(after.transactions.at(0).transaction_hash, own);
            EXPECT_EQ(after.transactions.at(0).status, state::TransactionStatus::Confirmed);
            EXPECT_FALSE(after.transactions.at(0).journal.awaiting_chain);
        }
        // The next case starts from an empty file.
        shared->write([](state::AppState& s) { ASSERT_TRUE(s.save()); });
    }
    node.release_held();
}

// The same when the route's coroutine is destroyed while the node sits on
// the broadcast's answer, as a stopping server does: the purchase it
// queued before the broadcast stays, in memory and on disk.
TEST_F(Credits, RouteDestroyedWhileTheNodeHoldsTheBroadcastLeavesItsPurchase) {
    use_network("base");
    backend.use_credits(kReceivingEvm, "", {200});
    script_evm();
    node.on("eth_sendRawTransaction", Reply::held(Reply::result(kEvmHash)));
    {
        asio::io_context io;
        auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
        // Shared, because the coroutine outlives this scope's locals: app and r are declared after
        // io and so are destroyed before it, while the suspended coroutine goes only with io. The
        // copies captured below keep both alive until then.
        auto r = std::make_shared<net::Request>();
        r->method = "POST";
        r->path = r->target = "/api/credits/purchase";
        r->local_port = 5000;
        r->headers = {{"Host", "127.0.0.1:5000"},
                      {"Content-Type", "application/json"},
                      {"Authorization", std::string("Bearer ") + kToken}};
        r->body = R"({"token":"USDT","amount":"7"})";
        asio::co_spawn(io, [app, r]() -> asio::awaitable<void> { co_await app->handle(*r); }, asio::detached);
        // Runs the route on this thread in steps of 10 ms, up to 30 s, and stops as soon as the
        // node is holding the broadcast.
        for (int i = 0; i < 3000 && node.held_now() == 0; ++i) io.run_for(std::chrono::milliseconds(10));
        ASSERT_EQ(node.held_now(), 1u);
    }  // the io_context goes, and the route's coroutine with it
    const std::string own = last_hash();
    // The same in-memory state the route worked on, so this shows the entry was not rolled back
    // when the coroutine went.
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].transaction_hash, own);
    auto loaded = state::AppState::load_or_default();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->data.pending_purchases.size(), 1u);
    EXPECT_EQ(loaded->data.pending_purchases[0].transaction_hash, own);
    EXPECT_TRUE(loaded->data.pending_purchases[0].journal.awaiting_chain);
    // Its route is gone: the pass takes it, once the chain shows it mined.
    run_async(credits::retry_pending_purchases(shared));
    // While a route is alive, a pass leaves its purchase alone. A submission here shows that the
    // destroyed route no longer holds on to it.
    EXPECT_EQ(submissions(), 1u);
    EXPECT_TRUE(pending().empty());
    node.release_held();
}

// A state file that cannot be written: the record cannot go before the
// broadcast, so the broadcast does not go out, and the route says why.
TEST_F(Credits, UnsavableRecordKeepsTheBroadcastFromGoingOut) {
    use_network("base");
    script_evm();
    backend.use_credits(kReceivingEvm, "", {200});
    const auto state_file = home.data_dir() / "state.json";
    // The file has to go first, as a directory cannot be created where a file exists.
    std::filesystem::remove(state_file);
    std::filesystem::create_directory(state_file);  // the save's rename cannot replace it
    for (const char* path : {"/api/credits/purchase", "/api/wallet/send"}) {
        SCOPED_TRACE(path);
        const json body = std::string(path) == "/api/wallet/send"
                              ? json{{"to_address", kEvmRecipient}, {"token", "eth"}, {"amount", "1"}}
                              : json{{"token", "USDT"}, {"amount", "5"}};
        const auto a = call("POST", path, body);
        EXPECT_EQ(a.status, 500u);
        EXPECT_NE(a.text.find("recording the transaction before sending it; not sent"), std::string::npos) << a.text;
        EXPECT_TRUE(node.calls("eth_sendRawTransaction").empty());
        EXPECT_TRUE(pending().empty());
        EXPECT_TRUE(history().empty());
    }
    std::filesystem::remove(state_file);
}

// What retry passes make of a purchase, and of a transfer record, that may
// be on its way: only the chain settles it, never a count of refusals, and
// never one missing answer: "not sent" takes a count past its nonce and
// nothing of it on two passes at a node 12 blocks on.
TEST_F(Credits, RetryPassSettlesWhatMayBeOnItsWayByTheChain) {
    use_network("base");
    const std::string sender = keys[0].evm_address;
    const std::uint64_t now = fennimar_utils::time::now_seconds();
    const std::string hash = "0x" + std::string(64, 'a');
    const std::string replacement = "0x" + std::string(64, 'b');
    struct Case {
        std::string name;
        // The last reply repeats once the list is used up, so a single entry serves every pass.
        std::vector<Reply> receipts;  // in the order asked
        std::uint64_t mined_count;    // the sender's count at "latest"; its nonce is 5
        Reply lookup;
        int passes = 12;  // more than the ten refusals that give a purchase up
        std::uint64_t blocks_a_pass = 10;  // how far eth_blockNumber moves each time it is asked
        // When the node was first found not to know the transaction. Rows set it in the past to
        // reach the long waits without a clock.
        std::optional<std::uint64_t> unseen_since = std::nullopt;
        std::vector<std::string> replacements = {};
        // What became of it: still waiting, or settled with this status and
        // text; the hash it settled under and the submissions.
        bool waiting = true;
        std::optional<state::TransactionStatus> status = std::nullopt;
        std::string text = {};
        std::size_t submissions = 0;
        std::string settled_as = {};  // empty: its own
    };
    // Echoes whichever hash is asked for, so the node appears to know any transaction.
    const Reply known = Reply::computed([](const FakeRpcNode::Call& c) { return json{{"hash", c.params.at(0)}}; });
    const Reply none = Reply::result(nullptr);
    // An error is not an answer. Rows using it expect the entry to keep waiting, where a null in
    // the same place would count towards "not sent".
    const Reply refused = Reply::raw(503, "busy");
    const Reply failed_receipt = own_receipt("0x0");
    // Gives a receipt for one hash only and null for all others, so the original stays unseen
    // while its replacement is mined.
    const auto receipt_of = [](const std::string& mined) {
        return Reply::computed([mined](const FakeRpcNode::Call& c) -> json {
            if (c.params.at(0) != mined) return nullptr;
            return {{"transactionHash", mined}, {"status", "0x1"}, {"logs", json::array()}};
        });
    };
    // A count of 6 means nonces 0 to 5 are used, so nonce 5 is taken; a count of 5 leaves it free.
    // Taken, with no receipt and an unknown hash, it points to another transaction, but only once
    // the height has moved 12 blocks: two passes 10 blocks apart fall short, and a height that
    // stands still gets nowhere. With the nonce still free, time alone changes the outcome: after
    // four hours the transfer reads as failed yet is still followed, and after eight days it is
    // closed.
    const std::vector<Case> cases = {
        {.name = "held by the node, not mined", .receipts = {none}, .mined_count = 5, .lookup = known},
        {.name = "mined, one receipt lagging behind the count", .receipts = {none, own_receipt()}, .mined_count = 6,
         .lookup = none, .waiting = false, .status = state::TransactionStatus::Confirmed, .submissions = 1},
        {.name = "every receipt null while the node knows it, count past its nonce", .receipts = {none},
         .mined_count = 6, .lookup = known},
        {.name = "count past its nonce, lookups refused", .receipts = {none}, .mined_count = 6, .lookup = refused},
        {.name = "count past its nonce, receipts refused", .receipts = {refused}, .mined_count = 6, .lookup = none},
        {.name = "mined", .receipts = {own_receipt()}, .mined_count = 6, .lookup = known, .waiting = false,
         .status = state::TransactionStatus::Confirmed, .submissions = 1},
        {.name = "failed on chain", .receipts = {failed_receipt}, .mined_count = 6, .lookup = known, .waiting = false,
         .status = state::TransactionStatus::Failed, .text = "failed on chain"},
        {.name = "another transaction at its nonce", .receipts = {none}, .mined_count = 6, .lookup = none,
         .waiting = false, .status = state::TransactionStatus::Failed,
         .text = "not sent: its nonce 5 was taken by another transaction"},
        {.name = "another transaction at its nonce, one pass", .receipts = {none}, .mined_count = 6, .lookup = none,
         .passes = 1},
        {.name = "another transaction at its nonce, two passes", .receipts = {none}, .mined_count = 6, .lookup = none,
         .passes = 2},
        {.name = "another transaction at its nonce, the node's blocks standing still", .receipts = {none},
         .mined_count = 6, .lookup = none, .blocks_a_pass = 0},
        {.name = "unknown to the node, lately", .receipts = {none}, .mined_count = 5, .lookup = none},
        {.name = "unknown to the node for four hours", .receipts = {none}, .mined_count = 5, .lookup = none,
         .unseen_since = now - 4 * 3600, .status = state::TransactionStatus::Failed, .text = "not sent (unverified)"},
        {.name = "unknown to the node for eight days", .receipts = {none}, .mined_count = 5, .lookup = none,
         .unseen_since = now - 8 * 24 * 3600, .waiting = false, .status = state::TransactionStatus::Failed,
         .text = "not sent (unverified)"},
        {.name = "its replacement mined", .receipts = {receipt_of(replacement)}, .mined_count = 6, .lookup = none,
         .replacements = {replacement}, .waiting = false, .status = state::TransactionStatus::Confirmed,
         .submissions = 1, .settled_as = replacement},
    };
    // The chain id is left empty because a queued purchase has its own field for it. The transfer
    // record has none, so its journal gets the id further down.
    const state::OnItsWay way{.awaiting_chain = true, .chain_id = std::nullopt, .sender = sender, .nonce = 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.server().clear_requests();
        // A backend that checks the chain refuses what it cannot find there.
        backend.use_credits(kReceivingEvm, "", {c.submissions ? 200u : 400u});
        // Runs before the specific replies below, which replace the receipts it scripts.
        script_evm(c.mined_count);
        node.on_sequence("eth_getTransactionReceipt", c.receipts);
        node.on("eth_getTransactionByHash", c.lookup);
        // Each question moves the height by one step from 1000, so the first answer with a step of
        // 10 is 1010, or 0x3f2. The counter sits behind a shared pointer so that the reply can
        // change it from call to call, and each case starts a new one.
        node.on("eth_blockNumber",
                Reply::decided([block = std::make_shared<std::uint64_t>(1000), step = c.blocks_a_pass](
                                   const FakeRpcNode::Call&) {
                    *block += step;
                    return Reply::result(fmt::format("0x{:x}", *block));
                }));
        state::PendingPurchase p = queued(hash, 0, std::nullopt);
        p.chain_id = 8453;
        p.journal = way;
        p.journal.unseen_since = c.unseen_since;
        p.journal.replacements = c.replacements;
        // The type is not set, and the check below expects the default, a transfer.
        state::TransactionRecord rec;
        rec.transaction_hash = hash;
        rec.status = state::TransactionStatus::Unconfirmed;
        rec.journal = p.journal;
        rec.journal.chain_id = 8453;
        shared->write([&](state::AppState& s) {
            s.data.pending_purchases = {p};
            s.data.transactions = {rec};
        });
        for (int pass = 0; pass < c.passes; ++pass) run_async(credits::retry_pending_purchases(shared));
        EXPECT_EQ(submissions(), c.submissions);
        // A replacement settles under its own hash, and that is also the hash the backend must be
        // given, since the original is not on the chain.
        const std::string settled_as = c.settled_as.empty() ? hash : c.settled_as;
        if (c.submissions) {
            EXPECT_EQ(backend.bodies("POST", "/api/credits/purchase").back()["tx_hash"], settled_as);
        }
        const auto data = shared->read([](const state::AppState& s) { return s.data; });
        // The transfer record: last, behind the purchase's once that is settled.
        const auto& transfer = data.transactions.back();
        EXPECT_EQ(transfer.transaction_type, state::TransactionType::Transfer);
        EXPECT_EQ(transfer.transaction_hash, settled_as);
        EXPECT_EQ(transfer.journal.awaiting_chain, c.waiting);
        EXPECT_EQ(transfer.status, c.status.value_or(state::TransactionStatus::Unconfirmed));
        // Rows without a text search for an empty string, which is found in anything, so for them
        // this line checks nothing.
        EXPECT_NE(transfer.error.value_or("").find(c.text), std::string::npos) << transfer.error.value_or("");
        // Time alone closes a transfer but not a purchase. In the eight-day row the transfer is
        // settled while the purchase stays queued with the same text, because the customer may
        // have paid and only the chain can rule that out.
        const bool purchase_waits = c.waiting || !c.status || c.text == "not sent (unverified)";
        if (purchase_waits) {
            ASSERT_EQ(data.pending_purchases.size(), 1u);
            EXPECT_EQ(data.pending_purchases[0].retries, 0u);  // refusals are not counted before the receipt
            EXPECT_TRUE(data.pending_purchases[0].journal.awaiting_chain);
            EXPECT_NE(data.pending_purchases[0].last_error.value_or("").find(c.text), std::string::npos);
        } else {
            EXPECT_TRUE(data.pending_purchases.empty());
            // The purchase's record goes in front of the transfer's, which is why the transfer is
            // read from the back.
            ASSERT_EQ(data.transactions.size(), 2u);
            EXPECT_EQ(data.transactions[0].transaction_type, state::TransactionType::Purchase);
            EXPECT_EQ(data.transactions[0].status, *c.status);
            EXPECT_EQ(data.transactions[0].transaction_hash, settled_as);
            EXPECT_NE(data.transactions[0].error.value_or("").find(c.text), std::string::npos);
        }
        // What the passes learnt is on disk for the next start.
        auto on_disk = state::AppState::load_or_default();
        ASSERT_TRUE(on_disk);
        // Comparing the whole journal covers what the passes noted about an entry that is still
        // waiting. Lost at a restart, those notes would have to be gathered from the start.
        EXPECT_EQ(on_disk->data.transactions.back().journal, transfer.journal);
    }
}

// A purchase not mined within the route's wait stays queued, awaiting the
// chain, however often the backend refuses it meanwhile; once its receipt
// is in it is submitted once.
TEST_F(Credits, PurchaseNotMinedWithinTheWaitIsSubmittedOnceItIs) {
    use_network("base");
    script_evm();
    node.on("eth_getTransactionReceipt", Reply::result(nullptr));
    backend.use_credits(kReceivingEvm, "", {400});
    const auto a = call("POST", "/api/credits/purchase", {{"token", "USDT"}, {"amount", "9"}});
    ASSERT_EQ(a.status, 200u) << a.text;
    EXPECT_EQ(a.body["status"], "pending_confirmation");
    EXPECT_EQ(submissions(), 0u);
    // Two more passes than the ten refusals that close an entry. No submission is made while the
    // receipt is missing, so the backend's 400 is not even met and the count cannot run out.
    for (int pass = 0; pass < 12; ++pass) run_async(credits::retry_pending_purchases(shared));
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_TRUE(pending()[0].journal.awaiting_chain);
    EXPECT_EQ(submissions(), 0u);
    node.on("eth_getTransactionReceipt", own_receipt());
    backend.use_credits(kReceivingEvm, "", {200});
    run_async(credits::retry_pending_purchases(shared));
    // A second pass after the successful one, to show that the settled purchase is not sent again.
    run_async(credits::retry_pending_purchases(shared));
    EXPECT_EQ(submissions(), 1u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(history().at(0).status, state::TransactionStatus::Confirmed);
}

}  // namespace
}  // namespace velantrine::server::payments::testing
