/*
 * Drives ModelProvisioner from a mount key to files in a temporary directory, with a loopback
 * server for both the declarations and the files. A typical test declares its weights, provisions
 * on the loop, and then compares the result, the files, the progress table and the server's
 * request counts. Runtimes are never downloaded here: a test either points the environment
 * variable at a dummy file or expects a refusal. The variable belongs to the whole process, so the
 * fixture clears it before and after each test.
 */
#include "provider/provisioning/provisioner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "provider/engine/host_fixture_test.hpp"
#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EngineSpec;
using engine::Modality;
using testing::Request;
using testing::Response;

// The override variable for the runtime named "prov-rt": the name appears in upper case with the
// dash as an underscore.
constexpr const char* kEnv = "VTN_RUNTIME_PATH_PROV_RT";

// Provisioning's own resolve and file fetch against one loopback server that
// plays backend and model hub.
class ProvisionerTest : public ::testing::Test {
protected:
    // The files differ in size (204800 and 102400 bytes) and in seed, so mixing them up would fail
    // the comparisons.
    ProvisionerTest() : a_(testing::pattern(200 * 1024, 1)), b_(testing::pattern(100 * 1024, 2)) {
        ::unsetenv(kEnv);
        // The handler reads host_ when a request arrives, not when it is registered, so it may be
        // set up before host_ is assigned below.
        server_.on("GET", "/hub/org/m/resolve/rev/*", [this](const Request& r) {
            const std::string file = r.path.substr(std::string("/hub/org/m/resolve/rev/").size());
            if (file == "b.gguf") {
                // The first file is in place by now; its bytes show in the progress table.
                std::lock_guard lock(mutex_);
                // A missing entry gives a default value, so that at() is not called for a key the
                // table lacks.
                progress_seen_ = host_->downloads_cell()->read(
                    [](const engine::ProgressMap& m) { return m.contains("org/m::Q4") ? m.at("org/m::Q4") : engine::DownloadProgress{}; });
            }
            if (file == "a.gguf") return testing::file_response(a_, r);
            if (file == "b.gguf") return testing::file_response(b_, r);
            return Response::empty(404);
        });
        // The made-up platform keeps the checks independent of the machine running the tests, and
        // the 1 ms backoff unit keeps retries short.
        ProvisioningOptions options{.device = {"testos", "testarch"},
                                    .hubs = {.huggingface = server_.base_url() + "/hub"},
                                    .backoff_unit = 1ms,
                                    .torrent_poll = 100ms};
        provisioner_ = std::make_shared<ModelProvisioner>(loop_.client, options);
        host_ = make_host({}, nullptr);
    }
    // The host takes whatever provisioner_ holds at the time of the call; replacing provisioner_
    // later does not change a host already made.
    std::shared_ptr<engine::ProviderHost> make_host(std::vector<EngineSpec> specs,
                                                    std::shared_ptr<engine::Mounter> mounter) {
        engine::ProviderConfig config{.models_dir = (dir_.path() / "models").string(),
                                      .runtimes_dir = (dir_.path() / "runtimes").string(),
                                      .specs = std::move(specs),
                                      .mounter = std::move(mounter),
                                      .provisioner = provisioner_,
                                      .http = loop_.client,
                                      .backend_url = server_.base_url()};
        return engine::ProviderHost::create(std::move(config), std::make_shared<engine::EngineRegistry>());
    }
    ~ProvisionerTest() override { ::unsetenv(kEnv); }

    // Any name other than "a.gguf" is declared with the size and digest of b_. That lets a test
    // declare a file the server does not have and still send a well-formed record.
    void declare(std::string checkpoint, std::vector<std::string> files) {
        nlohmann::json list = nlohmann::json::array();
        for (const std::string& f : files) {
            const std::string& data = f == "a.gguf" ? a_ : b_;
            list.push_back({{"path", f}, {"size_bytes", data.size()}, {"sha256", testing::sha256_hex(data)}});
        }
        const nlohmann::json record = {
            {"active_checkpoint", std::move(checkpoint)},
            {"weights",
             {{{"source", "huggingface"}, {"repo", "org/m"}, {"revision", "rev"}, {"quantization", "Q4"}, {"files", list}}}}};
        // The text is captured by value because the handler outlives `record`.
        server_.on("GET", "/api/models/org/m", [text = record.dump()](const Request&) {
            return Response::json_text(200, text);
        });
    }
    // Calls provisioner_ directly and uses host_ only for its configuration and tables, so no
    // mounter is needed. Loop::run limits the wait to 60 seconds.
    std::expected<engine::Provisioned, std::string> provision(EngineSpec spec, std::string key, bool explicit_download) {
        return loop_.run(provisioner_->provision(host_, std::move(spec), std::move(key), explicit_download));
    }
    bool progress_left() const {
        return host_->downloads_cell()->read([](const engine::ProgressMap& m) { return !m.empty(); });
    }
    // The server has no "own.gguf", so a successful download shows that the declared list took the
    // place of the built-in one.
    static EngineSpec chat_spec() { return EngineSpec{.model_id = "org/m", .model_dir = "m-dir", .files = {"own.gguf"}}; }
    static engine::RuntimeSpec runtime(std::string os) {
        return engine::RuntimeSpec{.name = "prov-rt", .version = "1", .url = "http://127.0.0.1:1/rt.tgz",
                                   .os = std::move(os), .arch = "testarch", .files = {"server"}};
    }

