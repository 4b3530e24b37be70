// Test fixture for the reverse proxy and the REST frame as served: the Native
// REST application on 127.0.0.1 (port 0), with its body limits and 413
// answers, in front of a FakeBackend named by VELANTRINE_NATIVE_BACKEND,
// with an in-memory web session store and one local admin token.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/curl.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::testing {

inline const std::string kLocalToken = std::string(64, 'b');

class LiveProxy : public ::testing::Test {
protected:
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    state::SharedState state = std::make_shared<state::StateLock>();
    std::shared_ptr<backend::proxy::WebSessionStore> sessions = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);

    LiveProxy() {
        ::setenv("VELANTRINE_NATIVE_BACKEND", backend.base_url().c_str(), 1);
        state->write([](state::AppState& s) { s.admin_tokens.insert(kLocalToken); });
    }
    ~LiveProxy() override {
        if (server_) {
            // Open relays end once their connections close; let them finish.
            server_->stop();
            auto stopped = boost::asio::co_spawn(ioc_, server_->wait(), boost::asio::use_future);
            stopped.wait_for(std::chrono::seconds(5));
        }
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        ::unsetenv("VELANTRINE_NATIVE_BACKEND");
    }

    // Starts our server; call once per test, after any change to the inputs.
    void serve(std::size_t body_limit = 64u * 1024 * 1024) {
        auto app = build_rest_app({.state = state,
                                   .shutdown = std::make_shared<ShutdownHandles>(),
                                   .web_sessions = sessions,
                                   .native = true,
                                   .proxy_body_limit = body_limit});
        auto bound = bind_rest_app(ioc_.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(bound) << bound.error().to_string();
        server_ = *bound;
        server_->start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    std::uint16_t port() const { return server_->port(); }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

    // One request as a browser would send it; the whole reply.
    fennimar_utils::http::HttpResponse fetch(fennimar_utils::http::HttpRequest request) {
        auto res = vtn::testing::run_async(send(std::move(request)));
        EXPECT_TRUE(res) << res.error().to_string();
        return res ? std::move(*res) : fennimar_utils::http::HttpResponse{};
    }
    fennimar_utils::http::HttpResponse fetch(std::string method, const std::string& target, net::Headers headers = {},
                                             std::string body = {}) {
        fennimar_utils::http::HttpRequest r;
        r.method = std::move(method);
        r.url = url(target);
        r.headers = std::move(headers);
        r.body = std::move(body);
        return fetch(std::move(r));
    }

    // The last request the backend received.
    net::Request last_backend_request() const {
        auto all = backend.requests();
        return all.empty() ? net::Request{} : all.back();
    }

private:
    static boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send(
        fennimar_utils::http::HttpRequest request) {
        fennimar_utils::http::CurlClient client(co_await boost::asio::this_coro::executor);
        co_return co_await client.send(std::move(request), fennimar_utils::http::kJsonReplyLimit);
    }

    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::shared_ptr<net::HttpServer> server_;
    std::vector<std::thread> threads_;
};

}  // namespace velantrine::server::testing
