/*
 * Opens and closes the wallet session. An unlock takes the passphrase out of the request, asks the
 * pacer for admission, decrypts the key file or the seed, and installs the keys in AppState in one
 * write together with a fresh admin token. The backend sign-in comes after that write, so its
 * failure leaves the wallet unlocked. A failed key load ends the session that was open before and
 * clears its admin tokens.
 */
#include "wallet/session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "auth.hpp"
#include "backend/client.hpp"
#include "native/biometric.hpp"
#include "fennimar_utils/bip39.hpp"
#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/keys.hpp"
#include "wallet/files.hpp"
#include "backend/web_auth.hpp"

namespace velantrine::server::wallet {

namespace fu = fennimar_utils;
namespace crypto = fennimar_utils::crypto;
using fu::Result;
using fu::Status;

namespace {

struct PassphraseBody {
    std::string passphrase;
};
Status read_json(const fu::json::Value& v, PassphraseBody& out) {
    fu::json::RecordReader r(v, "struct UnlockRequest");
    r.required("passphrase", out.passphrase);
    return r.finish();
}

}  // namespace

Status check_passphrase_body(std::string_view body) {
    auto parsed = fu::json::parse_record<PassphraseBody>(body);
    if (!parsed) return fu::fail(std::move(parsed.error()));
    // Only the shape of the body is checked here, so this parsed copy of the secret is wiped at
    // once.
    crypto::secure_wipe(parsed->passphrase);
    return {};
}

Result<SessionKeys> unlock_seed(const std::string& passphrase) {
    if (!seed_exists()) return SessionKeys{};
    FU_TRY(auto path, seed_path());
    FU_TRY(auto record, crypto::EncryptedSeed::load(path));
    FU_TRY(auto phrase, record.decrypt(passphrase));
    auto seed = crypto::mnemonic_to_seed(phrase);
    // Wiped before the seed is checked, so the phrase is also gone when the conversion fails.
    crypto::secure_wipe(phrase);
    if (!seed) return fu::fail(std::move(seed.error()));
    // A list that could not be read is no empty one: the unlock fails, to be tried again.
    FU_TRY(const WalletManifest manifest, read_manifest());
    SessionKeys keys;
    for (const auto& entry : manifest.wallets) {
        const std::string id = wallet_id(entry.index);
        FU_TRY(auto evm, crypto::derive_evm_key_at_index(*seed, entry.index));
        FU_TRY(auto sol, crypto::derive_solana_key_at_index(*seed, entry.index));
        // All four maps share the wallet id as key. Should the manifest name an index twice, the
        // later entry replaces the earlier one.
        keys.evm_keys.insert_or_assign(id, std::move(evm.private_key));
        keys.evm_addresses.insert_or_assign(id, std::move(evm.address));
        keys.solana_keys.insert_or_assign(id, std::move(sol.private_key));
        keys.solana_addresses.insert_or_assign(id, std::move(sol.address));
    }
    // Moved only after the loop, because each derivation reads the seed.
    keys.seed = std::move(*seed);
    return keys;
}

Result<SessionKeys> unlock_wallet(const std::string& passphrase) {
    if (!key_exists()) return unlock_seed(passphrase);
    FU_TRY(auto path, key_path());
    FU_TRY(auto keystore, crypto::Keystore::load(path));
    FU_TRY(auto decrypted, keystore.decrypt(passphrase));
    SessionKeys keys;
    const std::string id = wallet_id(0);
    // An imported key fills only the EVM maps: the Solana maps and the seed stay empty for such a
    // session.
    keys.evm_keys.emplace(id, std::move(decrypted.private_key));
    keys.evm_addresses.emplace(id, std::move(decrypted.address));
    return keys;
}

void install_session(state::AppState& s, SessionKeys keys, std::string passphrase) {
    s.install_wallet_keys(std::move(keys));
    s.session_passphrase.emplace(std::move(passphrase));
    s.session_active = true;
}

boost::asio::awaitable<void> inline_backend_auth(state::SharedState state) {
    std::string base = backend::backend_url();
    auto op = backend::authenticate(std::move(state), std::move(base));
    const std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
    // Two layers of result: an empty outer one means the time ran out, an inner error means the
    // sign-in itself failed.
    auto result = co_await fu::async::with_timeout(std::move(op), limit);
    if (!result) {
        spdlog::warn("Inline backend auth timed out after {}s; background connector will retry", 5);
    } else if (!*result) {
        spdlog::warn("Inline backend auth failed: {}", result->error().to_string());
    }
}

boost::asio::awaitable<void> sign_in_new_session(state::SharedState state,
                                                 std::shared_ptr<backend::proxy::WebSessionStore> web_sessions) {
    co_await inline_backend_auth(state);
    co_await backend::web_auth::mint_and_store_for_main(state, web_sessions);
}

void lock_wallet_state(const state::SharedState& state) {
    state->write([](state::AppState& s) {
        // With neither an unlocked session nor an external address this is a no-op, which also
        // leaves tokens and wallet list as they are.
        if (!s.session_active && !s.external_address) return;
        s.clear_wallet_keys();
        s.session_passphrase.reset();
        s.master_key.reset();
        s.external_address.reset();
        s.session_active = false;
        s.admin_tokens.clear();
        s.wallets.clear();
        spdlog::info("Wallet session locked");
    });
}

boost::asio::awaitable<net::Response> complete_unlock(std::string passphrase, state::SharedState state,
                                                      std::shared_ptr<fu::async::Notify> wake,
                                                      std::shared_ptr<backend::proxy::WebSessionStore> web_sessions) {
    // Loading and decrypting happen before the state is written, so other users of the state do
    // not wait for them.
    auto keys = unlock_wallet(passphrase);
    if (!keys) {
        crypto::secure_wipe(passphrase);
        // One wrong passphrase also ends a session that was already open and revokes its tokens.
        co_return state->write([&](state::AppState& s) {
            s.clear_wallet_keys();
            s.session_passphrase.reset();
            s.session_active = false;
            s.admin_tokens.clear();
            return net::Response::json(400, nlohmann::json{{"error", keys.error().to_string()}});
        });
    }
    std::optional<std::string> address;
    // Address and wallet count are read before the keys are moved below. With neither key.json nor
    // seed.json the maps are empty: the answer carries a null address and 0 wallets, but still a
    // token.
    if (auto it = keys->evm_addresses.find(wallet_id(0)); it != keys->evm_addresses.end()) address = it->second;
    std::string token = auth::generate_admin_token();
    const std::size_t unlocked = keys->evm_keys.size();
    state->write([&](state::AppState& s) {
        install_session(s, std::move(*keys), std::move(passphrase));
        s.external_address.reset();
        // Added beside the tokens already in the set, so an unlock does not sign out earlier
        // holders.
        s.admin_tokens.insert(token);
        spdlog::info("Wallet session unlocked ({} wallets, {} active admin tokens)", s.evm_keys.size(),
                     s.admin_tokens.size());
    });
    co_await sign_in_new_session(state, web_sessions);
    // Wakes the waiter only once the sign-in attempt is over.
    if (wake) wake->notify_one();
    if (address) native::biometric::matches_address(*address);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body.emplace("address", address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr));
    body.emplace("admin_token", token);
    body.emplace("status", "ok");
    body.emplace("wallets_unlocked", unlocked);
    co_return net::Response::json_text(200, body.dump());
}