    vtn::testing::TempDir dir_;
    // Declared before provisioner_ and host_, which both use its client, so it is destroyed after
    // them.
    testing::Loop loop_;
    vtn::testing::FakeHttpServer server_;
    std::string a_, b_;
    std::shared_ptr<ModelProvisioner> provisioner_;
    std::shared_ptr<engine::ProviderHost> host_;
    std::mutex mutex_;
    engine::DownloadProgress progress_seen_;
};

TEST_F(ProvisionerTest, FetchesTheDeclaredWeights) {
    declare("ck1", {"a.gguf", "b.gguf"});
    auto outcome = provision(chat_spec(), "org/m::Q4", true);
    ASSERT_TRUE(outcome) << outcome.error();
    // The directory is built from the spec's model_dir, the declared checkpoint and the
    // quantization: m-dir, ck1, Q4.
    const fs::path variant = dir_.path() / "models" / "m-dir" / "ck1" / "Q4";
    EXPECT_EQ(outcome->weights_dir, variant);
    EXPECT_EQ(outcome->base_dir, std::nullopt);
    EXPECT_EQ(outcome->spec.files, (std::vector<std::string>{"a.gguf", "b.gguf"}));
    EXPECT_EQ(outcome->checkpoint, "ck1");
    EXPECT_EQ(outcome->executable, std::nullopt);
    EXPECT_TRUE(testing::read_file(variant / "a.gguf") == a_);
    EXPECT_TRUE(testing::read_file(variant / "b.gguf") == b_);
    EXPECT_EQ(host_->active_checkpoint_for("org/m"), "ck1");
    // The total covers the whole set, 204800 + 102400 = 307200 bytes, and not just the current
    // file. At least the first 204800 are done by the time b.gguf is requested.
    EXPECT_EQ(progress_seen_.total_bytes, a_.size() + b_.size());
    EXPECT_GE(progress_seen_.done_bytes, a_.size());
    EXPECT_FALSE(progress_left());

    // Everything in place: the next run asks the backend again but fetches nothing.
    const auto fetched = server_.count("GET", "/hub/org/m/resolve/rev/a.gguf");
    ASSERT_TRUE(provision(chat_spec(), "org/m::Q4", false));
    EXPECT_EQ(server_.count("GET", "/hub/org/m/resolve/rev/a.gguf"), fetched);
}

TEST_F(ProvisionerTest, CheckpointIsKeptWhenTheDownloadFails) {
    // The first file can be fetched; the second is declared but answered with 404, so the failure
    // comes after the plan was accepted.
    declare("ck2", {"a.gguf", "missing.gguf"});
    auto outcome = provision(chat_spec(), "org/m::Q4", true);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("returned HTTP 404 Not Found"), std::string::npos) << outcome.error();
    // The checkpoint is recorded between discovery and download, so a failed fetch does not undo
    // it.
    EXPECT_EQ(host_->active_checkpoint_for("org/m"), "ck2");
    EXPECT_FALSE(progress_left());
}

TEST_F(ProvisionerTest, FailuresBeforeTheWeights) {
    server_.on("GET", "/api/models/org/m", [](const Request&) { return Response::empty(404); });
    EngineSpec foreign = chat_spec();
    foreign.runtime = runtime("otheros");
    auto refused = provision(foreign, "org/m", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "model 'org/m' needs the prov-rt runtime (otheros-testarch); this device runs testos-testarch");
    // The platform refusal comes before discovery, so the backend must not have been asked at all.
    EXPECT_EQ(server_.count("GET", "/api/models/org/m"), 0u);

    // Without a runtime in the spec the same key gets as far as the backend, whose 404 becomes the
    // error.
    auto undeclared = provision(chat_spec(), "org/m", true);
    ASSERT_FALSE(undeclared);
    EXPECT_NE(undeclared.error().find("model 'org/m' is not declared by the public API (HTTP 404 Not Found)"),
              std::string::npos);
    EXPECT_FALSE(progress_left());
}

