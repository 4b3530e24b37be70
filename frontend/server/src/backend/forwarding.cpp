/*
 * Answers local routes by asking fixed backend paths and handing back the status and body. The
 * feed and persona routes go through the shared proxy helpers, the keys routes through
 * master_key_request(), which logs in first, and the model functions send their request without
 * any key. The local query is not read, and of the local body only key generation passes something
 * on.
 */
#include "backend/forwarding.hpp"

#include "auth.hpp"
#include "backend/client.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::backend {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using net::Response;

namespace {

// Posts an empty object whatever the caller sent. The nudge comes after the await, so the
// connector wakes once the backend has dealt with the change, and it is sent for a failed answer
// too. A context without a nudge is allowed.
asio::awaitable<Response> subscription(Call& call, std::string path) {
    nlohmann::json empty = nlohmann::json::object();
    auto res = co_await backend::proxy_post_json(call.ctx.state, std::move(path), std::move(empty));
    if (call.ctx.sync_nudge) call.ctx.sync_nudge->notify_one();
    co_return res;
}

// The keys routes log in first when needed, then send with the master key.
asio::awaitable<Response> master_key_request(Call& call, std::string method, std::string path,
                                             std::optional<nlohmann::json> body) {
    // Must come before the key is read, because a login made here is what stores the master key. A
    // returned response is the refusal and goes to the caller unchanged.
    if (auto refused = co_await backend::ensure_backend_connection(call.ctx.state)) co_return std::move(*refused);
    const std::string base = backend::backend_url();
    // Copies the key out inside the read, so the state is not held across the later co_await.
    auto key = call.ctx.state->read([](const state::AppState& s) { return s.master_key; });
    if (!key) co_return Response::error(403, "master key not available \u2014 wallet must be unlocked");
    http::HttpRequest req = backend::make_request(std::move(method), backend::join_url(base, path));
    req.headers.emplace_back("Authorization", "Bearer " + *key);
    // Wiped only once the header text has been built from it; doing this earlier would spoil the
    // header.
    fennimar_utils::crypto::secure_wipe(*key);
    // Tests whether a body was given, not what it holds. The list and revoke routes give none, so
    // they send no Content-Type.
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = fennimar_utils::json::to_compact(*body);
    }
    auto res = co_await backend::fetch(std::move(req), fennimar_utils::http::JsonKind::Forwarded);
    // Only a failed exchange becomes a 502. A reply with an error status, such as 404 for an
    // unknown key, keeps its own status and text.
    if (!res) co_return Response::error(502, "backend request failed: " + res.error().message.value_or(""));
    co_return Response::json_text(static_cast<unsigned>(res->status), backend::reply_text(*res));
}

}  // namespace

namespace feeds {
asio::awaitable<Response> news_list(Call& call) {
    std::string path = "/api/feeds/news";
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path)); }
asio::awaitable<Response> news_categories(Call& call) {
    std::string path = "/api/feeds/news/categories";
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path));
}
asio::awaitable<Response> news_status(Call& call) {
    std::string path = "/api/feeds/news/status";
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path));
}
asio::awaitable<Response> news_get(Call& call) {
    // Encoding keeps the id within one path segment: an id of "a?b" is sent as "a%3Fb" instead of
    // starting a query.
    std::string path = "/api/feeds/news/" + fennimar_utils::url::percent_encode(call.param("id"));
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path));
}
asio::awaitable<Response> news_subscribe(Call& call) {
    std::string path = "/api/feeds/news/subscribe";
    co_return co_await subscription(call, std::move(path)); }
asio::awaitable<Response> news_unsubscribe(Call& call) {
    std::string path = "/api/feeds/news/unsubscribe";
    co_return co_await subscription(call, std::move(path));
}
}  // namespace feeds

namespace keys {
asio::awaitable<Response> generate(Call& call) {
    std::optional<nlohmann::json> body(call.body);
    std::string method = "POST", path = "/api/keys/generate";
    co_return co_await master_key_request(call, std::move(method), std::move(path), std::move(body));
}
asio::awaitable<Response> list(Call& call) {
    std::string method = "GET", path = "/api/keys";
    std::optional<nlohmann::json> none;
    co_return co_await master_key_request(call, std::move(method), std::move(path), std::move(none));
}
asio::awaitable<Response> revoke(Call& call) {
    // Encoded as in news_get(), so the id cannot add a query to the DELETE; a plain "k1" gives
    // "/api/keys/k1".
    std::string path = "/api/keys/" + fennimar_utils::url::percent_encode(call.param("id"));
    std::string method = "DELETE";
    std::optional<nlohmann::json> none;
    co_return co_await master_key_request(call, std::move(method), std::move(path), std::move(none));
}
}  // namespace keys

namespace models {
// Gives in-process callers the parsed value instead of a response. The status is not looked at, so
// a JSON error body comes back as an ordinary value, and callers must be ready for null as well as
// for an unexpected shape.
asio::awaitable<fennimar_utils::Result<nlohmann::json>> model_catalogue() {
    auto req = backend::make_request("GET", backend::join_url(backend::backend_url(), "/api/models"));
    auto res = co_await backend::fetch(std::move(req), fennimar_utils::http::JsonKind::Models);
    if (!res) co_return fennimar_utils::fail(std::move(res.error()));
    // The reply arrived but its body could not be read in full, so this counts as null, not as an
    // error.
    if (!res->body_read) co_return nlohmann::json(nullptr);
    auto body = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Models, res->body);
    co_return body ? std::move(*body) : nlohmann::json(nullptr);
}

// Takes nothing from the call, neither state nor key. Unlike model_catalogue(), it turns a failed
// exchange into a 502 and passes the status on.
asio::awaitable<Response> list_chat_models(Call&) {
    auto req = backend::make_request("GET", backend::join_url(backend::backend_url(), "/api/models"));
    auto res = co_await backend::fetch(std::move(req), fennimar_utils::http::JsonKind::Models);
    if (!res) co_return Response::error(502, "backend request failed: " + res.error().message.value_or(""));
    co_return Response::json_text(static_cast<unsigned>(res->status), backend::reply_text(*res));
}
}  // namespace models

namespace personas {
asio::awaitable<Response> personas_list(Call& call) {
    std::string path = "/api/personas";
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path));
}
}  // namespace personas

}  // namespace velantrine::server::backend
