#include "settings/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture_test.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "settings/themes.hpp"

namespace velantrine::server::settings {
namespace {

namespace fs = std::filesystem;
using net::Request;
using net::Response;
using vtn::testing::run_async;
using vtn::testing::TempHome;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The REST application on a fresh data directory with one active token.
struct SettingsRoutesTest : ::testing::Test {
    TempHome home;
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::shared_ptr<Router> app;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        settings::write_default_themes();
        shared->write([](state::AppState& s) { s.admin_tokens.insert(kToken); });
        app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
    }

    Response call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                  bool with_key = true) {
        Request r;
        r.method = std::move(method);
        r.path = r.target = std::move(path);
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        if (with_key) r.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
        if (body) {
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = *body;
        }
        return run_async(app->handle(r));
    }
    state::Settings stored() const {
        return shared->read([](const state::AppState& s) { return s.data.settings; });
    }
    void block_state_file() const { fs::create_directories(home.data_dir() / "state.json"); }
};

TEST_F(SettingsRoutesTest, SettingsReplaceTheWholeRecord) {
    auto fresh = call("GET", "/api/settings");
    ASSERT_EQ(fresh.status, 200u);
    EXPECT_EQ(fresh.body, nlohmann::ordered_json(state::Settings::defaults()).dump());

    shared->write([](state::AppState& s) {
        s.data.settings.mining_device_id = "dev";
        s.data.settings.boxes_device_id = "boxes-dev";
        s.data.settings.provider_desired = {"model"};
    });
    auto set = call("POST", "/api/settings", R"({"network": "unknown-net"})");
    EXPECT_EQ(set.status, 200u);
    EXPECT_EQ(set.body, R"({"status":"ok"})");
    auto s = stored();
    EXPECT_EQ(s.network, "unknown-net") << "stored without a check";
    EXPECT_TRUE(s.provider_desired.empty());
    // The device's identities stay unless the body names others.
    EXPECT_EQ(s.mining_device_id, "dev");
    EXPECT_EQ(s.boxes_device_id, "boxes-dev");
    std::ifstream file(home.data_dir() / "state.json");
    EXPECT_EQ(nlohmann::json::parse(file)["settings"]["network"], "unknown-net");
    for (const char* left_out : {R"({"boxes_device_id": null, "mining_device_id": ""})", "{}"}) {
        ASSERT_EQ(call("POST", "/api/settings", left_out).status, 200u) << left_out;
        EXPECT_EQ(stored().boxes_device_id, "boxes-dev") << left_out;
        EXPECT_EQ(stored().mining_device_id, "dev") << left_out;
    }
    ASSERT_EQ(call("POST", "/api/settings", R"({"boxes_device_id": "b2", "mining_device_id": "m2"})").status, 200u);
    EXPECT_EQ(stored().boxes_device_id, "b2");
    EXPECT_EQ(stored().mining_device_id, "m2");
}

TEST_F(SettingsRoutesTest, BodyIsCheckedBeforeTheKey) {
    auto bad = call("POST", "/api/settings", "not json", false);
    EXPECT_EQ(bad.status, 400u);
    auto wrong_type = call("POST", "/api/settings", R"({"mining_auto_connect": null})", false);
    EXPECT_EQ(wrong_type.status, 400u);
    auto no_key = call("POST", "/api/settings", R"({"network": "bsc"})", false);
    EXPECT_EQ(no_key.status, 401u);
    EXPECT_EQ(stored().network, "base");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/settings"}, {"POST", "/api/modal/points-earned/acknowledge"}, {"GET", "/api/themes"},
             {"GET", "/api/state"}})
        EXPECT_EQ(call(method, path, std::nullopt, false).status, 401u) << path;
}

