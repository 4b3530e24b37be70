/*
 * Tests loading, saving and trimming of the persisted state, the arrival-order lock, and what the
 * UI snapshot shows or hides. The file tests run in a temporary home and place raw bytes at
 * state.json, then compare what AppState loads or writes back. The lock tests use real threads and
 * poll the queue length to fix the order of arrival before they let anyone go. The snapshot tests
 * fill a state with recognisable secrets and search the output of the direct, WebSocket and REST
 * paths for them.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fennimar_utils/fs.hpp"
#include "log_capture_test.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "state/ui_state.hpp"
#include "websocket.hpp"

namespace velantrine::server::state {
namespace {

namespace fs = std::filesystem;
using vtn::testing::TempHome;

// Used both as a stored admin token and as the bearer token of the request, so the route is tested
// with a caller who is let in.
constexpr const char* kSecretToken = "5ec2e7000000000000000000000000000000000000000000000000000000c0de";

// Binary mode keeps the bytes exactly as given, which the later comparison with the file needs.
// The temporary stream closes at the end of its statement, so the content is on disk before a load
// starts.
void write_raw(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `n` serves as amount, hash suffix and timestamp, so a record can be recognised by its timestamp,
// and a higher `n` means a newer one. The status and journal keep their defaults, which the
// trimming counts as settled.
TransactionRecord tx(std::uint64_t n) {
    return TransactionRecord{.transaction_type = TransactionType::Transfer,
                             .amount = std::to_string(n),
                             .token = "USDT",
                             .from_label = "Main Wallet",
                             .to_label = "0x12…34",
                             .transaction_hash = "0xhash" + std::to_string(n),
                             .timestamp = n};
}

TEST(StateLoadTest, MissingFileGivesDefaultsAndWritesNothing) {
    TempHome home;
    auto state = AppState::load_or_default();
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->data, AppStateData{});
    EXPECT_EQ(state->data.settings, Settings::defaults());
    // Loading alone must not create the file; only a save does.
    EXPECT_FALSE(fs::exists(home.data_dir() / "state.json"));
}

// Each case must fail with the whole chain of context, outermost first: the load, then the file,
// then the parser's own message. A file that exists but does not load is an error, not a reason to
// start from defaults.
TEST(StateLoadTest, FileThatDoesNotLoadStopsTheStartAndStaysUntouched) {
    struct Case {
        const char* name;
        std::string content;
        std::string chain;   // after "loading state.json || "
        std::string detail;  // somewhere in the reader's message
    };
    const std::string parse = "could not parse JSON from file `{}` || could not parse JSON string || ";
    // The last case has a different chain because the byte 0xff cannot occur in UTF-8: the text is
    // refused while the file is read, before the JSON parser sees it.
    const std::vector<Case> cases{
        {"empty object", "{}", parse, "missing field `settings`"},
        {"empty file", "", parse, "line 1"},
        {"not JSON", "{\"settings\": {", parse, "line 1"},
        {"duplicate member", R"({"settings": {}, "transactions": [], "transactions": []})", parse,
         "duplicate field `transactions`"},
        {"a string", R"("settings")", parse, "expected struct AppStateData"},
        {"bad enum", R"({"settings": {}, "transactions": [{"transaction_type": "fund", "amount": "1", "token": "USDT",
          "from_label": "a", "to_label": "b", "transaction_hash": "h", "timestamp": 1}]})",
         parse, "unknown variant `fund`"},
        {"pending without retries", R"({"settings": {}, "pending_purchases": [{"transaction_hash": "h", "token": "USDT",
          "amount": "5", "timestamp": 1}]})",
         parse, "missing field `retries`"},
        {"not UTF-8", std::string("{\"settings\": {\"network\": \"\xff\"}}"), "could not read file `{}` || ", ""},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, so no file is left over from the one before.
        TempHome home;
        const auto path = home.data_dir() / "state.json";
        write_raw(path, c.content);
        auto state = AppState::load_or_default();
        ASSERT_FALSE(state) << c.name;
        const std::string message = state.error().message.value_or("");
        std::string chain = c.chain;
        // Puts this case's path in place of the `{}` mark. Every chain needs that mark, since
        // replace() throws when find() returns npos.
        chain.replace(chain.find("{}"), 2, path.string());
        EXPECT_TRUE(message.starts_with("loading state.json || " + chain)) << c.name << ": " << message;
        EXPECT_NE(message.find(c.detail), std::string::npos) << c.name << ": " << message;
        // The failed load must leave the user's file byte for byte as it was, so that it can still
        // be repaired by hand.
        EXPECT_EQ(read_raw(path), c.content) << c.name;
    }
}

TEST(StateLoadTest, AcceptedFormsAndWhatTheNextSaveWrites) {
    TempHome home;
    const auto path = home.data_dir() / "state.json";
    // Only settings, plus a member we do not know: the lists load empty, the unknown member is dropped.
    write_raw(path, R"({"settings": {"network": "solana"}, "legacy": 1})");
    auto state = AppState::load_or_default();
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->data.settings.network, "solana");
    EXPECT_TRUE(state->data.transactions.empty());
    EXPECT_FALSE(state->data.has_seen_points_earned_modal);
    ASSERT_TRUE(state->save());
    // ordered_json keeps members in file order, so the comparison below checks the order written
    // as well as the names, and shows that `legacy` is gone.
    auto saved = nlohmann::ordered_json::parse(read_raw(path));
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "pending_purchases", "transactions",
                                              "has_seen_points_earned_modal"}));
    const std::string text = read_raw(path);
    // Pins the file's layout: two-space indentation, no newline at the end, and an unset cold
    // wallet address written as null rather than left out.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"settings\": {\n    \"cold_wallet_address\": null,"), std::string::npos);

    // The positional form: missing trailing members take their defaults.
    write_raw(path, R"([{"network": "bsc"}, [], [], true])");
    // The four entries fill settings, pending purchases, transactions and the modal flag in that
    // order, and the one-member settings object still gets its other values from defaults.
    auto from_array = AppState::load_or_default();
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(from_array->data.settings.network, "bsc");
    EXPECT_TRUE(from_array->data.has_seen_points_earned_modal);
}

// The first state is destroyed at the end of its scope, so whatever the second load returns can
// only have come from the file.
TEST(StateLoadTest, RestartKeepsOnlyWhatWasSaved) {
    TempHome home;
    {
        auto state = AppState::load_or_default();
        ASSERT_TRUE(state);
        state->data.has_seen_points_earned_modal = true;
        state->data.pending_purchases.push_back({.transaction_hash = "0xp", .token = "USDT", .amount = "5"});
        state->credits_balance = "12.5";
        state->session_active = true;
        state->admin_tokens.insert("t");
        state->metrics_view_open = true;
        ASSERT_TRUE(state->save());
    }
    auto again = AppState::load_or_default();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->data.has_seen_points_earned_modal);
    ASSERT_EQ(again->data.pending_purchases.size(), 1u);
    // chain_id was not set above, so 999 is the record's own default, carried through the save and
    // the load.
    EXPECT_EQ(again->data.pending_purchases[0].chain_id, 999u);
    // From here on the values were set before the save but live outside `data`, so they must come
    // back as on a first start.
    EXPECT_EQ(again->credits_balance, "");
    EXPECT_FALSE(again->session_active);
    EXPECT_TRUE(again->admin_tokens.empty());
    EXPECT_FALSE(again->metrics_view_open);
}

TEST(StateSaveTest, FolderInPlaceOfTheFileFailsEverySave) {
    TempHome home;
    // A folder at the file's path makes the write fail whatever permissions the user running the
    // test has.
    fs::create_directories(home.data_dir() / "state.json");
    auto state = AppState::load_or_default();
    ASSERT_TRUE(state) << "a folder counts as no file";
    auto st = state->save();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message->starts_with("saving state.json || could not write JSON to file"))
        << *st.error().message;
}

TEST(StateTransactionsTest, HistoryKeepsTheNewestFifty) {
    TempHome home;
    auto state = AppState::load_or_default();
    ASSERT_TRUE(state);
    // One more than the limit: record 1 falls out, leaving 51 at the front and 2 at the back.
    for (std::uint64_t n = 1; n <= 51; ++n) state->record_transaction(tx(n));
    ASSERT_EQ(state->data.transactions.size(), 50u);
    EXPECT_EQ(state->data.transactions.front().timestamp, 51u);
    EXPECT_EQ(state->data.transactions.back().timestamp, 2u);
    // record_transaction saves by itself, so a reload must match without an explicit save,
    // including the trimmed tail.
    auto reloaded = AppState::load_or_default();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->data.transactions, state->data.transactions);
}

// Records awaiting the chain are never trimmed: the cap counts settled
// records only, newest first, and the order stays.
TEST(StateTransactionsTest, HistoryTrimsSettledRecordsOnly) {
    TempHome home;
    const auto awaiting = [](std::uint64_t n) {
        auto r = tx(n);
        r.status = TransactionStatus::Unconfirmed;
        r.journal.awaiting_chain = true;
        return r;
    };
    struct Case {
        std::string name;
        // Entry i becomes the record with timestamp i + 1, and true marks it as awaiting the
        // chain.
        std::vector<bool> awaits;  // oldest first, one record each
        std::size_t kept;
        std::size_t kept_awaiting;
    };
    // Sixty is above the settled limit of 50, yet all of them must stay.
    std::vector<bool> sixty_awaiting(60, true);
    std::vector<bool> mixed;  // every third awaiting
    // Gives 30 awaiting and 60 settled records. The 10 oldest settled ones go, which leaves 80.
    for (int i = 0; i < 90; ++i) mixed.push_back(i % 3 == 0);
    std::vector<bool> full(100, false);  // the largest history: 50 settled and 50 awaiting
    // Alternates the two kinds, so the 50 settled records just fit and nothing is dropped.
    for (std::size_t i = 0; i < 100; i += 2) full[i] = true;
    const std::vector<Case> cases = {
        {"sixty awaiting", sixty_awaiting, 60, 60},
        {"thirty awaiting among sixty settled", mixed, 80, 30},
        {"fifty of each", full, 100, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = AppState::load_or_default();
        ASSERT_TRUE(state);
        // The home is shared by all cases, so the load picks up the history that the previous case
        // saved.
        state->data.transactions.clear();
        for (std::size_t i = 0; i < c.awaits.size(); ++i)
            state->record_transaction(c.awaits[i] ? awaiting(i + 1) : tx(i + 1));
        const auto& list = state->data.transactions;
        ASSERT_EQ(list.size(), c.kept);
        EXPECT_EQ(awaiting_chain_count(list), c.kept_awaiting);
        // Newest first, every awaiting one there, the settled ones the newest.
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].timestamp, list[i].timestamp);
        std::size_t settled = 0;
        // Walks from newest to oldest. The `||` stops at an awaiting record, so `settled` counts
        // settled ones only, and the first 50 of those are expected to be there. In the mixed case
        // the 51st to 60th settled records met, such as timestamps 15 and 14, must be missing.
        for (std::size_t i = c.awaits.size(); i-- > 0;) {
            const std::uint64_t ts = i + 1;
            const bool there = std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.timestamp == ts; });
            EXPECT_EQ(there, c.awaits[i] || ++settled <= kTransactionHistoryLimit) << ts;
        }
    }
}

TEST(StateTransactionsTest, FailedSaveKeepsTheEntryAndLogs) {
    TempHome home;
    auto state = AppState::load_or_default();
    ASSERT_TRUE(state);
    // Placed after the load, so the state starts normally and only the save inside
    // record_transaction fails.
    fs::create_directories(home.data_dir() / "state.json");
    // Must exist before the call below, whose failure shows only in the log because
    // record_transaction returns nothing.
    testing::LogCapture log;
    state->record_transaction(tx(7));
    EXPECT_EQ(state->data.transactions.size(), 1u);
    EXPECT_TRUE(log.contains("error Failed to persist transaction: || CODE: General || Message: `saving state.json"))
        << log.text();
}

// Waits (bounded) until `n` lockers are queued on the state lock.
bool queued(const StateLock& lock, std::size_t n) {
    // 500 rounds of 10 ms give up after about five seconds, so a broken lock fails the test
    // instead of hanging it here.
    for (int i = 0; i < 500; ++i) {
        if (lock.waiting() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StateLockTest, WaitingWriterIsNotPassedByLaterReaders) {
    StateLock lock;
    std::promise<void> reader_in, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> order{0};
    // Plain ints are enough: each is written by one thread and read only after that thread has
    // been joined.
    int writer_at = 0, late_reader_at = 0;

    std::thread early([&] {
        lock.read([&](const AppState&) {
            reader_in.set_value();
            released.wait();
        });
    });
    // Without this wait the writer might get the lock first and never queue.
    reader_in.get_future().wait();
    std::thread writer([&] { lock.write([&](AppState&) { writer_at = ++order; }); });
    // EXPECT and not ASSERT, because an early return would destroy joinable threads, and that ends
    // the program.
    EXPECT_TRUE(queued(lock, 1));
    std::thread late([&] { lock.read([&](const AppState&) { late_reader_at = ++order; }); });
    // The count is 2, the writer and the late reader; the early reader has been admitted and no
    // longer counts as queued.
    EXPECT_TRUE(queued(lock, 2)) << "the late reader waits behind the writer, not beside the early reader";

    release.set_value();
    for (auto* t : {&early, &writer, &late}) t->join();
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(late_reader_at, 2);
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(StateLockTest, NestedReadWhileAWriterWaits) {
    StateLock lock;
    std::atomic<bool> wrote{false};
    // Declared outside the read because the thread starts inside it but can only be joined after
    // it.
    std::thread writer;
    lock.read([&](const AppState&) {
        writer = std::thread([&] { lock.write([&](AppState&) { wrote = true; }); });
        // A failed ASSERT leaves only the lambda, so the join below still runs.
        ASSERT_TRUE(queued(lock, 1));
        // Would wait for the writer, which waits for this very read: a deadlock without the nesting rule.
        EXPECT_EQ(lock.read([](const AppState& s) { return s.points_balance; }), 0);
        // The inner read has ended, but the outer one still holds the lock, so the writer must
        // still be kept out.
        EXPECT_FALSE(wrote);
    });
    // Joining inside the read would deadlock, as the writer needs that read to end first.
    writer.join();
    EXPECT_TRUE(wrote);
}

// Every match goes, not just the first, and the rest keep their order. The comparison is
// case-sensitive, so "A" survives the removal of "a", and an unknown hash changes nothing.
TEST(StateRecordsTest, RemovingPendingPurchasesByHash) {
    std::vector<PendingPurchase> list{{.transaction_hash = "a"}, {.transaction_hash = "b"}, {.transaction_hash = "a"},
                                      {.transaction_hash = "A"}};
    remove_pending_by_hash(list, "a");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].transaction_hash, "b");
    EXPECT_EQ(list[1].transaction_hash, "A");
    remove_pending_by_hash(list, "zzz");
    EXPECT_EQ(list.size(), 2u);
}

// Every secret of the wallet session set, with texts and bytes easy to find in output.
AppState with_every_secret() {
    AppState s;
    s.session_active = true;
    s.session_passphrase.emplace("pass-SECRET-phrase");
    // Each key is one repeated byte, so its encoded form repeats too and a short pattern finds it:
    // 0xAB shows as "abababab" in hex, "171,171" as a number array and "q6ur" in base64.
    s.seed.emplace(std::vector<std::uint8_t>(64, 0xAB));
    s.evm_keys.emplace("wallet-0", fennimar_utils::crypto::SecureBuffer(std::vector<std::uint8_t>(32, 0xCD)));
    s.solana_keys.emplace("wallet-0", fennimar_utils::crypto::SecureBuffer(std::vector<std::uint8_t>(64, 0xEF)));
    s.evm_addresses.emplace("wallet-0", "0xaddr");
    s.solana_addresses.emplace("wallet-0", "So1addr");
    s.master_key = "mk-SECRET-master";
    s.admin_tokens.insert(kSecretToken);
    // Addresses are not secret; the snapshot test expects this one in its output.
    s.external_address = "0xexternal";
    s.wallets.push_back({.id = "wallet-0", .label = "Main Wallet", .address = "0xaddr",
                         .balances = {{"USDT", "1.00"}, {"ETH", "0.00"}}});
    return s;
}

void expect_no_secret(const std::string& text, const char* where) {
    // Covers the marker in the passphrase and the master key, then the three key bytes as
    // lower-case hex, decimal arrays, upper-case hex and base64.
    for (const char* secret : {"SECRET", "abababab", "cdcdcdcd", "efefefef", "171,171", "205,205", "239,239",
                               "ABABABAB", "CDCDCDCD", "EFEFEFEF", "q6ur", "zc3N", "7+/v"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ": " << text;
}

TEST(UiStateTest, SnapshotCarriesNoSecret) {
    TempHome home;
    const AppState s = with_every_secret();
    const std::string text = fennimar_utils::json::to_compact(nlohmann::ordered_json(s.to_ui_state()));
    expect_no_secret(text, "the snapshot");
    expect_no_secret(websocket::snapshot_frame(s), "the /ws/ui frame");
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The complete list in order, so a member added to the snapshot fails here until it is listed,
    // which is the moment to ask whether it may be shown.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "credits_balance", "special_credits", "points_balance", "feeds_active", "settings",
                        "backend_connected", "session_active", "external_address", "wallets", "transactions",
                        "credit_transactions", "pending_purchases", "domains", "news_items", "news_hourly_cost",
                        "domain_hourly_cost", "metrics", "metrics_time_series", "show_points_earned_modal",
                        "show_update_modal", "update_version", "update_release_notes"}));
    EXPECT_EQ(j["session_active"], true);
    EXPECT_EQ(j["external_address"], "0xexternal");
    EXPECT_EQ(j["wallets"][0].dump(),
              R"({"id":"wallet-0","wallet_type":"Main","label":"Main Wallet","address":"0xaddr","balances":[{"token":"USDT","balance":"1.00"},{"token":"ETH","balance":"0.00"}]})");

    // The route answers with the same snapshot, to a caller holding the very token it must not show.
    auto shared = std::make_shared<StateLock>(with_every_secret());
    auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
    net::Request r;
    r.method = "GET";
    r.path = r.target = "/api/state";
    r.local_port = 5000;
    r.headers.emplace_back("Host", "127.0.0.1:5000");
    r.headers.emplace_back("Authorization", std::string("Bearer ") + kSecretToken);
    auto res = vtn::testing::run_async(app->handle(r));
    ASSERT_EQ(res.status, 200u) << res.body;
    // Both states come from the same builder, so the route must return exactly the text already
    // searched above.
    EXPECT_EQ(res.body, text);
    // The token needs a search of its own, as none of the patterns in expect_no_secret match it.
    EXPECT_EQ(res.body.find(kSecretToken), std::string::npos);
}

TEST(UiStateTest, FreshStateSnapshot) {
    AppState s;
    auto j = nlohmann::ordered_json(s.to_ui_state());
    // An unset external address is sent as null, while an unset update version becomes an empty
    // string with its modal flag false.
    EXPECT_EQ(j["external_address"], nullptr);
    EXPECT_EQ(j["update_version"], "");
    EXPECT_EQ(j["show_update_modal"], false);
    // Comparing whole dumps pins member names, their order and number types, such as 0.0 for the
    // runway but 0 for the counts.
    EXPECT_EQ(j["metrics"].dump(),
              R"({"credits_balance":"","burn_rate_per_hour":"","runway_hours":0.0,"total_tokens_24h":0,"total_requests_24h":0,"total_cost_24h":"","active_services":{"domains":0,"feeds":0,"tunnels":0,"boxes":0},"cost_by_service":[]})");
    EXPECT_EQ(j["metrics_time_series"].dump(),
              R"({"hourly_buckets":[],"daily_buckets":[],"window_buckets":[],"window":"","window_last_fetched":0,"last_fetched":0})");
    EXPECT_EQ(j["special_credits"].dump(),
              R"({"free_persona_credits":"","free_domains_credits":"","free_web_search_credits":""})");

    // Having a version is what turns the modal on; the notes are only passed along.
    s.update_version = "3.6.0";
    s.update_release_notes = "notes";
    auto u = s.to_ui_state();
    EXPECT_TRUE(u.show_update_modal);
    EXPECT_EQ(u.update_version, "3.6.0");
    EXPECT_EQ(u.update_release_notes, "notes");
}

// The notice needs a previous balance of exactly 0, a positive current one and no acknowledgement.
// The cases break one condition at a time, and -3 shows that a change away from 0 is not enough.
TEST(UiStateTest, PointsEarnedNotice) {
    struct Case {
        std::int64_t previous, points;
        bool seen, shown;
    };
    for (const auto& c : std::vector<Case>{{0, 5, false, true},
                                           {5, 5, false, false},   // the next update copied the balance
                                           {0, 0, false, false},
                                           {0, -3, false, false},
                                           {0, 5, true, false}}) {  // acknowledged
        AppState s;
        s.previous_points_balance = c.previous;
        s.points_balance = c.points;
        s.data.has_seen_points_earned_modal = c.seen;
        EXPECT_EQ(s.to_ui_state().show_points_earned_modal, c.shown)
            << c.previous << " -> " << c.points << " seen " << c.seen;
    }
}

}  // namespace
}  // namespace velantrine::server::state
