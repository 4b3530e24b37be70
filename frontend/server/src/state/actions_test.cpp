/*
 * Checks how UI action messages are read from JSON and what AppState does with them. The
 * UserActionTest cases call parse_user_action or websocket::action_from_frame directly and look at
 * the resulting variant or error, and at the log. The HandleActionTest cases run a parsed action
 * through a real AppState on a temporary home directory, then look at memory, at the captured log
 * and at whether state.json exists. The seed unlocker is shared by the whole process, so a test
 * that replaces it relies on the fixture to put the real one back.
 */
#include "state/actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture_test.hpp"
#include "fennimar_utils/keys.hpp"
#include "support/temp_home.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"
#include "websocket.hpp"

namespace velantrine::server::state {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using vtn::testing::TempHome;

// Table of accepted and refused texts. A row with a tag must parse to that variant; a row with an
// empty tag must fail with a message containing its error text. The rows pin that tags are
// case-sensitive, that unknown members are ignored, that member order is free and that amounts
// must be strings, so 5 is refused where "5" is read.
TEST(UserActionTest, WireForms) {
    struct Case {
        std::string text;
        std::string tag;  // empty: refused
        std::string error = "";
    };
    const std::vector<Case> cases{
        {R"({"type": "Lock", "extra": 1})", "Lock"},
        {R"({"type": "lock"})", "", "unknown variant `lock`, expected one of `Navigate`"},
        {R"({"type": "Withdraw", "token": "USDT", "amount": 5})", "", "invalid type: integer, expected a string"},
        {R"({"type": "Withdraw", "token": "USDT", "amount": "5"})", "Withdraw"},
        {R"({"type": "FundAgent", "token": "USDT", "amount": "5"})", "", "missing field `agent_wallet_id`"},
        {R"({"type": "Navigate"})", "", "missing field `view`"},
        {R"({"type": "UpdateSettings", "settings": {}})", "UpdateSettings"},
        {R"({"amount": "5", "token": "USDT", "type": "PurchaseCredits"})", "PurchaseCredits"},
        {R"(["SetMetricsChartPreset", "cost"])", "SetMetricsChartPreset"},
        {R"({"type": "Navigate", "view": 3})", "", "invalid type: integer, expected a string"},
        // Beyond the listed examples: repeats, nulls, lengths, wrong kinds.
        {R"({"type": "Lock", "type": "Lock"})", "", "duplicate field `type`"},
        {R"({"type": "Navigate", "view": "a", "view": "b"})", "", "duplicate field `view`"},
        {R"({"type": "Unlock", "passphrase": null})", "", "invalid type: null, expected a string"},
        {R"({"type": "UpdateSettings", "settings": "x"})", "", "expected struct Settings"},
        {R"({"view": "Metrics"})", "", "missing field `type`"},
        {R"({"type": 7})", "", "expected variant identifier"},
        {R"(["Lock"])", "Lock"},
        {R"(["Navigate"])", "", "invalid length 0, expected 1 field(s) of variant `Navigate`"},
        {R"(["Withdraw", "USDT", "5", "x"])", "", "invalid length 3"},
        {R"("Lock")", "", "invalid type: string"},
        {R"(null)", "", "invalid type: null"},
        {R"({"type": "SubscribeNews", "x": null})", "SubscribeNews"},
    };
    for (const auto& c : cases) {
        auto action = parse_user_action(c.text);
        if (c.tag.empty()) {
            // ASSERT rather than EXPECT, because error() on the next line is only meaningful when
            // the parse failed.
            ASSERT_FALSE(action) << c.text << " was read as " << action->tag();
            // A substring match, so a row may give just the telling part of a message: "invalid
            // length 3" matches whatever follows it. A refused row without an error text would
            // match any message.
            EXPECT_NE(action.error().message->find(c.error), std::string::npos)
                << c.text << ": " << *action.error().message;
        } else {
            ASSERT_TRUE(action) << c.text << ": " << action.error().to_string();
            EXPECT_EQ(action->tag(), c.tag) << c.text;
        }
    }
    // The table compares tags only, so these two parses check that the fields arrive as well.
    auto preset = parse_user_action(R"(["SetMetricsChartPreset", "cost"])");
    EXPECT_EQ(std::get<UserAction::SetMetricsChartPreset>(preset->value).preset, "cost");
    auto settings = parse_user_action(R"({"type": "UpdateSettings", "settings": {}})");
    // The settings sit behind a unique_ptr, so the comparison dereferences it to compare values.
    // An empty settings object must yield the full defaults.
    EXPECT_EQ(*std::get<UserAction::UpdateSettings>(settings->value).settings, Settings::defaults());
}

TEST(UserActionTest, FramesAreTriedAsEnvelopeFirst) {
    LogCapture log;
    // A bare object carrying valid envelope members is an envelope: its payload is the action.
    auto a = websocket::action_from_frame(R"({"type": "Lock", "timestamp": 1, "payload": {"type": "Navigate", "view": "Metrics"}})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tag(), "Navigate");
    // With no payload this cannot be an envelope, so it falls back to being read as an action; the
    // timestamp is then just an unknown member that Lock ignores.
    auto bare = websocket::action_from_frame(R"({"type": "Lock", "timestamp": 1})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->tag(), "Lock");
    // The envelope also has an array form, [type, timestamp, payload], and its payload may itself
    // be an array: the action comes from the third element, not from "x".
    auto positional = websocket::action_from_frame(R"(["x", 5, ["Navigate", "Home"]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->tag(), "Navigate");

    // Once the frame counts as an envelope, a bad payload is reported with its own wording. The
    // bare text "not json" below gets the other warning.
    EXPECT_FALSE(websocket::action_from_frame(R"({"type": "ui", "timestamp": 1, "payload": {"type": "Nope"}})"));
    EXPECT_TRUE(log.contains("warning Invalid user action in envelope payload: unknown variant `Nope`")) << log.text();
    EXPECT_FALSE(websocket::action_from_frame("not json"));
    EXPECT_TRUE(log.contains("warning Invalid user action: ")) << log.text();
}

// Each frame carries a passphrase and is refused for a different reason: wrong type, duplicate
// member, unterminated string, trailing text, too many fields, or a bad payload inside an
// envelope. None of these paths may copy the value into the log.
TEST(UserActionTest, RefusedUnlockNeverReachesTheLog) {
    LogCapture log;
    for (const std::string frame : {
             R"({"type": "Unlock", "passphrase": 271828182845})",
             R"({"type": "Unlock", "passphrase": ["hunter2-secret"]})",
             R"({"type": "Unlock", "passphrase": "hunter2-secret", "passphrase": "hunter2-secret"})",
             R"({"type": "Unlock", "passphrase": "hunter2-secret)",
             R"({"type": "Unlock", "passphrase": "hunter2-secret"} trailing)",
             R"(["Unlock", "hunter2-secret", "hunter2-secret"])",
             R"({"type": "x", "timestamp": 1, "payload": {"type": "Unlock", "passphrase": 271828182845}})",
         }) {
        EXPECT_FALSE(websocket::action_from_frame(frame)) << frame;
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("271828182845"), std::string::npos) << text;
    // Proves that something was logged at all, so the two absence checks above are not passing on
    // an empty log. Column 45 is the last digit of the number in the first frame: it starts at
    // column 34 and has 12 digits.
    EXPECT_NE(text.find("member `passphrase`: invalid type: integer, expected a string at line 1 column 45"),
              std::string::npos)
        << text;
}

// Members are built in this order and destroyed in reverse, so the temporary home exists before
// the AppState is constructed and is still there when it is destroyed.
struct HandleActionTest : ::testing::Test {
    TempHome home;
    AppState state;
    LogCapture log;

    // A test's stand-in must not outlive it: later tests unlock through the wallet files.
    void TearDown() override { set_seed_unlocker(wallet::unlock_wallet); }
    // Goes through the parser so that tests state actions as the UI sends them. A failed ASSERT
    // leaves only this helper, not the calling test.
    void apply(const std::string& text) {
        auto a = parse_user_action(text);
        ASSERT_TRUE(a) << a.error().to_string();
        state.handle_action(std::move(*a));
    }
    // Sees only that the file exists, not when it was written. To detect a second save, a test
    // must remove the file first.
    bool saved() const { return fs::exists(home.data_dir() / "state.json"); }
};

// Codes are matched exactly: "24h" and "Cost" are dropped without an error, a save or a log line,
// and the defaults "24H" and "all" stay in place.
TEST_F(HandleActionTest, MetricsChoicesAcceptOnlyTheirCodes) {
    apply(R"({"type": "SetMetricsWindow", "window": "24h"})");
    EXPECT_EQ(state.data.settings.metrics_window, "24H");
    EXPECT_FALSE(saved());
    EXPECT_FALSE(log.contains("Metrics window"));

    apply(R"({"type": "SetMetricsWindow", "window": "7D"})");
    EXPECT_EQ(state.data.settings.metrics_window, "7D");
    EXPECT_TRUE(saved());
    EXPECT_TRUE(log.contains("info Metrics window set to 7D"));
    // Without this removal the file from the first save would satisfy the check after the second
    // one.
    fs::remove(home.data_dir() / "state.json");
    apply(R"({"type": "SetMetricsWindow", "window": "7D"})");  // the same value still saves
    EXPECT_TRUE(saved());

    apply(R"({"type": "SetMetricsChartPreset", "preset": "Cost"})");
    EXPECT_EQ(state.data.settings.metrics_chart_preset, "all");
    apply(R"({"type": "SetMetricsChartPreset", "preset": "cost"})");
    EXPECT_EQ(state.data.settings.metrics_chart_preset, "cost");
    EXPECT_TRUE(log.contains("info Metrics chart preset set to cost"));
}

// The flag is true only after navigating to exactly "Metrics"; "metrics" does not set it and any
// other view clears it. Navigation is never written to disk.
TEST_F(HandleActionTest, NavigateFollowsTheMetricsView) {
    apply(R"({"type": "Navigate", "view": "metrics"})");
    EXPECT_FALSE(state.metrics_view_open);
    apply(R"({"type": "Navigate", "view": "Metrics"})");
    EXPECT_TRUE(state.metrics_view_open);
    apply(R"({"type": "Navigate", "view": "Wallet"})");
    EXPECT_FALSE(state.metrics_view_open);
    EXPECT_TRUE(log.contains("info TUI navigated to: Wallet"));
    EXPECT_FALSE(saved());
}

// For these five actions the log line is the whole effect: the data still equals a freshly built
// AppStateData and no file appears.
TEST_F(HandleActionTest, LoggedOnlyActionsChangeNothing) {
    for (const char* text : {R"({"type": "FundAgent", "agent_wallet_id": "wallet-1", "token": "USDT", "amount": "2"})",
                             R"({"type": "Withdraw", "token": "USDT", "amount": "3"})",
                             R"({"type": "PurchaseCredits", "token": "USDT", "amount": "4"})",
                             R"({"type": "SubscribeNews"})", R"({"type": "UnsubscribeNews"})"})
        apply(text);
    EXPECT_EQ(state.data, AppStateData{});
    EXPECT_FALSE(saved());
    for (const char* line : {"Fund agent wallet-1 with 2 USDT", "Withdraw 3 USDT to cold wallet",
                             "Purchase $4 credits with USDT", "Subscribe to news feed", "Unsubscribe from news feed"})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(HandleActionTest, UpdateSettingsReplacesAndSaves) {
    // Set beforehand to show that the update replaces the settings instead of merging: the empty
    // object does not mention the device, so it falls back to its default.
    state.data.settings.mining_device_id = "device";
    apply(R"({"type": "UpdateSettings", "settings": {}})");
    EXPECT_EQ(state.data.settings, Settings::defaults());
    ASSERT_TRUE(saved());

    // An unwritable state file: the change stays in memory, one error line.
    fs::remove(home.data_dir() / "state.json");
    // A directory in the file's place makes the save fail whatever user runs the test, which
    // permission bits would not do for root.
    fs::create_directories(home.data_dir() / "state.json");
    log.clear();
    apply(R"({"type": "UpdateSettings", "settings": {"network": "polygon"}})");
    EXPECT_EQ(state.data.settings.network, "polygon");
    const std::string text = log.text();
    const std::string line = "error Failed to save settings: ";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Searches again from just past the first hit, so a second identical error line would be
    // found.
    EXPECT_EQ(text.find(line, first + line.size()), std::string::npos) << "logged once";
}

TEST_F(HandleActionTest, LockClearsTheSessionButKeepsTheWalletList) {
    // Every piece of session state is filled in, so a field that Lock forgets to clear shows up
    // below. The key and seed bytes are mere filler.
    state.session_active = true;
    state.evm_keys.emplace("wallet-0", fennimar_utils::crypto::SecureBuffer(std::vector<std::uint8_t>(32, 1)));
    state.evm_addresses.emplace("wallet-0", "0xa");
    state.seed.emplace(std::vector<std::uint8_t>(64, 2));
    state.session_passphrase.emplace("pw");
    state.master_key = "mk";
    state.external_address = "0xext";
    state.admin_tokens = {"t1", "t2"};
    state.wallets.push_back({.id = "wallet-0"});
    apply(R"({"type": "Lock"})");
    EXPECT_FALSE(state.session_active);
    EXPECT_TRUE(state.evm_keys.empty());
    EXPECT_TRUE(state.evm_addresses.empty());
    EXPECT_FALSE(state.seed);
    EXPECT_FALSE(state.session_passphrase);
    EXPECT_FALSE(state.master_key);
    EXPECT_FALSE(state.external_address);
    EXPECT_TRUE(state.admin_tokens.empty());
    EXPECT_EQ(state.wallets.size(), 1u);

    // Without any session the tokens still go.
    state.admin_tokens = {"t3"};
    apply(R"({"type": "Lock"})");
    EXPECT_TRUE(state.admin_tokens.empty());
    EXPECT_TRUE(log.contains("info Locking wallet session"));
}

// A successful unlock fills the session, and a failed one ends a session that was already open
// instead of leaving the old keys in use.
TEST_F(HandleActionTest, UnlockInstallsKeysOrEndsTheSession) {
    set_seed_unlocker([](const std::string& passphrase) -> fennimar_utils::Result<WalletSession> {
        if (passphrase != "right") return fennimar_utils::err("decryption failed (wrong passphrase?)");
        WalletSession s;
        // Two keys but only one address, so the "2 wallets" expected in the log follows the number
        // of keys.
        s.evm_keys.emplace("wallet-0", fennimar_utils::crypto::SecureBuffer(std::vector<std::uint8_t>(32, 7)));
        s.evm_keys.emplace("wallet-1", fennimar_utils::crypto::SecureBuffer(std::vector<std::uint8_t>(32, 8)));
        s.evm_addresses.emplace("wallet-0", "0xa");
        s.seed.emplace(std::vector<std::uint8_t>(64, 9));
        return s;
    });
    // Neither value comes from the unlocker; they are set to show that both a successful and a
    // failed unlock leave them alone, whereas Lock clears them.
    state.admin_tokens = {"kept"};
    state.master_key = "mk";
    apply(R"({"type": "Unlock", "passphrase": "right"})");
    EXPECT_TRUE(state.session_active);
    EXPECT_EQ(state.evm_keys.size(), 2u);
    ASSERT_TRUE(state.seed);
    EXPECT_EQ((*state.seed)[0], 9);
    EXPECT_FALSE(state.session_passphrase) << "the passphrase is not kept";
    EXPECT_EQ(state.admin_tokens, (std::unordered_set<std::string>{"kept"})) << "no token issued";
    EXPECT_TRUE(log.contains("info Wallet session unlocked (2 wallets)"));

    apply(R"({"type": "Unlock", "passphrase": "wrong"})");
    EXPECT_FALSE(state.session_active);
    EXPECT_TRUE(state.evm_keys.empty());
    EXPECT_FALSE(state.seed);
    EXPECT_EQ(state.master_key, "mk");
    EXPECT_EQ(state.admin_tokens.size(), 1u);
    EXPECT_TRUE(log.contains("error Unlock failed: || CODE: General || Message: `decryption failed (wrong passphrase?)`"));
    // The error text itself contains "wrong passphrase?", so the search includes the closing
    // quote, as in the sent JSON, to find only an echo of the passphrase.
    EXPECT_EQ(log.text().find("wrong\""), std::string::npos);
    EXPECT_FALSE(saved());
}

TEST_F(HandleActionTest, UnlockOpensTheWalletFilesThemselves) {
    // No wallet at all: an empty session, and the session counts as open.
    apply(R"({"type": "Unlock", "passphrase": "anything"})");
    EXPECT_TRUE(state.session_active);
    EXPECT_TRUE(state.evm_keys.empty());
    EXPECT_FALSE(state.seed);
    EXPECT_TRUE(log.contains("info Wallet session unlocked (0 wallets)")) << log.text();

    // A wallet kept in key.json only: the passphrase must open that file.
    auto path = wallet::key_path();
    ASSERT_TRUE(path);
    // The keystore is encrypted under "right", the passphrase that the last Unlock below must
    // supply.
    auto keystore = fennimar_utils::crypto::Keystore::import_private_key(
        fennimar_utils::crypto::Chain::Ethereum, "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
        "right");
    ASSERT_TRUE(keystore) << keystore.error().to_string();
    ASSERT_TRUE(keystore->save(*path));
    log.clear();
    apply(R"({"type": "Unlock", "passphrase": "wrong"})");
    // The session opened by the first Unlock, with no wallets, is closed again by this failure.
    EXPECT_FALSE(state.session_active);
    EXPECT_TRUE(log.contains("error Unlock failed: ")) << log.text();
    EXPECT_FALSE(log.contains("wrong\""));
    apply(R"({"type": "Unlock", "passphrase": "right"})");
    EXPECT_TRUE(state.session_active);
    // The single key file appears under the id "wallet-0", with the address that the keystore
    // computed on import.
    EXPECT_EQ(state.evm_addresses.at("wallet-0"), keystore->address);
    EXPECT_TRUE(log.contains("info Wallet session unlocked (1 wallets)")) << log.text();
}

}  // namespace
}  // namespace velantrine::server::state