// A runtime of the user's own counts whatever platform ours is built for.
TEST_F(ProvisionerTest, OverrideRuntimeSkipsThePlatformCheck) {
    declare("ck1", {"a.gguf"});
    // The content does not matter, as an override only has to name a regular file.
    testing::write_file(dir_.path() / "my-server", "x");
    ::setenv(kEnv, (dir_.path() / "my-server").c_str(), 1);
    EngineSpec spec = chat_spec();
    // This platform would be refused without the override, as in the test above.
    spec.runtime = runtime("otheros");
    auto outcome = provision(spec, "org/m::Q4", false);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->executable, dir_.path() / "my-server");
}

// The engine starts with the files the backend declared for the variant, not
// with the built-in names.
TEST_F(ProvisionerTest, MountingLoadsTheDeclaredFiles) {
    declare("ck1", {"a.gguf", "b.gguf"});
    testing::write_file(dir_.path() / "my-server", "x");
    ::setenv(kEnv, (dir_.path() / "my-server").c_str(), 1);
    EngineSpec spec = chat_spec();
    spec.runtime = runtime("testos");
    engine::testing::RecordingLoad load;
    engine::EngineLoaders loaders;
    // The recorder takes the place of the chat loader, so the test can look at the inputs an
    // engine would start with.
    loaders.loads[Modality::Chat] = load.load();
    // Specs and mounter are fixed when a host is created, so the fixture's empty host is replaced;
    // the provisioner stays the same.
    host_ = make_host({spec}, std::make_shared<engine::HostMounter>(std::move(loaders)));

    auto mounted = loop_.run(host_->try_mount("org/m::Q4"));
    ASSERT_TRUE(mounted) << mounted.error();
    const auto inputs = load.inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].spec.files, (std::vector<std::string>{"a.gguf", "b.gguf"}));
    EXPECT_EQ(inputs[0].weights_dir, dir_.path() / "models" / "m-dir" / "ck1" / "Q4");
    EXPECT_EQ(inputs[0].runtime, dir_.path() / "my-server");
    EXPECT_TRUE(host_->registry()->get_key("org/m::Q4"));
}

TEST_F(ProvisionerTest, MusicFetchesItsCheckpointsOnlyWhenAsked) {
    testing::write_file(dir_.path() / "app" / "env" / "bin" / "python", "x");
    ::setenv(kEnv, (dir_.path() / "app" / "env" / "bin" / "python").c_str(), 1);
    EngineSpec music{.model_id = "ace/step", .modality = Modality::Music, .model_dir = "ace"};
    music.runtime = runtime("testos");
    int fetches = 0;
    // Only the provision() helper sees this provisioner, as host_ was created with the earlier
    // one. The fetch counts its calls and then fails, so one callback shows both that it ran and
    // that its error text gets through.
    provisioner_ = std::make_shared<ModelProvisioner>(
        loop_.client, ProvisioningOptions{.device = {"testos", "testarch"},
                                          .fetch_music_weights = [&](EngineSpec, fs::path) -> boost::asio::awaitable<fennimar_utils::Status> {
                                              ++fetches;
                                              co_return fennimar_utils::err("no GPU here");
                                          }});
    // The checkpoints are absent here too, yet a mount that did not ask for a download succeeds
    // without them.
    auto mounting = provision(music, "ace/step", false);
    ASSERT_TRUE(mounting) << mounting.error();
    EXPECT_EQ(fetches, 0);
    // Music has no declared checkpoint or quantization, so the path ends at the model directory.
    EXPECT_EQ(mounting->weights_dir, dir_.path() / "models" / "ace");
    EXPECT_EQ(mounting->checkpoint, std::nullopt);

    auto asked = provision(music, "ace/step", true);
    ASSERT_FALSE(asked);
    EXPECT_EQ(fetches, 1);
    EXPECT_NE(asked.error().find("no GPU here"), std::string::npos);
    EXPECT_FALSE(progress_left());
    // Neither call may ask the backend for a declaration, since the music branch returns before
    // discovery.
    EXPECT_EQ(server_.count("GET", "/api/models/ace/step"), 0u);
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
