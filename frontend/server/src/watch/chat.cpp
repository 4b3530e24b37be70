/*
 * Runs persona chat turns over a WebSocket and keeps what a watch needs to poll them. A waiting
 * turn sends its message, drains the socket and finds the answer by polling the message list. A
 * background turn resets the session's TurnStream once its socket is open, then leaves a writer, a
 * reader and a time limit running; the reader feeds each parsed event into the stream, and
 * turn_events answers polls from it by cursor. The read mark uses the same socket opener. Stream
 * changes happen inside state().with, which the coroutines never hold across a co_await.
 */
#include "watch/chat.hpp"

#include <boost/asio/this_coro.hpp>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "velantrine/net/ws_client.hpp"
#include "watch/relay.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using net::WebSocket;
using net::WsMessage;

namespace {

// The explicit message wins; an error without one falls back to its general text form, so callers
// have something to append to their prefix.
std::string message_of(const fu::NetError& e) { return e.message.value_or(e.to_string()); }

// Refuses control bytes, above all CR and LF, which would end the header line early; tab is
// allowed. The unsigned char matters: where char is signed, bytes from 0x80 up would be negative
// and fail the < 0x20 test.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Drops the socket's connection once `limit` has passed, unless it is gone already.
asio::awaitable<void> cut_after(std::weak_ptr<WebSocket> weak, Clock::duration limit) {
    // The sleeper holds only a weak pointer, so a long limit doesn't keep a finished socket alive:
    // once the other owners are gone, the lock below yields null and nothing happens.
    co_await clock().sleep(limit);
    if (auto ws = weak.lock()) ws->abort();
}

// Reads and throws away frames until the socket ends.
asio::awaitable<void> drain(std::shared_ptr<WebSocket> ws) {
    for (;;) {
        auto m = co_await ws->read();
        if (!m || m->kind == WsMessage::Kind::Close) co_return;
    }
}

// The value must already be known to be a string, as get_ref throws on any other type; both
// callers in assistant_reply test is_string first.
std::string trimmed(const nlohmann::json& v) { return std::string(fu::utf8::trim_white_space(v.get_ref<const std::string&>())); }

}  // namespace

// Checks the token and the cookie before connecting, so those two failures cost no network call.
// Each error text names its stage, and a socket is returned only after the first frame has been
// written.
asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_chat_socket(std::string persona_id,
                                                                                         std::string session_id,
                                                                                         std::string first_frame) {
    auto token = web_session_token();
    if (!token) co_return std::unexpected(std::string(kNotSignedIn));
    net::WsConnectOptions options;
    options.url = ws_base() + "/api/web/personas/" + seg(persona_id) + "/sessions/" + seg(session_id) + "/chat-ws";
    const std::string cookie = "vtn_web=" + *token;
    if (!valid_header_value(cookie)) co_return std::unexpected(std::string("cookie header: failed to parse header value"));
    options.headers.emplace_back("Cookie", cookie);
    auto connected = co_await net::ws_connect(std::move(options));
    if (!connected) co_return std::unexpected("chat ws connect: " + message_of(connected.error()));
    std::shared_ptr<WebSocket> ws = std::move(*connected);
    WsMessage frame;
    frame.kind = WsMessage::Kind::Text;
    frame.data = std::move(first_frame);
    // Written here, before the caller has the socket, so the opening frame can't overlap with or
    // come after anything that a writer started later sends.
    if (auto sent = co_await ws->write(std::move(frame)); !sent)
        co_return std::unexpected("chat ws send: " + message_of(sent.error()));
    co_return ws;
}

namespace {
// The ordered_json keeps the keys as listed, giving {"content":"ping","type":"send"} for "ping".
std::string turn_frame(const std::string& message) {
    return fu::json::to_compact(nlohmann::ordered_json{{"content", message}, {"type", "send"}});
}
}  // namespace

