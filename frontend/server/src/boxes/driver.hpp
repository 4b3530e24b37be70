// The box agent's handle on one desktop-control child ("cua-driver mcp"):
// JSON-RPC lines over its standard input and output, any number of requests
// in flight, replies matched by id. The child ends with the last handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "boxes/process.hpp"
#include "fennimar_utils/async.hpp"

namespace velantrine::server::box_agent {

// A value behind a mutex that a coroutine may hold across co_await.
template <class T>
class AsyncSlot {
public:
    class Guard {
    public:
        explicit Guard(AsyncSlot& slot) : slot_(&slot) {}
        Guard(Guard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (slot_) slot_->gate_.try_receive();
        }
        T& operator*() const { return slot_->value_; }
        T* operator->() const { return &slot_->value_; }

    private:
        AsyncSlot* slot_;
    };

    boost::asio::awaitable<Guard> lock() {
        co_await gate_.send(0);
        co_return Guard(*this);
    }

private:
    fennimar_utils::async::Channel<int> gate_{1};
    T value_{};
};

class Driver {
public:
    using Outcome = std::expected<nlohmann::json, std::string>;

    // Starts the child on the search path with the driver's environment.
    // Errors: "spawn cua-driver: {}", "no stdin", "no stdout".
    static std::expected<std::shared_ptr<Driver>, std::string> spawn(boost::asio::any_io_executor executor);

    ~Driver();

    boost::asio::awaitable<Outcome> rpc(std::string method, nlohmann::json params);
    // initialize, notifications/initialized, then tools/call.
    boost::asio::awaitable<Outcome> call_tool(std::string name, nlohmann::json arguments);

    // 90 s unless a test shortens it.
    void set_request_timeout(std::chrono::steady_clock::duration limit) { timeout_ = limit; }

    // Recording slots: the current recording's directory and ffmpeg recorder.
    AsyncSlot<std::optional<std::string>> rec_dir;
    AsyncSlot<std::optional<Child>> rec_child;

    struct Pending;
    struct Pipes;

private:
    Driver() = default;
    boost::asio::awaitable<std::optional<std::string>> write_line(const nlohmann::json& message);

    std::shared_ptr<Pipes> stdin_;
    std::shared_ptr<Pending> pending_;
    std::optional<Child> child_;
    std::chrono::steady_clock::duration timeout_ = std::chrono::seconds(90);
};

// The members "effect", "escalation", "verified", "path" of the result's
// "structuredContent" that are present; none when that leaves nothing.
std::optional<nlohmann::json> driver_verdict(const nlohmann::json& result);
// The driver's name for a key: esc, del, enter, page_up/pageup, page_down/pagedown.
std::string driver_key_name(std::string_view name);

}  // namespace velantrine::server::box_agent
