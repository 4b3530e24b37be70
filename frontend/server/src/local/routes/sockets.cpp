// The two live sockets of the persona API: a chat session's events and
// history, and the snapshot of the user's local personas. Each socket runs as
// tasks on the worker that accepted it; frames leave through one writer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>

#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/history_gate.hpp"
#include "local/routes/api.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::routes {

namespace {

using net::WebSocket;
using net::WsMessage;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Incoming frames above this end the socket; outgoing ones wait for room in the queue.
constexpr std::size_t kReadLimit = 65'536;
constexpr std::size_t kQueuedFrames = 32;
constexpr std::uint64_t kPageCap = 200;
constexpr std::uint64_t kDefaultPage = 50;
constexpr auto kSnapshotPeriod = std::chrono::seconds(2);

std::string text_frame(const Json& frame) { return frame.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response upgrade_failed() { return json_error(400, "websocket upgrade failed"); }

std::vector<Json> message_list(const Json& session) {
    const Json* messages = member(session, "messages");
    return messages && messages->is_array() ? messages->get<std::vector<Json>>() : std::vector<Json>{};
}

// One chat socket: the tasks share it and end together.
struct ChatSocket {
    using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

    ChatSocket(asio::any_io_executor ex, std::shared_ptr<WebSocket> socket) : ws(std::move(socket)), out(ex, kQueuedFrames) {}

    std::shared_ptr<WebSocket> ws;
    Outbox out;
    // One write at a time: the session's events are written by their relay
    // itself, so that what the page has not taken waits in the session's
    // stream, where a newer snapshot replaces an older one.
    fennimar_utils::async::Semaphore writing{1};
    asio::cancellation_signal stop_relay;
    std::shared_ptr<LocalRuntime> rt;
    const Api* api = nullptr;
    Json persona;
    std::string persona_id, session_id;
    std::atomic<bool> details{false};
    bool ended = false;

    // Runs on the socket's executor only.
    void end() {
        if (ended) return;
        ended = true;
        out.close();
        stop_relay.emit(asio::cancellation_type::terminal);
        ws->abort();
    }
    asio::awaitable<void> send(std::string frame) { (void)co_await out.async_send(boost::system::error_code{}, std::move(frame), kTok); }
    asio::awaitable<std::optional<Json>> session() const {
        auto got = co_await rt->store()->get_session(persona_id, session_id);
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
    }
};

asio::awaitable<void> write_frames(std::shared_ptr<ChatSocket> s) {
    for (;;) {
        auto [ec, frame] = co_await s->out.async_receive(kTok);
        if (ec) co_return;
        WsMessage message{.kind = WsMessage::Kind::Text, .data = std::move(frame)};
        auto permit = co_await s->writing.acquire();
        if (!co_await s->ws->write(std::move(message))) co_return;
    }
}

// Each event is taken when the page is ready for it and written in pieces,
// each made as the socket takes the one before: no whole frame exists, and
// what the page has not taken waits in the session's stream, where a newer
// snapshot replaces an older one.
asio::awaitable<void> relay_events(std::shared_ptr<ChatSocket> s, std::shared_ptr<EventChannel::Receiver> events) {
    for (;;) {
        auto event = co_await events->receive_event();
        if (!event) co_return;
        auto permit = co_await s->writing.acquire();
        FramePieces frame(*event, s->details);
        event.reset();
        if (!co_await s->ws->write_pieces(WsMessage::Kind::Text, frame)) co_return;
    }
}

asio::awaitable<void> fetch_page(ChatSocket& s, const Json& frame) {
    const Json* before = member(frame, "before_id");
    const std::string before_id = before && before->is_string() ? before->get<std::string>() : std::string();
    const Json* limit_member = member(frame, "limit");
    const auto asked = limit_member ? count_of(*limit_member) : std::nullopt;
    const std::uint64_t limit = asked ? std::min(*asked, kPageCap) : kDefaultPage;
    auto session = co_await s.session();
    if (!session) co_return;
    const auto messages = message_list(*session);
    std::size_t end = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json* id = member(messages[i], "id");
        if (id && id->is_string() && *id == before_id) {
            end = i;
            break;
        }
    }
    const std::size_t start = limit > end ? 0 : end - limit;
    const std::vector<Json> page(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                 messages.begin() + static_cast<std::ptrdiff_t>(end));
    // Named first: g++ 12 cannot keep a braced list alive across co_await.
    Json history{{"type", "history"}, {"messages", gate::stub_messages(page, s.details)}, {"has_more", end > limit}};
    co_await s.send(text_frame(history));
}

asio::awaitable<void> handle_frame(ChatSocket& s, const Json& frame) {
    const std::string type = text_of(frame, "type");
    if (type == "ping") {
        std::string pong = R"({"type":"pong"})";
        co_await s.send(std::move(pong));
    } else if (type == "send") {
        const std::string text(fennimar_utils::utf8::trim_white_space(text_of(frame, "content")));
        if (text.empty()) co_return;
        if (auto queued = s.api->services.send_message(s.rt, s.persona, s.session_id, text, {}); !queued)
            spdlog::warn("chat socket: queue message: {}", queued.error().to_string());
    } else if (type == "read") {
        const Json* upto = member(frame, "read_upto");
        const auto value = upto ? count_of(*upto) : std::nullopt;
        if (!value) co_return;
        // The marker alone: the running turn may be storing messages meanwhile.
        Json marker{{"read_upto", *value}};
        (void)co_await s.rt->store()->set_session_members(s.persona_id, s.session_id, std::move(marker));
    } else if (type == "fetch") {
        co_await fetch_page(s, frame);
    } else if (type == "details_visible") {
        const Json* visible = member(frame, "visible");
        s.details = visible && visible->is_boolean() && visible->get<bool>();
    } else if (type == "details_fetch") {
        const auto ids = texts_of(frame, "ids");
        auto session = co_await s.session();
        if (!session) co_return;
        std::vector<Json> picked;
        for (auto& m : message_list(*session)) {
            const Json* id = member(m, "id");
            if (id && id->is_string() && holds(ids, id->get_ref<const std::string&>())) picked.push_back(std::move(m));
        }
        Json backfill{{"type", "details_backfill"}, {"messages", std::move(picked)}};
        co_await s.send(text_frame(backfill));
    }
}

asio::awaitable<void> read_frames(std::shared_ptr<ChatSocket> s) {
    for (;;) {
        auto message = co_await s->ws->read();
        if (!message || message->kind == WsMessage::Kind::Close) co_return;
        if (message->kind != WsMessage::Kind::Text) continue;
        auto frame = fennimar_utils::json::parse_json(message->data);
        if (!frame || !frame->is_object() || !frame->contains("type") || !(*frame)["type"].is_string()) continue;
        co_await handle_frame(*s, *frame);
    }
}

// Runs a task of the socket; whichever ends first ends the others.
void spawn_part(const asio::any_io_executor& ex, const std::shared_ptr<ChatSocket>& s, asio::awaitable<void> task,
                bool cancellable = false) {
    auto done = [s](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& cancelled) {
                if (cancelled.code() != asio::error::operation_aborted)
                    spdlog::error("chat socket failed: {}", cancelled.what());
            } catch (const std::exception& what) {
                spdlog::error("chat socket failed: {}", what.what());
            }
        }
        s->end();
    };
    if (cancellable) asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(s->stop_relay.slot(), std::move(done)));
    else asio::co_spawn(ex, std::move(task), std::move(done));
}

