#include "provider/engine/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "provider/engine/fake_engine_test.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "support/fake_backend.hpp"

namespace velantrine::server::provider::engine {
namespace {

using nlohmann::json;
using testing::bare_spec;
using testing::write_file;

EngineSpec spec(std::string id, Modality m, std::string family) { return bare_spec(std::move(id), m, std::move(family)); }

json sorted(json array) {
    std::sort(array.begin(), array.end());
    return array;
}

class ProviderStatusTest : public ::testing::Test {
protected:
    ProviderStatusTest() {
        host_ = ProviderHost::create(fx_.config({spec("m", Modality::Chat, "llama.cpp"), spec("t", Modality::Tts, "kokoro"),
                                                 spec("i", Modality::Image, "qwen-image"), spec("s", Modality::Stt, "whisper")},
                                                backend_.base_url()),
                                     fx_.registry);
    }
    // One backend refresh with this minable list (and whatever models are scripted).
    void refresh_with_minable(const std::vector<std::string>& ids) {
        backend_.set_minable(ids);
        fx_.run(host_->refresh_active_checkpoints());
    }
    void mount(const std::string& key, Modality m) {
        fx_.registry->mount(key, std::make_shared<testing::FakeEngine>(
                                     *host_->spec_for(split_key(key).model_id), m == Modality::Chat ? 4 : 1));
    }
    // The scene of the golden document: a chat model mounted under Q4 with
    // checkpoint ck1, its Q8 downloading and failed, and a tts key loading and failed.
    void set_scene() {
        mount("m::Q4", Modality::Chat);
        host_->loaded_checkpoints_cell()->write([](CheckpointMap& map) { map["m::Q4"] = "ck1"; });
        host_->loading_cell()->write([](KeySet& set) { set.insert({"m::Q8", "t"}); });
        host_->downloads_cell()->write([](ProgressMap& map) { map["m::Q8"] = {.done_bytes = 10, .total_bytes = 100}; });
        host_->set_error("m::Q8", "boom");
        host_->set_error("t", "tts failed");
        host_->set_desired("m::Q4", true);
        write_file(fx_.models() / "m/Q4/adapter.bin");
        write_file(fx_.models() / "m/base/weights.bin");
        write_file(fx_.models() / "m/Q2/.keep");
        std::filesystem::remove(fx_.models() / "m/Q2/.keep");  // empty: not complete
    }

    testing::HostFixture fx_;
    vtn::testing::FakeBackend backend_;
    std::shared_ptr<ProviderHost> host_;
};

TEST_F(ProviderStatusTest, ModalityDocument) {
    set_scene();
    const json expected = json::parse(R"({
        "desired": ["m::Q4"],
        "downloads": [
            {"done_bytes": 10, "key": "m::Q8", "model_id": "m", "phase": "downloading", "quantization": "Q8", "total_bytes": 100},
            {"done_bytes": 0, "error": "boom", "key": "m::Q8", "model_id": "m", "phase": "error", "quantization": "Q8", "total_bytes": null}],
        "endpoint": "http://127.0.0.1:4321",
        "hostable": [
            {"active_checkpoint": null, "downloaded": true, "downloaded_checkpoints": [],
             "downloaded_quantizations": ["Q4"], "kind": "llama.cpp", "modality": "chat", "model_id": "m"}],
        "kind": "chat",
        "loading": ["m::Q8"],
        "managed_by_router": false,
        "max_concurrent": 2,
        "modalities": ["chat"],
        "mounted": [{"kind": "llama.cpp", "modality": "chat", "model_id": "m", "mounted_checkpoint": "ck1", "quantization": "Q4"}],
        "resident_count": 1,
        "router_enabled": false,
        "running": true
    })");
    const json status = host_->status_full(Modality::Chat);
    EXPECT_EQ(status, expected) << status.dump(2);
    EXPECT_EQ(status.dump(), expected.dump()) << "members in ascending order";
}

TEST_F(ProviderStatusTest, ProviderDocumentListsEveryModality) {
    set_scene();
    const json status = host_->status_full(std::nullopt);
    EXPECT_EQ(status["kind"], "provider");
    EXPECT_EQ(status["modalities"], json::parse(R"(["tts", "stt", "image", "video", "chat", "music", "decision"])"));
    EXPECT_EQ(sorted(status["loading"]), json::parse(R"(["m::Q8", "t"])"));
    EXPECT_EQ(status["downloads"].size(), 3u) << "one progress entry, two error entries";
    EXPECT_EQ(status["downloads"][0]["phase"], "downloading") << "progress entries come first";
    EXPECT_EQ(status["hostable"].size(), 4u);
    EXPECT_EQ(status["running"], true) << "an engine is mounted";

    const json tts = host_->status_full(Modality::Tts);
    EXPECT_EQ(tts["loading"], json::parse(R"(["t"])"));
    EXPECT_EQ(tts["downloads"], json::parse(R"([{"done_bytes": 0, "error": "tts failed", "key": "t", "model_id": "t",
                                                  "phase": "error", "quantization": null, "total_bytes": null}])"));
    EXPECT_EQ(tts["mounted"], json::array());
    EXPECT_EQ(tts["running"], false);
    host_->enable_modality(Modality::Tts);
    EXPECT_EQ(host_->status_full(Modality::Tts)["running"], true);
}

