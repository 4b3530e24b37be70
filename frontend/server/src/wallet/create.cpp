/*
 * Puts a new main wallet in place from a generated phrase, an imported phrase or an imported
 * private key. Each handler first does all checking, derivation and encryption, then writes the
 * files under one mutex, and only then installs the keys and a fresh admin token in AppState.
 * after_install follows, dropping the old biometric record and signing in. The check functions
 * only validate the shape of a body; the handlers read the fields from call.body themselves.
 */
#include "wallet/create.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>

#include "auth.hpp"
#include "native/biometric.hpp"
#include "fennimar_utils/bip39.hpp"
#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/keys.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::wallet {

namespace fu = fennimar_utils;
namespace crypto = fennimar_utils::crypto;
using fu::Status;

namespace {

// This and the two request structs below serve the body checks only; their parsed values are
// thrown away.
struct InitSeedRequest {
    std::string passphrase;
    bool force = false;
};
Status read_json(const fu::json::Value& v, InitSeedRequest& out) {
    fu::json::RecordReader r(v, "struct InitSeedRequest");
    r.required("passphrase", out.passphrase);
    // A body without "force" passes and counts as false, matching the default init_seed uses when
    // it reads the field.
    r.defaulted("force", out.force);
    return r.finish();
}

struct ImportSeedRequest {
    std::string mnemonic;
    std::string passphrase;
};
Status read_json(const fu::json::Value& v, ImportSeedRequest& out) {
    fu::json::RecordReader r(v, "struct ImportSeedRequest");
    r.required("mnemonic", out.mnemonic);
    r.required("passphrase", out.passphrase);
    return r.finish();
}

struct ImportKeyRequest {
    std::string private_key;
    std::string passphrase;
};
Status read_json(const fu::json::Value& v, ImportKeyRequest& out) {
    fu::json::RecordReader r(v, "struct ImportKeyRequest");
    r.required("private_key", out.private_key);
    r.required("passphrase", out.passphrase);
    return r.finish();
}

// Parses the body as T and keeps nothing but the error, so a success means that the fields are
// present with the right types.
template <class T>
Status check_body(std::string_view body) {
    auto parsed = fu::json::parse_record<T>(body);
    if (!parsed) return fu::fail(std::move(parsed.error()));
    return {};
}

net::Response error(unsigned status, std::string text) {
    return net::Response::json(status, nlohmann::json{{"error", std::move(text)}});
}

// The prefix names the step that failed, so the text reads like "failed to save seed: " followed
// by the underlying error.
net::Response fail_with(unsigned status, std::string_view prefix, const fu::NetError& e) {
    return error(status, std::string(prefix) + e.to_string());
}

net::Response passphrase_required() { return error(400, "passphrase is required"); }

// Two creations or imports at once must not mix their files (one's seed with
// the other's retired key); the writes are short and never wait on I/O peers.
std::mutex& files_mutex() {
    // A function-local static is initialized once even when two threads arrive together.
    static std::mutex m;
    return m;
}

// The old manifest names the agent wallets of the old phrase or key: kept
// beside its backup so restoring one restores the other.
void keep_old_manifest() {
    // Must run before save_manifest, which replaces the file; afterwards the copy would hold the
    // new list. A failure does not stop the caller.
    auto path = manifest_path();
    if (!path) return;
    if (auto backup = back_up_file(*path); !backup)
        spdlog::warn("could not back up wallets.json: {}", backup.error().to_string());
}

// Everything a phrase yields, derived before any file is touched.
struct PhraseWallet {
    // The encrypted phrase is what goes to disk. The seed and the two derived keys are for the
    // live session, and the handlers move them into AppState.
    crypto::EncryptedSeed record;
    crypto::SecureBuffer seed;
    crypto::DerivedKey evm;
    crypto::DerivedKey solana;
};

// Creation steps 4 to 9 with the derivation moved ahead of the writes, so a
// failure leaves the old files as they were.
std::expected<PhraseWallet, net::Response> build_and_store_phrase(const std::string& phrase,
                                                                    const std::string& passphrase) {
    auto record = crypto::EncryptedSeed::encrypt(phrase, passphrase);
    if (!record) return std::unexpected(fail_with(500, "failed to encrypt seed: ", record.error()));
    auto seed = crypto::mnemonic_to_seed(phrase);
    if (!seed) return std::unexpected(fail_with(500, "failed to derive seed: ", seed.error()));
    // Index 0 is the main wallet here, in the manifest entry below and in wallet_id(0), so the
    // three must agree.
    auto evm = crypto::derive_evm_key_at_index(*seed, 0);
    if (!evm) return std::unexpected(fail_with(500, "failed to derive main wallet: ", evm.error()));
    auto sol = crypto::derive_solana_key_at_index(*seed, 0);
    if (!sol) return std::unexpected(fail_with(500, "failed to derive main Solana wallet: ", sol.error()));

    // Taken only after encryption and derivation, so that work does not hold up another request,
    // and kept until the old key is retired, so the files on disk belong to one wallet.
    std::lock_guard files(files_mutex());
    auto path = seed_path();
    if (!path) return std::unexpected(fail_with(500, "failed to save seed: ", path.error()));
    // The backup must precede save, which replaces the file. Its result is kept because undoing a
    // failed manifest write needs it. A first creation, with no old file, passes this step too.
    auto backup = back_up_file(*path);
    if (!backup) return std::unexpected(fail_with(500, "failed to save seed: ", backup.error()));
    if (auto st = record->save(*path); !st) return std::unexpected(fail_with(500, "failed to save seed: ", st.error()));
    keep_old_manifest();
    // The list starts over with one entry, because the old agent wallets were derived from the old
    // phrase and do not belong to the new one.
    WalletManifest manifest{{WalletEntry{0, WalletType::Main, "Main Wallet"}}};
    if (auto st = save_manifest(manifest); !st) {
        // The old phrase goes back in place, so the old wallet still unlocks.
        restore_file(*path, *backup);
        return std::unexpected(fail_with(500, "failed to save wallet manifest: ", st.error()));
    }
    // An old imported key would win the next unlock over the phrase just
    // stored. Retired last: until then the old key still opens the wallet.
    if (auto key = key_path(); key) {
        if (auto st = retire_file(*key); !st) spdlog::warn("could not retire key.json: {}", st.error().to_string());
    }
    return PhraseWallet{std::move(*record), std::move(*seed), std::move(*evm), std::move(*sol)};
}

// Key import steps 3 and 4: key.json (the old one kept as a backup), then the
// one-entry manifest, whose failure is only logged.
std::optional<net::Response> store_key(const crypto::Keystore& keystore) {
    // Shares the mutex with the phrase path. A stored seed file is left where it is, since
    // key.json wins the next unlock over it.
    std::lock_guard files(files_mutex());
    auto path = key_path();
    if (!path) return error(500, path.error().to_string());
    if (auto backup = back_up_file(*path); !backup) return error(500, backup.error().to_string());
    if (auto st = keystore.save(*path); !st) return error(500, st.error().to_string());
    keep_old_manifest();
    if (auto st = save_manifest(WalletManifest{{WalletEntry{0, WalletType::Main, "Main"}}}); !st)
        spdlog::warn("could not save wallet manifest: {}", st.error().to_string());
    // An empty result means success; a value is the finished error response for the caller to
    // send.
    return std::nullopt;
}

// A new wallet ends every token handed out before it (one from an unlock while
// there was no wallet among them): only the caller that put it in place holds a key.
void issue_only(state::AppState& s, const std::string& token) {
    s.admin_tokens.clear();
    s.admin_tokens.insert(token);
}

// ordered_json keeps insertion order, so a reply starts with address and admin_token, followed by
// whatever the handler appends.
nlohmann::ordered_json answer(const std::string& address, const std::string& token) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body.emplace("address", address);
    body.emplace("admin_token", token);
    return body;
}

