// Test fixture for the box host side: the Native REST application over a fake
// backend (requests built in code, or served live on 127.0.0.1 for the
// WebSockets), boxes stored on disk, and a stand-in agent attached to the
// agent registry that answers each request with a scripted reply.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "backend/client.hpp"
#include "fennimar_utils/json.hpp"
#include "backend/fixture_test.hpp"
#include "boxes/host/host.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/host/relay.hpp"
#include "boxes/host/routes.hpp"
#include "boxes/process.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"

#include <future>
#include "support/eventually.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server::boxes::testing {

namespace fb = fennimar_utils::boxes;
using nlohmann::json;
using namespace std::chrono_literals;

using vtn::testing::eventually;

// Runs `argv`, a client that reads the port to reach from its first input
// line, gives the started child to `ready` (which may keep it, or make it a
// machine's QEMU) and then the port it answers; what the client wrote before
// it ended.
inline std::string port_client(std::vector<std::string> argv,
                               const std::function<std::uint16_t(box_agent::Child)>& ready) {
    auto child = box_agent::Child::spawn({.argv = std::move(argv), .pipe_stdin = true, .pipe_stdout = true});
    EXPECT_TRUE(child);
    if (!child) return std::string();
    const int fd = child->take_stdout();
    const int go = child->take_stdin();
    const std::string port = std::to_string(ready(std::move(*child))) + "\n";
    EXPECT_EQ(::write(go, port.data(), port.size()), static_cast<ssize_t>(port.size()));
    ::close(go);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline std::string text_of(const fb::Bytes& b) { return std::string(b.begin(), b.end()); }
inline fb::Bytes bytes_of(std::string_view s) { return fb::Bytes(s.begin(), s.end()); }

// A box agent attached to HOST for one box: every request (meta plus payload)
// is recorded and answered by `answer` with a reply document and bytes.
class StandInAgent {
public:
    using Answer = std::function<std::pair<json, std::string>(const json& request, const std::string& payload)>;

    // Answers a request by routing its reply's frames itself (for one too large to build).
    using Replier = std::function<void(const json& request, const fb::StreamId& id)>;

    StandInAgent(boost::asio::any_io_executor ex, std::string box_id, Answer answer)
        : StandInAgent(std::move(ex), std::move(box_id), std::move(answer), nullptr) {}
    StandInAgent(boost::asio::any_io_executor ex, std::string box_id, Replier replier)
        : StandInAgent(std::move(ex), std::move(box_id), nullptr, std::move(replier)) {}
    StandInAgent(boost::asio::any_io_executor ex, std::string box_id, Answer answer, Replier replier)
        : box_id_(std::move(box_id)), answer_(std::move(answer)), replier_(std::move(replier)) {
        auto attached = host::HOST().attach(box_id_, 128);
        serial_ = attached.serial;
        fennimar_utils::async::spawn(ex, loop(std::move(attached.receiver)), "stand-in agent");
    }
    // Waits for the loop to end: an answer it is still giving must not
    // outlive this agent or what its `answer` refers to.
    ~StandInAgent() {
        host::HOST().detach(box_id_, serial_);
        finished_.wait_for(30s);
    }

    std::vector<json> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    boost::asio::awaitable<void> loop(fb::AgentReceiver rx) {
        struct Ended {
            std::promise<void>& done;
            ~Ended() { done.set_value(); }
        } ended{done_};
        std::map<std::string, std::pair<std::optional<json>, std::string>> streams;
        while (auto wire = co_await rx.receive()) {
            auto frame = fb::decode_frame(std::span<const std::uint8_t>(*wire));
            if (!frame) continue;
            if (auto* d = std::get_if<fb::Data>(&*frame)) {
                auto& s = streams[fb::stream_key(d->id)];
                if (!s.first) s.first = fennimar_utils::json::parse_json(text_of(d->payload)).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
                else s.second += text_of(d->payload);
            } else if (auto* e = std::get_if<fb::End>(&*frame)) {
                auto s = streams[fb::stream_key(e->id)];
                streams.erase(fb::stream_key(e->id));
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(s.first.value_or(json()));
                }
                if (replier_) {
                    replier_(s.first.value_or(json()), e->id);
                    continue;
                }
                auto [meta, body] = answer_(s.first.value_or(json()), s.second);
                host::HOST().route(box_id_, fb::Data{e->id, bytes_of(meta.dump())});
                if (!body.empty()) host::HOST().route(box_id_, fb::Data{e->id, bytes_of(body)});
                host::HOST().route(box_id_, fb::End{e->id});
            }
        }
    }

    std::string box_id_;
    Answer answer_;
    Replier replier_;
    std::promise<void> done_;
    std::future<void> finished_ = done_.get_future();
    std::uint64_t serial_ = 0;
    mutable std::mutex mutex_;
    std::vector<json> requests_;
};

