/*
 * Drives the wallet routes through the real router without sockets, on a temporary home directory,
 * and checks both the answers and the files left behind. The fixture shares one AppState with the
 * app, so a test can plant tokens or look at the keys directly, while other tests call the loaders
 * in session.cpp to see what the files on disk would open. The cases cover manifest handling,
 * backups of replaced wallets, token revocation, unlock pacing and amount formatting. The last
 * test forks a child process and kills it in the middle of its writes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/keys.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "wallet/balances.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"

namespace velantrine::server::wallet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vtn::testing::run_async;

// Valid as it stands: import-seed accepts it, and BadInputChangesNothing misspells its last word
// to get a refusal.
constexpr const char* kPhraseB =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// Sign-ins after an unlock fail at once here instead of reaching out.
constexpr const char* kNoBackend = "http://127.0.0.1:9";
// The prefix and 64 hex digits, 66 characters in all; tests cut it with substr or skip the prefix
// with + 2.
constexpr const char* kKeyC = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Sorted because directory_iterator gives no fixed order, and one test compares two listings as a
// whole.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The REST app without sockets, on a fresh HOME.
struct WalletApp : ::testing::Test {
    // Declared first and so destroyed last: the app and the state are gone before the home
    // directory is.
    vtn::testing::TempHome home;
    // Kept outside the app so that tests can read and change the state behind the router, and can
    // build a second app on it.
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::shared_ptr<Router> app;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        ::setenv("VELANTRINE_BACKEND_URL", kNoBackend, 1);
        app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
    }
    // The environment belongs to the whole process, so the variable must not leak into later
    // tests.
    void TearDown() override { ::unsetenv("VELANTRINE_BACKEND_URL"); }
    // Sends one JSON request through the router and blocks until the answer is there. An empty
    // token sends no Authorization header at all; the Host port agrees with local_port.
    net::Response post(const std::string& path, const json& body, const std::string& token = {}) {
        net::Request r;
        r.method = "POST";
        r.path = r.target = path;
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        r.headers.emplace_back("Content-Type", "application/json");
        if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        r.body = body.dump();
        return run_async(app->handle(r));
    }
    fs::path dir() const { return home.data_dir(); }
};

TEST_F(WalletApp, ManifestRoundTripAndStrictReading) {
    EXPECT_TRUE(load_manifest().wallets.empty());
    // The second index is the largest 32-bit unsigned value, which would show up as negative if
    // any step treated it as signed.
    WalletManifest m{{{0, WalletType::Main, "Main Wallet"}, {4294967295u, WalletType::Agent, "A"}}};
    ASSERT_TRUE(save_manifest(m));
    EXPECT_EQ(load_manifest(), m);
    const auto text = fennimar_utils::fs::read_file_to_string(dir() / "wallets.json");
    // Pins the file's layout, two spaces per level and members in this order, not just its
    // content.
    EXPECT_NE(text->find("\"index\": 0,\n      \"wallet_type\": \"Main\",\n      \"label\": \"Main Wallet\""),
              std::string::npos);
    // Owner read and write only, with no bits for group or others.
    EXPECT_EQ(fs::status(dir() / "wallets.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(wallet_id(4294967295u), "wallet-4294967295");

    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. The extra member "note" does not cost the entry: one wallet is still read.
    std::ofstream(dir() / "wallets.json")
        << R"({"wallets":[{"index":0,"wallet_type":"Main","label":"M","note":"x"}]})";
    EXPECT_EQ(load_manifest().wallets.size(), 1u);
}

TEST_F(WalletApp, UnreadableManifestIsMovedAsideNotOverwritten) {
    // Two ways to be unreadable: sound JSON with an unknown wallet type, and text that is no JSON
    // at all.
    for (const char* bad : {R"({"wallets":[{"index":0,"wallet_type":"Cold","label":"x"}]})", "{not json"}) {
        SCOPED_TRACE(bad);
        std::ofstream(dir() / "wallets.json") << bad;
        EXPECT_TRUE(load_manifest().wallets.empty());
        EXPECT_FALSE(fs::exists(dir() / "wallets.json"));
        bool kept = false;
        // The copy is searched by prefix and content, since the rest of its name is not fixed and
        // the copy from the first round is still there in the second.
        for (const auto& name : names_in(dir()))
            if (name.starts_with("wallets.json.corrupt-") &&
                fennimar_utils::fs::read_file_to_string(dir() / name).value_or("") == bad)
                kept = true;
        EXPECT_TRUE(kept);
    }
}

// A manifest that could not be opened is no missing or corrupt one: the
// unlock fails with the reason, the file stays where it is, and the next
// unlock has the same wallets.
TEST_F(WalletApp, AManifestThatCannotBeOpenedFailsTheUnlockAndStays) {
    ASSERT_EQ(post("/api/wallet/init-seed", {{"passphrase", "right"}}).status, 200u);
    const auto first = post("/api/wallet/unlock", {{"passphrase", "right"}});
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto address = json::parse(first.body)["address"];
    ASSERT_TRUE(address.is_string());
    const auto before = fennimar_utils::fs::read_file_to_string(dir() / "wallets.json");
    ASSERT_TRUE(before);
    // Taken after a good unlock, so any file that appears or vanishes during a failed one shows up
    // in the comparison.
    const auto listed = names_in(dir());
    for (const int error : {EMFILE, EIO, EACCES}) {
        SCOPED_TRACE(error);
        // Makes just one open of the manifest fail with this error, which is why the unlock
        // further down can succeed without any cleanup.
        fennimar_utils::fs::fail_next_open_for_testing("wallets.json", error);
        const auto failed = post("/api/wallet/unlock", {{"passphrase", "right"}});
        EXPECT_NE(failed.status, 200u);
        // The system's own text for the error has to reach the caller, so that a passing fault can
        // be told from a wrong passphrase.
        EXPECT_NE(failed.body.find(std::error_code(error, std::generic_category()).message()), std::string::npos)
            << failed.body;
        EXPECT_EQ(names_in(dir()), listed) << "nothing moved aside";
        EXPECT_EQ(fennimar_utils::fs::read_file_to_string(dir() / "wallets.json").value_or(""), *before);
        const auto again = post("/api/wallet/unlock", {{"passphrase", "right"}});
        ASSERT_EQ(again.status, 200u) << again.body;
        // The same address shows that the wallet was reopened and not created anew.
        EXPECT_EQ(json::parse(again.body)["address"], address);
    }
}

TEST_F(WalletApp, NewWalletsKeepTheOldFilesAndAPhraseRetiresAnImportedKey) {
    ASSERT_EQ(post("/api/wallet/import-key", {{"private_key", kKeyC}, {"passphrase", "pw"}}).status, 200u);
    // The same key is imported a second time, so this import meets a key.json already in place.
    // The address is the same for both.
    const auto key_address = json::parse(post("/api/wallet/import-key", {{"private_key", kKeyC},
                                                                         {"passphrase", "pw"}}).body)["address"];
    auto imported = post("/api/wallet/import-seed", {{"mnemonic", kPhraseB}, {"passphrase", "pw2"}});
    ASSERT_EQ(imported.status, 200u) << imported.body;
    EXPECT_FALSE(key_exists());
    int key_backups = 0;
    for (const auto& name : names_in(dir())) {
        if (!name.starts_with("key.json.bak-")) continue;
        ++key_backups;
        EXPECT_EQ(fs::status(dir() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Loading needs no passphrase: the address can be read from the keystore before anything
        // is decrypted.
        auto old = fennimar_utils::crypto::Keystore::load(dir() / name);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->address, key_address);
    }
    EXPECT_GE(key_backups, 1);
    // The next unlock opens the phrase just imported, not the stale key.
    auto session = unlock_wallet("pw2");
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->evm_addresses.at("wallet-0"), json::parse(imported.body)["address"]);
    // Only the seed path fills this member; unlock_wallet leaves it empty when it opens a
    // key.json.
    EXPECT_TRUE(session->seed.has_value());
}

// Each forced re-creation keeps the seed it replaces: none is ever rotated out.
TEST_F(WalletApp, ForcedRecreationsKeepEveryEarlierSeed) {
    ASSERT_EQ(post("/api/wallet/init-seed", {{"passphrase", "first"}}).status, 200u);
    const auto original = fennimar_utils::fs::read_file_to_string(dir() / "seed.json");
    ASSERT_TRUE(original);
    // Holds the original and then the file after each of the 4 forced creations, 5 in all.
    // Dropping the last, which is still in place, leaves the 4 that must exist as backups.
    std::vector<std::string> seeds{*original};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(post("/api/wallet/init-seed", {{"passphrase", "pw" + std::to_string(i)}, {"force", true}}).status,
                  200u);
        seeds.push_back(*fennimar_utils::fs::read_file_to_string(dir() / "seed.json"));
    }
    seeds.pop_back();  // the one in place
    std::vector<std::string> backups;
    for (const auto& name : names_in(dir())) {
        if (!name.starts_with("seed.json.bak-")) continue;
        backups.push_back(*fennimar_utils::fs::read_file_to_string(dir() / name));
        EXPECT_EQ(fs::status(dir() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_EQ(backups.size(), seeds.size());
    // Backup names need not sort in order of creation, so both lists are sorted by content before
    // they are compared.
    std::sort(backups.begin(), backups.end());
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(backups, seeds);
    EXPECT_NE(std::find(backups.begin(), backups.end(), *original), backups.end());
    // The original still opens with its passphrase.
    for (const auto& name : names_in(dir()))
        if (name.starts_with("seed.json.bak-") &&
            *fennimar_utils::fs::read_file_to_string(dir() / name) == *original) {
            // The rename replaces the current seed.json, so unlock_seed below reads the original
            // file.
            fs::rename(dir() / name, dir() / "seed.json");
            break;
        }
    EXPECT_TRUE(unlock_seed("first"));
}

TEST_F(WalletApp, WrongPassphrasesArePacedAndTheRightOneUnlocksAfterThePause) {
    ASSERT_EQ(post("/api/wallet/init-seed", {{"passphrase", "right"}}).status, 200u);
    // A hand-driven clock: the pacer's callback shares this time point, so adding seconds here
    // passes the pause without sleeping.
    auto now = std::make_shared<UnlockPacer::Clock::time_point>(UnlockPacer::Clock::now());
    // Built again on the same state and home, this time with a pacer that uses the test's clock.
    // The wallet created above is still on disk.
    app = build_rest_app({.state = shared,
                          .shutdown = std::make_shared<ShutdownHandles>(),
                          .unlock_pacer = std::make_shared<UnlockPacer>([now] { return *now; })});
    const auto retry_after = [](const net::Response& res) {
        const auto value = net::get_header(res.headers, "Retry-After");
        // A missing header gives -1, which can't be mistaken for a real wait.
        return value ? std::stoi(std::string(*value)) : -1;
    };
    std::vector<int> waits;
    int wrong = 0;
    // Ten wrong answers and seven refusals take 17 posts; the limit of 40 only stops the loop if
    // the pause never ended.
    for (int attempt = 0; wrong < 10 && attempt < 40; ++attempt) {
        const auto res = post("/api/wallet/unlock", {{"passphrase", "wrong"}});
        if (res.status == 429u) {
            waits.push_back(retry_after(res));
            EXPECT_NE(res.body.find("too many wrong passphrases"), std::string::npos) << res.body;
            *now += std::chrono::seconds(waits.back());
        } else {
            EXPECT_EQ(res.status, 400u) << res.body;
            ++wrong;
        }
    }
    // The first 3 wrong attempts are free. Each of the other 7 is preceded by one refusal, and the
    // pause doubles from 1 to 32 until the seventh, 64, is cut to 60.
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60}));
    // While paced even the right passphrase waits; after the pause it unlocks.
    const auto early = post("/api/wallet/unlock", {{"passphrase", "right"}});
    EXPECT_EQ(early.status, 429u);
    // The tenth failure started a new pause at the cap, and the clock has not moved since.
    EXPECT_EQ(retry_after(early), 60);
    *now += std::chrono::seconds(60);
    EXPECT_EQ(post("/api/wallet/unlock", {{"passphrase", "right"}}).status, 200u);
    // The success ended the pacing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/wallet/unlock", {{"passphrase", "wrong"}}).status, 400u);
    // Three failures have been counted since the success, so the fourth attempt is refused before
    // its passphrase is looked at.
    EXPECT_EQ(post("/api/wallet/unlock", {{"passphrase", "wrong"}}).status, 429u);
}

TEST_F(WalletApp, AFailedImportLeavesTheOldWalletInPlace) {
    ASSERT_EQ(post("/api/wallet/init-seed", {{"passphrase", "old"}}).status, 200u);
    // A manifest that cannot be replaced fails the import after the new seed was written.
    fs::remove(dir() / "wallets.json");
    // A directory under the manifest's name can't be replaced by a file, which makes the save fail
    // late in the import.
    fs::create_directory(dir() / "wallets.json");
    auto failed = post("/api/wallet/import-seed", {{"mnemonic", kPhraseB}, {"passphrase", "new"}});
    EXPECT_EQ(failed.status, 500u);
    EXPECT_NE(failed.body.find("failed to save wallet manifest: "), std::string::npos) << failed.body;
    // A folder where the list should be is no list to unlock with; without it the old seed opens.
    EXPECT_FALSE(unlock_wallet("old"));
    // Removes the empty directory. With no manifest in the way, the next two checks show which
    // seed is in place: the old passphrase opens it and the new one does not.
    fs::remove(dir() / "wallets.json");
    EXPECT_TRUE(unlock_wallet("old"));
    EXPECT_FALSE(unlock_wallet("new"));
}

TEST_F(WalletApp, BadInputChangesNothing) {
    struct Case {
        std::string path;
        json body;
        unsigned status;
        std::string error_part;
    };
    // Passphrases of blanks or a tab count as absent. The short key keeps 64 of 66 characters, so
    // it lacks one byte of digits. The unlock case misnames its member and is refused for its
    // shape.
    for (const auto& k : std::vector<Case>{
             {"/api/wallet/init-seed", {{"passphrase", "   "}}, 400, "passphrase is required"},
             {"/api/wallet/import-seed", {{"mnemonic", kPhraseB}, {"passphrase", " "}}, 400, "passphrase is required"},
             {"/api/wallet/import-seed",
              {{"mnemonic", "legal winner thank year wave sausage worth useful legal winner thank yelow"},
               {"passphrase", "p"}},
              400,
              "invalid seed phrase: "},
             {"/api/wallet/import-key", {{"private_key", kKeyC}, {"passphrase", "\t"}}, 400, "passphrase is required"},
             {"/api/wallet/import-key", {{"private_key", std::string(kKeyC).substr(0, 64)}, {"passphrase", "p"}}, 400,
              ""},
             {"/api/wallet/unlock", {{"pass", "x"}}, 400, "missing field `passphrase`"},
         }) {
        SCOPED_TRACE(k.path + " " + k.body.dump());
        auto res = post(k.path, k.body);
        EXPECT_EQ(res.status, k.status);
        EXPECT_NE(res.body.find(k.error_part), std::string::npos) << res.body;
        // All cases share one home, so a file left by any of them would also fail the cases after
        // it.
        EXPECT_TRUE(names_in(dir()).size() == 3u);  // bin, themes, agents only
    }
}

TEST_F(WalletApp, WrongPassphraseEndsTheSessionAndRevokesEveryToken) {
    // The surrounding spaces are part of the passphrase: it must be repeated exactly, and the
    // trimmed form below counts as wrong.
    auto created = json::parse(post("/api/wallet/init-seed", {{"passphrase", " spaced "}}).body);
    const std::string first = created["admin_token"];
    auto second = json::parse(post("/api/wallet/unlock", {{"passphrase", " spaced "}}).body);
    ASSERT_EQ(second["wallets_unlocked"], 1);
    // This failure clears the whole token set, so the tokens from both the creation and the unlock
    // are refused with 401 afterwards.
    EXPECT_EQ(post("/api/wallet/unlock", {{"passphrase", "spaced"}}).status, 400u);
    for (const std::string& t : {first, second["admin_token"].get<std::string>()})
        EXPECT_EQ(post("/api/wallet/export-seed", {{"passphrase", " spaced "}}, t).status, 401u);
    // An export token without an open session is told to unlock first.
    shared->write([](state::AppState& s) { s.admin_tokens.insert("ext"); });
    // The planted token passes the token check, so this answer comes from the separate check for
    // an open session.
    EXPECT_EQ(post("/api/wallet/export-seed", {{"passphrase", " spaced "}}, "ext").body,
              R"({"error":"wallet session is not active -- unlock first"})");
}

TEST_F(WalletApp, ANewWalletEndsEveryEarlierToken) {
    // Well formed as an EVM address, so set-cold can serve as a probe: its status depends on the
    // token alone.
    const std::string cold = "0x" + std::string(40, '1');
    const std::vector<std::pair<std::string, json>> creations = {
        {"/api/wallet/init-seed", {{"passphrase", "pw"}}},
        {"/api/wallet/import-seed", {{"mnemonic", kPhraseB}, {"passphrase", "pw"}}},
        {"/api/wallet/import-key", {{"private_key", kKeyC}, {"passphrase", "pw"}}},
    };
    for (const auto& [path, body] : creations) {
        SCOPED_TRACE(path);
        for (const char* name : {"seed.json", "key.json", "wallets.json"}) fs::remove(dir() / name);
        // Without a wallet an unlock opens an empty session and hands out a token.
        auto early = json::parse(post("/api/wallet/unlock", {{"passphrase", "anything"}}).body);
        ASSERT_TRUE(early.contains("admin_token")) << early.dump();
        // A token from an ordinary unlock; the one planted next stands for a login that did not
        // come from this route. Creating a wallet must revoke both.
        const std::string before = early["admin_token"];
        shared->write([](state::AppState& s) { s.admin_tokens.insert("external-login"); });

        auto created = post(path, body);
        ASSERT_EQ(created.status, 200u) << created.body;
        const std::string token = json::parse(created.body)["admin_token"];
        for (const std::string& old : {before, std::string("external-login")})
            EXPECT_EQ(post("/api/wallet/set-cold", {{"address", cold}}, old).status, 401u);
        // The other half of the rule: the token handed out by the creation itself must work.
        EXPECT_EQ(post("/api/wallet/set-cold", {{"address", cold}}, token).status, 200u);
    }
}

TEST_F(WalletApp, ImportedKeyWinsUnlockAndExport) {
    ASSERT_EQ(post("/api/wallet/import-seed", {{"mnemonic", kPhraseB}, {"passphrase", "pw"}}).status, 200u);
    // The key is given without its prefix and with blanks around it. The import accepts this form,
    // and the export at the end returns it with the prefix and without the blanks.
    auto key = json::parse(post("/api/wallet/import-key", {{"private_key", std::string("  ") + (kKeyC + 2) + " "},
                                                          {"passphrase", "pw"}})
                               .body);
    // Seed and key were imported with the same passphrase, so the passphrase can't decide which of
    // them opens.
    auto unlocked = json::parse(post("/api/wallet/unlock", {{"passphrase", "pw"}}).body);
    EXPECT_EQ(unlocked["address"], key["address"]);
    EXPECT_EQ(unlocked["wallets_unlocked"], 1);
    // Confirms that the session came from the key alone: nothing derived from the phrase is left
    // in the state.
    EXPECT_TRUE(shared->read([](const state::AppState& s) { return s.solana_keys.empty() && !s.seed; }));
    auto exported = post("/api/wallet/export-private-key", {{"passphrase", "pw"}}, unlocked["admin_token"]);
    EXPECT_EQ(json::parse(exported.body)["private_key"], kKeyC);
}

TEST(WalletAmounts, HexQuantitiesAndDecimals) {
    struct Case {
        std::string hex;
        std::uint8_t decimals;
        std::string want;
    };
    // 0xde0b6b3a7640000 is 10^18, so 18 decimals give 1.00, and 0x16e360 is 1500000, so 6 decimals
    // give 1.50. An amount too small for two places keeps its digits, as 0.000001 does. 65 hex
    // digits exceed 256 bits and give 0.00, like text that is not hex.
    for (const auto& k : std::vector<Case>{{"0x0", 18, "0.00"},
                                           {"0x", 18, "0.00"},
                                           {"0x0x", 18, "0.00"},
                                           {"0xde0b6b3a7640000", 18, "1.00"},
                                           {"0x16e360", 6, "1.50"},
                                           {"0x2710", 6, "0.01"},
                                           {"0x1", 6, "0.000001"},
                                           {"0x" + std::string(65, '1'), 18, "0.00"},
                                           {"0xzz", 18, "0.00"}}) {
        EXPECT_EQ(hex_to_amount(k.hex, k.decimals), k.want) << k.hex;
    }
}

// Up to 10 characters stay whole. From 11 on the first six and last four remain around the dots,
// so "0123456789a" loses only its 6.
TEST(WalletAmounts, ShortenAddress) {
    EXPECT_EQ(shorten_address(""), "");
    EXPECT_EQ(shorten_address("0123456789"), "0123456789");
    EXPECT_EQ(shorten_address("0123456789a"), "012345...789a");
    EXPECT_EQ(shorten_address("0x52908400098527886E0F7030069857D2E4169EE7"), "0x5290...9EE7");
}

// A creation or import killed at any moment leaves a wallet that opens with
// the old or the new passphrase.
TEST(WalletCrashSafety, KillDuringCreationOrImportKeepsAWalletThatUnlocks) {
    vtn::testing::TempHome home;
    ASSERT_TRUE(state::verify_runtime());
    ::setenv("VELANTRINE_BACKEND_URL", kNoBackend, 1);
    {
        auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                                   .shutdown = std::make_shared<ShutdownHandles>()});
        net::Request r;
        r.method = "POST";
        r.path = r.target = "/api/wallet/init-seed";
        r.local_port = 5000;
        r.headers = {{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}};
        r.body = R"({"passphrase":"old"})";
        // The wallet under "old" has to exist before the first kill, or there would be nothing to
        // keep. The app goes out of scope here, before any fork.
        ASSERT_EQ(run_async(app->handle(r)).status, 200u);
    }
    // A fixed seed repeats the same series of delays on each run with the same library; where the
    // kill lands still depends on timing.
    std::mt19937 rng(12345);
    // The home is not reset between rounds, so each child starts from whatever the last kill left
    // behind.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                                       .shutdown = std::make_shared<ShutdownHandles>()});
            // Endless on purpose: the child must never return into the test framework, and only
            // the kill ends it.
            for (int i = 0;; ++i) {
                net::Request r;
                r.method = "POST";
                r.local_port = 5000;
                r.headers = {{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}};
                // The round shifts the starting point, so that each operation gets to run first.
                // Round 0 begins with init-seed, round 1 with import-seed, round 2 with
                // import-key.
                const int kind = (i + round) % 3;
                r.path = r.target = kind == 0   ? "/api/wallet/init-seed"
                                    : kind == 1 ? "/api/wallet/import-seed"
                                                : "/api/wallet/import-key";
                // A wallet already exists, so init-seed has to be forced.
                r.body = kind == 0 ? R"({"passphrase":"new","force":true})"
                         : kind == 1
                             ? json{{"mnemonic", kPhraseB}, {"passphrase", "new"}}.dump()
                             : json{{"private_key", kKeyC}, {"passphrase", "new"}}.dump();
                run_async(app->handle(r));
            }
        }
        // Between 50 and 1500 ms, to catch the child at different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Waiting for the child first means that nothing writes to the files any more. Either
        // passphrase will do, since the kill may fall before or after the switch to the new
        // wallet.
        const bool opens = unlock_wallet("old").has_value() || unlock_wallet("new").has_value();
        EXPECT_TRUE(opens) << "round " << round;
        // Needed beside the check above: with both files gone unlock_wallet succeeds with an empty
        // session, so a lost wallet would otherwise pass.
        EXPECT_TRUE(seed_exists() || key_exists());
    }
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

}  // namespace
}  // namespace velantrine::server::wallet
