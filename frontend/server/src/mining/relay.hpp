// The job relay: one job of a node's WebSocket as one local HTTP request,
// whose answer streams back in Data packets of at most 32,768 bytes. A job for
// this server itself goes through its REST application in process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "mining/client.hpp"
#include "mining/packet.hpp"
#include "mining/task.hpp"
#include "velantrine/net/http_types.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::mining {

inline constexpr std::size_t kMaxDataPayload = 32768;

struct JobDescriptor {
    std::string request_id;
    std::string method;  // required, though the relay always posts
    std::string path;
    std::string content_type;
    std::string body_base64;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, JobDescriptor& out);

struct JobEvent {
    enum class Kind : std::uint8_t { Data, End };
    Kind kind = Kind::Data;
    std::string data;
};
using JobEvents = fennimar_utils::async::Channel<JobEvent>;

// The sending end kept in a slot; dropping it closes the channel, which the
// relay takes like End.
class JobEventSender {
public:
    explicit JobEventSender(std::shared_ptr<JobEvents> channel) : channel_(std::move(channel)) {}
    ~JobEventSender() { channel_->close(); }
    JobEventSender(const JobEventSender&) = delete;
    JobEventSender& operator=(const JobEventSender&) = delete;
    bool send(JobEvent event) { return channel_->try_send(std::move(event)); }

private:
    std::shared_ptr<JobEvents> channel_;
};

struct JobSlot {
    std::optional<std::string> request_id;
    std::shared_ptr<JobEventSender> events;
    TaskHandle task;
};
using SlotMap = fennimar_utils::async::RwLock<std::map<std::string, JobSlot>>;

// Packets that go out together, each its own binary message, in one write.
class PacketBatch {
public:
    void add(std::string packet);
    // The stream's Data packets for `data`, at most kMaxDataPayload payload
    // bytes each, sent from `data` itself.
    void add_data(std::uint64_t stream, std::string data);
    bool empty() const { return batch_.messages.empty(); }
    // Payload bytes of the Data packets so far.
    std::size_t data_bytes() const { return data_bytes_; }
    net::WsBatch take() && { return std::move(batch_); }

private:
    net::WsBatch batch_;
    std::size_t data_bytes_ = 0;
};

// The sending half of one connection; every packet goes out under its mutex.
class PacketWriter {
public:
    explicit PacketWriter(std::shared_ptr<net::WebSocket> ws);
    // One binary message under the mutex.
    boost::asio::awaitable<fennimar_utils::Status> send(std::string bytes);
    boost::asio::awaitable<fennimar_utils::Status> send_message(net::WsMessage message);
    // The batch under the mutex: one write where the socket gathers, else a
    // message at a time; a failure fails what is left.
    boost::asio::awaitable<fennimar_utils::Status> send_batch(PacketBatch batch);

private:
    std::shared_ptr<net::WebSocket> ws_;
    net::WsGatherWriter* gather_ = nullptr;  // ws_ itself, when it writes batches (net's own sockets)
    AsyncMutex mutex_;
};

// What a relay needs of the client.
struct RelayContext {
    std::shared_ptr<fennimar_utils::http::CurlClient> http;
    MiningTimings timings;
    std::size_t descriptor_cap = kDescriptorCap;
    std::shared_ptr<const LocalAppSlot> local_app;
    // Shared by every job's descriptor while it is gathered; none: unbounded.
    std::shared_ptr<ByteBudget> descriptors;
};

// The engines' job routes, the only paths a job may reach.
bool is_job_route(std::string_view path);
// "/api/chat/completions" exactly becomes "/v1/chat/completions".
std::string rewrite_job_path(std::string_view path);

struct JobTarget {
    boost::urls::url url;
    bool local = false;  // the host is this machine
};
// Where a job for `path` goes: the endpoint's origin, its path with dot
// segments removed, then the job route. None when the endpoint is not http(s),
// carries user info, a query or a fragment, has a path while naming this
// machine (our own routes sit there), or the requested path would not end in
// a job route.
std::optional<JobTarget> job_target(std::string_view endpoint, std::string_view path);

boost::asio::awaitable<void> run_job(std::string endpoint, std::optional<std::string> endpoint_key,
                                     std::shared_ptr<JobEvents> events, std::shared_ptr<PacketWriter> writer,
                                     std::shared_ptr<SlotMap> slots, std::uint64_t stream,
                                     std::shared_ptr<const RelayContext> context);

boost::asio::awaitable<void> send_refused(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots,
                                          std::string key, std::uint64_t stream);
boost::asio::awaitable<void> push_inflight(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots);
// The data goes out from its own buffer, which the write garbles.
boost::asio::awaitable<bool> send_data_frames(std::shared_ptr<PacketWriter> writer, std::string data,
                                              std::uint64_t stream);

}  // namespace velantrine::server::mining
