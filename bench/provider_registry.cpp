// The engine registry on the job path (get_for + try_acquire + touch from
// 8-64 threads), beside a plain unlocked map lookup as the anchor; and the
// provider status document over a realistic weights tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "provider/engine/builtin_models.hpp"
#include "provider/engine/host.hpp"
#include "provider/engine/weights.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace velantrine::server::provider::engine;
namespace fs = std::filesystem;

// Times the engine registry, a plain hash map and the provider's status and supply documents, with
// engines that only hand out permits. The two lookup benchmarks share one process-wide set of
// mounts, filled once with the same engines in both containers, and walk it from many threads. The
// status benchmarks instead build a scene of their own, a scratch tree of small files with a host
// over it, before their timed loop starts.
class BenchEngine final : public MiningEngine {
public:
    // Up to 64 threads each hold one permit per iteration, so 1024 slots keep the job path clear
    // of exhaustion.
    explicit BenchEngine(EngineSpec spec) : spec_(std::move(spec)), slots_(1024) {}
    const EngineSpec& spec() const override { return spec_; }
    std::optional<EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    boost::asio::awaitable<ServeResult> serve(EngineRequest, EnginePermit) override { return not_served(); }

private:
    EngineSpec spec_;
    EngineSlots slots_;
};

EngineSpec bare(std::string id, Modality modality) {
    EngineSpec spec;
    // Copied here because the next line moves from id; swapping the two would leave model_id
    // unspecified.
    spec.model_id = id;
    spec.model_dir = std::move(id);
    spec.modality = modality;
    spec.family = "bench";
    return spec;
}

// Eight models, two of them under two quantizations: ten mounted keys.
struct Mounted {
    EngineRegistry registry;
    // Filled only during construction. Concurrent finds need no lock as long as nothing inserts
    // while the threads run.
    std::unordered_map<std::string, EngineHandle> plain;
    std::vector<std::pair<std::string, std::optional<std::string>>> lookups;

    Mounted() {
        const std::vector<std::string> models = {"hexgrad/kokoro-82m", "openai/whisper-large-v3", "qwen/qwen-image-2.1",
                                                 "lightricks/ltx-2.3", "google/gemma-4-26b-a4b", "google/gemma-4-e4b",
                                                 "ace-step/ace-step-v1.5-xl", "fennimar/zo-3.5-control"};
        for (const auto& m : models) add(m, std::nullopt);
        // This model ends up under three keys: bare, Q4_K_M and Q8_0. With the other seven that
        // makes ten.
        add("google/gemma-4-e4b", "Q4_K_M");
        add("google/gemma-4-e4b", "Q8_0");
    }
    void add(const std::string& model, std::optional<std::string> quant) {
        auto engine = std::make_shared<BenchEngine>(bare(model, Modality::Chat));
        const std::string key = mount_key(model, quant);
        registry.mount(key, engine);
        plain.emplace(key, engine);
        lookups.emplace_back(model, std::move(quant));
    }
};

// The first thread to arrive builds the static and the others wait for it, which happens before
// the timed loops.
Mounted& mounted() {
    static Mounted m;
    return m;
}

void BM_RegistryJobPath(benchmark::State& state) {
    Mounted& m = mounted();
    // Threads start at different entries: with ten lookups, threads 3 and 13 both begin at entry
    // 3, thread 4 at entry 4.
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        const auto& [model, quant] = m.lookups[i++ % m.lookups.size()];
        const std::optional<std::string_view> q = quant ? std::optional<std::string_view>(*quant) : std::nullopt;
        // Used without a null check, which relies on each pair in lookups having been mounted by
        // add().
        EngineHandle engine = m.registry.get_for(model, q);
        auto permit = engine->try_acquire();
        benchmark::DoNotOptimize(permit);
        m.registry.touch(model, q);
    }
    state.SetItemsProcessed(state.iterations());
}
// ThreadRange doubles the count: 8, 16, 32 and 64 threads.
BENCHMARK(BM_RegistryJobPath)->ThreadRange(8, 64)->UseRealTime();

