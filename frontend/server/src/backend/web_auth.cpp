/*
 * Signs the wallet in to the backend by a nonce exchange: a challenge is requested, its nonce
 * signed with the main wallet's key, the signature submitted, and the session token read from the
 * vtn_web cookie of the last reply. One coroutine runs that exchange, and another decides whether
 * the stored session can be reused or must be replaced. A failed attempt is retried by a polling
 * loop whose growing delay lives in one process-wide object. The routes at the end report the
 * sign-in state, name or drop the stored session, and sign a login link from another device with
 * the same key.
 */
#include "backend/web_auth.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

#include "auth.hpp"
#include "backend/client.hpp"
#include "native/biometric.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "wallet/files.hpp"
#include "platform.hpp"
#include "backend/web_auth_exchange.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::backend::web_auth {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace http = fennimar_utils::http;
namespace json = fennimar_utils::json;
using net::Response;

namespace {

struct WebauthChallenge {
    std::string nonce;
};
fu::Status read_json(const json::Value& v, WebauthChallenge& out) {
    json::RecordReader r(v, "struct WebauthChallenge");
    r.required("nonce", out.nonce);
    return r.finish();
}

struct SessionAddressRequest {
    std::string address;
    // When absent, the stored auth mode is left as it is.
    std::optional<std::string> mode;
};
fu::Status read_json(const json::Value& v, SessionAddressRequest& out) {
    json::RecordReader r(v, "struct SessionAddressRequest");
    r.required("address", out.address);
    r.optional("mode", out.mode);
    return r.finish();
}

struct ApproveDeviceLinkRequest {
    std::string url;
};
fu::Status read_json(const json::Value& v, ApproveDeviceLinkRequest& out) {
    json::RecordReader r(v, "struct ApproveDeviceLinkRequest");
    r.required("url", out.url);
    return r.finish();
}

// Passes tab and bytes 32 to 126. A single other byte, such as a newline or 0x80, rejects the
// whole value; an empty value passes.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

// An absent value becomes JSON null, so the key still appears in the reply.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

// ---- backend exchange ----

asio::awaitable<fu::Result<http::HttpResponse>> webauth_challenge(std::string consumer) {
    http::HttpRequest req = backend::make_request("POST", backend::join_url(backend::backend_url(),
                                                                             "/api/auth/webauth/challenge"));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::to_compact(nlohmann::json{{"consumer", consumer}, {"device_os", device_os()}});
    auto* client = co_await backend::http_client();
    co_return co_await client->send(std::move(req), fennimar_utils::http::JsonKind::Login);
}

// The strings are taken by value because a coroutine keeps its parameters in its own frame.
// References could dangle once the caller's strings are gone and this is still waiting on the
// network.
asio::awaitable<fu::Result<http::HttpResponse>> webauth_submit(std::string nonce, std::string address,
                                                               std::string signature) {
    http::HttpRequest req = backend::make_request("POST", backend::join_url(backend::backend_url(),
                                                                             "/api/auth/webauth"));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::to_compact(nlohmann::json{{"nonce", nonce}, {"address", address}, {"signature", signature}});
    auto* client = co_await backend::http_client();
    co_return co_await client->send(std::move(req), fennimar_utils::http::JsonKind::Login);
}

asio::awaitable<fu::Result<http::HttpResponse>> webauth_get(std::string nonce, std::string step) {
    // Only the nonce is escaped. The step goes into the path as given, so it must already be a
    // plain path segment, like the "token" that mint_web_session passes.
    const std::string path = "/api/auth/webauth/" + fennimar_utils::url::percent_encode(nonce) + "/" + step;
    http::HttpRequest req = backend::make_request("GET", backend::join_url(backend::backend_url(), path));
    auto* client = co_await backend::http_client();
    co_return co_await client->send(std::move(req), fennimar_utils::http::JsonKind::Login);
}

std::string device_os() {
    // The backend names operating systems the way their makers write them.
    const std::string_view os = os_name();
    if (os == "linux") return "Linux";
    if (os == "macos") return "macOS";
    // A name other than the two above is sent unchanged.
    return std::string(os);
}

// ---- functions ----

std::optional<std::string> extract_session_cookie(std::string_view value) {
    constexpr std::string_view prefix = "vtn_web=";
    // The match is case-sensitive and must start at the first character. "vtn_web=abc; Path=/"
    // gives "abc", while "vtn_web=; Max-Age=0" gives nothing, so a cookie being cleared is not
    // taken for a session.
    if (!value.starts_with(prefix)) return std::nullopt;
    std::string_view rest = value.substr(prefix.size());
    // Without a semicolon, find returns npos and substr keeps the whole rest.
    rest = fennimar_utils::utf8::trim_ascii_space(rest.substr(0, rest.find(';')));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Accepts a bare nonce or a link that ends in one. For "/a/<nonce>/web?x=1" the query is cut
// first, the pieces are "a", the nonce and "web", the last is dropped, and the nonce is then
// checked for its shape.
std::optional<std::string> extract_webauth_nonce(std::string_view text) {
    text = fennimar_utils::utf8::trim_ascii_space(text);
    text = text.substr(0, text.find_first_of("?#"));
    std::vector<std::string_view> pieces;
    // With no slash left, end is the text's size and start moves one past it, which ends the loop.
    // Empty pieces are skipped, so doubled or trailing slashes do no harm.
    for (std::size_t start = 0; start <= text.size();) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // At most one such suffix is removed.
    if (!pieces.empty() && (pieces.back() == "web" || pieces.back() == "wallet")) pieces.pop_back();
    if (pieces.empty()) return std::nullopt;
    const std::string_view nonce = pieces.back();
    if (nonce.size() != 36) return std::nullopt;
    // The shape is hex digits in groups of 8, 4, 4, 4 and 12, in either case, with dashes at
    // indexes 8, 13, 18 and 23.
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        const char c = nonce[i];
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both ways: a dash in a digit's place, or something else in a dash's place.
        if (dash_place != (c == '-')) return std::nullopt;
        if (!dash_place && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::string(nonce);
}

asio::awaitable<bool> validate_web_session(std::string token) {
    http::HttpRequest req =
        backend::make_request("GET", backend::join_url(backend::backend_url(), "/api/web/dashboard"));
    req.headers.emplace_back("Cookie", "vtn_web=" + token);
    // The header has its copy by now, so the parameter can be wiped before the coroutine waits on
    // the network.
    fu::crypto::secure_wipe(token);
    auto* client = co_await backend::http_client();
    auto res = co_await client->send(std::move(req), fennimar_utils::http::JsonKind::Usage);
    // A request that could not be sent and a non-2xx reply both give false, so an unreachable
    // backend looks the same as an expired session to the caller.
    co_return res && fennimar_utils::http::is_2xx(res->status);
}

// The steps must run in this order, since the nonce from the challenge ties the signature and the
// token request together. Any failed step ends the exchange with an error, and nothing is stored
// here.
asio::awaitable<fu::Result<std::string>> mint_web_session(std::string address, fu::crypto::SecureBuffer key) {
    std::string consumer = "web";
    auto challenge = co_await webauth_challenge(std::move(consumer));
    if (!challenge) co_return fu::fail(fu::extend_err(std::move(challenge.error()), "requesting webauth challenge"));
    if (!fennimar_utils::http::is_2xx(challenge->status))
        co_return fu::err("webauth challenge failed: " + http::status_text(challenge->status));
    auto parsed = json::parse_record<WebauthChallenge>(challenge->body);
    if (!parsed) co_return fu::fail(fu::extend_err(std::move(parsed.error()), "parsing webauth challenge"));
    // Checked before signing, so the wallet key is not used on just any text the backend returns.
    if (!backend::is_login_nonce(parsed->nonce, backend::backend_url())) co_return fu::err("the backend's challenge is not a login nonce");
    auto signature = backend::sign_personal_message(parsed->nonce, key);
    // The key is needed for the one signature only. Clearing it before the error check covers both
    // outcomes, and it is gone before the next network wait.
    key.clear();
    if (!signature) co_return fu::fail(std::move(signature.error()));

    auto submit = co_await webauth_submit(parsed->nonce, address, *signature);
    if (!submit) co_return fu::fail(fu::extend_err(std::move(submit.error()), "submitting webauth signature"));
    if (!fennimar_utils::http::is_2xx(submit->status)) co_return fu::err("webauth submit failed: " + backend::body_text(*submit));

    std::string step = "token";
    auto token = co_await webauth_get(parsed->nonce, std::move(step));
    if (!token) co_return fu::fail(fu::extend_err(std::move(token.error()), "retrieving webauth token"));
    if (!fennimar_utils::http::is_2xx(token->status)) co_return fu::err("webauth token failed: " + http::status_text(token->status));
    // A reply may carry several Set-Cookie headers. The first one with a usable session value
    // wins; the others are passed over, and header names match in any case.
    for (const auto& [name, value] : token->headers) {
        if (!net::iequals(name, "set-cookie") || !visible_ascii(value)) continue;
        if (auto found = extract_session_cookie(value)) co_return std::move(*found);
    }
    co_return fu::err("webauth token response carried no vtn_web cookie");
}

// Sets the next attempt by the current delay, then doubles the delay for the failure after it. At
// a delay of 10 s, the retry is due 10 s after now and the next delay is 20 s, or kLongest if that
// is shorter.
void MintPace::failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    due_ = now + delay_;
    delay_ = std::min(delay_ * 2, kLongest);
}

// With due_ empty, due() answers false until another failure is recorded, and the delay starts
// over from kFirst.
void MintPace::minted() {
    std::lock_guard lock(mutex_);
    due_.reset();
    delay_ = kFirst;
}

bool MintPace::due(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return due_ && now >= *due_;
}

MintPace& mint_pace() {
    // One instance for the whole process, so the loop and other callers share the same delay. C++
    // makes its first construction thread-safe.
    static MintPace pace;
    return pace;
}

// Brings the store in line with the main wallet: keeps a stored session that the backend still
// accepts, otherwise mints a new one. Both pointers are held by value so the objects outlive the
// waits.
asio::awaitable<void> mint_and_store_for_main(state::SharedState state, std::shared_ptr<backend::proxy::WebSessionStore> store) {
    clear_external_session();
    if (!store || !store->session_file()) co_return;
    auto main = state->read([](const state::AppState& s) { return backend::main_wallet(s); });
    // No main wallet means no attempt, so the pace is left untouched.
    if (!main) co_return;
    store->set_auth_mode(std::string("local"));

    const auto token = store->token();
    const auto address = store->address();
    // Hex addresses may differ in letter case alone and still name the same account.
    if (token && address && net::iequals(*address, main->address)) {
        // Validation wipes the string it is given, so it gets a copy.
        std::string t = *token;
        if (co_await validate_web_session(std::move(t))) {
            spdlog::debug("reused persisted web session for local wallet {}", main->address);
            mint_pace().minted();
            co_return;
        }
    }
    // Another account's session is never used for this one, not even while
    // the mint is on its way: without a session the web app is signed out.
    if (address && !net::iequals(*address, main->address)) store->set_session(std::nullopt, main->address);
    // The address is copied because it is used again after the mint; the key is moved, as nothing
    // here needs it afterwards.
    std::string addr = main->address;
    auto minted = co_await mint_web_session(std::move(addr), std::move(main->key));
    if (minted) {
        store->set_session(std::move(*minted), main->address);
        mint_pace().minted();
        spdlog::info("web session minted for local wallet {}", main->address);
    } else {
        spdlog::warn("failed to mint web session for local wallet: {}", minted.error().to_string());
        // A token may still be in the store, such as one for this address that did not pass
        // validation above. Then no retry is scheduled; only an empty store sets one.
        if (store->token()) mint_pace().minted();
        else mint_pace().failed(MintPace::Clock::now());
    }
}

// Does nothing until a recorded failure has come due. While no main wallet is available the due
// time stays set, so later ticks ask again.
asio::awaitable<void> retry_mint_if_due(state::SharedState state, std::shared_ptr<backend::proxy::WebSessionStore> store,
                                        MintPace::Clock::time_point now) {
    if (!store || !mint_pace().due(now)) co_return;
    // A session has been stored since the failure, so the pending retry is dropped.
    if (store->token()) {
        mint_pace().minted();
        co_return;
    }
    // A locked wallet waits for its unlock, which mints anyway.
    if (!state->read([](const state::AppState& s) { return backend::main_wallet(s).has_value(); })) co_return;
    co_await mint_and_store_for_main(std::move(state), std::move(store));
}

// Polls for as long as the executor runs it. Each retry is awaited before the timer is set again,
// so retries from this loop never overlap, and a due time is met at the first tick after it.
asio::awaitable<void> keep_minting(state::SharedState state, std::shared_ptr<backend::proxy::WebSessionStore> store) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(std::chrono::seconds(5));
        // as_tuple returns the error as a value, so a cancelled timer ends the loop quietly
        // instead of throwing.
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await retry_mint_if_due(state, store, MintPace::Clock::now());
    }
}

