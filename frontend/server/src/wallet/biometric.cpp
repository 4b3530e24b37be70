/*
 * Connects the platform's biometric prompt to the wallet session. Enabling copies the session's
 * passphrase out of AppState and has the biometric layer seal it; unlocking decrypts the stored
 * record and passes the passphrase on to complete_unlock. Both exports go through
 * biometric_export_passphrase, which checks authorization and finds the main wallet's address
 * before it prompts, and they wipe the passphrase once the answer is built. What a handler needs
 * from AppState is copied out first, so no read callback spans a co_await.
 */
#include "wallet/biometric.hpp"

#include <array>

#include "fennimar_utils/crypto.hpp"
#include "wallet/export.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"

namespace velantrine::server::wallet {

namespace bio = native::biometric;
using bio::BiometricError;
namespace crypto = fennimar_utils::crypto;

namespace {

// The three arrays are indexed by the numeric value of BiometricError, so they must keep its order
// and hold one entry for each kind. Index 5, for example, gives status 408, the timed-out message
// and the code "timeout".
constexpr std::array<unsigned, 7> kStatus = {400, 409, 400, 400, 409, 408, 500};
constexpr std::array<std::string_view, 7> kMessage = {
    "Biometric unlock is not available on this device.",
    "Biometric unlock is not enabled.",
    "Biometric authentication was cancelled.",
    "Biometrics changed on this device. Unlock with your passphrase, then enable biometric unlock again.",
    "A biometric prompt is already open.",
    "Biometric authentication timed out.",
    "Biometric authentication failed.",
};
constexpr std::array<std::string_view, 7> kCode = {"unavailable", "not_enabled", "cancelled", "invalidated",
                                                   "busy",        "timeout",     "error"};

net::Response refusal(unsigned status, std::string_view error, std::string_view code) {
    return net::Response::json(status, nlohmann::json{{"code", code}, {"error", error}});
}

net::Response not_unlocked() { return refusal(409, "wallet is not unlocked", "not_unlocked"); }

// Unlike refusal(), this sends no "code" field; the exports use it for the 404s they decide before
// any prompt.
net::Response biometric_error(unsigned status, std::string text) {
    return net::Response::json(status, nlohmann::json{{"error", std::move(text)}});
}

// The address is returned by value because the iterator is only good inside the read callback. No
// entry for wallet_id(0) gives nullopt, which callers answer with not_unlocked().
std::optional<std::string> main_address(const state::SharedState& state) {
    return state->read([](const state::AppState& s) -> std::optional<std::string> {
        auto it = s.evm_addresses.find(wallet_id(0));
        if (it == s.evm_addresses.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace

net::Response biometric_error_response(BiometricError kind) {
    const auto i = static_cast<std::size_t>(kind);
    return refusal(kStatus[i], kMessage[i], kCode[i]);
}

boost::asio::awaitable<std::expected<std::string, net::Response>> biometric_export_passphrase(
    const net::Request& request, state::SharedState state) {
    // Authorization comes first, so a caller without it is refused before a prompt can open.
    if (auto refused = require_export_auth(request, state)) co_return std::unexpected(std::move(*refused));
    auto address = main_address(state);
    if (!address) co_return std::unexpected(not_unlocked());
    std::string who = std::move(*address);
    // The address goes along so that a record made for another wallet is refused as invalidated
    // instead of yielding its passphrase.
    auto passphrase = co_await bio::unlock_for(std::move(who));
    if (!passphrase) co_return std::unexpected(biometric_error_response(passphrase.error()));
    co_return std::move(*passphrase);
}

boost::asio::awaitable<net::Response> biometric_status(Call&) {
    const auto st = bio::status();
    co_return net::Response::json(
        200, nlohmann::json{{"available", st.available}, {"declined", st.declined}, {"enabled", st.enabled}});
}

boost::asio::awaitable<net::Response> biometric_enable(Call& call) {
    // The route's key rule has checked the token.
    struct Copy {
        bool active = false;
        std::optional<std::string> address;
        std::optional<std::string> passphrase;
    };
    // One read takes the flag, the address and the passphrase together, so all three belong to the
    // same session.
    Copy copy = call.ctx.state->read([](const state::AppState& s) {
        Copy c{.active = s.session_active};
        // A locked session returns here, before any secret is copied.
        if (!c.active) return c;
        if (auto it = s.evm_addresses.find(wallet_id(0)); it != s.evm_addresses.end()) c.address = it->second;
        if (s.session_passphrase) c.passphrase = s.session_passphrase->value();
        return c;
    });
    if (!copy.active) co_return refusal(409, "wallet is locked. Unlock it before enabling biometric unlock.", "locked");
    // An active session may still hold no passphrase, as after an Unlock action from the UI. If
    // only the address is absent, the copied passphrase is wiped before refusing.
    if (!copy.address || !copy.passphrase) {
        if (copy.passphrase) crypto::secure_wipe(*copy.passphrase);
        co_return not_unlocked();
    }
    std::string address = std::move(*copy.address);
    std::string passphrase = std::move(*copy.passphrase);
    auto enabled = co_await bio::enable(std::move(address), std::move(passphrase));
    if (!enabled) co_return biometric_error_response(enabled.error());
    co_return net::Response::json(200, nlohmann::json{{"status", "ok"}});
}

boost::asio::awaitable<net::Response> biometric_disable(Call&) {
    if (auto done = bio::disable(); !done) co_return biometric_error_response(done.error());
    co_return net::Response::json(200, nlohmann::json{{"status", "ok"}});
}

boost::asio::awaitable<net::Response> biometric_unlock(Call& call) {
    auto record = bio::read_record();
    // A record with enabled set to false, which is what disabling leaves behind, gets the same 409
    // as no record at all.
    if (!record || !record->enabled) co_return biometric_error_response(BiometricError::NotEnabled);
    bio::BiometricRecord r = std::move(*record);
    auto passphrase = co_await bio::decrypt_record(std::move(r));
    if (!passphrase) co_return biometric_error_response(passphrase.error());
    // Local copies of the handles are moved into the coroutine, so call.ctx keeps its own.
    auto state = call.ctx.state;
    auto wake = call.ctx.sync_nudge;
    auto web_sessions = call.ctx.web_sessions;
    std::string secret = std::move(*passphrase);
    co_return co_await complete_unlock(std::move(secret), std::move(state), std::move(wake),
                                       std::move(web_sessions));
}

boost::asio::awaitable<net::Response> biometric_export_seed(Call& call) {
    // This comes before the token check: with only key.json stored, the answer is 404 even for a
    // call without a token.
    if (!seed_exists()) co_return biometric_error(404, "no seed phrase found");
    auto state = call.ctx.state;
    auto passphrase = co_await biometric_export_passphrase(call.request, std::move(state));
    if (!passphrase) co_return std::move(passphrase.error());
    auto res = reveal_seed(*passphrase);
    // The wipe has to follow reveal_seed, which still reads the passphrase; res is complete by
    // then.
    crypto::secure_wipe(*passphrase);
    co_return res;
}

boost::asio::awaitable<net::Response> biometric_export_private_key(Call& call) {
    // A private key can come from a stored phrase or from an imported key, so only the absence of
    // both is a 404.
    if (!seed_exists() && !key_exists()) co_return biometric_error(404, "no wallet found");
    auto state = call.ctx.state;
    auto passphrase = co_await biometric_export_passphrase(call.request, std::move(state));
    if (!passphrase) co_return std::move(passphrase.error());
    auto res = reveal_private_key(*passphrase);
    crypto::secure_wipe(*passphrase);
    co_return res;
}

}  // namespace velantrine::server::wallet
