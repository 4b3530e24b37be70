// A mining job through the node WebSocket and the job relay, against the same
// request sent straight to the engine, for a small answer (1 KiB) and a 1 MiB
// answer. Four relayed paths: to the engine's address itself (an endpoint
// that is not this process), to this server's chat job route over HTTP
// (without and with the peer account check of each connection), and to the
// same route in process (the usual case: the node's endpoint is this
// server). The route forwards to the engine as the chat engine does. Mining
// runs on one thread of its own, as in the server; the engine, the backend and
// the route's HTTP server run on one thread each; in process the route runs on
// the relay's thread. Prints each relayed time
// per job as a ratio of the direct time (jobs/s is the inverse).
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

#include <pthread.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/json.hpp"
#include "median_reporter.hpp"
#include "wake_ups.hpp"
#include "mining/node_loop.hpp"
#include "provider/engines/chat.hpp"
#include "provider/engines/job_route_table.hpp"
#include "rest_app.hpp"
#include "router.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "support/peer_rules.hpp"
#include "velantrine/net/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = velantrine::server::provider::engine;
namespace engines = velantrine::server::provider::engines;
using namespace velantrine::server::mining;
using fennimar_utils::base64_encode;
using vtn::testing::FakeBackend;
using vtn::testing::FakeHttpServer;

// One job the backend side sends, and the promise it keeps when the End arrives.
struct JobOrder {
    // Numbered from 1 upwards by World::relayed and not reused when the path changes, so a packet
    // left over from an earlier job cannot be counted for this one.
    std::uint64_t stream = 0;
    std::string body;
    // A std::promise cannot be copied; the shared pointer keeps the order itself copyable, which
    // lets relayed offer the same order to try_send again until it is taken.
    std::shared_ptr<std::promise<std::size_t>> done;
};
using Orders = fennimar_utils::async::Channel<JobOrder>;

// Takes the bytes by value so that the coroutine's frame owns them while the write is suspended.
// The socket is a reference, so the caller has to keep it alive until this returns. The write's
// result is dropped: serve_node notices a lost connection through its reads.
asio::awaitable<void> write_binary(velantrine::net::WebSocket& ws, std::string bytes) {
    velantrine::net::WsMessage message{.kind = velantrine::net::WsMessage::Kind::Binary, .data = std::move(bytes)};
    auto writing = ws.write(std::move(message));
    (void)co_await std::move(writing);
}

// The backend's node WebSocket: sends each ordered job and counts the answer.
asio::awaitable<void> serve_node(std::shared_ptr<Orders> orders, std::unique_ptr<velantrine::net::WebSocket> ws) {
    // One order at a time: the next one is not taken until the current stream has had its End or
    // Refuse, so two jobs do not share the connection's read loop.
    for (;;) {
        auto receiving = orders->receive();
        std::optional<JobOrder> order = co_await std::move(receiving);
        if (!order) co_return;
        const std::string descriptor = nlohmann::json{{"request_id", "r" + std::to_string(order->stream)},
                                                      {"method", "POST"},
                                                      {"path", "/api/chat/completions"},
                                                      {"body_base64", base64_encode(order->body)}}
                                           .dump();
        // Open, the whole request in one Data packet, then End, each awaited before the next so
        // that they go out in this order. The loop variable is a copy because the elements of an
        // initializer list are const and could not be moved from.
        for (std::string m : {encode(packet::Open{order->stream}), encode(packet::Data{order->stream, descriptor}),
                              encode(packet::End{order->stream})}) {
            auto writing = write_binary(*ws, std::move(m));
            co_await std::move(writing);
        }
        // Counts Data payloads only. The benchmarks compare the sum with the requested size, so it
        // has to come out as exactly the length of the answer's body.
        std::size_t bytes = 0;
        for (;;) {
            auto reading = ws->read();
            auto message = co_await std::move(reading);
            if (!message || message->kind == velantrine::net::WsMessage::Kind::Close) co_return;
            auto packet = decode(message->data);
            // A message that does not decode is skipped and does not end the job.
            if (!packet) continue;
            if (auto* d = std::get_if<packet::Data>(&*packet); d && d->stream == order->stream) bytes += d->payload.size();
            if (auto* e = std::get_if<packet::End>(&*packet); e && e->stream == order->stream) break;
            // A refused job ends like a finished one, with the bytes counted so far. With no data
            // before it that is 0, which the benchmark's size check reports as a short answer.
            if (auto* r = std::get_if<packet::Refuse>(&*packet); r && r->stream == order->stream) break;
        }
        // Wakes the benchmark thread, which is blocked on the matching future in World::relayed.
        order->done->set_value(bytes);
    }
}

