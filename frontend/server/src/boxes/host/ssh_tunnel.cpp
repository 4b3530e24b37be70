#include "boxes/host/ssh_tunnel.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "backend/client.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/vm/vm.hpp"
#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/log.hpp"
#include "rest_context.hpp"
#include "router.hpp"
#include "velantrine/net/listen.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::box_ssh {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

struct Tunnel {
    std::uint16_t port = 0;
    std::shared_ptr<net::Listeners> listeners;
};

std::mutex g_tunnels_mutex;
std::map<std::string, Tunnel> g_tunnels;

std::mutex g_key_locks_mutex;
std::map<std::string, std::shared_ptr<fu::async::Semaphore>> g_key_locks;

std::shared_ptr<fu::async::Semaphore> key_lock(const std::string& box_id) {
    std::lock_guard lock(g_key_locks_mutex);
    auto& s = g_key_locks[box_id];
    if (!s) s = std::make_shared<fu::async::Semaphore>(1);
    return s;
}

void stop_tunnel(Tunnel t) {
    if (!t.listeners) return;
    for (auto& acceptor : t.listeners->acceptors)
        asio::post(acceptor->get_executor(), [held = t.listeners, a = acceptor.get()] {
            boost::system::error_code ec;
            a->close(ec);
        });
}

// True once the web session the tunnel was opened with is no longer the
// one held (signed out, or another account signed in); false once the
// tunnel's listeners are gone (stopped).
asio::awaitable<bool> session_ended(std::shared_ptr<backend::proxy::WebSessionStore> store, std::string token,
                                    std::weak_ptr<net::Listeners> listeners) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (store->token() == token) {
        tick.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || listeners.expired()) co_return false;
    }
    co_return true;
}

// Ends the box's tunnel, if it is still the one of `listeners`, when its session ends.
asio::awaitable<void> end_with_session(std::shared_ptr<backend::proxy::WebSessionStore> store, std::string token,
                                       std::string box_id, std::weak_ptr<net::Listeners> listeners) {
    const bool signed_out = co_await session_ended(std::move(store), std::move(token), listeners);
    if (!signed_out) co_return;
    std::optional<Tunnel> ended;
    {
        std::lock_guard guard(g_tunnels_mutex);
        auto it = g_tunnels.find(box_id);
        if (it == g_tunnels.end() || it->second.listeners != listeners.lock()) co_return;
        ended = it->second;
        g_tunnels.erase(it);
    }
    spdlog::info("Box SSH tunnel for {} closed: its web session ended", fennimar_utils::log::cut(box_id));
    stop_tunnel(*ended);
}

asio::awaitable<void> tcp_to_ws(tcp::socket& sock, net::WebSocket& ws) {
    std::vector<char> buf(65536, 0);
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary, .data = std::string(buf.data(), n)};
        auto st = co_await ws.write(std::move(m));
        if (!st) break;
    }
    (void)co_await ws.close(1000, "");
}

asio::awaitable<void> ws_to_tcp(net::WebSocket& ws, tcp::socket& sock) {
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg || msg->kind == net::WsMessage::Kind::Close) break;
        if (msg->kind == net::WsMessage::Kind::Text) {
            spdlog::warn("Box SSH tunnel error from backend: {}", fennimar_utils::log::cut(msg->data));
            continue;
        }
        if (msg->kind != net::WsMessage::Kind::Binary) continue;
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(msg->data), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> connection(tcp::socket sock, std::string box_id, std::string token,
                                 std::shared_ptr<backend::proxy::WebSessionStore> store,
                                 std::weak_ptr<net::Listeners> listeners) {
    net::WsConnectOptions options;
    options.url = derive_ws_base(backend::backend_url()) + "/api/boxes/" + urlencode(box_id) + "/ssh/ws";
    if (!token.empty()) options.headers.emplace_back("cookie", "vtn_web=" + token);
    auto ws = co_await net::ws_connect(options);
    if (!ws) co_return;
    // Either direction ending ends the connection, and so does the tunnel's end.
    co_await (tcp_to_ws(sock, **ws) || ws_to_tcp(**ws, sock) ||
              session_ended(std::move(store), std::move(token), std::move(listeners)));
    boost::system::error_code ec;
    sock.close(ec);
    (*ws)->abort();
}