void BM_PlainMapLookup(benchmark::State& state) {
    Mounted& m = mounted();
    std::vector<std::string> keys;
    // Keys are joined before timing, so the anchor pays for the lookup and the handle copy but not
    // for building strings.
    for (const auto& [model, quant] : m.lookups) keys.push_back(mount_key(model, quant));
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        EngineHandle engine = m.plain.find(keys[i++ % keys.size()])->second;
        benchmark::DoNotOptimize(engine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMapLookup)->ThreadRange(8, 64)->UseRealTime();

// Writes one byte, then stretches the file to its size, so a large declared download needs no bulk
// writing. The stream is a temporary and closes at the end of its statement, before the resize; an
// existing file is truncated first.
void touch_file(const fs::path& path, std::uintmax_t size = 16) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
    fs::resize_file(path, size);
}

// All eight built-in models with their runtimes installed and their weights
// complete; three checkpoints with three quantizations each for the declared
// models. About 130 files.
struct StatusScene {
    // Declared before host and so destroyed after it: the tree outlives the host that refers to
    // it.
    vtn::testing::TempDir dir;
    std::shared_ptr<ProviderHost> host;

    StatusScene() {
        ProviderConfig config;
        config.models_dir = (dir.path() / "models").string();
        config.runtimes_dir = (dir.path() / "runtimes").string();
        config.endpoint = "http://127.0.0.1:4000";
        config.device_id = "bench";
        config.hardware_tag = "macos-aarch64";
        config.policy_path = dir.path() / "mining-router.json";
        config.specs = build_hostable_specs({"macos", "aarch64"});
        for (const EngineSpec& spec : config.specs) {
            if (spec.runtime)
                for (const auto& f : spec.runtime->files) touch_file(fs::path(runtime_dir(config.runtimes_dir, *spec.runtime)) / f);
            const fs::path weights = spec.weights_dir(config.models_dir, config.weight_dirs);
            for (const auto& f : spec.files) touch_file(weights / f);
            for (const auto& d : spec.dirs) fs::create_directories(weights / d);
            for (const auto& d : spec.downloads) {
                // Runs after spec.files, so a name in both lists ends with the download's declared
                // size, or 16 bytes if none is declared.
                if (const auto* file = std::get_if<DownloadTarget::File>(&d.target.kind))
                    touch_file(weights / file->name, d.size_bytes.value_or(16));
            }
            // For specs without listed files: one base file plus 3 checkpoints x 3 quantizations x
            // 2 files, 19 in all.
            if (spec.files.empty() && spec.modality != Modality::Music) {
                touch_file(weights / "base/weights.safetensors");
                for (const char* ck : {"ck-1", "ck-2", "ck-3"})
                    for (const char* q : {"Q4_K_M", "Q5_K_M", "Q8_0"})
                        for (const char* f : {"adapter.safetensors", "adapter_config.json"}) touch_file(weights / ck / q / f);
            }
        }
        // Relies on the order of the built specs and on entry 6 having a runtime. Three parents
        // up, a binary at R/a/b/c puts the checkpoints under R/checkpoints.
        const fs::path python = runtime_binary_path(config.runtimes_dir, *config.specs[6].runtime);
        for (const char* ck : {"acestep-v15-xl-turbo", "acestep-5Hz-lm-1.7B"})
            touch_file(python.parent_path().parent_path().parent_path() / "checkpoints" / ck / "model.safetensors");

        auto registry = std::make_shared<EngineRegistry>();
        registry->mount("google/gemma-4-e4b", std::make_shared<BenchEngine>(config.specs[5]));
        registry->mount("qwen/qwen-image-2.1::ck-2", std::make_shared<BenchEngine>(config.specs[2]));
        // Gives config away, so the steps that read its specs or folders have to come first.
        host = ProviderHost::create(std::move(config), std::move(registry));
        host->set_desired("google/gemma-4-e4b", true);
        host->set_error("lightricks/ltx-2.3", "engine load timed out");
    }
};

void BM_StatusFull(benchmark::State& state) {
    StatusScene scene;
    // Arg(0) asks for all kinds, Arg(1) for chat models alone.
    const auto kind = state.range(0) ? std::optional<Modality>(Modality::Chat) : std::nullopt;
    for (auto _ : state) benchmark::DoNotOptimize(scene.host->status_full(kind));
}
BENCHMARK(BM_StatusFull)->Arg(0)->Arg(1)->ArgName("chat_only")->Unit(benchmark::kMicrosecond);

void BM_Supply(benchmark::State& state) {
    StatusScene scene;
    for (auto _ : state) benchmark::DoNotOptimize(scene.host->supply());
}
BENCHMARK(BM_Supply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
