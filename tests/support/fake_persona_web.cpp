/*
 * Serves a small in-memory model of personas, sessions and messages over HTTP, and runs a scripted
 * coroutine for each chat socket. The constructor installs one handler that either upgrades a
 * request to serve_chat or passes it to answer. Both work on one shared State behind its mutex, as
 * do the setters, so a test can change the data while requests are running. A message appended by
 * a chat is therefore visible to the next messages request.
 */
#include "support/fake_persona_web.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <list>
#include <mutex>

#include "fennimar_utils/json.hpp"

namespace vtn::testing {

namespace asio = boost::asio;
using velantrine::net::WebSocket;
using velantrine::net::WsMessage;

// Held by shared_ptr from the owner, the route handler and the chat coroutines, so it lives on
// while one of them remains. mu guards all the other fields and is never held across a co_await,
// which could block other requests or resume on another thread.
struct FakePersonaWeb::State {
    mutable std::mutex mu;
    // Keyed by method and raw path, without the query.
    std::map<std::pair<std::string, std::string>, Response> exact;
    nlohmann::json personas = nlohmann::json::array();
    nlohmann::json models = {{"data", nlohmann::json::array()}};
    std::map<std::string, nlohmann::json> sessions;  // raw persona -> list
    std::map<std::pair<std::string, std::string>, nlohmann::json> messages;
    unsigned next_session = 1;
    ChatScript chat;
    std::vector<ChatFrame> frames;
    std::size_t opened = 0, ended = 0;
    // Shared ownership lets push_to_chats write to a socket whose chat has just ended.
    std::list<std::shared_ptr<WebSocket>> open;
};

namespace {

// Splits from the second character on: "/api/models" gives "api" and "models", a trailing slash
// adds an empty last segment, and an empty path gives no segments. Nothing is decoded, so an
// encoded slash stays inside its segment.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        const auto slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

// "limit=20" gives 20; a query without a limit gives 100.
std::size_t query_limit(const std::string& query) {
    const auto at = query.find("limit=");
    if (at == std::string::npos) return 100;
    return static_cast<std::size_t>(std::stoull(query.substr(at + 6)));
}

asio::awaitable<void> serve_chat(std::shared_ptr<FakePersonaWeb::State> st, std::string persona,
                                 std::string session, std::string cookie, std::unique_ptr<WebSocket> socket) {
    std::shared_ptr<WebSocket> ws(std::move(socket));
    FakePersonaWeb::ChatScript script;
    {
        std::lock_guard lock(st->mu);
        ++st->opened;
        st->open.push_back(ws);
        // The script is copied once, so a later set_chat affects only sockets opened after it.
        script = st->chat;
    }
    bool first = true;
    for (;;) {
        auto m = co_await ws->read();
        if (!m || m->kind == WsMessage::Kind::Close) break;
        // Skipped frames are not recorded and do not count as the first frame.
        if (m->kind != WsMessage::Kind::Text) continue;
        {
            std::lock_guard lock(st->mu);
            st->frames.push_back({persona, session, m->data, cookie});
        }
        auto frame = fennimar_utils::json::parse_json(m->data);
        // Text that is not a JSON object gets no reply, but it has been recorded and can still set
        // off the events below.
        if (frame && frame->is_object() && frame->value("type", "") == "send" && script.reply) {
            if (script.reply_delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, script.reply_delay);
                // The delay runs before the lock is taken, so other requests go on meanwhile.
                // as_tuple returns a timer error as a value instead of throwing it.
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            std::lock_guard lock(st->mu);
            auto& list = st->messages[{persona, session}];
            // operator[] creates a null entry for an unknown session, which must become an array
            // before the append.
            if (!list.is_array()) list = nlohmann::json::array();
            list.push_back(*script.reply);
        }
        // On a first "send" frame the reply is already stored by now, so a client that fetches the
        // messages on seeing an event finds it there.
        if (!first) continue;
        first = false;
        for (const auto& e : script.events) {
            WsMessage out;
            out.data = e.dump();
            if (!co_await ws->write(std::move(out))) break;
        }
        if (script.close_after_events) {
            (void)co_await ws->close(1000, "");
            break;
        }
        if (script.chatter) {
            // Bounded at 2000 frames 50 ms apart, about 100 seconds. Nothing is read during this
            // time, so a departed client is noticed through a failed write and further frames from
            // it are not recorded.
            for (int i = 0; i < 2000; ++i) {
                WsMessage out;
                out.data = *script.chatter;
                if (!co_await ws->write(std::move(out))) break;
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
    }
    // The breaks out of the outer loop all lead here, so a chat that finishes its loop is counted
    // as ended and leaves the open list in one locked step.
    std::lock_guard lock(st->mu);
    ++st->ended;
    st->open.remove(ws);
}

Response answer(const std::shared_ptr<FakePersonaWeb::State>& st, const Request& req) {
    std::lock_guard lock(st->mu);
    // Checked first, so an exact reply overrides even the models list and the session routes.
    if (auto it = st->exact.find({req.method, req.path}); it != st->exact.end()) return it->second;
    if (req.path == "/api/models") return Response::json(200, st->models);
    const auto seg = segments(req.path);  // "api", "web", "personas", p, ...
    if (seg.size() == 3 && seg[2] == "personas" && req.method == "GET") return Response::json(200, st->personas);
    if (seg.size() >= 5 && seg[2] == "personas" && seg[4] == "sessions") {
        const std::string& p = seg[3];
        if (seg.size() == 5 && req.method == "GET") {
            // The count check keeps a GET from creating an entry for an unknown persona, as
            // operator[] alone would.
            auto list = st->sessions.count(p) ? st->sessions[p] : nlohmann::json::array();
            return Response::json(200, {{"sessions", list}});
        }
        if (seg.size() == 5 && req.method == "POST") {
            // One counter serves all personas: two POSTs for different personas get "s-1" and
            // "s-2".
            nlohmann::json created = {{"id", "s-" + std::to_string(st->next_session++)}};
            auto& list = st->sessions[p];
            if (!list.is_array()) list = nlohmann::json::array();
            list.push_back(created);
            return Response::json(200, created);
        }
        if (seg.size() == 7 && seg[6] == "messages" && req.method == "GET") {
            auto it = st->messages.find({p, seg[5]});
            nlohmann::json list = it == st->messages.end() ? nlohmann::json::array() : it->second;
            const std::size_t limit = query_limit(req.query);
            // Drops the oldest entries from the front: with 5 messages and a limit of 2, the first
            // 3 go. The size check keeps the end iterator from moving back past the beginning.
            if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
            return Response::json(200, {{"messages", list}});
        }
    }
    return Response::json(404, {{"error", "not found"}});
}

}  // namespace

FakePersonaWeb::FakePersonaWeb(FakeBackend& backend) : state_(std::make_shared<State>()) {
    // The handler captures the state and not this, so it stays valid if the backend outlives this
    // object.
    auto st = state_;
    auto handler = [st](const Request& req) -> asio::awaitable<Response> {
        // Tested before answer is reached, so an exact reply set for a chat path does not replace
        // the upgrade.
        if (req.websocket_upgrade && req.path.ends_with("/chat-ws")) {
            const auto seg = segments(req.path);
            std::string persona = seg.size() > 3 ? seg[3] : "";
            std::string session = seg.size() > 5 ? seg[5] : "";
            std::string cookie(req.header("Cookie").value_or(""));
            Response r = Response::empty(101);
            // The strings are captured by value because the callback runs after this handler has
            // returned, when req may be gone.
            r.upgrade = [st, persona, session, cookie](std::unique_ptr<WebSocket> ws) {
                return serve_chat(st, persona, session, cookie, std::move(ws));
            };
            co_return r;
        }
        co_return answer(st, req);
    };
    backend.server().on_async("*", "/api/web/*", handler);
    backend.server().on_async("GET", "/api/models", handler);
}

void FakePersonaWeb::reply(std::string method, std::string raw_path, unsigned status, std::string body,
                           std::optional<std::string> content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    if (content_type) r.headers.emplace_back("Content-Type", *content_type);
    std::lock_guard lock(state_->mu);
    state_->exact[{std::move(method), std::move(raw_path)}] = std::move(r);
}

void FakePersonaWeb::set_personas(nlohmann::json answer) {
    std::lock_guard lock(state_->mu);
    state_->personas = std::move(answer);
}
void FakePersonaWeb::set_models(nlohmann::json answer) {
    std::lock_guard lock(state_->mu);
    state_->models = std::move(answer);
}
void FakePersonaWeb::set_sessions(const std::string& persona, nlohmann::json list) {
    std::lock_guard lock(state_->mu);
    state_->sessions[persona] = std::move(list);
}
void FakePersonaWeb::set_messages(const std::string& persona, const std::string& session, nlohmann::json list) {
    std::lock_guard lock(state_->mu);
    state_->messages[{persona, session}] = std::move(list);
}
void FakePersonaWeb::add_message(const std::string& persona, const std::string& session, nlohmann::json message) {
    std::lock_guard lock(state_->mu);
    auto& list = state_->messages[{persona, session}];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(std::move(message));
}
void FakePersonaWeb::set_chat(ChatScript script) {
    std::lock_guard lock(state_->mu);
    state_->chat = std::move(script);
}
std::vector<FakePersonaWeb::ChatFrame> FakePersonaWeb::chat_frames() const {
    std::lock_guard lock(state_->mu);
    return state_->frames;
}
std::size_t FakePersonaWeb::chats_opened() const {
    std::lock_guard lock(state_->mu);
    return state_->opened;
}
std::size_t FakePersonaWeb::chats_ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended;
}
void FakePersonaWeb::push_to_chats(const std::string& text) {
    std::list<std::shared_ptr<WebSocket>> open;
    {
        std::lock_guard lock(state_->mu);
        // The list is copied so that no lock is held while the writes are started.
        open = state_->open;
    }
    for (auto& ws : open) {
        // Each write runs detached and its result is dropped, so this function returns without
        // waiting for the frames to be sent.
        asio::co_spawn(
            asio::system_executor(),
            [ws, text]() -> asio::awaitable<void> {
                WsMessage m;
                m.data = text;
                (void)co_await ws->write(std::move(m));
            },
            asio::detached);
    }
}

}  // namespace vtn::testing