TEST_F(SettingsRoutesTest, FailedSavesAnswer500AndKeepTheChange) {
    block_state_file();
    testing::LogCapture log;
    auto set = call("POST", "/api/settings", R"({"network": "polygon"})");
    EXPECT_EQ(set.status, 500u);
    EXPECT_TRUE(nlohmann::json::parse(set.body)["error"].get<std::string>().starts_with(
        "failed to save: || CODE: General || Message: `saving state.json"));
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/settings").body)["network"], "polygon");
    EXPECT_TRUE(log.contains("error Failed to save state: "));

    auto ack = call("POST", "/api/modal/points-earned/acknowledge");
    EXPECT_EQ(ack.status, 500u);
    EXPECT_TRUE(shared->read([](const state::AppState& s) { return s.data.has_seen_points_earned_modal; }));
    EXPECT_TRUE(log.contains("error Failed to save state after acknowledging points modal: "));

    auto load = call("POST", "/api/themes/load", R"({"name": "carbon"})");
    EXPECT_EQ(load.status, 500u);
    EXPECT_EQ(stored().active_theme, "carbon");
    EXPECT_TRUE(log.contains("error Failed to save state after loading theme: "));

    auto save = call("POST", "/api/themes/save", nlohmann::ordered_json(settings::Theme::default_theme()).dump());
    EXPECT_EQ(save.status, 500u);
    EXPECT_TRUE(fs::exists(home.data_dir() / "themes" / "custom.json")) << "the theme file is written first";
    EXPECT_EQ(stored().active_theme, "custom");
    EXPECT_TRUE(log.contains("error Failed to save state after saving theme: "));
}

TEST_F(SettingsRoutesTest, ThemeRoutes) {
    auto list = call("GET", "/api/themes");
    EXPECT_EQ(list.body, R"({"active":"ayu","themes":["ayu","carbon","catppuccin-latte","catppuccin-mocha"]})");

    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"name": 5})", 400, "missing 'name' field"},
             {R"(["carbon"])", 400, "missing 'name' field"},
             {R"({"other": "carbon"})", 400, "missing 'name' field"},
             {R"({"name": "../state"})", 400,
              "failed to load theme '../state': || CODE: General || Message: `invalid theme name: must not contain "
              "'..', '/', '\\', or null bytes` ||"},
             {R"({"name": "missing"})", 400, "failed to load theme 'missing': || CODE: General || Message: `loading theme file: missing || could not read file"},
         }) {
        auto res = call("POST", "/api/themes/load", c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_TRUE(nlohmann::json::parse(res.body)["error"].get<std::string>().starts_with(c.error))
            << c.body << ": " << res.body;
    }

    // A hand-edited theme file with odd colours still applies.
    auto odd = settings::Theme::default_theme();
    odd.primary = "purple";
    ASSERT_TRUE(settings::save_theme_to_file("odd", odd));
    auto load = call("POST", "/api/themes/load", R"({"name": "odd", "ignored": true})");
    ASSERT_EQ(load.status, 200u);
    auto reply = nlohmann::ordered_json::parse(load.body);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["theme"]["primary"], "purple");
    EXPECT_EQ(reply["theme"].begin().key(), "accent") << "a built value: keys sorted";
    EXPECT_EQ(stored().theme, odd);

    auto bad = settings::Theme::default_theme();
    bad.primary = "#fff";
    bad.text = "nope";
    auto refused = call("POST", "/api/themes/save", nlohmann::ordered_json(bad).dump());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"invalid color values for: Primary, Text"})");
    EXPECT_FALSE(fs::exists(home.data_dir() / "themes" / "custom.json"));

    auto mine = settings::Theme::default_theme();
    mine.background = "anything";
    mine.accent = " #ABCDEF ";
    auto saved = call("POST", "/api/themes/save", nlohmann::ordered_json(mine).dump());
    ASSERT_EQ(saved.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(saved.body)["theme"]["accent"], " #ABCDEF ");
    EXPECT_EQ(settings::load_theme_from_file("custom")->accent, " #ABCDEF ");
    EXPECT_EQ(stored().active_theme, "custom");
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/themes").body)["active"], "custom");

    // Bodies that are not a Theme never reach the handler, key or not.
    auto short_body = nlohmann::ordered_json(mine);
    short_body.erase("crust");
    EXPECT_EQ(call("POST", "/api/themes/save", short_body.dump(), false).status, 400u);
    short_body["crust"] = 5;
    EXPECT_EQ(call("POST", "/api/themes/save", short_body.dump()).status, 400u);
}

TEST_F(SettingsRoutesTest, AcknowledgingThePointsNotice) {
    shared->write([](state::AppState& s) { s.points_balance = 5; });
    auto before = nlohmann::json::parse(call("GET", "/api/state").body);
    EXPECT_EQ(before["show_points_earned_modal"], true);
    for (int i = 0; i < 2; ++i) {
        fs::remove(home.data_dir() / "state.json");
        EXPECT_EQ(call("POST", "/api/modal/points-earned/acknowledge").body, R"({"status":"ok"})");
        EXPECT_TRUE(fs::exists(home.data_dir() / "state.json")) << "saved each time";
    }
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/state").body)["show_points_earned_modal"], false);
}

}  // namespace
}  // namespace velantrine::server::settings
