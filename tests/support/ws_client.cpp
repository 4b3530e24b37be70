/*
 * Offers blocking WebSocket calls with time limits over Beast's asynchronous ones, for a server on
 * 127.0.0.1. Each call hands one operation to a shared runner, which drives a private io_context
 * on the calling thread until the operation completes or its time is up. Connecting takes two such
 * runs, TCP and then the upgrade, each with the full time-out. A time-out closes the socket, so
 * the client cannot be used for further traffic afterwards.
 */
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>

namespace vtn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

struct WsClient::Impl {
    // Declared first because the stream is built on it and must be destroyed before it.
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;

    // Starts one operation and runs the context until it completes or the time runs out;
    // a late operation is cut by closing the socket. The error, or timed_out.
    beast::error_code run(std::chrono::milliseconds timeout,
                          const std::function<void(std::function<void(beast::error_code)>)>& start) {
        // The completion handler writes to these two locals by reference, so run() must not return
        // while an operation is still pending.
        bool done = false;
        beast::error_code result;
        start([&](beast::error_code ec) {
            done = true;
            result = ec;
        });
        // A context that ran out of work counts as stopped, and run_for() would return at once
        // without this restart.
        ioc.restart();
        ioc.run_for(timeout);
        if (done) return result;
        beast::error_code ignored;
        // Closing the socket makes the pending operation finish with an error. The second run then
        // delivers that handler while its captured locals still exist; the caller gets timed_out
        // whatever the handler reported.
        beast::get_lowest_layer(ws).socket().close(ignored);
        ioc.restart();
        ioc.run();
        return asio::error::timed_out;
    }

    beast::error_code connect(std::uint16_t port, std::chrono::milliseconds timeout) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        return run(timeout, [&](auto done) {
            beast::get_lowest_layer(ws).async_connect(ep, [done](beast::error_code ec) { done(ec); });
        });
    }

    beast::error_code handshake(const std::string& host, const std::string& target, websocket::response_type& res,
                                std::chrono::milliseconds timeout) {
        return run(timeout, [&](auto done) { ws.async_handshake(res, host, target, done); });
    }
};

namespace {
NetError failure(std::string_view what, const beast::error_code& ec) {
    return NetError::from_text(std::string(what) + ": " + ec.message());
}
std::string host_for(std::uint16_t port, const std::optional<std::string>& host) {
    return host ? *host : "127.0.0.1:" + std::to_string(port);
}
}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() { drop(); }

Result<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, const std::string& target,
                                                    std::optional<std::string> host,
                                                    std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    if (auto ec = impl->connect(port, timeout)) return std::unexpected(failure("connect", ec));
    websocket::response_type res;
    if (auto ec = impl->handshake(host_for(port, host), target, res, timeout))
        return std::unexpected(failure("handshake (status " + std::to_string(res.result_int()) + ")", ec));
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Works on a connection of its own that ends with the call. A refused upgrade is a result here,
// not an error: the caller gets the server's status and body. An accepted one gives status 101.
Result<WsClient::Declined> WsClient::try_handshake(std::uint16_t port, const std::string& target,
                                                   std::optional<std::string> host,
                                                   std::chrono::milliseconds timeout) {
    Impl impl;
    if (auto ec = impl.connect(port, timeout)) return std::unexpected(failure("connect", ec));
    websocket::response_type res;
    auto ec = impl.handshake(host_for(port, host), target, res, timeout);
    if (ec && ec != websocket::error::upgrade_declined) return std::unexpected(failure("handshake", ec));
    return Declined{static_cast<int>(res.result_int()), res.body()};
}

Result<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    // async_read appends to the buffer, so without clearing it the previous message would come
    // back in front of the new one.
    impl_->buffer.clear();
    auto ec = impl_->run(timeout, [&](auto done) {
        impl_->ws.async_read(impl_->buffer, [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (ec) return std::unexpected(failure("read", ec));
    return beast::buffers_to_string(impl_->buffer.data());
}

Status WsClient::send_text(const std::string& text, std::chrono::milliseconds timeout) {
    // The message kind is a setting of the stream that lasts until changed, so both send methods
    // set it before writing.
    impl_->ws.text(true);
    auto ec = impl_->run(timeout, [&](auto done) {
        // asio::buffer only refers to the caller's string, which stays valid because run() does
        // not return before the write has finished.
        impl_->ws.async_write(asio::buffer(text), [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (ec) return std::unexpected(failure("write", ec));
    return {};
}

Status WsClient::send_binary(const std::string& data, std::chrono::milliseconds timeout) {
    impl_->ws.binary(true);
    auto ec = impl_->run(timeout, [&](auto done) {
        impl_->ws.async_write(asio::buffer(data), [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (ec) return std::unexpected(failure("write", ec));
    return {};
}

// Succeeds once the ping frame, with an empty payload, has been written; it does not wait for the
// pong.
Status WsClient::ping(std::chrono::milliseconds timeout) {
    auto ec = impl_->run(timeout, [&](auto done) { impl_->ws.async_ping({}, done); });
    if (ec) return std::unexpected(failure("ping", ec));
    return {};
}

bool WsClient::closed_by_peer(std::chrono::milliseconds timeout) {
    // One deadline covers all messages that still arrive: with 1000 ms allowed and a message after
    // 300, the next read gets 700.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Messages read while waiting are discarded.
        impl_->buffer.clear();
        auto ec = impl_->run(left, [&](auto done) {
            impl_->ws.async_read(impl_->buffer, [done](beast::error_code e, std::size_t) { done(e); });
        });
        if (ec == asio::error::timed_out) return false;
        // An error other than the time-out counts as closed, be it a close frame, an end of file
        // or a reset.
        if (ec) return true;
    }
}

// Closes the TCP socket without a WebSocket close frame, so the peer sees the connection break
// off. Calling it again is harmless, as the error is ignored; the destructor relies on that after
// an explicit drop.
void WsClient::drop() {
    if (!impl_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace vtn::testing
