// The local server's side of live calls: the call engine's host (speech to
// text and camera descriptions through the server's own tool routes, turns
// into the persona runtime) and the registry of running calls, one engine per
// (persona, session).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fennimar_utils/persona/call/engine.hpp"

namespace velantrine::server::local {
class LocalRuntime;
}

namespace velantrine::server::local::call {

namespace pc = fennimar_utils::persona::call;

inline constexpr std::string_view kDescribePrompt =
    "Describe this short live camera clip for a persona who is on a call with the user. Cover in one or two "
    "sentences: what is visible (people, objects, actions, setting) and anything that changed. Transcribe visible "
    "text verbatim when legible. If nothing is visible, reply exactly: Nothing visible. Do not add commentary beyond "
    "the description.";

struct LocalCallBackend {
    std::string persona_id;
    std::string session_id;
    nlohmann::json persona;
    std::shared_ptr<LocalRuntime> runtime;
    // The server's own address; it forwards the tool routes to the cloud.
    std::string base_url;

    boost::asio::awaitable<pc::CallResult<std::string>> transcribe(std::span<const std::uint8_t> audio,
                                                                   std::string_view content_type, std::uint64_t start_ms,
                                                                   std::uint64_t end_ms);
    boost::asio::awaitable<pc::CallResult<std::string>> describe(std::span<const std::uint8_t> video,
                                                                 std::string_view content_type);
    // A recorded user turn tagged "call".
    boost::asio::awaitable<pc::CallResult<void>> deliver(std::string text);
    boost::asio::awaitable<bool> is_working();
    // A task of the session still pending or in progress.
    boost::asio::awaitable<bool> has_pending_work();
    boost::asio::awaitable<pc::CallResult<void>> continue_turn();
    // Denies the session's approvals once one has waited `max_age`.
    boost::asio::awaitable<pc::CallResult<bool>> deny_stale_approval(std::chrono::seconds max_age);
    void record_event(std::string_view name, nlohmann::json data);
};

using Engine = pc::CallEngine<LocalCallBackend>;
using EnginePtr = std::shared_ptr<Engine>;

// Running calls by (persona id, session id). An entry is added by start and
// removed only by a stop, at once (the engine then stops in a task); an
// engine that ended by itself stays until then.
class Registry {
public:
    struct Options {
        // The address the backend's tool requests go to.
        std::function<std::string()> base_url;
        std::shared_ptr<pc::CallClock> clock = pc::system_call_clock();
    };

    static std::shared_ptr<Registry> create(Options options);

    // The running engine with new media flags, or a new engine whose tasks
    // run on the runtime's executor. Refused while signed out and while the
    // pair's call is ending.
    std::expected<EnginePtr, std::string> start(std::shared_ptr<LocalRuntime> runtime, const nlohmann::json& persona,
                                                const std::string& session_id, bool mic, bool camera);
    // Removes the pair's engine and returns at once; its stop runs in a task.
    void stop(const std::string& persona_id, const std::string& session_id);
    void stop_persona(const std::string& persona_id);
    EnginePtr engine_for(const std::string& persona_id, const std::string& session_id) const;
    std::optional<pc::CallPrompt> prompt_for(const std::string& persona_id, const std::string& session_id) const;

private:
    explicit Registry(Options options) : options_(std::move(options)) {}
    using Key = std::pair<std::string, std::string>;
    struct Entry {
        EnginePtr engine;
        boost::asio::any_io_executor executor;
    };
    static boost::asio::awaitable<void> stop_task(Key key, Entry entry);

    Options options_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> calls_;
};

// The process's registry, its tool requests to the server's own address.
std::shared_ptr<Registry> calls();

}  // namespace velantrine::server::local::call