// The reply is taken from the session's message list, not from the socket: note where the list
// ends, send, then poll until an assistant message with text shows up behind that point or the
// deadline passes.
asio::awaitable<std::expected<std::string, std::string>> relay_chat(std::string persona_id, std::string message) {
    auto session = co_await resolve_session(persona_id);
    if (!session) co_return std::unexpected(session.error());
    // Must come before the socket is opened, since that sends the message: a list fetched
    // afterwards could already hold the quick reply and count it as old.
    auto baseline = co_await fetch_messages(persona_id, *session);
    std::optional<std::string> baseline_id;
    std::size_t baseline_count = 0;
    if (baseline) {
        baseline_count = baseline->size();
        // An empty list leaves baseline_id unset, so the polls below start at index 0 and every
        // message counts as new.
        if (!baseline->empty())
            if (auto it = baseline->back().find("id"); baseline->back().is_object() && it != baseline->back().end() &&
                                                      it->is_string())
                baseline_id = it->get<std::string>();
    }
    auto ws = co_await open_chat_socket(persona_id, *session, turn_frame(message));
    if (!ws) co_return std::unexpected(ws.error());
    // Keeps incoming frames from piling up unread while the loop polls. It ends with the socket,
    // which the abort after the loop brings about.
    fu::async::spawn(co_await asio::this_coro::executor, drain(*ws), "watch chat drain");

    std::optional<std::string> reply;
    // 180 s in steps of 1.5 s allow at most 120 polls, fewer when the fetches themselves take
    // time.
    const auto deadline = clock().now() + kReplyWait;
    while (!reply && clock().now() < deadline) {
        co_await clock().sleep(kPollEvery);
        auto list = co_await fetch_messages(persona_id, *session);
        // One failed fetch doesn't fail the turn; the next poll tries again until the deadline.
        if (!list) continue;
        std::size_t start = 0;
        if (baseline_id) {
            // Used when the baseline message isn't in this list. Otherwise the search by id
            // decides, which also holds if the list now begins later: with baseline [a, b], a list
            // [b, c, d] gives start 1, so d and then c are examined.
            start = baseline_count;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto& m = (*list)[i];
                if (m.is_object())
                    if (auto it = m.find("id"); it != m.end() && it->is_string() && *it == *baseline_id) {
                        start = i + 1;
                        break;
                    }
            }
        }
        // Goes from the newest message back, so a trailing tool result or an assistant message
        // without text is passed over. Counting i down to start + 1 and reading i - 1 avoids
        // wrapping the unsigned index below zero.
        for (std::size_t i = list->size(); i > start; --i)
            if ((reply = assistant_reply((*list)[i - 1]))) break;
    }
    (*ws)->abort();
    if (!reply) co_return std::unexpected(std::string("timed out waiting for the persona reply"));
    co_return *reply;
}