// Steps after the session is in place: the biometric record belongs to the
// old passphrase, then the backend and web sign-in.
boost::asio::awaitable<void> after_install(state::SharedState state,
                                           std::shared_ptr<backend::proxy::WebSessionStore> web_sessions) {
    // Reset comes before the sign-in is awaited, so the old record is already gone while that is
    // under way.
    native::biometric::reset();
    co_await sign_in_new_session(std::move(state), std::move(web_sessions));
}

}  // namespace

Status check_init_seed_body(std::string_view body) { return check_body<InitSeedRequest>(body); }
Status check_import_seed_body(std::string_view body) { return check_body<ImportSeedRequest>(body); }
Status check_import_key_body(std::string_view body) { return check_body<ImportKeyRequest>(body); }

boost::asio::awaitable<net::Response> init_seed(Call& call) {
    std::string passphrase = take_secret(call, "passphrase");
    const bool force = call.body.value("force", false);
    // Trimming is only for this test: a passphrase of three spaces is refused, while " pw " is
    // used with its spaces.
    if (fennimar_utils::utf8::trim_ascii_space(passphrase).empty()) co_return passphrase_required();
    auto state = call.ctx.state;
    // With force the session is locked and the wallet list emptied before anything new is made, so
    // the old keys are not in use while their files are replaced. If a later step fails, the
    // wallet stays locked.
    if (force) {
        lock_wallet_state(state);
        state->write([](state::AppState& s) { s.wallets.clear(); });
    } else if (seed_exists()) {
        // Only a stored phrase blocks creation. An imported key.json does not, because
        // build_and_store_phrase retires it.
        co_return error(409, "a seed phrase already exists");
    }
    auto phrase = crypto::generate_mnemonic();
    if (!phrase) co_return fail_with(500, "failed to generate seed phrase: ", phrase.error());
    auto wallet = build_and_store_phrase(*phrase, passphrase);
    if (!wallet) {
        // The handler still owns both secrets on this path, so it wipes them itself before passing
        // the error on.
        crypto::secure_wipe(*phrase);
        crypto::secure_wipe(passphrase);
        co_return std::move(wallet.error());
    }
    const std::string address = wallet->evm.address;
    const std::string token = auth::generate_admin_token();
    // A single write installs everything, so no reader can see the session active without its
    // keys, or the keys without the token.
    state->write([&](state::AppState& s) {
        const std::string id = wallet_id(0);
        // insert_or_assign matters because the main wallet has the same id every time; emplace
        // would silently keep a previous wallet's key.
        s.evm_keys.insert_or_assign(id, std::move(wallet->evm.private_key));
        s.evm_addresses.insert_or_assign(id, wallet->evm.address);
        s.solana_keys.insert_or_assign(id, std::move(wallet->solana.private_key));
        s.solana_addresses.insert_or_assign(id, wallet->solana.address);
        s.seed = std::move(wallet->seed);
        // The session takes the passphrase over; biometric_enable later copies it from here to
        // seal it.
        s.session_passphrase.emplace(std::move(passphrase));
        s.session_active = true;
        issue_only(s, token);
    });
    spdlog::info("Seed phrase initialized, main wallet: {}", address);
    auto web_sessions = call.ctx.web_sessions;
    // after_install returns no result, so the reply has nothing to say about how the sign-in went.
    co_await after_install(state, web_sessions);
    auto body = answer(address, token);
    // The reply carries the new phrase to the user, so the local copy can be wiped only after this
    // line.
    body.emplace("mnemonic", *phrase);
    body.emplace("status", "ok");
    crypto::secure_wipe(*phrase);
    co_return net::Response::json_text(200, body.dump());
}

