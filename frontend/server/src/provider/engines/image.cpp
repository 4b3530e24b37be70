/*
 * Hosts an image model in an sd-server child process on loopback and turns image jobs into its
 * HTTP calls. classify sorts the declared weight files into roles by name; runtime_config makes
 * the command line from them, and load keeps the LoRA entry for the later jobs. load spawns the
 * process, asks it once for its LoRA list, then adds the supervisor and builds the engine. serve
 * writes the job as JSON with job_body, and generate posts it and collects the images from the
 * reply.
 */
#include "provider/engines/image.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/http.hpp"

namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
using engine::EngineError;
using engine::EngineResponse;
using fennimar_utils::Result;

namespace image {

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view resolution,
                                                                                 std::string_view aspect) {
    if (resolution != "1K") return std::unexpected(fmt::format("resolution '{}' is not supported by this node", resolution));
    // Each size has about a million pixels and sides that are multiples of 64, so the ratios are
    // approximate: "16:9" gives 1344 by 768, which is 1.75. The names must match exactly.
    static constexpr std::array<std::tuple<std::string_view, std::uint32_t, std::uint32_t>, 5> sizes{{
        {"1:1", 1024, 1024}, {"16:9", 1344, 768}, {"9:16", 768, 1344}, {"4:3", 1152, 896}, {"3:4", 896, 1152}}};
    for (const auto& [name, w, h] : sizes) {
        if (name == aspect) return std::pair{w, h};
    }
    return std::unexpected(fmt::format("aspect ratio '{}' is not supported by this node", aspect));
}

void check_ram(std::optional<std::uint64_t> memory) {
    // Only warns, unlike the decision engine's check, which refuses the load. The bound is 32 GiB;
    // exactly that much, or an unknown size, passes silently.
    if (memory && *memory < 34'359'738'368ULL) {
        spdlog::warn("Qwen Image mining is comfortable with at least {} GB of RAM; this machine has {} GB (proceeding anyway)",
                     32, *memory / 1'073'741'824ULL);
    }
}

WeightRoles classify(const std::vector<std::string>& files, const std::filesystem::path& weights) {
    WeightRoles roles;
    for (const auto& entry : files) {
        std::string lower = entry;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Built from the entry as declared, not from the lower-case copy, which would miss the
        // file on a case-sensitive file system.
        const std::string full = (weights / entry).string();
        if (lower.ends_with(".gguf")) {
            const bool encoder = lower.find("mmproj") != std::string::npos ||
                                 lower.find("encoder") != std::string::npos || lower.find("-vl") != std::string::npos;
            // The first GGUF without an encoder mark in its name is the diffusion model. Any other
            // GGUF is taken as the encoder, and a later one replaces an earlier one. So
            // "Model.gguf" then "Text-VL.gguf" gives diffusion, then encoder, through the "-vl"
            // mark.
            if (!encoder && !roles.diffusion) {
                roles.diffusion = full;
            } else {
                roles.encoder = full;
            }
        } else if (lower.ends_with(".safetensors")) {
            if (lower.find("lora") != std::string::npos) {
                // Stays relative, unlike the other roles: the runtime gets the weights directory
                // as --lora-model-dir, and job_body sends this entry as the path. The test comes
                // before "vae", so a name with both words is a LoRA.
                roles.lora = entry;
            } else if (lower.find("vae") != std::string::npos) {
                roles.vae = full;
            }
        }
    }
    return roles;
}

Result<runtime::RuntimeProcConfig> runtime_config(const engine::EngineSpec& spec, const std::filesystem::path& weights,
                                                  const std::filesystem::path& executable, std::uint16_t port) {
    const WeightRoles roles = classify(spec.files, weights);
    // The diffusion model is the one role that is required; the other arguments are left out when
    // their file is not declared.
    if (!roles.diffusion) {
        return fennimar_utils::err(fmt::format("no diffusion-model GGUF declared in the weights of {}", spec.model_id));
    }
    auto config = runtime::RuntimeProcConfig::make(executable)
                      .arg("--listen-ip").arg("127.0.0.1")
                      .arg("--listen-port").arg(std::to_string(port))
                      .arg("--diffusion-model").arg(*roles.diffusion)
                      .arg("--lora-model-dir").arg(weights.string())
                      .arg("--diffusion-fa");
    // Agrees with the cfg_scale of 1.0 that job_body sends for each job with a LoRA.
    if (roles.lora) config = std::move(config).arg("--cfg-scale").arg("1.0");
    if (roles.vae) config = std::move(config).arg("--vae").arg(*roles.vae);
    if (roles.encoder) config = std::move(config).arg("--llm").arg(*roles.encoder);
    if (const auto lib = library_dir(executable); !lib.empty()) {
        // macOS reads the DYLD name and Linux the LD one, so setting both lets the loader find
        // libraries beside the executable on either system.
        config.env.emplace_back("DYLD_LIBRARY_PATH", lib);
        config.env.emplace_back("LD_LIBRARY_PATH", lib);
    }
    config.log_path = weights / "sd-server.log";
    config.ready = runtime::ReadyProbe{port, "/sdapi/v1/options"};
    config.ready_timeout = std::chrono::seconds(300);
    return config;
}

nlohmann::json job_body(const engine::request::Image& job, const std::optional<std::string>& lora, bool qwen) {
    // A job without a seed sends -1, and a count of 0 is raised to 1.
    nlohmann::json body = {{"prompt", job.prompt},
                           {"width", job.width},
                           {"height", job.height},
                           {"seed", job.seed.value_or(-1)},
                           {"batch_size", std::max<std::uint32_t>(job.n, 1)}};
    // A LoRA takes precedence over the model's own settings: 4 steps instead of 20 even for a qwen
    // model. With neither, the three settings are left out of the body.
    if (lora) {
        body["steps"] = 4;
        body["cfg_scale"] = 1.0;
        body["sampler_name"] = "euler";
        body["lora"] = nlohmann::json::array({{{"path", *lora}, {"multiplier", 1.0}}});
    } else if (qwen) {
        body["steps"] = 20;
        body["cfg_scale"] = 6.0;
        body["sampler_name"] = "euler";
    }
    if (job.reference_image) {
        body["init_images"] = nlohmann::json::array({*job.reference_image});
        // NaN is handled first because clamp would let it through: its comparisons are all false.
        // The runtime's value runs the other way, so a strength of 0.75 sends 0.25, while 1.7 is
        // clamped to 1 and sends 0.
        const double strength = std::isnan(job.reference_strength) ? 0.0 : std::clamp(job.reference_strength, 0.0, 1.0);
        body["denoising_strength"] = 1.0 - strength;
    }
    return body;
}

}  // namespace image