Json init_frame(const Json& persona, const Json& session, const std::string& session_id) {
    const std::vector<Json> messages = message_list(session);
    Json posture = nullptr;
    if (is_coding(persona)) posture = text_of(session, "coding_posture") == "build" ? "build" : "plan";
    std::vector<Json> stubs;
    stubs.reserve(messages.size());
    for (const auto& m : messages) stubs.push_back(gate::stub_message(m));
    return Json{{"type", "init"},
                {"mode", "resync"},
                {"has_more", false},
                {"coding_posture", std::move(posture)},
                {"session",
                 {{"id", copy_or(session, "id", session_id)},
                  {"name", copy_or(session, "name", "Main")},
                  {"created_at", copy_or(session, "created_at", 0)},
                  {"message_count", messages.size()},
                  {"turn_count", copy_or(session, "turn_count", 0)}}},
                {"messages", std::move(stubs)}};
}

// The compact entry of a simple chat in the state snapshot.
Json chat_entry(const Json& p) {
    const auto last_message = count_of(copy_or(p, "last_message_at", nullptr));
    const auto last_active = count_of(copy_or(p, "last_active_at", nullptr));
    const std::uint64_t updated = last_message && *last_message != 0 ? *last_message : last_active.value_or(0);
    const Json* unread = member(p, "has_unread");
    return Json{{"id", copy_or(p, "id", nullptr)},
                {"name", copy_or(p, "name", nullptr)},
                {"model", copy_or(p, "model", nullptr)},
                {"created_at", copy_or(p, "created_at", nullptr)},
                {"updated_at", updated},
                {"main_session_id", copy_or(p, "main_session_id", nullptr)},
                {"unread", unread && unread->is_boolean() && unread->get<bool>() ? 1 : 0},
                {"has_unread", copy_or(p, "has_unread", nullptr)},
                {"state", copy_or(p, "state", "idle")}};
}

