/*
 * Serves the UI's WebSocket routes over the shared application state. UiWsApp::handle applies the
 * host, origin and account checks, then a route handler checks the admin token and the upgrade
 * flag and answers 101 with a function that takes over the socket. From there a coroutine owns the
 * connection: one keeps writing snapshots built under the read lock, another parses text frames
 * into actions and applies them under the write lock. Both paths signal sync_nudge, the first when
 * a client connects and the second after each applied action.
 */
#include "websocket.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/time.hpp"
#include "router.hpp"
#include "state/ui_state.hpp"

namespace velantrine::server::websocket {

namespace asio = boost::asio;
namespace json = fennimar_utils::json;
using fennimar_utils::async::Notify;
using net::Request;
using net::Response;
using net::WebSocket;
using net::WsMessage;

fennimar_utils::Status read_json(const json::Value& v, WebSocketEnvelope& out) {
    // Catches short arrays before the record reader sees them, so the message gives the real
    // length: ["ui", 1] yields "invalid length 2". An array of four passes this test and is
    // refused further on.
    if (v.is_array() && v.items().size() < 3)
        return fennimar_utils::fail(json::error_at(
            v, "invalid length " + std::to_string(v.items().size()) +
                   ", expected struct WebSocketEnvelope with 3 elements"));
    json::RecordReader r(v, "struct WebSocketEnvelope");
    // The order of these calls is also the order of the array form, where members have no names:
    // ["ui", 1, {}] fills type, timestamp and payload in turn.
    r.required("type", out.type).required("timestamp", out.timestamp).required("payload", out.payload);
    return r.finish();
}

std::string write_envelope(std::string_view type, std::uint64_t timestamp, nlohmann::ordered_json payload) {
    // An ordered object writes its members as they were inserted, so the order of the three
    // emplace calls fixes the order in the text.
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    env.emplace("type", type);
    env.emplace("timestamp", timestamp);
    env.emplace("payload", std::move(payload));
    return json::to_compact(env);
}

// Works from the outside in and calls itself on every member and element. Arrays keep the order of
// their elements, and only the objects inside them are sorted; other values come back as they are.
nlohmann::ordered_json sort_keys(nlohmann::ordered_json value) {
    if (value.is_array()) {
        for (auto& item : value) item = sort_keys(std::move(item));
        return value;
    }
    if (!value.is_object()) return value;
    auto& members = value.get_ref<nlohmann::ordered_json::object_t&>();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> sorted;
    sorted.reserve(members.size());
    // The keys of an ordered object are const, so its members cannot be sorted where they stand.
    // Keys are copied into a separate list, while the values, which may be large, are moved.
    for (auto& [key, member] : members) sorted.emplace_back(key, std::move(member));
    // Compares by bytes, as the std::map inside nlohmann::json does, so "B" comes before "a".
    // Another order would break the match with the text a generic value writes.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto& out_members = out.get_ref<nlohmann::ordered_json::object_t&>();
    out_members.reserve(sorted.size());
    // Keys are unique already: no look-up needed on the way in.
    for (auto& [key, member] : sorted) out_members.emplace_back(std::move(key), sort_keys(std::move(member)));
    return out;
}

// The caller must hold the read lock for the whole call. The result is a string of its own, so it
// can be sent after the lock is gone. Only the payload is sorted; the envelope keeps type,
// timestamp, payload.
std::string snapshot_frame(const state::AppState& state) {
    // Sorted in place of a round trip through a generic value: the same text, no deep copies.
    return write_envelope("ui_state", fennimar_utils::time::now_seconds(),
                          sort_keys(nlohmann::ordered_json(state.to_ui_state())));
}

namespace {
// The reader's own description (member, position); it never quotes a field's value.
std::string reason(const fennimar_utils::NetError& e) { return e.message.value_or("unknown error"); }
}  // namespace

std::optional<state::UserAction> action_from_frame(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        spdlog::warn("Invalid user action: {}", reason(parsed.error()));
        return std::nullopt;
    }
    // Once the frame reads as an envelope there is no way back to the bare form: a bad payload
    // refuses the frame. A bare {"type": "Lock"} lacks timestamp and payload, so it fails here
    // without a log line and is tried again below.
    if (auto envelope = json::read_record<WebSocketEnvelope>(*parsed)) {
        auto action = state::read_user_action(envelope->payload);
        if (!action) {
            spdlog::warn("Invalid user action in envelope payload: {}", reason(action.error()));
            return std::nullopt;
        }
        return std::move(*action);
    }
    auto action = state::read_user_action(*parsed);
    if (!action) {
        spdlog::warn("Invalid user action: {}", reason(action.error()));
        return std::nullopt;
    }
    return std::move(*action);
}

// An empty result means the request may go on. For "a=1&token=abc" the first piece is "a=1", four
// characters are dropped, and "abc" is then looked up among the admin tokens.
std::optional<Response> validate_ws_token(const Request& request, const state::AppState& state) {
    std::string_view rest = request.query;
    // Only the first "token=" piece counts, compared undecoded.
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("token=")) {
            if (state.admin_tokens.contains(std::string(piece.substr(6)))) return std::nullopt;
            // A wrong first token ends the search, so a later "token=" piece cannot make up for
            // it.
            break;
        }
        // The last piece has no '&' after it. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return Response::json(401, nlohmann::json{{"error",
                                               {{"code", "unauthorized"},
                                                {"message", "missing or invalid admin token"},
                                                {"type", "auth_error"}}}});
}

