#include "watch/relay.hpp"

#include "backend/web_session.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/url.hpp"
#include "state/state.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using net::Response;

std::string backend_base() {
    std::string base = backend::backend_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}
}  // namespace

std::string ws_base() {
    std::string base = backend_base();
    replace_all(base, "https://", "wss://");
    replace_all(base, "http://", "ws://");
    return base;
}

std::optional<std::string> web_session_token() {
    auto store = state().with([](WatchInner& w) { return w.web_session_store; });
    if (store)
        if (auto token = store->token()) return token;
    auto dir = state::get_runtime_path();
    if (!dir) return std::nullopt;
    auto text = fu::fs::read_file_to_string(std::string(*dir) + "/session");
    if (!text) return std::nullopt;
    auto doc = fu::json::parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("token");
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::string seg(std::string_view id) { return fu::url::percent_encode(id); }

std::string status_phrase(int status) { return fu::http::status_text(status); }

namespace {

asio::awaitable<RelayResult> send(JsonKind kind, std::string method, std::string path,
                                  std::optional<std::string> content_type, std::string body) {
    auto token = web_session_token();
    if (!token) co_return std::unexpected(std::string(kNotSignedIn));
    auto request = backend::make_request(std::move(method), backend_base() + path);
    request.headers.emplace_back("Cookie", "vtn_web=" + *token);
    if (content_type) {
        request.headers.emplace_back("Content-Type", std::move(*content_type));
        request.body = std::move(body);
    }
    auto reply = co_await backend::fetch(std::move(request), kind);
    if (!reply) co_return std::unexpected(reply.error().message.value_or(reply.error().to_string()));
    co_return std::move(*reply);
}

}  // namespace

asio::awaitable<RelayResult> web_get(JsonKind kind, std::string path) {
    co_return co_await send(kind, "GET", std::move(path), std::nullopt, {});
}
asio::awaitable<RelayResult> web_post_json(JsonKind kind, std::string path, nlohmann::json body) {
    co_return co_await send(kind, "POST", std::move(path), "application/json", fu::json::to_compact(body));
}
asio::awaitable<RelayResult> web_delete(JsonKind kind, std::string path) {
    co_return co_await send(kind, "DELETE", std::move(path), std::nullopt, {});
}
asio::awaitable<RelayResult> web_post_raw(JsonKind kind, std::string path, std::string content_type, std::string body) {
    co_return co_await send(kind, "POST", std::move(path), std::move(content_type), std::move(body));
}

Response passthrough(unsigned status, std::string body) {
    Response r;
    r.status = status >= 100 && status <= 999 ? status : 502;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

Response relay_response(const RelayResult& result) {
    if (!result) return error(502, result.error());
    // A reply cut at its ceiling is a failure, never its status with an empty body.
    if (!result->body_read && is_2xx(result->status)) return error(502, "the backend's reply could not be read whole");
    return passthrough(static_cast<unsigned>(result->status), backend::reply_text(*result));
}

asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> fetch_messages(std::string persona_id,
                                                                                        std::string session_id) {
    auto res = co_await web_get(JsonKind::Session, "/api/web/personas/" + seg(persona_id) + "/sessions/" + seg(session_id) +
                                "/messages?limit=100");
    if (!res) co_return std::unexpected(res.error());
    if (!is_2xx(res->status)) co_return std::unexpected("messages fetch failed: " + status_phrase(res->status));
    auto doc = fu::http::parse_reply(fu::http::JsonKind::Session, res->body);
    if (!doc) co_return std::unexpected(doc.error().message.value_or(""));
    std::vector<nlohmann::json> out;
    if (doc->is_object())
        if (auto it = doc->find("messages"); it != doc->end() && it->is_array())
            for (auto& m : *it) out.push_back(std::move(m));
    co_return out;
}

namespace {

// The newest session not named with "::"; none when no entry fits.
std::optional<std::string> pick_session(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("sessions");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    std::optional<std::string> best;
    std::uint64_t best_at = 0;
    for (const auto& s : *it) {
        if (!s.is_object()) continue;
        if (auto n = s.find("name"); n != s.end() && n->is_string() &&
                                     n->get_ref<const std::string&>().find("::") != std::string::npos)
            continue;
        auto id = s.find("id");
        if (id == s.end() || !id->is_string()) continue;
        std::uint64_t at = 0;
        if (auto t = s.find("last_message_at"); t != s.end() && t->is_number_unsigned()) at = t->get<std::uint64_t>();
        if (!best || at > best_at) {
            best = id->get<std::string>();
            best_at = at;
        }
    }
    return best;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> resolve_session(std::string persona_id) {
    auto cached = state().with([&](WatchInner& w) -> std::optional<std::string> {
        auto it = w.session_cache.find(persona_id);
        if (it == w.session_cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) co_return *cached;
    const std::string path = "/api/web/personas/" + seg(persona_id) + "/sessions";
    auto listed = co_await web_get(JsonKind::Session, path);
    std::optional<std::string> chosen;
    if (listed && is_2xx(listed->status))
        if (auto doc = fu::http::parse_reply(fu::http::JsonKind::Session, listed->body)) chosen = pick_session(*doc);
    if (!chosen) {
        auto created = co_await web_post_json(JsonKind::Session, path, nlohmann::json::object());
        if (!created) co_return std::unexpected(created.error());
        if (!is_2xx(created->status))
            co_return std::unexpected("session create failed: " + status_phrase(created->status));
        auto doc = fu::http::parse_reply(fu::http::JsonKind::Session, created->body);
        if (!doc) co_return std::unexpected(doc.error().message.value_or(""));
        if (doc->is_object()) {
            if (auto id = doc->find("id"); id != doc->end() && id->is_string()) chosen = id->get<std::string>();
            else if (auto s = doc->find("session"); s != doc->end() && s->is_object())
                if (auto inner = s->find("id"); inner != s->end() && inner->is_string())
                    chosen = inner->get<std::string>();
        }
        if (!chosen) co_return std::unexpected(std::string("session id missing in response"));
    }
    state().with([&](WatchInner& w) { w.session_cache[persona_id] = *chosen; });
    co_return *chosen;
}

asio::awaitable<std::expected<std::string, std::string>> choose_session(const std::string& persona_id,
                                                                        const std::optional<std::string>& session_id) {
    if (session_id && !session_id->empty()) co_return *session_id;
    co_return co_await resolve_session(persona_id);
}

}  // namespace velantrine::server::watch
