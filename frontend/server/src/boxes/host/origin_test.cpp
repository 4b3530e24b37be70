// Who may reach the box routes: the Host/Origin rules of the box routes, the
// agent endpoint's wider rule for VM guests, the tool key of the command
// route, and the native access rule of the native box routes.
#include "boxes/host/box_fixture_test.hpp"
#include "platform.hpp"
#include "wallet/files.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "boxes/host/host.hpp"
#include "fennimar_utils/log.hpp"

namespace velantrine::server::boxes::testing {
namespace {

// Builds a bare request carrying just the headers it is given. An absent optional leaves the
// header out altogether, which the tables keep apart from an empty value: `""` sends a Host header
// with nothing in it, `std::nullopt` sends none.
net::Request with(std::optional<std::string> host, std::optional<std::string> origin,
                  std::optional<std::string> auth = std::nullopt) {
    net::Request r;
    if (host) r.headers.emplace_back("Host", *host);
    if (origin) r.headers.emplace_back("Origin", *origin);
    if (auth) r.headers.emplace_back("Authorization", *auth);
    return r;
}

TEST(BoxOrigin, HostAndOriginTable) {
    struct Case {
        std::optional<std::string> host, origin;
        bool origin_ok, agent_ok;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", std::nullopt, true, true},
        {"127.0.0.1", std::nullopt, true, true},
        {"localhost:5173", std::nullopt, true, true},
        {"[::1]:5000", std::nullopt, true, true},
        {"localhost:5173", "http://localhost:5173", true, true},
        {"localhost:5173", "http://localhost:5173/", true, true},
        {"localhost:5173", "http://localhost:5173//", true, true},
        {"localhost:5173", "https://localhost:5173", true, true},
        {"localhost:5173", "http://localhost:5174", false, false},
        {"localhost:5173", "http://127.0.0.1:5173", false, false},
        {"localhost:5173", "http://LOCALHOST:5173", false, false},
        {"10.0.2.2:8080", std::nullopt, false, true},
        {"10.0.2.2", std::nullopt, false, true},
        {"10.0.2.2:8080", "http://10.0.2.2:8080", false, false},
        {"localhost.example:80", std::nullopt, false, false},
        {"127.0.0.10", std::nullopt, false, false},
        {"10.0.2.20", std::nullopt, false, false},
        {"example.com", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {std::nullopt, std::nullopt, false, false},
        {"127.0.0.1:5000\x01", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto r = with(c.host, c.origin);
        SCOPED_TRACE(c.host.value_or("<none>") + " / " + c.origin.value_or("<none>"));
        EXPECT_EQ(host::origin_ok(r), c.origin_ok);
        EXPECT_EQ(host::agent_origin_ok(r), c.agent_ok);
    }

    // A browser's cross-site GET carries no Origin but says where it comes from.
    struct SiteCase {
        std::string host, site;
        std::optional<std::string> origin;
        bool origin_ok, agent_ok;
    };
    const SiteCase sites[] = {
        {"127.0.0.1:5000", "cross-site", std::nullopt, false, false},
        {"127.0.0.1:5000", "same-site", std::nullopt, false, false},
        {"10.0.2.2:8080", "cross-site", std::nullopt, false, false},
        {"127.0.0.1:5000", "same-origin", std::nullopt, true, true},
        {"127.0.0.1:5000", "none", std::nullopt, true, true},
        {"localhost:5173", "cross-site", "http://localhost:5173", true, true},
        {"localhost:5173", "cross-site", "http://evil.example", false, false},
    };
    for (const auto& c : sites) {
        auto r = with(c.host, c.origin);
        r.headers.emplace_back("Sec-Fetch-Site", c.site);
        SCOPED_TRACE(c.host + " / " + c.site + " / " + c.origin.value_or("<none>"));
        EXPECT_EQ(host::origin_ok(r), c.origin_ok);
        EXPECT_EQ(host::agent_origin_ok(r), c.agent_ok);
    }
}

TEST(BoxOrigin, PresentedTokenTable) {
    // An empty string is the answer for every header that yields no token, so a caller cannot tell
    // a missing header from a bare prefix. The prefix is matched exactly, including the case of
    // `Bearer` and the last dash, and an unprintable byte in the token discards all of it instead
    // of being cut off.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"Bearer rpt-hek-abc", "abc"},
        {"Bearer rpt-hek-", ""},
        {"bearer rpt-hek-abc", ""},
        {"Bearer abc", ""},
        {"Bearer rpt-hek", ""},
        {std::nullopt, ""},
        {"Bearer rpt-hek-a\x7f", ""},
    };
    for (const auto& [header, token] : cases)
        EXPECT_EQ(host::presented_box_token(with("127.0.0.1", std::nullopt, header)), token) << header.value_or("<none>");
    EXPECT_TRUE(host::equal_secret("abc", "abc"));
    // One secret is the beginning of the other here, so a comparison over the shorter length would
    // wrongly match; the next pair has equal lengths and differs in the last byte.
    EXPECT_FALSE(host::equal_secret("abc", "abcd"));
    EXPECT_FALSE(host::equal_secret("abc", "abd"));
}

// The box routes with their own rule answer for themselves: a foreign page
// and a forged Host are refused, the loopback forms pass whatever port they name.
TEST_F(BoxFixture, BoxRoutesApplyTheirOwnOriginRule) {
    store_box("b1", "vm");
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        unsigned list_status;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", std::nullopt, 200},
        {"localhost:9999", std::nullopt, 200},
        {"localhost:5000", "http://localhost:5000/", 200},
        {"localhost:5000", "http://evil.example", 403},
        {"10.0.2.2:5000", std::nullopt, 403},
        {"localhost.example", std::nullopt, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        net::Headers h{{"Host", c.host}, {"Content-Type", "application/json"}};
        if (c.origin) h.emplace_back("Origin", *c.origin);
        EXPECT_EQ(ask("POST", "/api/web/tools/boxes/list", h, "{}").status, c.list_status);
        // No capture `nope` exists, so 404 proves that the request got past the origin rule to the
        // lookup, while a refused one stops at 403 before it. That tells the two outcomes apart
        // without preparing a capture.
        auto capture = ask("GET", "/api/native/boxes/b1/captures/nope", h);
        EXPECT_EQ(capture.status, c.list_status == 200 ? 404u : 403u);
    }
}

// A guest or another local process can forge any loopback Host; without the
// tool key the command route runs nothing and forwards nothing.
TEST_F(BoxFixture, CommandRouteNeedsTheToolKey) {
    store_box("b1", "local");
    auto res = command({{"box_id", "b1"}, {"action", "shell"}, {"args", {{"command", "touch forged"}}}}, false);
    EXPECT_EQ(res.status, 401u);
    EXPECT_NE(res.body.find("unauthorized"), std::string::npos);
    // A wrong key is treated like a missing one. The box `zz` was never stored and `x` is no real
    // action, so 401 also shows that the key is judged before the body's contents.
    net::Headers h{{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}, {"X-Vtn-Tool-Key", "0"}};
    EXPECT_EQ(ask("POST", "/api/web/tools/boxes/command", h, R"({"box_id":"zz","action":"x"})").status, 401u);
    EXPECT_EQ(backend.count("POST", "/api/web/tools/boxes/command"), 0u);
    EXPECT_FALSE(std::filesystem::exists("forged"));
    // The origin check still comes first.
    h = {{"Host", "127.0.0.1:5000"}, {"Origin", "http://evil.example"}, {"X-Vtn-Tool-Key", tool_key()}};
    // The key is the right one this time, so 403 instead of 401 or a result shows that a valid key
    // does not make up for a foreign Origin.
    EXPECT_EQ(ask("POST", "/api/web/tools/boxes/command", h, "{}").status, 403u);
}

TEST_F(BoxFixture, AgentEndpointHandshakeRefusals) {
    ASSERT_TRUE(local_state::store_token("b1", "abc"));
    // Storing a token of nothing but white space succeeds, yet the handshake must count it as no
    // token. Otherwise the empty token presented by `Bearer rpt-hek-` could equal it once trimmed.
    ASSERT_TRUE(local_state::store_token("blank", "  \n"));
    struct Case {
        std::string box;
        net::Headers headers;
        unsigned status;
        std::string error;
    };
    // The expected errors fix the order of the checks: origin, then the device's stored token,
    // then the presented token, then the upgrade. The first row has the right token and still
    // fails on its origin, and the rows with a wrong token get 403 although they are no WebSocket
    // upgrades either.
    const Case cases[] = {
        {"b1", {{"Host", "10.0.2.2:5000"}, {"Origin", "http://10.0.2.2:5000"}, {"Authorization", "Bearer rpt-hek-abc"}}, 403, "origin not allowed"},
        {"b1", {{"Host", "localhost.example"}, {"Authorization", "Bearer rpt-hek-abc"}}, 403, "origin not allowed"},
        {"blank", {{"Host", "10.0.2.2:5000"}, {"Authorization", "Bearer rpt-hek-"}}, 403, "this device has no agent token for the box"},
        {"b1", {{"Host", "10.0.2.2:5000"}, {"Authorization", "bearer rpt-hek-abc"}}, 403, "invalid box token"},
        {"b1", {{"Host", "10.0.2.2:5000"}, {"Authorization", "Bearer rpt-hek-abcd"}}, 403, "invalid box token"},
        {"b1", {{"Host", "10.0.2.2:5000"}}, 403, "invalid box token"},
        {"b1", {{"Host", "10.0.2.2:5000"}, {"Authorization", "Bearer abc"}}, 403, "invalid box token"},
        // Right token, but not a WebSocket upgrade.
        {"b1", {{"Host", "10.0.2.2:5000"}, {"Authorization", "Bearer rpt-hek-abc"}}, 400, "expected a WebSocket upgrade"},
    };
    for (const auto& c : cases) {
        auto res = ask("GET", "/api/native/boxes/" + c.box + "/agent", c.headers);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(json::parse(res.body)["error"], c.error);
    }
}

// A refused handshake names what the request carried, so a web page chooses
// that text: it stays on one line of bounded length, and a flood of them
// (each with another id) adds a summary, not a line each.
TEST_F(BoxFixture, RefusedHandshakesLogOneEscapedLineAndThenASummary) {
    // The clock is read through a reference to `now`, so each `+=` below moves the server's time
    // without sleeping. It has to be uninstalled before `now` goes out of scope.
    auto now = std::chrono::steady_clock::now() + std::chrono::hours(1);
    host::set_refusal_clock([&] { return now; });
    const net::Headers foreign{{"Host", "evil.example\r\nX-Forged: 1"}, {"Origin", "http://" + std::string(60'000, 'o')}};
    // Whatever run an earlier test left is over before the capture starts (a
    // run of this test before it had a clock of its own, later than this one's).
    fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    // Opens a run outside the capture; the two minutes added next end it, so the first captured
    // refusal starts a new run and the count in the summary is exact.
    ask("GET", "/api/native/boxes/before/agent", foreign);
    now += std::chrono::minutes(2);

    // The sink holds a reference to this stream, so it is declared before the logger and outlives
    // it.
    std::ostringstream out;
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    // Level and text without a time stamp, so that a captured line can be compared from its first
    // character.
    logger->set_formatter(fennimar_utils::log::line_formatter("%l %v"));
    spdlog::set_default_logger(logger);
    // The path is percent-decoded before it is logged: `%0D%0A` becomes a real line break followed
    // by text shaped like a log entry. Unescaped, it would show up as a line of its own.
    const std::string forged = "x%0D%0A[2026-12-19%2000:00:00.000]%20[info]%20[1]%20FORGED%20LINE" + std::string(60'000, 'A');
    EXPECT_EQ(ask("GET", "/api/native/boxes/" + forged + "/agent", foreign).status, 403u);
    // 500 steps of 10 ms take 5 s, and the 55 s after the loop make it 60 s since the first line.
    // The request for `last` therefore brings the summary, counting these 500 and itself: 501.
    for (int i = 0; i < 500; ++i) {
        now += std::chrono::milliseconds(10);
        ask("GET", "/api/native/boxes/" + forged + std::to_string(i) + "/agent", foreign);
    }
    // A minute after the run's first line, the summary of what came since.
    now += std::chrono::seconds(55);
    ask("GET", "/api/native/boxes/last/agent", foreign);
    // Put back before the assertions, since a failing ASSERT returns at once and would leave later
    // tests logging into a destroyed stream.
    spdlog::set_default_logger(previous);
    host::set_refusal_clock({});

    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for the first refusal and one summary. A line break let through from the id or the
    // Host would raise the count too, so this checks both the escaping and the folding.
    ASSERT_EQ(lines.size(), 2u) << out.str().substr(0, 2000);
    EXPECT_TRUE(lines[0].starts_with("warning box-agent: rejected agent handshake for x\\x0D\\x0A[2026-12-19 00:00:00.000]"))
        << lines[0].substr(0, 200);
    // `getline` splits at `\n` only, so a lone carriage return would not have changed the number
    // of lines.
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_NE(lines[0].find("bytes cut]"), std::string::npos);
    EXPECT_NE(lines[0].find("host=Some(\"evil.example\\r\\nX-Forged: 1\")"), std::string::npos) << lines[0].substr(0, 600);
    // The id and the Origin are each some 60,000 bytes long, so the bound holds only if both are
    // cut.
    EXPECT_LT(lines[0].size(), 1000u);
    EXPECT_TRUE(lines[1].ends_with("… and 501 more in the last minute")) << lines[1].substr(lines[1].size() - 100);
}

// The native access rule: a signed-in web session stands in for the bearer
// key while no wallet exists or the wallet is unlocked; otherwise the key decides.
TEST_F(BoxFixture, NativeAccessRuleTruthTable) {
    struct Case {
        bool signed_in, wallet, unlocked, key;
        bool pass;
    };
    // The rows amount to: key, or signed in and (no wallet or unlocked). An unlocked wallet
    // without a web session does not pass, and the key passes even with a locked wallet.
    const Case cases[] = {
        {false, false, false, false, false}, {false, false, false, true, true},  {false, true, true, false, false},
        {true, false, false, false, true},   {true, true, false, false, false},  {true, true, true, false, true},
        {true, true, false, true, true},     {false, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.signed_in << c.wallet << c.unlocked << c.key);
        sessions->set_token(c.signed_in ? std::optional<std::string>("web-1") : std::nullopt);
        // A wallet exists here if its seed file does, whatever is in it. All rows share one
        // fixture, so the file is removed first, and the session and the unlocked flag are set in
        // every row, or one row would leak into the next.
        const std::filesystem::path seed = *wallet::seed_path();
        std::error_code ec;
        std::filesystem::remove(seed, ec);
        if (c.wallet) {
            std::filesystem::create_directories(seed.parent_path());
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the request is made.
            std::ofstream(seed) << "{}";
        }
        state->write([&](state::AppState& s) { s.session_active = c.unlocked; });
        net::Headers h{{"Host", "127.0.0.1:5000"}};
        if (c.key) h.emplace_back("Authorization", "Bearer " + server::testing::kAdmin);
        auto res = ask("GET", "/api/native/boxes/device", h);
        EXPECT_EQ(res.status, c.pass ? 200u : 401u) << res.body;
    }
}

TEST_F(BoxFixture, DeviceIdIsMadeOnceAndNamesThisHost) {
    net::Headers h{{"Host", "127.0.0.1:5000"}, {"Authorization", "Bearer " + server::testing::kAdmin}};
    auto first = json::parse(ask("GET", "/api/native/boxes/device", h).body);
    auto second = json::parse(ask("GET", "/api/native/boxes/device", h).body);
    EXPECT_EQ(first["device_id"], second["device_id"]);
    EXPECT_EQ(first["device_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(first["platform"], "linux");
    EXPECT_EQ(first["name"], "velantrine-linux");
    EXPECT_EQ(first["arch"], std::string(arch_name()));
    // The id handed out is the one kept in the settings, which is what lets the second request
    // return the same value.
    EXPECT_EQ(state->read([](const state::AppState& s) { return s.data.settings.boxes_device_id; }),
              first["device_id"].get<std::string>());
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
