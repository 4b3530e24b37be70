/*
 * Starts a llama-server child process for a chat model and relays each job's body to it, handing
 * the reply back piece by piece. Loading refuses a device with too little memory first, then
 * settles the sizes, takes a free port, builds the command line and spawns; the engine and its
 * supervisor share that one runtime. Serving lowers oversized token limits to the per-slot context
 * and posts the text to the loopback port. The job's permit travels with it into the reply body,
 * so a slot counts as used until the reply ends, fails or is dropped.
 */
#include "provider/engines/chat.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/cpu.hpp"
#include "fennimar_utils/json.hpp"
#include "velantrine/net/http_client.hpp"

namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
namespace net = velantrine::net;
using engine::EngineError;
using engine::EngineResponse;
using fennimar_utils::Result;

namespace chat {

namespace {
// Unset, unparsable and too large all give none, so the caller moves on to its next source instead
// of failing. 4294967296 is refused here; the cast alone would turn it into 0.
std::optional<std::uint32_t> env_u32(const char* name) {
    const auto text = env_var(name);
    if (!text) return std::nullopt;
    const auto value = parse_unsigned(*text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}
}  // namespace

// Read anew on each call: load uses it for the launch and serve for the token limit, so the two
// agree as long as the variable keeps its value.
std::uint32_t ctx_per_slot(const engine::EngineSpec& spec) {
    if (const auto ctx = env_u32("VTN_LLAMA_CTX")) return std::max<std::uint32_t>(*ctx, 512);
    if (spec.ctx_per_slot) return std::max<std::uint32_t>(*spec.ctx_per_slot, 512);
    return 16384;
}

std::uint32_t thread_count() {
    // The cap of 16 applies to the detected count only: VTN_LLAMA_THREADS=64 stays 64, while 64
    // usable processors give 16.
    if (const auto threads = env_u32("VTN_LLAMA_THREADS")) return std::max<std::uint32_t>(*threads, 1);
    if (const auto n = fennimar_utils::cpu::known_usable_processors()) return std::min<std::uint32_t>(*n, 16);
    return 4;
}

std::filesystem::path gpu_demote_marker(const std::filesystem::path& weights) { return weights / ".gpu-demoted"; }

std::string gpu_layers_for(const std::filesystem::path& weights, std::string_view model_id) {
    const auto marker = gpu_demote_marker(weights);
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as having
    // no marker.
    if (std::filesystem::is_regular_file(marker, ec)) {
        spdlog::warn("{}: GPU offload demoted via {} after a crash; running CPU until the marker is removed", model_id,
                     marker.string());
        return "0";
    }
    // Handed on as written, with no number parsing: "00" stays "00" and does not equal the "0"
    // that later code compares with.
    if (auto ngl = env_var("VTN_LLAMA_NGL"); ngl && !ngl->empty()) return *ngl;
    return "999";
}

// Both sizes are shifted to whole GiB for the text and so rounded down: a device with 25000000000
// bytes is reported as having 23 GB.
fennimar_utils::Status check_ram(const engine::EngineSpec& spec, std::optional<std::uint64_t> memory) {
    const std::uint64_t minimum = spec.min_ram_bytes.value_or(25'769'803'776ULL);
    if (memory && *memory < minimum) {
        return fennimar_utils::err(fmt::format("hosting {} needs at least {} GB of RAM; this device has {} GB",
                                               spec.model_id, minimum >> 30, *memory >> 30));
    }
    return {};
}

bool clamp_tokens(nlohmann::json& body, std::uint32_t ctx) {
    if (!body.is_object()) return false;
    bool clamped = false;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind is compared in its own type. With ctx 16384, 100000 becomes 16384, while -1 is not
    // above the limit and stays.
    for (const char* name : {"max_tokens", "max_completion_tokens"}) {
        const auto it = body.find(name);
        if (it == body.end()) continue;
        // Integers only: nlohmann keeps 512.0 and 1e5 as floats.
        const bool above = it->is_number_unsigned() ? it->get<std::uint64_t>() > ctx
                                                    : it->is_number_integer() && it->get<std::int64_t>() > static_cast<std::int64_t>(ctx);
        if (above) *it = ctx;
        clamped = clamped || above;
    }
    // serve relies on this result to decide whether the client's text can go on untouched.
    return clamped;
}

Result<runtime::RuntimeProcConfig> runtime_config(const engine::EngineSpec& spec, const std::filesystem::path& weights,
                                                  const std::filesystem::path& executable, std::uint16_t port,
                                                  const Sizing& s) {
    // Must come before the command line is built: front() on an empty list is undefined.
    if (spec.files.empty()) return fennimar_utils::err(fmt::format("{} declares no model file", spec.model_id));
    // --ctx-size is the total over all slots, so 16384 per slot with 2 slots gives 32768. The
    // product is taken in 64 bits: 1048576 times 4096 would wrap to 0 in 32.
    auto config = runtime::RuntimeProcConfig::make(executable)
                      .arg("--model").arg((weights / spec.files.front()).string())
                      .arg("--host").arg("127.0.0.1")
                      .arg("--port").arg(std::to_string(port))
                      .arg("--ctx-size").arg(std::to_string(static_cast<std::uint64_t>(s.ctx) * s.slots))
                      .arg("--parallel").arg(std::to_string(s.slots))
                      .arg("--threads").arg(std::to_string(s.threads))
                      .arg("--threads-batch").arg(std::to_string(s.threads))
                      .arg("--jinja")
                      .arg("--alias").arg(spec.model_id)
                      .arg("--reasoning-format").arg("deepseek")
                      .arg("-ngl").arg(s.ngl);
    if (spec.mmproj) config = std::move(config).arg("--mmproj").arg((weights / *spec.mmproj).string());
    // macOS's loader reads the DYLD_ name and Linux's the LD_ one; setting both spares a platform
    // check.
    if (const auto lib = library_dir(executable); !lib.empty()) {
        config.env.emplace_back("DYLD_LIBRARY_PATH", lib);
        config.env.emplace_back("LD_LIBRARY_PATH", lib);
    }
    // A launch already at "0" has no offload to give up, so it gets neither replacement arguments
    // nor a marker path. The marker is the same path gpu_layers_for looks for at the next load.
    if (s.ngl != "0") {
        config.gpu_fallback = runtime::GpuFallback{{"-ngl", "999"}, {"-ngl", "0"}};
        config.gpu_demote_marker = gpu_demote_marker(weights);
    }
    config.log_path = weights / "llama-server.log";
    config.ready = runtime::ReadyProbe{port, "/health"};
    config.ready_timeout = std::chrono::seconds(300);
    return config;
}

}  // namespace chat

namespace {

// The runtime's reply as the answer's body: the reader's own reads take it
// off the connection, with no task or queue between them. The slot is held
// until the reply ends or the reader lets it go.
class ReplyBody final : public engine::StreamBody {
public:
    ReplyBody(std::unique_ptr<fennimar_utils::http::HttpStream> reply, engine::EnginePermit permit)
        : reply_(std::move(reply)), permit_(std::move(permit)) {}

