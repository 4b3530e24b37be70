// The domain tunnel client: per connected domain one task holds a WebSocket to
// the cloud's tunnel server and carries every public connection of the
// subdomain as a stream to 127.0.0.1 at the domain's port. The tasks sit in
// the tunnel map, which the start-up creates once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "velantrine/net/budget.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::domains {

// An answer of the backend, whatever its status.
struct BackendAnswer {
    unsigned status = 0;
    std::string body;
    bool body_read = true;  // false when the body broke off after the head
};
// POST {path} with the user's master key: the answer, or why none came.
using BackendPost =
    std::function<boost::asio::awaitable<std::expected<BackendAnswer, std::string>>(std::string, nlohmann::json)>;

// Fixed values of the reconnection cycle.
inline constexpr std::uint32_t kMaxReconnects = 10;
inline constexpr std::size_t kStreamReadBuffer = 65'536;

struct TunnelOptions {
    // Where the tunnel tasks run (one strand each); none: the starting caller's executor.
    std::optional<boost::asio::any_io_executor> executor;
    // The pause before a reconnection; none: a timer that an abort cuts short.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> pause;
    // Connecting, TLS and WebSocket handshake, and the wait for ServerHello.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // Bytes queued toward one local connection; past it that stream ends.
    std::size_t stream_buffer_limit = 64u * 1024 * 1024;
    // Streams one tunnel carries at once.
    std::size_t max_streams = 128;
    // What the queues are charged to, by what they hold, in the outsiders'
    // share; none: the process's budget. Past it the largest queue of all
    // tunnels ends, never an empty one.
    std::shared_ptr<net::Budget> budget;
    // At the stream cap the stream that has carried no byte either way for
    // this long, longest, ends for the newcomer; none such: it is refused.
    std::chrono::milliseconds stream_idle{std::chrono::seconds(30)};
    // The kernel's send buffer of each local connection: fixed, so that what
    // the kernel holds toward a slow program stays small.
    int local_send_buffer = 256 * 1024;
    // A further trust anchor for wss (tests); the system store always counts.
    std::string extra_ca_file;
};

class TunnelTask;

// One registered tunnel.
struct TunnelHandle {
    std::string subdomain;
    std::shared_ptr<TunnelTask> abort_handle;
    std::uint16_t local_port = 0;
};

// Domain id -> tunnel, and what every tunnel of this process shares.
struct TunnelMap {
    fennimar_utils::async::RwLock<std::map<std::string, TunnelHandle>> entries;
    TunnelOptions options;
    // Ports of this server's own listeners: no public connection may reach
    // them, and no redirect the HTTP client follows leads to them.
    fennimar_utils::async::RwLock<std::vector<std::uint16_t>> own_ports;

    ~TunnelMap();
    void add_own_port(std::uint16_t port);
    bool is_own_port(std::uint16_t port) const;
};

std::shared_ptr<TunnelMap> new_tunnel_map();

// What one tunnel task is started with.
struct TunnelStart {
    std::string domain_id;
    std::string subdomain;
    std::uint16_t local_port = 0;
    std::string token;
    std::string ws_base;  // fixed for the task's life
};

// The running task; abort() ends it at once: the connection in progress is
// dropped with every local connection of its streams, and a pause is cut short.
class TunnelTask {
public:
    virtual ~TunnelTask() = default;
    virtual void abort() = 0;
};

// Creates the task of `start` on a strand of the map's executor (else of
// `fallback`); run_tunnel() begins it. Register the handle in the map first:
// the task looks its entry up after each connection.
std::shared_ptr<TunnelTask> make_tunnel(std::shared_ptr<TunnelMap> map, BackendPost refresh, TunnelStart start,
                                        boost::asio::any_io_executor fallback);
void run_tunnel(const std::shared_ptr<TunnelTask>& task);

// The backend path of a domain: "/api/domains/" + the id as one
// percent-encoded segment + `suffix`.
std::string domain_path(std::string_view domain_id, std::string_view suffix = {});

// Removes the entry of `domain_id` and aborts its task; false when there was none.
bool stop_tunnel(TunnelMap& map, const std::string& domain_id);

}  // namespace velantrine::server::domains
