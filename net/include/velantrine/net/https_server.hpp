// HTTP/1.1 over TLS for the LAN-facing watch server: the same handlers and
// body-limit hooks as HttpServer, a certificate and key given as DER bytes.
// No WebSocket upgrades and no streamed answers (a streamed body is sent whole).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::net {

// A TLS server context: TLS 1.2 or newer, ALPN "http/1.1", no client
// certificates, one certificate with its PKCS#8 key.
class TlsServerConfig {
public:
    // Fails with the TLS library's reason when it refuses the certificate or key.
    static fennimar_utils::Result<std::shared_ptr<TlsServerConfig>> from_der(std::string_view cert_der,
                                                                             std::string_view key_der);
    ~TlsServerConfig();
    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    TlsServerConfig();
    std::unique_ptr<Impl> impl_;
};

// How many connections the server holds at once, in total and from one peer
// address (0: no cap). One beyond its address's cap is closed as soon as it
// is accepted, before its handshake, so a flood costs a descriptor for a
// moment only. At the total cap the oldest connection still in its handshake
// or waiting for a head, of the address holding the most places, makes room.
struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

// Binds every address `host` resolves to (port 0: the system picks one); not
// started yet. Peers are classified by `peers` as they are taken.
fennimar_utils::Result<std::shared_ptr<HttpServer>> bind_https(boost::asio::any_io_executor executor,
                                                               const std::string& host, std::uint16_t port,
                                                               PeerRule peers, HttpServer::Handler handler,
                                                               std::shared_ptr<const TlsServerConfig> tls,
                                                               HttpServerOptions options = {},
                                                               ConnectionCaps caps = {});

}  // namespace velantrine::net
