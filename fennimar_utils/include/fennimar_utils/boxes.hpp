// The local server's end of the box link: one connection per box agent, calls
// to an agent over the multiplexed frame, and delivery of the frames that come
// back to the call waiting for them. Owns no socket and no task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "fennimar_utils/frame.hpp"

namespace fennimar_utils::boxes {

// What a queued frame keeps charged to whoever sent it (its bytes in a
// budget): given back when the last copy goes, once the frame is written or
// dropped with its queue.
using Charge = std::shared_ptr<void>;

// One item of a connection's queue: a binary message for the agent and its
// charge. Not an aggregate (see ReplyBound).
struct Queued {
    Queued(Bytes w, Charge c) : wire(std::move(w)), charge(std::move(c)) {}
    Bytes wire;
    Charge charge;
};

// Sending side of one connection's bounded queue of encoded frames. Copies
// share the queue, which closes once the last copy is gone.
class AgentSender {
public:
    // Waits for room; false once the queue is closed (the frame is dropped).
    boost::asio::awaitable<bool> send(Bytes wire, Charge charge = {}) const;

private:
    friend class AgentHost;
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

// Receiving side: every item is one binary message for the agent. Dropping it
// closes the queue, so senders stop waiting.
class AgentReceiver {
public:
    AgentReceiver(AgentReceiver&&) noexcept;
    AgentReceiver& operator=(AgentReceiver&&) noexcept;
    ~AgentReceiver();
    // std::nullopt once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<Bytes>> receive();
    // The same, with the frame's charge, to keep until the frame is written.
    boost::asio::awaitable<std::optional<Queued>> receive_queued();

private:
    friend class AgentHost;
    friend class AgentSender;
    struct Queue;
    explicit AgentReceiver(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

// The reply of a finished call: the reply document and the bytes after it
// (held, or written to the call's file: then `file_bytes` counts them).
struct Rpc {
    Bytes bytes;
    nlohmann::json value;
    std::uint64_t file_bytes = 0;

    // False only when `value` is an object whose "ok" is the boolean false.
    bool ok() const;
    // The member "error" when it is a string.
    std::optional<std::string> error() const;
};

// The most a call takes back from the agent, the reply document included; a
// reply past it fails the call. With `file`, the bytes after the document go
// there in pieces (created anew, removed when the call fails) instead of memory.
// Not an aggregate: g++ 12 destroys an aggregate prvalue argument of a coroutine twice.
struct ReplyBound {
    static constexpr std::uint64_t kDefault = std::uint64_t{16} << 20;
    ReplyBound() = default;
    explicit ReplyBound(std::uint64_t max, std::optional<std::filesystem::path> to = std::nullopt)
        : max_bytes(max), file(std::move(to)) {}
    std::uint64_t max_bytes = kDefault;
    std::optional<std::filesystem::path> file;
};

// What one call's reply gathers within its bound: the document first (Data
// before it that is not JSON is skipped), then the binary part, in memory or,
// once `open_file` has created one, in that file.
class ReplySink {
public:
    explicit ReplySink(std::uint64_t limit) : limit_(limit) {}
    ~ReplySink();
    ReplySink(const ReplySink&) = delete;
    ReplySink& operator=(const ReplySink&) = delete;

    // Creates `file` anew (0600); the error text when it cannot.
    std::optional<std::string> open_file(const std::filesystem::path& file);
    // Takes one Data payload; false once the reply has failed.
    bool take(std::span<const std::uint8_t> payload);

    std::optional<nlohmann::json> document;
    Bytes bytes;
    std::uint64_t file_bytes = 0;
    std::optional<std::string> failure;

private:
    std::uint64_t limit_;
    std::uint64_t taken_ = 0;
    int fd_ = -1;
};

class AgentHost {
public:
    template <class T>
    using Outcome = std::expected<T, std::string>;

    struct Attached {
        std::uint64_t serial;
        AgentReceiver receiver;
    };

    AgentHost() = default;
    AgentHost(const AgentHost&) = delete;
    AgentHost& operator=(const AgentHost&) = delete;

    // Registers a new connection for the box, replacing any earlier one. Every
    // item of the receiver goes to the agent as one binary message.
    Attached attach(const std::string& box_id, std::size_t buffer);
    // Ends the connection `serial` (a replaced connection cannot remove its
    // successor) and fails the box's waiting calls.
    void detach(const std::string& box_id, std::uint64_t serial);
    bool is_up(const std::string& box_id) const;
    Outcome<AgentSender> agent_sender(const std::string& box_id) const;

    // Queues `frame` for the box's agent, waiting for room; `charge` stays
    // with it until it is written.
    boost::asio::awaitable<Outcome<void>> send_frame(std::string box_id, Frame frame, Charge charge = {});

    // One request-and-reply call. `timeout` counts from the moment the whole
    // request is queued.
    boost::asio::awaitable<Outcome<Rpc>> rpc_timeout(std::string box_id, nlohmann::json request,
                                                    Bytes payload,
                                                    std::chrono::steady_clock::duration timeout,
                                                    ReplyBound bound = {});

    // Delivers a frame that arrived on the connection of `box_id`; frames for
    // calls of another box are dropped. True for a Ping, which the caller
    // answers with a Ping on the same connection.
    bool route(std::string_view box_id, Frame frame);
    // Ends the waiting call `id` of `box_id`, normally or as refused.
    void finish_stream(std::string_view box_id, const StreamId& id, bool refused);
    // Fails every waiting call of the box as refused.
    void abort_box(std::string_view box_id);

private:
    struct AgentConn {
        AgentSender sender;
        std::uint64_t serial;
    };
    struct Pending;

    void forget_call(const std::string& key);

    mutable std::mutex agents_mutex_;
    std::unordered_map<std::string, AgentConn> agents_;
    std::mutex pending_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::uint64_t> next_serial_{1};
};

}  // namespace fennimar_utils::boxes
