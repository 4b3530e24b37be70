/*
 * Checks the built-in model table from outside, through the specs it returns. The tests cover
 * which models appear on which platform, how the environment picks the music runtime, and the
 * constants, URLs and targets in the specs. Two further tests exercise EngineSpec itself: weight
 * directories and node concurrency. Environment variables are process-wide state, so tests set or
 * clear the ones they depend on through ScopedEnv, which puts the earlier value back at scope end.
 * kAllIds fixes the expected order, and the constants table relies on it by index.
 */
#include "provider/engine/builtin_models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace velantrine::server::provider::engine {
namespace {

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the guard; the
    // callers pass string literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable is changed, because setenv or unsetenv may
        // invalidate the pointer from getenv. An empty old_ means the variable was unset, which
        // differs from one set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        // The final 1 asks setenv to overwrite an existing value; with 0 a variable already set by
        // the caller's shell would win.
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Guards on the same variable may be nested, since locals are destroyed in reverse order: the
    // inner one restores what the outer one had set, then the outer one restores the original.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after another guard had changed
    // it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The spellings must equal the os and arch strings in the runtime specs, as they are compared as
// plain text.
const Platform kMacos{"macos", "aarch64"};
const Platform kLinux{"linux", "x86_64"};

// Reduces specs to their ids, so that one comparison covers both membership and order, and a
// failure prints readable names.
std::vector<std::string> ids(const std::vector<EngineSpec>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s.model_id);
    return out;
}

const std::string kKokoro(kKokoroModelId);
// Position matters: one test removes the music model by index, and another pairs this list with
// its rows. kKokoro has to be defined above, since objects in one source file are initialized from
// top to bottom.
const std::vector<std::string> kAllIds = {kKokoro,
                                          "openai/whisper-large-v3",
                                          "qwen/qwen-image-2.1",
                                          "lightricks/ltx-2.3",
                                          "google/gemma-4-26b-a4b",
                                          "google/gemma-4-e4b",
                                          "ace-step/ace-step-v1.5-xl",
                                          "fennimar/zo-3.5-control"};

TEST(HostableSpecs, MacosArm64OffersAllEightInTableOrder) {
    // Clears any value inherited from the shell, so the macOS archive is chosen and the music
    // model matches kMacos.
    ScopedEnv music("VTN_ACESTEP_RUNTIME", nullptr);
    EXPECT_EQ(ids(build_hostable_specs(kMacos)), kAllIds);

    // Now the music runtime is a Linux x86_64 build, which does not match the macOS platform, so
    // that one model has to disappear while the other seven stay in order.
    ScopedEnv linux_music("VTN_ACESTEP_RUNTIME", "linux");
    auto without_music = kAllIds;
    // Index 6 is the ACE-Step entry in kAllIds. Inserting a model before it shifts this number.
    without_music.erase(without_music.begin() + 6);
    EXPECT_EQ(ids(build_hostable_specs(kMacos)), without_music);
}

