#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "caps.hpp"
#include "fennimar_utils/fs.hpp"
#include "log_capture_test.hpp"
#include "shutdown.hpp"
#include "support/eventually.hpp"
#include "rest_app.hpp"
#include "state/state.hpp"
#include "support/framing_cases.hpp"
#include "support/heap_peak.hpp"
#include "support/paced_reader.hpp"
#include "support/peer_rules.hpp"
#include "support/proc_status.hpp"
#include "support/python_client.hpp"
#include "support/tls_peer.hpp"
#include "watch/pairing.hpp"
#include "watch/watch_fixture_test.hpp"

namespace velantrine::server::watch::testing {
namespace {

namespace fs = std::filesystem;
using vtn::testing::ScopedEnv;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string read_file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using StartTest = WatchFixture;

// The bytes waiting to be taken on each of this machine's connections to
// `port` from peers other than 127.0.0.1, as the kernel counts them.
// `open_only` false: also the sockets closed on our side that the kernel
// still keeps for their bytes.
std::vector<std::size_t> unsent_to_peers(std::uint16_t port, bool open_only = true) {
    std::vector<std::size_t> out;
    std::ifstream in("/proc/net/tcp");
    std::string row;
    std::getline(in, row);  // the header
    while (std::getline(in, row)) {
        std::istringstream cols(row);
        std::string slot, local, remote, state, queues;
        cols >> slot >> local >> remote >> state >> queues;
        const auto colon = local.rfind(':');
        if (!cols || (open_only ? state != "01" : state == "0A") || colon == std::string::npos ||
            remote.starts_with("0100007F"))
            continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        out.push_back(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
    return out;
}

TEST_F(StartTest, GatingByModeAndEnvironment) {
    struct Case {
        bool native;
        const char* watch;  // nullptr: unset
        bool runs;
    } cases[] = {
        {false, nullptr, false}, {false, "1", true},  {false, "0", false}, {false, "", false},
        {true, nullptr, true},   {true, "1", true},   {true, "0", false},  {true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "native=" << c.native << " watch=" << (c.watch ? c.watch : "(unset)"));
        reset_watch_state();
        ScopedEnv env("VELANTRINE_WATCH", c.watch);
        auto started = spawn(ioc.get_executor(), c.native, sessions);
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_EQ(static_cast<bool>(*started), c.runs);
        EXPECT_EQ(available(), c.runs);
        const auto features = caps::features();
        EXPECT_EQ(std::find(features.begin(), features.end(), "watch") != features.end(), c.runs);
        if (*started) (*started)->stop();
    }
}

TEST(WatchPort, ReadFromTheEnvironment) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {nullptr, 9310}, {"9400", 9400}, {"+9400", 9400}, {"70000", 9310}, {"abc", 9310},
        {"0", 0},        {"", 9310},     {"++1", 9310},   {"-1", 9310},
    };
    for (const auto& [text, port] : cases) {
        ScopedEnv env("VELANTRINE_WATCH_PORT", text);
        EXPECT_EQ(bind_port(), port) << (text ? text : "(unset)");
    }
}

TEST_F(StartTest, CertificateIdentityAndFiles) {
    start();
    const fs::path dir = home.data_dir() / "watch";
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* name : {"cert.der", "key.der", "meta.json"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;

    const std::string der = read_file_bytes(dir / "cert.der");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(cert);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "velantrine-watch");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(sans);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
    ASSERT_EQ(san->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))), "velantrine-watch");
    GENERAL_NAMES_free(sans);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
    struct tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm), 1);
    EXPECT_EQ(tm.tm_year + 1900, 1975);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
    EXPECT_EQ(tm.tm_year + 1900, 4096);

    EXPECT_EQ(fingerprint.size(), 71u);
    EXPECT_EQ(fingerprint, fingerprint_of(der));
    // The TLS client pinned to it gets through; discover reports the same print.
    auto reply = call("GET", "/watch/discover");
    ASSERT_EQ(reply.status, 200);
    auto doc = body(reply);
    EXPECT_EQ(doc["fingerprint"], fingerprint);
    EXPECT_EQ(doc["app"], "velantrine");
    EXPECT_EQ(doc["pairing_open"], false) << "until the user opens the pairing view";
    EXPECT_EQ(doc["version"], "3.5.9");
    EXPECT_TRUE(doc["server_id"].get<std::string>().starts_with("vtn-w-"));
    EXPECT_EQ(doc["server_id"].get<std::string>().size(), 18u);
    // Any other certificate is refused by that client.
    vtn::testing::PinnedRequest req;
    req.target = "/watch/discover";
    EXPECT_FALSE(vtn::testing::pinned_https(server->port(), "sha256:" + std::string(64, '0'), req));
}