std::string take_secret(Call& call, const char* key) {
    std::string out;
    // A missing or non-text member yields an empty string, while the raw body is wiped in either
    // case.
    if (auto it = call.body.find(key); it != call.body.end() && it->is_string()) {
        auto& text = it->get_ref<std::string&>();
        out = text;
        crypto::secure_wipe(text);
    }
    crypto::secure_wipe(call.request.body);
    return out;
}

namespace {
constexpr unsigned kFreeFailures = 3;
constexpr std::chrono::seconds kLongestPause{60};
}  // namespace

std::optional<std::chrono::seconds> UnlockPacer::admit() {
    std::lock_guard lock(mutex_);
    // Attempts under way count as failures until they end, so that parallel
    // guesses do not slip past the pause.
    if (failures_ + in_flight_ >= kFreeFailures) {
        // The outcome of a running attempt is unknown, so no real pause can be given yet. With 2
        // failures and 1 attempt running, 2 + 1 reaches the limit and the caller is told 1 second.
        if (in_flight_ > 0) return std::chrono::seconds(1);
        const auto now = now_();
        // Rounded up, so 0.2 s left is reported as 1 and not as 0.
        if (now < next_) return std::chrono::ceil<std::chrono::seconds>(next_ - now);
    }
    ++in_flight_;
    return std::nullopt;
}

// Must follow exactly one successful admit(), since the unsigned in_flight_ would wrap below zero
// otherwise.
void UnlockPacer::finish(bool unlocked) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (unlocked) {
        failures_ = 0;
        next_ = {};
        return;
    }
    ++failures_;
    if (failures_ < kFreeFailures) return;
    // The early return above keeps this subtraction from wrapping. Failure 3 gives 1 s, failure 4
    // gives 2 s, failure 8 gives 32 s; from failure 9 on the shift stays at 6 and 64 s is cut to
    // 60.
    const unsigned doublings = std::min(failures_ - kFreeFailures, 6u);
    next_ = now_() + std::min(kLongestPause, std::chrono::seconds(1u << doublings));
}

boost::asio::awaitable<net::Response> unlock(Call& call) {
    auto passphrase = take_secret(call, "passphrase");
    // An attempt that ends without an answer (the connection gone) counts as a failure.
    struct Attempt {
        std::shared_ptr<UnlockPacer> pacer;
        bool unlocked = false;
        // Runs whenever the coroutine frame is destroyed, also in the middle of a suspension, so
        // the pacer's in-flight count goes down again.
        ~Attempt() {
            if (pacer) pacer->finish(unlocked);
        }
    } attempt;
    if (auto pacer = call.ctx.unlock_pacer) {
        if (auto wait = pacer->admit()) {
            crypto::secure_wipe(passphrase);
            auto res = net::Response::error(
                429, fmt::format("too many wrong passphrases: try again in {} s", wait->count()));
            res.headers.emplace_back("Retry-After", std::to_string(wait->count()));
            co_return res;
        }
        // Set only after admission: a refused attempt must not reach finish().
        attempt.pacer = std::move(pacer);
    }
    auto state = call.ctx.state;
    auto wake = call.ctx.sync_nudge;
    auto web_sessions = call.ctx.web_sessions;
    auto res = co_await complete_unlock(std::move(passphrase), std::move(state), std::move(wake),
                                        std::move(web_sessions));
    // Any other status, not only a wrong passphrase, is counted as a failure.
    attempt.unlocked = res.status == 200;
    co_return res;
}

boost::asio::awaitable<net::Response> lock(Call& call) {
    // The route's key rule has admitted the caller.
    lock_wallet_state(call.ctx.state);
    co_return net::Response::json(200, nlohmann::json{{"status", "ok"}});
}

}  // namespace velantrine::server::wallet
