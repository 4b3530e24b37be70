// Sockets opened or accepted non-blocking (SOCK_NONBLOCK) and handed to Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace velantrine::net::detail {

// Tells Asio that the socket's descriptor is non-blocking already: else it
// sets the flag again, an ioctl, when the socket first waits.
class KnownNonBlocking : boost::asio::ip::tcp::socket {
public:
    static void mark(boost::asio::ip::tcp::socket& socket) {
        (socket.*&KnownNonBlocking::impl_).get_implementation().state_ |=
            boost::asio::detail::socket_ops::internal_non_blocking;
    }
};

}  // namespace velantrine::net::detail
