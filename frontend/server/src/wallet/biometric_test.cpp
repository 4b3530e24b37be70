/*
 * Drives the biometric routes through a real Router over a temporary data directory, with a
 * scripted provider in place of a platform facility. Each test sends requests with post() and
 * checks the JSON answers, and where it matters the biometric.json record on disk. The provider
 * and the prompt time-out are process-wide settings, so TearDown puts them back before the next
 * test. The cases run from no facility at all, through refusals that come before a prompt, to a
 * full cycle of enabling, unlocking and exporting with failures injected on the way.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "state/actions.hpp"
#include "fennimar_utils/fs.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "wallet/biometric.hpp"
#include "wallet/files.hpp"

namespace velantrine::server::wallet {
namespace {

namespace bio = native::biometric;
using json = nlohmann::json;
using vtn::testing::run_async;

// Padded Base64 takes four characters for each started group of three bytes, so the 12-byte nonce
// becomes 16 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
// own terminator.
std::string b64(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// Seals by prefixing a fixed nonce; opens by handing the sealed bytes back.
struct ScriptedProvider : bio::BiometricProvider {
    // While set, both seal and open fail with this error; resetting it brings the provider back to
    // normal.
    std::optional<bio::BiometricError> refuse;
    bool hang = false;                     // never answers
    std::optional<std::string> open_reply;  // answered instead of the sealed bytes
    bool available() const override { return true; }
    boost::asio::awaitable<std::expected<std::string, bio::BiometricError>> seal(std::string passphrase) override {
        if (refuse) co_return std::unexpected(*refuse);
        // The reply is one Base64 text of nonce and sealed bytes together: for "sealed pw" that is
        // 12 + 9 = 21 bytes. The first 12 must end up as the record's iv, which the enable test
        // checks.
        co_return b64("nonce-12byte" + passphrase);
    }
    boost::asio::awaitable<std::expected<std::string, bio::BiometricError>> open(std::string nonce,
                                                                                std::string sealed) override {
        if (refuse) co_return std::unexpected(*refuse);
        if (hang) {
            // The hour only has to be far longer than the 50 ms prompt time-out the test sets, so
            // that the time-out always ends the wait.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        if (open_reply) co_return *open_reply;
        // Both arguments arrive as decoded bytes while the reply goes back as Base64. Since seal
        // did not encrypt, returning the sealed part gives the original passphrase.
        EXPECT_EQ(nonce, "nonce-12byte");
        co_return b64(sealed);
    }
};

// home is declared first, so it is built before the state and the router and destroyed after them.
struct BiometricRoutes : ::testing::Test {
    vtn::testing::TempHome home;
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::unique_ptr<Router> app;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        // Sign-ins after an unlock fail at once here instead of reaching out.
        ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:9", 1);
        RouteTable t;
        // The wallet routes are needed beside the biometric ones, because the tests create and
        // lock wallets through them.
        configure_routes(t);
        configure_native_routes(t);
        app = std::make_unique<Router>(std::move(t), RestContext{.state = shared});
    }
    void TearDown() override {
        // Without these two resets a later test would inherit this one's provider or its 50 ms
        // time-out.
        bio::set_provider(nullptr);
        bio::set_prompt_timeout(std::chrono::seconds(60));
        ::unsetenv("VELANTRINE_BACKEND_URL");
    }
    // Calls the router directly, with no socket. An empty token leaves the Authorization header
    // out altogether, and a null body sends neither content nor Content-Type.
    net::Response post(const std::string& path, const std::string& token = {}, const json& body = nullptr,
                       const std::string& method = "POST") {
        net::Request r;
        r.method = method;
        r.path = r.target = path;
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        if (!body.is_null()) {
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = body.dump();
        }
        return run_async(app->handle(r));
    }
    std::string status() { return post("/api/native/biometric/status", {}, nullptr, "GET").body; }
    // Returns the parsed answer, from which the tests take admin_token, address and mnemonic.
    json create(const std::string& passphrase = "pw") {
        return json::parse(post("/api/wallet/init-seed", {}, {{"passphrase", passphrase}}).body);
    }
    std::filesystem::path record_file() const { return home.data_dir() / "biometric.json"; }
};

TEST_F(BiometricRoutes, WithoutAFacilityEverythingReportsUnavailable) {
    EXPECT_EQ(status(), R"({"available":false,"declined":false,"enabled":false})");
    // With no record the unlock stops at the record check, so the code is not_enabled even though
    // no facility exists either.
    EXPECT_EQ(post("/api/native/biometric/unlock").body,
              R"({"code":"not_enabled","error":"Biometric unlock is not enabled."})");
    const std::string token = create()["admin_token"];
    auto enable = post("/api/native/biometric/enable", token);
    EXPECT_EQ(enable.status, 400u);
    EXPECT_EQ(enable.body, R"({"code":"unavailable","error":"Biometric unlock is not available on this device."})");
    // A refused enable must leave no record behind.
    EXPECT_FALSE(std::filesystem::exists(record_file()));

    // Run twice because disabling must succeed both with no record and with one already declined.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/native/biometric/disable", token).status, 200u);
    EXPECT_EQ(fennimar_utils::fs::read_file_to_string(record_file()).value_or(""), R"({"version":1,"enabled":false})");
    // The file must be readable and writable by its owner only, mode 0600; the mask drops bits
    // outside the ordinary permissions.
    EXPECT_EQ(std::filesystem::status(record_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(status(), R"({"available":false,"declined":true,"enabled":false})");

    // An enabled record written elsewhere is honoured, but no prompt can open it here.
    std::ofstream(record_file()) << R"({"version":1,"enabled":true,"address":"0xabc","iv":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})";
    // The record counts as enabled, so the answer is no longer the 409 for not_enabled but a 400.
    EXPECT_EQ(post("/api/native/biometric/unlock").status, 400u);
    // An iv that cannot be decoded must end in the general error code.
    std::ofstream(record_file()) << R"({"enabled":true,"address":"0xabc","iv":"not base64!","ciphertext":"AAAA"})";
    EXPECT_EQ(json::parse(post("/api/native/biometric/unlock").body)["code"], "error");
}

TEST_F(BiometricRoutes, RefusalsBeforeAnyPrompt) {
    // Only key.json: the seed export says so before looking at any token.
    std::ofstream(home.data_dir() / "key.json") << "{}";
    EXPECT_EQ(post("/api/native/biometric/export-seed").body, R"({"error":"no seed phrase found"})");
    std::filesystem::remove(home.data_dir() / "key.json");
    EXPECT_EQ(post("/api/native/biometric/export-private-key").body, R"({"error":"no wallet found"})");

    const std::string token = create()["admin_token"];
    EXPECT_EQ(post("/api/native/biometric/export-seed").status, 401u);
    // Locking ends the token, so the enable below is turned away with 401 before its handler can
    // look at the session.
    post("/api/wallet/lock", token);
    EXPECT_EQ(post("/api/native/biometric/enable", token).status, 401u);
    // A token and an external address without an open session let the request past the key rule
    // and reach the handler's own "locked" answer.
    shared->write([](state::AppState& s) {
        s.admin_tokens.insert("ext");
        s.external_address = "0xext";
    });
    EXPECT_EQ(json::parse(post("/api/native/biometric/enable", "ext").body)["code"], "locked");

    // The UI's unlock keeps no passphrase, so there is nothing to seal.
    shared->write([](state::AppState& s) {
        auto action = state::parse_user_action(R"({"type":"Unlock","passphrase":"pw"})");
        ASSERT_TRUE(action);
        s.handle_action(std::move(*action));
        s.admin_tokens.insert("ui");
    });
    EXPECT_EQ(json::parse(post("/api/native/biometric/enable", "ui").body)["code"], "not_unlocked");
}

TEST_F(BiometricRoutes, ScriptedFacilityEnablesUnlocksAndExports) {
    auto provider = std::make_shared<ScriptedProvider>();
    bio::set_provider(provider);
    auto created = create("sealed pw");
    const std::string token = created["admin_token"];
    ASSERT_EQ(post("/api/native/biometric/enable", token).body, R"({"status":"ok"})");
    auto record = bio::read_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->address, created["address"]);
    EXPECT_EQ(record->iv, b64("nonce-12byte"));

    auto unlocked = post("/api/native/biometric/unlock");
    ASSERT_EQ(unlocked.status, 200u) << unlocked.body;
    EXPECT_EQ(json::parse(unlocked.body)["address"], created["address"]);
    // The token from creation still works after the biometric unlock, and the phrase must match
    // the one first handed out.
    EXPECT_EQ(json::parse(post("/api/native/biometric/export-seed", token).body)["mnemonic"], created["mnemonic"]);
    // 66 characters are "0x" and 64 hex digits for a 32-byte key.
    EXPECT_EQ(json::parse(post("/api/native/biometric/export-private-key", token).body)["private_key"].get<std::string>().size(), 66u);

    provider->refuse = bio::BiometricError::Cancelled;
    EXPECT_EQ(json::parse(post("/api/native/biometric/unlock").body)["code"], "cancelled");
    provider->refuse.reset();

    // A facility that never answers frees the one prompt slot after the time-out.
    bio::set_prompt_timeout(std::chrono::milliseconds(50));
    provider->hang = true;
    auto timed_out = post("/api/native/biometric/unlock");
    EXPECT_EQ(timed_out.status, 408u);
    EXPECT_EQ(json::parse(timed_out.body)["code"], "timeout");
    provider->hang = false;
    // A reply that is not UTF-8 text is no passphrase.
    provider->open_reply = b64("\xff\xfe\xfd");
    EXPECT_EQ(json::parse(post("/api/native/biometric/unlock").body)["code"], "error");
    provider->open_reply.reset();
    // Success here shows that the time-out released the prompt slot and that none of the failures
    // above removed the record.
    EXPECT_EQ(post("/api/native/biometric/unlock").status, 200u);

    // A record made for another wallet is dropped at the export.
    record->address = "0x0000000000000000000000000000000000000001";
    // Only the address changes; the iv and ciphertext could still be opened, so the refusal rests
    // on the address alone.
    ASSERT_TRUE(bio::write_record(*record));
    auto mismatch = post("/api/native/biometric/export-seed", token);
    EXPECT_EQ(mismatch.status, 400u);
    EXPECT_EQ(json::parse(mismatch.body)["code"], "invalidated");
    EXPECT_FALSE(bio::read_record());
    // The first mismatch removed the record, so the same call now reports not_enabled.
    EXPECT_EQ(json::parse(post("/api/native/biometric/export-seed", token).body)["code"], "not_enabled");

    // A new wallet drops the record made for the old one.
    ASSERT_TRUE(bio::write_record({.version = 1, .enabled = false}));
    // force is required because a phrase is already stored; without it the route answers 409. Even
    // a record that only says "declined" must go.
    EXPECT_EQ(post("/api/wallet/init-seed", {}, {{"passphrase", "another"}, {"force", true}}).status, 200u);
    EXPECT_FALSE(std::filesystem::exists(record_file()));
}

}  // namespace
}  // namespace velantrine::server::wallet
