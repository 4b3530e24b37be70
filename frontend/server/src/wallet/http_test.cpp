// The wallet end to end over HTTP on a fresh HOME, with balances from a fake
// JSON-RPC node.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <chrono>
#include <thread>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/derive.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/fake_rpc_node.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "wallet/files.hpp"

namespace velantrine::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;
using json = nlohmann::json;
using vtn::testing::FakeRpcNode;

// Runs the real server on a loopback port, with the test thread as its HTTP client. The handlers
// work on the same state object as `shared`, so a test can inspect or change the state without a
// request. Members are destroyed in reverse order, which keeps the temporary home and the
// io_context alive until the server and the work guard are gone.
struct WalletOverHttp : ::testing::Test {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    // Without this guard run() would return as soon as no work was pending, and the server threads
    // would end.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::shared_ptr<net::HttpServer> rest;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        // Sign-ins after an unlock fail at once here instead of reaching out.
        ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:9", 1);
        auto app = build_rest_app({.state = shared,
                                   .shutdown = std::make_shared<ShutdownHandles>(),
                                   .sync_nudge = std::make_shared<fennimar_utils::async::Notify>()});
        // Port 0 lets the system pick a free port, which call() reads back from the server.
        auto r = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(r);
        rest = *r;
        rest->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    void TearDown() override {
        ::unsetenv("VELANTRINE_BACKEND_URL");
        // TearDown also runs after a failed assertion in SetUp, when there may be no server yet.
        if (rest) rest->stop();
        work.reset();
        // stop() makes run() return even with work pending, so the joins below cannot hang on an
        // idle connection. The threads must be joined before their destructors run, or the process
        // terminates.
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    // Sends one request and blocks until the reply is there. An empty token sends no Authorization
    // header and a null body sends no content. An HTTP error status is returned as a normal
    // response, while a transport failure throws and so fails the test.
    HttpResponse call(const std::string& method, const std::string& path, const std::string& token = {},
                      const json& body = nullptr) {
        HttpRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(rest->port()) + path;
        if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
        if (!body.is_null()) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body.dump();
        }
        req.total_timeout = 30s;
        return vtn::testing::run_async([&]() -> asio::awaitable<HttpResponse> {
            CurlClient client(co_await asio::this_coro::executor);
            auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
            if (!res) throw std::runtime_error(res.error().to_string());
            co_return *res;
        }());
    }
    json body_of(const HttpResponse& r) { return json::parse(r.body); }
    // Changes the setting in memory only, without going through a route.
    void use_rpc(const std::string& url) {
        shared->write([&](state::AppState& s) { s.data.settings.custom_rpc_url = url; });
    }
};

