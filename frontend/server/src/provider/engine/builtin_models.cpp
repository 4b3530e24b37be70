/*
 * Describes the built-in models as plain data: where weights and runtimes are fetched from, which
 * files belong to them, and which runtime executable they need. The *_spec functions fill one
 * EngineSpec apiece, using small helpers that build URLs, downloads and macOS runtimes.
 * build_hostable_specs calls them in a fixed order and keeps the specs that offered_on accepts for
 * the given platform. The environment is read while that list is being built, so a returned list
 * is a snapshot and a later change to a variable needs a new call.
 */
#include "provider/engine/builtin_models.hpp"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "provider/engine/weights.hpp"

namespace velantrine::server::provider::engine {

namespace {

// Download hosts and accounts: our choice, kept in one place.
constexpr std::string_view kModelHub = "https://huggingface.co";
constexpr std::string_view kCodeHost = "https://github.com";
// Serves the acestep and pelmor runtimes under /static/release/. That layout differs from the tag
// and asset scheme of release_asset, so those two URLs are formatted where they are used.
constexpr std::string_view kReleaseHost = "https://velantrine.network";

// The 64-bit operand keeps products such as 24 * kGiB (25769803776) in 64-bit arithmetic; they do
// not fit in 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// "{hub}/{account}/{repo}/resolve/{revision}/{path}"
std::string hub_file(std::string_view repo, std::string_view revision, std::string_view path) {
    // repo already holds account and name, so four placeholders after the hub cover five path
    // parts: "ggerganov/whisper.cpp", "main" and "ggml-large-v3-turbo.bin" give
    // /ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin. Nothing is escaped, so
    // arguments must already be valid in a URL.
    return fmt::format("{}/{}/resolve/{}/{}", kModelHub, repo, revision, path);
}

// "{host}/{account}/{project}/releases/download/{tag}/{asset}"
std::string release_asset(std::string_view project, std::string_view tag, std::string_view asset) {
    // project is "account/name" in one string. The tag must match the release exactly and can
    // differ from the version a spec records: the sd-server tag is "master-924-f8890b9" while its
    // version is "924-f8890b9".
    return fmt::format("{}/{}/releases/download/{}/{}", kCodeHost, project, tag, asset);
}

// Describes a download saved as a single file called name, which may differ from the file name in
// the URL. size and min are neighbours of the same type, so swapping them still compiles; every
// entry here keeps min below size. Without a sha256 argument the field stays nullopt, which is
// distinct from an empty string.
DownloadSpec file_download(std::string url, std::string name, std::uint64_t size, std::uint64_t min,
                           std::optional<std::string> sha256 = std::nullopt) {
    return DownloadSpec{.url = std::move(url),
                        .target = {DownloadTarget::File{std::move(name)}},
                        .size_bytes = size,
                        .sha256 = std::move(sha256),
                        .min_bytes = min};
}

// Fixes os and arch to the pair that offered_on compares with the platform. The five string
// parameters are interchangeable to the compiler, so check their order when adding a runtime. file
// becomes the only entry in files.
RuntimeSpec macos_runtime(std::string name, std::string version, std::string url, std::string sha256,
                          std::string file, std::uint64_t size, std::uint64_t min) {
    return RuntimeSpec{.name = std::move(name),
                       .version = std::move(version),
                       .url = std::move(url),
                       .os = "macos",
                       .arch = "aarch64",
                       .sha256 = std::move(sha256),
                       .files = {std::move(file)},
                       .size_bytes = size,
                       .min_bytes = min};
}

// Both gemma chat specs share this runtime, so one override for "llama-server" makes both
// available on another platform. The build tag appears in the version, the release tag and the
// asset name; an update has to change all three together with the checksum and the size.
RuntimeSpec llama_runtime() {
    return macos_runtime("llama-server", "b10819",
                         release_asset("ggml-org/llama.cpp", "b10819", "llama-b10819-bin-macos-arm64.tar.gz"),
                         "8933e736495eadfef0731ae32054acfaa75699bf4a6ccba77cd8475db085ec66", "llama-server", 11128162,
                         10000000);
}

// Turns an environment value into a form that can be compared with lower-case literals. Null,
// empty and all-blank input give an empty string. The result owns its characters, so it does not
// depend on the getenv buffer afterwards.
std::string lower_trimmed(const char* value) {
    std::string_view s = value ? value : "";
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlank);
    // The npos test comes first because an all-blank string has no last non-blank character
    // either, and substr would throw on a start of npos. For " CUDA " first is 1 and last is 4, so
    // the length is 4 - 1 + 1 = 4 and "CUDA" remains.
    s = first == std::string_view::npos ? std::string_view{} : s.substr(first, s.find_last_not_of(kBlank) - first + 1);
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A spec without a runtime, such as kokoro or whisper, is accepted on every platform. Otherwise os
// and arch must both match as exact strings, so "arm64" would not match "aarch64". The override is
// looked up only after that comparison fails.
bool offered_on(const EngineSpec& spec, const Platform& platform) {
    if (!spec.runtime) return true;
    if (spec.runtime->os == platform.os && spec.runtime->arch == platform.arch) return true;
    return runtime_override(*spec.runtime).has_value();
}

}  // namespace

EngineSpec kokoro_spec(std::string model_id) {
    // The copy has to be made before the initializer below. Designated members are initialized in
    // order, so model_id has already been moved from by the time model_dir is set.
    std::string dir = model_id;
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "kokoro",
        .modality = Modality::Tts,
        .model_dir = std::move(dir),
        .files = {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"},
        .dirs = {"espeak-ng-data", "dict"},
        .downloads = {DownloadSpec{
            .url = release_asset("k2-fsa/sherpa-onnx", "tts-models", "kokoro-multi-lang-v1_0.tar.bz2"),
            .target = {DownloadTarget::Archive{1}},
            .size_bytes = 349418188,
            .min_bytes = 300000000}},
    };
}

// The download is renamed to model.bin, and files must list that same name. model_dir is a
// constant here, so a different model_id does not change where the weights live.
EngineSpec whisper_spec(std::string model_id) {
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "whisper",
        .modality = Modality::Stt,
        .model_dir = "openai/whisper-large-v3",
        .files = {"model.bin"},
        .downloads = {file_download(hub_file("ggerganov/whisper.cpp", "main", "ggml-large-v3-turbo.bin"), "model.bin",
                                    1624555275, 400000000)},
    };
}

