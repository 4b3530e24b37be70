// Test scaffolding around the fake engine runtime (tests/fakes/fake_runtime):
// scenario and record files, a runtime-backed engine that forwards chat and
// decision jobs to it, and the load the mounting frame runs for it.
#pragma once

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/json.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/spec.hpp"
#include "velantrine/net/http_client.hpp"
#include "provider/runtime/runtime_proc.hpp"
#include "provider/runtime/supervisor.hpp"

namespace velantrine::server::provider::runtime::testing {

// Port 0 lets the kernel choose an unused port. The acceptor closes on return, so that the runtime
// can bind the same number itself; nothing reserves it in between.
inline std::uint16_t any_free_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The fake runtime under the name of a real one ("llama-server", "pelmor"),
// so that its personality follows.
inline std::filesystem::path runtime_named(const std::filesystem::path& dir, const std::string& name) {
    const auto path = dir / name;
    std::filesystem::create_directories(dir);
    // A missing link is the normal first case, so the removal takes an error code and does not
    // throw. The removal itself is needed because create_symlink throws when the path already
    // exists.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::create_symlink(FAKE_RUNTIME_PATH, path);
    return path;
}

// A runtime appends its record as it starts: a last line without its newline
// is still being written and is not read yet.
inline std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    // getline sets eof when it reaches the end without finding a newline, so "{a}\n{b}" yields
    // only {a}, and {b} is returned by a later call once its newline is there. A file that does
    // not exist yet gives an empty vector.
    for (std::string line; std::getline(in, line) && !in.eof();) {
        if (!line.empty()) out.push_back(fennimar_utils::json::parse_json(line).value());
    }
    return out;
}

