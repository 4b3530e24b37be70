/*
 * Checks bearer keys at two levels: require_auth called directly on a bare AppState, and the "me"
 * and "revoke" routes called through the built REST app, with the routing and key checks in front
 * of them. The app shares its StateLock with the test, so a token removed by one request is
 * refused by the next. The last test captures the log to see how repeated revokes of unknown
 * tokens are reported.
 */
#include "auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fennimar_utils/log.hpp"
#include "log_capture_test.hpp"
#include "rest_app.hpp"
#include "support/run_async.hpp"

namespace velantrine::server {
namespace {

using net::Request;
using net::Response;
using vtn::testing::run_async;

// As long as a generated token, so a wrong key of 64 characters gets past the size check and is
// refused by the byte comparison.
const std::string kToken(64, 'a');

// No value means no Authorization header at all, while an empty string sends the header with
// nothing in it.
Request with_auth(std::optional<std::string> value, std::string method = "GET", std::string path = "/api/v1/me") {
    Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    r.local_port = 80;
    r.headers.emplace_back("Host", "127.0.0.1");
    if (value) r.headers.emplace_back("Authorization", *value);
    return r;
}

// Throws when the body is not JSON or lacks the error message, so using it on a successful answer
// fails the test.
std::string message_of(const Response& r) {
    return nlohmann::json::parse(r.body).at("error").at("message").get<std::string>();
}

TEST(AuthTest, RequireAuthRefusals) {
    state::AppState st;
    st.admin_tokens.insert(kToken);
    const std::string missing = "missing or invalid Authorization header";
    const std::string invalid = "invalid or expired API key";
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> refusal;  // none: admitted
    };
    // "missing" stands for a malformed header, "invalid" for a well-formed one with an unknown
    // key. An extra space before or after the key becomes part of it, giving 65 characters and
    // "invalid". Bytes outside printable ASCII, such as \xc3 or \x01, make the whole header
    // malformed, and the scheme is case-sensitive.
    const std::vector<Case> cases = {
        {"Bearer " + kToken, std::nullopt},
        {std::nullopt, missing},
        {"", missing},
        {"bearer " + kToken, missing},
        {"Bearer ", missing},
        {"Bearer", missing},
        {"Bearer " + kToken + " ", invalid},
        {"Bearer  " + kToken, invalid},
        {"Bearer " + kToken + "\xc3\xa9", missing},
        {"Bearer " + kToken + "\x01", missing},
        {"Bearer " + std::string(64, 'b'), invalid},
        {"Token " + kToken, missing},
    };
    for (const auto& c : cases) {
        auto res = auth::require_auth(with_auth(c.header), st);
        ASSERT_EQ(res.has_value(), c.refusal.has_value()) << c.header.value_or("<none>");
        if (!res) continue;
        EXPECT_EQ(res->status, 401u);
        EXPECT_EQ(message_of(*res), *c.refusal);
        EXPECT_EQ(res->body, R"({"error":{"code":"unauthorized","message":")" + *c.refusal + R"(","type":"auth_error"}})");
        EXPECT_EQ(net::get_header(res->headers, "Content-Type").value_or(""), "application/json");
    }
    // An empty set refuses every well-formed key.
    EXPECT_EQ(message_of(*auth::require_auth(with_auth("Bearer " + kToken), state::AppState{})), invalid);
}

TEST(AuthTest, GeneratedTokensAreFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        auto t = auth::generate_admin_token();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    // The set drops duplicates, so 32 entries mean that no two tokens were equal.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(AuthTest, RevokeRemovesOnlyThePresentedToken) {
    auto state = std::make_shared<state::StateLock>();
    const std::string other(64, 'c');
    state->write([&](state::AppState& s) { s.admin_tokens = {kToken, other}; });
    auto app = build_rest_app({.state = state});

    auto revoke = [&](std::optional<std::string> header) {
        auto req = with_auth(std::move(header), "POST", "/api/auth/revoke");
        return run_async(app->handle(req));
    };
    auto me = [&](const std::string& token) {
        auto req = with_auth("Bearer " + token);
        return run_async(app->handle(req));
    };

    auto first = revoke("Bearer " + kToken);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"revoked":true,"status":"ok"})");
    // Revoking twice is not an error: an unknown key still gets 200, with "revoked" false. Only a
    // missing or malformed header is refused with 401.
    auto second = revoke("Bearer " + kToken);
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, R"({"revoked":false,"status":"ok"})");
    EXPECT_EQ(message_of(revoke(std::nullopt)), "missing or invalid Authorization header");

    EXPECT_EQ(message_of(me(kToken)), "invalid or expired API key");
    auto still = me(other);
    EXPECT_EQ(still.status, 200u);
    EXPECT_EQ(still.body, R"({"caller":"admin","permissions":"all"})");
}

// Anyone may ask for any text to be revoked, without a key: 200 asks write
// one line and its summary, not 200 lines.
TEST(AuthTest, RepeatedUnknownRevokesWriteOneLine) {
    // The warning object is a static shared by the whole process, and the test before this one
    // also revokes an unknown token. Without the reset, the line expected here could already have
    // been used up.
    fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    auto state = std::make_shared<state::StateLock>();
    auto app = build_rest_app({.state = state});
    testing::LogCapture log;
    for (int i = 0; i < 200; ++i) {
        auto req = with_auth("Bearer guess-" + std::to_string(i), "POST", "/api/auth/revoke");
        EXPECT_EQ(run_async(app->handle(req)).status, 200u);
    }
    const std::string text = log.text();
    // Each request carries a different token, so a single line shows that repeats are grouped
    // under one fixed key and not by token.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("Revoke requested for unknown token"), std::string::npos) << text;
    EXPECT_EQ(text.find("guess-"), std::string::npos) << "the token itself is never logged";
}

}  // namespace
}  // namespace velantrine::server