TEST_F(StartTest, IdentityIsStableAndAMissingKeyRegeneratesBoth) {
    auto first = load_or_generate_identity();
    ASSERT_TRUE(first);
    auto again = load_or_generate_identity();
    ASSERT_TRUE(again);
    EXPECT_EQ(fingerprint_of(again->cert_der), fingerprint_of(first->cert_der));
    fs::remove(home.data_dir() / "watch" / "key.der");
    auto fresh = load_or_generate_identity();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fingerprint_of(fresh->cert_der), fingerprint_of(first->cert_der));
    EXPECT_EQ(read_file_bytes(home.data_dir() / "watch" / "cert.der"), fresh->cert_der);
    EXPECT_EQ(read_file_bytes(home.data_dir() / "watch" / "key.der"), fresh->key_der);
}

// One failed open of the watch's files is no missing file: the start fails
// with the reason and every file stays, so the next start serves the same
// certificate to every paired watch, and takes its token.
TEST_F(StartTest, AFileThatCannotBeOpenedEndsTheStartAndChangesNothing) {
    start();
    const std::string pinned = fingerprint;
    const std::string token = pair_watch("w1");
    ASSERT_FALSE(token.empty());
    server->stop();
    server.reset();
    const fs::path dir = home.data_dir() / "watch";
    std::ofstream(dir / "throttle.json", std::ios::binary | std::ios::trunc)
        << R"({"locked": [{"address": "10.0.0.9", "until": 4102444800}]})";
    const auto files = [&] {
        std::vector<std::string> bytes;
        for (const char* name : {"cert.der", "key.der", "meta.json", "paired.json", "throttle.json"})
            bytes.push_back(read_file_bytes(dir / name));
        return bytes;
    };
    const auto before = files();
    for (const char* name : {"cert.der", "key.der", "meta.json", "paired.json", "throttle.json"}) {
        SCOPED_TRACE(name);
        fennimar_utils::fs::fail_next_open_for_testing(name, EMFILE);
        auto started = spawn(ioc.get_executor(), false, sessions);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().to_string().find("Too many open files"), std::string::npos)
            << started.error().to_string();
        EXPECT_EQ(files(), before);
    }
    start();
    EXPECT_EQ(fingerprint, pinned);
    EXPECT_EQ(files(), before);
    const auto paired = state().with([](WatchInner& w) { return w.paired; });
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].token, token);
    // The watch, still pinned to the certificate it paired with, is served over TLS.
    const auto ping = [&](const std::string& bearer) {
        vtn::testing::PinnedRequest req;
        req.method = "POST";
        req.target = "/watch/ping";
        req.body = R"({"battery_pct": 80, "ping_ms": 12, "steps": 1000, "heart_rate": 70, "ts": 5})";
        req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}};
        auto reply = vtn::testing::pinned_https(server->port(), pinned, req);
        EXPECT_TRUE(reply) << reply.error().to_string();
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(ping(token), 200);
    EXPECT_EQ(ping("tok-other"), 401);
}