// Signal 0 delivers nothing and only asks whether the pid exists. ESRCH alone counts as gone,
// since EPERM would mean a process that is there. A zombie still has its pid, so this stays false
// until its parent reaps it.
inline bool pid_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until every process of the record file has gone (reaped, not a zombie).
inline bool all_gone(const std::filesystem::path& records, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The file is read again in each round, so a process recorded meanwhile is waited for too.
        // With no records the answer is true at once: a test that wants proof of a start has to
        // check the number of records first.
        bool gone = true;
        for (const auto& r : read_records(records)) gone = gone && pid_gone(r["pid"].get<int>());
        if (gone) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // This blocks the calling thread, so an io_context run by that thread makes no progress
        // during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Forwards chat jobs to "/v1/chat/completions" and decisions to "/v1/decide",
// answering with the runtime's reply body.
class ForwardingEngine final : public RuntimeEngineBase {
public:
    ForwardingEngine(engine::EngineSpec spec, std::shared_ptr<SharedRuntime> runtime, std::uint16_t port,
                     std::uint32_t slots)
        : RuntimeEngineBase(std::move(runtime)), spec_(std::move(spec)), port_(port), slots_(slots) {}

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override {
        // serve is a plain function, not a coroutine: the modality check and the choice of path
        // and body happen during the call, and only the exchange itself is awaited.
        if (engine::request_modality(request) != spec_.modality) return engine::not_served();
        std::string body;
        std::string path = "/v1/decide";
        if (const auto* chat = std::get_if<engine::request::Chat>(&request.value)) {
            // A non-empty text is forwarded byte for byte; only without one is the JSON body
            // serialized.
            body = chat->text.empty() ? chat->body.dump() : chat->text;
            path = "/v1/chat/completions";
        } else if (const auto* decision = std::get_if<engine::request::Decision>(&request.value)) {
            body = decision->body.dump();
        }
        return forward(port_, std::move(path), std::move(body), std::move(permit));
    }

private:
    // Static and with parameters taken by value, so the coroutine frame owns its strings and
    // depends neither on `this` nor on the request that serve was given.
    static boost::asio::awaitable<engine::ServeResult> forward(std::uint16_t port, std::string path, std::string body,
                                                               engine::EnginePermit permit) {
        // As a local the permit is given back when the coroutine body ends, on every return path.
        // The slot thus stays taken until the whole answer has been read.
        engine::EnginePermit held = std::move(permit);
        net::ClientRequest request;
        request.method = "POST";
        request.host = "127.0.0.1";
        request.port = port;
        request.target = std::move(path);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
        auto opening = net::open_http(request);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(engine::EngineError::failed("runtime request failed: " + opened.error().to_string()));
        const int status = (*opened)->status();
        // 200 to 299 pass. A 503, for example, becomes "runtime HTTP 503" and its body is not
        // read.
        if (status < 200 || status > 299) {
            co_return std::unexpected(engine::EngineError::failed("runtime HTTP " + std::to_string(status)));
        }
        std::string answer;
        for (;;) {
            auto reading = (*opened)->next();
            auto piece = co_await std::move(reading);
            if (!piece) co_return std::unexpected(engine::EngineError::failed("runtime request failed: " + piece.error().to_string()));
            // Two levels: the outer one carries a read error and fails the job, while an empty
            // inner one marks the end of the body.
            if (!*piece) break;
            answer += **piece;
        }
        co_return engine::EngineResponse{engine::EngineResponse::Json{std::move(answer)}};
    }

    engine::EngineSpec spec_;
    std::uint16_t port_;
    engine::EngineSlots slots_;
};

struct FakeLoadOptions {
    std::filesystem::path records;  // FAKE_RUNTIME_RECORD
    std::optional<std::filesystem::path> scenario;
    // Limits how long the spawn may wait for "/health" before the load fails.
    std::chrono::nanoseconds ready_timeout = std::chrono::seconds(10);
    SupervisorTimings timings;
    bool gpu = false;  // "-ngl 999" with a fallback to "-ngl 0"
};

// The runtime-process load pattern against the fake: port, config, spawn,
// supervisor under the mount key, engine.
inline boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> fake_load(FakeLoadOptions options,
                                                                                     engine::LoadInputs in) {
        // Chosen first because the command line, the ready probe and the engine must all carry the
        // same port.
        const std::uint16_t port = any_free_port();
        auto config = RuntimeProcConfig::make(*in.runtime).arg("--port").arg(std::to_string(port));
        config.env.emplace_back("FAKE_RUNTIME_RECORD", options.records.string());
        if (options.scenario) config.env.emplace_back("FAKE_RUNTIME_SCENARIO", options.scenario->string());
        if (options.gpu) {
            // The pair added here has to equal the first pair of the fallback below, which names
            // the arguments that the second pair replaces.
            config.args.insert(config.args.end(), {"-ngl", "999"});
            config.gpu_fallback = GpuFallback{{"-ngl", "999"}, {"-ngl", "0"}};
            config.gpu_demote_marker = in.weights_dir / ".gpu-demoted";
        }
        config.log_path = in.weights_dir / "runtime.log";
        config.ready = ReadyProbe{port, "/health"};
        config.ready_timeout = options.ready_timeout;
        auto spawning = RuntimeProc::spawn(std::move(config));
        auto spawned = co_await std::move(spawning);
        if (!spawned) co_return std::unexpected(spawned.error());
        auto shared = std::make_shared<SharedRuntime>(std::move(*spawned));
        // The supervisor gets the key and the registry besides the process, since it has to take
        // the engine out of the registry when restarts no longer help.
        spawn_supervisor(co_await boost::asio::this_coro::executor, shared, in.key, in.registry, options.timings);
        // The engine keeps only the port, not a connection, so it goes on working after a restart:
        // the new process is started with the same "--port".
        engine::EngineHandle engine = std::make_shared<ForwardingEngine>(in.spec, shared, port, in.max_concurrent);
        co_return engine;
}

inline engine::EngineLoad fake_runtime_load(FakeLoadOptions options) {
    // The lambda is not a coroutine itself. It copies the options into the parameters of
    // fake_load, so the awaitable does not refer to the closure, and the load can be called more
    // than once.
    return [options](engine::LoadInputs in) { return fake_load(options, std::move(in)); };
}

}  // namespace velantrine::server::provider::runtime::testing