namespace {

// The message at the end, in place of an earlier form of it.
void keep_newest(TurnStream& t, nlohmann::json message) {
    // Only a message with a string id can replace an earlier one; others are simply appended. As
    // each insertion removes its predecessor, there is at most one match and the loop may stop
    // there.
    if (message.is_object())
        if (const auto id = message.find("id"); id != message.end() && id->is_string())
            for (std::size_t i = 0; i < t.messages.size(); ++i) {
                const auto other = t.messages[i].is_object() ? t.messages[i].find("id") : t.messages[i].end();
                if (t.messages[i].is_object() && other != t.messages[i].end() && *other == *id) {
                    t.messages.erase(t.messages.begin() + static_cast<std::ptrdiff_t>(i));
                    // messages and positions are parallel, so both lose the same index; otherwise
                    // turn_events would compare later messages with the wrong positions.
                    t.positions.erase(t.positions.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
    t.messages.push_back(std::move(message));
    // A position is not reused between resets. If a is at 1 and next_position is 2, a newer a
    // moves to 2 and position 1 stays a gap, so a watch at cursor 2 still receives it.
    t.positions.push_back(t.next_position++);
}

}  // namespace

void apply_turn_event(const std::string& session_id, nlohmann::json event) {
    // Declared outside the lambda so that a sender given up on idle is released after state().with
    // has returned, not inside it.
    std::shared_ptr<TurnSender> dropped;
    state().with([&](WatchInner& w) {
        // Creates the record for an unknown session, even if the event turns out to be ignored
        // below.
        TurnStream& t = w.turns[session_id];
        if (!event.is_object()) return;
        auto type_it = event.find("type");
        if (type_it == event.end() || !type_it->is_string()) return;
        const std::string type = type_it->get<std::string>();
        auto messages = event.find("messages");
        const bool has_list = messages != event.end() && messages->is_array();
        if (type == "init") {
            // An init without a list changes nothing; one with a list replaces the messages and
            // restarts positions at 0. Status and details stay as they are.
            if (!has_list) return;
            t.messages.clear();
            t.positions.clear();
            t.next_position = 0;
            for (auto& m : *messages) keep_newest(t, std::move(m));
        } else if (type == "delta") {
            if (has_list)
                for (auto& m : *messages) keep_newest(t, std::move(m));
        } else if (type == "status" || type == "state" || type == "idle") {
            auto s = event.find("state");
            // A status or state event without a string state sets an empty status. An idle event
            // needs no state field, and either way of reaching "idle" gives up the sender.
            t.status = type == "idle" ? "idle" : (s != event.end() && s->is_string() ? s->get<std::string>() : "");
            if (t.status == "idle") dropped = std::move(t.sender);
        } else if (type == "details_backfill") {
            // Stored beside the stream by id, without a new position: the cursor doesn't move, and
            // the full form shows when turn_events next returns that message.
            if (has_list)
                for (auto& m : *messages)
                    if (m.is_object())
                        if (auto id = m.find("id"); id != m.end() && id->is_string()) {
                            // Named first: the value moves before the key is read.
                            std::string key = id->get<std::string>();
                            t.details[std::move(key)] = std::move(m);
                        }
        }
    });
}

// A cursor is the next position a watch hasn't seen. With messages at 0, 1 and 2, cursor 1 yields
// the last two and a new cursor of 3; a cursor past the end yields an empty list and also 3.
nlohmann::json turn_events(const TurnStream& t, std::uint64_t cursor) {
    auto tail = nlohmann::json::array();
    for (std::size_t i = 0; i < t.messages.size(); ++i) {
        if (t.positions[i] < cursor) continue;
        const nlohmann::json& m = t.messages[i];
        // Points into the stream, so only the chosen form is copied into the answer. The caller
        // must keep the stream unchanged during the call.
        const nlohmann::json* shown = &m;
        if (m.is_object())
            if (auto id = m.find("id"); id != m.end() && id->is_string())
                if (auto d = t.details.find(id->get<std::string>()); d != t.details.end()) shown = &d->second;
        tail.push_back(*shown);
    }
    return nlohmann::json{{"cursor", t.next_position}, {"messages", std::move(tail)}, {"status", t.status}};
}

namespace {

// The one place that writes after the opening frame, so queued frames go out one at a time and in
// order. It stops when the queue gives no more or a write fails.
asio::awaitable<void> turn_writer(std::shared_ptr<WebSocket> ws, std::shared_ptr<TurnSender::Queue> queue) {
    for (;;) {
        auto next = co_await queue->receive();
        if (!next) co_return;
        if (!co_await ws->write(std::move(*next))) co_return;
    }
}

asio::awaitable<void> turn_reader(std::shared_ptr<WebSocket> ws, std::string session_id) {
    for (;;) {
        auto m = co_await ws->read();
        if (!m || m->kind == WsMessage::Kind::Close) co_return;
        if (m->kind != WsMessage::Kind::Text) continue;
        auto event = fu::json::parse_json(m->data);
        // Text that doesn't parse is skipped, as are non-text frames; only a failed read or a
        // close frame ends the reader.
        if (!event) continue;
        apply_turn_event(session_id, std::move(*event));
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ws_send_turn(std::string persona_id, std::string session_id,
                                                               std::string message) {
    // Opened before the record is touched, so a failed send leaves the previous turn's messages
    // and status readable.
    auto ws = co_await open_chat_socket(persona_id, session_id, turn_frame(message));
    if (!ws) co_return std::unexpected(ws.error());
    // The size limit is the largest possible, so in effect the queue never fills.
    auto queue = std::make_shared<TurnSender::Queue>(std::numeric_limits<std::size_t>::max());
    auto sender = std::make_shared<TurnSender>(queue);
    std::shared_ptr<TurnSender> replaced;
    state().with([&](WatchInner& w) {
        TurnStream& t = w.turns[session_id];
        // The reset comes before the reader is spawned; the other way round it could wipe the init
        // event of the new turn.
        t.status = "working";
        t.messages.clear();
        t.positions.clear();
        t.next_position = 0;
        t.details.clear();
        replaced = std::exchange(t.sender, sender);
    });
    // The replaced sender is released outside state().with. Dropping the local one too leaves the
    // record's reference as the one that idle later gives up.
    replaced.reset();
    sender.reset();
    auto ex = co_await asio::this_coro::executor;
    fu::async::spawn(ex, turn_writer(*ws, std::move(queue)), "watch turn writer");
    fu::async::spawn(ex, cut_after(*ws, kTurnReaderLimit), "watch turn time limit");
    fu::async::spawn(ex, turn_reader(*ws, session_id), "watch turn reader");
    co_return std::expected<void, std::string>{};
}

// Looks up the session's message count and sends it as read_upto, then waits for the peer to close
// or for 3 s to pass.
asio::awaitable<std::expected<void, std::string>> mark_session_read(std::string persona_id, std::string session_id) {
    auto listed = co_await web_get(JsonKind::Session, "/api/web/personas/" + seg(persona_id) + "/sessions");
    if (!listed) co_return std::unexpected(listed.error());
    if (!is_2xx(listed->status)) co_return std::unexpected("sessions status " + status_phrase(listed->status));
    if (!listed->body_read) co_return std::unexpected(std::string("sessions parse: error reading the body"));
    auto doc = fu::http::parse_reply(fu::http::JsonKind::Session, listed->body);
    if (!doc) co_return std::unexpected("sessions parse: " + message_of(doc.error()));
    std::uint64_t count = 0;
    if (doc->is_object())
        if (auto list = doc->find("sessions"); list != doc->end() && list->is_array())
            for (const auto& s : *list) {
                if (!s.is_object()) continue;
                auto id = s.find("id");
                // The first entry with this id decides, because of the break below, even if its
                // count is unusable.
                if (id == s.end() || !id->is_string() || *id != session_id) continue;
                // A fraction, a negative number or a missing field leaves count at 0, which
                // returns success without opening a socket.
                if (auto c = s.find("message_count"); c != s.end() && c->is_number_unsigned()) count = c->get<std::uint64_t>();
                else if (c != s.end() && c->is_number_integer() && c->get<std::int64_t>() >= 0) count = c->get<std::uint64_t>();
                break;
            }
    if (count == 0) co_return std::expected<void, std::string>{};
    const std::string frame = fu::json::to_compact(nlohmann::ordered_json{{"read_upto", count}, {"type", "read"}});
    auto ws = co_await open_chat_socket(persona_id, session_id, frame);
    if (!ws) co_return std::unexpected(ws.error());
    fu::async::spawn(co_await asio::this_coro::executor, cut_after(*ws, kReadMarkLinger), "watch read mark limit");
    // Nothing here is stored; reading on gives the peer time to take the mark. cut_after ends this
    // wait if the peer keeps sending.
    co_await drain(*ws);
    (*ws)->abort();
    co_return std::expected<void, std::string>{};
}

// Trimmed content is preferred. If it is blank, the first usable "respond" tool call supplies the
// text; calls with another name never count as a reply.
std::optional<std::string> assistant_reply(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    auto role = m.find("role");
    if (role == m.end() || *role != "assistant") return std::nullopt;
    if (auto c = m.find("content"); c != m.end() && c->is_string())
        if (auto text = trimmed(*c); !text.empty()) return text;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) return std::nullopt;
    for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        auto fn = call.find("function");
        if (fn == call.end() || !fn->is_object()) continue;
        auto name = fn->find("name");
        auto args = fn->find("arguments");
        if (name == fn->end() || *name != "respond" || args == fn->end() || !args->is_string()) continue;
        // The arguments are JSON held in a string, so they need parsing of their own. A call that
        // doesn't parse is passed over and the next one is tried.
        auto parsed = fu::json::parse_json(args->get_ref<const std::string&>());
        if (!parsed || !parsed->is_object()) continue;
        // The order sets the preference, but a blank value doesn't stop the search:
        // {"content":"","text":"t"} gives "t".
        for (const char* key : {"content", "message", "text"})
            if (auto v = parsed->find(key); v != parsed->end() && v->is_string())
                if (auto text = trimmed(*v); !text.empty()) return text;
    }
    return std::nullopt;
}

nlohmann::json strip_message_for_watch(const nlohmann::json& message) {
    nlohmann::json m = message;
    if (!m.is_object()) return m;
    if (auto r = m.find("reasoning"); r != m.end() && r->is_string()) {
        // Counted in characters, so "héllo" gives 5 although it takes 6 bytes in UTF-8. It must be
        // read before the erase, which destroys the string.
        const auto len = fu::utf8::count_chars(r->get_ref<const std::string&>());
        m.erase("reasoning");
        m["reasoning_len"] = len;
    }
    if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array())
        for (auto& call : *calls) {
            if (!call.is_object()) continue;
            auto fn = call.find("function");
            if (fn == call.end() || !fn->is_object()) continue;
            auto name = fn->find("name");
            const bool keep = name != fn->end() && (*name == "done" || *name == "respond");
            // Also adds the field where the call had none, so every call blanked here ends up with
            // parseable arguments.
            if (!keep) (*fn)["arguments"] = "{}";
        }
    if (auto role = m.find("role"); role != m.end() && *role == "tool") {
        bool whole = false;
        auto meta = m.find("tool_metadata");
        // Presence is what counts: a null file_attachment still keeps the result whole, unless the
        // tool is one of the two named below.
        if (meta != m.end() && meta->is_object() && meta->contains("file_attachment")) {
            auto tool = m.find("tool_name");
            whole = !(tool != m.end() && (*tool == "video_watch" || *tool == "image_view"));
        }
        if (!whole) {
            m.erase("tool_metadata");
            m["content"] = "";
        }
    }
    return m;
}

}  // namespace velantrine::server::watch
