// A watch server on 127.0.0.1 (port chosen by the system) over a fresh HOME,
// a fake cloud backend with the persona web API, a signed-in desktop and a
// TLS client that trusts only the server's own certificate.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "fennimar_utils/json.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_persona_web.hpp"
#include "support/pinned_https.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "watch/identity.hpp"
#include "watch/pairing.hpp"
#include "watch/start.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch::testing {

// Waits pass at once and move the clock on by their length.
class FakeClock final : public Clock {
public:
    // Time stands still between calls: only sleep() and advance() add to the offset, so two reads
    // with neither in between give the same value.
    time_point now() const override { return base_ + duration(offset_.load()); }
    boost::asio::awaitable<void> sleep(duration d) override {
        offset_ += d.count();
        // The post gives up the thread once, so a loop that does nothing but sleep still lets
        // other handlers on the executor run, although no real time passes.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    void advance(duration d) { offset_ += d.count(); }
    std::uint64_t unix_now() const override {
        // Unix time moves with the same offset as now(), rounded down to whole seconds: after an
        // advance of 1.5 s it has grown by 1.
        return unix_base_ + static_cast<std::uint64_t>(
                                std::chrono::floor<std::chrono::seconds>(duration(offset_.load())).count());
    }

private:
    time_point base_ = std::chrono::steady_clock::now();
    std::uint64_t unix_base_ = watch::now();
    // Atomic, because a coroutine on an io_context thread may sleep while the test thread advances
    // the clock.
    std::atomic<duration::rep> offset_{0};
};

inline void reset_watch_state() {
    // The watch state is reached through a free function and outlives any one fixture, so it is
    // replaced whole; a pairing or fingerprint left by one test would otherwise show up in the
    // next.
    state().with([](WatchInner& w) { w = WatchInner{}; });
}

// Member order matters: web is built from backend and work from ioc, so each must follow what it
// uses. Tests call start() first, then pair_watch() for a token, then call() with that token.
struct WatchFixture : ::testing::Test {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    vtn::testing::FakePersonaWeb web{backend};
    vtn::testing::ScopedEnv on{"VELANTRINE_WATCH", "1"};
    vtn::testing::ScopedEnv bind{"VELANTRINE_WATCH_BIND", "127.0.0.1"};
    vtn::testing::ScopedEnv port{"VELANTRINE_WATCH_PORT", "0"};
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    std::shared_ptr<backend::proxy::WebSessionStore> sessions;
    boost::asio::io_context ioc;
    // Keeps ioc.run() from returning while there is nothing to do, since the threads start before
    // any server exists.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<net::HttpServer> server;
    std::string fingerprint;

    WatchFixture() {
        backend.use_as_backend();
        backend::credentials::set_credential_store(creds);
        sessions = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);
        sessions->set_session("tok-1", std::string("0xA"));
        reset_watch_state();
        // Started last, once the state they may touch is in place. An exception after this point
        // would destroy joinable threads, which ends the process.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    // The order counts: the server stops first, then the context, so that run() returns even with
    // work pending. The clock, the watch state and the credential store are reset only after the
    // joins, when no handler on these threads can still be using them.
    ~WatchFixture() override {
        if (server) server->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        set_clock(nullptr);
        reset_watch_state();
        backend::credentials::set_credential_store(nullptr);
    }

    // Starts the watch server; fails the test when it does not listen.
    void start(net::HttpServerOptions options = {}) {
        auto started = spawn(ioc.get_executor(), false, sessions, std::move(options));
        // Two checks, because spawn can succeed and still hand back a null server. A failed ASSERT
        // leaves only this function, with server unset.
        ASSERT_TRUE(started) << started.error().to_string();
        ASSERT_TRUE(*started);
        server = *started;
        // Read after spawn has succeeded; call() pins its TLS connection to this value.
        fingerprint = state().with([](WatchInner& w) { return w.fingerprint; });
    }

    // Needs a successful start(), as it reads the port from server. The body and token headers are
    // sent only when the argument is given.
    vtn::testing::PinnedReply call(std::string method, std::string target, std::optional<nlohmann::json> body = {},
                                   std::optional<std::string> token = {}) {
        vtn::testing::PinnedRequest req;
        req.method = std::move(method);
        req.target = std::move(target);
        if (body) {
            req.body = body->dump();
            req.headers.emplace_back("Content-Type", "application/json");
        }
        if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
        auto reply = vtn::testing::pinned_https(server->port(), fingerprint, req);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // After a failed exchange the caller goes on with a default reply.
        EXPECT_TRUE(reply) << reply.error().to_string();
        return reply ? *reply : vtn::testing::PinnedReply{};
    }

    // Opens a new pairing window and redeems its code through the real endpoint. The result is the
    // bearer token for call(), or an empty string when the reply object has no token.
    std::string pair_watch(const std::string& watch_id = "w1") {
        const auto code = open_pairing_window().code;
        auto reply = call("POST", "/watch/pair", nlohmann::json{{"code", code}, {"watch_id", watch_id}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body(reply).value("token", "");
    }

    // A reply that is not JSON becomes a null value here instead of failing the test.
    static nlohmann::json body(const vtn::testing::PinnedReply& r) {
        return fennimar_utils::json::parse_json(r.body).value_or(nlohmann::json());
    }
};

}  // namespace velantrine::server::watch::testing
