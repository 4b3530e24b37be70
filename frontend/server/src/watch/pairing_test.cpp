/*
 * Runs the pairing routes, the token check, the throttle and the desktop routes against the live
 * watch state and its files on disk. Requests come in three ways: over real TLS from the loopback
 * address, straight into the pair handler with an invented peer address, and through the local
 * REST application for the desktop side. These paths meet in the one state() and in the files of
 * the watch folder, so a test can act on one side and check the other. Tests about time install a
 * FakeClock before they open a window and then move it by hand. A restart is played by dropping
 * the state and loading it again from the files.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"
#include "log_capture_test.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/tls_peer.hpp"
#include "watch/pairing.hpp"
#include "watch/watch_fixture_test.hpp"

namespace velantrine::server::watch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The constructor starts the watch server, so a test body begins with a listening server but with
// no pairing window open. Tests that pair must first get a code, and that call is what opens the
// window.
struct PairingTest : WatchFixture {
    PairingTest() { start(); }
    // The code the pairing view shows, opening its window.
    std::string code() { return open_pairing_window().code; }
    // Sends the Authorization value exactly as given, so malformed schemes can be tried. The
    // method follows from the body: POST when there is one, GET otherwise.
    vtn::testing::PinnedReply with_auth(const std::string& target, std::optional<std::string> authorization,
                                        std::optional<json> body = {}) {
        vtn::testing::PinnedRequest req;
        req.method = body ? "POST" : "GET";
        req.target = target;
        if (authorization) req.headers.emplace_back("Authorization", *authorization);
        if (body) {
            req.body = body->dump();
            req.headers.emplace_back("Content-Type", "application/json");
        }
        return *vtn::testing::pinned_https(server->port(), fingerprint, req);
    }
    // Returns a copy made under the state's lock. A reference taken from paired().front() lasts
    // only for that statement, so keep a value when it is needed later.
    std::vector<PairedWatch> paired() { return state().with([](WatchInner& w) { return w.paired; }); }
};

// The pair route called as the server would, from a given address.
net::Response pair_from(const std::string& address, const std::string& code) {
    net::Request req;
    req.method = "POST";
    req.path = req.target = "/watch/pair";
    req.body = json{{"code", code}}.dump();
    req.peer_address = address;
    RestContext ctx;
    Call call{req, ctx, {}, {}};
    return vtn::testing::run_async(pair(call));
}

// A complete ping body. The cases below vary it: without heart_rate, or with a battery of 256, the
// request is refused with 400.
const json kStats = {{"battery_pct", 80}, {"ping_ms", 12}, {"steps", 1000}, {"heart_rate", 70}, {"ts", 5}};

TEST_F(PairingTest, PairingAndAccess) {
    // A trimmed code pairs; defaults for id and name.
    auto first = call("POST", "/watch/pair", json{{"code", "  " + code() + "\n"}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string auto_id = body(first)["watch_id"];
    EXPECT_TRUE(auto_id.starts_with("vtn-w-"));
    // The prefix has 6 characters, which leaves 12 for the generated part.
    EXPECT_EQ(auto_id.size(), 18u);
    EXPECT_EQ(body(first)["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(paired().back().name, "watch");

    const std::string old_token = pair_watch("w1");
    const std::string token = pair_watch("w1");  // re-pairing replaces the entry and its token
    // Three pairings leave two entries: the one with the generated id, and a single w1, because
    // the second pairing under that id took the place of the first.
    EXPECT_EQ(paired().size(), 2u);

    // The scheme is matched with its case and its trailing space. "Bearer" alone therefore counts
    // as no token, while "Bearer " carries an empty token that is looked up and matches no watch.
    // The case with a bad body and no header expects 400 rather than 401, which fixes the order:
    // the body is parsed before the token is checked.
    struct Case {
        const char* what;
        std::optional<std::string> authorization;
        std::optional<json> body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"no header", std::nullopt, kStats, 401, "missing token"},
        {"lower-case scheme", "bearer " + token, kStats, 401, "missing token"},
        {"scheme only", "Bearer", kStats, 401, "missing token"},
        {"empty token", "Bearer ", kStats, 401, "unknown watch"},
        {"replaced token", "Bearer " + old_token, kStats, 401, "unknown watch"},
        {"bad body before token", std::nullopt, json{{"battery_pct", 1}}, 400, ""},
        {"missing heart_rate", "Bearer " + token, json{{"battery_pct", 1}, {"ping_ms", 1}, {"steps", 1}, {"ts", 1}}, 400, ""},
        {"battery over 255", "Bearer " + token, json{{"battery_pct", 256}, {"ping_ms", 1}, {"steps", 1}, {"heart_rate", 1}, {"ts", 1}}, 400, ""},
        {"valid", "Bearer " + token, kStats, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = with_auth("/watch/ping", c.authorization, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.error.empty()) {
            EXPECT_EQ(body(reply)["error"], c.error);
        }
    }
    EXPECT_EQ(body(with_auth("/watch/personas", "bearer x"))["error"], "missing token");
    EXPECT_EQ(with_auth("/watch/persona", "Bearer " + token).status, 400u);  // query read before the token

    // code() also keeps the window open, so this 403 is about the code itself. A closed window
    // answers 403 too, with another error text, which is why the text is checked as well.
    auto wrong = call("POST", "/watch/pair", json{{"code", "x" + code()}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(body(wrong)["error"], "invalid pairing code");
    // The code is right here, so the 400 comes from the name: it may be left out, as in the first
    // pairing, but it may not be null.
    EXPECT_EQ(call("POST", "/watch/pair", json{{"code", code()}, {"name", nullptr}}).status, 400);
}

// A pairing belongs to the account it was made under: while another account
// (or one not known yet) is signed in the watch gets 403, never the 401 that
// would unpair it, and the same token works again once its account is back.
TEST_F(PairingTest, APairingBelongsToItsAccount) {
    const std::string token = pair_watch("w1");
    EXPECT_EQ(paired().front().address, "0xa");
    const json send{{"persona_id", "p"}, {"message", "hi"}};
    // Covers a read, a send and a ping, since each must refuse in the same way. The optional<json>
    // is spelled out in each tuple because the braced list needs all its elements to have one
    // type.
    const auto refused = [&](const char* what) {
        SCOPED_TRACE(what);
        for (const auto& [method, target, sent] : {std::tuple{"GET", "/watch/personas", std::optional<json>()},
                                                   std::tuple{"POST", "/watch/send", std::optional<json>(send)},
                                                   std::tuple{"POST", "/watch/ping", std::optional<json>(kStats)}}) {
            auto reply = call(method, target, sent, token);
            EXPECT_EQ(reply.status, 403) << target << " " << reply.body;
            EXPECT_EQ(body(reply)["error"], "paired with another account") << target;
        }
    };
    sessions->set_session("tok-2", std::string("0xB"));
    refused("another account");
    sessions->observe_set_cookie("vtn_web=tok-3");  // a page's login: its account is not known
    refused("an account not known yet");
    // The account is written with other capitals than the stored "0xa", so this passes only if
    // addresses are compared without regard to case, the "0X" prefix included.
    sessions->set_session("tok-1", std::string("0XA"));
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 200);
    // Only the account check matters here. The personas answer itself comes from the backend, so
    // anything but 403 will do.
    EXPECT_NE(call("GET", "/watch/personas", {}, token).status, 403);

    // Signed out, nothing acts as anyone: the watch is not turned away.
    sessions->set_session(std::nullopt, std::nullopt);
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 200);
}

// A pairing from before pairings carried their account is bound once: to
// the account signed in at start, else at the next sign-in.
TEST_F(PairingTest, AnOlderPairingIsBoundOnce) {
    const std::string token = pair_watch("w1");
    // Clears the account in memory only; paired.json is not touched by this.
    const auto unbind = [] { state().with([](WatchInner& w) { w.paired.front().address.clear(); }); };
    unbind();
    sessions->set_session("tok-2", std::string("0xB"));
    bind_unowned_pairings();  // as at start
    // The session said "0xB"; the address is stored in lower case. From here the pairing belongs
    // to that account, so the ping under 0xA below gets 403 instead of binding it a second time.
    EXPECT_EQ(paired().front().address, "0xb");
    sessions->set_session("tok-1", std::string("0xA"));
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 403);

    // The other way round: with nobody signed in there is no account to bind to, so the call
    // leaves the address empty. After the sign-in, the binding has to be in place by the time the
    // ping is answered.
    unbind();
    sessions->set_session(std::nullopt, std::nullopt);
    bind_unowned_pairings();
    EXPECT_EQ(paired().front().address, "");
    sessions->set_session("tok-1", std::string("0xA"));
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 200);
    EXPECT_EQ(paired().front().address, "0xa");
    const auto saved = fennimar_utils::fs::read_file_to_string(home.data_dir() / "watch" / "paired.json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"address\": \"0xa\""), std::string::npos);
}

TEST_F(PairingTest, FilesAndDesktopRoutes) {
    const std::string token = pair_watch("w1");
    const fs::path file = home.data_dir() / "watch" / "paired.json";
    // Copied before any ping, so that the times expected in the file are those of the pairing.
    const auto p = paired().front();
    auto text = fennimar_utils::fs::read_file_to_string(file);
    ASSERT_TRUE(text);
    // Compares the whole text, so the order of the keys, the indent of two spaces and the lack of
    // a final newline are all fixed here. A change to how the list is written shows up in this
    // line.
    EXPECT_EQ(*text, "[\n  {\n    \"id\": \"w1\",\n    \"name\": \"watch\",\n    \"token\": \"" + token +
                         "\",\n    \"paired_at\": " + std::to_string(p.paired_at) + ",\n    \"last_seen\": " +
                         std::to_string(p.last_seen) + ",\n    \"address\": \"0xa\"\n  }\n]");
    struct stat st{};
    ::stat(file.c_str(), &st);
    // The file holds the tokens in plain text, so only its owner may read or write it. The mask
    // drops the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 200);

    // The desktop side, through the local REST application.
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                               .shutdown = std::make_shared<ShutdownHandles>(),
                               .sync_nudge = std::make_shared<fennimar_utils::async::Notify>(),
                               .web_sessions = sessions});
    // Hands the request to the application without a socket. The coroutine runs on ioc while this
    // thread blocks on the future, so ioc has to be run by another thread; called from that
    // thread, this would wait for ever.
    auto local = [&](std::string method, std::string path, std::string body = {}) {
        net::Request req;
        req.method = std::move(method);
        req.path = req.target = std::move(path);
        req.local_port = 5000;
        req.headers = {{"Host", "127.0.0.1:5000"}};
        if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body);
        std::promise<net::Response> done;
        boost::asio::co_spawn(ioc, app->handle(req), [&](std::exception_ptr, net::Response r) { done.set_value(r); });
        return done.get_future().get();
    };
    auto stats = fennimar_utils::json::parse_json(local("GET", "/api/native/watch/stats").body).value();
    EXPECT_EQ(stats["enabled"], true);
    EXPECT_EQ(stats["listening"], true);
    // Compares the whole array, so any further field in an entry would fail it, a token above all.
    // With a single watch paired, its last_seen is also the one given at the top level.
    EXPECT_EQ(stats["paired"], json::array({{{"id", "w1"}, {"last_seen", stats["last_seen"]}, {"name", "watch"}}}));
    EXPECT_EQ(stats["stats"]["steps"], 1000);
    EXPECT_FALSE(stats["paired"][0].contains("token"));
    auto pairing = fennimar_utils::json::parse_json(local("GET", "/api/native/watch/pairing").body).value();
    EXPECT_EQ(pairing["fingerprint"], fingerprint);
    EXPECT_EQ(pairing["pairing_code"], nullptr) << "only the page's own fetch is shown the code";
    // The window was opened for pair_watch above, and a successful pairing does not close it. This
    // read carries no Sec-Fetch headers, so it would not have opened one itself.
    EXPECT_EQ(pairing["pairing_open"], true);

    EXPECT_EQ(local("POST", "/api/native/watch/active", R"({"persona_id":" p1 "})").status, 200u);
    // Both sides trim: " p1 " in the posted body and "+p1+" in the query, where a plus stands for
    // a space, come down to the same "p1".
    EXPECT_EQ(body(call("GET", "/watch/desktop-active?persona_id=+p1+", {}, token))["active"], true);
    EXPECT_EQ(body(call("GET", "/watch/desktop-active", {}, token))["active"], false);
    EXPECT_EQ(local("POST", "/api/native/watch/active", R"({})").status, 400u);
    // An id of blanks is accepted and clears the active persona, so p1 reads as inactive
    // afterwards. Leaving the field out is an error instead.
    EXPECT_EQ(local("POST", "/api/native/watch/active", R"({"persona_id":"  "})").status, 200u);
    EXPECT_EQ(body(call("GET", "/watch/desktop-active?persona_id=p1", {}, token))["active"], false);

    EXPECT_EQ(local("POST", "/api/native/watch/unpair").status, 200u);
    // Unpairing leaves an empty list in the file rather than removing it, and the old token stops
    // working at once.
    EXPECT_EQ(*fennimar_utils::fs::read_file_to_string(file), "[]");
    EXPECT_EQ(body(call("POST", "/watch/ping", kStats, token))["error"], "unknown watch");
}

// Each pairing changes the list under the lock but saves a copy of it afterwards, so saves can
// reach the disk out of order. If the copy with seven watches were written after the one with
// eight, a watch would be lost; the version given to save_paired makes the older save be skipped.
// The file is read only after every future has returned.
TEST_F(PairingTest, ConcurrentPairingsBothReachTheFile) {
    std::vector<std::future<std::string>> pairs;
    for (int i = 0; i < 8; ++i)
        pairs.push_back(std::async(std::launch::async, [this, i] { return pair_watch("w" + std::to_string(i)); }));
    for (auto& f : pairs) EXPECT_EQ(f.get().size(), 32u);
    auto text = fennimar_utils::fs::read_file_to_string(home.data_dir() / "watch" / "paired.json");
    ASSERT_TRUE(text);
    auto list = fennimar_utils::json::parse_json(*text).value();
    EXPECT_EQ(list.size(), 8u);
}

TEST_F(PairingTest, WrongCodesLockThePeerThenEndTheWindow) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    server::testing::LogCapture logs;
    auto attempt = [&](const std::string& c) { return call("POST", "/watch/pair", json{{"code", c}}); };
    const std::string first = code();
    // The fifth wrong code is still answered with 403. The lockout shows from the sixth attempt
    // on, and it comes before the code is compared, so the right code gets 429 as well.
    for (unsigned i = 0; i < kPeerAttempts; ++i) EXPECT_EQ(attempt("000000x").status, 403);
    // Locked out, even with the right code; the code never reaches the log.
    auto locked = attempt(first);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(body(locked)["error"], "too many pairing attempts, try again later");
    EXPECT_TRUE(logs.contains("127.0.0.1"));
    EXPECT_FALSE(logs.contains(first));
    // The lockout of 15 minutes is longer than the window of 5, so the first window has run out by
    // now and code() has to open a new one.
    clock_->advance(kPeerLockout + std::chrono::seconds(1));
    EXPECT_EQ(attempt(code()).status, 200);

    // The limit in total ends the window: its code is dead; the user opens another.
    const std::string dead = code();
    // Clearing the peers before each attempt keeps the lockout per address out of the way, so that
    // only the count in total can end the window.
    for (unsigned i = 0; i < kTotalAttempts; ++i) {
        state().with([](WatchInner& w) { w.pairing_guard.peers.clear(); });  // as if from many addresses
        EXPECT_EQ(attempt("nope").status, 403);
    }
    state().with([](WatchInner& w) { w.pairing_guard.peers.clear(); });
    // A wrong code and a closed window both give 403; only the text shows that the right code was
    // refused because its window is gone.
    EXPECT_EQ(body(attempt(dead))["error"], "pairing is not open: open the pairing view on the computer");
    EXPECT_EQ(attempt(code()).status, 200);
}

// The window: opened by the user with a fresh code, which reads while it is
// open keep; no guess counts outside it; a paired watch works without it.
TEST_F(PairingTest, PairingIsOpenOnlyInTheWindowTheUserOpens) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    auto attempt = [&](const std::string& c) { return pair_from("10.0.0.1", c); };
    EXPECT_FALSE(pairing_open());
    EXPECT_EQ(body(call("GET", "/watch/discover"))["pairing_open"], false);
    // If attempts outside a window were counted, the sixth from this address would already be
    // answered with 429.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(attempt(fmt::format("{:06}", i)).status, 403);
    EXPECT_EQ(state().with([](WatchInner& w) { return w.pairing_guard.peers.size(); }), 0u) << "nothing counted";

    const auto window = open_pairing_window();
    EXPECT_EQ(window.code.size(), 6u);
    EXPECT_TRUE(pairing_open());
    EXPECT_EQ(body(call("GET", "/watch/discover"))["pairing_open"], true);
    // Each call moves the end to five minutes from the current time. Opened at 0 s, the window
    // runs to 300 s; the call at 290 s moves that to 590 s, so it is still open at 580 s, when the
    // watch pairs.
    clock_->advance(kPairingWindow - std::chrono::seconds(10));
    const auto again = open_pairing_window();
    EXPECT_EQ(again.code, window.code) << "a refreshing page keeps the code being typed";
    clock_->advance(kPairingWindow - std::chrono::seconds(10));
    const std::string token = pair_watch("w1");
    EXPECT_EQ(token.size(), 32u);

    clock_->advance(kPairingWindow + std::chrono::seconds(1));
    EXPECT_FALSE(pairing_open());
    EXPECT_EQ(attempt(window.code).status, 403);
    EXPECT_EQ(call("POST", "/watch/ping", kStats, token).status, 200) << "a paired watch outside the window";
    EXPECT_EQ(call("GET", "/watch/desktop-active?persona_id=p", {}, token).status, 200);
    EXPECT_NE(open_pairing_window().code, "") << "a new window, a fresh code";
}

// 20 addresses with 5 wrong codes each end that window and lock themselves;
// the lockouts outlive a restart and a pairing, and the owner pairs at once
// in the next window.
TEST_F(PairingTest, TheThrottleOutlivesRestartsAndPairings) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    const std::string dead = code();
    // 20 addresses with 5 codes each make exactly the 100 that end a window, and every address
    // reaches its own limit on its last code.
    for (int a = 0; a < 20; ++a)
        for (unsigned i = 0; i < kPeerAttempts; ++i)
            EXPECT_EQ(pair_from(fmt::format("10.0.1.{}", a), "nope").status, 403);
    EXPECT_FALSE(pairing_open());
    const std::string fresh = code();
    // Codes are drawn anew, so two windows may by chance get the same one; "nope" then stands in
    // as the wrong code.
    EXPECT_EQ(pair_from("10.0.2.1", dead == fresh ? "nope" : dead).status, 403);
    EXPECT_EQ(pair_from("10.0.2.2", fresh).status, 200) << "the owner's watch, at once";
    EXPECT_EQ(pair_from("10.0.1.0", code()).status, 429) << "a pairing lifts no lockout";

    // A restart: the state goes, the file stays.
    const auto file = home.data_dir() / "watch" / "throttle.json";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Empties the state in memory, so that what is known after load_throttle can only have come
    // from the file.
    reset_watch_state();
    ASSERT_TRUE(load_throttle());
    // The lockouts began at minute 0. At minute 14 both the first and the last address are still
    // refused, and at minute 16 the first can pair. The refused attempts in between do not prolong
    // the lockout.
    clock_->advance(kPeerLockout - std::chrono::minutes(1));
    EXPECT_EQ(pair_from("10.0.1.0", code()).status, 429) << "still locked after the restart";
    EXPECT_EQ(pair_from("10.0.1.19", code()).status, 429);
    clock_->advance(std::chrono::minutes(2));
    EXPECT_EQ(pair_from("10.0.1.0", code()).status, 200);
}

TEST_F(PairingTest, OnlyThePagesOwnFetchOpensTheWindow) {
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                               .shutdown = std::make_shared<ShutdownHandles>(),
                               .sync_nudge = std::make_shared<fennimar_utils::async::Notify>(),
                               .web_sessions = sessions});
    auto read = [&](std::optional<std::string> dest, std::optional<std::string> mode = {}) {
        net::Request req;
        req.method = "GET";
        req.path = req.target = "/api/native/watch/pairing";
        req.local_port = 5000;
        // Sec-Fetch-Site says same-origin in every read here, so it cannot tell a fetch by the
        // page from an image or a frame on it. The destination and the mode have to do that.
        // Browsers set these headers themselves, and scripts cannot change them.
        req.headers = {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "same-origin"}};
        if (dest) req.headers.emplace_back("Sec-Fetch-Dest", *dest);
        if (mode) req.headers.emplace_back("Sec-Fetch-Mode", *mode);
        return fennimar_utils::json::parse_json(vtn::testing::run_async(app->handle(req)).body).value();
    };
    // An artifact's <img>, <iframe>, a meta refresh, and a client that says nothing.
    for (const auto& [dest, mode] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"image", "no-cors"}, {"iframe", "navigate"}, {"document", "navigate"}, {std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(dest.value_or("none"));
        const auto out = read(dest, mode);
        EXPECT_EQ(out["pairing_open"], false);
        EXPECT_EQ(out["pairing_code"], nullptr);
        // Asks the state as well as the answer, since the read must not open a window behind a
        // reply that says it is closed.
        EXPECT_FALSE(pairing_open());
    }
    const auto opened = read("empty", "cors");
    EXPECT_EQ(opened["pairing_open"], true);
    EXPECT_EQ(opened["pairing_code"].get<std::string>().size(), 6u);
    EXPECT_GT(opened["pairing_open_until"].get<std::uint64_t>(), now());
    EXPECT_EQ(opened["fingerprint"], fingerprint);
    EXPECT_EQ(read("empty", "cors")["pairing_code"], opened["pairing_code"]);
    EXPECT_EQ(read("image", "no-cors")["pairing_open"], true) << "says it is open, never the code";
    EXPECT_EQ(read("image", "no-cors")["pairing_code"], nullptr);
}

// A window ended by wrong codes: the pairing view's reads open none for a
// pause that doubles with each window so ended (to a day), outlives a restart
// and a pairing, and is an hour again a day after the last one ended; the
// desktop window's control opens a window at once all the same.
TEST_F(PairingTest, AWindowEndedByGuessesPausesThePagesReads) {
    using namespace std::chrono_literals;
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                               .shutdown = std::make_shared<ShutdownHandles>(),
                               .sync_nudge = std::make_shared<fennimar_utils::async::Notify>(),
                               .web_sessions = sessions});
    auto rest = [&](const char* method, const char* path, std::vector<std::pair<std::string, std::string>> extra) {
        net::Request req;
        req.method = method;
        req.path = req.target = path;
        req.local_port = 5000;
        req.headers = {{"Host", "127.0.0.1:5000"}};
        for (auto& h : extra) req.headers.push_back(std::move(h));
        const auto res = vtn::testing::run_async(app->handle(req));
        return std::pair(res.status, fennimar_utils::json::parse_json(res.body).value_or(json()));
    };
    const auto page = [&] {
        return rest("GET", "/api/native/watch/pairing",
                    {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}})
            .second;
    };
    const auto control = [&] { return rest("POST", "/api/native/watch/pairing/open", {{kDesktopControlHeader, "pair"}}); };
    int round = 0;
    // 20 addresses, 5 wrong codes each, fresh ones every round.
    const auto guess = [&] {
        // The round becomes part of the address. Addresses from an earlier round may still be
        // locked out and would get 429, which would not count towards the 100 that end the window.
        ++round;
        for (int a = 0; a < 20; ++a)
            for (unsigned i = 0; i < kPeerAttempts; ++i)
                EXPECT_EQ(pair_from(fmt::format("10.{}.0.{}", round, a), "nope").status, 403);
        EXPECT_FALSE(pairing_open()) << "the 20 addresses end the window";
    };
    // The ASSERT inside ends only this lambda, not the test.
    const auto restart = [&] {
        reset_watch_state();
        ASSERT_TRUE(load_throttle());
    };
    // During a pause the view's reads open nothing, so the control has to open the window that the
    // guesses then end.
    const auto control_guess = [&] {
        EXPECT_EQ(control().first, 200);
        guess();
    };

    enum class Act { None, Guess, Restart, Control, ControlGuess };
    // The wait comes first, then the act, then the view's read, and paused is what remains at that
    // read. A pause of 1 h is down to 30 min after the second wait; guesses that end the control's
    // window then start a new one of 2 h from that moment, not added to the rest. Later ones run
    // 4, 8, 16 and then 24 h, where doubling would give 32. The wait of 48 h and 1 s covers the 24
    // h pause and the quiet day after it.
    struct Step {
        const char* what;
        Clock::duration wait;
        Act act;
        bool view_opens;                      // the view's next read shows a code
        std::optional<std::chrono::seconds> paused;  // how long page reads stay refused
    } steps[] = {
        {"the view opens a window", 0s, Act::None, true, {}},
        {"guessing ends it: an hour", 0s, Act::Guess, false, 1h},
        {"reads inside the pause open none", 30min, Act::None, false, 30min},
        {"a restart keeps the pause", 0s, Act::Restart, false, 30min},
        {"the desktop control opens at once", 0s, Act::Control, true, 30min},
        {"guessing ends that one: doubled", 0s, Act::Guess, false, 2h},
        {"a restart keeps the doubling", 1h, Act::Restart, false, 1h},
        {"past the pause the view opens again", 1h + 1s, Act::None, true, {}},
        {"the next doubles again", 0s, Act::Guess, false, 4h},
        {"8 h", 0s, Act::ControlGuess, false, 8h},
        {"16 h", 0s, Act::ControlGuess, false, 16h},
        {"a day at most", 0s, Act::ControlGuess, false, 24h},
        {"still a day", 0s, Act::ControlGuess, false, 24h},
        {"a day after the last pause, the view opens", 48h + 1s, Act::Restart, true, {}},
        {"and the next pause is an hour again", 0s, Act::Guess, false, 1h},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        clock_->advance(step.wait);
        switch (step.act) {
        case Act::None: break;
        case Act::Guess: guess(); break;
        case Act::Restart: restart(); break;
        case Act::Control: EXPECT_EQ(control().first, 200); break;
        case Act::ControlGuess: control_guess(); break;
        }
        // This read is part of the sequence: where no pause holds, it opens the window that the
        // Guess in the next row needs. A pause and an open window can also hold together, as after
        // the Control row, where the view shows the code with 30 minutes of pause left.
        const json seen = page();
        EXPECT_EQ(seen["pairing_open"], step.view_opens);
        EXPECT_EQ(seen["pairing_code"].is_string(), step.view_opens);
        EXPECT_EQ(seen["pairing_open_until"].is_number(), step.view_opens);
        if (!step.paused) {
            EXPECT_EQ(seen["pairing_paused_until"], nullptr);
            EXPECT_EQ(seen["pairing_paused_reason"], nullptr);
            continue;
        }
        EXPECT_EQ(seen["pairing_paused_reason"], "too many wrong codes");
        ASSERT_TRUE(seen["pairing_paused_until"].is_number()) << seen.dump();
        // Both times are unsigned, so they are made signed before subtracting; a pause already
        // over would otherwise wrap to a huge number.
        const auto left = static_cast<std::int64_t>(seen["pairing_paused_until"].get<std::uint64_t>()) -
                          static_cast<std::int64_t>(clock_->unix_now());
        EXPECT_NEAR(left, step.paused->count(), 1) << seen.dump();
    }

    // Inside a pause: a pairing shortens nothing, and the owner pairs at once
    // through the desktop control.
    const auto opened = control();
    ASSERT_EQ(opened.first, 200);
    EXPECT_EQ(pair_from("10.99.0.1", opened.second["pairing_code"]).status, 200);
    EXPECT_EQ(opened.second["pairing_open"], true);
    clock_->advance(kPairingWindow + 1s);
    restart();
    EXPECT_EQ(page()["pairing_open"], false);
    // The pause was 3600 s and 301 s have passed, so about 3299 s must be left, in spite of the
    // pairing and the restart. Without a pause, value_or(0) gives a large negative number and the
    // check fails.
    EXPECT_NEAR(static_cast<double>(pairing_paused_until().value_or(0)) - static_cast<double>(clock_->unix_now()),
                static_cast<double>((1h - kPairingWindow - 1s) / 1s), 1);

    // No page sends the control's header: a page's POST opens nothing.
    clock_->advance(1h);
    // The pause has to be over first, so that the refusal below can only be due to the absent
    // header.
    ASSERT_FALSE(pairing_paused_until());
    const auto by_page = rest("POST", "/api/native/watch/pairing/open",
                              {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}});
    EXPECT_EQ(by_page.first, 403) << by_page.second.dump();
    EXPECT_FALSE(pairing_open());
}

// A paired watch after the watch server restarts from the same data folder,
// with no window open: its token reads and sends over the real TLS server as
// the signed-in user, and the certificate it pinned is the same.
TEST_F(PairingTest, APairedWatchReadsAndSendsAcrossARestartOutsideTheWindow) {
    const std::string token = pair_watch("w1");
    const std::string pinned = fingerprint;
    // The server stops before the state is dropped, so no request is still using it. start() then
    // has to bring back the pairing and the certificate from the data folder.
    server->stop();
    server.reset();
    reset_watch_state();
    start();
    EXPECT_EQ(fingerprint, pinned);
    ASSERT_FALSE(pairing_open());
    EXPECT_EQ(body(call("GET", "/watch/discover"))["pairing_open"], false);
    web.set_sessions("p", json::array({{{"id", "s1"}}}));
    web.set_chat({});
    // Drops what the backend was asked before the restart, so the loop below sees only later
    // requests.
    backend.server().clear_requests();

    struct Case {
        const char* method;
        const char* target;
        std::optional<json> body;
        const char* upstream;  // what the backend is asked, none: answered here
    } cases[] = {
        {"POST", "/watch/ping", kStats, nullptr},
        {"GET", "/watch/desktop-active?persona_id=p", {}, nullptr},
        {"GET", "/watch/personas", {}, "/api/web/personas"},
        {"GET", "/watch/chats", {}, "/api/web/personas"},
        {"GET", "/watch/sessions?persona_id=p", {}, "/api/web/personas/p/sessions"},
        {"POST", "/watch/send", json{{"persona_id", "p"}, {"message", "hi"}, {"session_id", "s1"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = call(c.method, c.target, c.body, token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (!c.upstream) continue;
        bool with_session = false;
        for (const auto& r : backend.requests())
            if (r.path == c.upstream) with_session |= r.header("Cookie").value_or("") == "vtn_web=tok-1";
        EXPECT_TRUE(with_session) << "the backend asked as the signed-in user";
    }
    // The reply to the send may come before the message reaches the backend, so the test polls for
    // it.
    ASSERT_TRUE(vtn::testing::eventually([&] { return !web.chat_frames().empty(); }));
    const auto sent = web.chat_frames().front();
    EXPECT_NE(sent.text.find("\"hi\""), std::string::npos) << sent.text;
    EXPECT_EQ(sent.cookie, "vtn_web=tok-1");
    EXPECT_EQ(paired().size(), 1u);
    EXPECT_FALSE(pairing_open()) << "using a pairing opens no window";
}

// "Bearer <token>" with " junk" folded onto the next line: the check of the
// raw header and the parser would read two different tokens.
TEST_F(PairingTest, AFoldedAuthorizationHeaderIsRefused) {
    const std::string token = pair_watch("w1");
    // The empty fold is the control: the same bytes without a continuation line must give 200, so
    // the 400 of the others comes from the fold. The request is written raw to keep the line
    // breaks as they are.
    for (const std::string fold : {"", "\r\n junk", "\r\n\tjunk"}) {
        SCOPED_TRACE(fold);
        auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.1", server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all("GET /watch/desktop-active?persona_id=p HTTP/1.1\r\nHost: velantrine-watch\r\n"
                                    "Authorization: Bearer " + token + fold + "\r\n\r\n"));
        const std::string answer = peer->read_some().value_or("");
        EXPECT_TRUE(answer.starts_with(fold.empty() ? "HTTP/1.1 200" : "HTTP/1.1 400")) << answer;
    }
}

// A few wrong codes lock out the addresses that sent them, not everyone.
TEST_F(PairingTest, TenWrongCodesFromTwoAddressesLeaveAThirdAbleToPair) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    // Needed only to open the window. Without it the wrong codes would not be counted, and no
    // address would be locked out.
    code();
    for (const char* address : {"10.0.0.1", "10.0.0.2"})
        for (unsigned i = 0; i < kPeerAttempts; ++i) EXPECT_EQ(pair_from(address, "nope").status, 403) << address;
    EXPECT_EQ(pair_from("10.0.0.1", code()).status, 429);
    EXPECT_EQ(pair_from("10.0.0.3", code()).status, 200);
}

// Many addresses cannot grow the throttle's table without end, and dropping
// the oldest records lets no more guesses through: each window still ends
// after its limit in total.
TEST_F(PairingTest, ThePairingTableKeepsTheNewestAddresses) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    std::size_t checked = 0, windows = 0;
    for (std::size_t i = 0; i < kPairingPeers + 1000; ++i) {
        // A user who keeps opening pairing (the desktop window's control).
        if (!pairing_open()) ++windows, code();
        const auto answer = pair_from(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), "nope");
        checked += answer.body.find("invalid pairing code") != std::string::npos;
    }
    EXPECT_EQ(checked, kPairingPeers + 1000);
    EXPECT_EQ(windows, (kPairingPeers + 1000 + kTotalAttempts - 1) / kTotalAttempts);
    state().with([&](WatchInner& w) {
        EXPECT_EQ(w.pairing_guard.peers.size(), kPairingPeers);
        EXPECT_FALSE(w.pairing_guard.peers.contains("10.0.0.0")) << "the oldest went first";
        EXPECT_TRUE(w.pairing_guard.peers.contains(fmt::format("10.0.{}.{}", (kPairingPeers + 999) >> 8 & 255,
                                                               (kPairingPeers + 999) & 255)));
    });
}

// Guessing on while locked out: the refusal is logged when it starts and then
// once a minute, however fast the guesses come.
TEST_F(PairingTest, ThrottledAttemptsWriteABoundedNumberOfLines) {
    auto clock_ = std::make_shared<FakeClock>();
    set_clock(clock_);
    code();
    for (unsigned i = 0; i < kPeerAttempts; ++i) EXPECT_EQ(pair_from("192.168.1.9", "nope").status, 403);
    // Started after the five wrong codes, so that the lines written for them are not counted.
    server::testing::LogCapture logs;
    // 20 a second for ten minutes, all within the fifteen-minute lockout.
    for (int i = 0; i < 12'000; ++i) {
        // Every 1000 attempts are 50 seconds, well within the five minutes that each call adds.
        if (i % 1000 == 0) code();  // the pairing view stays open
        EXPECT_EQ(pair_from("192.168.1.9", "nope").status, 429);
        clock_->advance(std::chrono::milliseconds(50));
    }
    std::size_t lines = 0, summaries = 0;
    std::istringstream in(logs.text());
    for (std::string line; std::getline(in, line);) {
        lines += line.find("refused a watch pairing attempt from 192.168.1.9") != std::string::npos;
        summaries += line.find("… and 1,200 more in the last minute") != std::string::npos;
    }
    // One line at the start and one at each full minute from 1 to 9 make 10; the attempts end just
    // before minute 10. The first line has no earlier minute to sum up, which leaves 9 summaries,
    // each of 20 a second over 60 seconds.
    EXPECT_EQ(lines, 10u) << logs.text();
    EXPECT_EQ(summaries, 9u) << logs.text();
}

}  // namespace
}  // namespace velantrine::server::watch::testing