// A paired list that was read whole and does not parse is moved aside, never
// overwritten by the next save.
TEST_F(StartTest, APairedListThatDoesNotParseIsKeptAside) {
    const fs::path dir = home.data_dir() / "watch";
    fs::create_directories(dir);
    std::ofstream(dir / "paired.json", std::ios::binary) << "[{\"id\": \"w1\", torn";
    start();
    EXPECT_TRUE(state().with([](WatchInner& w) { return w.paired.empty(); }));
    EXPECT_FALSE(fs::exists(dir / "paired.json"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("paired.json.corrupt-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file_bytes(aside[0]), "[{\"id\": \"w1\", torn");
}

TEST_F(StartTest, ADamagedKeyEndsTheStart) {
    ASSERT_TRUE(load_or_generate_identity());
    std::ofstream(home.data_dir() / "watch" / "key.der", std::ios::binary | std::ios::trunc) << "torn";
    auto started = spawn(ioc.get_executor(), false, sessions);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message->starts_with("watch tls server config")) << started.error().to_string();
}

TEST_F(StartTest, MetaFileFormat) {
    start();
    const auto text = fennimar_utils::fs::read_file_to_string(home.data_dir() / "watch" / "meta.json");
    ASSERT_TRUE(text);
    const auto id = state().with([](WatchInner& w) { return w.server_id; });
    const auto meta = fennimar_utils::json::parse_json(*text).value();
    const std::string code = meta.value("pairing_code", "");
    EXPECT_EQ(*text, "{\n  \"server_id\": \"" + id + "\",\n  \"pairing_code\": \"" + code + "\"\n}");
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(StartTest, ATakenPortWarnsAndRunsWithout) {
    start();
    ScopedEnv taken("VELANTRINE_WATCH_PORT", std::to_string(server->port()).c_str());
    // A listener of another process holds the port without SO_REUSEADDR sharing.
    reset_watch_state();
    server::testing::LogCapture logs;
    auto second = spawn(ioc.get_executor(), false, sessions);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(*second);
    EXPECT_FALSE(available());
    EXPECT_TRUE(logs.contains("could not bind 127.0.0.1:" + std::to_string(server->port())));
    EXPECT_TRUE(logs.contains("continuing without it"));
}

TEST_F(StartTest, ShutdownStopsTheWatchServer) {
    start();
    ShutdownHandles handles;
    handles.shutdown_tx = std::make_shared<fennimar_utils::async::Watch<bool>>(false);
    handles.set_watch(server);
    handles.stop_all();
    auto waited = boost::asio::co_spawn(ioc, server->wait(), boost::asio::use_future);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    vtn::testing::PinnedRequest req;
    req.target = "/watch/discover";
    req.timeout = std::chrono::seconds(2);
    EXPECT_FALSE(vtn::testing::pinned_https(server->port(), fingerprint, req));
}

// A stranger's upload is answered from its head: 413 at once, the body never
// held. Each comes from an address of its own, as twelve machines would.
TEST_F(StartTest, UnpairedUploadsAreRefusedFromTheHeadAndCostNoMemory) {
    start();
    constexpr int kUploads = 12;
    constexpr std::size_t kBody = 33'554'432;
    const std::string piece(1 << 20, 'a');
    const std::string head = fmt::format(
        "POST /watch/upload?persona_id=p HTTP/1.1\r\nHost: velantrine-watch\r\nContent-Type: audio/wav\r\n"
        "Content-Length: {}\r\n\r\n",
        kBody);
    std::vector<std::string> answers(kUploads);
    std::vector<std::chrono::milliseconds> waited(kUploads);
    auto upload = [&](int i) {
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", 2 + i), server->port());
        if (!peer || !peer->write_all(head)) return;
        const auto sent = std::chrono::steady_clock::now();
        // Nothing of the body yet: an answer now comes from the head alone.
        answers[i] = peer->read_some(std::chrono::seconds(1)).value_or("");
        waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        // Then the whole body, as far as the server takes it.
        for (std::size_t n = 0; n < kBody && peer->write_all(piece, std::chrono::seconds(6)); n += piece.size()) {
        }
    };
    // One first, so that what the first connection costs once is not counted.
    upload(0);
    const std::size_t before = vtn::testing::live_heap_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), vtn::testing::live_heap_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> uploads;
    for (int i = 0; i < kUploads; ++i) uploads.emplace_back(upload, i);
    for (auto& t : uploads) t.join();
    done = true;
    sampler.join();
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 413")) << answers[i];
        EXPECT_NE(answers[i].find("request body too large"), std::string::npos) << answers[i];
        EXPECT_LT(waited[i], std::chrono::seconds(1));
    }
    EXPECT_LT(peak - before, std::size_t{16} << 20) << "bytes above the start";
}

// What a body may hold is decided from the head by who sends it: a request
// without a paired watch's token carries a few KiB, a route without a body
// none, and a larger announced body is refused before a byte of it is sent.
TEST_F(StartTest, BodiesAreSizedToTheirSenderFromTheHead) {
    start();
    const std::string token = pair_watch();
    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        const char* request_line;
        std::optional<std::string> token;
    } cases[] = {
        {"pairing", "POST /watch/pair HTTP/1.1", std::nullopt},
        {"chat without a token", "POST /watch/chat HTTP/1.1", std::nullopt},
        {"chat with an unknown token", "POST /watch/chat HTTP/1.1", "0123456789abcdef0123456789abcdef"},
        {"discover", "GET /watch/discover HTTP/1.1", std::nullopt},
        {"a paired route without a body", "GET /watch/desktop-active HTTP/1.1", token},
    };
    int address = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address++), server->port());
        ASSERT_TRUE(peer);
        std::string head = fmt::format("{}\r\nHost: velantrine-watch\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\n",
                                       c.request_line, kMiB);
        if (c.token) head += "Authorization: Bearer " + *c.token + "\r\n";
        ASSERT_TRUE(peer->write_all(head + "\r\n"));
        // Not a byte of the body is sent: the answer comes from the head alone.
        const std::string answer = peer->read_some(std::chrono::seconds(2)).value_or("");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    }
    // A stranger's pairing body of ordinary size still reaches the route.
    EXPECT_EQ(call("POST", "/watch/pair", nlohmann::json{{"code", "no"}, {"name", std::string(1000, 'n')}}).status, 403);

    // The paired watch keeps the route's own limit.
    web.set_sessions("p", nlohmann::json::array({{{"id", "s1"}}}));
    web.set_messages("p", "s1", nlohmann::json::array());
    vtn::testing::FakePersonaWeb::ChatScript script;
    script.reply = nlohmann::json{{"id", "new"}, {"role", "assistant"}, {"content", "pong"}};
    web.set_chat(script);
    auto reply = call("POST", "/watch/chat", nlohmann::json{{"persona_id", "p"}, {"message", std::string(kMiB, 'm')}},
                      token);
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    EXPECT_EQ(body(reply)["reply"], "pong");
}