// One long test, because each step needs what the earlier ones left behind: the seed file, the
// token, the manifest entry and the open session.
TEST_F(WalletOverHttp, CreateLockUnlockExportAgentsAndBalances) {
    EXPECT_EQ(call("GET", "/api/wallet/exists").body, R"({"has_wallets":false})");

    auto created = call("POST", "/api/wallet/init-seed", {}, {{"passphrase", "correct horse"}});
    ASSERT_EQ(created.status, 200) << created.body;
    auto c = body_of(created);
    const std::string address = c["address"], mnemonic = c["mnemonic"];
    std::string token = c["admin_token"];
    // Eleven spaces separate the twelve words of the phrase.
    EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 11);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(call("GET", "/api/wallet/exists").body, R"({"has_wallets":true})");
    // The refusal protects the first phrase, and the steps below still unlock with its passphrase.
    EXPECT_EQ(call("POST", "/api/wallet/init-seed", {}, {{"passphrase", "other"}}).body,
              R"({"error":"a seed phrase already exists"})");

    // Lock revokes the token; a wrong passphrase is refused and keeps nothing open.
    EXPECT_EQ(call("POST", "/api/wallet/lock", token).status, 200);
    EXPECT_EQ(call("GET", "/api/wallet/all", token).status, 401);
    auto wrong = call("POST", "/api/wallet/unlock", {}, {{"passphrase", "correct horse!"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(body_of(wrong)["error"].get<std::string>().find("decryption failed (wrong passphrase?)"),
              std::string::npos);
    // Looks at the state directly, since a 400 alone would not prove that the session stayed
    // closed.
    EXPECT_FALSE(shared->read([](const state::AppState& s) { return s.session_active; }));

    auto unlocked = call("POST", "/api/wallet/unlock", {}, {{"passphrase", "correct horse"}});
    ASSERT_EQ(unlocked.status, 200) << unlocked.body;
    auto u = body_of(unlocked);
    // The same address after a lock shows that the stored phrase decrypts and derives to the same
    // wallet.
    EXPECT_EQ(u["address"], address);
    EXPECT_EQ(u["wallets_unlocked"], 1);
    token = u["admin_token"];
    // Compares raw text because nlohmann::json sorts its keys, so the parsed copy cannot show the
    // order. The expected prefix is 12 characters long.
    EXPECT_EQ(unlocked.body.substr(0, 12), R"({"address":")");  // members in the documented order

    // Export: a wrong passphrase changes nothing, the right one reveals the phrase.
    EXPECT_EQ(call("POST", "/api/wallet/export-seed", token, {{"passphrase", "nope"}}).body,
              R"({"error":"wrong passphrase"})");
    EXPECT_EQ(body_of(call("POST", "/api/wallet/export-seed", token, {{"passphrase", "correct horse"}}))["mnemonic"],
              mnemonic);
    auto key = body_of(call("POST", "/api/wallet/export-private-key", token, {{"passphrase", "correct horse"}}));
    // 66 characters are a two-character prefix and 64 hex digits, for a key of 32 bytes.
    EXPECT_EQ(key["private_key"].get<std::string>().size(), 66u);

    // An agent wallet as agent creation records it, picked up by the next unlock.
    auto manifest = wallet::load_manifest();
    // Index 0 is the main wallet already listed, so the next unlock should count two. Saving the
    // manifest alone does not open the new wallet.
    manifest.wallets.push_back({1, wallet::WalletType::Agent, "Agent 1"});
    ASSERT_TRUE(wallet::save_manifest(manifest));
    // The token from this unlock is left unused on purpose: the calls below go on with the earlier
    // one.
    auto again = body_of(call("POST", "/api/wallet/unlock", {}, {{"passphrase", "correct horse"}}));
    EXPECT_EQ(again["wallets_unlocked"], 2);
    EXPECT_EQ(call("GET", "/api/wallet/all", token).status, 200);  // earlier tokens stay valid

    FakeRpcNode node;
    // 1.5 × 10^18 raw units: 1.50 USDT where the token has 18 decimals.
    node.on("eth_call", FakeRpcNode::Reply::result("0x14d1120d7b160000"));
    // This is 10^18 raw units, which makes 1.00 of a native coin with 18 decimals.
    node.on("eth_getBalance", FakeRpcNode::Reply::result("0xde0b6b3a7640000"));
    // 1000000 lamports divided by 10^9 per SOL gives the 0.001 expected below.
    node.on("getBalance", FakeRpcNode::Reply::result({{"context", {{"slot", 1}}}, {"value", 1000000}}));
    // The amount 1234567 with 6 decimals reads as 1.234567.
    node.on("getTokenAccountsByOwner",
            FakeRpcNode::Reply::result(
                {{"value",
                  {{{"pubkey", "acc"},
                    {"account",
                     {{"data",
                       {{"parsed", {{"info", {{"tokenAmount", {{"amount", "1234567"}, {"decimals", 6}}}}}}}}}}}}}}}));

    struct Case {
        std::string network;
        std::string usdt;
        std::string native_symbol;
        std::string native;
    };
    // The node gives both EVM networks the same raw token amount, so only the decimals differ.
    // With 18 on bsc it is 1.50; with 6 on base, 1.5 × 10^18 / 10^6 gives 1500000000000.00.
    for (const Case& k : {Case{"bsc", "1.50", "BNB", "1.00"}, Case{"base", "1500000000000.00", "ETH", "1.00"},
                          Case{"solana", "1.234567", "SOL", "0.001"}}) {
        SCOPED_TRACE(k.network);
        ASSERT_EQ(call("POST", "/api/wallet/network", token, {{"network", k.network}}).status, 200);
        // Set again after each switch, so the refresh reaches the fake node whatever the switch
        // does to the setting.
        use_rpc(node.url());
        auto refreshed = body_of(call("POST", "/api/wallet/refresh", token));
        // Must stop the test on a mismatch, because the lines below index both entries.
        ASSERT_EQ(refreshed["wallets"].size(), 2u);
        const auto& main = refreshed["wallets"][0];
        EXPECT_EQ(main["id"], "wallet-0");
        EXPECT_EQ(refreshed["wallets"][1]["wallet_type"], "Agent");
        // JSON arrays compare in order, so USDT has to come before the native coin.
        EXPECT_EQ(main["balances"],
                  json::parse(R"([{"token":"USDT","balance":")" + k.usdt + R"("},{"token":")" + k.native_symbol +
                              R"(","balance":")" + k.native + R"("}])"));
        // On Solana the main address switches to the Solana one; on the EVM networks it stays the
        // address given at creation.
        if (k.network == "solana") EXPECT_EQ(main["address"], main["solana_address"]);
        else EXPECT_EQ(main["address"], address);
        // Both routes must give the same bytes, not just equal JSON.
        EXPECT_EQ(call("GET", "/api/wallet/balances", token).body, call("GET", "/api/wallet/all", token).body);
    }
}

}  // namespace
}  // namespace velantrine::server
