/*
 * Runs ensure_weights_progress against a fake HTTP server that offers a tar archive as the base
 * weights and a single file as the adapter. The fixture builds both artifacts, and each test
 * arranges the models folder, calls ensure and inspects the folders, the error text and the
 * server's request counts.
 */
#include "provider/provisioning/weights_download.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "provider/provisioning/process.hpp"
#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Request;
using testing::Response;

class WeightsDownloadTest : public ::testing::Test {
protected:
    WeightsDownloadTest() : lora_(testing::pattern(50 * 1024, 3)) {
        testing::write_file(dir_.path() / "tree" / "top" / "base.gguf", "base weights");
        // Packs the folder "top" from within "tree", so the entry is "top/base.gguf" and the
        // plan's Archive{1} has one leading component to strip.
        run_tool({"tar", "-cf", (dir_.path() / "base.tar").string(), "-C", (dir_.path() / "tree").string(), "top"},
                 testing::kToolLimit);
        tar_ = testing::read_file(dir_.path() / "base.tar");
        server_.on("GET", "/f/*", [this](const Request& r) {
            if (r.path == "/f/base.tar") return testing::file_response(tar_, r);
            if (r.path == "/f/lora.gguf") return testing::file_response(lora_, r);
            return Response::empty(404);
        });
    }
    // Runs one complete call with a control that is never paused or cancelled. The 1 ms backoff
    // unit keeps retries from slowing the tests.
    fennimar_utils::Result<WeightsLayout> ensure(const DownloadPlan& plan, bool skip = false,
                                                 std::optional<std::string> quantization = std::nullopt) {
        DownloadServices services{.fetch = {.client = loop_.client, .backoff_unit = 1ms},
                                  .torrent = {.client = loop_.client}};
        return loop_.run(ensure_weights_progress(services, spec_, models().string(), {}, plan,
                                                 std::make_shared<DownloadControl>(), std::move(quantization), skip,
                                                 [](std::uint64_t, std::optional<std::uint64_t>) {}));
    }
    // The archive declares no size, so the model's total stays unknown while it is missing. The
    // adapter declares 51200 bytes, which lets a file already on disk be judged by its length.
    DownloadPlan adapter_plan() const {
        return DownloadPlan{
            .base = {{.url = server_.base_url() + "/f/base.tar", .target = {DownloadTarget::Archive{1}}, .min_bytes = 1}},
            .variant = {{.url = server_.base_url() + "/f/lora.gguf",
                         .target = {DownloadTarget::File{"adapters/lora.gguf"}},
                         .size_bytes = lora_.size(),
                         .min_bytes = 1}},
            .active_checkpoint = "ck",
            .has_adapter = true};
    }
    fs::path models() const { return dir_.path() / "models"; }

    vtn::testing::TempDir dir_;
    testing::Loop loop_;
    vtn::testing::FakeHttpServer server_;
    // Not const, because a test adds required files to it before calling ensure.
    engine::EngineSpec spec_{.model_id = "org/m", .model_dir = "m"};
    std::string tar_, lora_;
};

TEST_F(WeightsDownloadTest, AdapterPlanFillsBaseAndVariant) {
    // The 12 bytes here differ from the declared 51200, so the file must count as missing and be
    // replaced.
    testing::write_file(models() / "m" / "ck" / "Q4" / "adapters" / "lora.gguf", "wrong length");
    auto layout = ensure(adapter_plan(), false, "Q4");
    ASSERT_TRUE(layout) << layout.error().to_string();
    // The checkpoint and the quantization each add a level to the variant folder, while the base
    // folder is shared and has neither.
    EXPECT_EQ(layout->weights_dir, models() / "m" / "ck" / "Q4");
    EXPECT_EQ(layout->base_dir, models() / "m" / "base");
    EXPECT_EQ(testing::read_file(models() / "m" / "base" / "base.gguf"), "base weights");
    EXPECT_TRUE(testing::read_file(models() / "m" / "ck" / "Q4" / "adapters" / "lora.gguf") == lora_);
    EXPECT_EQ(server_.count("GET", "/f/lora.gguf"), 1u);
}

TEST_F(WeightsDownloadTest, NothingToFetchOrNotAllowedTo) {
    const fs::path variant = models() / "m";
    // A required file that is not on disk keeps even the empty plan from validating.
    spec_.files = {"own.gguf"};
    // Skipping is on as well, yet the missing source is what gets reported, because that check
    // comes first.
    EXPECT_EQ(ensure(DownloadPlan{}, true).error().message,
              fmt::format("weights for 'org/m' are missing or incomplete at {} and no download source is declared",
                          variant.string()));
    DownloadPlan plan = adapter_plan();
    // Without a checkpoint the variant folder is the model folder itself, the path that the
    // expected message names.
    plan.active_checkpoint.reset();
    EXPECT_EQ(ensure(plan, true).error().message,
              fmt::format("weights for 'org/m' are missing or incomplete at {} and downloading is disabled; stage the "
                          "files manually or drop --skip-download",
                          variant.string()));
    // A quantization that is not one plain name never becomes a path.
    EXPECT_FALSE(ensure(plan, false, "../escape"));
    // The server is shared by all three calls above, so this shows that none of them got as far as
    // requesting the adapter.
    EXPECT_EQ(server_.count("GET", "/f/lora.gguf"), 0u);
}

TEST_F(WeightsDownloadTest, AFileNameIsPlacedOnlyInsideTheWeightsFolder) {
    // A link already in the folder would take the backend's sub-path elsewhere.
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(models() / "m" / "ck" / "Q4");
    // The file is looked up through this link and not found in the empty target, so it is
    // downloaded, and the refusal comes only when it is to be placed.
    fs::create_directory_symlink(outside, models() / "m" / "ck" / "Q4" / "adapters");
    auto layout = ensure(adapter_plan(), false, "Q4");
    ASSERT_FALSE(layout);
    EXPECT_NE(layout.error().to_string().find("weight file name 'adapters/lora.gguf' leaves the weights directory"),
              std::string::npos)
        << layout.error().to_string();
    // Covers sub-folders too: neither the file nor a directory may have been created behind the
    // link.
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
