// Test fixture for the backend link: a fake backend named by
// VELANTRINE_BACKEND_URL, a fresh HOME, an in-memory credential store and
// the REST application over one shared state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/credential_store.hpp"
#include "fennimar_utils/crypto.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::testing {

// A published EIP-191 vector: this key signs "Some data" to kSomeDataSignature.
inline const std::string kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline const std::string kAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
inline const std::string kSomeDataSignature =
    "0xb91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd"
    "6007e74cd82e037b800186422fc2da167c747ef045e5d18a5f5d4300f8e1a0291c";
// The constructor registers this as an admin token and call() sends it as the bearer key, so both
// must use the same value.
inline const std::string kAdmin = std::string(64, 'a');

inline fennimar_utils::crypto::SecureBuffer test_key() {
    auto bytes = fennimar_utils::crypto::hex::decode(kKeyHex);
    return fennimar_utils::crypto::SecureBuffer(*bytes);
}

// Members are destroyed in reverse order, so the application goes before the fake backend and the
// temporary home it was built on.
struct BackendFixture : ::testing::Test {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    // Built with the default argument, so lasting() is true and the code under test sees a store
    // that outlives the process, unlike the memory fallback.
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds = std::make_shared<backend::credentials::MemoryCredentialStore>();
    state::SharedState state = std::make_shared<state::StateLock>();
    std::shared_ptr<fennimar_utils::async::Notify> nudge = std::make_shared<fennimar_utils::async::Notify>();
    std::shared_ptr<backend::proxy::WebSessionStore> sessions;
    std::shared_ptr<Router> app;

    BackendFixture() {
        backend.use_as_backend();
        // Anything that asks credential_store() from here on gets this memory store, so tests
        // leave the user's own Secret Service alone.
        backend::credentials::set_credential_store(creds);
        sessions = std::make_shared<backend::proxy::WebSessionStore>(home.data_dir() / "session");
        app = build_rest_app({.state = state,
                              .shutdown = std::make_shared<ShutdownHandles>(),
                              .sync_nudge = nudge,
                              .web_sessions = sessions});
        state->write([](state::AppState& s) { s.admin_tokens.insert(kAdmin); });
    }
    // Runs before the members are destroyed and clears the process-wide pointer, so the next test
    // does not inherit these secrets.
    ~BackendFixture() override { backend::credentials::set_credential_store(nullptr); }

    // Address and key go in under the same wallet id and in one write, so no reader sees an active
    // session with only half of them.
    void unlock() {
        state->write([](state::AppState& s) {
            s.session_active = true;
            s.evm_addresses["wallet-0"] = kAddress;
            s.evm_keys.emplace("wallet-0", test_key());
        });
    }
    // Lets a test reach the routes that need a master key without an unlocked wallet or a scripted
    // login.
    void set_master_key(std::string key) {
        state->write([&](state::AppState& s) { s.master_key = std::move(key); });
    }
    // Returns a copy taken inside the read; it is empty until a login or set_master_key() has
    // stored a key.
    std::optional<std::string> master_key() const {
        return state->read([](const state::AppState& s) { return s.master_key; });
    }

    net::Response call(std::string method, std::string target, std::string body = {}, bool with_key = true) {
        net::Request r;
        r.method = std::move(method);
        r.target = target;
        // For "/api/feeds/news?limit=5" the path becomes "/api/feeds/news" and the query
        // "limit=5", while the target keeps both. Without a "?", substr(0, npos) takes the whole
        // target and the query stays empty.
        const auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        if (with_key) r.headers.emplace_back("Authorization", "Bearer " + kAdmin);
        // Has to be tested before the body is moved into the request below.
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        r.body = std::move(body);
        return vtn::testing::run_async(app->handle(r));
    }

    // The challenge and verify answers of a working login.
    void script_login(const std::string& master = "mk-1") {
        backend.reply_json("GET", "/api/auth/challenge", 200, {{"nonce", "n-1"}, {"expires_at", 99}, {"extra", 1}});
        backend.reply_json("POST", "/api/auth/verify", 200, {{"master_key", master}});
    }
};

}  // namespace velantrine::server::testing
