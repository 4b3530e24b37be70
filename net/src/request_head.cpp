#include "request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <limits>
#include <string>

#include "beast_detail.hpp"

namespace velantrine::net::detail {

namespace http = boost::beast::http;

Request make_request(const http::request_parser<http::empty_body>& parser, const Request& conn_info) {
    const auto& h = parser.get();
    Request r = conn_info;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.websocket_upgrade = boost::beast::websocket::is_upgrade(h);
    return r;
}

std::optional<Request> parse_request_head(std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kRequestHeadLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    Request r = make_request(parser, Request{});
    r.head = std::string(bytes.substr(0, used));
    return r;
}

std::optional<Response> malformed_head(const Request& req) {
    const std::string_view head = req.head;
    if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos)
        return Response::error(400, "folded header lines are not accepted");
    return std::nullopt;
}

}  // namespace velantrine::net::detail
