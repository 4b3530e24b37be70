#include "rest_app.hpp"

#include <gtest/gtest.h>

#include "fennimar_utils/build_info.hpp"
#include "backend/proxy_fixture_test.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server {
namespace {

using net::Request;
using net::Response;
using vtn::testing::run_async;

Request get(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    r.local_port = 5000;
    r.headers.emplace_back("Host", "127.0.0.1:5000");
    return r;
}

struct RestAppTest : ::testing::Test {
    std::shared_ptr<Router> app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                                                  .shutdown = std::make_shared<ShutdownHandles>()});
    Response call(Request r) { return run_async(app->handle(r)); }
};

TEST_F(RestAppTest, PingHealthAndCapsNeedNoKey) {
    auto ping = call(get("/api/ping"));
    EXPECT_EQ(ping.status, 200u);
    EXPECT_EQ(ping.body, "pong");
    EXPECT_FALSE(net::get_header(ping.headers, "Content-Type"));

    auto health = call(get("/api/health"));
    EXPECT_EQ(health.body, std::string(R"({"status":"ok","version":")") + fennimar_utils::build_info::kVersion + "\"}");

    auto caps = call(get("/api/native/caps"));
    ASSERT_EQ(caps.status, 200u);
    auto j = nlohmann::json::parse(caps.body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "build", "features", "native", "platform", "version"}));
    EXPECT_EQ(j["app"], "velantrine");
    EXPECT_EQ(j["native"], true);  // also in Tui mode
    EXPECT_EQ(j["build"], fennimar_utils::build_info::kBuildId);
    EXPECT_TRUE(j["features"].is_array());

    for (const auto* r : {&ping, &health, &caps}) {
        EXPECT_EQ(net::get_header(r->headers, "Cache-Control").value_or(""), "no-store, max-age=0");
        EXPECT_EQ(net::get_header(r->headers, "Pragma").value_or(""), "no-cache");
    }
}

TEST_F(RestAppTest, CapsListTheMiningThisPlatformOffers) {
    // Every engine runtime but the speech engines' is built for another
    // platform here; a runtime the user names makes its modality available.
    const std::vector<std::string> runtimes = {"VTN_RUNTIME_PATH_SD_SERVER", "VTN_RUNTIME_PATH_MLX_SERVE",
                                               "VTN_RUNTIME_PATH_LLAMA_SERVER", "VTN_RUNTIME_PATH_ACESTEP",
                                               "VTN_RUNTIME_PATH_PELMOR"};
    struct Case {
        std::vector<std::string> installed;
        std::vector<std::string> features;
    };
    const std::vector<Case> cases = {
        {{}, {"local_wallet", "mining", "tts_mining", "stt_mining", "provider"}},
        {{"VTN_RUNTIME_PATH_LLAMA_SERVER"},
         {"local_wallet", "mining", "tts_mining", "stt_mining", "provider", "chat_mining"}},
        {{"VTN_RUNTIME_PATH_PELMOR", "VTN_RUNTIME_PATH_ACESTEP"},
         {"local_wallet", "mining", "tts_mining", "stt_mining", "provider", "music_mining", "decision_mining"}},
        {runtimes,
         {"local_wallet", "mining", "tts_mining", "stt_mining", "provider", "image_mining", "video_mining",
          "chat_mining", "music_mining", "decision_mining"}},
    };
    vtn::testing::ScopedEnv macos_music("VTN_ACESTEP_RUNTIME", nullptr);
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<vtn::testing::ScopedEnv>> env;
        for (const auto& name : runtimes) {
            const bool installed = std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
            env.push_back(
                std::make_unique<vtn::testing::ScopedEnv>(name.c_str(), installed ? "/opt/runtime" : nullptr));
        }
        auto j = nlohmann::json::parse(call(get("/api/native/caps")).body);
        EXPECT_EQ(j["features"].get<std::vector<std::string>>(), c.features) << j["features"].dump();
    }
}

using LiveRestApp = testing::LiveProxy;

