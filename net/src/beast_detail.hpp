// Shared between the Beast translation units of the net module only.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

#include "velantrine/net/budget.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::net::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Method, target, path, query, headers and the upgrade flag of a parsed
// head (request_head.cpp); everything else as in `conn_info`.
Request make_request(const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
                     const Request& conn_info);

// Lets the server close a connection from any thread (posted to its strand).
using SetCloser = std::function<void(std::function<void()>)>;

// Completes the WebSocket handshake on `stream` and runs the handler; the
// messages it joins are charged to `budget` in `share`.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream, BeastRequest request,
                                           WsHandler handler, SetCloser set_closer, std::shared_ptr<Budget> budget,
                                           Share share);

}  // namespace velantrine::net::detail
