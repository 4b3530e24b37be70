/*
 * Sends chat-completions calls through the app and judges them by their traces: the answer, the
 * requests a fake backend saw and the local-serve rows queued in the store. One model is mounted
 * on a fake engine, so the model named in a body decides whether a call can be served locally or
 * has to be forwarded. Most tests call the app directly; the last two put it behind a real socket
 * server to check streaming and a client that hangs up. A served call leaves its row as its stream
 * ends, so tests drain the response or poll before they count rows.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "local/fake_chat_engine_test.hpp"
#include "local/outbox.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "rest_app.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

using local::testing::FakeChatEngine;
using local::testing::Neighbourhood;
using local::testing::sse_chunks;
using namespace std::chrono_literals;

// Names the model the fixture mounts, so for a local persona this body takes the served path.
constexpr const char* kServedBody = R"({"model":"org/m","messages":[{"role":"user","content":"hi"}]})";

// Holds three local personas: "p" without the flag, "s" a simple chat, and "q" whose flag is text
// and must therefore read as false. The id "cloud" used in some paths is deliberately not stored.
struct Completions : PersonaRoutes {
    Completions() {
        sign_in();
        add_persona("p");
        add_persona("s", {{"is_simple_chat", true}});
        add_persona("q", {{"is_simple_chat", "yes"}});
        // Mounted with a single slot, so a test that takes it leaves the engine full.
        engine = scene.mount("org/m", 1);
        scene.store = store;
        // The environment is taken from the scene after the engine and the store have been put in
        // it.
        serving = std::make_shared<const tunnel::Env>(scene.env());
        use_services(recording_services());
        // Covers both ways of forwarding: the persona paths are for calls passed on unchanged, the
        // other two for calls of local personas, which are redirected to the general endpoints.
        for (const char* path : {"/api/web/personas/p/chat/completions", "/api/web/personas/cloud/chat/completions",
                                 "/api/web/chat/completions", "/api/web/chat/completions/chat"})
            backend.reply("POST", path, 200, R"({"from":"backend"})");
    }
    // A failed read counts as no rows.
    std::vector<LocalServe> queued() {
        auto rows = run_async(store->pending_local_serves(-1));
        return rows ? *rows : std::vector<LocalServe>{};
    }
    // Returns the whole body whether it is held as text or streamed. An error in the stream ends
    // the reading like a normal end, and what came before it is returned.
    static std::string drain(net::Response& response) {
        if (!response.stream) return response.body;
        // The source is passed as an argument, not captured, so the coroutine's own frame keeps it
        // alive across the awaits.
        return run_async([](std::shared_ptr<net::BodySource> source) -> asio::awaitable<std::string> {
            std::string out;
            for (;;) {
                auto piece = co_await source->next();
                if (!piece || !*piece) co_return out;
                out += **piece;
            }
        }(response.stream));
    }

    Neighbourhood scene;
    std::shared_ptr<FakeChatEngine> engine;
};

TEST_F(Completions, EachCallGoesWhereTheDecisionRoadSends) {
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        bool runtime = true;
        // Empty: nothing reaches the backend.
        std::string forwarded_to;
        // None means that the header must be absent, not merely that it goes unchecked.
        std::optional<std::string> persona_header;
        unsigned status = 200;
    };
    const std::string other = R"({"model":"org/other"})";
    // The first two cases leave the handler before it rewrites anything, so path and query arrive
    // untouched. The others have their path replaced and the query put back: "?a=1&b" is kept
    // whole, and a bare "?" survives because the handler looks for the mark in the target, not for
    // a non-empty query.
    const Case cases[] = {
        {"runtime not running", "/api/web/personas/p/chat/completions?x=1", kServedBody, false,
         "/api/web/personas/p/chat/completions?x=1", std::nullopt},
        {"persona not local", "/api/web/personas/cloud/chat/completions?x=1", kServedBody, true,
         "/api/web/personas/cloud/chat/completions?x=1", std::nullopt},
        {"body not JSON", "/api/web/personas/p/chat/completions", "not json{", true, "/api/web/chat/completions", "p"},
        {"numeric model", "/api/web/personas/p/chat/completions", R"({"model":7})", true, "/api/web/chat/completions",
         "p"},
        {"empty model", "/api/web/personas/p/chat/completions", R"({"model":""})", true, "/api/web/chat/completions",
         "p"},
        {"no model", "/api/web/personas/p/chat/completions", "{}", true, "/api/web/chat/completions", "p"},
        {"model not served here", "/api/web/personas/p/chat/completions?a=1&b", other, true,
         "/api/web/chat/completions?a=1&b", "p"},
        {"bare question mark", "/api/web/personas/p/chat/completions?", other, true, "/api/web/chat/completions?", "p"},
        {"simple chat", "/api/web/personas/s/chat/completions", other, true, "/api/web/chat/completions/chat",
         std::nullopt},
        {"simple-chat flag that is not a boolean", "/api/web/personas/q/chat/completions", other, true,
         "/api/web/chat/completions", "q"},
        {"served here", "/api/web/personas/p/chat/completions", kServedBody, true, "", std::nullopt},
    };
    for (const auto& c : cases) {
        runtime_on = c.runtime;
        // Cleared for each case, so that the count of one below speaks of this call alone.
        backend.server().clear_requests();
        auto response = call("POST", c.target, c.body);
        EXPECT_EQ(response.status, c.status) << c.name;
        const auto seen = backend.requests();
        if (c.forwarded_to.empty()) {
            EXPECT_TRUE(seen.empty()) << c.name;
            // A served answer is an event stream, and its closing marker shows that it ran to the
            // end.
            EXPECT_NE(drain(response).find("data: [DONE]"), std::string::npos) << c.name;
            continue;
        }
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].target, c.forwarded_to) << c.name;
        // The handler parses the body only to find the model; what it forwards must be the same
        // bytes, even when they are not JSON.
        EXPECT_EQ(seen[0].body, c.body) << c.name;
        const auto header = seen[0].header("X-Persona-Id");
        EXPECT_EQ(header ? std::optional<std::string>(*header) : std::nullopt, c.persona_header) << c.name;
        EXPECT_EQ(drain(response), R"({"from":"backend"})") << c.name;
    }
}

// Work decided for one account may call after another signed in: the call
// never goes out under the other's session, served here or forwarded.
TEST_F(Completions, ACallOfAnotherAccountsPersonaNeverLeaves) {
    sign_in("0xbbb");
    // The two bodies reach the two separate owner checks in the handler, one just before local
    // serving and one just before forwarding.
    for (const char* body : {kServedBody, R"({"model":"org/other"})"}) {
        backend.server().clear_requests();
        // Compared with the count before the call, since a refused call must add no row.
        const auto before = queued().size();
        auto response = call("POST", "/api/web/personas/p/chat/completions", body);
        EXPECT_EQ(response.status, 409) << body;
        EXPECT_TRUE(backend.requests().empty()) << body;
        EXPECT_EQ(queued().size(), before) << body;
    }
    // Its owner signed in again, it goes; a persona of no account goes under any.
    sign_in("0xabc");
    EXPECT_EQ(call("POST", "/api/web/personas/p/chat/completions", R"({"model":"org/other"})").status, 200);
    // Stored with no owner, which the handler's check lets pass under whichever account is signed
    // in.
    ASSERT_TRUE(run_async(store->insert_persona(Json{{"id", "nobodys"}, {"name", "n"}, {"model", "m"}})));
    sign_in("0xbbb");
    EXPECT_EQ(call("POST", "/api/web/personas/nobodys/chat/completions", R"({"model":"org/other"})").status, 200);
}

// Once a plan exists the call is committed to local serving: a serve that yields nothing answers
// 502 and does not fall back to the backend.
TEST_F(Completions, PlannedButNoFreeSlotAnswers502AndNeverForwards) {
    // Has to stay in scope until the call has been answered, as it occupies the engine's only
    // slot.
    auto held = engine->try_acquire();
    ASSERT_TRUE(held);
    const auto response = call("POST", "/api/web/personas/p/chat/completions", kServedBody);
    EXPECT_EQ(response.status, 502u);
    // The whole document is compared, so the error's type is checked along with its message.
    EXPECT_EQ(parsed(response),
              Json::parse(R"({"error":{"message":"inference service unavailable","type":"service_unavailable"}})"));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(Completions, BodyFailuresAnswerInTheOpenAiShape) {
    net::Request broken = request("POST", "/api/web/personas/p/chat/completions", "");
    // The source breaks off after a fragment. The handler reads the stream to its end before it
    // parses or forwards, so the failure is answered while the backend has still seen nothing.
    broken.body_stream = vtn::testing::pieces_source({R"({"mo)"}, 0ms, true);
    const auto read_error = run_async(app->handle(broken));
    EXPECT_EQ(read_error.status, 400u);
    EXPECT_TRUE(parsed(read_error)["error"]["message"].get<std::string>().starts_with("request body error: "))
        << read_error.body;
    EXPECT_TRUE(backend.requests().empty());

    // Asks the app for its answer directly, so no oversized body has to be sent.
    const auto too_large = app->too_large(request("POST", "/api/web/personas/p/chat/completions", ""));
    EXPECT_EQ(too_large.status, 413u);
    EXPECT_EQ(Json::parse(too_large.body), Json::parse(R"({"error":{"message":"request body too large"}})"));
}

// Follows one call from the engine's usage figures to the stored row, and from there through a
// flush to the report the backend receives.
TEST_F(Completions, AServedCallEndsAsOneReportWithTheMinableModelAndUsage) {
    // The cached count sits in a nested object here and must come out beside the other counts in
    // the report: 12 prompt, 30 completion and 8 cached tokens.
    engine->chunks = sse_chunks(2, {{"prompt_tokens", 12}, {"completion_tokens", 30},
                                    {"prompt_tokens_details", {{"cached_tokens", 8}}}});
    auto response = call("POST", "/api/web/personas/p/chat/completions", kServedBody);
    ASSERT_EQ(response.status, 200u);
    // The row is looked for only after this, because it is written as the stream ends.
    drain(response);
    ASSERT_EQ(queued().size(), 1u);

    backend.use_local_serve();
    run_async(outbox::flush_pass(*store, outbox::FlusherOptions{}));
    const auto reports = backend.bodies("POST", "/api/web/chat/local-serve");
    ASSERT_EQ(reports.size(), 1u);
    Json report = reports[0];
    EXPECT_EQ(report["request_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(report["ttft_ms"].is_number_unsigned());
    // These four differ from run to run. They are checked above or dropped, so that the rest can
    // be compared exactly and an unexpected extra field fails the test.
    for (const char* varying : {"request_id", "ttft_ms", "started_at", "finished_at"}) report.erase(varying);
    EXPECT_EQ(report, Json::parse(R"({"model":"org/m","minable_model":"org/m","quantization":null,"persona_id":"p",
        "session_id":null,"billing":"persona",
        "usage":{"prompt_tokens":12,"completion_tokens":30,"cached_tokens":8,"cache_write_tokens":0}})"));
    // A delivered report must take its row out of the queue, or a later pass would find it again.
    EXPECT_TRUE(queued().empty());
}

// The route behind a real server on 127.0.0.1.
struct CompletionsOverSockets : Completions {
    CompletionsOverSockets() {
        // Port 0 lets the system choose a free port, which post then asks the server for.
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        EXPECT_TRUE(bound);
        server = *bound;
        server->start();
        thread = std::thread([this] { ioc.run(); });
    }
    // The order matters: the loop is stopped and its thread joined before any member goes away,
    // because destroying a joinable std::thread ends the program. The store is drained last, when
    // no handler runs on that thread any more.
    ~CompletionsOverSockets() override {
        server->stop();
        work.reset();
        ioc.stop();
        thread.join();
        drain_store();
    }
    // Sends the request and returns the open connection with the answer still unread, or nothing
    // if connecting or writing failed. "Connection: close" has the server end the connection after
    // its answer, which is what lets a caller read to the end of the stream.
    std::optional<vtn::testing::TcpPeer> post(const std::string& body) {
        auto peer = vtn::testing::TcpPeer::connect(server->port());
        if (!peer) return std::nullopt;
        const std::string head = fmt::format(
            "POST /api/web/personas/p/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            server->port(), body.size());
        if (!peer->write_all(head + body)) return std::nullopt;
        return peer;
    }

    asio::io_context ioc;
    // Keeps run() from returning while the loop has nothing to do. It is made from ioc, so it must
    // be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::shared_ptr<net::HttpServer> server;
    std::thread thread;
};

TEST_F(CompletionsOverSockets, AServedCallStreamsChunked) {
    engine->chunks = sse_chunks(40, {{"prompt_tokens", 3}, {"completion_tokens", 40}});
    engine->gap = 1ms;
    auto peer = post(kServedBody);
    ASSERT_TRUE(peer);
    const auto raw = peer->read_to_eof(10s);
    ASSERT_TRUE(raw);
    const auto head_end = raw->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = raw->substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    std::size_t at = head_end;
    for (const auto& chunk : engine->chunks) {
        // Each search starts where the previous chunk was found, so the chunks must arrive in the
        // engine's order, and each must be unbroken in the raw bytes.
        at = raw->find(chunk, at);
        ASSERT_NE(at, std::string::npos) << chunk;
    }
    // The body ends only after the record is stored.
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Json::parse(rows[0].payload)["completion_tokens"], 40);
}

TEST_F(CompletionsOverSockets, AClientGoneAfterTheFirstChunkStillLeavesOneRecord) {
    // 300 chunks at 10 ms apart take about three seconds, so the client leaves long before the
    // engine would finish.
    engine->chunks = sse_chunks(300, {{"prompt_tokens", 3}, {"completion_tokens", 300}});
    engine->gap = 10ms;
    auto peer = post(kServedBody);
    ASSERT_TRUE(peer);
    std::string seen;
    // The first read may bring only the headers, so reading goes on until the first word shows up,
    // for at most 50 reads.
    for (int i = 0; i < 50 && seen.find("w0") == std::string::npos; ++i) {
        auto piece = peer->read_some(65536, 5s);
        if (!piece || piece->empty()) break;
        seen += *piece;
    }
    ASSERT_NE(seen.find("w0"), std::string::npos);
    peer->close();

    // The server learns of the closed connection only some time later, so the row is polled for
    // instead of being expected at once.
    EXPECT_TRUE(vtn::testing::eventually([&] { return queued().size() == 1; }, 5s));
    // The engine's stream is let go too, so the engine stops producing.
    EXPECT_TRUE(vtn::testing::eventually([&] { return engine->reader_left(); }, 5s));
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    const Json record = Json::parse(rows[0].payload);
    // The first chunk did go out, so the time to it is known although the call was cut short.
    EXPECT_TRUE(record["ttft_ms"].is_number_unsigned());
    EXPECT_EQ(record["completion_tokens"], 0);  // the usage report never came
    EXPECT_EQ(record["persona_id"], "p");
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
