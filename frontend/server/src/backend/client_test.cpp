/*
 * Tests the backend client: the signature and address helpers as plain functions, the rest through
 * BackendFixture with scripted replies and a record of the requests that arrived. A typical
 * fixture test prepares the shared state, scripts the backend, runs a coroutine to its end with
 * run_async, then checks the result, the stored key and the recorded requests. Several tests also
 * assert that nothing was sent, because refusing before any traffic is part of the behavior. Some
 * set process-wide environment variables, so they must not run alongside others in the same
 * process.
 */
#include "backend/client.hpp"

#include <gtest/gtest.h>

#include "backend/fixture_test.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::backend {
namespace {

namespace fu = fennimar_utils;
using testing::BackendFixture;
using vtn::testing::run_async;

TEST(SignPersonalMessage, MatchesPublishedVectorAndIsDeterministic) {
    const auto key = testing::test_key();
    auto sig = sign_personal_message("Some data", key);
    ASSERT_TRUE(sig) << sig.error().to_string();
    // A fixed expected value pins the prefix, the hash and the r, s, v layout together; a change
    // in any of them alters this text.
    EXPECT_EQ(*sig, testing::kSomeDataSignature);
    // Signing twice must give the same bytes; the login tests rely on it when they compare a sent
    // signature with one they make themselves.
    EXPECT_EQ(*sign_personal_message("Some data", key), *sig);
    // The messages are 0, 3, 10 and 3 bytes long, so the length in the prefix is tried with one
    // digit and with two.
    for (std::string msg : {"", "abc", "0123456789", "n-1"}) {
        auto s = sign_personal_message(msg, key);
        ASSERT_TRUE(s);
        // "0x" and 65 bytes of two digits each make 2 + 130 = 132 characters, which puts v at
        // offset 130.
        EXPECT_EQ(s->size(), 132u);
        const std::string v = s->substr(130);
        EXPECT_TRUE(v == "1b" || v == "1c") << v;
    }
}

TEST(SignPersonalMessage, RefusesBadKeys) {
    // One key is a byte short, one is zero, and 32 bytes of 0xff exceed the order of the secp256k1
    // curve. A private key has to lie from 1 to the order less one.
    const std::vector<fu::crypto::Bytes> bad = {
        fu::crypto::Bytes(31, 1), fu::crypto::Bytes(32, 0), fu::crypto::Bytes(32, 0xff)};
    for (const auto& key : bad) {
        auto sig = sign_personal_message("x", key);
        ASSERT_FALSE(sig);
        EXPECT_TRUE(sig.error().message->starts_with("invalid private key: ")) << *sig.error().message;
    }
}

TEST(BackendUrl, JoinAndEnvironment) {
    EXPECT_EQ(join_url("http://h//", "/api/x"), "http://h/api/x");
    EXPECT_EQ(join_url("http://h", "/api/x?y=1"), "http://h/api/x?y=1");

    ::setenv("VELANTRINE_BACKEND_URL", "", 1);
    // An empty variable counts as set, so the built-in origin is not used.
    EXPECT_EQ(backend_url(), "");
    ::setenv("VELANTRINE_NATIVE_BACKEND", "   ", 1);
    // The blank native value falls through to backend_url(), which still returns the empty string
    // set above.
    EXPECT_EQ(native_backend_url(), "");
    ::setenv("VELANTRINE_NATIVE_BACKEND", " http://n ", 1);
    // A value that is not blank comes back with its surrounding spaces.
    EXPECT_EQ(native_backend_url(), " http://n ");
    ::unsetenv("VELANTRINE_NATIVE_BACKEND");
    ::unsetenv("VELANTRINE_BACKEND_URL");
    // Holds only after both variables are unset, which also keeps these values out of tests that
    // run later in the process.
    EXPECT_TRUE(backend_url().starts_with("https://"));
}

using BackendClient = BackendFixture;

TEST_F(BackendClient, LoginSignsTheNonceWithTheMainKeyAndStoresTheMasterKey) {
    unlock();
    script_login("mk-1");
    // Trailing slashes on the base give one "/" before the path.
    auto ok = run_async(authenticate(state, backend.base_url() + "//"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(master_key(), "mk-1");

    // The verify request has to carry the address, the nonce as received, and the main key's
    // signature over exactly that nonce.
    auto bodies = backend.bodies("POST", "/api/auth/verify");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["address"], testing::kAddress);
    EXPECT_EQ(bodies[0]["nonce"], "n-1");
    EXPECT_EQ(bodies[0]["signature"], *sign_personal_message("n-1", testing::test_key()));
    // Neither login request may carry a bearer header.
    for (const auto& r : backend.requests()) EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(BackendClient, LoginFailuresKeepThePreviousMasterKey) {
    struct Case {
        const char* name;
        unsigned challenge_status;
        nlohmann::json challenge;
        unsigned verify_status;
        std::string verify_body;
        std::string expected;
    };
    // Each case breaks one step and leaves the steps before it working, so the expected text shows
    // where the login stopped. In the first, the verify reply would be 200 but is not reached.
    const std::vector<Case> cases = {
        {"challenge 503", 503, {{"nonce", "n"}, {"expires_at", 1}}, 200, "", "challenge request failed: 503 Service Unavailable"},
        {"no expires_at", 200, {{"nonce", "n"}}, 200, "", "missing field `expires_at`"},
        {"verify 401", 200, {{"nonce", "n"}, {"expires_at", 1}}, 401, "bad signature", "auth verification failed: bad signature"},
        {"verify no key", 200, {{"nonce", "n"}, {"expires_at", 1}}, 200, "{}", "missing field `master_key`"},
    };
    unlock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so that a key overwritten in one case cannot affect the check
        // in the next.
        set_master_key("old");
        backend.reply_json("GET", "/api/auth/challenge", c.challenge_status, c.challenge);
        backend.reply("POST", "/api/auth/verify", c.verify_status, c.verify_body);
        auto r = run_async(authenticate(state, backend.base_url()));
        ASSERT_FALSE(r);
        // Searched for as a part of the message, so wording around it may vary.
        EXPECT_NE(r.error().message->find(c.expected), std::string::npos) << *r.error().message;
        EXPECT_EQ(master_key(), "old");
    }
}

// A signature over the challenge must be good for our login only: text that
// reads as a sign-in to some site, or is not one plain line, is never signed.
TEST_F(BackendClient, AChallengeThatIsNotALoginNonceIsNeverSigned) {
    // Many of these texts break more than one rule, but some isolate one. "Sign in to shop.example
    // with nonce 32891756" has no scheme or marker and fails on its domain alone, "nonce 1 chain
    // id 1" fails on the chain marker, and the last is one byte over the limit of 1,024.
    const std::vector<std::string> refused = {
        "shop.example wants you to sign in with your Ethereum account:\n0x52908400098527886E0F7030069857D2E4169EE7\n\n"
        "URI: https://shop.example/login\nVersion: 1\nChain ID: 1\nNonce: 32891756\nIssued At: 2021-09-30T16:25:24Z",
        "shop.example wants you to sign in with your Ethereum account: 0x5290 URI: https://shop.example/login",
        "Sign in to shop.example with nonce 32891756",
        "URI: https://shop.example Nonce: 1",
        "nonce 1 chain id 1",
        "Pay ethereum:0x52908400098527886E0F7030069857D2E4169EE7",
        "line one\nline two",
        "line one\u2028line two",
        "nonce 1\u2029",
        "nonce \u202e1234",
        "zero\u200bwidth",
        "tab\there",
        std::string(1025, 'a'),
    };
    unlock();
    for (const auto& nonce : refused) {
        SCOPED_TRACE(nonce);
        backend.reply_json("GET", "/api/auth/challenge", 200, {{"nonce", nonce}, {"expires_at", 1}});
        auto r = run_async(authenticate(state, backend.base_url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the backend's challenge is not a login nonce");
    }
    // Counted once after the loop, so a verify request from any of the cases would show up here.
    // The missing master key confirms that no case completed a login.
    EXPECT_EQ(backend.count("POST", "/api/auth/verify"), 0u);
    EXPECT_FALSE(master_key());
}

// The backend's own words are signed: a sentence with a dash or an accent,
// its own host or a parent of it, a bare nonce of the longest size.
TEST_F(BackendClient, AnyPlainOneLineChallengeIsSigned) {
    // The dash is outside ASCII and must not cause a refusal. "Velantrine" and the hyphenated
    // nonce are single labels, so neither counts as a domain.
    const std::string sentence = "Sign in to the Velantrine network \u2014 nonce 3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c13";
    unlock();
    backend.reply_json("GET", "/api/auth/challenge", 200, {{"nonce", sentence}, {"expires_at", 1}});
    backend.reply_json("POST", "/api/auth/verify", 200, {{"master_key", "mk-2"}});
    auto ok = run_async(authenticate(state, backend.base_url()));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(master_key(), "mk-2");
    auto bodies = backend.bodies("POST", "/api/auth/verify");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["signature"], *sign_personal_message(sentence, testing::test_key()));

    // These cases call is_login_nonce directly, because they need backend addresses other than the
    // fixture's own.
    struct Case {
        std::string text;
        const char* backend;
        bool signed_;
    };
    // The refused domains are near misses: evilapp.example.com ends with the host's text, and
    // app.example.com.evil.example begins with it, yet neither is the host or a parent of it. The
    // accepted ones cover a parent domain, different case, and an address with user and port. In
    // the punctuation case, 1.2 and "e.g." look dotted but are not domains.
    const Case cases[] = {
        {"Sign in to app.example.com - nonce 1234", "https://app.example.com", true},
        {"Sign in to APP.example.com - nonce 1234", "https://user@app.example.com:8443/api", true},
        {"Welcome to example.com, caf\u00e9 \u65e5\u672c nonce 1234", "https://app.example.com", true},
        {"Sign in to other.example - nonce 1234", "https://app.example.com", false},
        {"Sign in to evilapp.example.com - nonce 1234", "https://app.example.com", false},
        {"Sign in to app.example.com.evil.example - nonce 1234", "https://app.example.com", false},
        {"Sign in to app.example.com - nonce 1234", "http://127.0.0.1:9", false},
        {"3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c13", "http://127.0.0.1:9", true},
        {"n-1 at 12:30, version 1.2, e.g. a b ~!", "http://127.0.0.1:9", true},
        {std::string(1024, 'a'), "http://127.0.0.1:9", true},
        {"bad \xff byte", "http://127.0.0.1:9", false},
    };
    // The loop prints the text and address of a failing case, since the table gives the cases no
    // names.
    for (const auto& c : cases) EXPECT_EQ(is_login_nonce(c.text, c.backend), c.signed_) << c.text << " at " << c.backend;
}

TEST_F(BackendClient, LoginNeedsAnUnlockedMainWallet) {
    auto r = run_async(authenticate(state, backend.base_url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wallet session not active");
    // Only the flag is set, so the next login gets past the session check and stops at the missing
    // address.
    state->write([](state::AppState& s) { s.session_active = true; });
    EXPECT_EQ(run_async(authenticate(state, backend.base_url())).error().message, "main wallet address not found");
    // Both attempts must fail before the challenge is requested.
    EXPECT_EQ(backend.requests().size(), 0u);

    // No master key is held, so this attempts a login, and its error comes back wrapped in the 403
    // answer.
    auto refused = run_async(ensure_backend_connection(state));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_NE(refused->body.find("not authenticated with backend: || CODE: General || Message: `main wallet"),
              std::string::npos)
        << refused->body;
}

TEST_F(BackendClient, EnsureConnectionWithAKeySendsNothing) {
    // The value does not matter: any stored key, even one the backend would reject, satisfies the
    // check without a request.
    set_master_key("revoked");
    EXPECT_FALSE(run_async(ensure_backend_connection(state)));
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(BackendClient, AuthenticatedRequestsCarryTheMasterKey) {
    // No key has been set yet, so the 502 is made locally and the backend sees nothing.
    auto none = run_async(proxy_get(state, "/api/x"));
    EXPECT_EQ(none.status, 502u);
    EXPECT_EQ(nlohmann::json::parse(none.body)["error"], "master key not available \u2014 wallet must be unlocked");
    EXPECT_EQ(backend.requests().size(), 0u);

    set_master_key("mk-9");
    backend.reply("GET", "/api/x", 404, "plain not found", "text/plain");
    auto got = run_async(proxy_get(state, "/api/x"));
    EXPECT_EQ(got.status, 404u);
    EXPECT_EQ(got.body, "plain not found");
    // The backend sent text/plain; status and body pass through unchanged, but the local answer is
    // labelled as JSON.
    EXPECT_EQ(net::get_header(got.headers, "Content-Type"), "application/json");

    backend.reply_json("POST", "/api/y", 201, {{"ok", true}});
    auto posted = run_async(proxy_post_json(state, "/api/y", nlohmann::json{{"a", 1}}));
    EXPECT_EQ(posted.status, 201u);
    // Covers both the GET and the POST, as the keyless call at the start left no request behind.
    for (const auto& r : backend.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer mk-9");
    EXPECT_EQ(backend.bodies("POST", "/api/y").at(0), (nlohmann::json{{"a", 1}}));

    ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:1", 1);
    // The base address is read anew for each request, so the variable set just above takes effect
    // at once. The test counts on nothing listening there, which gives an error instead of a
    // reply.
    auto down = run_async(backend_get(state, "/api/x", fennimar_utils::http::JsonKind::Forwarded));
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("backend request failed: ")) << down.error();
}

TEST_F(BackendClient, BalanceQueries) {
    set_master_key("mk");
    backend.reply_json("GET", "/api/credits/balance", 200, {{"balance", "12.5"}});
    auto credits = run_async(query_credits_balance(state));
    ASSERT_TRUE(credits);
    EXPECT_EQ(credits->first, "12.5");
    // The reply has no special_credits, and that must give the default record, not a failed query.
    EXPECT_EQ(credits->second, state::SpecialCredits{});
    backend.reply_json("GET", "/api/credits/balance", 200, {{"balance", 12.5}});
    // The same amount as a JSON number is refused, because the balance has to be a string.
    EXPECT_FALSE(run_async(query_credits_balance(state)));

    // 150 and -3 take the unsigned and signed paths of the query. 9223372036854775808 is one above
    // the largest std::int64_t and must give nullopt, not a negative number; a fraction, a string
    // and a missing member give nullopt too.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> points = {
        {R"({"points":150})", 150}, {R"({"points":-3})", -3}, {R"({"points":12.5})", std::nullopt},
        {R"({"points":"7"})", std::nullopt}, {R"({"points":9223372036854775808})", std::nullopt}, {"{}", std::nullopt}};
    for (const auto& [body, want] : points) {
        backend.reply("GET", "/api/points/balance", 200, body);
        EXPECT_EQ(run_async(query_points_balance(state)), want) << body;
    }
}

}  // namespace
}  // namespace velantrine::server::backend
