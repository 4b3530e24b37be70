/*
 * Opens a WebSocket over TLS inside a coroutine and returns it behind the WebSocket interface.
 * connect_tls borrows a TLS context from client_context, then runs TCP connect, TLS handshake and
 * WebSocket upgrade on one stream, in that order. A stage that fails ends the coroutine with a
 * NetError whose text names the stage, and the local stream closes its socket as it goes.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <map>
#include <mutex>

#include "cloexec.hpp"
#include "ws_connect_detail.hpp"
#include "ws_stream.hpp"

namespace velantrine::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using tcp = asio::ip::tcp;
using TlsWs = websocket::stream<GatedStream<beast::ssl_stream<beast::tcp_stream>>>;

namespace {

// One client context per trust setting, kept for the process's life (streams
// refer to it); contexts are safe to share.
std::shared_ptr<ssl::context> client_context(const std::string& extra_ca_file) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    std::lock_guard lock(mu);
    // A new path first gets a null slot. If loading the CA file throws, the slot stays null, so
    // the next call tries again rather than returning a half-built context.
    auto& slot = contexts[extra_ca_file];
    if (!slot) {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_default_verify_paths();
        if (!extra_ca_file.empty()) ctx->load_verify_file(extra_ca_file);
        ctx->set_verify_mode(ssl::verify_peer);
        slot = std::move(ctx);
    }
    return slot;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect_tls(asio::any_io_executor ex,
                                                                tcp::resolver::results_type endpoints,
                                                                WsTarget target, WsConnectOptions options) {
    std::shared_ptr<ssl::context> ctx;
    try {
        ctx = client_context(options.extra_ca_file);
    } catch (const std::exception& e) {
        co_return std::unexpected(NetError::from_text(std::string("TLS set-up failed: ") + e.what()));
    }
    beast::ssl_stream<beast::tcp_stream> stream(socket_strand(ex), *ctx);
    // Sends the server name in the TLS hello, so a host serving several names can pick its
    // certificate. It has to be set before the handshake.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
        co_return std::unexpected(NetError::from_text("TLS set-up failed: server name"));
    // verify_peer checks only the certificate chain; this also ties the certificate to the host
    // asked for.
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto& lowest = beast::get_lowest_layer(stream);
    // One deadline spans the connect and both handshakes, because it is not renewed between them.
    lowest.expires_after(options.timeout);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(NetError::from_text("connect failed: " + cec.message()));
    detail::close_on_exec(lowest.socket().native_handle());
    boost::system::error_code nodelay_ec;  // small frames must not wait for a delayed ACK
    // The error code is not read: a socket that refuses the option still works, only slower.
    lowest.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    try {
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        co_return std::unexpected(NetError::from_text(std::string("TLS handshake failed: ") + e.what()));
    }
    // The stream is moved from here on; use inner->ws instead.
    auto inner = std::make_shared<WsInner<TlsWs>>(TlsWs(std::move(stream)));
    inner->ws.write_buffer_bytes(64 * 1024);  // fewer, larger writes of masked frames
    const auto headers = options.headers;
    // The decorator runs during async_handshake and holds its own copy of the headers. set
    // replaces a field of the same name, so the last duplicate wins.
    inner->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    const std::string host = target.host + ":" + target.port;
    auto [hec] = co_await inner->ws.async_handshake(host, target.target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(NetError::from_text("WebSocket handshake failed: " + hec.message()));
    // The connect deadline must be lifted before the WebSocket's own timeouts take over, or it
    // would cut a healthy connection.
    beast::get_lowest_layer(inner->ws).expires_never();
    inner->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::unique_ptr<WebSocket> out = std::make_unique<BeastWebSocket<TlsWs>>(std::move(inner));
    co_return out;
}

}  // namespace velantrine::net::detail
