/*
 * Carries the server's HTTP traffic to the cloud backend, including the wallet login that gives it
 * a master key. authenticate fetches a challenge, checks it with is_login_nonce, signs it with the
 * main wallet's key and stores the returned master key in the shared state. backend_get and
 * backend_post go through send_authed, which puts a copy of that key in a bearer header and hands
 * the request to fetch; the proxies and balance queries build on those two. The state is read and
 * written only inside short callbacks, so the coroutines work on copies across their awaits.
 */
#include "backend/client.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "wallet/files.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::backend {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace http = fennimar_utils::http;
namespace json = fennimar_utils::json;

namespace {

constexpr std::string_view kDefaultOrigin = "https://api.velantrine.network";
constexpr std::string_view kNoMasterKey = "master key not available \u2014 wallet must be unlocked";

// One client per runtime, shared by every backend call on it; it keeps its
// connections open and goes away with the runtime.
class BackendClients final : public asio::execution_context::service {
public:
    // use_service identifies a service type by this static member, which Asio requires under
    // exactly this name.
    static inline asio::execution_context::id id;
    explicit BackendClients(asio::execution_context& context) : service(context) {}

    // The first caller's executor is the one the client is built with; executors passed later are
    // ignored. The returned pointer stays owned by the service and is good until the context shuts
    // down.
    http::CurlClient* get(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!client_) client_.emplace(executor);
        return &*client_;
    }

private:
    // The context calls shutdown on its services before it destroys them, so the client goes while
    // the other services still exist.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        client_.reset();
    }
    std::mutex mutex_;
    std::optional<http::CurlClient> client_;
};

// Both members are required: a challenge without expires_at fails to parse and ends the login
// before anything is signed.
struct ChallengeResponse {
    std::string nonce;
    std::uint64_t expires_at = 0;
};
fu::Status read_json(const json::Value& v, ChallengeResponse& out) {
    json::RecordReader r(v, "struct ChallengeResponse");
    r.required("nonce", out.nonce);
    r.required("expires_at", out.expires_at);
    return r.finish();
}

struct VerifyResponse {
    std::string master_key;
};
fu::Status read_json(const json::Value& v, VerifyResponse& out) {
    json::RecordReader r(v, "struct VerifyResponse");
    // authenticate puts a parse error's text into its own result, so the key is read by a function
    // whose error does not quote the value.
    r.custom("master_key", json::Presence::Required,
             [&out](const json::Value& m) { return read_secret_text(m, out.master_key); });
    return r.finish();
}

// Hands out a copy so that callers hold no reference into the state across an await; nullopt means
// no master key is stored.
std::optional<std::string> copy_master_key(const state::SharedState& state) {
    return state->read([](const state::AppState& s) { return s.master_key; });
}

// The arguments are taken by value because a coroutine frame would keep only a reference, not the
// object behind it, across a suspension.
asio::awaitable<BackendResult> send_authed(state::SharedState state, std::string method, std::string path,
                                           std::optional<nlohmann::json> body, http::JsonKind kind) {
    auto key = copy_master_key(state);
    if (!key) co_return std::unexpected(std::string(kNoMasterKey));
    http::HttpRequest req = make_request(std::move(method), join_url(backend_url(), path));
    req.headers.emplace_back("Authorization", "Bearer " + *key);
    // Has to follow the building of the header, which needs the text, and precede the await, so
    // that this copy does not sit in the coroutine frame for the whole request.
    fu::crypto::secure_wipe(*key);
    // An absent body sends neither content nor Content-Type; a JSON null is a present body and
    // takes this branch.
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = json::to_compact(*body);
    }
    auto res = co_await fetch(std::move(req), kind);
    if (!res) co_return std::unexpected("backend request failed: " + res.error().message.value_or(""));
    co_return std::move(*res);
}

// Bodies above this are dropped as unreadable rather than held in memory.

}  // namespace

std::string backend_url() {
    if (const char* v = std::getenv("VELANTRINE_BACKEND_URL")) return v;
    return std::string(kDefaultOrigin);
}

std::string_view default_origin() { return kDefaultOrigin; }

