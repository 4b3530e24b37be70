// Test stand-ins for local serving: a mounted chat engine with N slots whose
// answer is an event stream of scripted chunks, fed by its own task while
// the slot is held, SSE chunks that end in a usage report, and the scripted
// neighbourhood local serving asks (settings, nodes, engines, profiles).
#pragma once

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "local/outbox.hpp"
#include "local/tunnel.hpp"
#include "provider/engine/fake_engine_test.hpp"
#include "provider/engine/registry.hpp"

namespace velantrine::server::local::testing {

namespace engine = provider::engine;

// `n` delta events, the usage event and [DONE].
inline std::vector<std::string> sse_chunks(std::size_t n, const nlohmann::json& usage) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"w{}\"}}}}],\"usage\":null}}\n\n", i));
    out.push_back(fmt::format("data: {{\"choices\":[],\"usage\":{}}}\n\n", usage.dump()));
    out.push_back("data: [DONE]\n\n");
    return out;
}

class FakeChatEngine final : public engine::MiningEngine {
public:
    using StreamChannel = fennimar_utils::async::Channel<engine::StreamItem>;

    FakeChatEngine(std::string model, std::uint32_t slots, engine::Modality modality = engine::Modality::Chat)
        : spec_(engine::testing::bare_spec(std::move(model), modality)), slots_(slots) {}

    // What each call streams; `gap` before every chunk.
    std::vector<std::string> chunks = sse_chunks(3, {{"prompt_tokens", 5}, {"completion_tokens", 3}});
    std::chrono::milliseconds gap{0};
    bool fail = false;
    bool break_at_end = false;  // a read error after the chunks
    std::string content_type = "text/event-stream";

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override {
        if (engine::request_modality(request) != spec_.modality) return engine::not_served();
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(std::get<engine::request::Chat>(request.value).body);
        }
        return answer(std::move(permit));
    }

    std::vector<nlohmann::json> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    // True once a feeding task ended because its reader went away.
    bool reader_left() const { return *reader_left_; }

private:
    boost::asio::awaitable<engine::ServeResult> answer(engine::EnginePermit permit) {
        if (fail) co_return std::unexpected(engine::EngineError::failed("engine down"));
        auto channel = std::make_shared<StreamChannel>(4);
        // Dropped by the reader, the body closes the channel and the feeding task stops.
        auto reader = std::make_shared<engine::ChannelBody>(channel);
        auto ex = co_await boost::asio::this_coro::executor;
        fennimar_utils::async::spawn(ex, feed(channel, chunks, gap, break_at_end, std::move(permit), reader_left_), "fake chat feed");
        co_return engine::EngineResponse{engine::EngineResponse::Stream{std::move(reader), content_type}};
    }

    static boost::asio::awaitable<void> feed(std::shared_ptr<StreamChannel> channel, std::vector<std::string> chunks,
                                             std::chrono::milliseconds gap, bool break_at_end,
                                             engine::EnginePermit permit,
                                             std::shared_ptr<std::atomic<bool>> reader_left) {
        engine::EnginePermit held = std::move(permit);
        for (auto& chunk : chunks) {
            if (gap.count() > 0) co_await fennimar_utils::async::sleep_for(gap);
            auto sending = channel->send(std::move(chunk));
            if (!co_await std::move(sending)) {
                *reader_left = true;
                co_return;
            }
        }
        if (break_at_end) {
            auto breaking = channel->send(std::unexpected(std::string("engine stream broke")));
            (void)co_await std::move(breaking);
        }
        channel->close();
    }

    engine::EngineSpec spec_;
    engine::EngineSlots slots_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> bodies_;
    std::shared_ptr<std::atomic<bool>> reader_left_ = std::make_shared<std::atomic<bool>>(false);
};

// Local serving over a scripted neighbourhood: settings, nodes, engines and
// profiles as each test sets them; records kept in memory and, given a
// store, queued in its outbox.
struct Neighbourhood {
    std::optional<tunnel::Routing> routing = tunnel::Routing{true, false};
    std::set<std::string, std::less<>> online = {"org/m"};
    std::map<std::string, provider::engine::EngineHandle, std::less<>> engines;
    std::optional<tunnel::Profile> profile = tunnel::Profile{std::nullopt, "org/m", false, false};
    std::mutex mutex;
    std::vector<outbox::LocalServeRecord> records;
    std::shared_ptr<LocalStore> store;  // set: records also go to its outbox
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

    std::shared_ptr<FakeChatEngine> mount(std::string model, std::uint32_t slots,
                                          provider::engine::Modality modality = provider::engine::Modality::Chat) {
        auto engine = std::make_shared<FakeChatEngine>(model, slots, modality);
        engines[model] = engine;
        return engine;
    }
    tunnel::Env env() {
        return tunnel::Env{
            .routing = [this]() -> boost::asio::awaitable<std::optional<tunnel::Routing>> { co_return routing; },
            .profile = [this](std::string) -> boost::asio::awaitable<std::optional<tunnel::Profile>> { co_return profile; },
            .node_online = [this](std::string_view model) { return online.contains(model); },
            .engine = [this](std::string_view model, std::optional<std::string_view>) -> provider::engine::EngineHandle {
                const auto it = engines.find(model);
                return it == engines.end() ? nullptr : it->second;
            },
            .enqueue = [this](outbox::LocalServeRecord record) -> boost::asio::awaitable<void> {
                {
                    std::lock_guard lock(mutex);
                    records.push_back(record);
                }
                auto queueing = outbox::enqueue(store, std::move(record));
                co_await std::move(queueing);
            },
            .now_seconds = [] { return std::uint64_t{1000}; },
            .now = [this] { return now; },
        };
    }
};

}  // namespace velantrine::server::local::testing