boost::asio::awaitable<net::Response> import_seed(Call& call) {
    std::string passphrase = take_secret(call, "passphrase");
    std::string phrase = call.body.value("mnemonic", std::string());
    // value() made a copy, so the text inside the parsed body has to be wiped separately. get_ref
    // throws if the field is not a string, which is why this relies on the rule that
    // check_import_seed_body enforces.
    if (auto it = call.body.find("mnemonic"); it != call.body.end()) crypto::secure_wipe(it->get_ref<std::string&>());
    if (fennimar_utils::utf8::trim_ascii_space(passphrase).empty()) co_return passphrase_required();
    // Checked before any file or session is touched, so a mistyped phrase gives a 400 and leaves
    // the current wallet as it was.
    if (auto valid = crypto::validate_mnemonic(phrase); !valid) {
        crypto::secure_wipe(phrase);
        co_return error(400, valid.error().to_string());
    }
    auto wallet = build_and_store_phrase(phrase, passphrase);
    // Wiped ahead of the result check, so success and failure are both covered; unlike init_seed,
    // the reply does not repeat the phrase.
    crypto::secure_wipe(phrase);
    if (!wallet) co_return std::move(wallet.error());
    const std::string address = wallet->evm.address;
    const std::string token = auth::generate_admin_token();
    auto state = call.ctx.state;
    state->write([&](state::AppState& s) {
        // These maps start empty, so plain emplace is enough here, and install_session receives
        // the finished set as a whole.
        SessionKeys keys;
        const std::string id = wallet_id(0);
        keys.evm_keys.emplace(id, std::move(wallet->evm.private_key));
        keys.evm_addresses.emplace(id, wallet->evm.address);
        keys.solana_keys.emplace(id, std::move(wallet->solana.private_key));
        keys.solana_addresses.emplace(id, wallet->solana.address);
        keys.seed = std::move(wallet->seed);
        install_session(s, std::move(keys), std::move(passphrase));
        // Runs after install_session and inside the same write, so the token set ends up holding
        // exactly this one.
        issue_only(s, token);
    });
    spdlog::info("Seed phrase imported, main wallet: {}", address);
    auto web_sessions = call.ctx.web_sessions;
    co_await after_install(state, web_sessions);
    auto body = answer(address, token);
    body.emplace("status", "ok");
    co_return net::Response::json_text(200, body.dump());
}

