// A persona model call served on a local chat engine through the persona
// chat-completions route (loopback guard, persona lookup, plan, serving body,
// relay with its usage tail, the usage record stored before the reply ends)
// against the same engine's stream served by a bare HTTP handler, both read
// over loopback by one libcurl client, in the same run. The fake engine sends
// 2,000 SSE chunks ending in usage, as fast as they are read.
// Counters: time to the first body byte and to the end, per side, and the
// route's ratios to the bare handler.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/http.hpp"
#include "local/db.hpp"
#include "local/fake_chat_engine.hpp"
#include "local/routes/api.hpp"
#include "local/runtime.hpp"
#include "rest_app.hpp"
#include "router.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = velantrine::server::provider::engine;
namespace local = velantrine::server::local;
using Clock = std::chrono::steady_clock;
using vtn::testing::run_async;

constexpr std::size_t kChunks = 2000;

// The engine's stream as an HTTP body, nothing in between.
class EngineBody final : public velantrine::net::BodySource {
public:
    explicit EngineBody(std::shared_ptr<fennimar_utils::async::Channel<engine::StreamItem>> channel)
        : channel_(std::move(channel)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        auto receiving = channel_->receive();
        auto item = co_await std::move(receiving);
        if (!item) co_return std::optional<std::string>{};
        if (!*item) co_return fennimar_utils::err(item->error());
        co_return std::optional<std::string>(std::move(**item));
    }

private:
    std::shared_ptr<fennimar_utils::async::Channel<engine::StreamItem>> channel_;
};

asio::awaitable<velantrine::net::Response> bare(std::shared_ptr<local::testing::FakeChatEngine> chat) {
    auto permit = chat->try_acquire();
    if (!permit) co_return velantrine::net::Response::error(503, "busy");
    auto serving = chat->serve(engine::EngineRequest{engine::request::Chat{nlohmann::json::object()}}, std::move(*permit));
    auto served = co_await std::move(serving);
    auto* stream = served ? std::get_if<engine::EngineResponse::Stream>(&served->value) : nullptr;
    if (!stream) co_return velantrine::net::Response::error(502, "engine");
    velantrine::net::Response response;
    response.headers.emplace_back("Content-Type", stream->content_type);
    response.stream = std::make_shared<EngineBody>(std::move(stream->body));
    co_return response;
}

struct Rig {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread thread;
    local::testing::Neighbourhood scene;
    std::shared_ptr<local::testing::FakeChatEngine> chat;
    std::shared_ptr<local::LocalStore> store;
    std::shared_ptr<local::LocalRuntime> rt;
    std::shared_ptr<velantrine::net::HttpServer> route_server;
    std::shared_ptr<velantrine::net::HttpServer> bare_server;
    std::shared_ptr<fennimar_utils::http::CurlClient> client =
        std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());

    Rig() {
        ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
        velantrine::server::backend::credentials::set_credential_store(
            std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>());
        std::filesystem::create_directories(home.data_dir());
        store = run_async(local::LocalStore::open(home.data_dir() / "local/local.db")).value();
        rt = std::make_shared<local::LocalRuntime>(store, "http://127.0.0.1:1", (home.data_dir() / "local/w").string(),
                                                   (home.data_dir() / "local/b").string());
        run_async(store->insert_persona(local::Doc{{"id", "p"}, {"user_address", "0xabc"}, {"name", "p"}})).value();
        chat = scene.mount("org/m", 4);
        chat->chunks = local::testing::sse_chunks(kChunks - 2, {{"prompt_tokens", 12}, {"completion_tokens", 1998}});
        scene.store = store;
        auto api = std::make_shared<local::routes::Api>();
        api->runtime = [rt = rt] { return rt; };
        api->services = local::routes::default_services();
        api->serving = std::make_shared<const local::tunnel::Env>(scene.env());
        velantrine::server::RouteTable table;
        local::routes::configure(table, api, 1 << 20);
        auto app = std::make_shared<velantrine::server::Router>(std::move(table), velantrine::server::RestContext{});
        route_server = velantrine::server::bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app).value();
        route_server->start();
        bare_server = velantrine::net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, [c = chat](velantrine::net::Request&) {
                          return bare(c);
                      }).value();
        bare_server->start();
        thread = std::thread([this] { ioc.run(); });
    }
    ~Rig() {
        route_server->stop();
        bare_server->stop();
        work.reset();
        ioc.stop();
        thread.join();
        velantrine::server::backend::credentials::set_credential_store(nullptr);
    }

    struct Timing {
        double first_us = 0;
        double total_us = 0;
        std::size_t bytes = 0;
    };

    asio::awaitable<Timing> one(std::uint16_t port, std::string path) {
        fennimar_utils::http::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"model":"org/m","messages":[{"role":"user","content":"hi"}]})";
        const auto start = Clock::now();
        auto opening = client->open(std::move(request));
        auto stream = co_await std::move(opening);
        if (!stream) throw std::runtime_error(stream.error().to_string());
        Timing t;
        for (;;) {
            auto next = (*stream)->next();
            auto piece = co_await std::move(next);
            if (!piece || !*piece) break;
            if (t.bytes == 0)
                t.first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            t.bytes += (*piece)->size();
        }
        t.total_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        co_return t;
    }
    Timing run(std::uint16_t port, const std::string& path) {
        return asio::co_spawn(ioc, one(port, path), asio::use_future).get();
    }
};

void BM_PersonaServingVsBareEngine(benchmark::State& state) {
    Rig rig;
    double route_first = 0, route_total = 0, bare_first = 0, bare_total = 0;
    std::size_t route_bytes = 0, bare_bytes = 0;
    for (auto _ : state) {
        const auto routed = rig.run(rig.route_server->port(), "/api/web/personas/p/chat/completions");
        const auto direct = rig.run(rig.bare_server->port(), "/v1/chat/completions");
        route_first += routed.first_us;
        route_total += routed.total_us;
        bare_first += direct.first_us;
        bare_total += direct.total_us;
        route_bytes = routed.bytes;
        bare_bytes = direct.bytes;
    }
    if (route_bytes != bare_bytes) state.SkipWithError("the two sides sent different bodies");
    const double n = static_cast<double>(state.iterations());
    state.counters["route_first_us"] = route_first / n;
    state.counters["bare_first_us"] = bare_first / n;
    state.counters["route_total_us"] = route_total / n;
    state.counters["bare_total_us"] = bare_total / n;
    state.counters["first_ratio"] = route_first / bare_first;
    state.counters["total_ratio"] = route_total / bare_total;
}
BENCHMARK(BM_PersonaServingVsBareEngine)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