TEST_F(LiveRestApp, RefusalsBeforeAnyHandlerCarryTheNoCacheHeaders) {
    serve(1024);
    struct Case {
        std::string method, target;
        net::Headers headers;
        std::string body;
        int status;
    };
    const std::string json_type = "application/json";
    const std::vector<Case> cases = {
        {"GET", "/api/health", {{"Host", "evil.example"}}, "", 403},
        {"GET", "/api/health", {{"Origin", "http://evil.example"}}, "", 403},
        // Told to wait, the client sends no byte of a body that is refused.
        {"POST", "/api/settings", {{"Content-Type", json_type}, {"Expect", "100-continue"}},
         std::string(kJsonBodyLimit + 1, ' '), 413},
        {"PUT", "/api/upload", {}, std::string(1025, 'x'), 413},
    };
    for (const auto& c : cases) {
        auto res = fetch(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(fennimar_utils::http::header_value(res.headers, "Cache-Control").value_or(""), "no-store, max-age=0")
            << c.method << " " << c.target;
        EXPECT_EQ(fennimar_utils::http::header_value(res.headers, "Pragma").value_or(""), "no-cache");
    }
}

TEST_F(LiveRestApp, BearerKeyIsTheWholeHeaderValueAsSent) {
    serve();
    const std::string invalid = "invalid or expired API key";
    struct Case {
        std::string authorization;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"Bearer " + testing::kLocalToken, 200},
                                           {"Bearer " + testing::kLocalToken + " ", 401},
                                           {"Bearer " + testing::kLocalToken + "\t", 401},
                                           {"Bearer " + testing::kLocalToken + " \t ", 401}}) {
        auto res = fetch("GET", "/api/v1/me", {{"Authorization", c.authorization}});
        EXPECT_EQ(res.status, c.status) << ::testing::PrintToString(c.authorization);
        if (res.status == 401) {
            EXPECT_EQ(nlohmann::json::parse(res.body)["error"]["message"], invalid);
        }
    }
}

TEST_F(RestAppTest, BuildIdHasItsFixedShape) {
    const std::string id = fennimar_utils::build_info::kBuildId;
    ASSERT_EQ(id.size(), 18u);
    EXPECT_EQ(id.substr(0, 7).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[7], '-');
    EXPECT_EQ(id.substr(8).find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(RestAppTest, TuiModeAnswersOnlyItsOwnTable) {
    // The groups Native mode adds, each with its own answer to an empty request
    // (a path that fell through would reach the backend proxy or 404 instead).
    struct Case {
        std::string method, path;
        unsigned native_status;
    };
    const std::vector<Case> native_only{{"GET", "/api/native/biometric/status", 200},
                                        {"GET", "/api/native/provider/state", 401},
                                        {"POST", "/api/tts/speech", 400},
                                        {"POST", "/v1/chat/completions", 400},
                                        {"POST", "/v1/decide", 400}};
    auto paths = native_only;
    paths.insert(paths.end(), {{"GET", "/api/web/personas", 0}, {"POST", "/api/native/caps", 0}, {"GET", "/", 0},
                               {"GET", "/api/unknown", 0}});
    for (const auto& c : paths) {
        auto res = call(get(c.path, c.method));
        EXPECT_EQ(res.status, 404u) << c.method << " " << c.path;
        EXPECT_TRUE(res.body.empty());
    }
    auto native = build_rest_app({.state = std::make_shared<state::StateLock>(),
                                  .shutdown = std::make_shared<ShutdownHandles>(),
                                  .native = true});
    for (const auto& c : native_only) {
        auto req = get(c.path, c.method);
        auto res = run_async(native->handle(req));
        EXPECT_EQ(res.status, c.native_status) << c.method << " " << c.path << ": " << res.body;
    }
}

TEST_F(RestAppTest, ProtectedRouteWithoutKeyIsRefused) {
    auto res = call(get("/api/v1/me"));
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body,
              R"({"error":{"code":"unauthorized","message":"missing or invalid Authorization header","type":"auth_error"}})");
}

TEST_F(RestAppTest, ShutdownAnswersAndRaisesTheFlag) {
    auto handles = std::make_shared<ShutdownHandles>();
    handles->shutdown_tx = std::make_shared<fennimar_utils::async::Watch<bool>>(false);
    auto with_handles = build_rest_app({.state = std::make_shared<state::StateLock>(), .shutdown = handles});
    for (int i = 0; i < 2; ++i) {  // a second call answers the same and stops nothing new
        auto req = get("/api/shutdown", "POST");
        auto res = run_async(with_handles->handle(req));
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, R"({"status":"shutting_down"})");
    }
    EXPECT_TRUE(handles->shutdown_tx->get());
}

}  // namespace
}  // namespace velantrine::server
