/*
 * Keeps one WebSocket to the backend open for as long as the process runs, on a thread of its own.
 * Each pass of the loop looks for a session, connects, pings and then waits, longer after each
 * failure in a row. While connected, one coroutine reads frames and shows notifications, and
 * another sends pings, reports focus changes and checks that the session is still the same. The
 * two share a done flag and a wake-up signal, and either one can end the connection. The client's
 * settings stay in the loop's frame, and the helpers borrow them by reference.
 */
#include "notifications/client.hpp"
#include "fennimar_utils/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "backend/client.hpp"
#include "backend/web_session.hpp"
#include "fennimar_utils/async.hpp"
#include "native/native.hpp"
#include "velantrine/net/http_client.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::notifications {

namespace asio = boost::asio;
namespace async = fennimar_utils::async;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSocketPath = "/api/web/ws?notifications_only=1";

// The store is built anew on each call, so a token that changed between two calls can be noticed.
// An empty token counts as none.
std::optional<std::string> session_token(const std::filesystem::path& file) {
    auto token = backend::proxy::WebSessionStore(file).token();
    if (!token || token->empty()) return std::nullopt;
    return token;
}

// Who the local server says is signed in ("" for no one): its web login
// status, which needs no key on the loopback.
asio::awaitable<std::string> local_signed_in(std::uint16_t port) {
    net::ClientRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.target = "/api/native/auth";
    request.connect_timeout = std::chrono::seconds(5);
    // Every failure from here on gives "", the same as signed out, so the caller has one case to
    // handle and tries again later.
    auto opened = co_await net::open_http(request);
    if (!opened || (*opened)->status() != 200) co_return "";
    std::string body;
    for (;;) {
        auto piece = co_await (*opened)->next();
        if (!piece) co_return "";
        // An error ended the function above; an empty piece marks the end of the body.
        if (!*piece) break;
        body += **piece;
        // Bounds the memory one reply can take: 65536 bytes still pass, one more gives up.
        if (body.size() > 64 * 1024) co_return "";
    }
    auto status = fennimar_utils::json::parse_json(body);
    if (!status || !status->is_object()) co_return "";
    const auto active = status->find("session_active");
    // Only a real JSON true counts; a missing member, a number or the string "true" means signed
    // out.
    if (active == status->end() || !active->is_boolean() || !active->get<bool>()) co_return "";
    const auto address = status->find("address");
    // The prefix keeps the result from being empty: without an address it is "relay null". The
    // address is dumped as JSON, so a string keeps its quotes, and another address gives another
    // identity.
    co_return "relay " + (address == status->end() ? std::string("null") : address->dump());
}

// Where one connection goes and who it is signed in as.
struct Target {
    std::string url;
    std::optional<std::string> token;  // the cookie's; none through the relay, which adds it
    std::string identity;              // a change ends the connection
    bool relayed = false;
};

// A token from the session file wins over the relay. The identity is then the token itself, so
// when one turns up during a relayed connection, the identity changes and the client reconnects
// directly.
asio::awaitable<std::optional<Target>> find_target(const NotificationClient& client) {
    if (auto token = session_token(client.session_file)) {
        const std::string base = client.backend_url ? client.backend_url() : backend::backend_url();
        co_return Target{derive_ws_base(base) + std::string(kSocketPath), token, *token, false};
    }
    if (!client.local_port) co_return std::nullopt;
    std::string who = co_await local_signed_in(*client.local_port);
    if (who.empty()) co_return std::nullopt;
    co_return Target{fmt::format("ws://127.0.0.1:{}{}", *client.local_port, kSocketPath), std::nullopt,
                     std::move(who), true};
}

// Without a flag the window counts as unfocused, which sends notifications to the desktop.
bool focused(const NotificationClient& c) { return c.window_focused && c.window_focused->load(); }

asio::awaitable<bool> send_ping(net::WebSocket& ws, const NotificationClient& client, bool foreground) {
    // A named message: g++ 12 destroys a temporary in a co_await expression twice.
    net::WsMessage msg;
    msg.kind = net::WsMessage::Kind::Text;
    msg.data = ping_message(client, foreground);
    auto st = co_await ws.write(std::move(msg));
    co_return st.has_value();
}