// The baseline: posts the job body to the engine and adds up the sizes of the pieces as they
// arrive, without keeping them. A request that cannot be opened gives 0, which fails the caller's
// size check.
asio::awaitable<std::size_t> direct(std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string url,
                                    std::string body) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.total_timeout = std::chrono::milliseconds(0);
    auto opening = http->open(std::move(request), fennimar_utils::http::ReplyCap::passed_on());
    auto opened = co_await std::move(opening);
    if (!opened) co_return 0;
    std::size_t bytes = 0;
    for (;;) {
        auto reading = (*opened)->next();
        auto piece = co_await std::move(reading);
        // An error (no piece) and the end of the body (a piece without a value) both leave the
        // loop. After an error the sum is too small, so the caller still sees the difference.
        if (!piece || !*piece) break;
        bytes += (*piece)->size();
    }
    co_return bytes;
}

// The chat engine's forwarding (stream_post) to the stand-in engine.
class ForwardingChat final : public engine::MiningEngine {
public:
    ForwardingChat(engine::EngineSpec spec, std::uint16_t port) : spec_(std::move(spec)), port_(port) {}
    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request, engine::EnginePermit permit) override {
        // Precondition: the request holds a Chat, because the pointer is used without a test.
        // World mounts this engine for the Chat modality and reaches it through chat_completions.
        auto* chat = std::get_if<engine::request::Chat>(&request.value);
        // Text that came with the request is forwarded as it is; the JSON body is serialised only
        // when there is none.
        std::string text = chat->text.empty() ? chat->body.dump() : std::move(chat->text);
        // serve is not a coroutine: it returns the awaitable of stream_post, and its own locals
        // end at that point. Text and permit are therefore moved into the call, and the slot goes
        // with the forwarded stream.
        return engines::stream_post("llama-server", port_, "/v1/chat/completions", std::move(text), std::move(permit));
    }

private:
    engine::EngineSpec spec_;
    std::uint16_t port_;
    engine::EngineSlots slots_{64};
};

// RouteHttpChecked: the same route on a server that classifies each
// connection's peer as the REST server does (one per job: a job's write goes
// out on a connection of its own).
enum class Path { Engine, RouteHttp, RouteHttpChecked, RouteInProcess };