    // An empty piece is not the end, so it is skipped and the reader never sees one. The end is an
    // empty optional; since end() clears reply_, further calls report the end again.
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        while (reply_) {
            auto reading = reply_->next();
            auto piece = co_await std::move(reading);
            // A read error and the normal end both release the slot. The error is returned once; a
            // call after it sees a plain end.
            if (!piece || !*piece) {
                end();
                co_return piece;
            }
            if (!(*piece)->empty()) co_return piece;
        }
        co_return std::optional<std::string>{};
    }

    // The outer optional says whether anything can be had without waiting. None leaves the reply
    // and the permit in place, and the reader goes on with next().
    std::optional<Result<std::optional<std::string>>> ready() override {
        while (reply_) {
            auto piece = reply_->ready();
            if (!piece) return std::nullopt;
            if (!*piece || !**piece) {
                end();
                return piece;
            }
            if (!(**piece)->empty()) return piece;
        }
        return Result<std::optional<std::string>>(std::nullopt);
    }

    std::optional<std::string> take_whole() override {
        if (!reply_) return std::nullopt;
        auto rest = reply_->take_rest();
        // When the rest is not to be had in one go, nothing is released and the body can still be
        // read piece by piece.
        if (rest) end();
        return rest;
    }

private:
    void end() {
        // The reply goes before the permit, so once the slot counts as free this body no longer
        // holds the connection.
        reply_.reset();
        permit_.reset();
    }

