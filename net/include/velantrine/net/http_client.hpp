// HTTP/1.1 client for plain-HTTP upstreams with keep-alive connections shared
// per io_context. The transfer runs on the caller's executor (no hand-off to a
// driver) and the reply body streams piece by piece. No TLS, no proxies, no
// redirects: those stay with the curl client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::net {

struct ClientRequest {
    std::string method = "GET";
    std::string host;  // name or address; an IPv6 address without brackets
    std::uint16_t port = 80;
    std::string target = "/";  // path and query, sent as given
    // Sent in order; Host, and Content-Length when a body is sent, are added here.
    fennimar_utils::http::Headers headers;
    std::string body;
    // Name resolution and connect of a new connection.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // GET and HEAD only (ignored for other methods): sent once more, on a new
    // connection, when a reused one ends before any byte of the reply.
    bool resend_if_stale = false;
    // Writes only: once this one's reply head is in, the next write to
    // host:port gets a connection opened ahead (one at a time, used while
    // young and quiet, never one a request went out on). For a local server that
    // serves connections side by side: a server that takes one connection at
    // a time would wait on the idle one.
    bool connect_ahead = false;
};

// Sends a GET or HEAD on an idle kept-alive connection to host:port or a new
// one, any other method on a new connection closed after its reply, and
// returns once the reply head is in (interim 1xx replies skipped). A
// request is never written twice once any of it is out (but see
// resend_if_stale): the server may have acted on it. A pooled connection is
// reused only while young and quiet (no end of stream, no unread bytes). The
// connection of a read goes back to the pool when its body has been read to its end;
// dropping the stream earlier closes it. Any status is a success, also one
// the server sent before it stopped reading the request. `request` must stay
// alive until the call completes. A write with connect_ahead goes out on the
// connection opened ahead when one is there.
boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<fennimar_utils::http::HttpStream>>> open_http(
    const ClientRequest& request);

}  // namespace velantrine::net