// Lists the weight files but no download entries, so this spec carries no source for them. Only
// the runtime has a URL.
EngineSpec qwen_image_spec(std::string model_id) {
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "qwen-image",
        .modality = Modality::Image,
        .model_dir = "qwen/qwen-image-2.1",
        .files = {"qwen-image-2.1-Q8_0.gguf", "Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf",
                  "vae/qwen_image_2.1_vae_bf16.safetensors", "Qwen-Image-2.1-viggle-turbo-4step-lora-r64.safetensors"},
        .runtime = macos_runtime(
            "sd-server", "924-f8890b9",
            release_asset("leejet/stable-diffusion.cpp", "master-924-f8890b9",
                          "sd-master-f8890b9-bin-Darwin-macOS-26.6.2-arm64.zip"),
            "d5a08ba3d55e1bc3c785a08c300f7cfe9adf8c0f6419c41bae4915e2501c1580", "sd-server", 34523968, 28000000),
    };
}

EngineSpec ltx_video_spec(std::string model_id) {
    // One row per remote file. The views point at string literals, which live for the whole
    // program.
    struct Part {
        std::string_view path;
        std::uint64_t size;
        std::uint64_t min;
    };
    static constexpr Part kModel[] = {
        {"config.json", 951, 100},
        {"embedded_config.json", 7234, 100},
        {"quantize_config.json", 100, 10},
        {"connector.safetensors", 6344495512, 6000000000},
        {"transformer-distilled.safetensors", 11322002285, 11000000000},
        {"vae_decoder.safetensors", 814349531, 700000000},
        {"vae_encoder.safetensors", 637885319, 500000000},
        {"audio_vae.safetensors", 106509048, 90000000},
        {"vocoder.safetensors", 258313851, 200000000},
    };
    static constexpr Part kTextEncoder[] = {
        {"added_tokens.json", 35, 10},
        {"config.json", 1141, 100},
        {"model-00001-of-00002.safetensors", 5367455313, 5000000000},
        {"model-00002-of-00002.safetensors", 2661219935, 2400000000},
        {"model.safetensors.index.json", 180630, 10000},
        {"special_tokens_map.json", 662, 10},
        {"tokenizer.json", 33384568, 30000000},
        {"tokenizer.model", 4689074, 4000000},
        {"tokenizer_config.json", 1156999, 1000000},
    };
    // A commit hash pins the encoder files to one state of the repository, whereas the model files
    // above follow "main", which can move. Changing the hash means checking the sizes in
    // kTextEncoder again.
    constexpr std::string_view kEncoderRevision = "14d891e009084901c434304fe93a86fd9013e84c";

    // The model files come first and the encoder files second, giving indexes 0 to 8 and 9 to 17.
    std::vector<DownloadSpec> downloads;
    for (const Part& p : kModel)
        downloads.push_back(file_download(hub_file("mlx-community/ltx-2.3-mlx-q4", "main", p.path),
                                          std::string(p.path), p.size, p.min));
    // The directory prefix keeps the two sets apart: both contain a config.json, and without it
    // the encoder's copy would have the same target as the model's. The entries in files below
    // must spell the same prefix.
    for (const Part& p : kTextEncoder)
        downloads.push_back(file_download(hub_file("mlx-community/gemma-3-12b-it-4bit", kEncoderRevision, p.path),
                                          fmt::format("{}/{}", "gemma-3-12b-it-4bit", p.path), p.size, p.min));

    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "ltx-video",
        .modality = Modality::Video,
        .model_dir = "lightricks/ltx-2.3",
        .files = {"config.json", "embedded_config.json", "quantize_config.json", "connector.safetensors",
                  "transformer-distilled.safetensors", "vae_decoder.safetensors", "vae_encoder.safetensors",
                  "audio_vae.safetensors", "vocoder.safetensors", "gemma-3-12b-it-4bit/config.json",
                  "gemma-3-12b-it-4bit/model-00001-of-00002.safetensors",
                  "gemma-3-12b-it-4bit/model.safetensors.index.json"},
        .downloads = std::move(downloads),
        .runtime = macos_runtime("mlx-serve", "v26.9.1",
                                 release_asset("velantrine/mlx-serve", "v26.9.1", "mlx-serve-bin-macos-arm64.tar.gz"),
                                 "b9bb5178ac2dcfbfa232ffa1e6ce77e87a6408a540cbdaabb66d101d667590b0", "mlx-serve",
                                 70796955, 60000000),
    };
}