TEST(HostableSpecs, OtherPlatformsOfferOnlyWhatTheirRuntimesAllow) {
    // A null acestep or override_name means that variable is not set for the case.
    struct Case {
        const char* acestep;
        const char* override_name;  // a VTN_RUNTIME_PATH_* variable to set
        const char* override_value;
        std::vector<std::string> expected;
    };
    // All cases run as Linux x86_64. Kokoro and whisper appear in every one because they have no
    // runtime to match. The variable names are the runtime names in upper case with underscores,
    // so LLAMA_SERVER stands for "llama-server" and brings in both gemma models at once.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, {kKokoro, "openai/whisper-large-v3"}},
        {"cuda", nullptr, nullptr, {kKokoro, "openai/whisper-large-v3", "ace-step/ace-step-v1.5-xl"}},
        {nullptr, "VTN_RUNTIME_PATH_LLAMA_SERVER", "/opt/llama/llama-server",
         {kKokoro, "openai/whisper-large-v3", "google/gemma-4-26b-a4b", "google/gemma-4-e4b"}},
        {nullptr, "VTN_RUNTIME_PATH_PELMOR", "/opt/pelmor", {kKokoro, "openai/whisper-large-v3", "fennimar/zo-3.5-control"}},
        {nullptr, "VTN_RUNTIME_PATH_SD_SERVER", "/opt/sd", {kKokoro, "openai/whisper-large-v3", "qwen/qwen-image-2.1"}},
        {nullptr, "VTN_RUNTIME_PATH_MLX_SERVE", "/opt/mlx", {kKokoro, "openai/whisper-large-v3", "lightricks/ltx-2.3"}},
        {nullptr, "VTN_RUNTIME_PATH_LLAMA_SERVER", "", {kKokoro, "openai/whisper-large-v3"}},  // empty: no override
    };
    for (const Case& c : cases) {
        ScopedEnv music("VTN_ACESTEP_RUNTIME", c.acestep);
        // Declared outside the if so that the override lasts until the end of the iteration.
        // emplace builds the guard in place, which is required because ScopedEnv cannot be copied
        // or moved.
        std::optional<ScopedEnv> runtime;
        if (c.override_name) runtime.emplace(c.override_name, c.override_value);
        // The text after the comparison identifies the failing case; null pointers are replaced by
        // "-" because they cannot be streamed as strings.
        EXPECT_EQ(ids(build_hostable_specs(kLinux)), c.expected)
            << (c.acestep ? c.acestep : "-") << " " << (c.override_name ? c.override_name : "-");
    }
}

TEST(AcestepRuntime, FollowsTheEnvironmentTrimmedAndLowerCased) {
    // Expected result for one archive. The value member stays null in the rows below; the input
    // comes from the first half of each pair in the table.
    struct Case {
        const char* value;
        const char* os;
        const char* version;
        std::uint64_t size;
        std::uint64_t min;
        const char* sha256;
        const char* archive;
    };
    const Case linux_row{nullptr, "linux", "1.5-linux-x86_64", 4475785114, 3000000000,
                         "b2c56ff5cdc40662a4caa4cee3a4a508ee372a7028a70a22e41191d0823253b4",
                         "/static/release/music/velantrine-ace-step-1.5-linux-x86_64.tar.gz"};
    const Case xpu_row{nullptr, "linux", "1.5-linux-x86_64-xpu", 2698167192, 2000000000,
                       "fca096ecad91ea5bee4d4c0b5ae9f63236c53440fc729d45ea512cdce6a6cad8",
                       "/static/release/music/velantrine-ace-step-1.5-linux-x86_64-xpu.tar.gz"};
    const Case macos_row{nullptr, "macos", "1.5.10-macos", 371544355, 300000000,
                         "1add54873e83fd6f9c72ab7469cf9dd9c55c7d85bf317bbce9cfb9f55a38184f",
                         "/static/release/music/velantrine-ace-step-1.5-macos-aarch64.tar.gz"};
    // Covers trimming (" CUDA "), case folding ("Linux-XPU") and the fallback: "mps", "macos",
    // "rocm" and an unset variable all yield the macOS row.
    const std::vector<std::pair<const char*, Case>> table = {
        {" CUDA ", linux_row}, {"linux", linux_row}, {"xpu", xpu_row},     {"Linux-XPU", xpu_row},
        {"mps", macos_row},    {"macos", macos_row}, {"rocm", macos_row}, {nullptr, macos_row},
    };
    for (const auto& [value, row] : table) {
        ScopedEnv env("VTN_ACESTEP_RUNTIME", value);
        // The guard must already be in place here, since the variable is read during this call.
        const RuntimeSpec rt = acestep_runtime();
        // Constructing a std::string from a null pointer is undefined, so the unset case gets its
        // own label.
        const std::string label = value ? value : "(unset)";
        EXPECT_EQ(rt.name, "acestep") << label;
        EXPECT_EQ(rt.os, row.os) << label;
        // Case has no arch member; the expected value follows from the os, as both Linux rows are
        // x86_64 and the macOS row is aarch64.
        EXPECT_EQ(rt.arch, std::string(row.os) == "linux" ? "x86_64" : "aarch64") << label;
        EXPECT_EQ(rt.version, row.version) << label;
        EXPECT_EQ(rt.size_bytes, row.size) << label;
        EXPECT_EQ(rt.min_bytes, row.min) << label;
        EXPECT_EQ(rt.sha256, row.sha256) << label;
        // Only the end of the URL is compared, so moving to another download host does not break
        // the test.
        EXPECT_TRUE(rt.url.ends_with(row.archive)) << rt.url;
        EXPECT_EQ(rt.files, std::vector<std::string>{"python_embeded/bin/python"}) << label;
    }
}

