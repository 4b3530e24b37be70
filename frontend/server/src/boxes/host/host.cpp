/*
 * Admits box agents over WebSocket and carries frames between them, the process-wide registry and
 * the relay. agent_ws() checks a handshake and hands the upgraded socket to serve_agent(), which
 * attaches it to HOST() and reads until the socket closes. Frames for the agent take the other
 * direction: send_frame() puts them into the registry and writer() takes them from the attached
 * queue to the socket. Each decoded frame from the agent is offered to the relay first and then
 * routed locally.
 */
#include "boxes/host/host.hpp"

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "boxes/host/local_state.hpp"
#include "boxes/host/relay.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/utf8.hpp"
#include "router.hpp"

namespace velantrine::server::boxes::host {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace fb = fennimar_utils::boxes;

namespace {

constexpr std::size_t kQueue = 128;
constexpr std::string_view kTokenPrefix = "Bearer rpt-hek-";

// Not empty, and only visible ASCII or tab.
std::optional<std::string_view> usable(std::optional<std::string_view> v) {
    // An empty header counts as missing, and so does one with a control byte or a byte above 0x7E,
    // UTF-8 text included.
    if (!v || v->empty()) return std::nullopt;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return v;
}

// After the name only the end or a port may follow: "localhost:8080" leaves ":8080" and passes,
// "localhost.test" leaves ".test" and fails.
bool names_host(std::string_view host, std::string_view name) {
    if (!host.starts_with(name)) return false;
    const auto rest = host.substr(name.size());
    return rest.empty() || rest.front() == ':';
}

bool loopback_host(std::string_view host) {
    return names_host(host, "127.0.0.1") || names_host(host, "localhost") || names_host(host, "[::1]");
}

std::string debug_opt(std::optional<std::string_view> v) {
    if (!v) return "None";
    // The {:?} form quotes and escapes the value, so a header's control characters cannot break up
    // the log line, and an empty header prints as Some("") rather than None.
    return fmt::format("Some({:?})", fu::log::cut(*v));
}

}  // namespace

fb::AgentHost& HOST() {
    // Built on the first call; initialisation of a function-local static is thread-safe.
    static fb::AgentHost host;
    return host;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool origin_ok(const net::Request& request) {
    auto host = usable(request.header("Host"));
    if (!host || !loopback_host(*host)) return false;
    auto origin = usable(request.header("Origin"));
    // No Origin: a program, or a browser's cross-site GET, which says so.
    if (!origin) return !fetched_from_elsewhere(request);
    std::string_view o = *origin;
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    return o == "http://" + std::string(*host) || o == "https://" + std::string(*host);
}

bool agent_origin_ok(const net::Request& request) {
    if (request.header("Origin")) return origin_ok(request);
    auto host = usable(request.header("Host"));
    return host && (loopback_host(*host) || names_host(*host, "10.0.2.2")) && !fetched_from_elsewhere(request);
}

std::string presented_box_token(const net::Request& request) {
    auto v = usable(request.header("Authorization"));
    if (!v || v->size() < kTokenPrefix.size() || !v->starts_with(kTokenPrefix)) return {};
    return std::string(v->substr(kTokenPrefix.size()));
}

asio::awaitable<fu::Status> send_frame(std::string box_id, fb::Frame frame, fb::Charge charge) {
    auto sent = co_await HOST().send_frame(std::move(box_id), std::move(frame), std::move(charge));
    if (!sent) co_return std::unexpected(fu::NetError::from_text(sent.error()));
    co_return fu::Status{};
}

namespace {

// Runs beside the read loop of serve_agent() and shares the socket with it, so the socket lives
// until both have finished. It ends when the queue yields nothing more or a write fails.
asio::awaitable<void> writer(std::shared_ptr<net::WebSocket> ws, fb::AgentReceiver queue) {
    for (;;) {
        auto item = co_await queue.receive_queued();
        if (!item) co_return;
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary, .data = std::string(item->wire.begin(), item->wire.end())};
        // The bytes are already copied into `m`; swapping with an empty buffer frees the first
        // copy before the write can suspend on a slow socket.
        fb::Bytes().swap(item->wire);
        // The frame's charge stays until the socket has taken it.
        if (!co_await ws->write(std::move(m))) co_return;
    }
}

void offer_to_relay(const std::string& box_id, const fb::Frame& frame) {
    auto out = relay::from_guest(box_id, frame);
    if (!out) return;
    // Data payloads over 400 bytes are relayed without a log line.
    if (auto* d = std::get_if<fb::Data>(&*out); d && d->payload.size() <= 400) {
        // Payloads are command output and file bytes: their text only at
        // debug. A guest sends as many small frames as it likes.
        static fu::log::RepeatedWarning replies({}, spdlog::level::info);
        replies.warn("guest reply", fmt::format("box-relay: guest reply ({} bytes)", d->payload.size()));
        // Payloads may be any bytes, so they are made valid UTF-8 before logging. The cast in the
        // next loop matters too: std::isspace is undefined for negative char values.
        std::string text = fu::utf8::lossy(std::string_view(reinterpret_cast<const char*>(d->payload.data()), d->payload.size()));
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        spdlog::debug("box-relay: guest reply ({} bytes): {}", d->payload.size(), fu::log::cut(text));
    }
    relay::send_to_backend(box_id, *out);
}

// Both parameters are taken by value, since the coroutine goes on after the handshake handler has
// returned.
asio::awaitable<void> serve_agent(std::string box_id, std::unique_ptr<net::WebSocket> socket) {
    std::shared_ptr<net::WebSocket> ws = std::move(socket);
    auto attached = HOST().attach(box_id, kQueue);
    // Kept for detach(), which needs to know which attachment of this box is ending, not just the
    // box.
    const auto serial = attached.serial;
    auto ex = co_await asio::this_coro::executor;
    fu::async::spawn(ex, writer(ws, std::move(attached.receiver)), "box agent writer");
    spdlog::info("box-agent: local agent connected for {}", box_id);
    for (;;) {
        auto msg = co_await ws->read();
        if (!msg || msg->kind == net::WsMessage::Kind::Close) break;
        if (msg->kind != net::WsMessage::Kind::Binary) continue;
        auto frame = fb::decode_frame(std::string_view(msg->data));
        // Undecodable messages are skipped, as non-binary ones are, without closing the
        // connection.
        if (!frame) continue;
        // Has to come before route(), which takes the frame by move.
        offer_to_relay(box_id, *frame);
        // A true result is answered with a Ping, written straight to the socket rather than
        // through the agent's queue.
        if (HOST().route(box_id, std::move(*frame))) {
            auto ping = fb::encode_frame(fb::Ping{});
            net::WsMessage answer{.kind = net::WsMessage::Kind::Binary, .data = std::string(ping.begin(), ping.end())};
            (void)co_await ws->write(std::move(answer));
        }
    }
    HOST().detach(box_id, serial);
    (void)co_await ws->close(1000, "");
    spdlog::debug("box-agent: local agent disconnected for {}", box_id);
}

}  // namespace

namespace {

std::function<std::chrono::steady_clock::time_point()>& refusal_clock() {
    static std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    return now;
}

// Any web page (a WebSocket handshake carries its Origin) and any guest can send these.
fu::log::RepeatedWarning& refused_handshakes() {
    // The lambda looks the clock up on every call, so a clock set after the warning was built
    // still takes effect.
    static fu::log::RepeatedWarning warning([] { return refusal_clock()(); });
    return warning;
}

}  // namespace

void set_refusal_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    // An empty function puts the steady clock back.
    refusal_clock() = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
}