    std::unique_ptr<fennimar_utils::http::HttpStream> reply_;
    // Optional so that end() can give the slot back while the reader still holds the body.
    std::optional<engine::EnginePermit> permit_;
};

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
// CR and LF fail too; an empty text passes.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

asio::awaitable<engine::ServeResult> stream_post(std::string runtime, std::uint16_t port, std::string target,
                                                 std::string body, engine::EnginePermit permit) {
    // A local is destroyed at co_return, whereas a coroutine's parameters last as long as its
    // frame: every failing return below therefore frees the slot at once.
    engine::EnginePermit held = std::move(permit);
    net::ClientRequest request;
    request.method = "POST";
    request.host = "127.0.0.1";
    request.port = port;
    request.target = std::move(target);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.connect_timeout = std::chrono::seconds(15);
    // The runtime serves connections side by side: the next job's is opened ahead.
    request.connect_ahead = true;
    auto opening = net::open_http(request);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(EngineError::failed(fmt::format("{} request failed: {}", runtime, error_text(opened.error()))));
    auto stream = std::move(*opened);
    const int status = stream->status();
    if (status < 200 || status > 299) {
        // An error reply is short: its first 64 KiB say why, the rest is not read.
        constexpr std::size_t kErrorTextLimit = 64 * 1024;
        std::string text;
        while (text.size() < kErrorTextLimit) {
            auto reading = stream->next();
            auto piece = co_await std::move(reading);
            // A reply that breaks off is not quoted in part: the failure then carries the status
            // without a text.
            if (!piece) {
                text.clear();
                break;
            }
            if (!*piece) break;
            // Takes only what still fits: with 60 KiB held, a 10 KiB piece adds 4 KiB.
            text.append(**piece, 0, kErrorTextLimit - text.size());
        }
        co_return std::unexpected(EngineError::failed(http_failure(runtime, status, text)));
    }
    // Settled before the stream moves into the body, after which `stream` is null. JSON stands in
    // when the header is missing or holds bytes outside printable ASCII.
    std::string content_type = "application/json";
    if (const auto ct = fennimar_utils::http::header_value(stream->headers(), "content-type"); ct && visible_ascii(*ct)) {
        content_type = std::string(*ct);
    }
    auto answer = std::make_shared<ReplyBody>(std::move(stream), std::move(held));
    co_return EngineResponse{EngineResponse::Stream{std::move(answer), std::move(content_type)}};
}

// `slots` has to be the count the runtime was launched with as --parallel, since permits_ admits
// jobs by it.
LlamaChatEngine::LlamaChatEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime,
                                 std::uint16_t port, std::uint32_t slots)
    : RuntimeEngineBase(std::move(runtime)), spec_(std::move(spec)), port_(port), permits_(slots), slots_(slots) {}

asio::awaitable<engine::ServeResult> LlamaChatEngine::serve(engine::EngineRequest request,
                                                            engine::EnginePermit permit) {
    auto* chat = std::get_if<engine::request::Chat>(&request.value);
    if (!chat) return engine::not_served();
    nlohmann::json body = std::move(chat->body);
    std::string text = std::move(chat->text);
    const std::uint32_t ctx = chat::ctx_per_slot(spec_);
    // Without a text the parsed body is all there is, so it is always written out. With one,
    // clamping `body` first is the cheap test: only when a limit was lowered is the whole text
    // parsed, clamped and written again.
    if (text.empty()) {
        chat::clamp_tokens(body, ctx);
        text = body.dump();
    } else if (chat::clamp_tokens(body, ctx)) {
        // `body` holds the text's top-level members only: the limits go into the whole.
        if (auto whole = fennimar_utils::json::parse_json(text)) {
            chat::clamp_tokens(*whole, ctx);
            // Swapping with a temporary gives the buffer back, where clear() would keep its
            // capacity.
            std::string().swap(text);  // one copy of a large body at a time
            text = whole->dump();
        }
    }
    return stream_post("llama-server", port_, "/v1/chat/completions", std::move(text), std::move(permit));
}

asio::awaitable<Result<engine::EngineHandle>> LlamaChatEngine::load(std::shared_ptr<EngineContext> ctx,
                                                                   engine::LoadInputs in) {
    // Comes first so that a refusal leaves no port taken and no process started.
    FU_CO_CHECK(chat::check_ram(in.spec, ctx->memory()));
    chat::Sizing sizing{.slots = engine::chat::effective_slots(in.max_concurrent),
                        .ctx = chat::ctx_per_slot(in.spec),
                        .threads = chat::thread_count(),
                        .ngl = chat::gpu_layers_for(in.weights_dir, in.spec.model_id)};
    const std::string backend = sizing.ngl == "0" ? "cpu" : "metal";
    // The port is needed before the launch because it goes into both the command line and the
    // readiness probe. in.runtime must hold the executable's path by now.
    FU_CO_TRY(const std::uint16_t port, free_port());
    FU_CO_TRY(auto config, chat::runtime_config(in.spec, in.weights_dir, *in.runtime, port, sizing));
    auto spawning = runtime::RuntimeProc::spawn(std::move(config));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // Shared because the supervisor and the engine both keep hold of the same process.
    auto shared = std::make_shared<runtime::SharedRuntime>(std::move(*spawned));
    runtime::spawn_supervisor(co_await asio::this_coro::executor, shared, in.key, in.registry, ctx->timings);
    spdlog::info("chat engine {} loaded (llama-server on 127.0.0.1:{}, backend {}, slots {}, threads {}, ctx {}/slot, ngl {})",
                 in.spec.model_id, port, backend, sizing.slots, sizing.threads, sizing.ctx, sizing.ngl);
    // Takes the port and slot count from the launch itself, so that jobs go to this process and no
    // more are admitted than it has slots.
    engine::EngineHandle engine = std::make_shared<LlamaChatEngine>(in.spec, shared, port, sizing.slots);
    co_return engine;
}

}  // namespace velantrine::server::provider::engines
