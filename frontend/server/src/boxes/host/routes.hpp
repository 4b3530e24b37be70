// The box routes of the local server: the persona box tools' list, capture and
// command routes, and the native box routes (device, agent endpoint, preview,
// captures, image, SSH tunnel, VNC).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "router.hpp"

namespace velantrine::server::boxes {

// The native box routes, in table order (before the catch-all).
void register_native_routes(RouteTable& table);
// The persona box tool routes of the Native-mode persona group.
void register_tool_routes(RouteTable& table);

// The secret the persona box tools send as X-Vtn-Tool-Key on the command
// route: random, made at start, kept in memory only.
const std::string& tool_key();
inline constexpr std::string_view kToolKeyHeader = "X-Vtn-Tool-Key";
// Largest command body: a 16 MiB "fs_write" in Base64 with room to spare.
inline constexpr std::size_t kCommandBodyLimit = 32u * 1024 * 1024;

boost::asio::awaitable<net::Response> tools_list(Call& call);
boost::asio::awaitable<net::Response> tools_command(Call& call);
// GET of a box file read handed over as a file ("fs_read" with "as_file"):
// once, with the command route's checks.
boost::asio::awaitable<net::Response> tools_file(Call& call);
boost::asio::awaitable<net::Response> tools_capture(Call& call);
boost::asio::awaitable<net::Response> capture_native(Call& call);
boost::asio::awaitable<net::Response> device_info(Call& call);
boost::asio::awaitable<net::Response> image_status(Call& call);
boost::asio::awaitable<net::Response> image_download(Call& call);
boost::asio::awaitable<net::Response> image_cancel(Call& call);

}  // namespace velantrine::server::boxes