// Everything the benchmarks share. ioc, with one thread, runs the mining client and the direct
// HTTP client; app_ioc, with another, runs both route servers. The benchmark thread spawns
// coroutines on ioc and blocks on their futures. The orders pointer is used by that thread and by
// the backend's connection handler, so it is read and replaced under the mutex.
struct World {
    World() {
        // Keeps messages below warning level out of the timed jobs.
        spdlog::set_level(spdlog::level::warn);
        engine.on("POST", "/v1/chat/completions", [](const vtn::testing::Request& r) {
            // The reply's size comes in the body; anything else is a bad request.
            const auto body = fennimar_utils::json::parse_json(r.body);
            const auto n = body ? body->find("n") : nlohmann::json::const_iterator{};
            // The body is tested first, so the empty iterator made for an unparsable body is not
            // compared with anything.
            if (!body || n == body->end() || !n->is_number_unsigned())
                return vtn::testing::Response::text(400, "expected {\"n\": size}", "text/plain");
            return vtn::testing::Response::text(200, std::string(n->get<std::size_t>(), 'x'), "text/event-stream");
        });
        // Runs for each node connection. The current channel is copied into the coroutine's frame
        // under the lock, so a connection keeps its own channel after use() has put a new one in
        // place.
        backend.on_node_ws([this](std::unique_ptr<velantrine::net::WebSocket> ws) {
            std::lock_guard lock(mutex);
            return serve_node(orders, std::move(ws));
        });
        // Named as in the server, so that a trace tells the threads apart.
        threads.emplace_back([this] {
            pthread_setname_np(pthread_self(), "mining");
            ioc.run();
        });
        threads.emplace_back([this] {
            pthread_setname_np(pthread_self(), "route-http");
            app_ioc.run();
        });

        engine::EngineSpec spec;
        spec.model_id = "m";
        spec.modality = engine::Modality::Chat;
        // The name "m" has to agree with the model in job_body and with model_id in the node
        // record that use() writes.
        registry->mount("m", std::make_shared<ForwardingChat>(spec, engine.port()));
        velantrine::server::RouteTable routes;
        routes.push_back(engines::job_table::job_route(
            "/v1/chat/completions",
            [registry = registry](velantrine::server::Call& call) {
                return engines::chat_completions(registry, std::move(call.request.body));
            },
            engine::routes::kLimit64));
        app = std::make_shared<velantrine::server::Router>(std::move(routes), velantrine::server::RestContext{});
        // Port 0 lets the system pick a free port, which use() later reads back with port(). This
        // server takes every peer as local, so its figures leave out the cost of the account
        // check.
        auto bound = velantrine::net::HttpServer::bind(app_ioc.get_executor(), "127.0.0.1", 0,
                                                       vtn::testing::every_peer_local(),
                                                       [a = app](velantrine::net::Request& r) { return a->handle(r); });
        if (!bound) throw std::runtime_error("bind");
        app_server = *bound;
        // The limits are installed before start(), so no request is accepted without them.
        app_server->set_body_limit([a = app](const velantrine::net::Request& r) { return a->body_limit(r); });
        app_server->set_too_large([a = app](const velantrine::net::Request& r) { return a->too_large(r); });
        app_server->start();
        // Serves the same router as app_server; the peer rule is what differs, so the two paths
        // can be compared for the cost of the check.
        auto checked = velantrine::net::HttpServer::bind(app_ioc.get_executor(), "127.0.0.1", 0,
                                                         velantrine::server::local_peers(),
                                                         [a = app](velantrine::net::Request& r) { return a->handle(r); });
        if (!checked) throw std::runtime_error("bind");
        checked_server = *checked;
        checked_server->set_body_limit([a = app](const velantrine::net::Request& r) { return a->body_limit(r); });
        checked_server->start();

        const std::string url = backend.base_url();
        client = MiningClient::create(ioc.get_executor(), MiningEnv{.backend_url = [url] { return url; }});
        client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("t"); }); });
        // In process: this address, which no socket serves.
        in_process_port = static_cast<std::uint16_t>(app_server->port() + 1);
        auto local = std::make_shared<LocalApp>();
        local->origin = "http://127.0.0.1:" + std::to_string(in_process_port);
        local->port = in_process_port;
        local->handle = [a = app](velantrine::net::Request& r) { return a->handle(r); };
        local->body_limit = [a = app](const velantrine::net::Request& r) { return a->body_limit(r); };
        local->too_large = [a = app](const velantrine::net::Request& r) { return a->too_large(r); };
        client->local_app->write([&](auto& slot) { slot = local; });
        // Runs on the mining thread's context, so that direct and relayed jobs have their client
        // side on the same thread.
        direct_http = std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());
    }
    // The order matters. The nodes are aborted while ioc still runs, since get() would otherwise
    // wait for a coroutine that nobody executes. Then the channel and the servers are closed, the
    // contexts stopped and the threads joined, all before the members they use are destroyed.
    ~World() {
        asio::co_spawn(ioc, abort_all_nodes(client), asio::use_future).get();
        {
            std::lock_guard lock(mutex);
            orders->close();
        }
        app_server->stop();
        checked_server->stop();
        // Without the guards run() may return once its work is done; stop() makes it return even
        // with work pending, so the joins below do not wait for open connections.
        work.reset();
        app_work.reset();
        ioc.stop();
        app_ioc.stop();
        for (auto& t : threads) t.join();
    }
    // The node's endpoint for the next jobs: a new connection with its own orders.
    void use(Path path) {
        // Repeated calls for the same path cost one comparison, so relayed may call this inside
        // the timed loop.
        if (current == path) return;
        asio::co_spawn(ioc, pause_node(client, "n1"), asio::use_future).get();
        std::string endpoint = engine.base_url();
        if (path == Path::RouteHttp) endpoint = "http://127.0.0.1:" + std::to_string(app_server->port());
        if (path == Path::RouteHttpChecked) endpoint = "http://127.0.0.1:" + std::to_string(checked_server->port());
        if (path == Path::RouteInProcess) endpoint = "http://127.0.0.1:" + std::to_string(in_process_port);
        client->known_nodes.write([&](auto& nodes) {
            nodes["n1"] = NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = endpoint};
        });
        {
            std::lock_guard lock(mutex);
            orders->close();
            // Replaced while the node is paused and before it resumes: the new connection's
            // handler takes whatever channel is current, and has to find the open one.
            orders = std::make_shared<Orders>(16);
        }
        asio::co_spawn(ioc, resume_node(client, "n1"), asio::use_future).get();
        // Set last, so that a step that throws leaves the old value and the next call makes the
        // switch again.
        current = path;
    }
    std::size_t relayed(Path path, std::size_t size) {
        use(path);
        JobOrder order{.stream = ++stream, .body = job_body(size), .done = std::make_shared<std::promise<std::size_t>>()};
        auto future = order.done->get_future();
        // Copied under the lock and then used without it: try_send may be repeated while the
        // channel is full, and holding the mutex meanwhile would block the connection handler.
        std::shared_ptr<Orders> to;
        {
            std::lock_guard lock(mutex);
            to = orders;
        }
        while (!to->try_send(order)) std::this_thread::yield();
        // Blocks until serve_node has seen the end of this stream.
        return future.get();
    }
    std::size_t straight(std::size_t size) {
        return asio::co_spawn(ioc, direct(direct_http, engine.base_url() + "/v1/chat/completions", job_body(size)),
                              asio::use_future)
            .get();
    }
    static std::string job_body(std::size_t size) { return nlohmann::json{{"model", "m"}, {"n", size}}.dump(); }

    FakeHttpServer engine{1};
    FakeBackend backend{1};
    std::mutex mutex;
    std::shared_ptr<Orders> orders = std::make_shared<Orders>(16);
    asio::io_context ioc{1};
    // Keeps run() from returning while no work is queued, as when the thread starts before the
    // client exists.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    asio::io_context app_ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> app_work{app_ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<engine::EngineRegistry> registry = std::make_shared<engine::EngineRegistry>();
    std::shared_ptr<velantrine::server::Router> app;
    std::shared_ptr<velantrine::net::HttpServer> app_server, checked_server;
    std::uint16_t in_process_port = 0;
    std::shared_ptr<MiningClient> client;
    std::shared_ptr<fennimar_utils::http::CurlClient> direct_http;
    // Empty until the first use(), so the first path asked for is always set up.
    std::optional<Path> current;
    std::uint64_t stream = 0;
};