TEST_F(ProviderStatusTest, ModelsOutsideTheMinableSetShowOnlyInTheProviderDocument) {
    set_scene();
    refresh_with_minable({"t", "i", "s"});
    const json chat = host_->status_full(Modality::Chat);
    EXPECT_EQ(chat["desired"], json::array());
    EXPECT_EQ(chat["loading"], json::array());
    EXPECT_EQ(chat["downloads"], json::array());
    EXPECT_EQ(chat["hostable"], json::array());
    EXPECT_EQ(chat["mounted"].size(), 1u) << "the engine is still there";
    EXPECT_EQ(chat["managed_by_router"], false);

    const json all = host_->status_full(std::nullopt);
    EXPECT_EQ(all["desired"], json::parse(R"(["m::Q4"])"));
    EXPECT_EQ(sorted(all["loading"]), json::parse(R"(["m::Q8", "t"])"));
    EXPECT_EQ(all["hostable"].size(), 3u);
}

TEST_F(ProviderStatusTest, ManagedByRouterNeedsTheRouterAndAResidentEngine) {
    write_file(fx_.policy_path(), R"({"enabled": true})");
    host_->refresh_router();
    EXPECT_EQ(host_->status_full(std::nullopt)["managed_by_router"], false) << "nothing mounted";
    mount("m", Modality::Chat);
    auto status = host_->status_full(Modality::Chat);
    EXPECT_EQ(status["managed_by_router"], true);
    EXPECT_EQ(status["router_enabled"], true);
    EXPECT_EQ(host_->status_full(Modality::Tts)["managed_by_router"], false);
    EXPECT_EQ(status["mounted"][0]["quantization"], nullptr);
    EXPECT_EQ(status["mounted"][0]["mounted_checkpoint"], nullptr);
}

TEST_F(ProviderStatusTest, HostableEntryFollowsTheActiveCheckpoint) {
    backend_.set_model("m", {{"active_checkpoint", "ck2"}});
    refresh_with_minable({"m"});
    write_file(fx_.models() / "m/base/w.bin");
    write_file(fx_.models() / "m/ck1/x.bin");
    write_file(fx_.models() / "m/ck2/Q4/x.bin");
    const json entry = host_->status_full(Modality::Chat)["hostable"][0];
    EXPECT_EQ(entry["active_checkpoint"], "ck2");
    EXPECT_EQ(entry["downloaded_checkpoints"], json::parse(R"(["ck1", "ck2"])"));
    EXPECT_EQ(entry["downloaded_quantizations"], json::parse(R"(["Q4"])"));
    EXPECT_EQ(entry["downloaded"], true);
}

TEST_F(ProviderStatusTest, SupplyOffersEachModelAndEachMountedQuantization) {
    backend_.set_model("m", {{"footprint", {{"resident_mb", 1536}, {"expected_load_ms", 800}}}});
    refresh_with_minable({"m", "i", "s"});
    mount("m", Modality::Chat);
    mount("m::Q4", Modality::Chat);

    const auto offer = [](std::string id, json quantization, bool installed, bool resident, std::string model,
                          std::string modality, int capacity, json footprint, json load) {
        return json{{"capable", true},       {"capacity", capacity},
                    {"device_id", "device-1"}, {"endpoint", "http://127.0.0.1:4321"},
                    {"expected_load_ms", load}, {"footprint_mb", footprint},
                    {"id", id},                {"installed", installed},
                    {"model_id", model},       {"modality", modality},
                    {"quantization", quantization}, {"resident", resident}};
    };
    const json expected = {
        offer("m", nullptr, false, true, "m", "chat", 2, 1536, 800),
        offer("m::Q4", "Q4", true, true, "m", "chat", 2, 1536, 800),
        offer("i", nullptr, false, false, "i", "image", 1, nullptr, nullptr),
        offer("s", nullptr, false, false, "s", "stt", 2, nullptr, nullptr),
    };
    EXPECT_EQ(host_->supply(), expected) << host_->supply().dump(2);

    fx_.registry->unmount("m");
    const json offers = host_->supply();
    ASSERT_EQ(offers.size(), 4u);
    EXPECT_EQ(offers[0]["resident"], false) << "only the quantization is mounted";
    EXPECT_EQ(offers[1]["id"], "m::Q4");
    EXPECT_EQ(offers[1]["resident"], true);
}

}  // namespace
}  // namespace velantrine::server::provider::engine
