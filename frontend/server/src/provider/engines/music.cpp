/*
 * Prepares a local ACE-Step server process and turns each music request into an HTTP conversation
 * with it. Loading checks memory, probes for a GPU, builds the process configuration, spawns the
 * server and hands a supervisor and the engine one shared handle to it. Serving normalises the
 * audio format, then passes copies of the engine's connection data to a coroutine that stages
 * input audio, submits, polls and downloads. The port and API key chosen while building the
 * configuration tie both halves together: the server gets them through its environment, the engine
 * through its base URL and bearer header.
 */
#include "provider/engines/music.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"
#include "provider/engine/weights.hpp"
#include "fennimar_utils/http.hpp"

namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::EngineError;
using engine::EngineResponse;
using fennimar_utils::err;
using fennimar_utils::Result;
using nlohmann::json;

namespace music {

// The import stands outside the try blocks, so a Python without torch ends the script before it
// can print 1. Each backend query has its own try, so one that raises counts as absent and the
// next is still asked.
const std::string_view kAcceleratorProbe =
    "import torch\n"
    "ok = False\n"
    "try:\n"
    "    ok = torch.cuda.is_available()\n"
    "except Exception:\n"
    "    pass\n"
    "if not ok:\n"
    "    try:\n"
    "        ok = hasattr(torch, 'xpu') and torch.xpu.is_available()\n"
    "    except Exception:\n"
    "        pass\n"
    "if not ok:\n"
    "    try:\n"
    "        ok = hasattr(torch.backends, 'mps') and torch.backends.mps.is_available()\n"
    "    except Exception:\n"
    "        pass\n"
    "print('1' if ok else '0')\n";

// The limit is 16 * 2^30 bytes. The shift in the message rounds down, so a machine one byte short
// is reported as having 15 GB, and an unknown size as 0 GB.
fennimar_utils::Status check_ram(std::optional<std::uint64_t> memory) {
    const std::uint64_t bytes = memory.value_or(0);
    if (bytes >= 17'179'869'184ULL) return {};
    return err(fmt::format("ACE-Step music mining needs at least {} GB of RAM; this machine has {} GB", 16, bytes >> 30));
}

fennimar_utils::Status check_accelerator(const fs::path& python) {
    // Importing torch takes a while on a cold disk.
    auto ran = run_command({python.string(), "-c", std::string(kAcceleratorProbe)}, std::chrono::seconds(120),
                           64 * 1024);
    // A probe that could not be run is reported apart from one that ran and found nothing, so the
    // two messages point to different causes.
    if (!ran) return std::unexpected(fennimar_utils::extend_err(std::move(ran.error()), "probing ACE-Step runtime accelerator"));
    // Python's print ends the line with a newline, so the output has to be trimmed before it can
    // equal "1".
    if (trim(ran->out) == "1") return {};
    return err("ACE-Step music mining requires a GPU (CUDA, Intel XPU, or Apple MPS); no usable accelerator found");
}

// Gathers what both sides must agree on. The port goes into the environment, the ready probe and
// the returned struct, and the key into the environment and the struct; changing one place alone
// would leave the engine unable to reach the server or to authenticate.
Result<ServerConfig> build_runtime_config(const fs::path& python) {
    const auto app = engine::music_app_dir(python);
    if (!app) return err("unexpected ACE-Step runtime layout");
    std::error_code ec;
    // With the error code overload, a path that can't be examined counts as missing instead of
    // throwing.
    if (!fs::is_directory(*app, ec)) return err(fmt::format("ACE-Step app dir missing at {}", app->string()));
    FU_TRY(const std::uint16_t port, free_port());
    std::string key = uuid_hex();
    const std::string backend = env_var("VTN_ACESTEP_LM_BACKEND").value_or("mlx");
    auto config = runtime::RuntimeProcConfig::make(python).arg("-m").arg("acestep.api_server");
    // PYTHONPATH lets "-m acestep.api_server" resolve from the app directory, and PYTHONUNBUFFERED
    // gets output into the log as it is printed. The host value keeps the server on loopback,
    // where the engine's base URL expects it.
    config.env = {{"PYTHONUNBUFFERED", "1"},
                  {"PYTHONPATH", app->string()},
                  {"TOKENIZERS_PARALLELISM", "false"},
                  {"ACESTEP_API_HOST", "127.0.0.1"},
                  {"ACESTEP_API_PORT", std::to_string(port)},
                  {"ACESTEP_API_KEY", key},
                  {"ACESTEP_CONFIG_PATH", engine::kMusicModelCheckpoint},
                  {"ACESTEP_LM_MODEL_PATH", engine::kMusicLmCheckpoint},
                  {"ACESTEP_LM_BACKEND", backend},
                  {"ACESTEP_INIT_LLM", "true"},
                  {"ACESTEP_NO_INIT", "false"},
                  {"ACESTEP_GENERATION_TIMEOUT", "3600"},
                  {"ACESTEP_MLX_VAE", "0"},
                  {"ACESTEP_MLX_DIT", "0"},
                  {"ACESTEP_MPS_DTYPE", "bfloat16"}};
    config.cwd = *app;
    config.log_path = *app / "acestep-api.log";
    config.ready = runtime::ReadyProbe{port, "/health"};
    // The first start may have to fetch checkpoints before the health path answers, hence a full
    // hour.
    config.ready_timeout = std::chrono::seconds(3600);
    return ServerConfig{std::move(config), *app, port, std::move(key)};
}

// The comparison is case sensitive: "flac" is kept, but "FLAC" becomes "wav". The initial "mp3" is
// not an accepted value either, so a payload with no string format also ends as "wav".
std::string normalise_format(const json& payload) {
    std::string format = "mp3";
    if (payload.is_object()) {
        if (const auto it = payload.find("format"); it != payload.end() && it->is_string()) format = it->get<std::string>();
    }
    if (format == "wav" || format == "flac" || format == "wav32") return format;
    return "wav";
}

// Renames the request's fields to the server's: {"prompt": "rain", "n": 2} gives batch_size 2 and
// audio_duration 180. Apart from the prompt, values are forwarded with whatever type they have.
json task_body(const json& payload, const std::string& format) {
    const bool object = payload.is_object();
    auto member = [&](const char* name) -> const json* {
        if (!object) return nullptr;
        const auto it = payload.find(name);
        return it == payload.end() ? nullptr : &*it;
    };
    // The fallback stands in for an absent key, not for a null: {"n": null} sends a null
    // batch_size.
    auto copied = [&](const char* name, json fallback) -> json {
        const json* v = member(name);
        return v ? *v : std::move(fallback);
    };
    json body = json::object();
    const json* prompt = member("prompt");
    body["prompt"] = prompt && prompt->is_string() ? *prompt : json("");
    body["task_type"] = copied("task_type", "text2music");
    body["audio_duration"] = copied("duration", 180);
    body["batch_size"] = copied("n", 1);
    // A format inside the payload wins over the argument. The two agree because serve() writes the
    // normalised format back into the payload first; a caller that skips that step would send the
    // raw value.
    body["audio_format"] = object ? copied("format", format) : json(format);
    body["thinking"] = copied("thinking", true);
    body["use_format"] = copied("use_format", false);
    // These have no fallback here; when absent they are left out of the body altogether.
    for (const char* name : {"lyrics", "vocal_language", "bpm", "key_scale", "time_signature"}) {
        if (const json* v = member(name)) body[name] = *v;
    }
    // The mere presence of a seed turns random seeding off, since the given seed is meant to be
    // used.
    if (const json* seed = member("seed")) {
        body["seed"] = *seed;
        body["use_random_seed"] = false;
    }
    return body;
}

}  // namespace music

namespace {

// Applies to a single HTTP request, and is 300 seconds longer than the 3600 second generation
// timeout given to the server, so the server's own limit runs out first.
constexpr std::chrono::milliseconds kMusicTimeout = std::chrono::seconds(3900);

// The job's staged audio goes when the job ends, however it ends.
struct StagedFiles {
    std::vector<fs::path> paths;
    ~StagedFiles() {
        for (const auto& p : paths) {
            // The error code overload does not throw, which matters in a destructor: an exception
            // leaving it would end the program. A file that is already gone is simply passed over.
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
};

fennimar_utils::http::Headers auth(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// A missing or non-numeric duration gives 0.0 and does not cost the job its track.
double duration_of(const json& item) {
    if (!item.is_object()) return 0.0;
    const auto metas = item.find("metas");
    if (metas == item.end() || !metas->is_object()) return 0.0;
    const auto d = metas->find("duration");
    if (d == metas->end() || !d->is_number()) return 0.0;
    return d->get<double>();
}

// The result field is a string that itself holds JSON, so it needs a second parse: "[{\"file\":
// \"/a\"}]" becomes an array of one object. Anything that does not parse to an array gives an
// empty one, which the caller reports as no tracks.
json parse_result_list(const json& element) {
    std::string text;
    if (const auto it = element.find("result"); it != element.end() && it->is_string()) text = it->get<std::string>();
    auto list = fennimar_utils::json::parse_json(text);
    if (!list || !list->is_array()) return json::array();
    return std::move(*list);
}

// Polls until the task reports status 1 (returns its items) or 2 (returns an error), or the
// deadline passes. A failed request or unparsable reply ends the wait at once, while a reply of an
// unexpected shape just leads to another poll.
asio::awaitable<Result<json>> await_task(std::shared_ptr<EngineContext> ctx, std::string base_url, std::string key,
                                         std::string task_id) {
    // Fixed once for the whole wait, on the steady clock, so that changes to the system time
    // neither shorten nor extend it.
    const auto deadline = std::chrono::steady_clock::now() + ctx->music_deadline;
    const std::string query = json{{"task_id_list", json::array({task_id})}}.dump();
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) co_return err("timeout waiting for ACE-Step task");
        auto polling = send(ctx->http, "POST", base_url + "/query_result", query, auth(key), kMusicTimeout);
        auto reply = co_await std::move(polling);
        if (!reply) co_return err(fmt::format("query_result failed: {}", error_text(reply.error())));
        auto parsed = fennimar_utils::json::parse_json(reply->body);
        if (!parsed) co_return err(fmt::format("query_result parse failed: {}", parsed.error().message.value_or("")));
        if (parsed->is_object()) {
            const auto data = parsed->find("data");
            if (data != parsed->end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
                const json& element = (*data)[0];
                // Zero means still running here. A missing status, or one that is not an unsigned
                // number, keeps that value and the loop goes on.
                std::uint64_t status = 0;
                if (const auto s = element.find("status"); s != element.end() && s->is_number_unsigned()) {
                    status = s->get<std::uint64_t>();
                }
                if (status == 1) co_return parse_result_list(element);
                if (status == 2) {
                    // The first item with a string error decides the message. If that string is
                    // empty the search stops there, and the general message below is returned.
                    for (const auto& item : parse_result_list(element)) {
                        if (!item.is_object()) continue;
                        const auto e = item.find("error");
                        if (e == item.end() || !e->is_string()) continue;
                        const auto text = e->get<std::string>();
                        if (text.empty()) break;
                        co_return err(fmt::format("ACE-Step generation failed: {}", text));
                    }
                    co_return err("ACE-Step generation failed");
                }
            }
        }
        // Waiting on a timer suspends this coroutine and leaves the thread free for other work
        // between polls.
        asio::steady_timer timer(co_await asio::this_coro::executor, ctx->music_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Parameters are taken by value because the coroutine starts only when awaited, after serve() has
// returned and its locals are gone; references to them would dangle.
asio::awaitable<engine::ServeResult> run_task(std::shared_ptr<EngineContext> ctx, std::string base_url,
                                              std::string key, fs::path app_dir, json payload, std::string format,
                                              engine::EnginePermit permit) {
    using Failed = std::unexpected<EngineError>;
    // Holds the permit for the whole job. Locals are destroyed in reverse order, so the staged
    // files, declared next, are removed before the permit goes.
    engine::EnginePermit held = std::move(permit);
    StagedFiles staged;
    json body = music::task_body(payload, format);
    // Inline audio is decoded to a file and the server is given its path, which works because both
    // run on the same machine. Absent, non-string or empty fields are skipped; bad base64 fails
    // the job before anything is submitted.
    for (const auto& [source, target] : {std::pair{"reference_audio_base64", "reference_audio_path"},
                                         std::pair{"src_audio_base64", "src_audio_path"}}) {
        if (!payload.is_object()) break;
        const auto it = payload.find(source);
        if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        auto bytes = base64_decode(it->get_ref<const std::string&>());
        if (!bytes) {
            co_return Failed(EngineError::failed(
                fennimar_utils::NetError::from_text(fmt::format("decoding {}: {}", source, bytes.error().message.value_or("")))
                    .to_string()));
        }
        const fs::path dir = app_dir / ".cache" / "api_audio";
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) co_return Failed(EngineError::failed(fennimar_utils::extend_err(ec, "creating music temp dir").to_string()));
        // A fresh UUID gives each staged input its own name, so two inputs of one job can't
        // collide.
        const fs::path file = dir / (uuid_text() + ".mp3");
        if (auto written = fennimar_utils::fs::write_new_file(file, *bytes); !written) {
            co_return Failed(EngineError::failed(
                fennimar_utils::extend_err(std::move(written.error()), "writing music temp audio").to_string()));
        }
        // Registered before the next input is handled, so if the second one fails to decode, the
        // first file is still removed.
        staged.paths.push_back(file);
        body[target] = file.string();
    }

    auto submitting = send(ctx->http, "POST", base_url + "/release_task", body.dump(), auth(key), kMusicTimeout);
    auto submitted = co_await std::move(submitting);
    if (!submitted) {
        co_return Failed(EngineError::failed(fmt::format("release_task failed: {}", error_text(submitted.error()))));
    }
    // A reply with an error status still arrives as a successful send, so the status has to be
    // checked separately.
    if (submitted->status < 200 || submitted->status > 299) {
        co_return Failed(EngineError::failed(http_failure("ACE-Step release_task", submitted->status, submitted->body)));
    }
    auto reply = fennimar_utils::json::parse_json(submitted->body);
    if (!reply) {
        co_return Failed(EngineError::failed(
            fmt::format("release_task parse failed: {}", reply.error().message.value_or(""))));
    }
    // Points into the parsed reply, which must outlive it; the text is copied out below. The
    // expected shape is {"data": {"task_id": "abc"}}.
    const json* id = nullptr;
    if (reply->is_object()) {
        const auto data = reply->find("data");
        if (data != reply->end() && data->is_object()) {
            if (const auto it = data->find("task_id"); it != data->end() && it->is_string()) id = &*it;
        }
    }
    if (!id) co_return Failed(EngineError::failed("ACE-Step submit missing task_id"));
    const std::string task_id = id->get<std::string>();

    auto waiting = await_task(ctx, base_url, key, task_id);
    auto items = co_await std::move(waiting);
    if (!items) co_return Failed(EngineError::failed(items.error().to_string()));
    if (items->empty()) co_return Failed(EngineError::failed("ACE-Step produced no tracks"));

    // Follows the requested format, not the downloaded bytes; "wav32" shares the type of "wav".
    const std::string media_type = format == "flac" ? "audio/flac" : "audio/wav";
    EngineResponse::Music music;
    // Tracks are fetched one after another. Items without a file and empty downloads are skipped,
    // so three items of which one lacks a file give two tracks, but a failed download fails the
    // whole job and drops the tracks already fetched.
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto file = item.find("file");
        if (file == item.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
        // The file value is appended directly to a base URL with no trailing slash, so it has to
        // begin with one.
        auto fetching = send(ctx->http, "GET", base_url + file->get<std::string>(), {}, auth(key), kMusicTimeout);
        auto track = co_await std::move(fetching);
        if (!track) co_return Failed(EngineError::failed(fmt::format("track download failed: {}", error_text(track.error()))));
        // An error page is no track.
        if (track->status < 200 || track->status > 299) {
            co_return Failed(EngineError::failed(
                fmt::format("track download failed: HTTP {}", fennimar_utils::http::status_text(track->status))));
        }
        if (track->body.empty()) continue;
        music.tracks.push_back(engine::MusicTrack{std::move(track->body), media_type, duration_of(item)});
    }
    if (music.tracks.empty()) co_return Failed(EngineError::failed("ACE-Step produced no usable tracks"));
    co_return EngineResponse{std::move(music)};
}

}  // namespace

// Keeps the port, key and app directory from the configuration; the process settings themselves
// are not stored.
AceStepEngine::AceStepEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime,
                             music::ServerConfig server, std::shared_ptr<EngineContext> ctx)
    : RuntimeEngineBase(std::move(runtime)),
      spec_(std::move(spec)),
      base_url_(fmt::format("http://127.0.0.1:{}", server.port)),
      api_key_(std::move(server.api_key)),
      app_dir_(std::move(server.app_dir)),
      ctx_(std::move(ctx)) {}

// Not a coroutine itself: the payload is normalised during the call, and the returned awaitable
// owns all it needs without referring to the engine.
asio::awaitable<engine::ServeResult> AceStepEngine::serve(engine::EngineRequest request, engine::EnginePermit permit) {
    auto* job = std::get_if<engine::request::Music>(&request.value);
    if (!job) return engine::not_served();
    json payload = std::move(job->body);
    std::string format = music::normalise_format(payload);
    if (payload.is_object()) payload["format"] = format;
    return run_task(ctx_, base_url_, api_key_, app_dir_, std::move(payload), std::move(format), std::move(permit));
}

// Runs the same checks as load(), cheapest first, so a machine that could not run the model is
// refused before a server is started to download it. The model id is used just for the log.
asio::awaitable<fennimar_utils::Status> AceStepEngine::fetch_weights(std::string model_id, fs::path python,
                                                                    std::optional<std::uint64_t> memory) {
    FU_CO_CHECK(music::check_ram(memory));
    // The probe blocks, so it runs through run_blocking. Capturing by reference holds because
    // python lives in this coroutine's frame, which stays alive while the probe is awaited.
    auto probing = fennimar_utils::async::run_blocking([&] { return music::check_accelerator(python); });
    FU_CO_CHECK(co_await std::move(probing));
    FU_CO_TRY(auto server, music::build_runtime_config(python));
    // Moves the process settings out; only the port is read from server after this.
    auto spawning = runtime::RuntimeProc::spawn(std::move(server.config));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    spawned->kill();
    spdlog::info("music weights for {} fetched (acestep-api on 127.0.0.1:{} stopped)", model_id, server.port);
    co_return fennimar_utils::Status{};
}

// Requires in.runtime to be set, as it is dereferenced without a check. An engine is returned only
// once the spawn has succeeded.
asio::awaitable<Result<engine::EngineHandle>> AceStepEngine::load(std::shared_ptr<EngineContext> ctx,
                                                                 engine::LoadInputs in) {
    FU_CO_CHECK(music::check_ram(ctx->memory()));
    const fs::path python = *in.runtime;
    auto probing = fennimar_utils::async::run_blocking([&] { return music::check_accelerator(python); });
    FU_CO_CHECK(co_await std::move(probing));
    FU_CO_TRY(auto server, music::build_runtime_config(python));
    auto spawning = runtime::RuntimeProc::spawn(server.config);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // The supervisor and the engine share this one handle, so both refer to the same process.
    auto shared = std::make_shared<runtime::SharedRuntime>(std::move(*spawned));
    runtime::spawn_supervisor(co_await asio::this_coro::executor, shared, in.key, in.registry, ctx->timings);
    spdlog::info("music engine {} loaded (acestep-api on 127.0.0.1:{})", in.spec.model_id, server.port);
    engine::EngineHandle engine = std::make_shared<AceStepEngine>(in.spec, shared, std::move(server), ctx);
    co_return engine;
}

}  // namespace velantrine::server::provider::engines
