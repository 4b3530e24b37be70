// A mining job through the node WebSocket and the job relay, against the same
// request sent straight to the engine's job route, for a small answer (1 KiB)
// and a 1 MiB answer. Both sides use one kept-alive libcurl client on one
// thread, as the server runs mining; the engine and the backend serve on one
// thread each (the backend's own hand-offs are not the relay's cost). Prints
// the relayed time per job as a ratio of the direct time (jobs/s is the
// inverse).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "mining/node_loop.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "fennimar_utils/base64.hpp"
#include "median_reporter.hpp"

namespace {

namespace asio = boost::asio;
using namespace velantrine::server::mining;
using vtn::testing::FakeBackend;
using vtn::testing::FakeHttpServer;
using fennimar_utils::base64_encode;

// One job the backend side sends, and the promise it keeps when the End arrives.
struct JobOrder {
    std::uint64_t stream = 0;
    std::string size;
    std::shared_ptr<std::promise<std::size_t>> done;
};

struct Backend {
    std::shared_ptr<fennimar_utils::async::Channel<JobOrder>> orders =
        std::make_shared<fennimar_utils::async::Channel<JobOrder>>(16);
};

asio::awaitable<void> write_binary(velantrine::net::WebSocket& ws, std::string bytes) {
    velantrine::net::WsMessage message{.kind = velantrine::net::WsMessage::Kind::Binary, .data = std::move(bytes)};
    auto writing = ws.write(std::move(message));
    (void)co_await std::move(writing);
}

// The backend's node WebSocket: sends each ordered job and counts the answer.
asio::awaitable<void> serve_node(std::shared_ptr<fennimar_utils::async::Channel<JobOrder>> orders,
                                 std::unique_ptr<velantrine::net::WebSocket> ws) {
    for (;;) {
        auto receiving = orders->receive();
        std::optional<JobOrder> order = co_await std::move(receiving);
        if (!order) co_return;
        const std::string descriptor = nlohmann::json{{"request_id", "r" + std::to_string(order->stream)},
                                                      {"method", "POST"},
                                                      {"path", "/api/chat/completions"},
                                                      {"body_base64", base64_encode(order->size)}}
                                           .dump();
        for (std::string m : {encode(packet::Open{order->stream}), encode(packet::Data{order->stream, descriptor}),
                              encode(packet::End{order->stream})}) {
            auto writing = write_binary(*ws, std::move(m));
            co_await std::move(writing);
        }
        std::size_t bytes = 0;
        for (;;) {
            auto reading = ws->read();
            auto message = co_await std::move(reading);
            if (!message || message->kind == velantrine::net::WsMessage::Kind::Close) co_return;
            auto packet = decode(message->data);
            if (!packet) continue;
            if (auto* d = std::get_if<packet::Data>(&*packet); d && d->stream == order->stream) bytes += d->payload.size();
            if (auto* e = std::get_if<packet::End>(&*packet); e && e->stream == order->stream) break;
            if (auto* r = std::get_if<packet::Refuse>(&*packet); r && r->stream == order->stream) break;
        }
        order->done->set_value(bytes);
    }
}

asio::awaitable<std::size_t> direct(std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string url,
                                    std::string body) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.total_timeout = std::chrono::milliseconds(0);
    auto opening = http->open(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return 0;
    std::size_t bytes = 0;
    for (;;) {
        auto reading = (*opened)->next();
        auto piece = co_await std::move(reading);
        if (!piece || !*piece) break;
        bytes += (*piece)->size();
    }
    co_return bytes;
}

struct World {
    World() {
        spdlog::set_level(spdlog::level::warn);
        engine.on("POST", "/v1/chat/completions", [](const vtn::testing::Request& r) {
            return vtn::testing::Response::text(200, std::string(std::stoul(r.body), 'x'), "text/event-stream");
        });
        backend.on_node_ws([orders = side.orders](std::unique_ptr<velantrine::net::WebSocket> ws) {
            return serve_node(orders, std::move(ws));
        });
        thread = std::thread([this] { ioc.run(); });
        const std::string url = backend.base_url();
        client = MiningClient::create(ioc.get_executor(), MiningEnv{.backend_url = [url] { return url; }});
        client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("t"); }); });
        client->known_nodes.write([&](auto& nodes) {
            nodes.emplace("n1", NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = engine.base_url()});
        });
        asio::co_spawn(ioc, resume_node(client, "n1"), asio::use_future).get();
        direct_http = std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());
    }
    ~World() {
        asio::co_spawn(ioc, abort_all_nodes(client), asio::use_future).get();
        side.orders->close();
        work.reset();
        ioc.stop();
        thread.join();
    }
    std::size_t relayed(std::size_t size) {
        JobOrder order{.stream = ++stream, .size = std::to_string(size),
                       .done = std::make_shared<std::promise<std::size_t>>()};
        auto future = order.done->get_future();
        while (!side.orders->try_send(order)) std::this_thread::yield();
        return future.get();
    }
    std::size_t straight(std::size_t size) {
        return asio::co_spawn(ioc, direct(direct_http, engine.base_url() + "/v1/chat/completions", std::to_string(size)),
                              asio::use_future)
            .get();
    }

    FakeHttpServer engine{1};
    FakeBackend backend{1};
    Backend side;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
    std::shared_ptr<MiningClient> client;
    std::shared_ptr<fennimar_utils::http::CurlClient> direct_http;
    std::uint64_t stream = 0;
};

World& world() {
    static World w;
    return w;
}

void BM_Direct(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        if (world().straight(size) != size) state.SkipWithError("short answer");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Relayed(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        if (world().relayed(size) != size) state.SkipWithError("short answer");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Direct)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Relayed)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Real time per job.
    vtn::bench::MedianReporter reporter(
        [](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> { return run.GetAdjustedRealTime(); });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"1024", "1048576"}) {
        const double direct_us = reporter.figures[std::string("BM_Direct/") + size + "/real_time"];
        const double relayed_us = reporter.figures[std::string("BM_Relayed/") + size + "/real_time"];
        if (direct_us <= 0 || relayed_us <= 0) continue;
        std::printf("%s B answer: direct %.0f us/job (%.0f jobs/s), relayed %.0f us/job (%.0f jobs/s), "
                    "relayed/direct %.2f, added latency %.0f us\n",
                    size, direct_us, 1e6 / direct_us, relayed_us, 1e6 / relayed_us, relayed_us / direct_us,
                    relayed_us - direct_us);
    }
    benchmark::Shutdown();
    return 0;
}