namespace {

std::optional<Response> refuse_without_token(const Request& request, const state::SharedState& state) {
    return state->read([&](const state::AppState& s) { return validate_ws_token(request, s); });
}

Response handshake_error() { return Response::text(400, "not a WebSocket upgrade request"); }

// Pushes one snapshot now and every period until a send fails.
asio::awaitable<void> push_snapshots(std::unique_ptr<WebSocket> ws, state::SharedState state) {
    for (;;) {
        // Built under the read lock, sent after it is released: a slow client never holds up a writer.
        WsMessage message;
        message.data = state->read([](const state::AppState& s) { return snapshot_frame(s); });
        auto sent = co_await ws->write(std::move(message));
        // A failed send is the only way out of the loop, so a client that has gone is noticed at
        // the next snapshot.
        if (!sent) co_return;
        // The pause starts once the send is done, so snapshots are a full period plus the sending
        // time apart.
        co_await fennimar_utils::async::sleep_for(kSnapshotPeriod);
    }
}

// Applies the actions of each text frame until the stream ends or breaks.
asio::awaitable<void> apply_actions(std::unique_ptr<WebSocket> ws, state::SharedState state,
                                    std::shared_ptr<Notify> sync_nudge) {
    for (;;) {
        auto message = co_await ws->read();
        // Both a read error and a Close frame end the coroutine, which destroys the socket it
        // owns. Frames of other kinds than text are skipped and the connection stays open.
        if (!message || message->kind == WsMessage::Kind::Close) co_return;
        if (message->kind != WsMessage::Kind::Text) continue;
        // The result is examined only after the wipe, so the text of a refused frame is cleared
        // too.
        auto action = action_from_frame(message->data);
        // The frame may have carried a passphrase.
        fennimar_utils::crypto::secure_wipe(message->data);
        if (!action) continue;
        // An unlock derives keys for a while: keep that off the connection threads.
        auto apply = [&state, &action] {
            // The references point into this coroutine's frame, which stays alive because
            // run_blocking is awaited. The wait also keeps actions in order: the next frame is not
            // read until this one has been applied.
            state->write([&](state::AppState& s) { s.handle_action(std::move(*action)); });
        };
        co_await fennimar_utils::async::run_blocking(apply);
        // Comes after the write, so whoever wakes up finds the action already applied.
        sync_nudge->notify_one();
    }
}

asio::awaitable<void> end_at_once(std::unique_ptr<WebSocket> ws) {
    // Dropping the socket ends the connection; nothing is sent or read.
    ws.reset();
    co_return;
}

Response upgrade_to(net::WsHandler handler) {
    Response r = Response::empty(101);
    r.upgrade = std::move(handler);
    return r;
}

}  // namespace

asio::awaitable<Response> ui_handler(const Request& request, state::SharedState state,
                                     std::shared_ptr<Notify> sync_nudge) {
    // The token is checked before the upgrade flag, so a plain GET without a valid token gets 401
    // and not 400.
    if (auto refusal = refuse_without_token(request, state)) co_return std::move(*refusal);
    if (!request.websocket_upgrade) co_return handshake_error();
    // Captures copies, because the function runs after this handler has returned and its request
    // and parameters are gone.
    co_return upgrade_to([state, sync_nudge](std::unique_ptr<WebSocket> ws) {
        // Wakes the backend connector so the state is fresh while the client connects.
        sync_nudge->notify_one();
        return push_snapshots(std::move(ws), state);
    });
}

asio::awaitable<Response> input_handler(const Request& request, state::SharedState state,
                                        std::shared_ptr<Notify> sync_nudge) {
    if (auto refusal = refuse_without_token(request, state)) co_return std::move(*refusal);
    if (!request.websocket_upgrade) co_return handshake_error();
    co_return upgrade_to([state, sync_nudge](std::unique_ptr<WebSocket> ws) {
        return apply_actions(std::move(ws), state, sync_nudge);
    });
}

asio::awaitable<Response> news_feed_handler(const Request& request, state::SharedState state) {
    if (auto refusal = refuse_without_token(request, state)) co_return std::move(*refusal);
    if (!request.websocket_upgrade) co_return handshake_error();
    co_return upgrade_to([](std::unique_ptr<WebSocket> ws) { return end_at_once(std::move(ws)); });
}

UiWsApp::UiWsApp(state::SharedState state, std::shared_ptr<Notify> sync_nudge)
    : state_(std::move(state)), sync_nudge_(std::move(sync_nudge)) {}

asio::awaitable<Response> UiWsApp::handle(Request& request) const {
    // The same loopback guard as the REST server; the query (with its token) is never logged.
    static const std::vector<std::string> no_extra_hosts;
    // Runs before any token check, so a foreign page gets the same 403 whether or not its token is
    // valid.
    if (!host_allowed(request, no_extra_hosts) || !origin_allowed(request)) {
        refused_->warn("foreign page", fmt::format("Refused {} {}: request not from this computer's own pages",
                                                    fennimar_utils::log::cut(request.method),
                                                    fennimar_utils::log::cut(request.path)));
        co_return Response::error(403, "forbidden: requests must come from this computer's own pages");
    }
    // Every route here needs the token.
    if (auto refused = account_refusal(request, true)) co_return std::move(*refused);
    // Paths must match exactly. Other methods, and paths such as "/ws/ui/", fall through to the
    // 404 below.
    if (request.method == "GET") {
        if (request.path == "/ws/ui") co_return co_await ui_handler(request, state_, sync_nudge_);
        if (request.path == "/ws/input") co_return co_await input_handler(request, state_, sync_nudge_);
        if (request.path == "/ws/feeds/news") co_return co_await news_feed_handler(request, state_);
    }
    co_return Response::empty(404);
}

std::shared_ptr<UiWsApp> build_ui_ws_app(state::SharedState state, std::shared_ptr<Notify> sync_nudge) {
    return std::make_shared<UiWsApp>(std::move(state), std::move(sync_nudge));
}

}  // namespace velantrine::server::websocket