asio::awaitable<net::Response> agent_ws(Call& call) {
    const std::string box_id = call.param("id");
    const auto& req = call.request;
    // The order decides the answer: origin first, then the token, and the upgrade last, so a plain
    // GET with a wrong token gets 403 and only one with the right token gets 400.
    if (!agent_origin_ok(req)) {
        refused_handshakes().warn("agent handshake", fmt::format("box-agent: rejected agent handshake for {} (host={}, origin={})",
                                                    fu::log::cut(box_id), debug_opt(req.header("Host")),
                                                    debug_opt(req.header("Origin"))));
        co_return net::Response::error(403, "origin not allowed");
    }
    auto stored = local_state::load_token(box_id);
    if (!stored) co_return net::Response::error(403, "this device has no agent token for the box");
    if (!equal_secret(presented_box_token(req), *stored)) co_return net::Response::error(403, "invalid box token");
    if (!req.websocket_upgrade) co_return net::Response::error(400, "expected a WebSocket upgrade");
    net::Response res = net::Response::empty(101);
    // box_id is captured by value because the callback runs after this handler's Call may be gone,
    // and serve_agent() then keeps its own copy.
    res.upgrade = [box_id](std::unique_ptr<net::WebSocket> ws) { return serve_agent(box_id, std::move(ws)); };
    co_return res;
}

}  // namespace velantrine::server::boxes::host