// ---- routes ----

asio::awaitable<Response> auth_status(Call& call) {
    const bool wallet_exists = wallet::seed_exists() || wallet::key_exists();
    const auto& store = call.ctx.web_sessions;
    const auto mode = store ? store->auth_mode() : std::nullopt;
    const auto token = store ? store->token() : std::nullopt;
    const auto address = store ? store->address() : std::nullopt;
    const auto bio = native::biometric::status();
    // Both values come from one read, so they describe the same moment.
    const auto [active, main_address] = call.ctx.state->read([](const state::AppState& s) {
        const auto it = s.evm_addresses.find(wallet::wallet_id(0));
        return std::pair{s.session_active,
                         it == s.evm_addresses.end() ? std::optional<std::string>{} : std::optional{it->second}};
    });

    nlohmann::json out;
    // The order matters: an external session with a token is reported first, even when a local
    // wallet exists and is locked. An empty mode compares unequal to "external".
    if (mode == "external" && token) {
        out = {{"session_active", true}, {"address", opt(address)}, {"wallet_exists", wallet_exists},
               {"auth_mode", "external"}};
    } else if (wallet_exists && !active) {
        // A locked wallet reports no address, even if the store knows one.
        out = {{"session_active", false}, {"address", nullptr}, {"wallet_exists", true}, {"auth_mode", opt(mode)}};
    } else if (wallet_exists) {
        out = {{"session_active", true}, {"address", opt(main_address)}, {"wallet_exists", true},
               {"auth_mode", "local"}};
    } else {
        // With no wallet on disk, a stored token alone decides whether a session is active.
        out = {{"session_active", token.has_value()}, {"address", opt(address)}, {"wallet_exists", false},
               {"auth_mode", opt(mode)}};
    }
    // Added after the branches because each of them assigns the whole object.
    out["biometric_available"] = bio.available;
    out["biometric_enabled"] = bio.enabled;
    out["biometric_declined"] = bio.declined;
    co_return Response::json(200, out);
}

