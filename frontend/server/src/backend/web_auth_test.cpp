/*
 * Checks the web logins at two levels: tables of inputs for the parsers and the retry timing, and
 * fixture tests that run the mint and the /api/native routes against a scripted backend. The
 * fixture tests look at what was sent to the backend as well as at the reply, the session store,
 * the credential store and the log. In `call`, a last argument of false leaves out the bearer key,
 * which is how the login routes are reached before any key exists. The mint's pace is shared by
 * the whole process, so tests that depend on it reset it with minted() first.
 */
#include "backend/web_auth.hpp"

#include <gtest/gtest.h>

#include "backend/client.hpp"
#include "backend/fixture_test.hpp"
#include "fennimar_utils/fs.hpp"
#include "log_capture_test.hpp"

namespace velantrine::server::backend::web_auth {
namespace {

namespace fu = fennimar_utils;
using testing::BackendFixture;
using vtn::testing::run_async;

const std::string kNonce = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

nlohmann::json body_of(const net::Response& r) { return nlohmann::json::parse(r.body); }

// A nonce may stand alone, end a link, or be followed by /web or /wallet; spaces around the text,
// a query, a fragment and doubled slashes do not matter. The letters' case is returned as it came.
TEST(ExtractWebauthNonce, AcceptsLinksAndBareNonces) {
    const std::string upper = "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    // The refused rows each break one rule: 35 characters, 37 characters, the right length of 36
    // with the first dash one place late, a letter that is not hexadecimal, and an unknown segment
    // after the nonce.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {kNonce, kNonce},
        {"  https://app.example/login/" + kNonce + "  ", kNonce},
        {"https://app.example/login/" + kNonce + "/web", kNonce},
        {"https://app.example/login/" + kNonce + "/wallet?x=1", kNonce},
        {"https://app.example/login/" + kNonce + "#frag", kNonce},
        {"https://app.example//login//" + kNonce + "//", kNonce},
        {upper, upper},
        {kNonce.substr(1), std::nullopt},
        {kNonce + "a", std::nullopt},
        {"0f8e2a4c1-b3d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
        {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt},
        {"https://app.example/login/" + kNonce + "/other", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(extract_webauth_nonce(text), want) << text;
}

// The name must match exactly, with no leading space and in lower case.
// WebSessionStore::observe_set_cookie differs here: it trims the name before comparing.
TEST(ExtractSessionCookie, TakesOnlyANonEmptyVtnWebValue) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"vtn_web=abc; Path=/; HttpOnly", "abc"}, {"vtn_web= abc ", "abc"}, {"vtn_web=; Path=/", std::nullopt},
        {"vtn_web=  ;", std::nullopt},            {"VTN_WEB=abc", std::nullopt}, {" vtn_web=abc", std::nullopt},
        {"other=abc", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(extract_session_cookie(value), want) << value;
}

struct WebAuth : BackendFixture {
    // Scripts the three steps of a mint in order: the challenge, the signed submission, and the
    // token request whose reply carries the cookie.
    void script_mint(const std::string& cookie) {
        backend.reply_json("POST", "/api/auth/webauth/challenge", 200, {{"nonce", kNonce}});
        backend.reply("POST", "/api/auth/webauth", 200, "{}");
        // The wanted cookie sits between two others, so the mint has to pass over "other=1" and
        // stop at the first vtn_web, not take "second".
        backend.reply_with_headers("GET", "/api/auth/webauth/" + kNonce + "/token", 200, "{}",
                                   {{"Set-Cookie", "other=1"}, {"Set-Cookie", cookie}, {"Set-Cookie", "vtn_web=second"}});
    }
};

TEST_F(WebAuth, MintStoresTheCookieForTheMainWallet) {
    unlock();
    script_mint("vtn_web=tok-1; Path=/; HttpOnly");
    testing::LogCapture log;
    run_async(mint_and_store_for_main(state, sessions));
    EXPECT_EQ(sessions->token(), "tok-1");
    EXPECT_EQ(sessions->address(), testing::kAddress);
    EXPECT_EQ(sessions->auth_mode(), "local");
    EXPECT_TRUE(log.contains("info web session minted for local wallet " + testing::kAddress));
    // The log may name the wallet but not the token.
    EXPECT_FALSE(log.contains("tok-1"));

    auto challenge = backend.bodies("POST", "/api/auth/webauth/challenge").at(0);
    // Compared as a whole object, so an added field fails the test as much as a missing one.
    EXPECT_EQ(challenge, (nlohmann::json{{"consumer", "web"}, {"device_os", "Linux"}}));
    auto submit = backend.bodies("POST", "/api/auth/webauth").at(0);
    // The signature must cover the nonce text alone, made with the wallet's own key.
    EXPECT_EQ(submit["signature"], *backend::sign_personal_message(kNonce, testing::test_key()));
    EXPECT_EQ(submit["address"], testing::kAddress);

    // A stored session for the same address (any letter case) is reused while valid.
    sessions->set_address(std::string("0x2C7536E3605D9C16A7A3D7B1898E529396A65C23"));
    // The dashboard request is how a stored token is validated; 200 means it still works.
    backend.reply("GET", "/api/web/dashboard", 200, "{}");
    // Forgets the first mint's requests, so the counts below belong to the second run alone.
    backend.server().clear_requests();
    run_async(mint_and_store_for_main(state, sessions));
    EXPECT_EQ(backend.count("POST", "/api/auth/webauth/challenge"), 0u);
    // The first request after the reset is the validation, and it carries the stored token as a
    // cookie.
    auto dash = backend.requests().at(0);
    EXPECT_EQ(dash.header("Cookie"), "vtn_web=tok-1");
}

// Two ways to the same new mint: a session of this wallet is validated first and found rejected,
// while one of another address is dropped without asking the backend.
TEST_F(WebAuth, StaleOrForeignSessionIsReplacedByANewMint) {
    unlock();
    script_mint("vtn_web=fresh; Path=/");
    backend.reply("GET", "/api/web/dashboard", 401, "{}");
    struct Case {
        const char* name;
        std::string address;
        // Whether the dashboard is expected to be asked: once for the wallet's own address, not at
        // all for a foreign one.
        bool validated;
    };
    for (const Case& c : {Case{"rejected by the backend", testing::kAddress, true}, Case{"another wallet", "0xother", false}}) {
        SCOPED_TRACE(c.name);
        sessions->set_session(std::string("stale"), c.address);
        backend.server().clear_requests();
        run_async(mint_and_store_for_main(state, sessions));
        EXPECT_EQ(backend.count("GET", "/api/web/dashboard"), c.validated ? 1u : 0u);
        EXPECT_EQ(backend.count("POST", "/api/auth/webauth/challenge"), 1u);
        EXPECT_EQ(sessions->token(), "fresh");
        EXPECT_EQ(sessions->address(), testing::kAddress);
        // Looks into the credential store as well, since a token replaced only in memory would
        // bring the stale one back at the next start.
        EXPECT_EQ(*creds->get("web-session"), "fresh");
    }
}

// A failed mint leaves no session of another account: the web app is signed
// out, the store names the wallet signed in, and the mint is tried again.
TEST_F(WebAuth, AFailedMintLeavesNoSessionOfAnotherAccount) {
    unlock();
    // Another test may have left a wait behind; this clears it and puts the delay back to 30 s.
    mint_pace().minted();
    sessions->set_session(std::string("tok-A"), std::string("0xA000000000000000000000000000000000000000"));
    sessions->set_auth_mode(std::string("external"));
    // The backend would accept the old token, so only the differing address can be the reason it
    // is dropped.
    backend.reply("GET", "/api/web/dashboard", 200, "{}");
    backend.reply_json("POST", "/api/auth/webauth/challenge", 503, {{"error", "busy"}});
    testing::LogCapture log;
    run_async(mint_and_store_for_main(state, sessions));
    // Taken after the failure, however long the mint took: the retry is due 30 s after it.
    const auto failed_at = MintPace::Clock::now();
    EXPECT_FALSE(sessions->token());
    // A failed read turns into "kept" and fails the check; only a read that succeeds and finds no
    // item passes.
    EXPECT_EQ(creds->get("web-session").value_or("kept"), std::nullopt);
    EXPECT_EQ(sessions->address(), testing::kAddress);
    EXPECT_EQ(sessions->auth_mode(), "local");
    EXPECT_TRUE(log.contains("failed to mint web session for local wallet: "));

    // Not before its time; then once, and the session is the signed-in wallet's.
    script_mint("vtn_web=tok-B; Path=/");
    // The failure came shortly before failed_at, so the retry falls due at most 30 s after it. 20
    // s is too early as long as less than 10 s passed between the two, and 31 s is late enough in
    // any case.
    run_async(retry_mint_if_due(state, sessions, failed_at + std::chrono::seconds(20)));
    EXPECT_EQ(backend.count("POST", "/api/auth/webauth/challenge"), 1u);
    run_async(retry_mint_if_due(state, sessions, failed_at + std::chrono::seconds(31)));
    EXPECT_EQ(backend.count("POST", "/api/auth/webauth/challenge"), 2u);
    EXPECT_EQ(sessions->token(), "tok-B");
    EXPECT_EQ(sessions->address(), testing::kAddress);
    run_async(retry_mint_if_due(state, sessions, failed_at + std::chrono::hours(1)));
    EXPECT_EQ(backend.count("POST", "/api/auth/webauth/challenge"), 2u) << "nothing due once minted";
    // The requests were not cleared in this test, so this covers the failed mint and the retries:
    // the other account's token was sent nowhere.
    for (const auto& r : backend.requests()) EXPECT_EQ(r.header("Cookie").value_or(""), "") << r.path;
}

// A session stored for the wallet itself stays through a failed mint.
TEST_F(WebAuth, AFailedMintKeepsTheWalletsOwnSession) {
    unlock();
    mint_pace().minted();
    sessions->set_session(std::string("own"), testing::kAddress);
    // The backend rejects the stored token and then refuses the challenge too, so no new session
    // can take the old one's place.
    backend.reply("GET", "/api/web/dashboard", 401, "{}");
    backend.reply_json("POST", "/api/auth/webauth/challenge", 503, {{"error", "busy"}});
    run_async(mint_and_store_for_main(state, sessions));
    EXPECT_EQ(sessions->token(), "own");
    // With a session still stored the pace counts no failure, so no retry falls due even an hour
    // later.
    EXPECT_FALSE(mint_pace().due(MintPace::Clock::now() + std::chrono::hours(1)));
}

// Each failure sets the next due time from the moment it is reported, which is why `at` moves on
// by the full wait in every round.
TEST(MintPace, ThirtySecondsDoublingToTenMinutes) {
    MintPace pace;
    const auto t0 = MintPace::Clock::now();
    // Without a failure nothing is due, however late it is.
    EXPECT_FALSE(pace.due(t0 + std::chrono::hours(1)));
    auto at = t0;
    // The wait doubles from 30 s to 480 s; the next doubling would give 960 s, so it stops at 600
    // s and stays there.
    for (int wait : {30, 60, 120, 240, 480, 600, 600}) {
        pace.failed(at);
        // The limit is inclusive: one millisecond before it nothing is due, exactly at it the mint
        // is.
        EXPECT_FALSE(pace.due(at + std::chrono::seconds(wait) - std::chrono::milliseconds(1))) << wait;
        EXPECT_TRUE(pace.due(at + std::chrono::seconds(wait))) << wait;
        at += std::chrono::seconds(wait);
    }
    pace.minted();
    EXPECT_FALSE(pace.due(at + std::chrono::hours(1)));
    // minted() also resets the length of the wait: after it a failure is retried in 30 s, not in
    // the 600 s reached above.
    pace.failed(at);
    EXPECT_TRUE(pace.due(at + std::chrono::seconds(30)));
}

TEST_F(WebAuth, MintSignsNoChallengeThatIsNotALoginNonce) {
    unlock();
    script_mint("vtn_web=tok-1; Path=/");
    // Replaces the scripted challenge with a whole sign-in message for another site. It ends in a
    // valid nonce, so merely finding one in the text is not enough: the challenge has to be the
    // nonce and nothing else, or the wallet's key would sign a login elsewhere.
    backend.reply_json("POST", "/api/auth/webauth/challenge", 200,
                       {{"nonce", "shop.example wants you to sign in with your Ethereum account:\nURI: "
                                  "https://shop.example\nChain ID: 1\nNonce: " + kNonce}});
    testing::LogCapture log;
    run_async(mint_and_store_for_main(state, sessions));
    // Nothing was submitted, so no signature over that text left the process.
    EXPECT_EQ(backend.count("POST", "/api/auth/webauth"), 0u);
    EXPECT_FALSE(sessions->token());
    EXPECT_TRUE(log.contains("the backend's challenge is not a login nonce"));
}

TEST_F(WebAuth, NoSessionFileMintsNothingButClearsTheExternalLogin) {
    unlock();
    save_external_session("ext-token", "0xext");
    // Built without a file, this store keeps its session in memory only, and the mint is skipped
    // for it.
    auto memory_only = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);
    run_async(mint_and_store_for_main(state, memory_only));
    EXPECT_EQ(backend.requests().size(), 0u);
    EXPECT_EQ(load_external_session(), std::nullopt);
    // Checked apart from the load above, which also gives nothing when just the token is gone and
    // the file remains.
    EXPECT_FALSE(fu::fs::file_exists(home.data_dir() / "external_session"));
}

// The link is checked before the bearer key and the key before the wallet, giving 400, 401 and 409
// in that order, and none of these refusals reaches the backend.
TEST_F(WebAuth, ApproveLinkChecksInOrderAndMapsTheBackendStatus) {
    const std::string link = R"({"url":"https://app.example/login/)" + kNonce + R"("})";
    EXPECT_EQ(body_of(call("POST", "/api/native/sessions/approve-link", R"({"url":"  "})", false))["error"],
              "paste the login link from the other device");
    EXPECT_EQ(call("POST", "/api/native/sessions/approve-link", R"({"url":"x"})", false).status, 400u);
    EXPECT_EQ(call("POST", "/api/native/sessions/approve-link", link, false).status, 401u);
    // The same link with the key, but the wallet is still locked.
    EXPECT_EQ(call("POST", "/api/native/sessions/approve-link", link).status, 409u);
    EXPECT_EQ(backend.requests().size(), 0u);

    unlock();
    // Backend status first, local status second. Only 404 changes on the way: it becomes 401.
    const std::vector<std::pair<unsigned, unsigned>> statuses = {{200, 200}, {400, 400}, {401, 401}, {404, 401}, {500, 500}};
    for (const auto& [backend_status, local] : statuses) {
        backend.reply("POST", "/api/auth/webauth", backend_status, "{}");
        auto r = call("POST", "/api/native/sessions/approve-link", link);
        EXPECT_EQ(r.status, local) << backend_status;
    }
    // The backend still answers 500 here, left over from the last pair in the loop.
    auto failed = body_of(call("POST", "/api/native/sessions/approve-link", link));
    EXPECT_EQ(failed["error"], "failed to authorize the device. Try again.");
    // The backend receives the bare nonce cut out of the link, not the link.
    EXPECT_EQ(backend.bodies("POST", "/api/auth/webauth").at(0)["nonce"], kNonce);
}

TEST_F(WebAuth, StatusAndSessionAddressRoutes) {
    auto none = body_of(call("GET", "/api/native/auth", "", false));
    EXPECT_EQ(none["session_active"], false);
    EXPECT_EQ(none["wallet_exists"], false);
    EXPECT_TRUE(none["address"].is_null());
    EXPECT_EQ(none["biometric_available"], false);

    // The page's own login, then the page names its address.
    sessions->observe_set_cookie("vtn_web=t");
    // The cookie alone left the address unknown, so this first name is accepted.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"0xweb","mode":"external"})", false).status, 200u);
    auto external = body_of(call("GET", "/api/native/auth", "", false));
    EXPECT_EQ(external["auth_mode"], "external");
    EXPECT_EQ(external["address"], "0xweb");
    EXPECT_EQ(external["session_active"], true);

    // A named session keeps its account whoever posts another.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"0xWEB"})", false).status, 200u);
    // 0xWEB is the same account in another letter case and is taken, with the new spelling kept;
    // 0xother is another account and is refused while the session lasts.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"0xother"})", false).status, 409u);
    EXPECT_EQ(sessions->address(), "0xWEB");
    // A new session's address is unknown until named.
    sessions->observe_set_cookie("vtn_web=t2");
    // The token changed from t to t2, which dropped the old address, so the name refused above is
    // now accepted.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"0xother"})", false).status, 200u);
    EXPECT_EQ(sessions->address(), "0xother");

    // An empty address signs out: token and address both go, and the mode sent along is not kept
    // either.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"","mode":"external"})", false).status, 200u);
    EXPECT_EQ(sessions->address(), std::nullopt);
    EXPECT_EQ(sessions->token(), std::nullopt);
    // Without a session there is nothing to name.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"address":"0xweb"})", false).status, 409u);
    EXPECT_EQ(sessions->address(), std::nullopt);
    EXPECT_EQ(sessions->auth_mode(), std::nullopt);
    // A body without an address is malformed, unlike one whose address is empty.
    EXPECT_EQ(call("POST", "/api/native/session", R"({"mode":"x"})", false).status, 400u);
}

TEST_F(WebAuth, ExternalLoginCompletesAndWipesLocalKeys) {
    backend.reply_json("POST", "/api/auth/webauth/challenge", 200, {{"nonce", kNonce}, {"url", "https://l/x"}});
    auto ch = call("POST", "/api/native/webauth/challenge", "", false);
    EXPECT_EQ(body_of(ch), (nlohmann::json{{"nonce", kNonce}, {"url", "https://l/x"}}));
    EXPECT_EQ(backend.bodies("POST", "/api/auth/webauth/challenge").at(0)["consumer"], "tui");

    const std::string token_path = "/api/auth/webauth/" + kNonce + "/token";
    // The backend has no token for this nonce yet; the page is told 401 and can ask again.
    backend.reply("GET", token_path, 404, "{}");
    auto early = call("POST", "/api/native/webauth/" + kNonce + "/complete", "", false);
    EXPECT_EQ(early.status, 401u);

    // Unlocked first so that there are local keys for the login to remove, as the evm_keys check
    // below expects.
    unlock();
    backend.reply_json("GET", token_path, 200, {{"token", "ext-1"}, {"address", "0xext"}});
    auto done = body_of(call("POST", "/api/native/webauth/" + kNonce + "/complete", "", false));
    EXPECT_EQ(done["address"], "0xext");
    const std::string admin = done["admin_token"];
    state->read([&](const state::AppState& s) {
        EXPECT_EQ(s.master_key, "ext-1");
        EXPECT_EQ(s.external_address, "0xext");
        EXPECT_FALSE(s.session_active);
        EXPECT_TRUE(s.admin_tokens.contains(admin));
        EXPECT_TRUE(s.evm_keys.empty());
    });
    // The file names the account only; the token is found in the credential store.
    EXPECT_EQ(fu::fs::read_file_to_string(home.data_dir() / "external_session").value_or(""), R"({"address":"0xext"})");
    EXPECT_EQ(*creds->get("external-session"), "ext-1");

    backend.reply("GET", "/api/auth/webauth/" + kNonce + "/status", 404, R"({"status":"unknown"})");
    auto st = call("GET", "/api/native/webauth/" + kNonce + "/status", "", false);
    EXPECT_EQ(st.status, 404u);
    EXPECT_EQ(st.body, R"({"status":"unknown"})");
}

TEST_F(WebAuth, SecondExternalLoginReplacesTheFirstAndNoTokenIsShown) {
    const std::string other = "1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    testing::LogCapture log;
    backend.reply_json("GET", "/api/auth/webauth/" + kNonce + "/token", 200, {{"token", "ext-1"}, {"address", "0xa"}});
    backend.reply_json("GET", "/api/auth/webauth/" + other + "/token", 200, {{"token", "ext-2"}, {"address", "0xb"}});
    const std::string first = body_of(call("POST", "/api/native/webauth/" + kNonce + "/complete", "", false))["admin_token"];
    const std::string second = body_of(call("POST", "/api/native/webauth/" + other + "/complete", "", false))["admin_token"];
    state->read([&](const state::AppState& s) {
        EXPECT_EQ(s.master_key, "ext-2");
        EXPECT_EQ(s.external_address, "0xb");
        // The first login's admin token still works after the second has replaced the master key
        // and the address.
        EXPECT_TRUE(s.admin_tokens.contains(first));
        EXPECT_TRUE(s.admin_tokens.contains(second));
    });
    // Reads back from the file and the credential store, not from the state, so it shows that
    // saving replaced the first login there too.
    auto stored = load_external_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "ext-2");
    EXPECT_EQ(stored->address, "0xb");
    EXPECT_TRUE(log.contains("info external wallet signed in as 0xb"));