// A body is charged as it arrives: paired uploads that declare the whole
// share and send a byte hold next to nothing, and the watch's own small
// requests are answered meanwhile.
TEST_F(StartTest, DeclaredUploadsHoldNothingUntilTheirBytesCome) {
    constexpr std::size_t kMiB = 1 << 20;
    start({.budget = std::make_shared<net::Budget>(net::BudgetLimits::uniform(4 * kMiB))});
    const std::string token = pair_watch();
    std::vector<vtn::testing::TlsPeer> slow;
    for (int i = 0; i < 4; ++i) {
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", 140 + i), server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(fmt::format("POST /watch/upload?persona_id=p HTTP/1.1\r\nHost: velantrine-watch\r\n"
                                                "Authorization: Bearer {}\r\nContent-Type: audio/wav\r\n"
                                                "Content-Length: {}\r\n\r\nR",
                                                token, 4 * kMiB)));
        slow.push_back(std::move(*peer));
    }
    for (auto& peer : slow) EXPECT_FALSE(peer.read_some(std::chrono::milliseconds(300))) << "admitted, still reading";
    // About a KiB, as a watch's stats with a note beside them.
    const nlohmann::json stats{{"battery_pct", 80}, {"ping_ms", 12},  {"steps", 1000},
                               {"heart_rate", 70},  {"ts", 5},        {"note", std::string(900, 'n')}};
    EXPECT_EQ(call("POST", "/watch/ping", stats, token).status, 200);
}

// The watch server answers framing it cannot use as the REST server does,
// then closes; a well-formed request on the same kind of connection is served.
TEST_F(StartTest, UnusableFramingIsAnsweredThenClosed) {
    start();
    int address = 40;
    for (const auto& c : vtn::testing::framing_cases("/watch/pair", "velantrine-watch")) {
        SCOPED_TRACE(c.name);
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address++), server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(c.request));
        const std::string answer = peer->read_some(std::chrono::seconds(2)).value_or("");
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(peer->read_some(std::chrono::seconds(3)));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "closed, not silent";
    }
    auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.60", server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all("GET /watch/discover HTTP/1.1\r\nHost: velantrine-watch\r\n\r\n"));
    EXPECT_TRUE(peer->read_some().value_or("").starts_with("HTTP/1.1 200"));
}

// A stranger that never ends a chunk line, an extension, a trailer or the
// head's first line is cut at the read buffer's bound; a well-formed chunked
// pairing with an extension and a trailer still reaches its route.
TEST_F(StartTest, UnfinishedLinesAreCutAtTheBufferBound) {
    start();
    const std::string post = "POST /watch/pair HTTP/1.1\r\nHost: velantrine-watch\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        char filler;
    } cases[] = {
        {"chunk size without a line end", post + "1", '0'},
        {"chunk extension", post + "1;x=", 'y'},
        {"trailer", post + "2\r\n{}\r\n0\r\nX-Trailer: ", 't'},
        {"head line", "GET /", 'a'},
    };
    int address = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address++), server->port());
        ASSERT_TRUE(peer);
        std::size_t sent = 0;
        const std::size_t growth = vtn::testing::heap_growth_during([&] {
            if (peer->write_all(c.head)) sent = vtn::testing::send_until_cut(*peer, std::size_t{256} << 20, c.filler);
        });
        EXPECT_LT(growth, std::size_t{64} << 20) << "bytes held after " << sent << " sent";
        EXPECT_LT(sent, std::size_t{256} << 20) << "the server kept taking it";
        const std::string answer = peer->read_some(std::chrono::seconds(2)).value_or("");
        if (!answer.empty()) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 200);
        }
    }
    auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.80", server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all(post + "7;x=1\r\n{\"code\"\r\n6\r\n:\"no\"}\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    const std::string answer = peer->read_some().value_or("");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
}

