// Test fixture for domains and tunnels: the REST application over a fake
// backend, a tunnel map whose tasks run on a thread of the fixture, the fake
// tunnel server, and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "backend/fixture_test.hpp"
#include "domains/tunnel.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::domains::testing {

using namespace std::chrono_literals;

// True once `pred` holds, polling until the time-out.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// The log lines, "level message", safe to read while tasks log.
class LogLines {
public:
    LogLines() : previous_(spdlog::default_logger()) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~LogLines() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() const {
        auto all = sink_->last_formatted();
        for (auto& l : all)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return all;
    }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    // Lines at `level` ("error", "warning", ...).
    std::size_t at_level(const std::string& level) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.starts_with(level + " ");
        return n;
    }
    bool wait_for(const std::string& part, std::size_t n = 1, std::chrono::milliseconds timeout = 5s) const {
        return eventually([&] { return count(part) >= n; }, timeout);
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct DomainsFixture : server::testing::BackendFixture {
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread runner;
    std::atomic<bool> done{false};
    std::shared_ptr<TunnelMap> tunnels = new_tunnel_map();
    vtn::testing::FakeTunnelServer tunnel_server;
    LogLines log;

    DomainsFixture() {
        tunnels->options.executor = ioc.get_executor();
        tunnels->add_own_port(5000);  // the REST port the fixture's requests name
        app = build_rest_app({.state = state,
                              .shutdown = std::make_shared<ShutdownHandles>(),
                              .sync_nudge = nudge,
                              .web_sessions = sessions,
                              .tunnels = tunnels});
        set_master_key("mk-1");
        backend.use_domain_routes();
        use_tunnel_server(tunnel_server.ws_base());
        runner = std::thread([this] {
            ioc.run();
            done = true;
        });
    }
    ~DomainsFixture() override {
        // The tasks end by themselves once aborted; then the context runs dry.
        for (const auto& id : registered()) stop_tunnel(*tunnels, id);
        work.reset();
        eventually([&] { return done.load(); });
        ioc.stop();
        runner.join();
    }

    void use_tunnel_server(const std::string& base) {
        state->write([&](state::AppState& s) { s.data.settings.domains_server_url = base; });
    }
    std::vector<std::string> registered() const {
        return tunnels->entries.read([](const auto& entries) {
            std::vector<std::string> ids;
            for (const auto& [id, h] : entries) ids.push_back(id);
            return ids;
        });
    }
    // Assigns `port` to `id` through the route.
    void assign(const std::string& id, std::uint16_t port) {
        ASSERT_EQ(call("POST", "/api/domains/" + id + "/assign", nlohmann::json{{"port", port}}.dump()).status, 200u);
    }
    // Assigns the port, scripts the token answer for `id` and connects it through the route.
    net::Response connect(const std::string& id, std::uint16_t port, const std::string& token = "tok-1") {
        assign(id, port);
        backend.set_tunnel_token(id, {{"tunnel_token", token}, {"subdomain", "shop"}, {"local_port", port}});
        return call("POST", "/api/domains/" + id + "/connect");
    }
    // Connects `id` and waits until the tunnel server has accepted its hello.
    void connect_up(const std::string& id, std::uint16_t port) {
        const auto before = log.count("Tunnel connected for");
        ASSERT_EQ(connect(id, port).status, 200u);
        ASSERT_TRUE(log.wait_for("Tunnel connected for", before + 1));
    }
};

}  // namespace velantrine::server::domains::testing
