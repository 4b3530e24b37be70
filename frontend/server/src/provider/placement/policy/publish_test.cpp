#include "provider/placement/policy/publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/config.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::placement::policy {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A backend that records every body and answers with a fixed status or error.
struct FakeBackend {
    Result<std::uint16_t> answer = 200;
    std::vector<nlohmann::ordered_json> bodies;
};

boost::asio::awaitable<Result<std::uint16_t>> fake_post(std::shared_ptr<FakeBackend> backend,
                                                        nlohmann::ordered_json body) {
    backend->bodies.push_back(std::move(body));
    co_return backend->answer;
}

PolicyPost post_to(std::shared_ptr<FakeBackend> backend) {
    return [backend](nlohmann::ordered_json body) { return fake_post(backend, std::move(body)); };
}

RouterConfig edited_policy() {
    RouterConfig config = RouterConfig::default_config();
    config.enabled = true;
    config.active_preset = "gaming";
    config.presets["gaming"] = Preset{.warm = {warm("tts", 3)}};
    config.presets["eco"] = Preset{};  // a built-in name: never published
    return config;
}

Result<RouterConfig> persist(const RouterConfig& config, const fs::path& path, std::shared_ptr<FakeBackend> backend) {
    return vtn::testing::run_async(persist_policy(config, path, post_to(std::move(backend))));
}

class PolicyPublishTest : public ::testing::Test {
protected:
    fs::path path() const { return config_path(home_.data_dir()); }
    vtn::testing::TempHome home_;
};

TEST_F(PolicyPublishTest, SendsOnlyCustomPresetsAndSavesAfterA2xx) {
    for (const std::uint16_t status : {200, 204, 299}) {
        fs::remove(path());
        auto backend = std::make_shared<FakeBackend>();
        backend->answer = status;
        auto stored = persist(edited_policy(), path(), backend);
        ASSERT_TRUE(stored) << status << ": " << stored.error().to_string();

        ASSERT_EQ(backend->bodies.size(), 1u);
        const auto& body = backend->bodies[0];
        EXPECT_EQ(body["presets"].size(), 1u);
        EXPECT_TRUE(body["presets"].contains("gaming"));
        EXPECT_EQ(body["active_preset"], "gaming");
        EXPECT_EQ(body["enabled"], true);

        RouterConfig expected = edited_policy().with_builtins();
        EXPECT_EQ(*stored, expected);
        EXPECT_EQ(stored->presets.at("eco"), Preset{.idle_teardown_secs = 120});
        auto loaded = load_config(path());
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(*loaded, expected);
    }
}

TEST_F(PolicyPublishTest, RefusedOrFailedPostStoresNothing) {
    ASSERT_TRUE(save_config(path(), RouterConfig::default_config()));
    const std::string before = read_text(path());
    struct Case {
        Result<std::uint16_t> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {500, "POST /api/mining/policy -> HTTP 500"},
        {404, "POST /api/mining/policy -> HTTP 404"},
        {199, "POST /api/mining/policy -> HTTP 199"},
        {300, "POST /api/mining/policy -> HTTP 300"},
        {fennimar_utils::fail(fennimar_utils::NetError::from_text("connection refused")), "connection refused"},
    };
    for (const Case& c : cases) {
        auto backend = std::make_shared<FakeBackend>();
        backend->answer = c.answer;
        auto stored = persist(edited_policy(), path(), backend);
        ASSERT_FALSE(stored) << c.error;
        EXPECT_EQ(stored.error().message, c.error);
        EXPECT_EQ(backend->bodies.size(), 1u);
        EXPECT_EQ(read_text(path()), before) << c.error;
    }
}

TEST_F(PolicyPublishTest, AFailedSaveAfterAcceptanceIsNoFailure) {
    std::ofstream(home_.path() / "blocked") << "x";
    auto backend = std::make_shared<FakeBackend>();
    auto stored = persist(edited_policy(), home_.path() / "blocked" / "mining-router.json", backend);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->active_preset, "gaming");
}

TEST_F(PolicyPublishTest, BackendPolicyIsAdoptedOnlyWhenItReads) {
    const auto adopted = adopt_backend_policy(
        nlohmann::json::parse(R"({"enabled": true, "presets": {"night": {}, "mine": {"idle_teardown_secs": 5}}})"),
        path());
    ASSERT_TRUE(adopted);
    EXPECT_TRUE(adopted->enabled);
    EXPECT_EQ(adopted->active_preset, "balanced");
    EXPECT_EQ(adopted->custom_preset_names(), std::vector<std::string>{"mine"});
    EXPECT_EQ(adopted->presets.at("night").on_break_end, "restore_warm");
    auto loaded = load_config(path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *adopted);

    const std::string before = read_text(path());
    for (const char* bad : {R"({"enabled": "yes"})", R"({"presets": {"p": {"warm": [{}]}}})", "42"}) {
        const auto j = nlohmann::json::parse(bad);
        EXPECT_FALSE(adopt_backend_policy(j, path())) << bad;
    }
    EXPECT_EQ(read_text(path()), before);
}

}  // namespace
}  // namespace velantrine::server::provider::placement::policy