// What this LAN server reads from a head on its own: HTTP/1.1 needs a Host
// (1.0 does not), and a client that waits before sending its body is told to
// go on once the head passes, or gets the final answer at once.
TEST_F(StartTest, HostAndExpectAreAnsweredFromTheHead) {
    start();
    const std::string token = pair_watch();
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::string> answers;  // the status lines in turn
        std::string body;                  // sent after the first answer
    } cases[] = {
        {"no Host", "GET /watch/discover HTTP/1.1\r\n\r\n", {"HTTP/1.1 400"}, ""},
        {"an empty Host", "GET /watch/discover HTTP/1.1\r\nHost:\r\n\r\n", {"HTTP/1.1 400"}, ""},
        {"HTTP/1.0 without one", "GET /watch/discover HTTP/1.0\r\n\r\n", {"HTTP/1.1 200"}, ""},
        {"an empty line first", "\r\nGET /watch/discover HTTP/1.1\r\nHost: w\r\n\r\n", {"HTTP/1.1 200"}, ""},
        {"Expect on a paired upload",
         "POST /watch/upload?persona_id=p HTTP/1.1\r\nHost: w\r\nContent-Type: audio/wav\r\nAuthorization: Bearer " +
             token + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
         {"HTTP/1.1 100", "HTTP/1.1 "},
         "RIFF"},
        {"Expect on a stranger's upload",
         "POST /watch/upload?persona_id=p HTTP/1.1\r\nHost: w\r\nContent-Type: audio/wav\r\n"
         "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
         {"HTTP/1.1 413"},
         ""},
    };
    int address = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address++), server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(c.head));
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            const std::string answer = peer->read_some(std::chrono::seconds(2)).value_or("");
            EXPECT_TRUE(answer.starts_with(c.answers[i])) << answer;
            if (i == 0 && !c.body.empty()) {
                ASSERT_TRUE(peer->write_all(c.body));
            }
        }
    }
}

// A HEAD answer over TLS is its head alone, with the body's length: the next
// answer on the kept-alive connection follows it at once.
TEST_F(StartTest, AHeadAnswerIsItsHeadAloneAndThePipelinedAnswerFollows) {
    start();
    auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.120", server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all("HEAD /watch/discover HTTP/1.1\r\nHost: w\r\n\r\n"
                                "GET /watch/discover HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n"));
    std::string all;
    while (auto piece = peer->read_some(std::chrono::seconds(2))) all += *piece;
    const auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    const std::string head = all.substr(0, end + 4);
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_TRUE(all.substr(end + 4).starts_with("HTTP/1.1 ")) << "no body after the head: " << all;
}

// Python's http.client sends a whole 16 MiB upload before it reads: it gets
// the 413 the head earned, not a broken pipe.
TEST_F(StartTest, AClientStillSendingReadsTheRefusal) {
    start();
    EXPECT_EQ(vtn::testing::python_post(server->port(), true, "/watch/upload?persona_id=p", 16u << 20,
                                        {{"Content-Type", "audio/wav"}}),
              "413");
}

