// SSH to a box through the backend: the box's private key on this computer,
// a loopback listener per box whose connections each travel over one
// WebSocket to "{ws base}/api/boxes/{id}/ssh/ws", and the three tunnel routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server {
struct Call;
}

namespace velantrine::server::box_ssh {

// <data>/keys/box-{id}
std::filesystem::path keys_path(std::string_view box_id);
// Written 0600 from the start in a 0700 folder, one writer per box at a time;
// the path, or "invalid box id" / "create keys dir: {}" / "write key: {}".
std::expected<std::string, std::string> write_key_file(std::string_view box_id, std::string_view key);

// "https..." becomes "wss...", anything else gets "ws" for its first four characters.
std::string derive_ws_base(std::string_view base);
// Everything but ASCII letters, digits and "-._~" as %XX (upper case).
std::string urlencode(std::string_view text);

struct SshInfo {
    std::uint16_t port = 2222;
    std::string user = "root";
    std::string fingerprint;
    std::optional<std::string> private_key;
};
// GET /api/web/boxes/{id}/ssh?deliver=1 as the web user.
boost::asio::awaitable<std::expected<SshInfo, std::string>> fetch_ssh_info(std::string box_id, std::string token);

// The key file, fetching it with the web session when it is not here yet.
// Fetch and write run one at a time per box: the backend hands the key out once.
boost::asio::awaitable<std::expected<std::string, std::string>> ensure_key_file(std::string box_id,
                                                                                std::optional<std::string> token);

// "ssh -i '{key}' -p {port} -o UserKnownHostsFile=/dev/null root@127.0.0.1"
std::string tunnel_command(std::string_view box_id, std::uint16_t port);
// The port of the box's running tunnel.
std::optional<std::uint16_t> tunnel_port(const std::string& box_id);
// Closes every tunnel; called at shutdown, before the executors go, so that
// no listener outlives the context it was made on.
void stop_all();

boost::asio::awaitable<net::Response> ssh_start(Call& call);
boost::asio::awaitable<net::Response> ssh_stop(Call& call);
boost::asio::awaitable<net::Response> ssh_status(Call& call);

}  // namespace velantrine::server::box_ssh