EngineSpec gemma_chat_spec(std::string model_id) {
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "llama.cpp",
        .modality = Modality::Chat,
        .model_dir = "google/gemma-4-26b-a4b",
        .files = {"gemma-4-26B-A4B-it-Q4_K_M.gguf"},
        .downloads = {file_download(
            hub_file("ggml-org/gemma-4-26B-A4B-it-GGUF", "main", "gemma-4-26B-A4B-it-Q4_K_M.gguf"),
            "gemma-4-26B-A4B-it-Q4_K_M.gguf", 16796017248, 15000000000)},
        .runtime = llama_runtime(),
        .min_ram_bytes = 24 * kGiB,
        .ctx_per_slot = 262144,
    };
}

EngineSpec gemma_e4b_chat_spec(std::string model_id) {
    // Both downloads come from this repository. The projector file name occurs in files, in its
    // download target and in mmproj, and the three must stay equal.
    constexpr std::string_view kRepo = "ggml-org/gemma-4-E4B-it-GGUF";
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "llama.cpp",
        .modality = Modality::Chat,
        .model_dir = "google/gemma-4-e4b",
        .files = {"gemma-4-E4B-it-Q4_K_M.gguf", "mmproj-gemma-4-E4B-it-BF16.gguf"},
        .downloads =
            {
                file_download(hub_file(kRepo, "main", "gemma-4-E4B-it-Q4_K_M.gguf"), "gemma-4-E4B-it-Q4_K_M.gguf",
                              5335291936, 5000000000,
                              "0ffb122c8b6921f13cbc34186e052524d0b5803b17f4867b7197a561400b3770"),
                file_download(hub_file(kRepo, "main", "mmproj-gemma-4-E4B-it-BF16.gguf"),
                              "mmproj-gemma-4-E4B-it-BF16.gguf", 991551840, 900000000,
                              "bdfc4935857658dfdc8d1adebfa3897c2fec8b3323410f4f73ade36d6efa02be"),
            },
        .runtime = llama_runtime(),
        .mmproj = "mmproj-gemma-4-E4B-it-BF16.gguf",
        .min_ram_bytes = 12 * kGiB,
        .ctx_per_slot = 131072,
    };
}

// The runtime is picked from the environment when the spec is built and is then fixed in it.
// model_dir is unlike the model id, so neither can be derived from the other.
EngineSpec ace_step_spec(std::string model_id) {
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "acestep",
        .modality = Modality::Music,
        .model_dir = "ACE-Step-1.5",
        .runtime = acestep_runtime(),
        .min_ram_bytes = 16 * kGiB,
    };
}