std::string native_backend_url() {
    if (const char* v = std::getenv("VELANTRINE_NATIVE_BACKEND")) {
        std::string_view s(v);
        if (s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string(s);
    }
    return backend_url();
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += path;
    return out;
}

// The client is looked up through the context behind the calling coroutine's executor, so callers
// on one runtime share it. They borrow the pointer and must not delete it or keep it past that
// context.
asio::awaitable<http::CurlClient*> http_client() {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    co_return asio::use_service<BackendClients>(context).get(executor);
}

http::HttpRequest make_request(std::string method, std::string url) {
    http::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    return req;
}

// The reply is opened as a stream rather than read in one call, so that the status and headers
// survive a body that fails midway.
asio::awaitable<fu::Result<BackendReply>> fetch(http::HttpRequest request, http::JsonKind kind) {
    http::CurlClient* client = co_await http_client();
    const std::size_t ceiling = http::json_ceiling(kind);
    // The ceiling is applied twice: the client gets it on opening, and append_within holds the
    // gathered body to it piece by piece.
    auto opened = co_await client->open(std::move(request), http::ReplyCap::at_most(ceiling));
    if (!opened) co_return fu::fail(std::move(opened.error()));
    std::unique_ptr<http::HttpStream> stream = std::move(*opened);
    BackendReply out;
    out.status = stream->status();
    out.headers = stream->headers();
    for (;;) {
        auto piece = co_await stream->next();
        // A failed read or a piece that does not fit under the ceiling ends up here. The part
        // gathered so far is cleared, so cut-off JSON cannot be taken for a whole reply. A
        // successful read that holds no piece passes this test and is the end mark checked below.
        if (!piece || (*piece && !http::append_within(out.body, **piece, ceiling))) {
            out.body.clear();
            out.body_read = false;
            break;
        }
        if (!*piece) break;
    }
    co_return out;
}

// pass_through labels this text as JSON, so a lost body becomes an empty object, which a client
// can still parse.
std::string reply_text(const BackendReply& reply) { return reply.body_read ? body_text(reply) : "{}"; }

asio::awaitable<BackendResult> backend_get(state::SharedState state, std::string path, http::JsonKind kind) {
    std::string method = "GET";
    std::optional<nlohmann::json> none;
    co_return co_await send_authed(std::move(state), std::move(method), std::move(path), std::move(none), kind);
}

asio::awaitable<BackendResult> backend_post(state::SharedState state, std::string path, nlohmann::json body,
                                            http::JsonKind kind) {
    std::optional<nlohmann::json> b(std::move(body));
    std::string method = "POST";
    co_return co_await send_authed(std::move(state), std::move(method), std::move(path), std::move(b), kind);
}

std::string body_text(const http::HttpResponse& response) { return fennimar_utils::utf8::lossy(response.body); }

// The 502 stands for a request that got no answer or was not sent for want of a master key. A
// reply whose body was lost keeps the backend's own status.
net::Response pass_through(const BackendResult& result) {
    if (!result) return net::Response::error(502, result.error());
    // The body is not parsed on the way: a 404 with the plain text "not found" goes out with that
    // status and text, but labelled as JSON.
    return net::Response::json_text(static_cast<unsigned>(result->status), reply_text(*result));
}

asio::awaitable<net::Response> proxy_get(state::SharedState state, std::string path) {
    auto res = co_await backend_get(std::move(state), std::move(path), http::JsonKind::Forwarded);
    co_return pass_through(res);
}

asio::awaitable<net::Response> proxy_post_json(state::SharedState state, std::string path, nlohmann::json body) {
    auto res = co_await backend_post(std::move(state), std::move(path), std::move(body), http::JsonKind::Forwarded);
    co_return pass_through(res);
}

// Every failure becomes nullopt: no key, no answer, a status outside 2xx, an unreadable body or a
// balance of the wrong type. Callers cannot tell these apart.
asio::awaitable<std::optional<std::pair<std::string, state::SpecialCredits>>> query_credits_balance(
    state::SharedState state) {
    std::string path = "/api/credits/balance";
    auto res = co_await backend_get(std::move(state), std::move(path), http::JsonKind::Credits);
    if (!res || !fennimar_utils::http::is_2xx(res->status)) co_return std::nullopt;
    auto doc = http::parse_reply(http::JsonKind::Credits, res->body);
    if (!doc || !doc->is_object()) co_return std::nullopt;
    const auto balance = doc->find("balance");
    // The balance has to be a JSON string and stays text, so no digits are lost to floating point:
    // "12.5" is returned, the number 12.5 gives nullopt.
    if (balance == doc->end() || !balance->is_string()) co_return std::nullopt;
    state::SpecialCredits special;
    if (const auto sc = doc->find("special_credits"); sc != doc->end()) {
        // A special_credits member that does not parse leaves the default record, so the balance
        // is still returned.
        if (auto parsed = json::read_record<state::SpecialCredits>(*sc)) special = std::move(*parsed);
    }
    co_return std::pair{balance->get<std::string>(), std::move(special)};
}

asio::awaitable<std::optional<std::int64_t>> query_points_balance(state::SharedState state) {
    std::string path = "/api/points/balance";
    auto res = co_await backend_get(std::move(state), std::move(path), http::JsonKind::Credits);
    if (!res || !fennimar_utils::http::is_2xx(res->status)) co_return std::nullopt;
    auto doc = http::parse_reply(http::JsonKind::Credits, res->body);
    if (!doc || !doc->is_object()) co_return std::nullopt;
    const auto points = doc->find("points");
    if (points == doc->end()) co_return std::nullopt;
    // nlohmann's is_number_integer is true for unsigned values as well, so this branch has to
    // exclude them. Its parser stores -3 as signed, which returns here, and 150 as unsigned, which
    // goes on to the next test.
    if (points->is_number_integer() && !points->is_number_unsigned()) co_return points->get<std::int64_t>();
    // The bound comes before the cast: 9223372036854775807 passes, and one more gives nullopt
    // instead of turning negative. A fraction such as 12.5 matches neither branch.
    if (points->is_number_unsigned() && points->get<std::uint64_t>() <= INT64_MAX)
        co_return static_cast<std::int64_t>(points->get<std::uint64_t>());
    co_return std::nullopt;
}

fu::Result<std::string> sign_personal_message(std::string_view message, fu::crypto::ByteView private_key) {
    // The length is the message's size in bytes, written in decimal, so "n-1" is hashed with "3"
    // between the prefix and the text. The literal is split after \x19 because a hex escape takes
    // in all hex digits that follow and would swallow the E of "Ethereum".
    std::string prefixed = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
    prefixed += message;
    const auto digest = fu::crypto::keccak256(std::string_view(prefixed));
    auto key = fu::crypto::SigningKey::from_bytes(private_key);
    if (!key) return fu::fail(fu::NetError::from_text("invalid private key: " + key.error().message.value_or("")));
    auto sig = key->sign_prehash_recoverable(digest);
    if (!sig) return fu::fail(fu::NetError::from_text("signing failed: " + sig.error().message.value_or("")));
    // r fills bytes 0 to 31, s bytes 32 to 63 and v byte 64.
    std::array<std::uint8_t, 65> out{};
    std::copy(sig->r.begin(), sig->r.end(), out.begin());
    std::copy(sig->s.begin(), sig->s.end(), out.begin() + 32);
    // A recovery id of 0 or 1 becomes 27 or 28, which reads as 1b or 1c at the end of the hex
    // text.
    out[64] = static_cast<std::uint8_t>(27 + sig->recovery_id);
    return fu::evm::bytes_to_hexadecimal(out);
}

fu::Status read_secret_text(const json::Value& v, std::string& out) {
    if (!v.is_string()) return fu::err("invalid type: expected a string");
    out = v.as_string();
    return {};
}

namespace {

// Whether `lower` occurs in the text, case folded; with `word`, only where a
// word starts.
bool contains_folded(std::string_view text, std::string_view lower, bool word = false) {
    // Only the text is folded below, so `lower` must be given in lower case; a capital letter in
    // it can never match.
    if (lower.size() > text.size()) return false;
    for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
        // With `word` set, a letter or digit just before the position rules it out: "did:" is
        // found in "a did:x" but not in "candid:x".
        if (word && i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) continue;
        std::size_t j = 0;
        while (j < lower.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == lower[j]) ++j;
        if (j == lower.size()) return true;
    }
    return false;
}

// Whether a character makes a text more than one plain line, or hides what
// it shows: controls (C0, DEL, C1), the line and paragraph separators, and
// the format characters (bidirectional controls, zero widths, tags).
bool hidden_or_breaking(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    if (c == 0xad || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x8e2 || c == 0x180e || c == 0xfeff) return true;
    // These ranges include the zero-width space U+200B, the separators U+2028 and U+2029 and the
    // right-to-left override U+202E.
    if ((c >= 0x600 && c <= 0x605) || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return true;
    if ((c >= 0x2060 && c <= 0x206f) || (c >= 0xfff9 && c <= 0xfffb) || c == 0x110bd || c == 0x110cd) return true;
    if ((c >= 0x13430 && c <= 0x1343f) || (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a)) return true;
    return c >= 0xe0000 && c <= 0xe007f;
}

// Whether every "name.tld" in the text (labels of letters, digits and "-"
// joined by dots, the last of them two letters or more) is `host` or a parent
// domain of it.
bool names_only_host(std::string_view text, std::string_view host) {
    // The cast is needed because bytes of non-ASCII UTF-8 are negative where char is signed, and
    // isalnum is undefined for negative values other than EOF.
    const auto label_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    std::size_t i = 0;
    // Each pass skips one other character or reads one run of labels joined by single dots. In
    // "app.example.com 1.2" the first run has three labels ending in "com" and is compared with
    // the host; the second ends in a digit and is passed over.
    while (i < text.size()) {
        if (!label_char(text[i])) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        std::size_t labels = 0;
        bool last_alpha = false;
        std::size_t last_size = 0;
        for (;;) {
            const std::size_t start = i;
            bool alpha = true;
            while (i < text.size() && label_char(text[i]))
                alpha = alpha && std::isalpha(static_cast<unsigned char>(text[i])), ++i;
            if (i == start) break;
            ++labels, last_alpha = alpha, last_size = i - start;
            // A dot joins two labels only when a label character follows it, so the full stop in
            // "Welcome to example.com." stays outside the domain.
            if (i + 1 < text.size() && text[i] == '.' && label_char(text[i + 1])) ++i;
            else break;
        }
        // Not treated as domains: a single word, a version such as 1.2, and "e.g.", whose last
        // label is one letter long.
        if (labels < 2 || !last_alpha || last_size < 2) continue;
        const std::string domain = fu::utf8::to_lower(text.substr(first, i - first));
        // The character before the matching end must be a dot. For the host app.example.com,
        // example.com follows "." and is accepted, while ample.com follows "x" and is refused. The
        // size comparison comes first, so the index cannot wrap below zero.
        if (domain != host && !(host.size() > domain.size() && host.ends_with(domain) &&
                                host[host.size() - domain.size() - 1] == '.'))
            return false;
    }
    return true;
}

// The host of an address ("https://user@app.example.com:8443/x" gives
// "app.example.com"), lower case.
std::string url_host(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:80" gives
    // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (url.starts_with('[')) return fu::utf8::to_lower(url.substr(0, url.find(']') + 1));
    return fu::utf8::to_lower(url.substr(0, url.find(':')));
}

}  // namespace

bool is_login_nonce(std::string_view text, std::string_view backend_address) {
    constexpr std::size_t kLongest = 1024;
    // Validity is settled first, so the loop below decodes well-formed text only.
    if (text.empty() || text.size() > kLongest || !fu::utf8::valid(text)) return false;
    // The loop has no step of its own because next_char moves `at` past the character it returns.
    for (std::size_t at = 0; at < text.size();)
        if (hidden_or_breaking(fu::utf8::next_char(text, at))) return false;
    // What makes a text a sign-in for something else: a site's URI, the
    // usual form's own words, a chain, a scheme.
    for (std::string_view marker : {"://", "uri:", "chain id", "chain-id", "chainid", "wants you to sign in"})
        if (contains_folded(text, marker)) return false;
    // Schemes count only where a word starts, so "metadata: 5" is not refused for "data:". The
    // markers above are refused wherever they occur.
    for (std::string_view scheme : {"eip155:", "ethereum:", "solana:", "did:", "mailto:", "javascript:", "data:",
                                    "urn:", "http:", "https:", "file:", "ipfs:", "wc:"})
        if (contains_folded(text, scheme, true)) return false;
    return names_only_host(text, url_host(backend_address));
}

// Gives nullopt when either the address or the key of wallet 0 is missing. The session flag is not
// consulted here, while authenticate tests it first.
std::optional<MainWallet> main_wallet(const state::AppState& s) {
    const std::string id = wallet::wallet_id(0);
    const auto addr = s.evm_addresses.find(id);
    const auto key = s.evm_keys.find(id);
    if (addr == s.evm_addresses.end() || key == s.evm_keys.end()) return std::nullopt;
    return MainWallet{addr->second, key->second};
}

asio::awaitable<fu::Status> authenticate(state::SharedState state, std::string base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    // The key copy lives in a SecureBuffer, wiped on every path out of here.
    auto copied = state->read([](const state::AppState& s) -> fu::Result<MainWallet> {
        // The checks share one read callback, so the address and key are taken together, and a
        // failure returns before any request is made.
        if (!s.session_active) return fu::err("wallet session not active");
        const std::string id = wallet::wallet_id(0);
        const auto addr = s.evm_addresses.find(id);
        if (addr == s.evm_addresses.end()) return fu::err("main wallet address not found");
        const auto key = s.evm_keys.find(id);
        if (key == s.evm_keys.end()) return fu::err("main wallet key not decrypted");
        return MainWallet{addr->second, key->second};
    });
    if (!copied) co_return fu::fail(std::move(copied.error()));
    MainWallet wallet = std::move(*copied);

    http::CurlClient* client = co_await http_client();
    http::HttpRequest challenge_req = make_request("GET", base_url + "/api/auth/challenge");
    // The login calls the client directly instead of going through send_authed, which would demand
    // the master key this exchange is there to obtain.
    auto challenge_res = co_await client->send(std::move(challenge_req), http::JsonKind::Login);
    if (!challenge_res) co_return fu::fail(fu::NetError::from_text(challenge_res.error().message.value_or("")));
    if (!fennimar_utils::http::is_2xx(challenge_res->status))
        co_return fu::err(fmt::format("challenge request failed: {}", http::status_text(challenge_res->status)));
    auto challenge = json::parse_record<ChallengeResponse>(challenge_res->body, http::json_parse_limits(http::JsonKind::Login));
    if (!challenge) co_return fu::fail(fu::NetError::from_text(challenge.error().message.value_or("")));
    // Must stay ahead of the signing. The check gets the same base_url the login talks to, so the
    // text may name that host or a parent of it.
    if (!is_login_nonce(challenge->nonce, base_url)) co_return fu::err("the backend's challenge is not a login nonce");

    auto signature = sign_personal_message(challenge->nonce, wallet.key);
    // The key has had its last use, so it is cleared before the error check and the next await
    // instead of staying in memory through the verify round trip.
    wallet.key.clear();
    if (!signature) co_return fu::fail(std::move(signature.error()));

    // The nonce goes back unchanged, since a signature verifies only against the very bytes that
    // were signed.
    nlohmann::ordered_json verify{{"address", wallet.address}, {"nonce", challenge->nonce}, {"signature", *signature}};
    http::HttpRequest req = make_request("POST", base_url + "/api/auth/verify");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::to_compact(verify);
    auto verify_res = co_await client->send(std::move(req), http::JsonKind::Login);
    if (!verify_res) co_return fu::fail(fu::NetError::from_text(verify_res.error().message.value_or("")));
    // This failure carries the backend's own body text, whereas a failed challenge reports only
    // the status.
    if (!fennimar_utils::http::is_2xx(verify_res->status))
        co_return fu::err("auth verification failed: " + body_text(*verify_res));
    auto verified = json::parse_record<VerifyResponse>(verify_res->body, http::json_parse_limits(http::JsonKind::Login));
    if (!verified) co_return fu::fail(fu::NetError::from_text(verified.error().message.value_or("")));

    std::string key = std::move(verified->master_key);
    // The login's only write to the state, reached once every step has succeeded, so a failed
    // attempt leaves an earlier master key in place.
    state->write([&](state::AppState& s) { s.master_key = std::move(key); });
    co_return fu::Status{};
}

asio::awaitable<std::optional<net::Response>> ensure_backend_connection(state::SharedState state) {
    // Holding a key is enough here; it is not tried against the backend, and no request is made.
    if (state->read([](const state::AppState& s) { return s.master_key.has_value(); })) co_return std::nullopt;
    std::string base = backend_url();
    auto login = co_await authenticate(state, std::move(base));
    if (login) co_return std::nullopt;
    co_return net::Response::error(403, "not authenticated with backend: " + login.error().to_string());
}

}  // namespace velantrine::server::backend