fu::Status check_session_body(std::string_view body) {
    auto r = json::parse_record<SessionAddressRequest>(body);
    if (!r) return fu::fail(std::move(r.error()));
    return {};
}

asio::awaitable<Response> set_session_address(Call& call) {
    auto req = json::read_record<SessionAddressRequest>(call.body);
    if (!req) co_return Response::error(400, req.error().message.value_or("invalid body"));
    // Without a store there is nothing to change, and the reply is still ok.
    if (auto& store = call.ctx.web_sessions) {
        // Any local process may call this: it names the account of a session
        // whose address is not known yet (one taken from the backend's cookie),
        // never moves a named session to another account.
        if (!req->address.empty()) {
            const auto held = store->address();
            if (!store->token()) co_return Response::error(409, "no web session to name an address for");
            // Naming the same account again is allowed, so "0xAB" and "0xab" count as equal.
            if (held && fennimar_utils::utf8::to_lower(*held) != fennimar_utils::utf8::to_lower(req->address))
                co_return Response::error(409, "the web session already names another address");
        }
        // Reached only after the refusals above, so a 409 leaves the store unchanged.
        store->set_address(req->address);
        if (req->mode) store->set_auth_mode(*req->mode);
        // Unnamed, a session is no one's: it goes, rather than wait to be
        // named for another account.
        if (req->address.empty()) store->set_token(std::nullopt);
    }
    co_return Response::json(200, nlohmann::json{{"status", "ok"}});
}

