/*
 * Hosts a decision model in a pelmor child process on loopback and passes decide requests through
 * to it. load checks the memory, picks a port, spawns the process and puts it under a supervisor
 * before it builds the engine around it. serve then turns each request into a JSON text and hands
 * it, with its permit, to decide, which posts it and returns the reply body unparsed. The process
 * is shared between the engine and the supervisor.
 */
#include "provider/engines/decision.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
using engine::EngineError;
using engine::EngineResponse;
using fennimar_utils::Result;

namespace decision {

fennimar_utils::Status check_ram(const engine::EngineSpec& spec, std::optional<std::uint64_t> memory) {
    // The order matters: both optionals are known to be set before they are read. The shifts below
    // round down, so a 16 GiB minimum on a machine one byte short reads "at least 16 GB" against
    // "15 GB".
    if (!spec.min_ram_bytes || !memory || *memory >= *spec.min_ram_bytes) return {};
    return fennimar_utils::err(fmt::format("hosting {} needs at least {} GB of RAM; this device has {} GB",
                                           spec.model_id, *spec.min_ram_bytes >> 30, *memory >> 30));
}

runtime::RuntimeProcConfig runtime_config(const std::filesystem::path& weights,
                                          const std::optional<std::filesystem::path>& base,
                                          const std::filesystem::path& executable, std::uint16_t port) {
    // With an error_code exists() does not throw; a path that cannot be examined counts as absent
    // and the safetensors name is used.
    std::error_code ec;
    const auto zo = weights / "model.zo";
    const auto model = std::filesystem::exists(zo, ec) ? zo : weights / "model.safetensors";
    auto config = runtime::RuntimeProcConfig::make(executable).arg("--model").arg(model.string());
    if (base) config = std::move(config).arg("--base").arg(base->string());
    config = std::move(config).arg("--system").arg("control").arg("--host").arg("127.0.0.1").arg("--port").arg(
        std::to_string(port));
    config.log_path = weights / "pelmor.log";
    // Must name the port passed as --port above, or the probe would ask at an address where this
    // runtime does not listen.
    config.ready = runtime::ReadyProbe{port, "/health"};
    config.ready_timeout = std::chrono::seconds(300);
    return config;
}

}  // namespace decision

DecisionEngine::DecisionEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime,
                               std::uint16_t port, std::uint32_t slots,
                               std::shared_ptr<fennimar_utils::http::CurlClient> http)
    : RuntimeEngineBase(std::move(runtime)),
      spec_(std::move(spec)),
      base_url_(fmt::format("http://127.0.0.1:{}", port)),
      permits_(slots),
      http_(std::move(http)) {}

namespace {

asio::awaitable<engine::ServeResult> decide(std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string url,
                                            std::string body, engine::EnginePermit permit) {
    // Moved into a local so that the permit lasts through the wait for the reply and goes when the
    // body ends, on the error paths too. A parameter would live until the coroutine frame is
    // destroyed.
    engine::EnginePermit held = std::move(permit);
    auto sending = send(http, "POST", std::move(url), std::move(body), {}, std::chrono::milliseconds(0));
    auto reply = co_await std::move(sending);
    if (!reply) {
        co_return std::unexpected(EngineError::failed(fmt::format("pelmor request failed: {}", error_text(reply.error()))));
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return std::unexpected(EngineError::failed(http_failure("pelmor", reply->status, reply->body)));
    }
    co_return EngineResponse{EngineResponse::Json{std::move(reply->body)}};
}

}  // namespace

asio::awaitable<engine::ServeResult> DecisionEngine::serve(engine::EngineRequest request,
                                                           engine::EnginePermit permit) {
    auto* job = std::get_if<engine::request::Decision>(&request.value);
    if (!job) return engine::not_served();
    // serve is no coroutine itself, so request ends when it returns. The body is therefore dumped
    // to a text now, and decide owns everything it needs.
    return decide(http_, base_url_ + "/v1/decide", job->body.dump(), std::move(permit));
}

asio::awaitable<Result<engine::EngineHandle>> DecisionEngine::load(std::shared_ptr<EngineContext> ctx,
                                                                  engine::LoadInputs in) {
    // Comes first so that a machine with too little memory is refused before a port is probed or a
    // process started.
    FU_CO_CHECK(decision::check_ram(in.spec, ctx->memory()));
    FU_CO_TRY(const std::uint16_t port, free_port());
    auto config = decision::runtime_config(in.weights_dir, in.base_dir, *in.runtime, port);
    auto spawning = runtime::RuntimeProc::spawn(std::move(config));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    auto shared = std::make_shared<runtime::SharedRuntime>(std::move(*spawned));
    runtime::spawn_supervisor(co_await asio::this_coro::executor, shared, in.key, in.registry, ctx->timings);
    // A limit of 0 becomes one slot, since an engine without slots could never admit a request; 4
    // stays 4.
    const std::uint32_t slots = std::max<std::uint32_t>(in.max_concurrent, 1);
    spdlog::info("decision engine {} loaded (pelmor on 127.0.0.1:{}, slots {})", in.spec.model_id, port, slots);
    engine::EngineHandle engine = std::make_shared<DecisionEngine>(in.spec, shared, port, slots, ctx->http);
    co_return engine;
}

}  // namespace velantrine::server::provider::engines
