/*
 * Turns a parsed HTTP head into a Request and picks the error answer for heads that must not go
 * further. make_request() works from a parser the caller has run, and parse_request_head() runs
 * one of its own over plain bytes. malformed_head() and missing_host() judge a head the parser
 * accepted; framing_refusal() looks at the error when it did not. From these three, an empty
 * optional means that there is no answer to send from here.
 */
#include "request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>
#include <iterator>
#include <limits>
#include <string>

#include "beast_detail.hpp"
#include "head_recorder.hpp"

namespace velantrine::net::detail {

namespace http = boost::beast::http;

Request make_request(const http::request_parser<http::empty_body>& parser, const Request& conn_info) {
    const auto& h = parser.get();
    // Starts as a copy, so what is known of the connection goes with each request. The raw head is
    // not set here: it stays as conn_info has it.
    Request r = conn_info;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    auto q = r.target.find('?');
    // Split at the first '?' only: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without
    // one, substr() takes the whole target.
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    // A repeated header stays a separate entry, which the count of Host lines in malformed_head()
    // needs.
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.websocket_upgrade = boost::beast::websocket::is_upgrade(h);
    return r;
}

std::string ipv4_text(const std::array<unsigned char, 4>& bytes) {
    std::array<char, 15> text{};
    char* at = text.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *at++ = '.';
        at = std::to_chars(at, text.data() + text.size(), static_cast<unsigned>(bytes[i])).ptr;
    }
    return std::string(text.data(), at);
}

std::optional<Request> parse_request_head(std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kRequestHeadLimit);
    // Only the head is read here; under the parser's default limit, a large Content-Length would
    // have it refused.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    Request r = make_request(parser, Request{});
    // put() stops at the end of the head, so `used` leaves out any body bytes behind it.
    r.head = std::string(bytes.substr(0, used));
    return r;
}

namespace {

// Space and tab only, the optional whitespace of HTTP.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The codings of every Transfer-Encoding line: 501 for one we do not know,
// 400 unless chunked comes exactly once (then necessarily last) and bare.
std::optional<Response> unusable_codings(const Request& req) {
    bool any = false;
    bool with_parameters = false;
    // Counted over all the lines together: two lines of "chunked" are as wrong as "chunked,
    // chunked" in one.
    int chunked = 0;
    for (const auto& [name, value] : req.headers) {
        if (!iequals(name, "Transfer-Encoding")) continue;
        any = true;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view item = trim_ows(rest.substr(0, comma));
            // Empty list items are passed over, so ", chunked" is fine, but a header with nothing
            // else in it leaves the count at 0 and gets the 400.
            if (!item.empty()) {
                const std::string_view coding = trim_ows(item.substr(0, item.find(';')));
                if (!iequals(coding, "chunked")) return Response::error(501, "transfer coding not supported");
                // "chunked;x=1" has a coding of 7 characters in an item of 11, so it carries a
                // parameter.
                with_parameters = with_parameters || coding.size() != item.size();
                ++chunked;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (any && (chunked != 1 || with_parameters)) return Response::error(400, "malformed Transfer-Encoding");
    return std::nullopt;
}

// The characters of an HTTP token, spelled out so that the locale has no say. NUL is refused too,
// as the view leaves out the literal's terminator.
bool tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// method SP request-target SP "HTTP/" DIGIT "." DIGIT, ended by CRLF. Only
// such a line has a version the server can speak of: a bad target, a space
// too many or a bare LF is a malformed request.
bool well_formed_request_line(std::string_view arrived) {
    const auto eol = arrived.find('\n');
    // eol is checked against 0 before the byte in front of it is read.
    if (eol == std::string_view::npos || eol == 0 || arrived[eol - 1] != '\r') return false;
    const std::string_view line = arrived.substr(0, eol - 1);
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    for (const char c : line.substr(0, sp1))
        if (!tchar(c)) return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is not, they fail the second.
    for (const char c : line.substr(sp1 + 1, sp2 - sp1 - 1))
        if (c <= 0x20 || c >= 0x7F) return false;
    const std::string_view v = line.substr(sp2 + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A space too many lands in this last piece: "GET /a b HTTP/1.1" leaves "b HTTP/1.1", 10
    // characters instead of 8. The size comes first, as it makes the indexing valid.
    return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

}  // namespace

std::optional<Response> malformed_head(const Request& req) {
    const std::string_view head = req.head;
    // Searched in the raw head, because the parsed values no longer show a fold; req.head must be
    // filled before the call.
    if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos)
        return Response::error(400, "folded header lines are not accepted");
    int hosts = 0;
    for (const auto& [name, value] : req.headers) hosts += iequals(name, "Host") ? 1 : 0;
    if (hosts > 1) return Response::error(400, "Host given more than once");
    return unusable_codings(req);
}

std::optional<Response> missing_host(const Request& req, unsigned version) {
    if (version < 11) return std::nullopt;
    const auto host = req.header("Host");
    // A Host of blanks alone counts as empty.
    if (host && !trim_ows(*host).empty()) return std::nullopt;
    return Response::error(400, "Host is required");
}

std::optional<Response> framing_refusal(const boost::system::error_code& ec, std::string_view arrived) {
    // The value means an http::error only within Beast's category, which is taken here from one of
    // its codes. A socket's error has another category and gets no answer.
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::need_more:
        case http::error::unexpected_body:
        case http::error::need_buffer:
        case http::error::end_of_chunk:
        case http::error::body_limit:
        case http::error::bad_alloc:
        case http::error::stale_parser:
        case http::error::short_read:
            return std::nullopt;
        case http::error::header_limit:
            return Response::error(431, "request header fields too large");
        case http::error::buffer_overflow:
            // Only a body's chunk line or trailers reach the bound of the read buffer.
            return Response::error(400, "chunk line or trailers too long");
        case http::error::bad_version:
            // The parser reports bad_version for a stray space as well, so the line is read again:
            // "GET / HTTP/2.0" gets 505, "GET /a b HTTP/1.1" gets 400. `arrived` has to begin with
            // the request line.
            if (well_formed_request_line(arrived)) return Response::error(505, "HTTP version not supported");
            return Response::error(400, "malformed HTTP version");
        default:
            return Response::error(400, "malformed request framing");
    }
}

}  // namespace velantrine::net::detail