fu::Status check_approve_body(std::string_view body) {
    auto r = json::parse_record<ApproveDeviceLinkRequest>(body);
    if (!r) return fu::fail(std::move(r.error()));
    return {};
}

// Signs the nonce of another device's login link with the main wallet's key and submits it. The
// token step is not run here, so this server's own stored session is not touched.
asio::awaitable<Response> approve_device_link(Call& call) {
    auto req = json::read_record<ApproveDeviceLinkRequest>(call.body);
    if (!req) co_return Response::error(400, req.error().message.value_or("invalid body"));
    const std::string_view link = fennimar_utils::utf8::trim_ascii_space(req->url);
    if (link.empty()) co_return Response::error(400, "paste the login link from the other device");
    // Only the extracted nonce is signed later on, not the pasted text.
    const auto nonce = extract_webauth_nonce(link);
    if (!nonce) co_return Response::error(400, "that link does not contain a valid webauth nonce");
    if (auto refused = call.ctx.state->read(
            [&](const state::AppState& s) { return auth::require_auth(call.request, s); }))
        co_return std::move(*refused);

    // The active flag and the wallet are taken in one read, so a lock cannot fall between the two.
    auto main = call.ctx.state->read([](const state::AppState& s) -> std::optional<backend::MainWallet> {
        if (!s.session_active) return std::nullopt;
        return backend::main_wallet(s);
    });
    if (!main) co_return Response::error(409, "wallet is locked. Unlock it before adding a device.");

    auto signature = backend::sign_personal_message(*nonce, main->key);
    // Cleared before the error check and before the network wait, as in mint_web_session.
    main->key.clear();
    if (!signature) {
        spdlog::error("approve_device_link signing failed: {}", signature.error().to_string());
        co_return Response::error(500, "signing failed");
    }
    auto submit = co_await webauth_submit(*nonce, main->address, *signature);
    if (!submit) {
        spdlog::warn("approve_device_link submit failed: {}", submit.error().to_string());
        co_return Response::error(502, "backend unavailable");
    }
    // The backend's status is translated for the user: 400 stays 400, 401 and 404 both become 401,
    // and other failures such as 503 become 500. A request that got no reply was already answered
    // with 502.
    const int status = submit->status;
    if (fennimar_utils::http::is_2xx(status)) co_return Response::json(200, nlohmann::json{{"status", "ok"}, {"address", main->address}});
    if (status == 400)
        co_return Response::error(400, "the login link could not be signed. Generate a fresh one on the other device.");
    if (status == 401 || status == 404)
        co_return Response::error(401, "the login link is invalid or expired. Generate a fresh one on the other device.");
    co_return Response::error(500, "failed to authorize the device. Try again.");
}

}  // namespace velantrine::server::backend::web_auth
