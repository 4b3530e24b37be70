// The box agent's transport: one long-lived WebSocket link to the backend per
// box, reconnected with a back-off; frame dispatch that runs each new stream
// as a request; and the in-process path for this computer's own box.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "boxes/ops.hpp"
#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::box_agent {

// "https..." becomes "wss...", anything else gets "ws" for its first four
// characters; trailing "/" are dropped so that paths join with one "/".
std::string derive_ws_base(std::string_view base);

// The seams of a link: where the backend is, how to connect, how to wait and
// how to start a driver. Defaults are the real ones.
struct LinkConfig {
    std::function<std::string()> backend_url;
    std::function<boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<net::WebSocket>>>(
        net::WsConnectOptions)>
        connect;
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    std::function<std::shared_ptr<Driver>()> start_driver;
};
// The real seams; `backend_url` must be given by the caller.
LinkConfig default_link_config(std::function<std::string()> backend_url);

// The running link of one box; abort() ends it and drops its connection.
class LinkHandle {
public:
    void abort();
    bool finished() const;

    struct State;
    explicit LinkHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

LinkHandle spawn(boost::asio::any_io_executor executor, std::string box_id, std::string token, LinkConfig config);

// Runs one operation; one that throws ends its stream with a refuse and an
// end frame, so the caller fails at once instead of waiting for its timeout.
boost::asio::awaitable<void> guard_operation(Out out, std::uint64_t id, boost::asio::awaitable<void> operation);

// One connection's frame dispatch: requests by stream, started as tasks.
class Dispatcher {
public:
    Dispatcher(boost::asio::any_io_executor executor, Out out, std::shared_ptr<Driver> driver);
    // Handles one decoded frame from the peer.
    void dispatch_frame(Frame frame);

private:
    boost::asio::any_io_executor executor_;
    Out out_;
    std::shared_ptr<Driver> driver_;
    std::unordered_map<std::string, std::shared_ptr<Incoming>> streams_;
};

// Serves one opened connection until it ends.
boost::asio::awaitable<void> serve(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<Driver> driver);

struct LocalReply {
    nlohmann::json meta;
    std::string body;
    std::uint64_t file_bytes = 0;  // the body's, when it went to the bound's file
};
// Runs one operation in-process, its reply taken as far as `bound` allows.
// Errors: "box operation timed out", "operation refused", "operation returned
// no response", "box agent reply exceeds {} bytes".
boost::asio::awaitable<std::expected<LocalReply, std::string>> local_rpc(nlohmann::json meta, std::string body,
                                                                         std::chrono::steady_clock::duration timeout,
                                                                         fennimar_utils::boxes::ReplyBound bound = {});
// The process-wide driver of local requests: started once, never retried.
std::shared_ptr<Driver> local_driver(boost::asio::any_io_executor executor);

}  // namespace velantrine::server::box_agent
