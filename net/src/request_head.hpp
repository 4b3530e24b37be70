// How the local servers read a request head, shared with the fuzz target
// that holds it against what the key check reads. Plain types only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velantrine/net/http_types.hpp"

namespace velantrine::net::detail {

inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// The head at the start of `bytes` as the server reads it, raw head kept;
// none when the parser refuses it or it is not complete.
std::optional<Request> parse_request_head(std::string_view bytes);

// The answer to a head that must not reach routing; the connection closes
// after it. A header folded onto a continuation line (obs-fold) is read one
// way by the parser and another by a check of the raw head, so it is refused
// outright (400), as is a second Host line (the loopback guard reads one of
// them, a proxy in front may read the other). A transfer coding other than
// chunked is 501; chunked given twice or not last leaves the body's end
// unknown: 400.
std::optional<Response> malformed_head(const Request& req);

// An IPv4 address in dotted decimal, as inet_ntop writes it, without its
// formatted printing: every connection's peer is written so.
std::string ipv4_text(const std::array<unsigned char, 4>& bytes);

// 400 for an HTTP/1.1 request (`version` as 11) without a Host, or with an
// empty one; the LAN server's rule, where no loopback guard answers first.
std::optional<Response> missing_host(const Request& req, unsigned version);

}  // namespace velantrine::net::detail