asio::awaitable<void> run_listener(std::shared_ptr<net::Listeners> listeners, tcp::acceptor* acceptor,
                                   std::string box_id, std::string token,
                                   std::shared_ptr<backend::proxy::WebSessionStore> store) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code setup;
    const tcp protocol = acceptor->local_endpoint(setup).protocol();
    if (setup) co_return;
    for (;;) {
        auto [ec, incoming] = co_await net::accept_next(*listeners, *acceptor, protocol, ex);
        if (!acceptor->is_open()) co_return;
        if (ec) continue;
        // The user's own programs only: the relay speaks with the user's cloud session.
        auto admitted = std::move(incoming).admit();
        if (!admitted) continue;
        std::weak_ptr<net::Listeners> watched = listeners;
        fu::async::spawn(ex, connection(std::move(admitted->socket), box_id, token, store, std::move(watched)),
                         "box ssh tunnel connection");
    }
}

std::expected<std::shared_ptr<net::Listeners>, std::string> bind_listener(asio::any_io_executor ex,
                                                                          std::uint16_t port) {
    auto opened = net::open_listeners(ex, "127.0.0.1", port,
                                      {.classify = &boxes::vm::classify_peer, .policy = net::PeerPolicy::OwnAccount});
    if (!opened) return std::unexpected(fmt::format("bind 127.0.0.1:{}: {}", port, opened.error().to_string()));
    return std::make_shared<net::Listeners>(std::move(*opened));
}

json running(const std::string& box_id, std::uint16_t port) {
    return json{{"command", tunnel_command(box_id, port)}, {"host", "127.0.0.1"}, {"port", port}, {"status", "running"}};
}

}  // namespace

std::filesystem::path keys_path(std::string_view box_id) { return runtime_dir() / "keys" / ("box-" + std::string(box_id)); }