struct BoxFixture : server::testing::BackendFixture {
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<Router> native_app;
    std::shared_ptr<net::HttpServer> server;

    BoxFixture() {
        native_app = build_rest_app({.state = state,
                                     .shutdown = std::make_shared<ShutdownHandles>(),
                                     .sync_nudge = nudge,
                                     .web_sessions = sessions,
                                     .native = true});
        relay::configure({.executor = ioc.get_executor(), .backend_url = [] { return backend::backend_url(); }});
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    ~BoxFixture() override {
        relay::reconcile({});
        if (server) {
            server->stop();
            auto stopped = boost::asio::co_spawn(ioc, server->wait(), boost::asio::use_future);
            stopped.wait_for(5s);
        }
        relay::configure({});
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    // Starts the live server; its port is the one Host headers must name.
    std::uint16_t serve() {
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, native_app);
        EXPECT_TRUE(bound);
        server = *bound;
        server->start();
        return server->port();
    }

    // Runs `task` on the fixture's threads, whose objects outlive the call;
    // `limit` stays above the task's own time limits, which a busy machine may use up.
    template <class T>
    T on_ioc(boost::asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
        auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
        return fut.get();
    }
    // A request to the live server, as a browser on this computer sends it.
    fennimar_utils::http::HttpResponse fetch(std::string method, const std::string& target) {
        fennimar_utils::http::HttpRequest r;
        r.method = std::move(method);
        r.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
        auto res = vtn::testing::run_async(
            [](fennimar_utils::http::HttpRequest req) -> boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
                fennimar_utils::http::CurlClient client(co_await boost::asio::this_coro::executor);
                co_return co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
            }(std::move(r)));
        EXPECT_TRUE(res);
        return res ? std::move(*res) : fennimar_utils::http::HttpResponse{};
    }

    // A request to the Native application as built in code (port 5000).
    net::Response ask(std::string method, std::string target, net::Headers headers, std::string body = {}) {
        net::Request r;
        r.method = std::move(method);
        r.target = target;
        const auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        r.local_port = 5000;
        r.headers = std::move(headers);
        r.body = std::move(body);
        auto res = vtn::testing::run_async(native_app->handle(r), 2);
        if (res.stream) {
            // A streamed answer (a file) read out as the connection would.
            res.body = vtn::testing::run_async([](std::shared_ptr<net::BodySource> source) -> boost::asio::awaitable<std::string> {
                std::string out;
                for (;;) {
                    auto piece = co_await source->next();
                    if (!piece || !*piece) co_return out;
                    out += **piece;
                }
            }(std::move(res.stream)));
        }
        return res;
    }
    // The persona box tools' call of the command route.
    net::Response command(const json& body, bool with_key = true) {
        net::Headers h{{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}};
        if (with_key) h.emplace_back("X-Vtn-Tool-Key", tool_key());
        return ask("POST", "/api/web/tools/boxes/command", std::move(h), body.dump());
    }
    json command_json(const json& body) {
        auto res = command(body);
        EXPECT_EQ(res.status, 200u) << res.body;
        return fennimar_utils::json::parse_json(res.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    }

    void store_box(const std::string& id, const std::string& kind, json extra = json::object()) {
        json meta{{"device_id", "d1"}, {"id", id}, {"kind", kind}, {"name", id}, {"platform", ""}};
        meta.update(extra);
        ASSERT_TRUE(local_state::store_meta(id, meta));
    }
};

}  // namespace velantrine::server::boxes::testing
