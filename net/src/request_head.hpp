// How the local servers read a request head, shared with the fuzz target
// that holds it against what the key check reads.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "velantrine/net/http_types.hpp"

namespace velantrine::net::detail {

inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// Method, target, path, query, headers and the upgrade flag of a parsed
// head; everything else as in `conn_info`.
Request make_request(const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
                     const Request& conn_info);

// The head at the start of `bytes` as the server reads it, raw head kept;
// none when the parser refuses it or it is not complete.
std::optional<Request> parse_request_head(std::string_view bytes);

}  // namespace velantrine::net::detail
