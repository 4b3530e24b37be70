// What the live-call engine needs from its host: speech-to-text, camera
// descriptions, handing turns to the persona and asking about its state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fennimar_utils::persona::call {

struct CallError {
    enum class Kind { Invalid, Upstream, Payment, Ended };
    Kind kind = Kind::Upstream;
    std::string message;  // empty for Ended

    static CallError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
    static CallError upstream(std::string m) { return {Kind::Upstream, std::move(m)}; }
    static CallError payment(std::string m) { return {Kind::Payment, std::move(m)}; }
    static CallError ended() { return {Kind::Ended, {}}; }

    // Payment and Ended end the call.
    bool terminal() const { return kind == Kind::Payment || kind == Kind::Ended; }
    std::string text() const { return kind == Kind::Ended ? "the call has ended" : message; }
    bool operator==(const CallError&) const = default;
};

template <class T>
using CallResult = std::expected<T, CallError>;

template <class B>
concept CallBackend = requires(B& b, std::span<const std::uint8_t> bytes, std::string_view text,
                               std::uint64_t ms, nlohmann::json event) {
    { b.transcribe(bytes, text, ms, ms) } -> std::same_as<boost::asio::awaitable<CallResult<std::string>>>;
    { b.describe(bytes, text) } -> std::same_as<boost::asio::awaitable<CallResult<std::string>>>;
    { b.deliver(std::string(text)) } -> std::same_as<boost::asio::awaitable<CallResult<void>>>;
    { b.is_working() } -> std::same_as<boost::asio::awaitable<bool>>;
    { b.has_pending_work() } -> std::same_as<boost::asio::awaitable<bool>>;
    { b.continue_turn() } -> std::same_as<boost::asio::awaitable<CallResult<void>>>;
    { b.deny_stale_approval(std::chrono::seconds(30)) } -> std::same_as<boost::asio::awaitable<CallResult<bool>>>;
    { b.record_event(text, std::move(event)) };
};

}  // namespace fennimar_utils::persona::call
