/*
 * Serves the two export routes by checking access, then decrypting the secret from disk with a
 * passphrase sent in the request. Each handler takes the passphrase out of the call, passes
 * require_export_auth, and hands over to a reveal function that builds the reply. The open session
 * counts only through its active flag; no key is taken from it.
 */
#include "wallet/export.hpp"

#include "auth.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/keys.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"

namespace velantrine::server::wallet {

namespace crypto = fennimar_utils::crypto;

namespace {
net::Response export_error(unsigned status, std::string text) {
    return net::Response::json(status, nlohmann::json{{"error", std::move(text)}});
}
}  // namespace

// The token is checked before the session, so a caller refused by require_auth is not told whether
// the wallet is unlocked. Both checks look at the state within a single read.
std::optional<net::Response> require_export_auth(const net::Request& request, const state::SharedState& state) {
    return state->read([&](const state::AppState& s) -> std::optional<net::Response> {
        if (auto refused = auth::require_auth(request, s)) return refused;
        if (!s.session_active) return export_error(403, "wallet session is not active -- unlock first");
        return std::nullopt;
    });
}

net::Response reveal_seed(const std::string& passphrase) {
    if (!seed_exists()) return export_error(404, "no seed phrase found");
    auto path = seed_path();
    if (!path) return export_error(500, "failed to load seed: " + path.error().to_string());
    auto record = crypto::EncryptedSeed::load(*path);
    if (!record) return export_error(500, "failed to load seed: " + record.error().to_string());
    auto phrase = record->decrypt(passphrase);
    if (!phrase) return export_error(400, "wrong passphrase");
    nlohmann::json body{{"mnemonic", *phrase}};
    // The JSON body holds its own copy by now, and that one has to last until the reply is built.
    crypto::secure_wipe(*phrase);
    auto res = net::Response::json(200, body);
    // get_ref reaches the string inside the body; get would return a copy and leave the stored one
    // untouched.
    crypto::secure_wipe(body["mnemonic"].get_ref<std::string&>());
    return res;
}

net::Response reveal_private_key(const std::string& passphrase) {
    if (!seed_exists() && !key_exists()) return export_error(404, "no wallet found");
    auto keys = unlock_wallet(passphrase);
    if (!keys) return export_error(400, "wrong passphrase");
    // Only index 0, "wallet-0", is exported, however many wallets the passphrase opens.
    auto it = keys->evm_keys.find(wallet_id(0));
    if (it == keys->evm_keys.end()) return export_error(404, "main wallet not found");
    std::string hex = fennimar_utils::evm::bytes_to_hexadecimal(it->second.view());
    nlohmann::json body{{"private_key", hex}};
    crypto::secure_wipe(hex);
    auto res = net::Response::json(200, body);
    crypto::secure_wipe(body["private_key"].get_ref<std::string&>());
    return res;
}

boost::asio::awaitable<net::Response> export_seed(Call& call) {
    std::string passphrase = take_secret(call, "passphrase");
    if (auto refused = require_export_auth(call.request, call.ctx.state)) co_return std::move(*refused);
    auto res = reveal_seed(passphrase);
    crypto::secure_wipe(passphrase);
    co_return res;
}

boost::asio::awaitable<net::Response> export_private_key(Call& call) {
    std::string passphrase = take_secret(call, "passphrase");
    if (auto refused = require_export_auth(call.request, call.ctx.state)) co_return std::move(*refused);
    auto res = reveal_private_key(passphrase);
    crypto::secure_wipe(passphrase);
    co_return res;
}

}  // namespace velantrine::server::wallet