boost::asio::awaitable<net::Response> import_key(Call& call) {
    std::string passphrase = take_secret(call, "passphrase");
    std::string key_text = call.body.value("private_key", std::string());
    if (auto it = call.body.find("private_key"); it != call.body.end())
        crypto::secure_wipe(it->get_ref<std::string&>());
    if (fennimar_utils::utf8::trim_ascii_space(passphrase).empty()) {
        crypto::secure_wipe(key_text);
        co_return passphrase_required();
    }
    // Spaces or a line break pasted around the key are dropped, but the passphrase is used exactly
    // as given, here and in the decrypt below.
    auto keystore = crypto::Keystore::import_private_key(crypto::Chain::Ethereum, fennimar_utils::utf8::trim_ascii_space(key_text), passphrase);
    // Wiped before the result is looked at, so a rejected key is cleared as well.
    crypto::secure_wipe(key_text);
    if (!keystore) co_return error(400, keystore.error().to_string());
    // Decrypted before anything is written: a keystore that does not open is never stored.
    auto decrypted = keystore->decrypt(passphrase);
    if (!decrypted) co_return error(400, decrypted.error().to_string());
    if (auto failed = store_key(*keystore)) co_return std::move(*failed);

    // Address and key come from the decrypted keystore, so the session holds exactly what the
    // stored file opens to.
    const std::string address = decrypted->address;
    const std::string token = auth::generate_admin_token();
    auto state = call.ctx.state;
    state->write([&](state::AppState& s) {
        // Only the EVM maps are filled: a single private key brings no seed and no Solana key.
        SessionKeys keys;
        keys.evm_keys.emplace(wallet_id(0), std::move(decrypted->private_key));
        keys.evm_addresses.emplace(wallet_id(0), decrypted->address);
        install_session(s, std::move(keys), std::move(passphrase));
        // An external address set earlier is cleared, since the imported key is now the main
        // wallet.
        s.external_address.reset();
        issue_only(s, token);
    });
    spdlog::info("Imported private key as main wallet {}", address);
    auto web_sessions = call.ctx.web_sessions;
    co_await after_install(state, web_sessions);
    // The notifier may be null, as when a RestContext is built with the state alone. Notifying
    // this late means the woken side finds the session already installed.
    if (call.ctx.sync_nudge) call.ctx.sync_nudge->notify_one();
    auto body = answer(address, token);
    body.emplace("status", "ok");
    co_return net::Response::json_text(200, body.dump());
}

}  // namespace velantrine::server::wallet