// One connection; true when it was opened and its first ping went out. The
// relay answers the handshake before the backend has, so a relayed one counts
// only once it has lasted to its first periodic ping.
asio::awaitable<bool> connect_and_run(const NotificationClient& client, Target target) {
    net::WsConnectOptions options;
    options.url = target.url;
    if (target.token) options.headers.emplace_back("cookie", "vtn_web=" + *target.token);
    options.timeout = client.timing.connect_timeout;
    auto connected = co_await net::ws_connect(std::move(options));
    if (!connected) {
        // The error names the address and the failure, never the request's headers.
        spdlog::debug("notification client connect failed: {}", connected.error().message.value_or("unknown error"));
        co_return false;
    }
    // Shared with the reader coroutine, which may still be suspended in a read when this function
    // returns.
    std::shared_ptr<net::WebSocket> ws = std::move(*connected);
    spdlog::debug("notification client connected");

    // The focus value the backend was last told; the focus tick compares against it.
    bool last_sent = focused(client);
    if (!co_await send_ping(*ws, client, last_sent)) co_return false;
    bool established = !target.relayed;

    // Frames are read by their own task; it wakes the loop when the connection ends.
    auto ended = std::make_shared<async::Notify>();
    // Both are on the heap because the reader can touch them after this frame is gone.
    auto done = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [ws, ended, done, &client]() -> asio::awaitable<void> {
            for (;;) {
                auto msg = co_await ws->read();
                if (!msg) {
                    // When done is already set, the loop below closed the socket itself and a read
                    // error is expected, so it is not logged.
                    if (!*done) spdlog::debug("notification client read error: {}", msg.error().message.value_or(""));
                    break;
                }
                if (msg->kind == net::WsMessage::Kind::Close) break;
                if (msg->kind == net::WsMessage::Kind::Text) handle_text(msg->data, client);
            }
            *done = true;
            // The flag is set first, so the woken loop sees it.
            ended->notify_one();
        },
        asio::detached);

    const auto start = Clock::now();
    auto next_ping = start + client.timing.ping_period;
    auto next_focus = start + client.timing.focus_period;
    // Moves a deadline past now in whole periods. With a 10 s period, a deadline at 10 s and a
    // wake at 35 s, the next one is 40 s: one late ping, not three. The period must be above zero,
    // or the loop would not end.
    const auto advance = [](Clock::time_point& next, std::chrono::milliseconds period) {
        const auto now = Clock::now();
        while (next <= now) next += period;  // missed ticks are skipped
    };
    while (!*done) {
        const auto wake = std::min(next_ping, next_focus);
        // An overdue deadline would give a negative wait; it becomes zero.
        const auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
        if (co_await async::with_timeout(ended->notified(), wait)) break;
        if (*done) break;
        const auto now = Clock::now();
        if (now >= next_ping) {
            advance(next_ping, client.timing.ping_period);
            // Looking up the target again is how a sign-out or a new token is noticed, so that
            // takes up to one ping period. The lookup can suspend, and the connection may end
            // meanwhile, hence the second look at the flag.
            auto now_target = co_await find_target(client);
            if (*done) break;
            if (!now_target || now_target->identity != target.identity) {
                spdlog::debug("notification client: session changed; reconnecting");
                break;
            }
            // Repeats the last reported focus; a change is left to the focus tick, so it goes out
            // once.
            if (!co_await send_ping(*ws, client, last_sent)) break;
            // For a relayed connection this is the only place that marks it as a success and so
            // resets the backoff.
            established = true;
        }
        if (now >= next_focus) {
            advance(next_focus, client.timing.focus_period);
            const bool f = focused(client);
            if (f != last_sent) {
                last_sent = f;
                if (!co_await send_ping(*ws, client, f)) break;
            }
        }
    }
    *done = true;
    // Comes after the flag is set, so the reader's final error stays out of the log.
    ws->abort();
    co_return established;
}

}  // namespace

std::string derive_ws_base(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
    if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
    return "ws://" + std::string(base);
}

// The dump is compact and leaves non-ASCII text unescaped. Invalid UTF-8 in an id becomes the
// replacement character, where the default handler would throw.
std::string ping_message(const NotificationClient& client, bool foreground) {
    // nlohmann::json keeps its members sorted.
    return nlohmann::json{{"type", "ping"},
                          {"device_id", client.device_id},
                          {"window_id", client.window_id},
                          {"kind", "native"},
                          {"foreground", foreground}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Anything that is not a notification with a payload is dropped silently, so a malformed frame
// does not end the connection. The payload's own shape is not checked here.
void handle_text(std::string_view text, const NotificationClient& client) {
    nlohmann::json msg = fennimar_utils::json::parse_json(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (msg.is_discarded() || !msg.is_object()) return;
    auto type = msg.find("type");
    if (type == msg.end() || !type->is_string() || *type != "notification") return;
    auto payload = msg.find("payload");
    if (payload == msg.end() || payload->is_null()) return;
    // The flag is read as the frame arrives, not taken from the last ping. A focused window
    // without a banner callback shows nothing; it does not fall back to the desktop.
    if (focused(client)) {
        if (client.message_banner) client.message_banner(*payload);
    } else if (client.show_notification) {
        client.show_notification(*payload);
    } else {
        native::notify_message(*payload);
    }
}

asio::awaitable<void> run(NotificationClient client) {
    unsigned failures = 0;
    for (;;) {
        auto target = co_await find_target(client);
        if (!target) {
            failures = std::min(failures + 1, 6u);
        } else {
            // The count stops at 6, which keeps the shift below small. With the default timing,
            // failures in a row wait 2, 4, 8, 16, 32 and then 60 s, as 64 s is over the cap.
            failures = co_await connect_and_run(client, std::move(*target)) ? 0 : std::min(failures + 1, 6u);
        }
        if (!target) spdlog::debug("notification client: no web session yet; waiting");
        // A successful pass waits too, one unit, so a server that keeps closing connections is not
        // hit in a tight loop.
        const auto wait = std::min(client.timing.backoff_unit * (1u << failures), client.timing.backoff_cap);
        if (client.on_wait) client.on_wait(wait);
        co_await async::sleep_for(wait);
    }
}

void spawn(NotificationClient client) {
    try {
        // The outer try catches a failure to start the thread; the inner one keeps exceptions from
        // leaving the thread function, which would terminate the process.
        std::thread([client = std::move(client)]() mutable {
            // Linux allows 15 characters in a thread name, and this one uses them all.
            pthread_setname_np(pthread_self(), "velantrine-noti");
            try {
                asio::io_context ioc(1);
                asio::co_spawn(ioc, run(std::move(client)), asio::detached);
                ioc.run();
            } catch (const std::exception& e) {
                spdlog::warn("notification client runtime: {}", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("notification client spawn failed: {}", e.what());
    }
}

}  // namespace velantrine::server::notifications