// The REST server full of slow bodies at its cap: a new request still gets
// its answer (the longest waiting body makes room), and the watch server,
// with descriptors of its own, answers its paired watch.
TEST_F(StartTest, AFullRestServerLeavesHealthAndTheWatchAnswering) {
    start();
    const std::string token = pair_watch();
    ASSERT_TRUE(state::verify_runtime());
    auto loaded = state::AppState::load_or_default();
    ASSERT_TRUE(loaded);
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(std::move(*loaded)),
                               .shutdown = std::make_shared<ShutdownHandles>()});
    constexpr std::size_t kCap = 32;
    auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app,
                               net::HttpServerOptions{.request_timeout = std::chrono::seconds(60), .max_connections = kCap});
    ASSERT_TRUE(bound);
    auto rest = *bound;
    rest->start();
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", rest->port());
    std::vector<vtn::testing::TcpPeer> slow;
    for (std::size_t i = 0; i < kCap; ++i) {
        auto peer = vtn::testing::TcpPeer::connect(rest->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all("POST /api/settings HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 100000\r\n\r\n"));
        ASSERT_TRUE(peer->read_some(65536, std::chrono::seconds(2)).value_or("").starts_with("HTTP/1.1 100"));
        ASSERT_TRUE(peer->write_all("{\"a\":"));
        slow.push_back(std::move(*peer));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto health = vtn::testing::TcpPeer::connect(rest->port());
        ASSERT_TRUE(health);
        ASSERT_TRUE(health->write_all("GET /api/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
        EXPECT_TRUE(health->read_some(65536, std::chrono::seconds(2)).value_or("").starts_with("HTTP/1.1 200"));
        vtn::testing::PinnedRequest req;
        req.target = "/watch/desktop-active?persona_id=p";
        req.headers.emplace_back("Authorization", "Bearer " + token);
        req.timeout = std::chrono::seconds(2);
        auto reply = vtn::testing::pinned_https(server->port(), fingerprint, req);
        EXPECT_TRUE(reply && reply->status == 200);
    }
    rest->stop();
}

// One address holds a few connections, all of them together a bounded number:
// the next of a full address is closed at once; at the total cap a silent
// neighbour's place goes to the newcomer, and the watch and the process's
// other servers go on.
TEST_F(StartTest, ConnectionsAreCappedPerAddressAndInTotal) {
    // Held connections wait for their head far longer than the test runs.
    start(net::HttpServerOptions{.request_timeout = std::chrono::seconds(120)});
    auto rest = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [](net::Request&) -> boost::asio::awaitable<net::Response> {
        co_return net::Response::empty(204);
    });
    ASSERT_TRUE(rest);
    (*rest)->start();
    const std::string token = pair_watch();
    const std::uint16_t port = server->port();
    auto desktop_active = [&] {
        vtn::testing::PinnedRequest req;
        req.target = "/watch/desktop-active?persona_id=p";
        req.headers.emplace_back("Authorization", "Bearer " + token);
        req.timeout = std::chrono::seconds(2);
        auto reply = vtn::testing::pinned_https(server->port(), fingerprint, req);
        return reply ? reply->status : 0L;
    };

    std::vector<vtn::testing::TlsPeer> held;
    for (std::size_t i = 0; i < kConnectionsPerAddress; ++i) {
        auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.2", port);
        ASSERT_TRUE(peer) << "connection " << i << " of one address";
        held.push_back(std::move(*peer));
    }
    auto beyond = vtn::testing::TcpPeer::connect_from("127.0.0.2", port);
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->sees_eof(std::chrono::seconds(2))) << "one more from the same address is closed";
    EXPECT_EQ(desktop_active(), 200) << "the paired watch has an address of its own";

    // Other addresses up to the cap in total. A connection of the watch's own
    // may still be closing: its place comes free in a moment.
    const std::size_t cap = connection_cap();
    int address = 3;
    std::size_t from_address = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held.size() < cap && std::chrono::steady_clock::now() < give_up) {
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address), port);
        if (!peer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        held.push_back(std::move(*peer));
        if (++from_address == kConnectionsPerAddress) {
            ++address;
            from_address = 0;
        }
    }
    ASSERT_EQ(held.size(), cap);
    // Every place is held by silent neighbours: a new address still gets in,
    // the oldest silent connection of the fullest address making room, so
    // the paired watch is answered.
    EXPECT_EQ(desktop_active(), 200) << "answered at the cap";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(held.front().read_some(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
        << "the oldest of the fullest address made room: its end came, not the time-out";
    auto other = vtn::testing::TcpPeer::connect((*rest)->port());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(other->read_some().value_or("").starts_with("HTTP/1.1 204")) << "the REST side still answers";

    held.clear();
    EXPECT_TRUE(vtn::testing::eventually([&] { return desktop_active() == 200; }, std::chrono::seconds(5)))
        << "closed connections free their places";
    (*rest)->stop();
}

// Neighbours that pipeline discover and never read hold every place while
// their answers wait to be written: those places are a newcomer's to take,
// so a paired watch is answered at the cap.
TEST_F(StartTest, NeighboursPipeliningUnreadAnswersMakeRoomAtTheCap) {
    // Small send and receive buffers: a few hundred unread answers fill what
    // the kernel takes for a reader. A long window: here only the cap frees a place.
    start({.answer_window = std::chrono::seconds(120), .send_buffer = 16 * 1024});
    const std::string token = pair_watch();
    constexpr int kPipelined = 1000;
    std::string pipeline;
    for (int i = 0; i < kPipelined; ++i) pipeline += "GET /watch/discover HTTP/1.1\r\nHost: velantrine-watch\r\n\r\n";
    const std::size_t cap = connection_cap();
    std::vector<vtn::testing::TlsPeer> held;
    int address = 150;
    std::size_t from_address = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held.size() < cap && std::chrono::steady_clock::now() < give_up) {
        auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", address), server->port(),
                                                        std::chrono::seconds(5), 4096);
        if (!peer) {
            // The pairing's connection may still be closing: its place comes free in a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ASSERT_TRUE(peer->write_all(pipeline));
        held.push_back(std::move(*peer));
        if (++from_address == kConnectionsPerAddress) {
            ++address;
            from_address = 0;
        }
    }
    ASSERT_EQ(held.size(), cap);
    // Every one is writing an answer its reader does not take.
    EXPECT_TRUE(vtn::testing::eventually(
        [&] {
            const auto unsent = unsent_to_peers(server->port());
            return std::count_if(unsent.begin(), unsent.end(), [](std::size_t n) { return n >= 16 * 1024; }) >=
                   static_cast<std::ptrdiff_t>(cap);
        },
        std::chrono::seconds(20)));

    vtn::testing::PinnedRequest req;
    req.target = "/watch/desktop-active?persona_id=p";
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = std::chrono::seconds(2);
    auto reply = vtn::testing::pinned_https(server->port(), fingerprint, req);
    EXPECT_TRUE(reply && reply->status == 200) << "the paired watch is answered at the cap";
    // The oldest of the fullest address made room: what the kernel held for
    // it, then its end, not the rest of its answers.
    std::string taken;
    while (taken.size() < pipeline.size() * 20)
        if (auto piece = held.front().read_some(std::chrono::seconds(3))) taken += *piece;
        else break;
    std::size_t answers = 0;
    for (auto at = taken.find("HTTP/1.1 200"); at != std::string::npos; at = taken.find("HTTP/1.1 200", at + 1))
        ++answers;
    EXPECT_LT(answers, std::size_t{kPipelined}) << "evicted while its answers waited";
}