// Built on the first call and destroyed at program exit, so all benchmarks share one set of
// servers and connections.
World& world() {
    static World w;
    return w;
}

// kAvgIterations divides the counter by the iterations: 300 waits over 100 jobs show as 3 wake-ups
// per job.
void count(benchmark::State& state, std::size_t size, long waits) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["wake_ups"] = benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
}

void BM_Direct(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Builds the world before the first wake-up reading, so its setup is not counted.
    world();
    const long before = vtn::bench::wake_ups();
    for (auto _ : state)
        if (world().straight(size) != size) state.SkipWithError("short answer");
    count(state, size, vtn::bench::wake_ups() - before);
}

void relayed(benchmark::State& state, Path path) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Switches the connection before the wake-up count and the timer start; the call inside the
    // loop then returns at once.
    world().use(path);
    const long before = vtn::bench::wake_ups();
    for (auto _ : state)
        if (world().relayed(path, size) != size) state.SkipWithError("short answer");
    count(state, size, vtn::bench::wake_ups() - before);
}
void BM_Relayed(benchmark::State& state) { relayed(state, Path::Engine); }
void BM_RelayedRouteHttp(benchmark::State& state) { relayed(state, Path::RouteHttp); }
void BM_RelayedRouteHttpChecked(benchmark::State& state) { relayed(state, Path::RouteHttpChecked); }
void BM_RelayedRouteInProcess(benchmark::State& state) { relayed(state, Path::RouteInProcess); }

// Real time, because most of the work happens on threads other than the benchmark's. It also adds
// "/real_time" to the name, which main uses as its key. The unit has to stay microseconds, as main
// prints the figures as such.
BENCHMARK(BM_Direct)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Relayed)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedRouteHttp)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedRouteHttpChecked)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedRouteInProcess)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Real time per job.
    vtn::bench::MedianReporter reporter(
        [](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> { return run.GetAdjustedRealTime(); });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"1024", "1048576"}) {
        // The key is the full benchmark name, such as BM_Direct/1024/real_time. Without a positive
        // direct time there is nothing to divide by, and the size is left out.
        const double direct_us = reporter.figures[std::string("BM_Direct/") + size + "/real_time"];
        if (direct_us <= 0) continue;
        // Bytes per microsecond equal megabytes (10^6 bytes) per second: 1048576 bytes in 2000 us
        // are 500 jobs/s and 524 MB/s.
        std::printf("%s B answer: direct %.0f us/job (%.0f jobs/s, %.0f MB/s)\n", size, direct_us, 1e6 / direct_us,
                    std::stod(size) / direct_us);
        for (const char* path :
             {"BM_Relayed", "BM_RelayedRouteHttp", "BM_RelayedRouteHttpChecked", "BM_RelayedRouteInProcess"}) {
            const double relayed_us = reporter.figures[std::string(path) + "/" + size + "/real_time"];
            if (relayed_us <= 0) continue;
            // path + 3 drops the "BM_" prefix. With 2000 us direct and 2400 us relayed the line
            // ends in a ratio of 1.20 and 400 us added.
            std::printf("  %-26s %.0f us/job (%.0f jobs/s, %.0f MB/s), relayed/direct %.2f, added %.0f us\n", path + 3,
                        relayed_us, 1e6 / relayed_us, std::stod(size) / relayed_us, relayed_us / direct_us,
                        relayed_us - direct_us);
        }
    }
    benchmark::Shutdown();
    return 0;
}
