// The screen preview of a box hosted here: a PNG screenshot kept for one
// second per box, with an ETag so a polling viewer gets 304 while it holds
// the current frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "velantrine/net/http_types.hpp"

namespace velantrine::server {
struct Call;
}

namespace velantrine::server::boxes::preview {

// SipHash-1-3 (zero keys) of the 8-byte little-endian length and the bytes,
// as 16 hex digits, "-", and the length.
std::string etag_for(std::string_view bytes);

// GET /api/native/boxes/{id}/preview (after the native access rule).
boost::asio::awaitable<net::Response> handle(Call& call);

}  // namespace velantrine::server::boxes::preview