SdImageEngine::SdImageEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime,
                             std::uint16_t port, std::optional<std::string> lora,
                             std::shared_ptr<fennimar_utils::http::CurlClient> http)
    : RuntimeEngineBase(std::move(runtime)),
      spec_(std::move(spec)),
      base_url_(fmt::format("http://127.0.0.1:{}", port)),
      lora_(std::move(lora)),
      http_(std::move(http)) {}

namespace {

// 75 minutes, for a generation and also for the LoRA request made while loading.
constexpr std::chrono::milliseconds kImageTimeout = std::chrono::seconds(4500);

asio::awaitable<engine::ServeResult> generate(std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string url,
                                              std::string body, engine::EnginePermit permit) {
    // Keeps the permit until the reply has been parsed or an error is returned, so a running
    // generation goes on counting as in flight.
    engine::EnginePermit held = std::move(permit);
    auto sending = send(http, "POST", std::move(url), std::move(body), {}, kImageTimeout);
    auto reply = co_await std::move(sending);
    if (!reply) {
        co_return std::unexpected(EngineError::failed(fmt::format("sd-server request failed: {}", error_text(reply.error()))));
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return std::unexpected(EngineError::failed(http_failure("sd-server", reply->status, reply->body)));
    }
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed) {
        co_return std::unexpected(EngineError::failed(
            fmt::format("sd-server response parse failed: {}", parsed.error().message.value_or(""))));
    }
    EngineResponse::Images images;
    // A reply that is valid JSON but no object, has no "images" array, or holds no strings in it
    // leaves the list empty and ends in the error below. Items that are not strings are skipped.
    if (parsed->is_object()) {
        if (const auto it = parsed->find("images"); it != parsed->end() && it->is_array()) {
            for (auto& item : *it) {
                if (item.is_string()) images.images.push_back(item.get<std::string>());
            }
        }
    }
    if (images.images.empty()) co_return std::unexpected(EngineError::failed("sd-server returned no images"));
    co_return EngineResponse{std::move(images)};
}

}  // namespace

asio::awaitable<engine::ServeResult> SdImageEngine::serve(engine::EngineRequest request, engine::EnginePermit permit) {
    auto* job = std::get_if<engine::request::Image>(&request.value);
    if (!job) return engine::not_served();
    // Matters only when there is no LoRA, since job_body looks at that first.
    const bool qwen = spec_.model_id.find("qwen-image-2.1") != std::string::npos;
    const std::string path = job->reference_image ? "/sdapi/v1/img2img" : "/sdapi/v1/txt2img";
    // The body is dumped before serve returns, because job points into request, which does not
    // outlive this call.
    return generate(http_, base_url_ + path, image::job_body(*job, lora_, qwen).dump(), std::move(permit));
}

asio::awaitable<Result<engine::EngineHandle>> SdImageEngine::load(std::shared_ptr<EngineContext> ctx,
                                                                 engine::LoadInputs in) {
    image::check_ram(ctx->memory());
    FU_CO_TRY(const std::uint16_t port, free_port());
    // Missing diffusion weights end the load here, before a process is started.
    FU_CO_TRY(auto config, image::runtime_config(in.spec, in.weights_dir, *in.runtime, port));
    auto spawning = runtime::RuntimeProc::spawn(std::move(config));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // Runs before the engine exists, so no job can arrive ahead of it. A failure is only logged
    // and the load goes on.
    auto priming = send(ctx->http, "GET", fmt::format("http://127.0.0.1:{}/sdapi/v1/loras", port), {}, {}, kImageTimeout);
    auto primed = co_await std::move(priming);
    if (!primed) {
        spdlog::warn("lora cache priming for {} failed: {}", in.spec.model_id, error_text(primed.error()));
    } else if (primed->status < 200 || primed->status > 299) {
        spdlog::warn("lora cache priming for {} returned HTTP {}", in.spec.model_id,
                     fennimar_utils::http::status_text(primed->status));
    }
    // Ownership passes on only now; until here spawned holds the process, so the priming request
    // has a runtime to talk to.
    auto shared = std::make_shared<runtime::SharedRuntime>(std::move(*spawned));
    runtime::spawn_supervisor(co_await asio::this_coro::executor, shared, in.key, in.registry, ctx->timings);
    spdlog::info("image engine {} loaded (sd-server on 127.0.0.1:{})", in.spec.model_id, port);
    // runtime_config does not return the roles, so the files are sorted again; the same inputs
    // give the same LoRA entry.
    const auto lora = image::classify(in.spec.files, in.weights_dir).lora;
    engine::EngineHandle engine = std::make_shared<SdImageEngine>(in.spec, shared, port, lora, ctx->http);
    co_return engine;
}

}  // namespace velantrine::server::provider::engines
