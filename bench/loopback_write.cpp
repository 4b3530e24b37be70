// What a write costs the loopback pool now that it goes out on a connection
// of its own: a 1 KiB POST (a relayed job, a proxied POST to a plain-HTTP
// backend) to a loopback peer on a fresh connection, against the same request
// as a read on a kept-alive connection, which is what a POST cost before.
// Two peers: the scripted raw peer (a thread per connection) and the tests'
// asynchronous HTTP server (our own server frame, as an engine or backend
// that accepts on an event loop).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/scripted_http_peer.hpp"
#include "velantrine/net/http_client.hpp"

namespace {

namespace asio = boost::asio;
using vtn::testing::ScriptedHttpPeer;

// Sends the request and reads its reply to the end (a read's connection then
// goes back to the pool).
asio::awaitable<std::string> exchange(const velantrine::net::ClientRequest& request) {
    auto opened = co_await velantrine::net::open_http(request);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    std::string body;
    for (;;) {
        auto piece = co_await (*opened)->next();
        if (!piece) throw std::runtime_error(piece.error().to_string());
        if (!*piece) break;
        body += **piece;
    }
    co_return body;
}

void job(benchmark::State& state, const char* method, bool event_loop_peer) {
    ScriptedHttpPeer scripted([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; });
    vtn::testing::FakeHttpServer server;
    for (const char* m : {"GET", "POST"})
        server.on(m, "/v1/chat/completions", [](const vtn::testing::Request&) {
            return vtn::testing::Response::json_text(200, "ok");
        });
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    velantrine::net::ClientRequest request;
    request.method = method;
    request.host = "127.0.0.1";
    request.port = event_loop_peer ? server.port() : scripted.port();
    request.target = "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(1024, 'j');
    auto once = [&] {
        if (asio::co_spawn(ioc, exchange(request), asio::use_future).get() != "ok")
            throw std::runtime_error("no reply");
    };
    once();  // the first connection
    for (auto _ : state) once();
    work.reset();
    ioc.stop();
    runner.join();
}

}  // namespace

// A POST: a connection of its own, closed after the reply.
BENCHMARK_CAPTURE(job, post_fresh_connection, "POST", false)->Iterations(2000)->Unit(benchmark::kMicrosecond);
// The same 1 KiB as a read: the kept-alive connection is reused.
BENCHMARK_CAPTURE(job, get_reused_connection, "GET", false)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(job, event_loop_peer_post_fresh_connection, "POST", true)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(job, event_loop_peer_get_reused_connection, "GET", true)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
