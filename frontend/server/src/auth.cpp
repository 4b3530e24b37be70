#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <spdlog/spdlog.h>

#include <array>
#include <stdexcept>

#include "fennimar_utils/log.hpp"

namespace velantrine::server::auth {

namespace {

constexpr std::string_view kMissing = "missing or invalid Authorization header";
constexpr std::string_view kInvalid = "invalid or expired API key";

// The token of a well-formed "Bearer <token>" header, byte for byte: white
// space after it makes another token.
std::optional<std::string_view> bearer_token(const net::Request& request) {
    auto value = request.raw_header("Authorization");
    if (!value || value->empty()) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    if (!value->starts_with(prefix) || value->size() <= prefix.size()) return std::nullopt;
    return value->substr(prefix.size());
}

}  // namespace

net::Response refusal(std::string_view message) {
    return net::Response::json(
        401, nlohmann::json{{"error", {{"code", "unauthorized"}, {"message", message}, {"type", "auth_error"}}}});
}

std::optional<net::Response> require_auth(const net::Request& request, const state::AppState& state) {
    auto token = bearer_token(request);
    if (!token) return refusal(kMissing);
    // Constant time per candidate, and every candidate is compared, so timing
    // says nothing about how much of a token was right.
    bool known = false;
    for (const auto& candidate : state.admin_tokens) {
        if (candidate.size() == token->size() && CRYPTO_memcmp(candidate.data(), token->data(), token->size()) == 0)
            known = true;
    }
    if (!known) return refusal(kInvalid);
    return std::nullopt;
}

std::string generate_admin_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xf]);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

boost::asio::awaitable<net::Response> me(Call& call) {
    // The route's key rule has already admitted the caller.
    (void)call;
    co_return net::Response::json(200, nlohmann::json{{"caller", "admin"}, {"permissions", "all"}});
}

namespace {
// Anyone may ask, with any text, without a key: one line a run.
fennimar_utils::log::RepeatedWarning& unknown_revoked() {
    static fennimar_utils::log::RepeatedWarning warning;
    return warning;
}
}  // namespace

boost::asio::awaitable<net::Response> revoke(Call& call) {
    auto token = bearer_token(call.request);
    if (!token) co_return refusal(kMissing);
    const bool removed = call.ctx.state->write(
        [&](state::AppState& s) { return s.admin_tokens.erase(std::string(*token)) > 0; });
    if (removed) spdlog::info("Admin session token revoked");
    else unknown_revoked().warn("unknown token", "Revoke requested for unknown token");
    co_return net::Response::json(200, nlohmann::json{{"revoked", removed}, {"status", "ok"}});
}

}  // namespace velantrine::server::auth
