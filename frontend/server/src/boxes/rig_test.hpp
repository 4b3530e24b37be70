// Test rig of the box agent: one operation through the in-process path or
// through a real link to the fake backend, with the scripted desktop-control
// driver first on PATH (set before the agent first reads the search path).
#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "boxes/link.hpp"
#include "boxes/outgoing.hpp"
#include "support/box_agent_peer.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::box_agent::testing {

using nlohmann::json;

// The driver script and log of this test process.
inline const std::string& cua_script() {
    static const std::string path = "/tmp/vtn-cua-script-" + std::to_string(::getpid()) + ".json";
    return path;
}
inline const std::string& cua_log() {
    static const std::string path = "/tmp/vtn-cua-log-" + std::to_string(::getpid()) + ".txt";
    return path;
}

// Runs at start-up, before anything computes the agent's search path.
inline const bool fake_driver_on_path = [] {
    std::string path = FAKE_CUA_DIR;
    if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKE_CUA_SCRIPT", cua_script().c_str(), 1);
    ::setenv("FAKE_CUA_LOG", cua_log().c_str(), 1);
    std::ofstream(cua_script()) << "{}";
    return true;
}();

inline void script_driver(const json& script) { std::ofstream(cua_script()) << script.dump(); }

// The lines the driver received so far, parsed.
inline std::vector<json> driver_lines() {
    std::vector<json> out;
    std::ifstream in(cua_log());
    for (std::string line; std::getline(in, line);) out.push_back(fennimar_utils::json::parse_json(line).value_or(json(json::value_t::discarded)));
    return out;
}

struct Reply {
    std::optional<json> meta;
    std::string body;
    std::string error;  // of the local path
    std::size_t data_frames = 0;
};

inline Reply via_local(const json& meta, std::string body = {},
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(60)) {
    auto r = vtn::testing::run_async(local_rpc(meta, std::move(body), timeout));
    if (!r) return Reply{.error = r.error()};
    return Reply{.meta = r->meta, .body = r->body};
}

// One operation on an agent that has no desktop-control driver: the meta it replied.
inline std::optional<json> without_driver(const json& meta) {
    return vtn::testing::run_async([&]() -> boost::asio::awaitable<std::optional<json>> {
        auto ex = co_await boost::asio::this_coro::executor;
        OutReceiver rx;
        Dispatcher dispatcher(ex, rx.sender(), nullptr);
        const std::string text = meta.dump();
        dispatcher.dispatch_frame(fennimar_utils::boxes::Data{wire_id(1), fennimar_utils::boxes::Bytes(text.begin(), text.end())});
        while (auto wire = co_await fennimar_utils::async::with_timeout(rx.receive(), std::chrono::seconds(30))) {
            if (!*wire) break;
            auto frame = fennimar_utils::boxes::decode_frame(std::span<const std::uint8_t>(**wire));
            if (const auto* data = frame ? std::get_if<fennimar_utils::boxes::Data>(&*frame) : nullptr)
                co_return fennimar_utils::json::parse_json(std::string(data->payload.begin(), data->payload.end())).value_or(json());
        }
        co_return std::nullopt;
    }());
}

// A link to the fake backend, served by the agent on a thread of its own.
class LinkRig {
public:
    LinkRig() {
        backend_.on_box_agent_ws([jobs = jobs_](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
            vtn::testing::BoxAgentPeer peer(*ws);
            std::uint64_t id = 1;
            while (auto job = co_await jobs->receive()) {
                co_await peer.request(id, (*job)->meta, (*job)->body);
                (*job)->done.set_value(co_await peer.reply(id));
                ++id;
            }
        });
        handle_.emplace(spawn(ioc_.get_executor(), "box 1", "tok",
                              default_link_config([url = backend_.base_url()] { return url; })));
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~LinkRig() {
        jobs_->close();
        handle_->abort();
        work_.reset();
        ioc_.stop();
        thread_.join();
    }

    Reply call(const json& meta, std::string body = {}) {
        auto job = std::make_shared<Job>(Job{meta, std::move(body), {}});
        auto future = job->done.get_future();
        jobs_->try_send(job);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Reply{.error = "no reply"};
        auto peer = future.get();
        Reply out{.meta = peer.meta, .body = peer.body};
        for (const auto& f : peer.frames) out.data_frames += std::holds_alternative<fennimar_utils::boxes::Data>(f);
        if (peer.refused) out.error = "operation refused";
        return out;
    }

private:
    struct Job {
        json meta;
        std::string body;
        std::promise<vtn::testing::PeerReply> done;
    };
    using Jobs = fennimar_utils::async::Channel<std::shared_ptr<Job>>;
    std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>(64);
    vtn::testing::FakeBackend backend_;
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
    std::optional<LinkHandle> handle_;
    std::thread thread_;
};

// Both roads to one operation: every case runs through each.
enum class Road { Local, Link };
inline std::string road_name(const ::testing::TestParamInfo<Road>& info) {
    return info.param == Road::Local ? "LocalRpc" : "Link";
}

class BothRoads : public ::testing::TestWithParam<Road> {
protected:
    Reply call(const json& meta, std::string body = {}) {
        if (GetParam() == Road::Local) return via_local(meta, std::move(body));
        if (!link_) link_ = std::make_unique<LinkRig>();
        return link_->call(meta, std::move(body));
    }
    std::unique_ptr<LinkRig> link_;
};

}  // namespace velantrine::server::box_agent::testing