    // A token of the wrong type is refused without echoing it.
    backend.reply("GET", "/api/auth/webauth/" + kNonce + "/token", 200, R"({"token":987654321,"address":"0xa"})");
    auto bad = call("POST", "/api/native/webauth/" + kNonce + "/complete", "", false);
    EXPECT_EQ(bad.status, 502u);
    const std::string error = body_of(bad)["error"];
    EXPECT_TRUE(error.starts_with("invalid token response: ")) << error;
    EXPECT_EQ(error.find("987654321"), std::string::npos) << error;
    // The refused reply changed nothing: the login before it is still in use.
    EXPECT_EQ(master_key(), "ext-2");
    // The capture began before the first login, so all three completions are covered.
    for (const char* secret : {"ext-1", "ext-2", "987654321"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(WebAuth, RestoreExternalSession) {
    auto restore = [&] { return call("POST", "/api/native/webauth/restore", "", false); };
    EXPECT_EQ(restore().status, 404u);

    // An older file carrying the token moves it to the credential store.
    ASSERT_TRUE(fu::fs::ensure_dir(home.data_dir()));
    ASSERT_TRUE(fu::fs::write_string_to_file(home.data_dir() / "external_session",
                                             R"({"address":"0xext","master_key":"ext-1"})"));
    backend.reply("GET", "/api/credits/balance", 200, R"({"balance":"1"})");
    auto ok = restore();
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(body_of(ok)["address"], "0xext");
    EXPECT_EQ(fu::fs::read_file_to_string(home.data_dir() / "external_session").value_or(""), R"({"address":"0xext"})");
    // The restored token was sent as the bearer key, which shows it was in the state before the
    // check ran.
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer ext-1");

    // A backend fault says nothing about the login: the key leaves the state, but the stored login
    // remains for another attempt.
    backend.reply("GET", "/api/credits/balance", 500, "{}");
    EXPECT_EQ(restore().status, 502u);
    EXPECT_EQ(master_key(), std::nullopt);
    EXPECT_TRUE(load_external_session());

    backend.reply("GET", "/api/credits/balance", 403, "{}");
    EXPECT_EQ(restore().status, 401u);
    // The 403 deleted the stored login, so the same call now finds nothing to restore.
    EXPECT_EQ(restore().status, 404u);

    unlock();
    save_external_session("ext-2", "0xext");
    // An open wallet refuses the restore before the stored login is read, and so leaves it in
    // place.
    EXPECT_EQ(restore().status, 409u);
    EXPECT_TRUE(load_external_session());
    EXPECT_EQ(call("DELETE", "/api/native/webauth/restore", "", false).status, 200u);
    EXPECT_EQ(load_external_session(), std::nullopt);
}

}  // namespace
}  // namespace velantrine::server::backend::web_auth