// Fills RuntimeSpec directly instead of calling macos_runtime, leaving sha256 and size_bytes at
// their defaults. The URL names a bare executable rather than an archive.
EngineSpec pelmor_spec(std::string model_id) {
    return EngineSpec{
        .model_id = std::move(model_id),
        .family = "pelmor",
        .modality = Modality::Decision,
        .model_dir = "fennimar/zo-3.5-control",
        .runtime = RuntimeSpec{.name = "pelmor",
                               .version = "v3",
                               .url = fmt::format("{}/static/release/zo/pelmor-aarch64-apple-darwin.bin", kReleaseHost),
                               .os = "macos",
                               .arch = "aarch64",
                               .files = {"pelmor"},
                               .min_bytes = 60000000},
        .min_ram_bytes = 6 * kGiB,
    };
}

RuntimeSpec acestep_runtime() {
    // One row per published archive. Version, archive, size and checksum describe the same file
    // and must be updated as a unit.
    struct Row {
        std::string_view os, arch, version, archive;
        std::uint64_t size, min;
        std::string_view sha256;
    };
    static constexpr Row kLinux = {"linux", "x86_64", "1.5-linux-x86_64",
                                   "velantrine-ace-step-1.5-linux-x86_64.tar.gz", 4475785114, 3000000000,
                                   "b2c56ff5cdc40662a4caa4cee3a4a508ee372a7028a70a22e41191d0823253b4"};
    static constexpr Row kLinuxXpu = {"linux", "x86_64", "1.5-linux-x86_64-xpu",
                                      "velantrine-ace-step-1.5-linux-x86_64-xpu.tar.gz", 2698167192, 2000000000,
                                      "fca096ecad91ea5bee4d4c0b5ae9f63236c53440fc729d45ea512cdce6a6cad8"};
    static constexpr Row kMacos = {"macos", "aarch64", "1.5.10-macos", "velantrine-ace-step-1.5-macos-aarch64.tar.gz",
                                   371544355, 300000000,
                                   "1add54873e83fd6f9c72ab7469cf9dd9c55c7d85bf317bbce9cfb9f55a38184f"};

    const std::string choice = lower_trimmed(std::getenv("VTN_ACESTEP_RUNTIME"));
    // The fallback does not look at the host. With the variable unset on Linux x86_64 the macOS
    // row is chosen, its os differs, and build_hostable_specs drops the music model unless an
    // override exists; "cuda" picks the matching row and keeps it.
    const Row& row = (choice == "cuda" || choice == "linux")    ? kLinux
                     : (choice == "xpu" || choice == "linux-xpu") ? kLinuxXpu
                                                                  : kMacos;
    return RuntimeSpec{.name = "acestep",
                       .version = std::string(row.version),
                       .url = fmt::format("{}/static/release/music/{}", kReleaseHost, row.archive),
                       .os = std::string(row.os),
                       .arch = std::string(row.arch),
                       .sha256 = std::string(row.sha256),
                       .files = {"python_embeded/bin/python"},
                       .size_bytes = row.size,
                       .min_bytes = row.min};
}

std::vector<EngineSpec> build_hostable_specs(const Platform& platform) {
    // Every spec is built before filtering. The push order is the order callers see, and the tests
    // compare it element by element.
    std::vector<EngineSpec> all;
    all.push_back(kokoro_spec(std::string(kKokoroModelId)));
    all.push_back(whisper_spec("openai/whisper-large-v3"));
    all.push_back(qwen_image_spec("qwen/qwen-image-2.1"));
    all.push_back(ltx_video_spec("lightricks/ltx-2.3"));
    all.push_back(gemma_chat_spec("google/gemma-4-26b-a4b"));
    all.push_back(gemma_e4b_chat_spec("google/gemma-4-e4b"));
    all.push_back(ace_step_spec("ace-step/ace-step-v1.5-xl"));
    all.push_back(pelmor_spec("fennimar/zo-3.5-control"));

    std::vector<EngineSpec> offered;
    for (EngineSpec& spec : all) {
        // The check reads spec.runtime, so it must finish before the spec is moved from. Filtering
        // keeps the relative order of the remaining models.
        if (offered_on(spec, platform)) offered.push_back(std::move(spec));
    }
    return offered;
}

}  // namespace velantrine::server::provider::engine
