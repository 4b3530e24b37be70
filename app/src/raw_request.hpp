// Blocking HTTP/1.1 exchanges with the local server on 127.0.0.1 and the
// capability checks built on them; the shell runs them before any async runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velantrine::app {

// Sends "{request_line}\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n",
// reads until the peer closes (3 s read timeout) and returns everything after
// the first blank line. The status is not looked at. Errors: "connect: ..",
// "write: ..", "read: ..".
std::expected<std::string, std::string> raw_request(std::uint16_t port, std::string_view request_line);

// GET /api/native/caps answered with a JSON object whose `app` is "velantrine".
bool caps_healthy(std::uint16_t port);
// The caps answer's `version` / `build` member, when it is a text.
std::optional<std::string> caps_version(std::uint16_t port);
std::optional<std::string> caps_build(std::uint16_t port);

// Writes POST /api/shutdown to the port and closes once the answer starts
// (at most 0.8 s later), without reading it. Failures are ignored.
void send_shutdown_no_wait(std::uint16_t port);

}  // namespace velantrine::app
