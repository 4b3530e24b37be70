// The VNC bridge: the web interface's VNC viewer speaks RFB over a WebSocket
// to us, and we copy its bytes to and from the local VM's VNC unix socket
// without reading them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "velantrine/net/http_types.hpp"

namespace boost::asio::local {
class stream_protocol;
}

namespace velantrine::server {
struct Call;
}

namespace velantrine::server::boxes::vnc {

// GET /api/native/boxes/{id}/vnc (after the native access rule).
boost::asio::awaitable<net::Response> handle(Call& call);

}  // namespace velantrine::server::boxes::vnc
