// Every listener the process opens, with the rule of whom it serves: a
// connection leaves it only classified, and one the rule refuses is closed
// before any byte of it is read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::net {

// Names the peer of a new connection from its two ends.
using Classifier = std::function<ConnectionOrigin(const ConnectionEnds& ends)>;

// Whom a listener serves.
enum class PeerPolicy : std::uint8_t {
    // The user's own processes only: a VM guest, another account and a peer
    // whose account is unknown are closed as they are taken.
    OwnAccount,
    // The user's own processes and this machine's VM guests, each handed on
    // with its origin; so are another account's and unknown peers, for the
    // routes to answer their refusal (the unknown reach only what needs the key).
    OwnAccountAndGuests,
    // Any peer of the network, named by the classifier: TLS and pairing decide.
    Lan,
};

struct PeerRule {
    Classifier classify;
    PeerPolicy policy;
};

// A connection its listener's rule lets in.
struct Admitted {
    boost::asio::ip::tcp::socket socket;
    ConnectionEnds ends;
    ConnectionOrigin origin;
};

// A connection just taken, its peer not yet classified. The socket comes out
// only through admit(), so the rule cannot be skipped; the classification
// may run on the connection's own thread.
class Incoming {
public:
    Incoming(boost::asio::ip::tcp::socket socket, std::shared_ptr<const PeerRule> rule);
    int native_handle() { return socket_.native_handle(); }
    // The peer classified: the socket with its ends and origin, or none (the
    // socket closed) when the rule refuses it.
    std::optional<Admitted> admit() &&;
    // Closed unread, e.g. at a server's connection cap.
    void close();

private:
    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const PeerRule> rule_;
};

struct Listeners {
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
    std::shared_ptr<const PeerRule> rule;
};

// Binds every address `host` resolves to, all on one port (the first
// listener's when `port` is 0); fails only when none binds, or when the rule
// has no classifier. Each listener runs on a strand of `ex`, or on `ex` itself
// when that is single-threaded, and is non-blocking: an accept with none
// waiting must not hold the thread.
fennimar_utils::Result<Listeners> open_listeners(const boost::asio::any_io_executor& ex, const std::string& host,
                                                 std::uint16_t port, PeerRule rule, bool single_threaded = false);

// The next connection on `listener` (one of `listeners`, of `protocol`), onto `conn_ex`: one
// accept4 takes each that waits, close-on-exec and non-blocking from the
// start, and the listener is waited on once none does. The wait re-arms the
// listener's readiness, so a connection that came meanwhile is not missed.
boost::asio::awaitable<std::tuple<boost::system::error_code, Incoming>> accept_next(
    const Listeners& listeners, boost::asio::ip::tcp::acceptor& listener, const boost::asio::ip::tcp& protocol,
    const boost::asio::any_io_executor& conn_ex);

}  // namespace velantrine::net