// Answers pipelined and never read wait in the kernel while the server
// waits for the next request: the wait does not cut a reader it leaves bytes
// to, but one that takes nothing is cut at the stall limit, and the cut
// takes them with the socket, where a graceful close would leave them to the
// kernel, past every bound.
TEST_F(StartTest, AnswersLeftUnreadGoWithTheSocketOfAReaderBehind) {
    start({.keep_alive = std::chrono::seconds(1),
           .answer_stall = std::chrono::seconds(2),
           .answer_window = std::chrono::seconds(1),
           .send_buffer = 1u << 20});
    std::string pipeline;
    for (int i = 0; i < 400; ++i) pipeline += "GET /watch/discover HTTP/1.1\r\nHost: velantrine-watch\r\n\r\n";
    auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.160", server->port(), std::chrono::seconds(5), 4096);
    ASSERT_TRUE(peer && peer->write_all(pipeline));
    const auto queued = [&] {
        const auto unsent = unsent_to_peers(server->port(), false);
        return std::accumulate(unsent.begin(), unsent.end(), std::size_t{0});
    };
    EXPECT_TRUE(vtn::testing::eventually([&] { return queued() > 16 * 1024; }, std::chrono::seconds(10)))
        << "the answers wait unread";
    EXPECT_TRUE(vtn::testing::eventually([&] { return queued() == 0; }, std::chrono::seconds(10)))
        << "still queued: " << queued();
}

