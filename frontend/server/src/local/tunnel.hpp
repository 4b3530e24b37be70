// Local serving of a persona's model call: `plan` decides whether this
// computer serves it (the user's serving settings, a running node and a
// mounted chat engine for the model, the model's profile), `serve` runs it on
// the engine and streams the reply through unchanged while a relay task keeps
// the reply's last 16 KiB, reads the usage out of it at the end and queues the
// call's usage record before the reply ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/outbox.hpp"
#include "local/serving_cache.hpp"
#include "provider/engine/registry.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::local::tunnel {

using serving_cache::Profile;
using serving_cache::Routing;

struct Plan {
    Profile profile;
    std::string persona_id;  // the caller's; empty for a simple chat
    std::string request_id;  // a fresh UUID v4
    std::string model;
    std::string serving_model;  // the engine is found by this id
    std::optional<std::string> session_id;
    std::optional<std::string> quantization;  // none: any quantization
    std::uint64_t started_at = 0;              // UNIX seconds
};

struct Usage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t cached_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    bool operator==(const Usage&) const = default;
};

// The last 16 KiB of a reply stream and the last usage object in them.
class UsageTail {
public:
    static constexpr std::size_t kKeep = 16384;
    void append(std::string_view bytes);
    // All zero when no readable usage object lies in the kept bytes.
    Usage finish() const;

private:
    std::string buffer_;
};

// What serving reaches outside this module; tests replace any of it.
struct Env {
    std::function<boost::asio::awaitable<std::optional<Routing>>()> routing;
    std::function<boost::asio::awaitable<std::optional<Profile>>(std::string model)> profile;
    // Whether a running, unpaused mining node of this device serves the model.
    std::function<bool(std::string_view model)> node_online;
    // The mounted engine; none also without a provider host.
    std::function<provider::engine::EngineHandle(std::string_view model, std::optional<std::string_view> quantization)>
        engine;
    std::function<boost::asio::awaitable<void>(outbox::LocalServeRecord)> enqueue;
    std::function<std::uint64_t()> now_seconds;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The process's caches, mining client, provider host, outbox and clocks.
Env process_env();

// None: the call goes to the cloud.
boost::asio::awaitable<std::optional<Plan>> plan(const Env& env, std::string model);
// The streamed 200 answer; none when the engine is gone, has no free slot or
// fails, and then nothing is queued.
boost::asio::awaitable<std::optional<net::Response>> serve(const Env& env, Plan plan, nlohmann::json body,
                                                           bool simple_chat);

// Posts one usage record to the backend; true on a 2xx answer.
boost::asio::awaitable<bool> flush_record(const outbox::LocalServeRecord& record);

}  // namespace velantrine::server::local::tunnel