// The table's constants, written out once more from the model table.
TEST(BuiltinModels, CarryTheTableConstants) {
    // The rows below expect the macOS music archive. Another choice would also remove that model
    // from the list and shift the rows after it.
    ScopedEnv music("VTN_ACESTEP_RUNTIME", nullptr);
    // Defined again because kGiB has internal linkage in the implementation file and cannot be
    // named here.
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    struct Runtime {
        const char* name;
        const char* version;
        const char* sha256;
        const char* file;
        std::uint64_t size;
        std::uint64_t min;
        const char* url_end;
    };
    // An empty optional means the spec must leave that field unset, not zero. Downloads are
    // summarised by their count and two totals instead of being listed one by one.
    struct Row {
        const char* family;
        Modality modality;
        const char* model_dir;
        std::optional<std::uint64_t> min_ram;
        std::optional<std::uint32_t> ctx;
        std::optional<std::string> mmproj;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::optional<Runtime> runtime;
        std::size_t downloads;
        std::uint64_t download_bytes;  // sum of size_bytes
        std::uint64_t download_min;    // sum of min_bytes
    };
    // Rows follow the order of kAllIds. kKokoroModelId.data() can serve as a C string because the
    // view covers a whole literal and is therefore null-terminated. In the pelmor row the empty
    // checksum and the size 0 are the expected defaults of fields its spec does not fill.
    const std::vector<Row> rows = {
        {"kokoro", Modality::Tts, kKokoroModelId.data(), {}, {}, {},
         {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"}, {"espeak-ng-data", "dict"}, {}, 1,
         349418188, 300000000},
        {"whisper", Modality::Stt, "openai/whisper-large-v3", {}, {}, {}, {"model.bin"}, {}, {}, 1, 1624555275,
         400000000},
        {"qwen-image", Modality::Image, "qwen/qwen-image-2.1", {}, {}, {},
         {"qwen-image-2.1-Q8_0.gguf", "Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf", "vae/qwen_image_2.1_vae_bf16.safetensors",
          "Qwen-Image-2.1-viggle-turbo-4step-lora-r64.safetensors"},
         {},
         Runtime{"sd-server", "924-f8890b9", "d5a08ba3d55e1bc3c785a08c300f7cfe9adf8c0f6419c41bae4915e2501c1580",
                 "sd-server", 34523968, 28000000,
                 "/releases/download/master-924-f8890b9/sd-master-f8890b9-bin-Darwin-macOS-26.6.2-arm64.zip"},
         0, 0, 0},
        {"ltx-video", Modality::Video, "lightricks/ltx-2.3", {}, {}, {},
         {"config.json", "embedded_config.json", "quantize_config.json", "connector.safetensors",
          "transformer-distilled.safetensors", "vae_decoder.safetensors", "vae_encoder.safetensors",
          "audio_vae.safetensors", "vocoder.safetensors", "gemma-3-12b-it-4bit/config.json",
          "gemma-3-12b-it-4bit/model-00001-of-00002.safetensors", "gemma-3-12b-it-4bit/model.safetensors.index.json"},
         {},
         Runtime{"mlx-serve", "v26.9.1", "b9bb5178ac2dcfbfa232ffa1e6ce77e87a6408a540cbdaabb66d101d667590b0",
                 "mlx-serve", 70796955, 60000000, "/releases/download/v26.9.1/mlx-serve-bin-macos-arm64.tar.gz"},
         18, 27551652188, 25925010330},
        {"llama.cpp", Modality::Chat, "google/gemma-4-26b-a4b", 24 * GiB, 262144, {},
         {"gemma-4-26B-A4B-it-Q4_K_M.gguf"}, {},
         Runtime{"llama-server", "b10819", "8933e736495eadfef0731ae32054acfaa75699bf4a6ccba77cd8475db085ec66",
                 "llama-server", 11128162, 10000000, "/releases/download/b10819/llama-b10819-bin-macos-arm64.tar.gz"},
         1, 16796017248, 15000000000},
        {"llama.cpp", Modality::Chat, "google/gemma-4-e4b", 12 * GiB, 131072, "mmproj-gemma-4-E4B-it-BF16.gguf",
         {"gemma-4-E4B-it-Q4_K_M.gguf", "mmproj-gemma-4-E4B-it-BF16.gguf"}, {},
         Runtime{"llama-server", "b10819", "8933e736495eadfef0731ae32054acfaa75699bf4a6ccba77cd8475db085ec66",
                 "llama-server", 11128162, 10000000, "/releases/download/b10819/llama-b10819-bin-macos-arm64.tar.gz"},
         2, 5335291936 + 991551840, 5000000000 + 900000000},
        {"acestep", Modality::Music, "ACE-Step-1.5", 16 * GiB, {}, {}, {}, {},
         Runtime{"acestep", "1.5.10-macos", "1add54873e83fd6f9c72ab7469cf9dd9c55c7d85bf317bbce9cfb9f55a38184f",
                 "python_embeded/bin/python", 371544355, 300000000,
                 "/static/release/music/velantrine-ace-step-1.5-macos-aarch64.tar.gz"},
         0, 0, 0},
        {"pelmor", Modality::Decision, "fennimar/zo-3.5-control", 6 * GiB, {}, {}, {}, {},
         Runtime{"pelmor", "v3", "", "pelmor", 0, 60000000, "/static/release/zo/pelmor-aarch64-apple-darwin.bin"}, 0, 0,
         0},
    };

    const auto specs = build_hostable_specs(kMacos);
    // Stops the test on a mismatch, because the loop indexes specs by the row count and would
    // otherwise read past the end.
    ASSERT_EQ(specs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const EngineSpec& spec = specs[i];
        // Adds the model id to every failure in this iteration, so the checks below need no
        // message of their own.
        SCOPED_TRACE(spec.model_id);
        EXPECT_EQ(spec.model_id, kAllIds[i]);
        EXPECT_EQ(spec.family, row.family);
        EXPECT_EQ(spec.modality, row.modality);
        EXPECT_EQ(spec.model_dir, row.model_dir);
        EXPECT_EQ(spec.min_ram_bytes, row.min_ram);
        EXPECT_EQ(spec.ctx_per_slot, row.ctx);
        EXPECT_EQ(spec.mmproj, row.mmproj);
        EXPECT_EQ(spec.files, row.files);
        EXPECT_EQ(spec.dirs, row.dirs);
        // Must be fatal: the block below dereferences spec.runtime whenever the row expects one.
        ASSERT_EQ(spec.runtime.has_value(), row.runtime.has_value());
        if (row.runtime) {
            const RuntimeSpec& rt = *spec.runtime;
            EXPECT_EQ(rt.name, row.runtime->name);
            EXPECT_EQ(rt.version, row.runtime->version);
            EXPECT_EQ(rt.sha256, row.runtime->sha256);
            EXPECT_EQ(rt.files, std::vector<std::string>{row.runtime->file});
            EXPECT_EQ(rt.size_bytes, row.runtime->size);
            EXPECT_EQ(rt.min_bytes, row.runtime->min);
            EXPECT_EQ(rt.os, "macos");
            EXPECT_EQ(rt.arch, "aarch64");
            EXPECT_TRUE(rt.url.ends_with(row.runtime->url_end)) << rt.url;
        }
        ASSERT_EQ(spec.downloads.size(), row.downloads);
        // The starting value sets the type of the sum. A plain 0 would accumulate in int, too
        // small for totals such as the 27551652188 bytes of the video model. A download without a
        // size counts as 0.
        const auto bytes = std::accumulate(spec.downloads.begin(), spec.downloads.end(), std::uint64_t{0},
                                           [](std::uint64_t n, const DownloadSpec& d) { return n + d.size_bytes.value_or(0); });
        // For the E4B model this gives 5000000000 + 900000000 = 5900000000.
        const auto min = std::accumulate(spec.downloads.begin(), spec.downloads.end(), std::uint64_t{0},
                                         [](std::uint64_t n, const DownloadSpec& d) { return n + d.min_bytes; });
        EXPECT_EQ(bytes, row.download_bytes);
        EXPECT_EQ(min, row.download_min);
    }
}

TEST(BuiltinModels, DownloadSourcesAndTargets) {
    // Specs are built directly here, without platform filtering, so the result does not depend on
    // any platform.
    const EngineSpec kokoro = kokoro_spec(kKokoro);
    ASSERT_EQ(kokoro.downloads.size(), 1u);
    EXPECT_EQ(kokoro.downloads[0].target, DownloadTarget{DownloadTarget::Archive{1}});
    EXPECT_TRUE(kokoro.downloads[0].url.ends_with("/releases/download/tts-models/kokoro-multi-lang-v1_0.tar.bz2"));

    const EngineSpec whisper = whisper_spec("openai/whisper-large-v3");
    // The saved name differs from the one in the URL checked next; this pair of checks pins the
    // renaming.
    EXPECT_EQ(whisper.downloads[0].target, DownloadTarget{DownloadTarget::File{"model.bin"}});
    EXPECT_TRUE(whisper.downloads[0].url.ends_with("/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin"));

    const EngineSpec e4b = gemma_e4b_chat_spec("google/gemma-4-e4b");
    // The checksums are tied to position: the model file is first and the projector second.
    EXPECT_EQ(e4b.downloads[0].sha256, "0ffb122c8b6921f13cbc34186e052524d0b5803b17f4867b7197a561400b3770");
    EXPECT_EQ(e4b.downloads[1].sha256, "bdfc4935857658dfdc8d1adebfa3897c2fec8b3323410f4f73ade36d6efa02be");
    EXPECT_TRUE(e4b.downloads[1].url.ends_with("/gemma-4-E4B-it-GGUF/resolve/main/mmproj-gemma-4-E4B-it-BF16.gguf"));

    const EngineSpec video = ltx_video_spec("lightricks/ltx-2.3");
    // Nine model files plus nine encoder files. The check is fatal because indexes up to 17 are
    // read below.
    ASSERT_EQ(video.downloads.size(), 18u);
    EXPECT_EQ(video.downloads[0].target, DownloadTarget{DownloadTarget::File{"config.json"}});
    EXPECT_TRUE(video.downloads[0].url.ends_with("/ltx-2.3-mlx-q4/resolve/main/config.json"));
    // Index 9 is the first encoder file, so this checks both the join between the two groups and
    // the directory prefix in the target. Index 17 below is the last one and shows the pinned
    // revision in its URL.
    EXPECT_EQ(video.downloads[9].target, DownloadTarget{DownloadTarget::File{"gemma-3-12b-it-4bit/added_tokens.json"}});
    EXPECT_TRUE(video.downloads[17].url.ends_with(
        "/gemma-3-12b-it-4bit/resolve/14d891e009084901c434304fe93a86fd9013e84c/tokenizer_config.json"));
    for (const auto& d : video.downloads) EXPECT_FALSE(d.sha256) << d.url;
}

TEST(EngineSpec, WeightsDirectories) {
    const EngineSpec spec = whisper_spec("openai/whisper-large-v3");
    const WeightDirs none;
    // Trailing slashes on the root are dropped before the model directory is appended.
    EXPECT_EQ(spec.weights_dir("/data/models///", none), "/data/models/openai/whisper-large-v3");
    // An entry for this model replaces the whole path and is returned as written, including its
    // trailing slash; the root is not used.
    EXPECT_EQ(spec.weights_dir("/data/models", {{"openai/whisper-large-v3", "/elsewhere/w/"}}), "/elsewhere/w/");
    EXPECT_EQ(spec.base_dir("/m", none), "/m/openai/whisper-large-v3/base");

    // first and second are optional path parts added below the model directory in that order.
    struct Case {
        std::optional<std::string_view> first, second;
        std::optional<std::string> expected;  // none: refused
    };
    // Parts that are absent add nothing, and so does an empty second part. Refused are "." and
    // "..", either kind of slash, and an embedded NUL. That last case passes an explicit length of
    // 3, since a view made from the bare literal would end at "a". The final row shows that a
    // valid second part does not rescue a bad first one.
    const std::vector<Case> cases = {
        {{}, {}, "/m/openai/whisper-large-v3"},
        {{}, "Q4", "/m/openai/whisper-large-v3/Q4"},
        {"ckpt-7", "Q4", "/m/openai/whisper-large-v3/ckpt-7/Q4"},
        {"ckpt-7", {}, "/m/openai/whisper-large-v3/ckpt-7"},
        {{}, "", "/m/openai/whisper-large-v3"},  // "model::" names the model's own directory
        {{}, "..", {}},
        {{}, ".", {}},
        {{}, "a/b", {}},
        {{}, "a\\b", {}},
        {{}, std::string_view("a\0b", 3), {}},
        {"../../etc", {}, {}},
        {"..", "Q4", {}},
    };
    for (const Case& c : cases) {
        const auto dir = spec.weights_dir_variant("/m", none, c.first, c.second);
        const std::string label = std::string(c.first.value_or("-")) + " " + std::string(c.second.value_or("-"));
        // Fatal checks in both branches, because reading the error of a success or the value of a
        // failure would not be valid.
        if (!c.expected) {
            ASSERT_FALSE(dir) << label;
            EXPECT_NE(dir.error().message->find("one plain name"), std::string::npos);
        } else {
            ASSERT_TRUE(dir) << label;
            EXPECT_EQ(*dir, *c.expected) << label;
        }
    }
}

TEST(EngineSpec, NodeConcurrencyPerModality) {
    // Removes an inherited setting, which could otherwise change the chat result expected in the
    // table.
    ScopedEnv ngl("VTN_LLAMA_NGL", nullptr);
    // The ids are arbitrary, as the limit follows from the rest of the spec. With 4 requested,
    // image, video and music are held to 1, while speech, decision and chat get the full 4.
    const std::vector<std::pair<EngineSpec, std::uint32_t>> table = {
        {qwen_image_spec("i"), 1}, {ltx_video_spec("v"), 1},  {ace_step_spec("m"), 1},    {kokoro_spec("t"), 4},
        {whisper_spec("s"), 4},    {pelmor_spec("d"), 4},     {gemma_chat_spec("c"), 4},
    };
    for (const auto& [spec, expected] : table) EXPECT_EQ(spec.node_max_concurrent(4), expected) << spec.model_id;
    EXPECT_EQ(gemma_chat_spec("c").node_max_concurrent(0), 1u) << "at least one slot";
    // From here on the variable is "0", which lowers chat from 4 to 1. The decision model still
    // returns 4, showing that the setting does not reach other families.
    ScopedEnv cpu_only("VTN_LLAMA_NGL", "0");
    EXPECT_EQ(gemma_chat_spec("c").node_max_concurrent(4), 1u);
    EXPECT_EQ(pelmor_spec("d").node_max_concurrent(4), 4u);
}

}  // namespace
}  // namespace velantrine::server::provider::engine