// An answer the kernel took whole ahead of a reader that pauses past the
// keep-alive arrives whole: the idle clock starts once it is taken.
TEST_F(StartTest, AKeptAliveAnswerWaitsForItsPausedReader) {
    constexpr std::size_t kSize = 1u << 20;
    start({.keep_alive = std::chrono::seconds(1), .send_buffer = 4u << 20});
    const std::string token = pair_watch();
    web.reply("GET", "/api/web/artifacts/big/content", 200, std::string(kSize, 'a'), "application/octet-stream");
    auto peer = vtn::testing::TlsPeer::connect_from("127.0.0.172", server->port(), std::chrono::seconds(5), 16 * 1024);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all(fmt::format("GET /watch/artifact?artifact_id=big HTTP/1.1\r\nHost: velantrine-watch\r\n"
                                            "Authorization: Bearer {}\r\n\r\n",
                                            token)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string got;
    while (got.size() < kSize)
        if (auto piece = peer->read_some(std::chrono::seconds(5)); piece && !piece->empty()) got += *piece;
        else break;
    EXPECT_GT(got.size(), kSize) << "the paused reader's answer came whole, with its head";
}

// Each answer is held to the pace floor over its whole length: a reader
// slower than the floor is cut before the end, one above it gets it all.
TEST_F(StartTest, AnAnswersReaderKeepsThePaceFloor) {
    // Scaled: a 256 KiB floor per 200 ms window (1.25 MiB/s), one second's
    // worth of it behind allowed; a 4 MiB answer read at a quarter of the
    // floor is cut after about two seconds. Small send buffers keep what
    // the kernel takes ahead small.
    constexpr std::size_t kSize = 4u << 20;
    constexpr std::size_t kFloorRate = 256 * 1024 * 5;  // bytes a second
    start({.answer_stall = std::chrono::seconds(1),
           .answer_window = std::chrono::milliseconds(200),
           .answer_floor = 256 * 1024,
           .send_buffer = 16 * 1024});
    const std::string token = pair_watch();
    web.reply("GET", "/api/web/artifacts/big/content", 200, std::string(kSize, 'a'), "application/octet-stream");
    // Takes at most `rate` bytes a second (catching up after a late wake):
    // the bytes that came before the end.
    const auto read_at = [&](const std::string& from, std::size_t rate) -> std::size_t {
        auto peer = vtn::testing::TlsPeer::connect_from(from, server->port());
        EXPECT_TRUE(peer);
        if (!peer) return 0;
        EXPECT_TRUE(peer->write_all(fmt::format("GET /watch/artifact?artifact_id=big HTTP/1.1\r\nHost: velantrine-watch\r\n"
                                                "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                                                token)));
        const auto begun = std::chrono::steady_clock::now();
        std::size_t got = 0;
        while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(30)) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begun;
            if (static_cast<double>(got) > static_cast<double>(rate) * elapsed.count()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto piece = peer->read_some(std::chrono::seconds(5));
            if (!piece) break;
            got += piece->size();
        }
        return got;
    };
    std::size_t fast = 0;
    std::thread above([&] { fast = read_at("127.0.0.170", 2 * kFloorRate); });
    const std::size_t slow = read_at("127.0.0.171", kFloorRate / 4);
    above.join();
    EXPECT_GT(fast, kSize) << "twice the floor: the whole answer and its head";
    EXPECT_LT(slow, kSize) << "a quarter of the floor: cut before the end";
}

// A paired watch on a slow network reads an answer far larger than the
// kernel takes ahead of it (small buffers on both sides): at 20 and 8 KB/s,
// above the 6.4 KB/s floor, and after a pause of several windows at its
// start or near its end then at full speed, it comes whole; a reader that
// stops for good is cut at the stall limit. Scaled as the REST server's:
// the defaults' floor rate, a one-second window, a ten-second stall limit,
// a keep-alive shorter than the slow readers' tail. (Streamed answers are collected here and written
// as this one is.)
TEST_F(StartTest, PausedAndSlowReadersTakeTheirAnswerWhole) {
    constexpr std::size_t kSize = 160'000;
    constexpr char kFiller = '~';
    start({.keep_alive = std::chrono::seconds(1),
           .answer_stall = std::chrono::seconds(10),
           .answer_window = std::chrono::seconds(1),
           .answer_floor = 64 * 1024 / 10,
           .send_buffer = 16 * 1024});
    const std::string token = pair_watch();
    web.reply("GET", "/api/web/artifacts/big/content", 200, std::string(kSize, kFiller), "application/octet-stream");
    struct Case {
        const char* name;
        vtn::testing::Pace pace;
        bool whole;
    } cases[] = {
        {"at 20 KB/s", {.rate = 20'000}, true},
        {"at 8 KB/s", {.rate = 8'000}, true},
        {"after a pause", {.pause = std::chrono::seconds(4)}, true},
        {"paused near its end", {.pause = std::chrono::seconds(8), .pause_at = kSize - 20'000}, true},
        // Back long after the stall limit: only what the kernel held is left.
        {"a reader that stops", {.pause = std::chrono::seconds(14)}, false},
    };
    std::vector<std::size_t> got(std::size(cases));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        readers.emplace_back([&, i] {
            auto peer = vtn::testing::TlsPeer::connect_from(fmt::format("127.0.0.{}", 180 + i), server->port(),
                                                            std::chrono::seconds(5), 4096);
            if (!peer || !peer->write_all(fmt::format("GET /watch/artifact?artifact_id=big HTTP/1.1\r\n"
                                                      "Host: velantrine-watch\r\nAuthorization: Bearer {}\r\n\r\n",
                                                      token)))
                return;
            got[i] = vtn::testing::read_paced([&](std::size_t) { return peer->read_some(std::chrono::seconds(5)); },
                                              kFiller, kSize, cases[i].pace);
        });
    for (auto& r : readers) r.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].whole) EXPECT_EQ(got[i], kSize) << cases[i].name;
        else EXPECT_LT(got[i], kSize / 2) << cases[i].name;
    }
}

}  // namespace
}  // namespace velantrine::server::watch::testing