asio::awaitable<std::string> snapshot(const LocalRuntime& rt, const std::string& address) {
    auto listed = co_await rt.store()->list_personas(address);
    Json personas = Json::array();
    Json chats = Json::array();
    for (auto& doc : listed ? std::move(*listed) : std::vector<Json>{}) {
        Json decorated = co_await decorate_persona(std::move(doc), rt);
        const Json* simple = member(decorated, "is_simple_chat");
        if (simple && simple->is_boolean() && simple->get<bool>()) chats.push_back(chat_entry(decorated));
        personas.push_back(std::move(decorated));
    }
    Json frame{{"type", "local_personas"}, {"personas", std::move(personas)}, {"chats", std::move(chats)}};
    co_return text_frame(frame);
}

struct StateSocket {
    explicit StateSocket(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool kicked = false;  // a frame came while no wait was running
    bool ended = false;
};

// Every client frame asks for a check at once.
asio::awaitable<void> watch_client(std::shared_ptr<WebSocket> ws, std::shared_ptr<StateSocket> s) {
    for (;;) {
        auto message = co_await ws->read();
        if (!message || message->kind == WsMessage::Kind::Close) s->ended = true;
        s->kicked = true;
        s->timer.cancel();
        if (s->ended) co_return;
    }
}

asio::awaitable<void> push_snapshots(std::shared_ptr<WebSocket> ws, std::shared_ptr<LocalRuntime> rt, std::string address) {
    auto s = std::make_shared<StateSocket>(co_await asio::this_coro::executor);
    asio::co_spawn(s->timer.get_executor(), watch_client(ws, s), asio::detached);
    std::string last;
    while (!s->ended) {
        if (!std::exchange(s->kicked, false)) {
            s->timer.expires_after(kSnapshotPeriod);
            (void)co_await s->timer.async_wait(kTok);
            s->kicked = false;
            if (s->ended) break;
        }
        std::string text = co_await snapshot(*rt, address);
        if (text == last) continue;
        last = text;
        WsMessage message{.kind = WsMessage::Kind::Text, .data = std::move(text)};
        if (!co_await ws->write(std::move(message))) break;
    }
    ws->abort();
}

}  // namespace

asio::awaitable<Response> chat_ws(Local& local) {
    // First: a plain GET must not leave a session or a runtime entry behind.
    if (!local.call.request.websocket_upgrade) co_return upgrade_failed();
    auto persona = co_await local.store().get_persona(local.persona_id);
    if (!persona || !*persona) co_return json_error(404, "persona not found");
    // Subscribed before the session is read: no event falls between the init frame and the relay.
    auto events = std::make_shared<EventChannel::Receiver>(local.rt->subscribe(local.persona_id, local.sid()));
    Json session;
    if (auto got = co_await local.store().get_session(local.persona_id, local.sid()); got && *got) {
        session = std::move(**got);
    } else {
        auto made = co_await create_session(local.store(), local.persona_id, "Main");
        if (!made) co_return json_error(500, made.error().to_string());
        session = std::move(*made);
    }

    Response res = Response::empty(101);
    res.upgrade = [rt = local.rt, api = &local.api, persona = std::move(**persona), session_id = local.sid(),
                   persona_id = local.persona_id, session = std::move(session),
                   events](std::unique_ptr<WebSocket> socket) -> asio::awaitable<void> {
        socket->set_read_limit(kReadLimit);
        const auto ex = co_await asio::this_coro::executor;
        auto s = std::make_shared<ChatSocket>(ex, std::shared_ptr<WebSocket>(std::move(socket)));
        s->rt = rt;
        s->api = api;
        s->persona = persona;
        s->persona_id = persona_id;
        s->session_id = session_id;
        WsMessage init{.kind = WsMessage::Kind::Text, .data = text_frame(init_frame(persona, session, session_id))};
        if (!co_await s->ws->write(std::move(init))) co_return;
        spawn_part(ex, s, write_frames(s));
        spawn_part(ex, s, read_frames(s));
        spawn_part(ex, s, relay_events(s, events), true);
    };
    co_return res;
}

asio::awaitable<Response> state_ws(Call& call, const Api& api) {
    auto rt = require_runtime(api);
    if (!rt) co_return std::move(rt.error());
    auto owner = address();
    if (!owner) co_return json_error(401, "not signed in");
    if (!call.request.websocket_upgrade) co_return upgrade_failed();
    Response res = Response::empty(101);
    res.upgrade = [rt = *rt, owner = *owner](std::unique_ptr<WebSocket> socket) -> asio::awaitable<void> {
        socket->set_read_limit(kReadLimit);
        co_await push_snapshots(std::shared_ptr<WebSocket>(std::move(socket)), rt, owner);
    };
    co_return res;
}

}  // namespace velantrine::server::local::routes
