// The local agent endpoint: where box agents next to this server (above all
// the agent inside a local VM, which reaches us as 10.0.2.2) connect, the
// process-wide agent registry, and the Host/Origin rules of the box routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "fennimar_utils/boxes.hpp"
#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server {
struct Call;
}

namespace velantrine::server::boxes::host {

// The one agent registry of this process.
fennimar_utils::boxes::AgentHost& HOST();

// Same-origin rule of the box routes: a loopback Host, and an Origin that is
// absent or names that same Host over http or https.
bool origin_ok(const net::Request& request);
// For the agent endpoint: origin_ok with an Origin; without one, a loopback Host or 10.0.2.2.
bool agent_origin_ok(const net::Request& request);
// The token after "Bearer rpt-hek-", or empty text.
std::string presented_box_token(const net::Request& request);

// Queues a frame for the box's attached agent, waiting for room; `charge`
// stays with it until the agent's socket has taken it.
boost::asio::awaitable<fennimar_utils::Status> send_frame(std::string box_id, fennimar_utils::boxes::Frame frame,
                                                          fennimar_utils::boxes::Charge charge = {});

// GET /api/native/boxes/{id}/agent
boost::asio::awaitable<net::Response> agent_ws(Call& call);

// The clock of the refused-handshake warning's runs (tests move it on).
void set_refusal_clock(std::function<std::chrono::steady_clock::time_point()> now);

// Equal contents, in time that does not depend on where they differ.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace velantrine::server::boxes::host
