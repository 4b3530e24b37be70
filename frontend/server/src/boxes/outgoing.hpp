// The box agent's outgoing frames: one queue per connection (or per local
// request), drained by one writer. Body frames are held to a byte budget and
// their senders wait for room; metas, end, refuse and ping frames never wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fennimar_utils/boxes.hpp"

namespace velantrine::server::box_agent {

using Bytes = fennimar_utils::boxes::Bytes;
using Frame = fennimar_utils::boxes::Frame;

// Largest payload of one data frame.
inline constexpr std::size_t kMaxPayload = 61'440;
// Body bytes a queue holds before body senders wait.
inline constexpr std::size_t kQueueBudget = 8u << 20;

// The agent's stream ids are 64-bit little-endian on the wire.
fennimar_utils::boxes::StreamId wire_id(std::uint64_t id);
std::uint64_t host_id(const fennimar_utils::boxes::StreamId& id);
// 16 lower-case hex digits of the id's little-endian bytes.
std::string stream_key(std::uint64_t id);

struct OutState;

// Sending side; copies share the queue. The receiver sees the end once the
// last sender is gone. After the receiver is gone every send is dropped.
class Out {
public:
    // A control frame (meta, end, refuse, ping): queued at once.
    void send_now(Bytes wire) const;
    // A body frame: waits while the queue holds its budget of body bytes.
    boost::asio::awaitable<void> send_waiting(Bytes wire) const;

private:
    friend class OutReceiver;
    struct Token;
    std::shared_ptr<Token> token_;
};

class OutReceiver {
public:
    explicit OutReceiver(std::size_t budget = kQueueBudget);
    OutReceiver(OutReceiver&&) noexcept = default;
    OutReceiver& operator=(OutReceiver&&) noexcept = default;
    ~OutReceiver();

    Out sender() const;
    // The next frame; none once every sender is gone and the queue is drained,
    // or after close().
    boost::asio::awaitable<std::optional<Bytes>> receive();
    // Drops what is queued; later sends are dropped and waiting senders resume.
    void close();

private:
    std::shared_ptr<OutState> state_;
};

// Reply functions of every operation.
void send_meta(const Out& out, std::uint64_t id, const nlohmann::json& meta);
boost::asio::awaitable<void> send_body(const Out& out, std::uint64_t id, std::string_view bytes);
// The rest of an open file, read in pieces off the calling thread; the
// descriptor stays the caller's.
boost::asio::awaitable<void> send_file_body(const Out& out, std::uint64_t id, int fd);
void send_end(const Out& out, std::uint64_t id);
void send_refuse(const Out& out, std::uint64_t id);
// {"ok": false, "error": message}
nlohmann::json json_err(std::string_view message);

}  // namespace velantrine::server::box_agent
