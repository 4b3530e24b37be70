// The external wallet login: a wallet this device does not hold signs at the
// backend's login link, and the token it earns becomes the master key.
#include <mutex>

#include <spdlog/spdlog.h>

#include "auth.hpp"
#include "backend/client.hpp"
#include "config.hpp"
#include "backend/credential_store.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "backend/web_auth.hpp"
#include "backend/web_auth_exchange.hpp"

namespace velantrine::server::backend::web_auth {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace http = fennimar_utils::http;
namespace json = fennimar_utils::json;
using net::Response;

namespace {

// The web session keeps its token under another item name, so saving or clearing one login leaves
// the other's token alone.
constexpr const char* kTokenItem = "external-session";

// Both fields are required: a 2xx reply that lacks the link ends as a 502 in external_challenge,
// not as an empty link on the page.
struct ExternalChallenge {
    std::string nonce;
    std::string url;
};
fu::Status read_json(const json::Value& v, ExternalChallenge& out) {
    json::RecordReader r(v, "struct ExternalChallenge");
    r.required("nonce", out.nonce);
    r.required("url", out.url);
    return r.finish();
}

struct ExternalToken {
    std::string token;
    std::string address;
};
fu::Status read_json(const json::Value& v, ExternalToken& out) {
    json::RecordReader r(v, "struct ExternalToken");
    // Read through read_secret_text because external_complete puts the parse error into its reply:
    // a token of the wrong type, say the number 987654321, must not be quoted there.
    r.custom("token", json::Presence::Required,
             [&out](const json::Value& t) { return backend::read_secret_text(t, out.token); });
    r.required("address", out.address);
    return r.finish();
}

// Both fields have defaults so that one reader takes the present file, which holds just the
// address, and an older one that also carries master_key. A field that is absent reads as empty,
// and load_external_session decides what that means.
struct StoredExternalSession {
    std::string address;
    std::string master_key;
};
fu::Status read_json(const json::Value& v, StoredExternalSession& out) {
    json::RecordReader r(v, "struct StoredExternalSession");
    r.defaulted("address", out.address);
    r.defaulted("master_key", out.master_key);
    return r.finish();
}

// Saving and clearing run one at a time so the file and the item end with one login.
std::mutex g_store_mutex;

std::filesystem::path session_path() { return runtime_dir() / "external_session"; }

// Leaves the token out; for 0xext the file reads {"address":"0xext"}.
std::string file_text(const std::string& address) {
    return json::to_compact(nlohmann::ordered_json{{"address", address}});
}

std::string error_text(const fu::NetError& e) { return e.message.value_or(""); }

// Forgets the local wallet's keys as a lock does, but keeps the new login.
void drop_wallet_keys(state::AppState& s) {
    // Runs inside the caller's state write, so the old wallet's keys go in the same step that
    // brings in the new master key.
    s.clear_wallet_keys();
    s.session_passphrase.reset();
}

}  // namespace

// Gives nothing when the file is absent or does not parse, when the address is empty, or when the
// credential store yields no token. A failed read of the credential store counts as no token too.
std::optional<ExternalSession> load_external_session() {
    // Taken for the whole read, as a move of an old token writes the file.
    std::lock_guard lock(g_store_mutex);
    const auto path = session_path();
    auto text = fu::fs::read_file_to_string(path);
    if (!text) return std::nullopt;
    auto stored = json::parse_record<StoredExternalSession>(*text);
    if (!stored) return std::nullopt;
    auto creds = backend::credentials::credential_store();
    std::string token;
    if (!stored->master_key.empty()) {
        // An older file carried the token itself: move it into the credential store.
        token = stored->master_key;
        const bool put = creds->put(kTokenItem, token).has_value();
        // When the put failed, the || stops before the write and the file keeps its token, so the
        // next load tries the move again. The login is returned either way.
        if (!put || !fu::fs::write_secret_file(path, file_text(stored->address)))
            spdlog::warn("failed to persist TUI external session");
        fu::crypto::secure_wipe(stored->master_key);
    } else if (auto held = creds->get(kTokenItem); held && *held) {
        // Two checks: the first for a store that failed to answer, the second for an item that is
        // not there.
        token = std::move(**held);
    }
    if (stored->address.empty() || token.empty()) return std::nullopt;
    return ExternalSession{std::move(token), std::move(stored->address)};
}

// Both writes are tried whatever the other's result. A failure is only logged, so the sign-in goes
// on in memory but may not be there to restore later.
void save_external_session(const std::string& master_key, const std::string& address) {
    std::lock_guard lock(g_store_mutex);
    const bool put = backend::credentials::credential_store()->put(kTokenItem, master_key).has_value();
    const bool wrote = fu::fs::write_secret_file(session_path(), file_text(address)).has_value();
    if (!put || !wrote) spdlog::warn("failed to persist TUI external session");
}

// Touches the stored login only; a master key already in the state stays in use. Clearing twice is
// harmless, as a missing file is no error to remove and the results are ignored.
void clear_external_session() {
    std::lock_guard lock(g_store_mutex);
    std::error_code ignored;
    std::filesystem::remove(session_path(), ignored);
    (void)backend::credentials::credential_store()->remove(kTokenItem);
}

asio::awaitable<Response> external_challenge(Call&) {
    std::string consumer = "tui";
    auto res = co_await webauth_challenge(std::move(consumer));
    if (!res) {
        spdlog::warn("external webauth challenge failed: {}", error_text(res.error()));
        co_return Response::error(502, "backend unavailable");
    }
    if (!fennimar_utils::http::is_2xx(res->status))
        co_return Response::error(502, "webauth challenge failed: " + http::status_text(res->status));
    auto challenge = json::parse_record<ExternalChallenge>(res->body);
    if (!challenge) co_return Response::error(502, "invalid challenge response: " + error_text(challenge.error()));
    co_return Response::json(200, nlohmann::json{{"nonce", challenge->nonce}, {"url", challenge->url}});
}

asio::awaitable<Response> external_status(Call& call) {
    // The nonce comes from the request's path, so it is encoded to stay one segment: a slash in it
    // becomes %2F and cannot lead to another backend route.
    const std::string path = "/api/auth/webauth/" + fennimar_utils::url::percent_encode(call.param("nonce")) + "/status";
    http::HttpRequest req = backend::make_request("GET", backend::join_url(backend::backend_url(), path));
    auto res = co_await backend::fetch(std::move(req), fennimar_utils::http::JsonKind::Forwarded);
    if (!res) co_return Response::error(502, "backend unavailable: " + error_text(res.error()));
    // Passes the backend's status and body through, so a 404 with {"status":"unknown"} reaches the
    // page as a 404.
    co_return Response::json_text(static_cast<unsigned>(res->status), backend::reply_text(*res));
}

asio::awaitable<Response> external_complete(Call& call) {
    std::string nonce = call.param("nonce"), step = "token";
    auto res = co_await webauth_get(std::move(nonce), std::move(step));
    if (!res) co_return Response::error(502, "backend unavailable: " + error_text(res.error()));
    // Whatever the backend's refusal, the page sees 401: a 404 for a link not yet signed and a 500
    // look the same here.
    if (!fennimar_utils::http::is_2xx(res->status)) co_return Response::error(401, "the login link is not authenticated yet or has expired");
    auto token = json::parse_record<ExternalToken>(res->body);
    if (!token) co_return Response::error(502, "invalid token response: " + error_text(token.error()));

    std::string admin = auth::generate_admin_token();
    // One write switches the whole login, so no reader meets the new master key with the old
    // address. Admin tokens are added to, not replaced: those issued before stay valid.
    call.ctx.state->write([&](state::AppState& s) {
        s.master_key = token->token;
        s.external_address = token->address;
        s.session_active = false;
        s.admin_tokens.insert(admin);
        drop_wallet_keys(s);
    });
    // Must come before the wipe below, which empties the token this call still reads. The state
    // holds its own copy.
    save_external_session(token->token, token->address);
    fu::crypto::secure_wipe(token->token);
    spdlog::info("external wallet signed in as {}", token->address);
    co_return Response::json(200, nlohmann::json{{"address", token->address}, {"admin_token", admin}});
}

asio::awaitable<Response> restore_external_session(Call& call) {
    auto& state = call.ctx.state;
    if (state->read([](const state::AppState& s) { return s.session_active; }))
        co_return Response::error(409, "a local wallet session is already active");
    auto stored = load_external_session();
    if (!stored) co_return Response::error(404, "no persisted external session");
    // The stored login goes into the state before it is known to be good, because backend_get is
    // handed the state and no token. Each path that does not succeed has to take it out again.
    state->write([&](state::AppState& s) {
        s.master_key = stored->token;
        s.external_address = stored->address;
        s.session_active = false;
    });
    fu::crypto::secure_wipe(stored->token);

    std::string path = "/api/credits/balance";
    auto check = co_await backend::backend_get(state, std::move(path), fennimar_utils::http::JsonKind::Credits);
    if (check && fennimar_utils::http::is_2xx(check->status)) {
        // Issued only after the backend accepted the token, so a failed restore leaves no admin
        // token behind.
        std::string admin = auth::generate_admin_token();
        state->write([&](state::AppState& s) { s.admin_tokens.insert(admin); });
        spdlog::info("restored external wallet session as {}", stored->address);
        co_return Response::json(200, nlohmann::json{{"address", stored->address}, {"admin_token", admin}});
    }
    state->write([](state::AppState& s) {
        s.master_key.reset();
        s.external_address.reset();
    });
    // Only 401 and 403 mean the login itself is refused and delete it. After a 500 or no answer it
    // stays stored, and a later restore can succeed.
    if (check && (check->status == 401 || check->status == 403)) {
        clear_external_session();
        co_return Response::error(401, "the external wallet session has expired");
    }
    co_return Response::error(502, "could not reach the backend to restore the session");
}

asio::awaitable<Response> clear_external_session_endpoint(Call&) {
    clear_external_session();
    co_return Response::json(200, nlohmann::json{{"status", "ok"}});
}

}  // namespace velantrine::server::backend::web_auth
