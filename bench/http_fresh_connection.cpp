// What a write costs the HTTP client now that it goes out on a connection of
// its own: a 1 KiB POST to a loopback peer, plain and over TLS, on a reused
// connection (a read named idempotent), on a fresh one from the same client
// (TLS resumes the client's shared session), and on a fresh one from a new
// client each time (no session to resume; the plain row gives the cost of the
// client itself to take off).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fennimar_utils/curl.hpp"
#include "support/scripted_http_peer.hpp"

namespace {

namespace asio = boost::asio;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using vtn::testing::ScriptedHttpPeer;

enum class Mode { Reused, Fresh, FreshNewClient };

void post(benchmark::State& state, bool tls, Mode mode) {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, tls);
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    auto client = std::make_unique<CurlClient>(ioc.get_executor());
    HttpRequest request;
    request.method = "POST";
    request.url = peer.base_url() + "/job";
    request.body = std::string(1024, 'j');
    request.ca_file = ScriptedHttpPeer::ca_file();
    request.idempotent = mode == Mode::Reused;
    auto once = [&] {
        auto reply = asio::co_spawn(ioc, client->send(request, fennimar_utils::http::kJsonReplyLimit), asio::use_future).get();
        if (!reply || reply->body != "ok") throw std::runtime_error("no reply");
    };
    once();  // the first connection and session
    for (auto _ : state) {
        if (mode == Mode::FreshNewClient) {
            state.PauseTiming();
            client = std::make_unique<CurlClient>(ioc.get_executor());
            state.ResumeTiming();
        }
        once();
    }
    client.reset();
    work.reset();
    ioc.stop();
    runner.join();
}

}  // namespace

BENCHMARK_CAPTURE(post, plain_reused, false, Mode::Reused)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(post, plain_fresh, false, Mode::Fresh)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(post, plain_fresh_new_client, false, Mode::FreshNewClient)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(post, tls_reused, true, Mode::Reused)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(post, tls_fresh_session_cache, true, Mode::Fresh)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(post, tls_fresh_new_client, true, Mode::FreshNewClient)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