std::expected<std::string, std::string> write_key_file(std::string_view box_id, std::string_view key) {
    if (!boxes::local_state::valid_box_id(box_id)) return std::unexpected("invalid box id");
    const auto path = keys_path(box_id);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("create keys dir: " + ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
    if (auto st = fu::fs::write_secret_file(path, key); !st)
        return std::unexpected("write key: " + st.error().message.value_or(""));
    return path.string();
}

std::string derive_ws_base(std::string_view base) {
    if (base.starts_with("https")) return "wss" + std::string(base.substr(5));
    if (base.size() < 4) return "ws";
    return "ws" + std::string(base.substr(4));
}

std::string urlencode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

asio::awaitable<std::expected<SshInfo, std::string>> fetch_ssh_info(std::string box_id, std::string token) {
    auto* client = co_await backend::http_client();
    auto request = backend::make_request(
        "GET", backend::join_url(backend::backend_url(), "/api/web/boxes/" + urlencode(box_id) + "/ssh?deliver=1"));
    request.headers.emplace_back("cookie", "vtn_web=" + token);
    auto reply = co_await client->send(std::move(request), fennimar_utils::http::JsonKind::BoxAccess);
    if (!reply) co_return std::unexpected("fetch ssh info: " + reply.error().message.value_or(""));
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(fmt::format("ssh info rejected (HTTP {})", reply->status));
    auto body = fu::http::parse_reply(fu::http::JsonKind::BoxAccess, reply->body);
    if (!body) co_return std::unexpected("ssh info unreadable: " + body.error().message.value_or(""));
    SshInfo info;
    if (body->is_object() && body->contains("ssh") && (*body)["ssh"].is_object()) {
        const auto& s = (*body)["ssh"];
        if (auto p = s.find("port"); p != s.end() && p->is_number_integer() && (p->is_number_unsigned() || p->get<std::int64_t>() >= 0))
            info.port = static_cast<std::uint16_t>(p->get<std::uint64_t>());
        if (auto u = s.find("user"); u != s.end() && u->is_string()) info.user = u->get<std::string>();
        if (auto f = s.find("fingerprint"); f != s.end() && f->is_string()) info.fingerprint = f->get<std::string>();
        if (auto k = s.find("private_key"); k != s.end() && k->is_string()) info.private_key = k->get<std::string>();
    }
    co_return info;
}

asio::awaitable<std::expected<std::string, std::string>> ensure_key_file(std::string box_id,
                                                                        std::optional<std::string> token) {
    if (!boxes::local_state::valid_box_id(box_id)) co_return std::unexpected("invalid box id");
    auto lock = key_lock(box_id);
    auto permit = co_await lock->acquire();
    const auto path = keys_path(box_id);
    if (fu::fs::file_exists(path)) co_return path.string();
    if (!token) co_return std::unexpected("box key is not on this device (sign in once to fetch it)");
    auto info = co_await fetch_ssh_info(box_id, *token);
    if (!info) co_return std::unexpected(info.error());
    if (!info->private_key)
        co_return std::unexpected("the SSH key for this box is not saved to the cloud and no local copy exists");
    co_return write_key_file(box_id, *info->private_key);
}

std::string tunnel_command(std::string_view box_id, std::uint16_t port) {
    return fmt::format("ssh -i '{}' -p {} -o UserKnownHostsFile=/dev/null root@127.0.0.1", keys_path(box_id).string(), port);
}

std::optional<std::uint16_t> tunnel_port(const std::string& box_id) {
    std::lock_guard lock(g_tunnels_mutex);
    auto it = g_tunnels.find(box_id);
    if (it == g_tunnels.end()) return std::nullopt;
    return it->second.port;
}

asio::awaitable<net::Response> ssh_start(Call& call) {
    const std::string box_id = call.param("id");
    if (auto port = tunnel_port(box_id)) co_return net::Response::json(200, running(box_id, *port));
    std::optional<std::string> token = call.ctx.web_sessions ? call.ctx.web_sessions->token() : std::nullopt;
    if (!token) co_return net::Response::error(401, "no active web session");
    if (!boxes::local_state::valid_box_id(box_id)) co_return net::Response::error(400, "invalid box id");
    auto lock = key_lock(box_id);
    SshInfo info;
    {
        auto permit = co_await lock->acquire();
        auto fetched = co_await fetch_ssh_info(box_id, *token);
        if (!fetched) co_return net::Response::error(502, fetched.error());
        info = std::move(*fetched);
        if (info.private_key) {
            if (auto written = write_key_file(box_id, *info.private_key); !written)
                co_return net::Response::error(500, written.error());
        } else if (!fu::fs::file_exists(keys_path(box_id))) {
            co_return net::Response::error(
                412,
                "the SSH key for this box is not saved to the cloud and no local copy exists; it was already handed off "
                "to this device. Re-create the box to get a new key.");
        }
    }
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<net::Listeners> listeners;
    std::string last;
    std::uint16_t bound = 0;
    for (std::uint32_t i = 0; i < 3 && !listeners; ++i) {
        const auto port = static_cast<std::uint16_t>(info.port + i);
        if (auto a = bind_listener(ex, port)) {
            listeners = *a;
            bound = port;
        } else {
            last = a.error();
        }
    }
    if (!listeners)
        co_return net::Response::error(500, fmt::format("could not bind ssh listener near {}: {}", info.port, last));
    std::optional<Tunnel> older;
    {
        std::lock_guard guard(g_tunnels_mutex);
        if (auto it = g_tunnels.find(box_id); it != g_tunnels.end()) older = it->second;
        g_tunnels[box_id] = Tunnel{bound, listeners};
    }
    if (older) stop_tunnel(*older);
    for (auto& acceptor : listeners->acceptors)
        fu::async::spawn(acceptor->get_executor(),
                         run_listener(listeners, acceptor.get(), box_id, *token, call.ctx.web_sessions),
                         "box ssh listener");
    fu::async::spawn(ex, end_with_session(call.ctx.web_sessions, *token, box_id, listeners), "box ssh session");
    auto body = running(box_id, bound);
    body["fingerprint"] = info.fingerprint;
    body["user"] = info.user;
    co_return net::Response::json(200, body);
}

asio::awaitable<net::Response> ssh_stop(Call& call) {
    std::optional<Tunnel> t;
    {
        std::lock_guard guard(g_tunnels_mutex);
        if (auto it = g_tunnels.find(call.param("id")); it != g_tunnels.end()) {
            t = it->second;
            g_tunnels.erase(it);
        }
    }
    if (t) stop_tunnel(*t);
    co_return net::Response::json(200, json{{"status", "stopped"}});
}

void stop_all() {
    std::map<std::string, Tunnel> all;
    {
        std::lock_guard guard(g_tunnels_mutex);
        all.swap(g_tunnels);
    }
    for (auto& [id, t] : all) stop_tunnel(std::move(t));
}

asio::awaitable<net::Response> ssh_status(Call& call) {
    const std::string box_id = call.param("id");
    if (auto port = tunnel_port(box_id)) co_return net::Response::json(200, running(box_id, *port));
    co_return net::Response::json(200, json{{"status", "stopped"}});
}

}  // namespace velantrine::server::box_ssh
