// The cloud link's requests that must not reach the backend twice, sent
// through a connection that the backend resets after it took a request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "backend/credential_store.hpp"
#include "fennimar_utils/async.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/room.hpp"
#include "local/runtime/runtime.hpp"
#include "local/sync.hpp"
#include "local/tunnel.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backend_room.hpp"
#include "support/fake_backend_sync.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

// Puts the resetting proxy between the cloud client and the fake backend: the client is pointed at
// the proxy, the proxy forwards to the fake, and the fake's counts tell how often a request really
// arrived.
class CloudOnce : public ::testing::Test {
protected:
    CloudOnce() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        // Every cloud request goes through the proxy.
        url.emplace("VELANTRINE_BACKEND_URL", proxy.base_url().c_str());
        native.emplace("VELANTRINE_NATIVE_BACKEND", proxy.base_url().c_str());
        backend.use_local_serve();
        // Without a stored session each cloud call would fail as not signed in before it reached
        // the proxy.
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
        store = *run_async(LocalStore::open(home.path() / "local.db"));
        // The inbox and sync cases below work on this persona, whose address is the one the
        // session was stored with.
        EXPECT_TRUE(run_async(store->insert_persona(
            json{{"id", "p1"}, {"user_address", "0xabc"}, {"cloud_identity", true}, {"cloud_sync", true}})));
    }
    // The store set in the constructor is shared by the whole process, so it is taken back before
    // creds goes away.
    ~CloudOnce() override { backend::credentials::set_credential_store(nullptr); }

    // On one context throughout: the backend client, and so its connection
    // pool, is one per context.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return vtn::testing::run_on(ioc, std::move(task));
    }
    // Leaves a kept-alive connection in the pool, whose next request the proxy resets.
    void keep_a_connection() { (void)run(cloud::get_json(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/ping")); }

    boost::asio::io_context ioc;

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend backend;
    vtn::testing::FakePersonaCloud personas{backend};
    vtn::testing::FakeRoomCloud room{backend};
    // Takes the fake backend's port, so backend has to stay declared above it.
    vtn::testing::ResettingProxy proxy{backend.server().port(), 2};
    // Optional so that the constructor body can set them once proxy has an address and
    // use_as_backend has run.
    std::optional<vtn::testing::ScopedEnv> url, native;
    std::shared_ptr<LocalStore> store;
};

// Shows first that a plain GET is repeated, then that each POST listed arrives once under the same
// conditions.
TEST_F(CloudOnce, RequestsThatMustNotRepeatReachTheBackendOnceThroughAReset) {
    // What the others avoid: libcurl sends a request again after a reset on a reused connection.
    keep_a_connection();
    (void)run(cloud::get_json(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/again"));
    // Two arrivals for one call: the request the backend took before the reset, and libcurl's
    // resend.
    EXPECT_EQ(backend.count("GET", "/api/web/again"), 2u);
    // Without a single reset the counts of one below would prove nothing, so the test stops here.
    ASSERT_GT(proxy.resets(), 0u);

    auto runtime = std::make_shared<LocalRuntime>(store, vtn::testing::kNoBackend, (home.path() / "ws").string(),
                                                  (home.path() / "blobs").string());
    room::Options room_options;
    room_options.device_id = [] { return std::string("dev-1"); };
    room.set_turns(json::array({json{{"id", "t1"}, {"status", "queued"}, {"persona_id", "p1"}}}));
    room.set_claim("t1", json{{"id", "t1"}});
    personas.set_inbox("p1", json::array({json{{"id", "i1"}, {"session_id", "s1"}, {"content", "hi"}}}));
    sync::InboxOptions inbox;
    inbox.context = {std::nullopt, "dev-1"};
    // Answers with the turn id as if the message were queued, so that the pull goes on to its
    // acknowledgement.
    inbox.enqueue = [](json, std::string, std::string, std::string turn, OnRecorded) -> fennimar_utils::Result<std::string> {
        return turn;
    };
    outbox::LocalServeRecord record;
    record.request_id = "r1";
    record.billing = "chat";

    struct Case {
        const char* what;
        std::function<void()> send;
        std::string path;
    };
    // An ASSERT inside one of these lambdas leaves only the lambda, so the count for that case is
    // still checked.
    const Case cases[] = {
        {"room claim", [&] { ASSERT_TRUE(run(room::tick(runtime, room_options))); },
         "/api/web/tools/local-turns/t1/claim"},
        {"room report", [&] { run(room::report_failed("t1", "dev-1", "lost")); },
         "/api/web/tools/local-turns/t1/report"},
        {"inbox acknowledgement", [&] { ASSERT_TRUE(run(sync::pull(store, inbox))); },
         "/api/web/personas/p1/inbox/i1/ack"},
        {"sync push", [&] { ASSERT_TRUE(run(sync::push(store, "p1", inbox.context))); },
         "/api/web/personas/p1/sync"},
        {"local-serve record", [&] { EXPECT_TRUE(run(tunnel::flush_record(record))); },
         "/api/web/chat/local-serve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Renewed for each case, since the reset in the case before used up the pooled connection.
        keep_a_connection();
        c.send();
        // Zero would mean the request never went out, two that it was sent again.
        EXPECT_EQ(backend.count("POST", c.path), 1u);
    }

    // A POST whose caller names no delivery goes once too.
    keep_a_connection();
    (void)run(cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/plain", json::object()));
    EXPECT_EQ(backend.count("POST", "/api/web/plain"), 1u);
    keep_a_connection();
    (void)run(cloud::post_empty(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/empty"));
    EXPECT_EQ(backend.count("POST", "/api/web/empty"), 1u);

    // The room's message deltas, forwarded while a turn runs.
    TurnServices services;
    // The forwarder has to run on the context that holds the pooled connection, or its first post
    // would go out on a fresh one.
    services.executor = ioc.get_executor();
    runtime->set_services(std::move(services));
    keep_a_connection();
    const std::string delta = "/api/web/tools/local-turns/t2/delta";
    auto forwarder = room::spawn_delta_forwarder(runtime, "p1", "s1", "t2", "dev-1");
    const json a{{"id", "a"}, {"role", "assistant"}, {"content", "one"}};
    const json b{{"id", "b"}, {"role", "assistant"}, {"content", "two"}};
    auto& events = *runtime->session("p1", "s1")->events;
    // The first event carries one message and the second two, so a body's message count tells
    // which event it came from.
    events.send(json{{"type", "delta"}, {"messages", {a}}});
    events.send(json{{"type", "delta"}, {"messages", {a, b}}});
    events.send(json{{"type", "state"}, {"state", "idle"}});
    // The second post starts only once the first one is done, resends and all.
    const auto both_sent = [&]() -> boost::asio::awaitable<bool> {
        // Gives up after about ten seconds: 1000 rounds of 10 ms.
        for (int i = 0; i < 1000; ++i) {
            for (const auto& body : backend.bodies("POST", delta))
                if (body["messages"].size() == 2) co_return true;
            // Sleeping instead of blocking lets the forwarder, on the same context, make progress.
            co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(10));
        }
        co_return false;
    };
    ASSERT_TRUE(run(both_sent()));
    const auto bodies = backend.bodies("POST", delta);
    // A resent first post would show up as a second body with one message.
    EXPECT_EQ(std::ranges::count_if(bodies, [](const json& body) { return body["messages"].size() == 1; }), 1);
}

}  // namespace
}  // namespace velantrine::server::local
